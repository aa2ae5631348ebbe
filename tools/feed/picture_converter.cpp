/*
 * Turns a decoded FFmpeg frame into an NV12 buffer of any size. prepare() builds and caches a
 * libswscale context keyed on every input that shapes it, using place() to work out the output
 * rectangle and the source crop for the fit mode and rotation. convert() then crops by taking a
 * frame reference, paints the bars, and scales straight into the buffer's planes. A turned picture
 * is scaled upright into upright_ first, then copied sample by sample into place by turnPlane.
 * key_ is cleared before a rebuild, so after a failure it never matches a freed context.
 */
#include "tools/feed/picture_converter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace media = platform::media;

namespace {

constexpr std::uint8_t kBlackLuma = 16;
constexpr std::uint8_t kNeutralChroma = 128;

// Rounds to the nearest even integer: 637.5 gives lround(318.75) = 319, which becomes 638. NV12
// chroma is half size in both directions, so sizes must be even.
int even(double value) {
    return static_cast<int>(std::lround(value / 2.0)) * 2;
}

// The deprecated full-range "J" formats as their plain twins.
AVPixelFormat plainFormat(AVPixelFormat format, bool* fullRange) {
    // Only the five J formats set *fullRange; for every other format the caller's value is left as
    // it was.
    switch (format) {
        case AV_PIX_FMT_YUVJ420P:
            *fullRange = true;
            return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P:
            *fullRange = true;
            return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P:
            *fullRange = true;
            return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P:
            *fullRange = true;
            return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P:
            *fullRange = true;
            return AV_PIX_FMT_YUV411P;
        default:
            return format;
    }
}

// A decoder copies the colour marks from the stream as they stand, so they
// may hold values that are not in their enums: read them as plain integers.
static_assert(sizeof(AVColorSpace) == sizeof(int) && sizeof(AVColorRange) == sizeof(int));
int colourSpaceOf(const AVFrame* picture) {
    int value = 0;
    std::memcpy(&value, &picture->colorspace, sizeof value);
    return value;
}
int colourRangeOf(const AVFrame* picture) {
    int value = 0;
    std::memcpy(&value, &picture->color_range, sizeof value);
    return value;
}

// Picks libswscale's input coefficient table from the frame's colour space. The two BT.601 tags
// share one table, and BT.2020 constant and non-constant luminance share another.
int swsMatrix(int space, const char** name) {
    switch (space) {
        case AVCOL_SPC_BT709:
            *name = "bt709";
            return SWS_CS_ITU709;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            *name = "bt601";
            return SWS_CS_ITU601;
        case AVCOL_SPC_FCC:
            *name = "fcc";
            return SWS_CS_FCC;
        case AVCOL_SPC_SMPTE240M:
            *name = "smpte240m";
            return SWS_CS_SMPTE240M;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            *name = "bt2020";
            return SWS_CS_BT2020;
        default:
            // Untagged: BT.601 whatever the size, as FFmpeg's own conversions
            // take it (libswscale's default), so an untagged Y'CbCr source
            // reaches the camera with its values as they are.
            *name = "bt601 (untagged)";
            return SWS_CS_ITU601;
    }
}

// Copies a plane of width x height samples of `bytes` each, turned clockwise
// by `rotation`, to `out`.
void turnPlane(const std::uint8_t* in, int inStride, int width, int height, int bytes,
               std::uint8_t* out, std::size_t outStride, int rotation) {
    // A quarter turn swaps the output's width and height, and each output sample is read from its
    // source position. For example, at 90 degrees with width 4 and height 2, output (0,0) reads
    // source (0,1), the bottom-left sample, which is where a clockwise turn puts it.
    const bool across = rotation == 90 || rotation == 270;
    const int outWidth = across ? height : width;
    const int outHeight = across ? width : height;
    for (int y = 0; y < outHeight; ++y) {
        std::uint8_t* row = out + static_cast<std::size_t>(y) * outStride;
        for (int x = 0; x < outWidth; ++x) {
            int sx = x;
            int sy = y;
            if (rotation == 90) {
                sx = y;
                sy = height - 1 - x;
            } else if (rotation == 180) {
                sx = width - 1 - x;
                sy = height - 1 - y;
            } else if (rotation == 270) {
                sx = width - 1 - y;
                sy = x;
            }
            // The bytes argument lets one routine move 1-byte luma samples and 2-byte interleaved
            // CbCr pairs without splitting them.
            std::memcpy(row + static_cast<std::size_t>(x) * static_cast<std::size_t>(bytes),
                        in + static_cast<std::size_t>(sy) * static_cast<std::size_t>(inStride) +
                            static_cast<std::size_t>(sx) * static_cast<std::size_t>(bytes),
                        static_cast<std::size_t>(bytes));
        }
    }
}

const char* fitName(Fit fit) {
    switch (fit) {
        case Fit::contain:
            return "contain";
        case Fit::cover:
            return "cover";
        case Fit::stretch:
            return "stretch";
    }
    return "?";
}

}  // namespace

