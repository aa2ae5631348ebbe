#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
}

// A video source that the FFmpeg libraries can open: a file or standard input
// of any container and codec, a still image, or a capture device
// ("v4l2:/dev/videoN", "x11grab:DISPLAY+X,Y"). Demuxes and decodes the first
// video stream and hands out decoded pictures with their presentation time
// in nanoseconds from the start of the source.
//
// A packet the decoder refuses is skipped and counted (corruptPackets());
// a demuxer that cannot go on ends the source with an error.
//
// Thread rules: one thread uses an object (the decoder may run threads of its
// own inside the library).
class MediaSource {
public:
    struct Settings {
        std::string size;        // WxH asked of a device; empty: its default
        bool verbose = false;    // FFmpeg's warnings on standard error
        int decoderThreads = 0;  // 0: as many as the machine has
        // Polled by the library while it waits; non-zero ends the wait.
        int (*interrupt)(void*) = nullptr;
    };
    enum class Result {
        picture,  // picture() holds the next picture
        again,    // a device has nothing yet: wait a little and ask again
        end,      // the source is done
        error,    // error() says what went wrong
        stopped,  // the interrupt callback ended a wait
    };

    ~MediaSource();
    MediaSource(const MediaSource&) = delete;
    MediaSource& operator=(const MediaSource&) = delete;

    // Empty with `error` set ("cannot open: ...", "no video stream ...")
    // when the source cannot be used.
    static std::unique_ptr<MediaSource> open(const std::string& source, const Settings& settings,
                                             std::string* error);
    // The same over bytes in memory (which must outlive the object).
    static std::unique_ptr<MediaSource> openMemory(const std::uint8_t* data, std::size_t size,
                                                   const Settings& settings, std::string* error);

    Result next();
    // The last picture next() gave; valid until the next call.
    AVFrame* picture() const { return picture_; }
    // Its presentation time, ns from the start of the source.
    std::int64_t pictureTime() const { return pictureTime_; }
    // How long it lasts by its timestamps or the stream's rate, in ns.
    std::int64_t pictureDuration() const { return pictureDuration_; }
    // Back to the first picture (files only); false when the source cannot seek.
    bool rewind();

    // Pictures come as something makes them, not as fast as they can be
    // read: a capture device, a pipe, FIFO or socket (standard input
    // included), or a network stream that cannot seek. Files, standard input
    // redirected from a file and seekable URLs are not live.
    bool isLive() const { return live_; }
    // A capture device (v4l2:, x11grab:): its end is a failure.
    bool isDevice() const { return device_; }
    // How far the pictures must be turned clockwise to stand upright (0, 90,
    // 180 or 270), as the stream's display matrix says: phones record
    // portrait video lying on its side.
    int rotation() const { return rotation_; }
    // A picture file (PNG, JPEG, a one-picture GIF...) rather than a video:
    // when it holds one picture, that picture is shown until stopped.
    bool isImage() const;
    // Frames a second the stream declares; 0 when it declares none.
    double frameRate() const { return frameRate_; }
    // The source's duration in ns; -1 when unknown.
    std::int64_t duration() const { return duration_; }
    // What the container states for the video stream alone, in ns; -1 when
    // it states nothing.
    std::int64_t videoDuration() const { return videoDuration_; }
    std::uint64_t corruptPackets() const { return corruptPackets_; }
    std::uint64_t pictures() const { return pictures_; }
    // "h264 1280x720 yuv420p 25 fps in mov,mp4,m4a,3gp,3g2,mj2" and the like.
    std::string description() const;
    const std::string& error() const { return error_; }

private:
    MediaSource() = default;
    static std::unique_ptr<MediaSource> finishOpen(std::unique_ptr<MediaSource> source,
                                                   int openStatus, const Settings& settings,
                                                   std::string* error);
    Result receive();

    AVFormatContext* format_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    AVIOContext* memoryIO_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* picture_ = nullptr;
    int stream_ = -1;
    bool live_ = false;
    bool device_ = false;
    int rotation_ = 0;
    bool draining_ = false;
    double frameRate_ = 0;
    std::int64_t duration_ = -1;
    std::int64_t videoDuration_ = -1;
    std::int64_t startTime_ = 0;  // in the stream's time base
    bool startKnown_ = false;
    std::int64_t pictureTime_ = 0;
    std::int64_t pictureDuration_ = 0;
    std::int64_t nextGuess_ = 0;  // where a picture without a timestamp goes
    std::uint64_t corruptPackets_ = 0;
    std::uint64_t pictures_ = 0;
    std::string error_;

    struct Memory {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        std::size_t position = 0;
    };
    Memory memory_;
    static int readMemory(void* opaque, std::uint8_t* buffer, int size);
    static std::int64_t seekMemory(void* opaque, std::int64_t offset, int whence);
};
