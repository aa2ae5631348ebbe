// The smallest PipeWire peers pipewire_bench sets our camera node beside,
// written the way PipeWire's own examples are (video-src.c, video-play.c):
// libpipewire and nothing else, one main loop, no GStreamer in between.
//
//   pipewire_lean_peer producer NODE
//     A Video/Source camera node that drives its own graph: every 1/30 s a
//     timer triggers a cycle, and the cycle copies a prepared 1920x1080 NV12
//     picture into a free buffer (one memcpy, as our node's own mode does),
//     stamped with the tick's CLOCK_MONOTONIC time and a sequence number; no
//     free buffer means the frame is skipped. 8 buffers by default (2-64),
//     as PipeWire's example producer.
//
//   pipewire_lean_peer consumer NODE WORK_MS WARMUP_S WINDOW_S
//     A consumer of NODE that takes WORK_MS for each frame: it takes the
//     oldest frame its stream holds, keeps the buffer WORK_MS (a timer, no
//     CPU spent), hands it back and takes the next. It asks for 8 buffers
//     (2-64), as PipeWire's example player. After WARMUP_S from its first
//     frame it prints "window" and then, WINDOW_S later, one line
//       frames N lost L age_p50 A age_p90 B idle I
//     and exits: the frames it took in the window, the frames it never got
//     between them (gaps in the producers' 30 fps times), the age of each
//     frame when taken (now - its pts, ms) and the time it had no frame to
//     work on (ms).
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kFrameSize = kWidth * kHeight * 3 / 2;
constexpr std::int64_t kFramePeriod = 1000000000 / 30;

std::int64_t now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

const spa_pod* nv12Format(spa_pod_builder* b) {
    spa_rectangle size{kWidth, kHeight};
    spa_fraction rate{30, 1};
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_NV12), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
}

// Answers a format with 8 buffers (2-64) of one NV12 frame and a header.
void answerFormat(pw_stream* stream, std::uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || param == nullptr) {
        return;
    }
    std::uint8_t storage[512];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 2, 64), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<std::int32_t>(kFrameSize)),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<std::int32_t>(kWidth))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
        SPA_POD_Int(static_cast<std::int32_t>(sizeof(spa_meta_header)))));
    pw_stream_update_params(stream, params, 2);
}

void quitOnSignal(void* loop, int) {
    pw_main_loop_quit(static_cast<pw_main_loop*>(loop));
}

// ---- producer -------------------------------------------------------------

struct Producer {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    std::vector<std::uint8_t> picture = std::vector<std::uint8_t>(kFrameSize, 16);
    std::int64_t tick = 0;  // the frame's time
    std::uint64_t sequence = 0;
    bool streaming = false;
};

void produce(void* data) {
    auto* p = static_cast<Producer*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(p->stream);
    p->sequence += 1;
    if (buffer == nullptr) {
        return;  // the consumers hold every buffer: this frame is skipped
    }
    spa_data& plane = buffer->buffer->datas[0];
    if (plane.data == nullptr || plane.maxsize < kFrameSize) {
        pw_stream_queue_buffer(p->stream, buffer);
        return;
    }
    std::memcpy(plane.data, p->picture.data(), kFrameSize);
    plane.chunk->offset = 0;
    plane.chunk->size = kFrameSize;
    plane.chunk->stride = static_cast<std::int32_t>(kWidth);
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
        header->flags = 0;
        header->offset = 0;
        header->pts = p->tick;
        header->dts_offset = 0;
        header->seq = p->sequence;
    }
    pw_stream_queue_buffer(p->stream, buffer);
}

int runProducer(const char* node) {
    Producer p;
    p.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(p.loop);
    pw_loop_add_signal(loop, SIGTERM, quitOnSignal, p.loop);
    pw_loop_add_signal(loop, SIGINT, quitOnSignal, p.loop);
    pw_context* context = pw_context_new(loop, nullptr, 0);
    pw_core* core = pw_context_connect(context, nullptr, 0);
    if (core == nullptr) {
        std::fprintf(stderr, "no PipeWire: %s\n", std::strerror(errno));
        return 1;
    }
    p.stream =
        pw_stream_new(core, node,
                      pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE,
                                        "Camera", PW_KEY_NODE_NAME, node, nullptr));
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
            static_cast<Producer*>(data)->streaming = state == PW_STREAM_STATE_STREAMING;
        };
        e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
            answerFormat(static_cast<Producer*>(data)->stream, id, param);
        };
        e.process = produce;
        return e;
    }();
    pw_stream_add_listener(p.stream, &p.listener, &events, &p);
    spa_source* timer = pw_loop_add_timer(
        loop,
        [](void* data, std::uint64_t) {
            auto* self = static_cast<Producer*>(data);
            if (self->streaming) {
                self->tick = now();
                pw_stream_trigger_process(self->stream);
            }
        },
        &p);
    timespec period{0, kFramePeriod};
    pw_loop_update_timer(loop, timer, &period, &period, false);

    std::uint8_t storage[512];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* format = nv12Format(&b);
    pw_stream_connect(
        p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), &format,
        1);
    pw_main_loop_run(p.loop);
    pw_loop_destroy_source(loop, timer);
    pw_stream_destroy(p.stream);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_main_loop_destroy(p.loop);
    return 0;
}

