#include "platform/pipewire/camera_node.h"

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/log/log.h"

namespace platform::pipewire {

namespace {

const log::Logger& nodeLog() {
    static const log::Logger logger("platform.pipewire", "pipewire");
    return logger;
}

// Buffers per node, as PipeWire's own example producer offers; a consumer
// that asks for more gets more.
constexpr std::int32_t kBuffersDefault = 8;
constexpr std::int32_t kBuffersMin = 2;
constexpr std::int32_t kBuffersMax = 32;
// Frames a consumer may hold before the node waits for it to take one: the
// one it works on and the next. More would only wait in its queue and
// grow old there.
constexpr std::size_t kFramesWaiting = 2;
// Frames held back in a row before the node sends one anyway: a consumer
// that holds frames until it has more (a look-ahead) is not left stuck.
constexpr int kPatience = 3;

// One mode as a fixed format: every value a single one, the colour
// description of the camera's pictures included: the BT.601 matrix and
// limited range every conversion into the camera produces (what capture
// clients assume of a camera, whether they read these fields or not);
// transfer and primaries are the sources' (sRGB pictures, HD video), as
// nothing converts them.
const spa_pod* buildEnumFormat(spa_pod_builder* b, const NodeMode& mode) {
    spa_rectangle size{static_cast<std::uint32_t>(mode.width),
                       static_cast<std::uint32_t>(mode.height)};
    spa_fraction rate{mode.rateNumerator, mode.rateDenominator};
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(spaVideoFormat(mode.format)), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), SPA_FORMAT_VIDEO_colorRange,
        SPA_POD_Id(SPA_VIDEO_COLOR_RANGE_16_235), SPA_FORMAT_VIDEO_colorMatrix,
        SPA_POD_Id(SPA_VIDEO_COLOR_MATRIX_BT601), SPA_FORMAT_VIDEO_transferFunction,
        SPA_POD_Id(SPA_VIDEO_TRANSFER_BT709), SPA_FORMAT_VIDEO_colorPrimaries,
        SPA_POD_Id(SPA_VIDEO_COLOR_PRIMARIES_BT709)));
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
      modes_(NodeMode::offeredFor(description_)) {}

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
        e.add_buffer = &CameraNode::onAddBuffer;
        e.remove_buffer = &CameraNode::onRemoveBuffer;
        return e;
    }();
    pw_.streamAddListener(stream_, &streamListener_, &events, this);

    std::vector<std::uint8_t> storage(512 * modes_.size());
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage.data(), static_cast<std::uint32_t>(storage.size()));
    std::vector<const spa_pod*> params;
    for (const NodeMode& mode : modes_) {
        params.push_back(buildEnumFormat(&b, mode));
    }
    const int result = pw_.streamConnect(
        stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
        params.data(), static_cast<std::uint32_t>(params.size()));
    if (result < 0) {
        nodeLog().error("PipeWire did not publish the camera node %s: %s", d.nodeName.c_str(),
                        spa_strerror(result));
        disconnect();
        return false;
    }
    // Later consumers get this node's mode whatever they asked for; the log
    // says so (best effort: without a registry the node just runs).
    modeCheck_ = std::make_unique<ConsumerModeCheck>(
        pw_, d.nodeName, [this] { return pw_.streamGetNodeId(stream_); });
    if (!modeCheck_->start(core)) {
        modeCheck_.reset();
    }
    return true;
}

void CameraNode::disconnect() {
    modeCheck_.reset();
    buffers_.clear();  // the stream's own, freed with it
    if (stream_ != nullptr) {
        spa_hook_remove(&streamListener_);
        pw_.streamDestroy(stream_);
        stream_ = nullptr;
    }
    formatKnown_ = false;
    writer_.reset();
    setStreaming(false);
}

