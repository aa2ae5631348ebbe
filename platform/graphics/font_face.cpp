/*
 * Wraps one FreeType library and face scaled to a fixed pixel size, lays UTF-8 text out on a
 * single line and keeps a per-face cache of rasterised glyphs. open creates the FreeType objects,
 * scales the face and derives ascent, descent and leading once. layout decodes each code point,
 * maps it to a glyph index and fetches that glyph through glyph, which loads, renders and copies
 * the bitmap only on a cache miss. layout holds mutex_ for its whole loop, so glyph and the face
 * are touched only under it; images are not changed after they enter the cache.
 */
#include "platform/graphics/font_face.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::graphics {

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Next code point of UTF-8 text at *pos; malformed input (overlong forms,
// surrogates, truncated sequences, values above U+10FFFF) yields U+FFFD and
// skips one byte, so any byte string lays out.
char32_t decodeUtf8(std::string_view text, std::size_t* pos) {
    // Reads bytes as unsigned so the comparisons against 0x80 and the masks below do not depend on
    // the signedness of char.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(*pos);
    if (lead < 0x80) {
        ++*pos;
        return lead;
    }
    // minimum is the smallest value that needs this many bytes; it rejects overlong forms, e.g. C0
    // 80 decodes to 0, which is below 0x80, so it yields U+FFFD.
    int length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
        minimum = 0x10000;
    } else {
        // A continuation byte (10xxxxxx) or a byte 0xF8 and above cannot start a sequence.
        ++*pos;
        return kReplacementCharacter;
    }
    // Checked before any continuation byte is read, so byte() never indexes past the end of text.
    if (*pos + static_cast<std::size_t>(length) > text.size()) {
        ++*pos;
        return kReplacementCharacter;
    }
    for (int i = 1; i < length; ++i) {
        const unsigned char c = byte(*pos + static_cast<std::size_t>(i));
        if ((c & 0xC0) != 0x80) {
            ++*pos;
            return kReplacementCharacter;
        }
        // E2 82 AC: cp starts at 2, becomes 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++*pos;
        return kReplacementCharacter;
    }
    *pos += static_cast<std::size_t>(length);
    return cp;
}

// Design units to pixels: an ascender of 1854 at 2048 units per em and size 16 gives 14.484375;
// zero units per em gives 0 instead of dividing by zero.
double fromUnits(long units, double size, unsigned unitsPerEm) {
    return unitsPerEm == 0 ? 0.0 : static_cast<double>(units) * size / unitsPerEm;
}

}  // namespace

std::unique_ptr<FontFace> FontFace::open(const std::string& file, int faceIndex, double size) {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) {
        return nullptr;
    }
    FT_Face face = nullptr;
    // Each FontFace owns its own FT_Library; every failure path releases what was created, face
    // before library.
    if (FT_New_Face(library, file.c_str(), faceIndex, &face) != 0) {
        FT_Done_FreeType(library);
        return nullptr;
    }
    // One user-space unit is one pixel: size in points at 72 dpi.
    if (!FT_IS_SCALABLE(face) ||
        FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(size * 64.0)), 72, 72) != 0) {
        // FT_Set_Char_Size takes 26.6 fixed point, so size 12.5 is passed as 800; faces without
        // scalable outlines end here too.
        FT_Done_Face(face);
        FT_Done_FreeType(library);
        return nullptr;
    }
    std::unique_ptr<FontFace> result(new FontFace(library, face));
    // Unhinted design metrics, as a layout engine without hinting reports them.
    result->ascent_ = fromUnits(face->ascender, size, face->units_per_EM);
    // FreeType's descender is negative below the baseline, so it is negated to give a positive
    // descent.
    result->descent_ = -fromUnits(face->descender, size, face->units_per_EM);
    const double lineHeight = fromUnits(face->height, size, face->units_per_EM);
    // Leading is what the line height adds beyond ascent plus descent, clamped to 0 when the
    // height is smaller.
    result->leading_ = std::max(0.0, lineHeight - result->ascent_ - result->descent_);
    result->fixedWidth_ = FT_IS_FIXED_WIDTH(face);
    result->bold_ = (face->style_flags & FT_STYLE_FLAG_BOLD) != 0;
    return result;
}

