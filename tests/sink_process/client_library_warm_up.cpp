#include "tests/sink_process/client_library_warm_up.h"

#include <cstdlib>

#include "tests/sink_process/camera_streams.h"

namespace orvik::sinktest {

void ClientLibraryWarmUp::SetUp() {
    // A folder with no providers: the look finds nothing and connects nowhere.
    ::setenv("CMIO_RUNTIME_DIR", "/nonexistent/orvik-sink-warm-up", 1);
    CameraStreams::find();
}

}  // namespace orvik::sinktest
