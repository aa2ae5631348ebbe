/*
 * Writes a camera frame, an NV12 pixel buffer, into a PipeWire buffer in one of the node's modes.
 * create checks the sizes once and chooses between a plain copy, used when the mode is the
 * camera's own NV12 size, and a libswscale context that scales a centred crop. That crop has the
 * mode's aspect ratio, and the context also repacks to NV12, I420 or YUY2. write is then called
 * once per frame; it checks the buffer's layout against the source size fixed at creation and
 * returns the bytes written, or 0.
 */
#include "platform/pipewire/frame_writer.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace platform::pipewire {

namespace {

// Bilinear filtering is used for every scaled mode.
constexpr int kScaleFlags = SWS_BILINEAR;

AVPixelFormat avFormat(NodePixelFormat format) {
    switch (format) {
        case NodePixelFormat::nv12:
            return AV_PIX_FMT_NV12;
        case NodePixelFormat::i420:
            return AV_PIX_FMT_YUV420P;
        case NodePixelFormat::yuy2:
            return AV_PIX_FMT_YUYV422;
    }
    // Reached only for a value outside the enumeration; sws_getContext is then asked for no
    // format.
    return AV_PIX_FMT_NONE;
}

std::int32_t evenDown(std::int64_t value) {
    // Rounds a non-negative value down to an even number, such as 1441 to 1440; crops stay even
    // because NV12 chroma covers 2x2 pixels.
    return static_cast<std::int32_t>(value - value % 2);
}

}  // namespace

FrameWriter::Crop FrameWriter::cropFor(std::int32_t sourceWidth, std::int32_t sourceHeight,
                                       std::int32_t width, std::int32_t height) {
    Crop crop{0, 0, sourceWidth, sourceHeight};
    // A mode without a positive size gets the whole frame.
    if (width <= 0 || height <= 0) {
        return crop;
    }
    // Comparing sourceHeight*width with sourceWidth*height compares aspect ratios without
    // division. For example, a 1920x1080 source and a 640x480 mode give 691200 < 921600, so the
    // crop is 1440 wide at x 240. A 640x480 source for a 1280x720 mode gives 460800 < 614400, so
    // the crop is 360 high at y 60.
    const std::int64_t across = std::int64_t{sourceHeight} * width;  // source height at mode aspect
    const std::int64_t down = std::int64_t{sourceWidth} * height;
    if (across < down) {  // the mode is narrower: cut the sides
        crop.width = evenDown(across / height);
        crop.x = evenDown((sourceWidth - crop.width) / 2);
    } else if (down < across) {  // the mode is wider: cut top and bottom
        crop.height = evenDown(down / width);
        crop.y = evenDown((sourceHeight - crop.height) / 2);
    }
    return crop;
}

FrameWriter::FrameWriter(std::int32_t sourceWidth, std::int32_t sourceHeight, const NodeMode& mode)
    : sourceWidth_(sourceWidth), sourceHeight_(sourceHeight), mode_(mode) {}

FrameWriter::~FrameWriter() {
    sws_freeContext(scaler_);
}

std::unique_ptr<FrameWriter> FrameWriter::create(std::int32_t sourceWidth,
                                                 std::int32_t sourceHeight, const NodeMode& mode) {
    // Odd source sizes are refused because the chroma plane has half the rows and columns, and
    // write checks against w/2 and h/2.
    if (mode.frameSize() == 0 || sourceWidth <= 0 || sourceHeight <= 0 || sourceWidth % 2 != 0 ||
        sourceHeight % 2 != 0) {
        return nullptr;
    }
    std::unique_ptr<FrameWriter> writer(new FrameWriter(sourceWidth, sourceHeight, mode));
    if (mode.format == NodePixelFormat::nv12 && mode.width == sourceWidth &&
        mode.height == sourceHeight) {
        return writer;  // the camera's own mode: copied
    }
    writer->crop_ = cropFor(sourceWidth, sourceHeight, mode.width, mode.height);
    writer->scaler_ =
        sws_getContext(writer->crop_.width, writer->crop_.height, AV_PIX_FMT_NV12, mode.width,
                       mode.height, avFormat(mode.format), kScaleFlags, nullptr, nullptr, nullptr);
    // A failing context yields no writer at all, so write's copy path is only taken for the
    // camera's own mode.
    if (writer->scaler_ == nullptr) {
        return nullptr;
    }
    // BT.601, limited range, in and out: the camera's pictures keep their
    // values, only scaled and repacked.
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    // The zeros are limited range for input and output and no brightness change; 1<<16 is 1.0 in
    // libswscale's 16.16 fixed point for contrast and saturation.
    sws_setColorspaceDetails(writer->scaler_, bt601, 0, bt601, 0, 0, 1 << 16, 1 << 16);
    return writer;
}

