#pragma once

// Internal to platform_graphics: one FreeType face at one size and the cache
// of its rasterised glyphs. FreeType types stay out of the public headers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct FT_LibraryRec_;
struct FT_FaceRec_;

namespace platform::graphics {

// A rasterised glyph: 8-bit coverage, rows top to bottom, with its placement
// relative to the pen position on the baseline (left: columns right of the
// pen; top: rows above the baseline to the first row).
struct GlyphImage {
    int left = 0;
    int top = 0;
    int width = 0;
    int rows = 0;
    std::vector<std::uint8_t> coverage;
};

// One glyph of a laid-out line: its image and the pen offset from the line's
// origin, in pixels (fractional; rounded to a whole pixel when drawn).
struct PlacedGlyph {
    std::shared_ptr<const GlyphImage> image;
    double x = 0;
};

// Thread rules: callable from any thread; one mutex guards the FreeType face
// (which is not thread-safe) and the cache. Drawing uses the cached images
// without the lock: they are immutable once made.
class FontFace {
public:
    // nullptr when FreeType cannot open the file or scale the face to `size`
    // pixels per em.
    static std::unique_ptr<FontFace> open(const std::string& file, int faceIndex, double size);
    ~FontFace();
    FontFace(const FontFace&) = delete;
    FontFace& operator=(const FontFace&) = delete;

    // Lays UTF-8 text out on one line: each character's glyph (rasterised on
    // first use, then reused) at the sum of the advances before it. Invalid
    // UTF-8 reads as U+FFFD. No kerning or complex shaping: one line of
    // left-to-right text. *width receives the sum of all advances.
    std::vector<PlacedGlyph> layout(std::string_view utf8, double* width) const;

    double ascent() const { return ascent_; }
    double descent() const { return descent_; }
    double leading() const { return leading_; }
    bool isFixedWidth() const { return fixedWidth_; }
    bool isBold() const { return bold_; }
    // Glyphs rasterised so far (each at most once).
    std::size_t glyphsRasterized() const;

private:
    struct CachedGlyph {
        std::shared_ptr<const GlyphImage> image;
        double advance = 0;
    };

    FontFace(FT_LibraryRec_* library, FT_FaceRec_* face);
    const CachedGlyph& glyph(unsigned index) const;  // with mutex_ held

    FT_LibraryRec_* library_;
    FT_FaceRec_* face_;
    double ascent_ = 0;
    double descent_ = 0;
    double leading_ = 0;
    bool fixedWidth_ = false;
    bool bold_ = false;
    mutable std::mutex mutex_;
    mutable std::unordered_map<unsigned, CachedGlyph> cache_;
};

}  // namespace platform::graphics
