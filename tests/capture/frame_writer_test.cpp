// The writers on small frames whose every byte is known, rows padded as the
// camera pads them, so a writer that copies padding or mixes Cb and Cr shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/media/pixel_buffer.h"
#include "platform/media/pixel_buffer_pool.h"
#include "tools/capture/frame_statistics.h"
#include "tools/capture/latency_histogram.h"
#include "tools/capture/nv12_writer.h"
#include "tools/capture/output_file.h"
#include "tools/capture/png_writer.h"
#include "tools/capture/y4m_writer.h"

namespace {

namespace media = platform::media;
using namespace orvik::capture;

class TempDirectory {
public:
    TempDirectory() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orvik-capture-XXXXXX").string();
        // mkdtemp fills in the trailing XXXXXX in place, so the pattern must be a writable
        // std::string passed through data(); if it fails, path_ stays empty.
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDirectory() {
        // The error_code overload of remove_all reports failure through `ignored` instead of
        // throwing, which keeps the destructor from throwing.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Reads the whole file in binary mode, so bytes such as 0x0A or 0x1A come back unchanged for exact
// comparison.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A width x height '420v' frame: luma(x, y), and Cb/Cr per chroma pair; the
// padding after each row is 0xEE.
template <typename Luma, typename Chroma>
media::CVPixelBufferRef makeFrame(int width, int height, Luma luma, Chroma chroma) {
    // A '420v' buffer: a full-size luma plane and a half-size plane of interleaved Cb/Cr pairs.
    media::PixelBufferAttributes attributes;
    attributes.width = width;
    attributes.height = height;
    attributes.pixelFormatType = media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    media::CVPixelBufferPoolRef pool;
    media::CVPixelBufferRef buffer;
    if (media::CVPixelBufferPoolCreate(nullptr, &attributes, &pool) != platform::kNoErr ||
        media::CVPixelBufferPoolCreatePixelBuffer(pool, &buffer) != platform::kNoErr) {
        return nullptr;
    }
    // The planes' memory is written only between this lock and the unlock after the loop.
    media::CVPixelBufferLockBaseAddress(buffer, 0);
    for (std::size_t plane = 0; plane < 2; ++plane) {
        auto* base =
            static_cast<std::uint8_t*>(media::CVPixelBufferGetBaseAddressOfPlane(buffer, plane));
        // The stride can be larger than the plane's width in bytes; the bytes past the width in
        // each row are the padding a writer must skip.
        const std::size_t stride = media::CVPixelBufferGetBytesPerRowOfPlane(buffer, plane);
        const std::size_t rows = media::CVPixelBufferGetHeightOfPlane(buffer, plane);
        // The whole plane, padding included, is first filled with 0xEE, so any padding byte that a
        // writer copies shows up in its output as 0xEE.
        std::memset(base, 0xEE, stride * rows);
        for (std::size_t y = 0; y < rows; ++y) {
            // For plane 1 the plane width counts chroma pairs, not bytes: a 6-wide frame has a
            // 3-wide chroma plane, and pair x sits in bytes 2x and 2x+1 of its row.
            for (std::size_t x = 0; x < media::CVPixelBufferGetWidthOfPlane(buffer, plane); ++x) {
                if (plane == 0) {
                    base[y * stride + x] = luma(x, y);
                } else {
                    const auto [cb, cr] = chroma(x, y);
                    // Cb is stored before Cr, so a writer that swaps them produces bytes off by
                    // 100.
                    base[y * stride + 2 * x] = cb;
                    base[y * stride + 2 * x + 1] = cr;
                }
            }
        }
    }
    media::CVPixelBufferUnlockBaseAddress(buffer, 0);
    return buffer;
}

// Each byte tells its plane and position: luma 16+10y+x, Cb 100+10y+x, Cr 200+10y+x. For
// countingFrame(6, 4), luma (5, 3) is 51, Cb (2, 1) is 112 and Cr (2, 1) is 212.
media::CVPixelBufferRef countingFrame(int width, int height) {
    return makeFrame(
        width, height,
        [](std::size_t x, std::size_t y) { return static_cast<std::uint8_t>(16 + 10 * y + x); },
        [](std::size_t x, std::size_t y) {
            return std::pair{static_cast<std::uint8_t>(100 + 10 * y + x),
                             static_cast<std::uint8_t>(200 + 10 * y + x)};
        });
}

// Luma 6x4, then U 3x2, then V 3x2 of countingFrame(6, 4).
std::string countingI420() {
    // The planar (I420) layout of the same frame, as Y4M stores it: 24 luma bytes, then 6 Cb, then
    // 6 Cr, with no padding, 36 bytes in all.
    std::string out;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x) {
            out += static_cast<char>(16 + 10 * y + x);
        }
    }
    // 100 gives the Cb (U) plane and 200 the Cr (V) plane, matching countingFrame.
    for (int base : {100, 200}) {
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                out += static_cast<char>(base + 10 * y + x);
            }
        }
    }
    return out;
}