std::size_t FrameWriter::write(const media::CVPixelBuffer& source, std::uint8_t* destination,
                               std::size_t capacity) {
    const std::size_t size = mode_.frameSize();
    const media::PixelBufferLayout& layout = source.layout();
    const std::int32_t w = sourceWidth_;
    const std::int32_t h = sourceHeight_;
    // The buffer must be two-plane NV12 of the size given at creation: luma w by h, and chroma w/2
    // Cb/Cr pairs by h/2 rows. Each row must hold at least w bytes, or the reads below would run
    // past a row.
    if (destination == nullptr || capacity < size || layout.planeCount != 2 || layout.width != w ||
        layout.height != h || layout.planes[0].height != h || layout.planes[1].height != h / 2 ||
        layout.planes[0].width != w || layout.planes[1].width != w / 2 ||
        layout.planes[0].bytesPerRow < static_cast<std::size_t>(w) ||
        layout.planes[1].bytesPerRow < static_cast<std::size_t>(w)) {
        return 0;
    }
    const std::uint8_t* luma = source.planeAddress(0);
    const std::uint8_t* chroma = source.planeAddress(1);
    const std::size_t lumaStride = layout.planes[0].bytesPerRow;
    const std::size_t chromaStride = layout.planes[1].bytesPerRow;

    if (scaler_ != nullptr) {
        // The crop's offsets are even: x bytes into a luma row is x/2 Cb/Cr
        // pairs, x bytes into a chroma row.
        const auto x = static_cast<std::size_t>(crop_.x);
        const auto y = static_cast<std::size_t>(crop_.y);
        const std::uint8_t* const in[4] = {luma + y * lumaStride + x,
                                           chroma + y / 2 * chromaStride + x, nullptr, nullptr};
        const int inStrides[4] = {static_cast<int>(lumaStride), static_cast<int>(chromaStride), 0,
                                  0};
        const std::size_t pixels =
            static_cast<std::size_t>(mode_.width) * static_cast<std::size_t>(mode_.height);
        std::uint8_t* out[4] = {destination, nullptr, nullptr, nullptr};
        // Plane 0 is the whole of YUY2, or the luma of NV12 and I420; the chroma planes follow it
        // in the same buffer.
        int outStrides[4] = {mode_.stride(), 0, 0, 0};
        if (mode_.format == NodePixelFormat::nv12) {
            out[1] = destination + pixels;
            outStrides[1] = mode_.width;
        } else if (mode_.format == NodePixelFormat::i420) {
            out[1] = destination + pixels;
            // I420's V plane follows U, each a quarter of the luma size: for 640x480, U starts at
            // 307200 and V at 384000.
            out[2] = out[1] + pixels / 4;
            outStrides[1] = outStrides[2] = mode_.width / 2;
        }
        const int rows = sws_scale(scaler_, in, inStrides, 0, crop_.height, out, outStrides);
        // sws_scale returns the number of output rows written; anything but the mode's full height
        // counts as a failed frame.
        return rows == mode_.height ? size : 0;
    }

    const auto rowBytes = static_cast<std::size_t>(w);
    const auto rows = static_cast<std::size_t>(h);
    // A buffer with no row padding and its chroma right after its luma is laid out exactly as the
    // destination, so one copy of the frame size does it.
    if (lumaStride == rowBytes && chromaStride == rowBytes && chroma == luma + rowBytes * rows) {
        std::memcpy(destination, luma, size);  // packed already: one copy
        return size;
    }
    auto copyRows = [rowBytes](std::uint8_t* to, const std::uint8_t* from, std::size_t stride,
                               std::size_t count) {
        for (std::size_t row = 0; row < count; ++row) {
            std::memcpy(to + row * rowBytes, from + row * stride, rowBytes);
        }
    };
    copyRows(destination, luma, lumaStride, rows);
    // Chroma has half as many rows as luma, each also w bytes of interleaved Cb/Cr.
    copyRows(destination + rowBytes * rows, chroma, chromaStride, rows / 2);
    return size;
}

}  // namespace platform::pipewire
