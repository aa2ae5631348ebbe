#include "tools/feed/sink_connection.h"

#include <strings.h>

#include <algorithm>
#include <thread>

#include "platform/media/host_clock.h"

namespace cmio = platform::cmio;
namespace media = platform::media;

namespace {

cmio::CMIOObjectPropertyAddress address(cmio::CMIOObjectPropertySelector selector) {
    return {selector, cmio::kCMIOObjectPropertyScopeGlobal, cmio::kCMIOObjectPropertyElementMain};
}

std::vector<cmio::CMIOObjectID> ids(cmio::CMIOObjectID object, cmio::CMIOObjectPropertySelector selector) {
    const auto a = address(selector);
    std::uint32_t size = 0;
    if (cmio::CMIOObjectGetPropertyDataSize(object, &a, 0, nullptr, &size) != platform::kNoErr) {
        return {};
    }
    std::vector<cmio::CMIOObjectID> out(size / sizeof(cmio::CMIOObjectID));
    std::uint32_t used = 0;
    if (cmio::CMIOObjectGetPropertyData(object, &a, 0, nullptr, size, &used, out.data()) != platform::kNoErr) {
        return {};
    }
    out.resize(used / sizeof(cmio::CMIOObjectID));
    return out;
}

std::string text(cmio::CMIOObjectID object, cmio::CMIOObjectPropertySelector selector) {
    const auto a = address(selector);
    cmio::CFStringRef value = nullptr;
    std::uint32_t used = 0;
    if (cmio::CMIOObjectGetPropertyData(object, &a, 0, nullptr, sizeof value, &used, &value) != platform::kNoErr) {
        return {};
    }
    return cmio::CFStringGetText(value);
}

std::uint32_t number(cmio::CMIOObjectID object, cmio::CMIOObjectPropertySelector selector) {
    const auto a = address(selector);
    std::uint32_t value = 0;
    std::uint32_t used = 0;
    if (cmio::CMIOObjectGetPropertyData(object, &a, 0, nullptr, sizeof value, &used, &value) != platform::kNoErr) {
        return 0xFFFFFFFFu;
    }
    return value;
}

}  // namespace

SinkConnection::~SinkConnection() {
    if (stream_ != 0) {
        cmio::CMIOStreamSetScheduledOutputHandler(stream_, nullptr);
        cmio::CMIODeviceStopStream(device_, stream_);
    }
}

std::unique_ptr<SinkConnection> SinkConnection::open(const std::string& wanted, std::string* error) {
    const auto devices = ids(cmio::kCMIOObjectSystemObject, cmio::kCMIOHardwarePropertyDevices);
    cmio::CMIODeviceID device = 0;
    for (auto d : devices) {
        const std::string uid = text(d, cmio::kCMIODevicePropertyDeviceUID);
        if (!uid.empty() && uid.size() == wanted.size() && ::strcasecmp(uid.c_str(), wanted.c_str()) == 0) {
            device = d;
            break;
        }
    }
    for (auto d : devices) {
        if (device == 0 && text(d, cmio::kCMIOObjectPropertyName) == wanted) {
            device = d;
        }
    }
    if (device == 0) {
        *error = "no camera named or with unique id \"" + wanted + "\"";
        return nullptr;
    }
    cmio::CMIOStreamID sink = 0;
    for (auto s : ids(device, cmio::kCMIODevicePropertyStreams)) {
        if (number(s, cmio::kCMIOStreamPropertyDirection) == 1) {
            sink = s;
            break;
        }
    }
    if (sink == 0) {
        *error = "the camera \"" + wanted + "\" has no sink stream to feed";
        return nullptr;
    }
    std::unique_ptr<SinkConnection> connection(new SinkConnection);
    platform::OSStatus status = cmio::CMIOStreamCopyBufferQueue(
        sink, [](cmio::CMIOStreamID, void*, void*) {}, nullptr, &connection->queue_);
    if (status != platform::kNoErr) {
        *error = std::string("cannot get the sink's buffer queue: ") + platform::statusText(status);
        return nullptr;
    }
    SinkConnection* raw = connection.get();
    cmio::CMIOStreamSetScheduledOutputHandler(sink, [raw](std::uint64_t sequence, std::uint64_t hostTime) {
        std::lock_guard lock(raw->mutex_);
        while (raw->acknowledged_ < sequence && !raw->enqueueTimes_.empty()) {
            const std::uint64_t enqueued = raw->enqueueTimes_.front();
            raw->enqueueTimes_.pop_front();
            raw->acknowledged_ += 1;
            if (raw->acknowledged_ == sequence && hostTime >= enqueued) {
                raw->latencies_.push_back(static_cast<double>(hostTime - enqueued) / 1e6);
            }
        }
    });
    status = cmio::CMIODeviceStartStream(device, sink);
    if (status != platform::kNoErr) {
        cmio::CMIOStreamSetScheduledOutputHandler(sink, nullptr);
        *error = std::string("cannot start the sink stream: ") + platform::statusText(status);
        return nullptr;
    }
    connection->device_ = device;
    connection->stream_ = sink;
    return connection;
}

bool SinkConnection::hasRoom() const {
    return media::CMSimpleQueueGetCount(queue_) < media::CMSimpleQueueGetCapacity(queue_);
}

void SinkConnection::flush(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (media::CMSimpleQueueGetCount(queue_) > 0 && std::chrono::steady_clock::now() < deadline &&
           isAlive()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::int32_t SinkConnection::capacity() const { return media::CMSimpleQueueGetCapacity(queue_); }

bool SinkConnection::push(const media::CMSampleBufferRef& frame) {
    const std::uint64_t now = media::monotonicNanoseconds();
    if (media::CMSimpleQueueEnqueue(queue_, frame) != platform::kNoErr) {
        skipped_ += 1;
        return false;
    }
    pushed_ += 1;
    std::lock_guard lock(mutex_);
    enqueueTimes_.push_back(now);
    return true;
}

std::optional<std::pair<double, double>> SinkConnection::latencyPercentiles() const {
    std::lock_guard lock(mutex_);
    if (latencies_.empty()) {
        return std::nullopt;
    }
    std::vector<double> sorted = latencies_;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double q) { return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))]; };
    return std::make_pair(at(0.5), at(0.99));
}

bool SinkConnection::isAlive() const {
    return number(device_, cmio::kCMIODevicePropertyDeviceIsAlive) == 1;
}
