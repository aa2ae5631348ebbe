#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/media/pixel_buffer.h"
#include "tools/feed/feed_options.h"

extern "C" {
struct AVFrame;
struct SwsContext;
}

// Converts decoded pictures of any size and pixel format into the camera's
// bi-planar 4:2:0 video-range buffers in one libswscale pass, writing straight
// into the buffer's planes: the picture is placed by the fit mode (black bars
// around it for contain, cropped for cover), its colour matrix and range are
// mapped to the camera's BT.601 video range so that grey stays grey and
// colours keep their RGB values. A source that names its matrix (BT.709 HD
// video, ...) is converted from that one; an untagged one is taken as
// BT.601, as FFmpeg takes it.
//
// Thread rules: one thread uses an object.
class PictureConverter {
public:
    explicit PictureConverter(Fit fit);
    // Turns every picture clockwise by 0, 90, 180 or 270 degrees (a phone's
    // portrait video); a turned picture takes a second pass.
    void setRotation(int degrees);
    ~PictureConverter();
    PictureConverter(const PictureConverter&) = delete;
    PictureConverter& operator=(const PictureConverter&) = delete;

    // Fills `buffer` (any size, '420v'); false with error() set when the
    // picture's format cannot be converted.
    bool convert(const AVFrame* picture, const platform::media::CVPixelBufferRef& buffer);
    // What the last conversion did, e.g. "640x480 yuvj422p (bt601, full range)
    // -> 1440x1080 at 240,0 (contain)".
    const std::string& describe() const { return description_; }
    const std::string& error() const { return error_; }

private:
    struct Geometry {
        int cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;  // source pixels
        int x = 0, y = 0, width = 0, height = 0;                       // in the buffer
    };
    struct Key {
        int width = -1, height = -1, format = -1, colorspace = -1, range = -1;
        int sarNum = 0, sarDen = 0;
        int bufferWidth = 0, bufferHeight = 0;
        int rotation = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    bool prepare(const AVFrame* picture, int bufferWidth, int bufferHeight);
    Geometry place(const AVFrame* picture, int bufferWidth, int bufferHeight) const;

    bool turn(int width, int height);

    const Fit fit_;
    int rotation_ = 0;
    std::vector<std::uint8_t> upright_;  // the scaled picture before it is turned (NV12)
    Key key_;
    Geometry geometry_;
    SwsContext* scaler_ = nullptr;
    AVFrame* cropped_ = nullptr;
    std::string description_;
    std::string error_;
};
