/*
 * Opens a video source through the FFmpeg libraries and turns one of its video streams into
 * decoded pictures, each with a non-decreasing time in nanoseconds. The source can be a path,
 * standard input, a URL, a v4l2 or x11grab device, or bytes in memory read through a custom I/O
 * context. open and openMemory only set up the format context, then hand it to finishOpen.
 * finishOpen picks the stream av_find_best_stream prefers, opens its decoder, and reads the
 * rotation, rate, durations and start time. After that each next() call takes a picture from
 * receive(), or reads and sends one more packet when the decoder wants input, and sends a flush
 * packet to drain at the end of input. rewind() seeks back and resets the timing state so that
 * picture times start again from the beginning.
 */
#include "tools/feed/media_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
// Nanoseconds as a rational: every time this class hands out is rescaled into it.
constexpr AVRational kNanoseconds{1, 1'000'000'000};
// The library's microsecond base, in which the container's duration is stated.
constexpr AVRational kTimeBase{1, AV_TIME_BASE};  // AV_TIME_BASE_Q is C only
// Pictures larger than this are refused by the decoder (a hostile header
// must not make us allocate gigabytes).
constexpr std::int64_t kMaxPixels = 8192LL * 8192LL;

// Turns a negative library status into its message text.
std::string errorText(int status) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    return text;
}

// rfind from position 0 can only match at the very start, so a prefix later in the text does not
// count.
bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// A pipe, FIFO, socket or terminal: its pictures come as something writes
// them, not as fast as they can be read.
bool isStreamDescriptor(int fd) {
    // A failed fstat counts as not a stream, so the input is then paced as a file.
    struct stat about {};
    return ::fstat(fd, &about) == 0 &&
           (S_ISFIFO(about.st_mode) || S_ISSOCK(about.st_mode) || S_ISCHR(about.st_mode));
}

// Same test by path; a path that stat cannot reach is taken as a file and left for
// avformat_open_input to accept or refuse.
bool isStreamPath(const std::string& path) {
    struct stat about {};
    return ::stat(path.c_str(), &about) == 0 &&
           (S_ISFIFO(about.st_mode) || S_ISSOCK(about.st_mode) || S_ISCHR(about.st_mode));
}

// The field that holds the picture's duration has a different name from avutil major version 58
// on; either way its value is in the stream's time base.
std::int64_t pictureDurationTicks(const AVFrame* frame) {
#if LIBAVUTIL_VERSION_MAJOR >= 58
    return frame->duration;
#else
    return frame->pkt_duration;
#endif
}

// A rate with a non-positive part, or one outside (0.01, 1000] fps, gives 0, meaning no rate; for
// example 30000/1001 gives about 29.97.
double usableRate(AVRational rate) {
    if (rate.num <= 0 || rate.den <= 0) {
        return 0;
    }
    const double fps = av_q2d(rate);
    return fps > 0.01 && fps <= 1000 ? fps : 0;
}

}  // namespace

// Each free call takes the pointer's address and nulls it, so an object left half built by a
// failed open is freed the same way. The custom I/O buffer is freed through memoryIO_->buffer
// because the library may have replaced the buffer first allocated.
MediaSource::~MediaSource() {
    av_frame_free(&picture_);
    av_packet_free(&packet_);
    avcodec_free_context(&decoder_);
    avformat_close_input(&format_);
    if (memoryIO_ != nullptr) {
        av_freep(&memoryIO_->buffer);
        avio_context_free(&memoryIO_);
    }
}

