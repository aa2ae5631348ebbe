#include "platform/pipewire/camera_node.h"

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <cerrno>
#include <cstring>

#include "platform/log/log.h"

namespace platform::pipewire {

namespace {

const log::Logger& nodeLog() {
    static const log::Logger logger("platform.pipewire", "pipewire");
    return logger;
}

// Buffers per node: enough for a consumer to hold one while the next fills.
constexpr std::int32_t kBuffersDefault = 8;
constexpr std::int32_t kBuffersMin = 2;
constexpr std::int32_t kBuffersMax = 16;

const spa_pod* buildEnumFormat(spa_pod_builder* b, spa_video_format format,
                               const CameraNodeDescription& d) {
    spa_rectangle size{static_cast<std::uint32_t>(d.width), static_cast<std::uint32_t>(d.height)};
    spa_fraction rate{d.frameRateNumerator, d.frameRateDenominator};
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(format),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&rate)));
}

// The header's pts: nanoseconds on the host clock, which is PipeWire's clock
// too (CLOCK_MONOTONIC); -1 when the frame has no valid time.
std::int64_t nanoseconds(const media::CMTime& t) {
    if (!media::CMTimeIsValid(t) || t.value < 0) {
        return -1;
    }
    const std::int64_t seconds = t.value / t.timescale;
    const std::int64_t rest = t.value % t.timescale;
    return seconds * 1000000000 + rest * 1000000000 / t.timescale;
}

}  // namespace

CameraNode::CameraNode(const PipeWireLibrary& pw, std::size_t index,
                       CameraNodeDescription description, Listener& listener)
    : pw_(pw),
      index_(index),
      description_(std::move(description)),
      listener_(listener),
      frameSize_(FrameWriter::packedSize(description_.width, description_.height)) {}

CameraNode::~CameraNode() {
    disconnect();
}

bool CameraNode::connect(pw_core* core) {
    const CameraNodeDescription& d = description_;
    pw_properties* props = pw_.propertiesNew(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
        PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, d.nodeName.c_str(),
        PW_KEY_NODE_DESCRIPTION, d.description.c_str(), PW_KEY_NODE_NICK, d.nick.c_str(), nullptr);
    if (props == nullptr) {
        return false;
    }
    if (!d.model.empty()) {
        pw_.propertiesSet(props, PW_KEY_DEVICE_PRODUCT_NAME, d.model.c_str());
    }
    if (!d.manufacturer.empty()) {
        pw_.propertiesSet(props, PW_KEY_DEVICE_VENDOR_NAME, d.manufacturer.c_str());
    }
    stream_ = pw_.streamNew(core, d.nodeName.c_str(), props);  // takes props
    if (stream_ == nullptr) {
        nodeLog().error("PipeWire did not make the camera node %s: %s", d.nodeName.c_str(),
                        std::strerror(errno));
        return false;
    }
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &CameraNode::onStateChanged;
        e.param_changed = &CameraNode::onParamChanged;
        e.process = &CameraNode::onProcess;
        return e;
    }();
    pw_.streamAddListener(stream_, &streamListener_, &events, this);

    std::uint8_t storage[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[2] = {buildEnumFormat(&b, SPA_VIDEO_FORMAT_NV12, d),
                                buildEnumFormat(&b, SPA_VIDEO_FORMAT_I420, d)};
    const int result = pw_.streamConnect(
        stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params,
        2);
    if (result < 0) {
        nodeLog().error("PipeWire did not publish the camera node %s: %s", d.nodeName.c_str(),
                        spa_strerror(result));
        disconnect();
        return false;
    }
    return true;
}

void CameraNode::disconnect() {
    if (stream_ != nullptr) {
        spa_hook_remove(&streamListener_);
        pw_.streamDestroy(stream_);
        stream_ = nullptr;
    }
    formatKnown_ = false;
    setStreaming(false);
}

void CameraNode::setStreaming(bool streaming) {
    if (streaming_.exchange(streaming, std::memory_order_acq_rel) == streaming) {
        return;
    }
    if (!streaming) {
        std::lock_guard lock(mutex_);
        pending_.reset();  // no hold on the camera's buffers while nobody streams
        nodeLog().info(
            "camera node %s: %llu frames offered, %llu sent (%llu as I420), %llu skipped, "
            "%llu superseded, %llu bytes copied so far",
            description_.nodeName.c_str(),
            static_cast<unsigned long long>(statistics_.framesOffered),
            static_cast<unsigned long long>(statistics_.framesSent),
            static_cast<unsigned long long>(statistics_.framesConverted),
            static_cast<unsigned long long>(statistics_.framesSkipped),
            static_cast<unsigned long long>(statistics_.framesSuperseded),
            static_cast<unsigned long long>(statistics_.bytesCopied));
    }
    listener_.nodeStreamingChanged(index_, streaming);
}

bool CameraNode::offer(const media::CMSampleBufferRef& sample) {
    if (!isStreaming() || !sample || !sample->imageBuffer()) {
        return false;
    }
    std::lock_guard lock(mutex_);
    statistics_.framesOffered += 1;
    if (pending_) {
        statistics_.framesSuperseded += 1;  // the graph did not take the last one yet
    }
    pending_ = sample;
    return true;
}