// ---- consumer -------------------------------------------------------------

struct Consumer {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    spa_source* work = nullptr;
    pw_buffer* current = nullptr;  // the frame being worked on
    std::int64_t workNs = 0, warmupNs = 0, windowNs = 0;
    std::int64_t first = 0, windowStart = 0;  // 0: not yet
    std::int64_t idleSince = 0, idle = 0;     // in the window
    std::int64_t lastPts = -1;
    std::uint64_t frames = 0, lost = 0;
    std::vector<double> ages;  // ms
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Takes the oldest frame the stream holds, if any, and works on it.
void takeNext(Consumer* c) {
    c->current = pw_stream_dequeue_buffer(c->stream);
    const std::int64_t t = now();
    if (c->current == nullptr) {
        c->idleSince = t;
        return;
    }
    const auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(c->current->buffer, SPA_META_Header, sizeof(spa_meta_header)));
    const std::int64_t pts = header != nullptr ? header->pts : -1;
    if (c->first == 0) {
        c->first = t;
    }
    if (c->windowStart == 0 && t - c->first >= c->warmupNs) {
        c->windowStart = t;
        c->idle = 0;
        c->idleSince = 0;
        std::printf("window\n");
        std::fflush(stdout);
    } else if (c->windowStart != 0) {
        if (c->idleSince != 0) {
            c->idle += t - c->idleSince;
        }
        c->frames += 1;
        if (pts > 0 && c->lastPts > 0 && pts > c->lastPts) {
            const auto gap = static_cast<std::uint64_t>(
                std::llround(static_cast<double>(pts - c->lastPts) / kFramePeriod));
            c->lost += gap > 0 ? gap - 1 : 0;
        }
        if (pts > 0) {
            c->ages.push_back(static_cast<double>(t - pts) / 1e6);
        }
    }
    c->idleSince = 0;
    c->lastPts = pts;
    timespec work{static_cast<time_t>(c->workNs / 1000000000),
                  static_cast<long>(c->workNs % 1000000000)};
    pw_loop_update_timer(pw_main_loop_get_loop(c->loop), c->work, &work, nullptr, false);
}

void workDone(void* data, std::uint64_t) {
    auto* c = static_cast<Consumer*>(data);
    if (c->current != nullptr) {
        pw_stream_queue_buffer(c->stream, c->current);
        c->current = nullptr;
    }
    if (c->windowStart != 0 && now() - c->windowStart >= c->windowNs) {
        std::printf("frames %llu lost %llu age_p50 %.1f age_p90 %.1f idle %.1f\n",
                    static_cast<unsigned long long>(c->frames),
                    static_cast<unsigned long long>(c->lost), percentile(c->ages, 0.5),
                    percentile(c->ages, 0.9), static_cast<double>(c->idle) / 1e6);
        std::fflush(stdout);
        pw_main_loop_quit(c->loop);
        return;
    }
    takeNext(c);
}

int runConsumer(const char* node, double workMs, double warmupS, double windowS) {
    Consumer c;
    c.workNs = static_cast<std::int64_t>(workMs * 1e6);
    c.warmupNs = static_cast<std::int64_t>(warmupS * 1e9);
    c.windowNs = static_cast<std::int64_t>(windowS * 1e9);
    c.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(c.loop);
    pw_loop_add_signal(loop, SIGTERM, quitOnSignal, c.loop);
    pw_loop_add_signal(loop, SIGINT, quitOnSignal, c.loop);
    c.work = pw_loop_add_timer(loop, workDone, &c);
    pw_context* context = pw_context_new(loop, nullptr, 0);
    pw_core* core = pw_context_connect(context, nullptr, 0);
    if (core == nullptr) {
        std::fprintf(stderr, "no PipeWire: %s\n", std::strerror(errno));
        return 1;
    }
    c.stream = pw_stream_new(
        core, "lean-consumer",
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                          PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, node, nullptr));
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
            answerFormat(static_cast<Consumer*>(data)->stream, id, param);
        };
        // A frame came: work on it unless busy with one.
        e.process = [](void* data) {
            auto* self = static_cast<Consumer*>(data);
            if (self->current == nullptr) {
                takeNext(self);
            }
        };
        return e;
    }();
    pw_stream_add_listener(c.stream, &c.listener, &events, &c);
    std::uint8_t storage[512];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* format = nv12Format(&b);
    pw_stream_connect(
        c.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        &format, 1);
    pw_main_loop_run(c.loop);
    pw_loop_destroy_source(loop, c.work);
    pw_stream_destroy(c.stream);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_main_loop_destroy(c.loop);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    pw_init(&argc, &argv);
    if (argc == 3 && std::strcmp(argv[1], "producer") == 0) {
        return runProducer(argv[2]);
    }
    if (argc == 6 && std::strcmp(argv[1], "consumer") == 0) {
        return runConsumer(argv[2], std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5]));
    }
    std::fprintf(stderr,
                 "usage: pipewire_lean_peer producer NODE\n"
                 "       pipewire_lean_peer consumer NODE WORK_MS WARMUP_S WINDOW_S\n");
    return 2;
}
