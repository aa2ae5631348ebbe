#include "platform/foundation/unique_fd.h"

#include <unistd.h>

namespace platform {

void UniqueFD::reset(int fd) {
    // Never retry close() on EINTR: on Linux the descriptor is gone either way
    // and a retry could close one that another thread just opened.
    const int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) {
        ::close(old);
    }
}

}  // namespace platform