std::unique_ptr<MediaSource> MediaSource::open(const std::string& source, const Settings& settings,
                                               std::string* error) {
    // Device inputs must be registered before av_find_input_format can find them; call_once does
    // this once per process, even when opens run on several threads.
    static std::once_flag devicesRegistered;
    std::call_once(devicesRegistered, [] { avdevice_register_all(); });
    // The log level is process-wide, so the setting of the last source opened wins.
    av_log_set_level(settings.verbose ? AV_LOG_WARNING : AV_LOG_QUIET);

    std::unique_ptr<MediaSource> media(new MediaSource);
    const AVInputFormat* device = nullptr;
    std::string url;
    bool streamed = false;  // a pipe or the like, by what the source is
    bool network = false;   // a URL: live unless it can seek (a file over HTTP can)
    // "-" is standard input; it is live only as a pipe, socket or terminal, not when it is
    // redirected from a file.
    if (source == "-") {
        url = "pipe:0";
        streamed = isStreamDescriptor(STDIN_FILENO);
    } else if (startsWith(source, "v4l2:")) {
        device = av_find_input_format("video4linux2");
        // Drops the 5-character "v4l2:" prefix; the rest names the device.
        url = source.substr(5);
    } else if (startsWith(source, "x11grab:")) {
        device = av_find_input_format("x11grab");
        url = source.substr(8);
    } else if (source.find("://") != std::string::npos) {
        url = source;
        if (startsWith(source, "file://")) {
            streamed = isStreamPath(source.substr(7));
        } else {
            network = true;
        }
    } else {
        // A plain path, even one with a colon in it.
        url = "file:" + source;
        streamed = isStreamPath(source);
    }
    // A device prefix was given but this library build has no such input; the message names it,
    // for example "v4l2".
    if ((startsWith(source, "v4l2:") || startsWith(source, "x11grab:")) && device == nullptr) {
        *error = "cannot open: this FFmpeg has no " + source.substr(0, source.find(':')) + " input";
        return nullptr;
    }
    // This is liveness by the kind of source; network sources are settled after opening, once it
    // is known whether they can seek.
    media->live_ = device != nullptr || streamed;
    media->device_ = device != nullptr;

    media->format_ = avformat_alloc_context();
    if (media->format_ == nullptr) {
        *error = "cannot open: out of memory";
        return nullptr;
    }
    // Lets a blocking read end when settings.interrupt returns non-zero; opaque is never set here,
    // so the callback is handed null.
    media->format_->interrupt_callback.callback = settings.interrupt;
    if (media->live_) {
        // A non-blocking read makes av_read_frame return EAGAIN instead of waiting, and next()
        // passes that on as Result::again.
        media->format_->flags |= AVFMT_FLAG_NONBLOCK;
    }
    AVDictionary* options = nullptr;
    if (!settings.size.empty()) {
        av_dict_set(&options, "video_size", settings.size.c_str(), 0);
    }
    const int status = avformat_open_input(&media->format_, url.c_str(), device, &options);
    av_dict_free(&options);
    // A network source that cannot seek normally is live; a seekable one, such as a file over
    // HTTP, is paced as a file.
    if (status >= 0 && network &&
        (media->format_->pb == nullptr ||
         (media->format_->pb->seekable & AVIO_SEEKABLE_NORMAL) == 0)) {
        media->live_ = true;  // RTSP, UDP, a live HTTP stream...
    }
    // The open status goes along with the source, because finishOpen reports failure as well as
    // success.
    return finishOpen(std::move(media), status, settings, error);
}

std::unique_ptr<MediaSource> MediaSource::openMemory(const std::uint8_t* data, std::size_t size,
                                                     const Settings& settings, std::string* error) {
    av_log_set_level(settings.verbose ? AV_LOG_WARNING : AV_LOG_QUIET);
    std::unique_ptr<MediaSource> media(new MediaSource);
    // memory_ is a member, so the address given to the I/O callbacks stays valid for as long as
    // the object lives.
    media->memory_ = Memory{data, size, 0};
    constexpr int kBufferSize = 4096;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    media->format_ = avformat_alloc_context();
    if (buffer == nullptr || media->format_ == nullptr) {
        av_free(buffer);
        *error = "cannot open: out of memory";
        return nullptr;
    }
    // Write flag 0 and no write callback make the context read-only; reads and seeks go to
    // readMemory and seekMemory.
    media->memoryIO_ =
        avio_alloc_context(buffer, kBufferSize, 0, &media->memory_, &MediaSource::readMemory,
                           nullptr, &MediaSource::seekMemory);
    // format_ already belongs to media and is freed by the destructor; only the raw buffer is not
    // owned yet.
    if (media->memoryIO_ == nullptr) {
        av_free(buffer);
        *error = "cannot open: out of memory";
        return nullptr;
    }
    media->format_->pb = media->memoryIO_;
    // With this flag, avformat_close_input leaves pb alone, so the destructor frees memoryIO_
    // itself.
    media->format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    media->format_->interrupt_callback.callback = settings.interrupt;
    // With no URL and no input format, the library probes the bytes through readMemory to find the
    // format.
    const int status = avformat_open_input(&media->format_, nullptr, nullptr, nullptr);
    return finishOpen(std::move(media), status, settings, error);
}