// cropped_ is allocated once and reused for every cropped picture.
PictureConverter::PictureConverter(Fit fit) : fit_(fit), cropped_(av_frame_alloc()) {}

PictureConverter::~PictureConverter() {
    // sws_freeContext does nothing for a null context, so a converter that never prepared frees
    // only cropped_.
    sws_freeContext(scaler_);
    av_frame_free(&cropped_);
}

void PictureConverter::setRotation(int degrees) {
    // Any other value, such as 45 or -90, becomes 0.
    rotation_ = degrees == 90 || degrees == 180 || degrees == 270 ? degrees : 0;
}

PictureConverter::Geometry PictureConverter::place(const AVFrame* picture, int bufferWidth,
                                                   int bufferHeight) const {
    Geometry g;
    g.width = bufferWidth;
    g.height = bufferHeight;
    // Stretch fills the whole buffer with no crop and no offset, whatever the source's aspect
    // ratio.
    if (fit_ == Fit::stretch) {
        return g;
    }
    double sar = 1.0;
    // The SAR is used only when both of its parts are positive and its value lies between 0.01 and
    // 100; otherwise pixels are taken as square.
    if (picture->sample_aspect_ratio.num > 0 && picture->sample_aspect_ratio.den > 0) {
        sar = av_q2d(picture->sample_aspect_ratio);
        if (!(sar > 0.01 && sar < 100)) {
            sar = 1.0;
        }
    }
    // Along the frame's x and y axes once turned: source pixels, and the
    // size they are shown at in square pixels.
    const bool across = rotation_ == 90 || rotation_ == 270;
    const int pixelsX = across ? picture->height : picture->width;
    const int pixelsY = across ? picture->width : picture->height;
    const double shownX = across ? picture->height : picture->width * sar;
    const double shownY = across ? picture->width * sar : picture->height;
    // These are the scale factors that would fill the buffer's width and its height exactly.
    const double horizontal = bufferWidth / shownX;
    const double vertical = bufferHeight / shownY;
    // Example: 640x480 with SAR 1 into 1920x1080 gives horizontal 3 and vertical 2.25. The scale
    // is 2.25, so the picture is 1440x1080 at x = 240, y = 0.
    if (fit_ == Fit::contain) {
        const double scale = std::min(horizontal, vertical);
        g.width = std::clamp(even(shownX * scale), 2, bufferWidth);
        g.height = std::clamp(even(shownY * scale), 2, bufferHeight);
        // The & ~1 rounds the offset down to even so that the picture starts on a chroma row and
        // column.
        g.x = ((bufferWidth - g.width) / 2) & ~1;
        g.y = ((bufferHeight - g.height) / 2) & ~1;
        return g;
    }
    // Cover uses the larger factor and keeps only the source pixels that fit. For 640x480 into
    // 1920x1080 the scale is 3, keptX is 640 and keptY is 360, so 60 rows are cut at the top and
    // 60 at the bottom.
    const double scale = std::max(horizontal, vertical);
    const int keptX = std::clamp(even(bufferWidth / scale * pixelsX / shownX), 2, pixelsX);
    const int keptY = std::clamp(even(bufferHeight / scale * pixelsY / shownY), 2, pixelsY);
    const int left = ((pixelsX - keptX) / 2) & ~1;
    const int right = pixelsX - keptX - left;
    const int top = ((pixelsY - keptY) / 2) & ~1;
    const int bottom = pixelsY - keptY - top;
    // The frame's sides are these sides of the source.
    switch (rotation_) {
        case 90:
            g.cropBottom = left;
            g.cropTop = right;
            g.cropLeft = top;
            g.cropRight = bottom;
            break;
        case 180:
            g.cropRight = left;
            g.cropLeft = right;
            g.cropBottom = top;
            g.cropTop = bottom;
            break;
        case 270:
            g.cropTop = left;
            g.cropBottom = right;
            g.cropRight = top;
            g.cropLeft = bottom;
            break;
        default:
            g.cropLeft = left;
            g.cropRight = right;
            g.cropTop = top;
            g.cropBottom = bottom;
            break;
    }
    return g;
}

