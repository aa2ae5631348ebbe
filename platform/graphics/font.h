#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/graphics/geometry.h"

namespace platform::graphics {

class FontFace;

// A font at one size, found by name through fontconfig and rasterised with
// FreeType. Sizes are in user-space units (pixels).
//
// Names are PostScript-style: "Family-Style" ("Menlo-Bold") or a bare family.
// The style words choose weight and slant (Bold, Semibold, Light, Italic,
// Oblique, ...). When no installed font has the family, a monospaced face of
// the same weight and slant stands in: "DejaVu Sans Mono" if present, else
// fontconfig's "monospace" alias. The font reports what it resolved to, so
// logs and tests can tell a substitute from the real face.
//
// Glyphs are rasterised once per font, on first use, and cached for the
// font's life.
//
// Thread rules: callable from any thread; the face and its cache are guarded
// internally.
class CTFont {
public:
    struct Resolution {
        std::string requestedName;
        std::string family;  // the family fontconfig matched
        std::string style;
        std::string file;
        int faceIndex = 0;
        int weight = 0;  // fontconfig's scale: 80 regular, 200 bold
        bool isBold = false;
        bool isMonospaced = false;
        bool isSubstitute = false;  // the requested family is not installed
    };

    CTFont(Resolution resolution, CGFloat size, std::unique_ptr<const FontFace> face);
    ~CTFont();
    CTFont(const CTFont&) = delete;
    CTFont& operator=(const CTFont&) = delete;

    CGFloat size() const { return size_; }
    const Resolution& resolution() const { return resolution_; }
    // Design metrics at this size; descent is positive below the baseline.
    CGFloat ascent() const;
    CGFloat descent() const;
    CGFloat leading() const;
    std::size_t glyphsRasterized() const;

    // For this library's own layout code.
    const FontFace& face() const { return *face_; }

private:
    Resolution resolution_;
    CGFloat size_;
    std::unique_ptr<const FontFace> face_;
};
using CTFontRef = std::shared_ptr<const CTFont>;

// size 0 means 12, as CoreText does. Only a null or identity matrix is
// supported. nullptr when the size is negative or not finite, the matrix is
// not the identity, or no usable font file is installed at all.
CTFontRef CTFontCreateWithName(std::string_view name, CGFloat size,
                               const CGAffineTransform* matrix = nullptr);

CGFloat CTFontGetSize(const CTFontRef& font);

}  // namespace platform::graphics