TEST(Y4mWriterTest, WritesHeaderThenPlanarFramesWithoutPadding) {
    TempDirectory dir;
    std::string error;
    auto output = OutputFile::open(dir.file("out.y4m"), &error);
    ASSERT_TRUE(output) << error;
    // A frame duration of 1/30 s gives the header's rate F30:1.
    Y4mWriter writer(*output, media::CMTimeMake(1, 30));
    const auto frame = countingFrame(6, 4);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(writer.writeFrame(frame, &error)) << error;
    ASSERT_TRUE(writer.writeFrame(frame, &error)) << error;
    ASSERT_TRUE(writer.finish(&error));
    ASSERT_TRUE(output->close(&error)) << error;

    // The header appears once, and each frame is "FRAME\n" followed by its 36 planar bytes; two
    // writes of the same frame give two identical blocks.
    const std::string frameText = "FRAME\n" + countingI420();
    EXPECT_EQ(readAll(dir.file("out.y4m")),
              "YUV4MPEG2 W6 H4 F30:1 Ip A1:1 C420mpeg2\n" + frameText + frameText);
}

// The header's rate is the reciprocal of the frame duration: 1001/30000 gives F30000:1001, and
// 2/60 comes out reduced as F30:1. An invalid duration gives F30:1.
TEST(Y4mWriterTest, RateComesFromTheFrameDuration) {
    const struct {
        media::CMTime duration;
        const char* rate;
    } cases[] = {
        {media::CMTimeMake(1001, 30000), "F30000:1001"},
        {media::CMTimeMake(2, 60), "F30:1"},
        {media::CMTimeMake(1, 25), "F25:1"},
        {media::kCMTimeInvalid, "F30:1"},
    };
    for (const auto& c : cases) {
        TempDirectory dir;
        std::string error;
        auto output = OutputFile::open(dir.file("out.y4m"), &error);
        ASSERT_TRUE(output) << error;
        Y4mWriter writer(*output, c.duration);
        ASSERT_TRUE(writer.writeFrame(countingFrame(2, 2), &error)) << error;
        ASSERT_TRUE(output->close(&error));
        // rfind with position 0 returns 0 only when the file starts with the string, so this is a
        // prefix check. The trailing space keeps "F30:1" from matching "F30:10".
        EXPECT_EQ(
            readAll(dir.file("out.y4m")).rfind(std::string("YUV4MPEG2 W2 H2 ") + c.rate + " ", 0),
            0u)
            << c.rate;
    }
}

// An 8x4 frame after a 6x4 one is refused with "size changed", and a null frame is refused too.
// The file must still hold exactly the header and one frame, so a refused frame leaves no bytes
// behind.
TEST(Y4mWriterTest, RefusesAFrameOfAnotherSizeAndKeepsTheFileWhole) {
    TempDirectory dir;
    std::string error;
    auto output = OutputFile::open(dir.file("out.y4m"), &error);
    ASSERT_TRUE(output) << error;
    Y4mWriter writer(*output, media::CMTimeMake(1, 30));
    ASSERT_TRUE(writer.writeFrame(countingFrame(6, 4), &error)) << error;
    EXPECT_FALSE(writer.writeFrame(countingFrame(8, 4), &error));
    EXPECT_NE(error.find("size changed"), std::string::npos) << error;
    EXPECT_FALSE(writer.writeFrame(nullptr, &error));
    ASSERT_TRUE(output->close(&error));
    EXPECT_EQ(readAll(dir.file("out.y4m")),
              "YUV4MPEG2 W6 H4 F30:1 Ip A1:1 C420mpeg2\nFRAME\n" + countingI420());
}

