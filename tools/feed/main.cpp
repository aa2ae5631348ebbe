// orvik-feed: pushes frames into a camera's sink stream.
//
//   orvik-feed --device NAME|UID [--input FILE|-] [--loop] [--fps N] [--verbose]
//       Reads 1920x1080 4:2:0 YUV4MPEG2 (ffmpeg -f yuv4mpegpipe) and pushes
//       each frame at the input's frame rate (or --fps).
//   orvik-feed --pattern [--seconds S]
//       Runs the host application's frame pusher without a window: finds the
//       "Quorvane" camera and pushes the test pattern at 30 fps.
//
// Exit codes: 0 done, 1 failure while feeding, 2 bad arguments or input,
// 3 no such camera.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "host-app/frame_pusher.h"
#include "platform/media/host_clock.h"
#include "platform/media/pixel_buffer_pool.h"
#include "platform/media/sample_buffer.h"
#include "shared/orvik_config.h"
#include "tools/feed/sink_connection.h"
#include "tools/feed/y4m_reader.h"

namespace media = platform::media;

namespace {

std::atomic<bool> stopRequested{false};

void onSignal(int) { stopRequested = true; }

struct Options {
    std::string device;
    std::string input = "-";
    bool loop = false;
    double fps = 0;
    bool verbose = false;
    bool pattern = false;
    double seconds = 0;
};

[[noreturn]] void usage(const char* problem) {
    if (problem != nullptr) {
        std::fprintf(stderr, "orvik-feed: %s\n", problem);
    }
    std::fprintf(stderr,
                 "usage: orvik-feed --device NAME|UID [--input FILE|-] [--loop] [--fps N] [--verbose]\n"
                 "       orvik-feed --pattern [--seconds S]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage((a + " needs a value").c_str());
            }
            return argv[++i];
        };
        auto positive = [&](const std::string& v) {
            char* end = nullptr;
            const double d = std::strtod(v.c_str(), &end);
            if (end == v.c_str() || *end != '\0' || !(d > 0) || d > 1000) {
                usage((a + " needs a positive number").c_str());
            }
            return d;
        };
        if (a == "--device") {
            o.device = value();
        } else if (a == "--input") {
            o.input = value();
        } else if (a == "--loop") {
            o.loop = true;
        } else if (a == "--fps") {
            o.fps = positive(value());
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--pattern") {
            o.pattern = true;
        } else if (a == "--seconds") {
            o.seconds = positive(value());
        } else if (a == "--help" || a == "-h") {
            usage(nullptr);
        } else {
            usage(("unknown argument " + a).c_str());
        }
    }
    if (!o.pattern && o.device.empty()) {
        usage("--device is required (or --pattern)");
    }
    return o;
}

void printCounts(const char* when, std::uint64_t pushed, std::uint64_t skipped) {
    std::fprintf(stderr, "%s: pushed %llu, skipped %llu (sink queue full)\n", when,
                 static_cast<unsigned long long>(pushed), static_cast<unsigned long long>(skipped));
}