std::unique_ptr<MediaSource> MediaSource::finishOpen(std::unique_ptr<MediaSource> media,
                                                     int openStatus, const Settings& settings,
                                                     std::string* error) {
    if (openStatus < 0) {
        // avformat_open_input freed the context.
        media->format_ = nullptr;
        // These two statuses get a message about unreadable or damaged content; any other status
        // gets only the library's text.
        if (openStatus == AVERROR_INVALIDDATA || openStatus == AVERROR(EINVAL)) {
            *error =
                "cannot open: not a video or picture that FFmpeg can read, or a damaged one (" +
                errorText(openStatus) + ")";
        } else {
            *error = "cannot open: " + errorText(openStatus);
        }
        return nullptr;
    }
    int status = avformat_find_stream_info(media->format_, nullptr);
    if (status < 0) {
        *error = "cannot read: " + errorText(status);
        return nullptr;
    }
    const AVCodec* codec = nullptr;
    // Chooses the video stream and its decoder in one call; a value of 0 or more is the stream's
    // index.
    status = av_find_best_stream(media->format_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (status == AVERROR_STREAM_NOT_FOUND) {
        // Counts the other streams for the message, for example "no video stream (1 audio, 0 other
        // streams)".
        int audio = 0;
        int other = 0;
        for (unsigned i = 0; i < media->format_->nb_streams; ++i) {
            (media->format_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? audio
                                                                                    : other) += 1;
        }
        *error = "no video stream (" + std::to_string(audio) + " audio, " + std::to_string(other) +
                 " other streams)";
        return nullptr;
    }
    if (status == AVERROR_DECODER_NOT_FOUND || (status >= 0 && codec == nullptr)) {
        // A second lookup, without asking for a decoder, only to name the codec that has none.
        const int index =
            av_find_best_stream(media->format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const char* name =
            index >= 0 ? avcodec_get_name(media->format_->streams[index]->codecpar->codec_id) : "?";
        *error = std::string("no decoder for its video (") + name + ")";
        return nullptr;
    }
    if (status < 0) {
        *error = "cannot read: " + errorText(status);
        return nullptr;
    }
    media->stream_ = status;
    AVStream* stream = media->format_->streams[media->stream_];
    media->decoder_ = avcodec_alloc_context3(codec);
    media->packet_ = av_packet_alloc();
    media->picture_ = av_frame_alloc();
    if (media->decoder_ == nullptr || media->packet_ == nullptr || media->picture_ == nullptr) {
        *error = "cannot decode: out of memory";
        return nullptr;
    }
    status = avcodec_parameters_to_context(media->decoder_, stream->codecpar);
    if (status >= 0) {
        media->decoder_->pkt_timebase = stream->time_base;
        // A negative thread count becomes 0, the library's own choice.
        media->decoder_->thread_count = std::max(settings.decoderThreads, 0);
        if (media->live_) {
            // Threads that decode whole frames side by side hold one picture
            // back per thread; a live picture goes out as soon as it is whole.
            media->decoder_->thread_type = FF_THREAD_SLICE;
            media->decoder_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        }
        media->decoder_->max_pixels = kMaxPixels;
        status = avcodec_open2(media->decoder_, codec, nullptr);
    }
    if (status < 0) {
        *error = std::string("cannot decode its ") + codec->name + " video: " + errorText(status);
        return nullptr;
    }
    if (const auto* matrix = reinterpret_cast<const std::int32_t*>(
            av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr))) {
        // The matrix turns counter-clockwise; a quarter turn at most off.
        const double turn = -av_display_rotation_get(matrix);
        if (std::isfinite(turn)) {
            // Rounds to the nearest quarter turn and folds the result into 0 to 270. For example,
            // a matrix angle of 90 gives turn -90 and lround(-1.0) = -1, then (-1 % 4 + 4) % 4 =
            // 3, so 270 degrees.
            media->rotation_ = ((static_cast<int>(std::lround(turn / 90.0)) % 4 + 4) % 4) * 90;
        }
    }
    // avg_frame_rate is tried first, then r_frame_rate; each must pass usableRate or counts as no
    // rate.
    media->frameRate_ = usableRate(stream->avg_frame_rate);
    if (media->frameRate_ == 0) {
        media->frameRate_ = usableRate(stream->r_frame_rate);
    }
    // The container's duration, in microseconds, is preferred for duration_; the stream's own
    // duration is kept apart in videoDuration_.
    if (media->format_->duration != AV_NOPTS_VALUE && media->format_->duration > 0) {
        media->duration_ = av_rescale_q(media->format_->duration, kTimeBase, kNanoseconds);
    } else if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        media->duration_ = av_rescale_q(stream->duration, stream->time_base, kNanoseconds);
    }
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        media->videoDuration_ = av_rescale_q(stream->duration, stream->time_base, kNanoseconds);
    }
    // Kept in the stream's time base so receive() can subtract it before rescaling; when it is
    // unknown here, the first stamped picture sets it.
    if (stream->start_time != AV_NOPTS_VALUE) {
        media->startTime_ = stream->start_time;
        media->startKnown_ = true;
    }
    return media;
}