bool PictureConverter::prepare(const AVFrame* picture, int bufferWidth, int bufferHeight) {
    const Key key{picture->width,
                  picture->height,
                  picture->format,
                  colourSpaceOf(picture),
                  colourRangeOf(picture),
                  picture->sample_aspect_ratio.num,
                  picture->sample_aspect_ratio.den,
                  bufferWidth,
                  bufferHeight,
                  rotation_};
    // The cached context is reused only when every input that went into building it is unchanged.
    if (scaler_ != nullptr && key == key_) {
        return true;
    }
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    // key_ is cleared with the context, so it never describes a context that is gone.
    key_ = Key{};
    const auto original = static_cast<AVPixelFormat>(picture->format);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(original);
    // Hardware-surface formats and frames of zero or negative size are refused before any context
    // is built.
    if (descriptor == nullptr || picture->width <= 0 || picture->height <= 0 ||
        (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0) {
        error_ = "cannot convert its pictures (pixel format " +
                 std::string(descriptor != nullptr ? descriptor->name : "unknown") + ")";
        return false;
    }
    const int range = colourRangeOf(picture);
    bool fullRange = range == AVCOL_RANGE_JPEG;
    const AVPixelFormat format = plainFormat(original, &fullRange);
    const bool rgbOrGrey =
        (descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0 || descriptor->nb_components <= 2;
    // For RGB and grey pictures, including grey with alpha (two or fewer components), any range
    // tag other than MPEG is taken as full range.
    if (rgbOrGrey && range != AVCOL_RANGE_MPEG) {
        fullRange = true;  // RGB and grey pictures are full range unless marked otherwise
    }
    geometry_ = place(picture, bufferWidth, bufferHeight);
    // The context scales the cropped source to the upright output size, so quarter turns swap the
    // buffer rectangle's width and height here.
    const int sourceWidth = picture->width - geometry_.cropLeft - geometry_.cropRight;
    const int sourceHeight = picture->height - geometry_.cropTop - geometry_.cropBottom;
    const bool across = rotation_ == 90 || rotation_ == 270;
    scaler_ = sws_getContext(sourceWidth, sourceHeight, format,
                             across ? geometry_.height : geometry_.width,
                             across ? geometry_.width : geometry_.height, AV_PIX_FMT_NV12,
                             SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (scaler_ == nullptr) {
        error_ = "cannot convert its pictures (" + std::to_string(picture->width) + "x" +
                 std::to_string(picture->height) + " " + descriptor->name + ")";
        return false;
    }
    const char* matrixName = "";
    const int matrix = swsMatrix(colourSpaceOf(picture), &matrixName);
    // Out: BT.601, video range, the camera's pictures (what capture clients
    // assume of a camera).
    sws_setColorspaceDetails(scaler_, sws_getCoefficients(matrix), fullRange ? 1 : 0,
                             sws_getCoefficients(SWS_CS_ITU601), 0, 0, 1 << 16, 1 << 16);
    // key_ is set only after every step has succeeded.
    key_ = key;
    description_ =
        std::to_string(picture->width) + "x" + std::to_string(picture->height) + " " +
        descriptor->name + " (" + (rgbOrGrey ? "rgb" : matrixName) + ", " +
        (fullRange ? "full" : "video") + " range) -> " + std::to_string(geometry_.width) + "x" +
        std::to_string(geometry_.height) + " at " + std::to_string(geometry_.x) + "," +
        std::to_string(geometry_.y) + " (" + fitName(fit_) + ")" +
        (rotation_ != 0 ? ", turned " + std::to_string(rotation_) + " degrees" : std::string());
    return true;
}

bool PictureConverter::convert(const AVFrame* picture, const media::CVPixelBufferRef& buffer) {
    // The buffer's size is read on every call, so buffers of a new size rebuild the context
    // through prepare().
    const int bufferWidth = static_cast<int>(media::CVPixelBufferGetWidth(buffer));
    const int bufferHeight = static_cast<int>(media::CVPixelBufferGetHeight(buffer));
    if (!prepare(picture, bufferWidth, bufferHeight)) {
        return false;
    }
    const AVFrame* source = picture;
    if (geometry_.cropLeft + geometry_.cropRight + geometry_.cropTop + geometry_.cropBottom > 0) {
        av_frame_unref(cropped_);
        // Cropping takes a new reference to the same pixel data and moves its plane pointers; the
        // UNALIGNED flag keeps the exact offsets instead of rounding them for alignment.
        if (av_frame_ref(cropped_, picture) < 0) {
            error_ = "out of memory";
            return false;
        }
        cropped_->crop_left = static_cast<std::size_t>(geometry_.cropLeft);
        cropped_->crop_right = static_cast<std::size_t>(geometry_.cropRight);
        cropped_->crop_top = static_cast<std::size_t>(geometry_.cropTop);
        cropped_->crop_bottom = static_cast<std::size_t>(geometry_.cropBottom);
        if (av_frame_apply_cropping(cropped_, AV_FRAME_CROP_UNALIGNED) < 0) {
            error_ = "cannot crop its pictures";
            return false;
        }
        source = cropped_;
    }

    // The planes are written only while the base address is locked.
    media::CVPixelBufferLockBaseAddress(buffer, 0);
    auto* luma = static_cast<std::uint8_t*>(media::CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    auto* chroma = static_cast<std::uint8_t*>(media::CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    const std::size_t lumaStride = media::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
    const std::size_t chromaStride = media::CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
    const auto w = static_cast<std::size_t>(bufferWidth);
    const Geometry& g = geometry_;
    // Bars are painted only when the picture leaves part of the buffer uncovered. For example,
    // with w 1920, x 240 and width 1440, the right bar is 240 bytes.
    if (g.width != bufferWidth || g.height != bufferHeight) {
        // The bars: the pool hands back buffers with older pictures in them.
        const auto left = static_cast<std::size_t>(g.x);
        const auto right = w - left - static_cast<std::size_t>(g.width);
        for (int row = 0; row < bufferHeight; ++row) {
            std::uint8_t* line = luma + static_cast<std::size_t>(row) * lumaStride;
            if (row < g.y || row >= g.y + g.height) {
                std::memset(line, kBlackLuma, w);
            } else {
                std::memset(line, kBlackLuma, left);
                std::memset(line + left + static_cast<std::size_t>(g.width), kBlackLuma, right);
            }
        }
        // Each chroma row covers two luma rows, and each CbCr pair covers two luma columns in two
        // bytes, so chroma rows use g.y / 2 but the same byte widths as luma.
        for (int row = 0; row < bufferHeight / 2; ++row) {
            std::uint8_t* line = chroma + static_cast<std::size_t>(row) * chromaStride;
            if (row < g.y / 2 || row >= (g.y + g.height) / 2) {
                std::memset(line, kNeutralChroma, w);
            } else {
                std::memset(line, kNeutralChroma, left);
                std::memset(line + left + static_cast<std::size_t>(g.width), kNeutralChroma, right);
            }
        }
    }
    std::uint8_t* const lumaRect =
        luma + static_cast<std::size_t>(g.y) * lumaStride + static_cast<std::size_t>(g.x);
    // Because Cb and Cr are interleaved, a luma column offset of g.x is also the chroma byte
    // offset.
    std::uint8_t* const chromaRect =
        chroma + static_cast<std::size_t>(g.y / 2) * chromaStride + static_cast<std::size_t>(g.x);
    // This height must equal the cropped source height that prepare() built the context for.
    const int sourceHeight = picture->height - g.cropTop - g.cropBottom;
    if (rotation_ == 0) {
        std::uint8_t* const planes[4] = {lumaRect, chromaRect, nullptr, nullptr};
        const int strides[4] = {static_cast<int>(lumaStride), static_cast<int>(chromaStride), 0, 0};
        sws_scale(scaler_, source->data, source->linesize, 0, sourceHeight, planes, strides);
    } else {
        // Scaled upright first, then turned into place.
        const bool across = rotation_ == 90 || rotation_ == 270;
        const int uprightWidth = across ? g.height : g.width;
        const int uprightHeight = across ? g.width : g.height;
        const auto lumaBytes =
            static_cast<std::size_t>(uprightWidth) * static_cast<std::size_t>(uprightHeight);
        // Scaled into a tightly packed NV12 image: luma of uprightWidth x uprightHeight bytes,
        // followed by half that size for CbCr. The vector is reused across calls.
        upright_.resize(lumaBytes + lumaBytes / 2);
        std::uint8_t* const planes[4] = {upright_.data(), upright_.data() + lumaBytes, nullptr,
                                         nullptr};
        const int strides[4] = {uprightWidth, uprightWidth, 0, 0};
        sws_scale(scaler_, source->data, source->linesize, 0, sourceHeight, planes, strides);
        turnPlane(planes[0], uprightWidth, uprightWidth, uprightHeight, 1, lumaRect, lumaStride,
                  rotation_);
        // The chroma plane is turned as uprightWidth / 2 by uprightHeight / 2 samples, each a
        // 2-byte CbCr pair.
        turnPlane(planes[1], uprightWidth, uprightWidth / 2, uprightHeight / 2, 2, chromaRect,
                  chromaStride, rotation_);
    }
    media::CVPixelBufferUnlockBaseAddress(buffer, 0);
    // This drops the reference to the caller's picture, so cropped_ does not hold it between
    // calls.
    av_frame_unref(cropped_);
    return true;
}