// NV12 keeps the camera's interleaved chroma but drops the padding. A 4x4 frame after two 6x4 ones
// is refused and adds nothing.
TEST(Nv12WriterTest, WritesLumaThenInterleavedChromaWithoutPadding) {
    TempDirectory dir;
    std::string error;
    auto output = OutputFile::open(dir.file("out.nv12"), &error);
    ASSERT_TRUE(output) << error;
    Nv12Writer writer(*output);
    ASSERT_TRUE(writer.writeFrame(countingFrame(6, 4), &error)) << error;
    ASSERT_TRUE(writer.writeFrame(countingFrame(6, 4), &error)) << error;
    EXPECT_FALSE(writer.writeFrame(countingFrame(4, 4), &error));
    ASSERT_TRUE(output->close(&error));

    std::string expected;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x) {
            expected += static_cast<char>(16 + 10 * y + x);
        }
    }
    // Each chroma pair is written Cb then Cr, as the camera stores them: 100, 200, 101, 201, and
    // so on.
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            expected += static_cast<char>(100 + 10 * y + x);
            expected += static_cast<char>(200 + 10 * y + x);
        }
    }
    EXPECT_EQ(readAll(dir.file("out.nv12")), expected + expected);
}

// Decodes an RGB PNG; empty on failure.
std::vector<std::uint8_t> decodePng(const std::string& path, png_uint_32* width,
                                    png_uint_32* height) {
    // libpng's simplified API needs the struct zeroed and its version set before the read begins.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        return {};
    }
    // Asking for RGB makes libpng convert whatever the file holds into three bytes per pixel, the
    // layout the checks below index.
    image.format = PNG_FORMAT_RGB;
    // PNG_IMAGE_SIZE depends on image.format, so the buffer can be sized only after the format is
    // set.
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks for tightly packed rows, so pixel (x, y) starts at (y * width + x) *
    // 3.
    if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
        return {};
    }
    *width = image.width;
    *height = image.height;
    return pixels;
}

TEST(PngWriterTest, ConvertsVideoRangeBt601ToRgb) {
    // 2x2 blocks, one colour each: white, black, mid grey, 100 % red and
    // 75 % green as BT.601 gives them (the matrix the camera's pictures have).
    struct Block {
        std::uint8_t y, cb, cr;
        std::array<int, 3> rgb;
    };
    // Video range maps luma 16..235 to 0..255, so mid grey 128 gives (128-16)*255/219, about
    // 130.4, which is 130.
    const Block blocks[] = {
        {235, 128, 128, {255, 255, 255}}, {16, 128, 128, {0, 0, 0}},
        {128, 128, 128, {130, 130, 130}}, {81, 90, 240, {255, 0, 0}},
        {112, 72, 58, {0, 191, 0}},
    };
    // A 10x2 frame of five 2x2 blocks: luma takes block x/2, while the 5-wide chroma plane has one
    // pair per block, so chroma indexes blocks by x directly.
    const auto frame = makeFrame(
        10, 2, [&](std::size_t x, std::size_t) { return blocks[x / 2].y; },
        [&](std::size_t x, std::size_t) {
            return std::pair{blocks[x].cb, blocks[x].cr};
        });
    ASSERT_TRUE(frame);

    TempDirectory dir;
    std::string error;
    auto output = OutputFile::open(dir.file("shot.png"), &error);
    ASSERT_TRUE(output) << error;
    PngWriter writer(*output);
    ASSERT_TRUE(writer.writeFrame(frame, &error)) << error;
    // The second frame is accepted but not written: the file is decoded below as 10x2, which it
    // would not be if the 2x2 frame had replaced the first.
    ASSERT_TRUE(writer.writeFrame(countingFrame(2, 2), &error));  // ignored: one picture
    ASSERT_TRUE(writer.finish(&error)) << error;
    ASSERT_TRUE(output->close(&error));

    png_uint_32 width = 0;
    png_uint_32 height = 0;
    const auto pixels = decodePng(dir.file("shot.png"), &width, &height);
    ASSERT_EQ(width, 10u);
    ASSERT_EQ(height, 2u);
    for (std::size_t y = 0; y < 2; ++y) {
        for (std::size_t x = 0; x < 10; ++x) {
            for (std::size_t c = 0; c < 3; ++c) {
                // A tolerance of 2 allows for rounding in the conversion.
                EXPECT_NEAR(pixels[(y * 10 + x) * 3 + c], blocks[x / 2].rgb[c], 2)
                    << "pixel " << x << "," << y << " channel " << c;
            }
        }
    }
}

// With nothing written, finish fails and names "no frame", yet the output file still closes
// cleanly.
TEST(PngWriterTest, FinishWithoutAFrameFails) {
    TempDirectory dir;
    std::string error;
    auto output = OutputFile::open(dir.file("shot.png"), &error);
    ASSERT_TRUE(output) << error;
    PngWriter writer(*output);
    EXPECT_FALSE(writer.finish(&error));
    EXPECT_NE(error.find("no frame"), std::string::npos);
    EXPECT_TRUE(output->close(&error));
}

