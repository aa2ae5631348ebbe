// A consumer's EnumFormat as the camera node reads it from another process
// (ConsumerModeCheck): any object pod, its choices claiming any item size
// and count, judged against each of the node's modes, put into words and
// read as a link's negotiated format.
//
// Input: an SPA pod as it arrives, header included; the bytes are copied
// into 8-byte aligned memory, as PipeWire hands pods out.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <spa/pod/pod.h>

#include "platform/pipewire/consumer_mode_check.h"
#include "platform/pipewire/node_mode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using platform::pipewire::CameraNodeDescription;
    using platform::pipewire::ConsumerModeCheck;
    using platform::pipewire::NodeMode;
    if (size < sizeof(spa_pod)) {
        return 0;
    }
    std::vector<std::uint64_t> aligned((size + 7) / 8);
    std::memcpy(aligned.data(), data, size);
    const auto* pod = reinterpret_cast<const spa_pod*>(aligned.data());
    // What libpipewire checks before handing a param on: an object that
    // fits in what arrived.
    if (pod->type != SPA_TYPE_Object || pod->size < sizeof(spa_pod_object_body) ||
        pod->size > size - sizeof(spa_pod)) {
        return 0;
    }
    CameraNodeDescription camera;
    camera.width = 1920;
    camera.height = 1080;
    camera.frameRateNumerator = 30;
    for (const NodeMode& mode : NodeMode::offeredFor(camera)) {
        ConsumerModeCheck::admits(pod, mode);
    }
    ConsumerModeCheck::describe(pod);
    ConsumerModeCheck::modeOf(pod);
    return 0;
}