bool MediaSource::isImage() const {
    const std::string name = format_->iformat->name;
    // The size check keeps the "_pipe" suffix comparison inside the string; an attached picture
    // such as cover art also counts as an image.
    const bool picturesDemuxer =
        name == "image2" || name == "gif" ||
        (name.size() > 5 && name.compare(name.size() - 5, 5, "_pipe") == 0);
    return picturesDemuxer ||
           (format_->streams[stream_]->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
}

std::string MediaSource::description() const {
    const AVStream* stream = format_->streams[stream_];
    const char* pixels = av_get_pix_fmt_name(static_cast<AVPixelFormat>(stream->codecpar->format));
    char rate[32];
    if (frameRate_ > 0) {
        std::snprintf(rate, sizeof rate, "%.4g fps", frameRate_);
    } else {
        std::snprintf(rate, sizeof rate, "no declared rate");
    }
    return std::string(avcodec_get_name(stream->codecpar->codec_id)) + " " +
           std::to_string(stream->codecpar->width) + "x" +
           std::to_string(stream->codecpar->height) + " " + (pixels != nullptr ? pixels : "?") +
           ", " + rate +
           (rotation_ != 0 ? ", turned " + std::to_string(rotation_) + " degrees" : std::string()) +
           ", in " + format_->iformat->name;
}

// The library's EAGAIN means the decoder needs another packet, and EOF means draining has
// finished. Any other failure counts as one corrupt packet, and the loop asks again.
MediaSource::Result MediaSource::receive() {
    for (;;) {
        const int status = avcodec_receive_frame(decoder_, picture_);
        if (status == AVERROR(EAGAIN)) {
            return Result::again;
        }
        if (status == AVERROR_EOF) {
            return Result::end;
        }
        if (status < 0) {
            corruptPackets_ += 1;
            continue;
        }
        const AVRational base = format_->streams[stream_]->time_base;
        const std::int64_t stamp = picture_->best_effort_timestamp;
        std::int64_t time = nextGuess_;
        if (stamp != AV_NOPTS_VALUE) {
            if (!startKnown_) {
                startTime_ = stamp;
                startKnown_ = true;
            }
            // For example, time base 1/90000, start 0 and stamp 45000 give 500000000 ns; a picture
            // with no stamp takes nextGuess_.
            time = av_rescale_q(stamp - startTime_, base, kNanoseconds);
        }
        // Never backwards: the pacing needs non-decreasing times.
        if (pictures_ > 0) {
            // A stamp below the last picture's time is raised to it; the first picture has nothing
            // to compare with.
            time = std::max(time, pictureTime_);
        }
        // A stamp before startTime_ would give a negative time, so it is raised to 0.
        time = std::max<std::int64_t>(time, 0);
        std::int64_t length = 0;
        // The picture's own duration is used first, then one frame at the declared rate (25 fps
        // gives 40000000 ns), and otherwise 0.
        if (pictureDurationTicks(picture_) > 0) {
            length = av_rescale_q(pictureDurationTicks(picture_), base, kNanoseconds);
        } else if (frameRate_ > 0) {
            length =
                static_cast<std::int64_t>(static_cast<double>(kNanosecondsPerSecond) / frameRate_);
        }
        pictureTime_ = time;
        pictureDuration_ = length;
        // With no length known, the next guess steps 1/30 s, that is 33333333 ns.
        nextGuess_ = time + (length > 0 ? length : kNanosecondsPerSecond / 30);
        pictures_ += 1;
        return Result::picture;
    }
}

// Takes whatever the decoder already holds before reading more, so the pictures from one packet
// come out before the next packet goes in.
MediaSource::Result MediaSource::next() {
    for (;;) {
        const Result received = receive();
        if (received != Result::again) {
            return received;
        }
        // After the flush packet no more input will come, so a decoder that still asks for input
        // ends the source.
        if (draining_) {
            return Result::end;
        }
        const int status = av_read_frame(format_, packet_);
        // Only a source opened non-blocking, that is a live one, returns EAGAIN here.
        if (status == AVERROR(EAGAIN)) {
            return Result::again;
        }
        // The callback is polled here too, so a stop request is seen between packets rather than
        // being reported as a read error.
        if (status == AVERROR_EXIT ||
            (format_->interrupt_callback.callback != nullptr &&
             format_->interrupt_callback.callback(format_->interrupt_callback.opaque) != 0)) {
            av_packet_unref(packet_);
            return Result::stopped;
        }
        // End of input, or an error at the end of the byte stream, starts draining: the null
        // packet makes the decoder give out what it still holds.
        if (status == AVERROR_EOF ||
            (status < 0 && format_->pb != nullptr && avio_feof(format_->pb))) {
            draining_ = true;
            avcodec_send_packet(decoder_, nullptr);
            continue;
        }
        if (status < 0) {
            error_ = "malformed input after " + std::to_string(pictures_) +
                     " frames: " + errorText(status);
            return Result::error;
        }
        // Packets of other streams are dropped; a packet the decoder refuses is counted and
        // skipped, so one bad packet does not end the source.
        if (packet_->stream_index == stream_) {
            if (avcodec_send_packet(decoder_, packet_) < 0) {
                corruptPackets_ += 1;
            }
        }
        av_packet_unref(packet_);
    }
}

bool MediaSource::rewind() {
    // Only a source that is not live and whose I/O can seek normally can rewind.
    if (live_ || format_->pb == nullptr || (format_->pb->seekable & AVIO_SEEKABLE_NORMAL) == 0) {
        return false;
    }
    const std::int64_t target = startKnown_ ? startTime_ : 0;
    // Seeks the video stream back to a keyframe at or before its start; if that fails, it seeks
    // the whole file to time 0 with any bound allowed.
    if (av_seek_frame(format_, stream_, target, AVSEEK_FLAG_BACKWARD) < 0 &&
        avformat_seek_file(format_, -1, INT64_MIN, 0, INT64_MAX, 0) < 0) {
        return false;
    }
    // Flushing drops pictures the decoder holds from the old position. Resetting pictures_ keeps
    // the first new picture from being raised to the last old time, and startTime_ stays so times
    // begin again near 0.
    avcodec_flush_buffers(decoder_);
    draining_ = false;
    pictureTime_ = 0;
    nextGuess_ = 0;
    pictures_ = 0;
    return true;
}

int MediaSource::readMemory(void* opaque, std::uint8_t* buffer, int size) {
    auto* memory = static_cast<Memory*>(opaque);
    // Copies up to `size` bytes from the current position and moves past them; once everything has
    // been read it returns AVERROR_EOF, never 0.
    const std::size_t left = memory->size - memory->position;
    if (left == 0) {
        return AVERROR_EOF;
    }
    const std::size_t n = std::min(left, static_cast<std::size_t>(size));
    std::memcpy(buffer, memory->data + memory->position, n);
    memory->position += n;
    return static_cast<int>(n);
}

std::int64_t MediaSource::seekMemory(void* opaque, std::int64_t offset, int whence) {
    auto* memory = static_cast<Memory*>(opaque);
    // AVSEEK_SIZE asks only for the total size; AVSEEK_FORCE is masked off below because it does
    // not change the target.
    if ((whence & AVSEEK_SIZE) != 0) {
        return static_cast<std::int64_t>(memory->size);
    }
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR:
            base = static_cast<std::int64_t>(memory->position);
            break;
        case SEEK_END:
            base = static_cast<std::int64_t>(memory->size);
            break;
        default:
            return -1;
    }
    // The target must land in [0, size]: with size 100 and position 40, SEEK_CUR with offset -50
    // fails because -50 < -40, while offset 60 gives 100, the end.
    if (offset > static_cast<std::int64_t>(memory->size) - base || offset < -base) {
        return -1;
    }
    memory->position = static_cast<std::size_t>(base + offset);
    return static_cast<std::int64_t>(memory->position);
}