// Parts written through a pipe to a slow reader while signals keep
// interrupting the writer: writev then returns having written part of the
// parts (stopping in the middle of one), and every byte still arrives once,
// in order; lists longer than the system takes in one call are split.
TEST(OutputFileTest, PartsArriveWholeThroughPartialWrites) {
    // The handler does nothing; SIGUSR1 is sent only to interrupt the blocked writes.
    struct sigaction interrupt {};
    interrupt.sa_handler = [](int) {};
    sigemptyset(&interrupt.sa_mask);
    interrupt.sa_flags = 0;  // no SA_RESTART: a blocked write returns what it wrote
    struct sigaction previous {};
    // The previous disposition is saved so that it can be restored once writing is done.
    ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &previous), 0);
    TempDirectory directory;
    const std::string fifo = directory.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string expected;
    std::vector<std::string> pieces;
    // 3000 pieces of 1 to 300 bytes, (i*37)%300+1 long, so piece 1 is 38 bytes. Each byte is
    // (7i+j)%251, so a repeated or skipped run changes the content, not just the length. The total
    // is far more than a pipe holds, so writes block and get interrupted.
    for (int i = 0; i < 3000; ++i) {
        std::string piece(static_cast<std::size_t>(1 + (i * 37) % 300), '\0');
        for (std::size_t j = 0; j < piece.size(); ++j) {
            piece[j] = static_cast<char>((static_cast<std::size_t>(i) * 7 + j) % 251);
        }
        pieces.push_back(std::move(piece));
        expected += pieces.back();
    }
    std::string received;
    // The reader reads until end of file, which comes only when the writer closes; the 700-byte
    // chunk is smaller than most write calls.
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char chunk[700];
        ssize_t n;
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
            received.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
    std::string error;
    std::optional<OutputFile> out = OutputFile::open(fifo, &error);
    ASSERT_TRUE(out) << error;
    std::vector<iovec> parts;
    for (std::string& piece : pieces) {
        parts.push_back(iovec{piece.data(), piece.size()});
    }
    parts.push_back(iovec{nullptr, 0});  // an empty part at the end is fine
    std::atomic<bool> writing{true};
    // The signals are sent to this thread, the one that calls write, so that the interruptions hit
    // the blocked call.
    const pthread_t writer = ::pthread_self();
    // Sends SIGUSR1 again and again until the write has returned, yielding between sends.
    std::thread interrupter([&] {
        while (writing.load()) {
            ::pthread_kill(writer, SIGUSR1);
            std::this_thread::yield();
        }
    });
    // write takes the list by reference and uses it up; an empty list afterwards shows that every
    // part was consumed.
    EXPECT_TRUE(out->write(parts, &error)) << error;
    // The interrupter must stop before the old disposition is restored, because a SIGUSR1 that
    // arrives under the default action ends the process.
    writing = false;
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(parts.empty());
    EXPECT_TRUE(out->close(&error)) << error;
    // The reader sees end of file only after close, so the join comes after it.
    reader.join();
    EXPECT_EQ(received.size(), expected.size());
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing both strings, each
    // hundreds of kilobytes long.
    EXPECT_TRUE(received == expected) << "the bytes arrived out of order or twice";
}

TEST(OutputFileTest, ReportsWhatWentWrong) {
    std::string error;
    // The parent folder does not exist, so open fails and the error names the full path.
    EXPECT_FALSE(OutputFile::open("/nonexistent-folder/out.y4m", &error));
    EXPECT_NE(error.find("cannot create /nonexistent-folder/out.y4m"), std::string::npos) << error;

    // /dev/full opens normally but fails every write with ENOSPC. The error names the device, and
    // close still succeeds.
    auto full = OutputFile::open("/dev/full", &error);
    ASSERT_TRUE(full) << error;
    const char data[16] = {};
    EXPECT_FALSE(full->write(data, sizeof data, &error));
    EXPECT_NE(error.find("/dev/full"), std::string::npos) << error;
    EXPECT_TRUE(full->close(&error));
}