// Copies an I420 picture into a '420v' buffer from the pool.
media::CMSampleBufferRef toSampleBuffer(const media::CVPixelBufferPoolRef& pool,
                                        const media::CMVideoFormatDescriptionRef& format,
                                        const std::vector<std::uint8_t>& y, const std::vector<std::uint8_t>& u,
                                        const std::vector<std::uint8_t>& v) {
    media::CVPixelBufferRef buffer;
    if (media::CVPixelBufferPoolCreatePixelBuffer(pool, &buffer) != platform::kNoErr) {
        return nullptr;
    }
    media::CVPixelBufferLockBaseAddress(buffer, 0);
    const std::size_t w = OrvikConfig::width;
    const std::size_t h = OrvikConfig::height;
    auto* luma = static_cast<std::uint8_t*>(media::CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    const std::size_t lumaStride = media::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
    for (std::size_t row = 0; row < h; ++row) {
        std::memcpy(luma + row * lumaStride, y.data() + row * w, w);
    }
    auto* chroma = static_cast<std::uint8_t*>(media::CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    const std::size_t chromaStride = media::CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
    for (std::size_t row = 0; row < h / 2; ++row) {
        std::uint8_t* out = chroma + row * chromaStride;
        const std::uint8_t* cb = u.data() + row * (w / 2);
        const std::uint8_t* cr = v.data() + row * (w / 2);
        for (std::size_t x = 0; x < w / 2; ++x) {
            out[2 * x] = cb[x];
            out[2 * x + 1] = cr[x];
        }
    }
    media::CVPixelBufferUnlockBaseAddress(buffer, 0);
    const media::CMSampleTimingInfo timing{media::CMTimeMake(1, 30),
                                           media::CMClockGetTime(media::CMClockGetHostTimeClock()),
                                           media::kCMTimeInvalid};
    media::CMSampleBufferRef sample;
    if (media::CMSampleBufferCreateForImageBuffer(buffer, true, nullptr, nullptr, format, &timing, &sample) !=
        platform::kNoErr) {
        return nullptr;
    }
    return sample;
}

int feedY4m(const Options& o) {
    std::FILE* input = o.input == "-" ? stdin : std::fopen(o.input.c_str(), "rb");
    if (input == nullptr) {
        std::fprintf(stderr, "orvik-feed: cannot open %s: %s\n", o.input.c_str(), std::strerror(errno));
        return 2;
    }
    Y4mReader reader(input);
    if (!reader.readHeader()) {
        std::fprintf(stderr, "orvik-feed: %s\n", reader.error().c_str());
        return 2;
    }
    const auto& header = reader.header();
    if (header.width != OrvikConfig::width || header.height != OrvikConfig::height) {
        std::fprintf(stderr, "orvik-feed: the input is %dx%d; the camera takes %dx%d 4:2:0 frames\n",
                     header.width, header.height, OrvikConfig::width, OrvikConfig::height);
        return 2;
    }
    if (o.loop && input == stdin) {
        std::fprintf(stderr, "orvik-feed: --loop needs a file, not standard input\n");
        return 2;
    }
    std::string error;
    auto sink = SinkConnection::open(o.device, &error);
    if (!sink) {
        std::fprintf(stderr, "orvik-feed: %s\n", error.c_str());
        return 3;
    }
    std::fprintf(stderr, "orvik-feed: feeding \"%s\" (sink queue capacity %d) at %.3g fps\n",
                 o.device.c_str(), sink->capacity(),
                 o.fps > 0 ? o.fps : static_cast<double>(header.fpsNumerator) / header.fpsDenominator);

    const media::CVPixelBufferPoolRef pool = OrvikConfig::makePixelBufferPool();
    media::CMVideoFormatDescriptionRef format;
    media::CMVideoFormatDescriptionCreate(OrvikConfig::pixelFormat, OrvikConfig::width, OrvikConfig::height,
                                          nullptr, &format);
    const double fps = o.fps > 0 ? o.fps : static_cast<double>(header.fpsNumerator) / header.fpsDenominator;
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / fps));

    std::vector<std::uint8_t> y, u, v;
    auto next = std::chrono::steady_clock::now();
    auto lastReport = next;
    int result = 0;
    while (!stopRequested) {
        const Y4mReader::Result r = reader.readFrame(y, u, v);
        if (r == Y4mReader::Result::end) {
            if (o.loop && reader.rewind()) {
                continue;
            }
            break;
        }
        if (r == Y4mReader::Result::error) {
            std::fprintf(stderr, "orvik-feed: malformed input after %llu frames: %s\n",
                         static_cast<unsigned long long>(sink->pushed() + sink->skipped()),
                         reader.error().c_str());
            result = 2;
            break;
        }
        std::this_thread::sleep_until(next);
        next += period;
        if (!sink->isAlive()) {
            std::fprintf(stderr, "orvik-feed: the camera went away\n");
            result = 1;
            break;
        }
        if (!sink->hasRoom()) {
            sink->countSkipped();
        } else if (auto sample = toSampleBuffer(pool, format, y, u, v)) {
            sink->push(sample);
        } else {
            sink->countSkipped();
        }
        if (o.verbose && std::chrono::steady_clock::now() - lastReport >= std::chrono::seconds(5)) {
            lastReport = std::chrono::steady_clock::now();
            printCounts("orvik-feed", sink->pushed(), sink->skipped());
        }
    }
    if (input != stdin) {
        std::fclose(input);
    }
    sink->flush(std::chrono::milliseconds(500));
    printCounts("orvik-feed: done", sink->pushed(), sink->skipped());
    if (const auto latency = sink->latencyPercentiles()) {
        std::fprintf(stderr, "orvik-feed: enqueue to hand-over latency ms p50 %.2f p99 %.2f\n",
                     latency->first, latency->second);
    }
    return result;
}

int feedPattern(const Options& o) {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t pushed = 0, skipped = 0;
    bool connected = true;
    auto pusher = std::make_shared<FramePusher>([&](const FramePusher::Event& event) {
        std::lock_guard lock(mutex);
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, FramePusher::Running>) {
                    std::fprintf(stderr, "orvik-feed: running %s\n", e.value ? "true" : "false");
                } else if constexpr (std::is_same_v<E, FramePusher::Message>) {
                    std::fprintf(stderr, "orvik-feed: %s\n", e.text.c_str());
                    if (e.text.rfind("No camera", 0) == 0 || e.text.rfind("The camera has", 0) == 0 ||
                        e.text.rfind("CMIO", 0) == 0) {
                        connected = false;
                    }
                } else if constexpr (std::is_same_v<E, FramePusher::Pushed>) {
                    pushed += 1;
                } else {
                    skipped += 1;
                }
            },
            event);
        changed.notify_all();
    });
    pusher->start();
    const auto start = std::chrono::steady_clock::now();
    auto lastReport = start;
    {
        std::unique_lock lock(mutex);
        while (!stopRequested && connected &&
               (o.seconds <= 0 || std::chrono::steady_clock::now() - start < std::chrono::duration<double>(o.seconds))) {
            changed.wait_for(lock, std::chrono::milliseconds(100));
            if (std::chrono::steady_clock::now() - lastReport >= std::chrono::seconds(5)) {
                lastReport = std::chrono::steady_clock::now();
                printCounts("orvik-feed", pushed, skipped);
            }
        }
    }
    pusher->stop();
    pusher->frames()->sync([] {});
    std::lock_guard lock(mutex);
    printCounts("orvik-feed: done", pushed, skipped);
    return connected ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return options.pattern ? feedPattern(options) : feedY4m(options);
}