CameraNode::Statistics CameraNode::statistics() const {
    std::lock_guard lock(mutex_);
    return statistics_;
}

void CameraNode::deliver() {
    if (stream_ == nullptr || !isStreaming()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (!pending_) {
            return;
        }
    }
    // As the graph's driver this runs a cycle, which calls onProcess; as a
    // follower it fills the buffer at once and the driver takes it next cycle.
    pw_.streamTriggerProcess(stream_);
}

void CameraNode::onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                                const char* error) {
    auto* self = static_cast<CameraNode*>(data);
    nodeLog().debug("camera node %s: %s -> %s%s%s", self->description_.nodeName.c_str(),
                    self->pw_.streamStateAsString(old), self->pw_.streamStateAsString(state),
                    error != nullptr ? ": " : "", error != nullptr ? error : "");
    if (state == PW_STREAM_STATE_ERROR) {
        nodeLog().error("camera node %s failed: %s", self->description_.nodeName.c_str(),
                        error != nullptr ? error : "unknown error");
    }
    self->setStreaming(state == PW_STREAM_STATE_STREAMING && self->formatKnown_);
}

void CameraNode::onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    if (id == SPA_PARAM_Format) {
        static_cast<CameraNode*>(data)->formatChanged(param);
    }
}

void CameraNode::formatChanged(const spa_pod* param) {
    formatKnown_ = false;
    if (param == nullptr) {
        return;  // the format was cleared: no consumer is linked any more
    }
    std::uint32_t mediaType = 0;
    std::uint32_t mediaSubtype = 0;
    spa_video_info_raw info{};
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw ||
        spa_format_video_raw_parse(param, &info) < 0 ||
        (info.format != SPA_VIDEO_FORMAT_NV12 && info.format != SPA_VIDEO_FORMAT_I420) ||
        info.size.width != static_cast<std::uint32_t>(description_.width) ||
        info.size.height != static_cast<std::uint32_t>(description_.height)) {
        nodeLog().error("camera node %s: a consumer asked for a format it does not offer",
                        description_.nodeName.c_str());
        return;
    }
    format_ = info.format == SPA_VIDEO_FORMAT_NV12 ? NodePixelFormat::nv12 : NodePixelFormat::i420;
    formatKnown_ = true;
    nodeLog().info("camera node %s streams %s %dx%d", description_.nodeName.c_str(),
                   format_ == NodePixelFormat::nv12 ? "NV12" : "I420", description_.width,
                   description_.height);

    std::uint8_t storage[512];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(kBuffersDefault, kBuffersMin, kBuffersMax),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(static_cast<std::int32_t>(frameSize_)), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(description_.width), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
        SPA_POD_Int(static_cast<std::int32_t>(sizeof(spa_meta_header)))));
    pw_.streamUpdateParams(stream_, params, 2);
}

void CameraNode::onProcess(void* data) {
    static_cast<CameraNode*>(data)->writeFrame();
}

void CameraNode::writeFrame() {
    media::CMSampleBufferRef sample;
    {
        std::lock_guard lock(mutex_);
        if (!pending_ || !formatKnown_) {
            return;
        }
        sample = std::move(pending_);
        pending_.reset();
    }
    pw_buffer* buffer = pw_.streamDequeueBuffer(stream_);
    if (buffer == nullptr) {
        std::lock_guard lock(mutex_);
        statistics_.framesSkipped += 1;  // every buffer is with the consumers
        nodeLog().debug("camera node %s: no free buffer, frame skipped",
                        description_.nodeName.c_str());
        return;
    }
    spa_buffer* spa = buffer->buffer;
    spa_data& plane = spa->datas[0];
    std::size_t written = 0;
    if (plane.data != nullptr) {
        written = FrameWriter::write(*sample->imageBuffer(), format_, description_.width,
                                     description_.height, static_cast<std::uint8_t*>(plane.data),
                                     plane.maxsize);
    }
    plane.chunk->offset = 0;
    plane.chunk->size = static_cast<std::uint32_t>(written);
    plane.chunk->stride = description_.width;
    plane.chunk->flags = written != 0 ? SPA_CHUNK_FLAG_NONE : SPA_CHUNK_FLAG_CORRUPTED;
    sequence_ += 1;
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)))) {
        header->flags = written != 0 ? 0 : SPA_META_HEADER_FLAG_CORRUPTED;
        header->offset = 0;
        header->pts = nanoseconds(sample->timing().presentationTimeStamp);
        header->dts_offset = 0;
        header->seq = sequence_;
    }
    pw_.streamQueueBuffer(stream_, buffer);
    std::lock_guard lock(mutex_);
    if (written != 0) {
        statistics_.framesSent += 1;
        statistics_.bytesCopied += written;
        if (format_ == NodePixelFormat::i420) {
            statistics_.framesConverted += 1;
        }
    } else {
        statistics_.framesSkipped += 1;
    }
}

}  // namespace platform::pipewire