TEST(FrameStatisticsTest, RateLatencyPercentilesAndSummary) {
    FrameStatistics statistics;
    // With no frames, the rate prints as 0.0 and the percentiles print as n/a.
    EXPECT_EQ(statistics.summary(0, 0),
              "frames received 0, average fps 0.0, dropped 0 (queue 0, camera 0), "
              "latency ms p50 n/a p99 n/a");

    // 100 frames 1/30 s apart; frame i arrives i+1 ms after its presentation
    // time, in shuffled order of latency so the percentiles must sort.
    for (int i = 0; i < 100; ++i) {
        // The presentation times in nanoseconds are 5 s plus i/30 s, matching the timescale of 1e9
        // given to CMTimeMake below.
        const std::int64_t presentation =
            5'000'000'000 + static_cast<std::int64_t>(i) * 1'000'000'000 / 30;
        // Because 37 and 100 share no factor, i = 0..99 gives each latency from 1 to 100 ms
        // exactly once, in scrambled order, so p50, p99 and p100 must come out as 50, 99 and 100.
        const int latencyMs = (i * 37) % 100 + 1;
        // The arrival time is the presentation time plus the latency, so the latency recorded is
        // the difference between the two.
        statistics.addFrame(static_cast<std::uint64_t>(presentation + latencyMs * 1'000'000),
                            media::CMTimeMake(presentation, 1'000'000'000));
    }
    EXPECT_EQ(statistics.frames(), 100u);
    EXPECT_NEAR(statistics.averageFps(), 30.0, 0.01);
    EXPECT_DOUBLE_EQ(*statistics.latencyPercentileMs(50), 50.0);
    EXPECT_DOUBLE_EQ(*statistics.latencyPercentileMs(99), 99.0);
    EXPECT_DOUBLE_EQ(*statistics.latencyPercentileMs(100), 100.0);
    // The two arguments are the queue and camera drops; the summary prints them and their sum, 5.
    EXPECT_EQ(statistics.summary(2, 3),
              "frames received 100, average fps 30.0, dropped 5 (queue 2, camera 3), "
              "latency ms p50 50.0 p99 99.0");

    // A frame without a presentation time counts, but adds no timing.
    statistics.addFrame(1, media::kCMTimeInvalid);
    // The frame is counted, but it changes neither the rate nor the latencies.
    EXPECT_EQ(statistics.frames(), 101u);
    EXPECT_NEAR(statistics.averageFps(), 30.0, 0.01);
}

TEST(LatencyHistogramTest, PercentilesAreExactToATenthOfAMillisecond) {
    struct Case {
        const char* name;
        std::vector<double> latenciesMs;
        double percentile;
        std::optional<double> expectedMs;
    };
    // Added largest first, so the histogram cannot rely on the order of insertion.
    std::vector<double> thousand;  // 0.1, 0.2, ... 100.0 ms, largest first
    for (int i = 1000; i >= 1; --i) {
        thousand.push_back(i / 10.0);
    }
    // The expectations follow nearest rank on values rounded to a tenth. 1.04, 1.06 and 2.0 become
    // 1.0, 1.1 and 2.0, and p50 of three is the 2nd, 1.1. p50 of {1.0, 3.0} is the 1st, 1.0, not
    // 2.0. Values are clamped to -100..10000, and -3.26 becomes -3.3.
    const std::vector<Case> cases = {
        {"none", {}, 50, std::nullopt},
        {"rounded to the nearest tenth", {1.04, 1.06, 2.0}, 50, 1.1},
        {"the lowest", {1.04, 1.06, 2.0}, 1, 1.0},
        {"nearest rank, not interpolated", {3.0, 1.0}, 50, 1.0},
        {"a thousand, p50", thousand, 50, 50.0},
        {"a thousand, p99", thousand, 99, 99.0},
        {"a thousand, p100", thousand, 100, 100.0},
        {"negative: stamped ahead of the clock", {-3.26, 5.0}, 50, -3.3},
        {"beyond the highest counts as the highest", {20'000.0}, 50, 10'000.0},
        {"below the lowest counts as the lowest", {-500.0}, 50, -100.0},
        {"no percentile of 0", {1.0}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LatencyHistogram histogram;
        for (const double latency : c.latenciesMs) {
            histogram.add(latency);
        }
        // Clamped values still count, so the count always equals the number added.
        EXPECT_EQ(histogram.count(), c.latenciesMs.size());
        const std::optional<double> got = histogram.percentileMs(c.percentile);
        ASSERT_EQ(got.has_value(), c.expectedMs.has_value());
        if (got) {
            // The tolerance of 1e-9 absorbs the error of representing tenths as doubles.
            EXPECT_NEAR(*got, *c.expectedMs, 1e-9);
        }
    }
}

}  // namespace