void CameraNode::setStreaming(bool streaming) {
    if (streaming_.exchange(streaming, std::memory_order_acq_rel) == streaming) {
        return;
    }
    if (streaming) {
        nodeLog().info("camera node %s: %zu buffers agreed with the consumers",
                       description_.nodeName.c_str(), buffers_.size());
    } else {
        std::lock_guard lock(mutex_);
        pending_.reset();  // no hold on the camera's buffers while nobody streams
        nodeLog().info(
            "camera node %s: %llu frames offered, %llu sent (%llu converted), %llu skipped, "
            "%llu superseded, %llu thinned out, %llu bytes written so far",
            description_.nodeName.c_str(),
            static_cast<unsigned long long>(statistics_.framesOffered),
            static_cast<unsigned long long>(statistics_.framesSent),
            static_cast<unsigned long long>(statistics_.framesConverted),
            static_cast<unsigned long long>(statistics_.framesSkipped),
            static_cast<unsigned long long>(statistics_.framesSuperseded),
            static_cast<unsigned long long>(statistics_.framesThinned),
            static_cast<unsigned long long>(statistics_.bytesWritten));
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
        if (thinner_.passOver(nanoseconds(pending_->timing().presentationTimeStamp))) {
            pending_.reset();
            statistics_.framesThinned += 1;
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
    if ((state == PW_STREAM_STATE_UNCONNECTED || state == PW_STREAM_STATE_ERROR) &&
        old != PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_ERROR) {
        self->listener_.nodeLost(self->index_);
    }
}

void CameraNode::onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    if (id == SPA_PARAM_Format) {
        static_cast<CameraNode*>(data)->formatChanged(param);
    }
}

void CameraNode::formatChanged(const spa_pod* param) {
    formatKnown_ = false;
    writer_.reset();
    if (param == nullptr) {
        return;  // the format was cleared: no consumer is linked any more
    }
    std::uint32_t mediaType = 0;
    std::uint32_t mediaSubtype = 0;
    spa_video_info_raw info{};
    const NodeMode* mode = nullptr;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) >= 0 &&
        mediaType == SPA_MEDIA_TYPE_video && mediaSubtype == SPA_MEDIA_SUBTYPE_raw &&
        spa_format_video_raw_parse(param, &info) >= 0) {
        for (const NodeMode& m : modes_) {
            if (spaVideoFormat(m.format) == static_cast<std::uint32_t>(info.format) &&
                static_cast<std::uint32_t>(m.width) == info.size.width &&
                static_cast<std::uint32_t>(m.height) == info.size.height &&
                // Same rate as a fraction; a format with no rate takes the first.
                (info.framerate.num == 0 ||
                 std::uint64_t{m.rateNumerator} * info.framerate.denom ==
                     std::uint64_t{info.framerate.num} * m.rateDenominator)) {
                mode = &m;
                break;
            }
        }
    }
    if (mode != nullptr) {
        writer_ = FrameWriter::create(description_.width, description_.height, *mode);
    }
    if (writer_ == nullptr) {
        nodeLog().error(
            "camera node %s: a consumer asked for a format it does not offer (%ux%u, format %u, "
            "%u/%u fps)",
            description_.nodeName.c_str(), info.size.width, info.size.height, info.format,
            info.framerate.num, info.framerate.denom);
        return;  // no buffers are agreed: the link does not start
    }
    formatKnown_ = true;
    frameInterval_ =
        mode->rateNumerator > 0
            ? static_cast<std::int64_t>(1000000000ULL * mode->rateDenominator / mode->rateNumerator)
            : 0;
    const std::int64_t cameraFrame =
        description_.frameRateNumerator > 0
            ? 1000000000LL * description_.frameRateDenominator / description_.frameRateNumerator
            : 0;
    const bool cameraRate =
        mode->rateNumerator * std::uint64_t{description_.frameRateDenominator} ==
        description_.frameRateNumerator * std::uint64_t{mode->rateDenominator};
    thinner_.reset(cameraRate ? 0 : frameInterval_, cameraFrame);
    nodeLog().info("camera node %s streams %s (%s)", description_.nodeName.c_str(),
                   mode->text().c_str(),
                   writer_->converts() ? "one conversion pass a frame" : "copied as it is");

    std::uint8_t storage[512];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(kBuffersDefault, kBuffersMin, kBuffersMax),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(static_cast<std::int32_t>(mode->frameSize())), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(mode->stride()), SPA_PARAM_BUFFERS_dataType,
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

void CameraNode::onAddBuffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<CameraNode*>(data);
    self->buffers_.push_back(buffer);
    self->heldAfterSend_ = 0;
    self->heldBack_ = 0;
}

void CameraNode::onRemoveBuffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<CameraNode*>(data);
    std::erase(self->buffers_, buffer);
}

std::size_t CameraNode::buffersHeld() const {
    std::size_t held = 0;
    for (pw_buffer* buffer : buffers_) {
        auto* busy = static_cast<spa_meta_busy*>(
            spa_buffer_find_meta_data(buffer->buffer, SPA_META_Busy, sizeof(spa_meta_busy)));
        if (busy != nullptr &&
            std::atomic_ref<std::uint32_t>(busy->count).load(std::memory_order_acquire) > 0) {
            held += 1;
        }
    }
    return held;
}

pw_buffer* CameraNode::takeBuffer() {
    const std::size_t held = buffersHeld();
    if (held >= kFramesWaiting && held >= heldAfterSend_ && heldBack_ < kPatience) {
        heldBack_ += 1;
        return nullptr;  // nothing came back since the last frame went out
    }
    // Each look at a buffer a consumer still holds moves that one to the
    // back of the free list: one look per buffer sees them all.
    for (std::size_t look = 0; look < buffers_.size(); ++look) {
        errno = 0;
        if (pw_buffer* buffer = pw_.streamDequeueBuffer(stream_)) {
            heldBack_ = 0;
            heldAfterSend_ = held + 1;
            return buffer;
        }
        if (errno != EBUSY) {
            break;  // none left
        }
    }
    return nullptr;
}

void CameraNode::writeFrame() {
    media::CMSampleBufferRef sample;
    {
        std::lock_guard lock(mutex_);
        if (!pending_ || !formatKnown_ || !writer_) {
            return;
        }
        sample = std::move(pending_);
        pending_.reset();
    }
    pw_buffer* buffer = takeBuffer();
    if (buffer == nullptr) {
        std::lock_guard lock(mutex_);
        statistics_.framesSkipped += 1;
        nodeLog().debug("camera node %s: the consumers are behind, frame skipped",
                        description_.nodeName.c_str());
        return;
    }
    spa_buffer* spa = buffer->buffer;
    spa_data& plane = spa->datas[0];
    std::size_t written = 0;
    if (plane.data != nullptr) {
        written = writer_->write(*sample->imageBuffer(), static_cast<std::uint8_t*>(plane.data),
                                 plane.maxsize);
    }
    plane.chunk->offset = 0;
    plane.chunk->size = static_cast<std::uint32_t>(written);
    plane.chunk->stride = writer_->mode().stride();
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
        statistics_.bytesWritten += written;
        if (writer_->converts()) {
            statistics_.framesConverted += 1;
        }
    } else {
        statistics_.framesSkipped += 1;
    }
}

}  // namespace platform::pipewire