// Takes ownership of both handles; the destructor frees the face before the library it was created
// from.
FontFace::FontFace(FT_LibraryRec_* library, FT_FaceRec_* face) : library_(library), face_(face) {}

FontFace::~FontFace() {
    FT_Done_Face(face_);
    FT_Done_FreeType(library_);
}

std::size_t FontFace::glyphsRasterized() const {
    // Locked so the count does not race with layout inserting into cache_.
    std::lock_guard lock(mutex_);
    return cache_.size();
}

// Caller must hold mutex_. A glyph that fails to load or render is still cached, with an empty
// image (and advance 0 if loading failed), so it is not retried.
const FontFace::CachedGlyph& FontFace::glyph(unsigned index) const {
    if (auto it = cache_.find(index); it != cache_.end()) {
        return it->second;
    }
    auto image = std::make_shared<GlyphImage>();
    double advance = 0;
    // Light hinting keeps glyph shapes true to the outline (vertical snapping
    // only); advances come unhinted from linearHoriAdvance so the line's width
    // is the design width, not a sum of rounded pixels.
    if (FT_Load_Glyph(face_, index, FT_LOAD_TARGET_LIGHT) == 0) {
        FT_GlyphSlot slot = face_->glyph;
        // linearHoriAdvance is 16.16 fixed point: 0x88000 gives 8.5 pixels.
        advance = static_cast<double>(slot->linearHoriAdvance) / 65536.0;
        if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) == 0) {
            const FT_Bitmap& bitmap = slot->bitmap;
            image->left = slot->bitmap_left;
            image->top = slot->bitmap_top;
            image->width = static_cast<int>(bitmap.width);
            image->rows = static_cast<int>(bitmap.rows);
            // Rows are repacked with exactly width bytes each, whatever the source pitch; resize
            // zero-fills, so pixel modes other than gray and mono leave blank coverage.
            image->coverage.resize(static_cast<std::size_t>(bitmap.width) * bitmap.rows);
            for (unsigned row = 0; row < bitmap.rows; ++row) {
                // With a negative pitch, top row r is read from memory row rows - 1 - r.
                const unsigned char* src =
                    bitmap.pitch >= 0
                        ? bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch
                        : bitmap.buffer +
                              static_cast<std::ptrdiff_t>(bitmap.rows - 1 - row) * -bitmap.pitch;
                std::uint8_t* dst =
                    image->coverage.data() + static_cast<std::size_t>(row) * bitmap.width;
                if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
                    std::memcpy(dst, src, bitmap.width);
                } else if (bitmap.pixel_mode == FT_PIXEL_MODE_MONO) {
                    for (unsigned col = 0; col < bitmap.width; ++col) {
                        // One bit per pixel, most significant first: column 10 reads byte 1 under
                        // mask 0x20.
                        dst[col] = (src[col / 8] & (0x80 >> (col % 8))) != 0 ? 255 : 0;
                    }
                }
            }
        }
    }
    // References to unordered_map elements survive rehashing, so the returned reference stays
    // usable while later glyphs are inserted.
    return cache_.emplace(index, CachedGlyph{std::move(image), advance}).first->second;
}

std::vector<PlacedGlyph> FontFace::layout(std::string_view utf8, double* width) const {
    std::vector<PlacedGlyph> glyphs;
    // One glyph per code point, and a code point never takes fewer than one byte.
    glyphs.reserve(utf8.size());
    double pen = 0;
    std::lock_guard lock(mutex_);
    for (std::size_t pos = 0; pos < utf8.size();) {
        const char32_t cp = decodeUtf8(utf8, &pos);
        // A code point the face lacks maps to glyph index 0, which is cached like any other glyph.
        const CachedGlyph& cached = glyph(FT_Get_Char_Index(face_, cp));
        glyphs.push_back(PlacedGlyph{cached.image, pen});
        // Advances are summed unrounded: three advances of 6.4 place glyphs at 0, 6.4 and 12.8 and
        // give width 19.2.
        pen += cached.advance;
    }
    if (width != nullptr) {
        *width = pen;
    }
    return glyphs;
}

}  // namespace platform::graphics
