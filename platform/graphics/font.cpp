#include "platform/graphics/font.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <vector>

#include "platform/graphics/font_face.h"

namespace platform::graphics {

namespace {

constexpr CGFloat kDefaultSize = 12.0;
constexpr CGFloat kMaxSize = 16384.0;
constexpr const char* kStandInFamily = "DejaVu Sans Mono";
constexpr const char* kMonospaceAlias = "monospace";

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool contains(const std::string& haystack, std::string_view needle) {
    return haystack.find(needle) != std::string::npos;
}

struct FontRequest {
    std::string family;
    int weight = FC_WEIGHT_REGULAR;
    int slant = FC_SLANT_ROMAN;
};

// "Menlo-Bold" -> family "Menlo", bold. fontconfig's own name parser would
// read the text after '-' as a size, so the name is split here.
FontRequest parseName(std::string_view name) {
    FontRequest request;
    // rfind splits at the last dash, so "Foo-Sans-BoldItalic" gives family "Foo-Sans" and style
    // "bolditalic". A dash at position 0 leaves the whole name as the family.
    const std::size_t dash = name.rfind('-');
    std::string style;
    if (dash != std::string_view::npos && dash > 0) {
        request.family = std::string(name.substr(0, dash));
        style = lower(name.substr(dash + 1));
    } else {
        request.family = std::string(name);
    }
    // The compound words are tested before plain "bold" and "light", because "semibold" contains
    // "bold" and "extralight" contains "light". Weight and slant are chosen independently, so
    // "bolditalic" gives bold and italic.
    if (contains(style, "semibold") || contains(style, "demibold")) {
        request.weight = FC_WEIGHT_DEMIBOLD;
    } else if (contains(style, "extrabold") || contains(style, "ultrabold")) {
        request.weight = FC_WEIGHT_EXTRABOLD;
    } else if (contains(style, "black") || contains(style, "heavy")) {
        request.weight = FC_WEIGHT_BLACK;
    } else if (contains(style, "bold")) {
        request.weight = FC_WEIGHT_BOLD;
    } else if (contains(style, "medium")) {
        request.weight = FC_WEIGHT_MEDIUM;
    } else if (contains(style, "extralight") || contains(style, "ultralight")) {
        request.weight = FC_WEIGHT_EXTRALIGHT;
    } else if (contains(style, "light")) {
        request.weight = FC_WEIGHT_LIGHT;
    } else if (contains(style, "thin")) {
        request.weight = FC_WEIGHT_THIN;
    }
    if (contains(style, "italic")) {
        request.slant = FC_SLANT_ITALIC;
    } else if (contains(style, "oblique")) {
        request.slant = FC_SLANT_OBLIQUE;
    }
    return request;
}

struct Match {
    std::vector<std::string> families;
    std::string style;
    std::string file;
    int faceIndex = 0;
    int weight = 0;
    int spacing = FC_PROPORTIONAL;
};

// The library's own fontconfig configuration, loaded on first use and freed
// at exit. fontconfig's implicit default configuration is never freed, which
// LeakSanitizer reports as a leak in every process that draws text.
class FontConfiguration {
public:
    static FcConfig* get() {
        // A function-local static is built once, on the first call, and destroyed at exit. If
        // FcInitLoadConfigAndFonts fails, config_ stays null and every match returns nothing.
        static FontConfiguration instance;
        return instance.config_;
    }
    ~FontConfiguration() {
        if (config_ != nullptr) {
            FcConfigDestroy(config_);
        }
    }

private:
    FontConfiguration() : config_(FcInitLoadConfigAndFonts()) {}
    FcConfig* config_;
};

struct PatternDeleter {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using PatternPtr = std::unique_ptr<FcPattern, PatternDeleter>;

std::optional<Match> matchFont(const std::string& family, int weight, int slant) {
    FcConfig* config = FontConfiguration::get();
    PatternPtr pattern(FcPatternCreate());
    if (config == nullptr || !pattern) {
        return std::nullopt;
    }
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern.get(), FC_WEIGHT, weight);
    FcPatternAddInteger(pattern.get(), FC_SLANT, slant);
    FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
    // Configuration substitution and then default substitution complete the pattern before
    // FcFontMatch. The best match may belong to another family, so callers check it with
    // familyNamed.
    if (!FcConfigSubstitute(config, pattern.get(), FcMatchPattern)) {
        return std::nullopt;
    }
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    PatternPtr matched(FcFontMatch(config, pattern.get(), &result));
    if (!matched || result != FcResultMatch) {
        return std::nullopt;
    }
    Match match;
    FcChar8* text = nullptr;
    // A match without a file path is unusable. The other properties are optional and keep their
    // defaults (face 0, weight 0, proportional spacing) when absent.
    if (FcPatternGetString(matched.get(), FC_FILE, 0, &text) != FcResultMatch) {
        return std::nullopt;
    }
    match.file = reinterpret_cast<const char*>(text);
    // Collects every family name the match carries, in fontconfig's order, stopping at the first
    // missing index.
    for (int i = 0; FcPatternGetString(matched.get(), FC_FAMILY, i, &text) == FcResultMatch; ++i) {
        match.families.emplace_back(reinterpret_cast<const char*>(text));
    }
    if (FcPatternGetString(matched.get(), FC_STYLE, 0, &text) == FcResultMatch) {
        match.style = reinterpret_cast<const char*>(text);
    }
    FcPatternGetInteger(matched.get(), FC_INDEX, 0, &match.faceIndex);
    FcPatternGetInteger(matched.get(), FC_WEIGHT, 0, &match.weight);
    FcPatternGetInteger(matched.get(), FC_SPACING, 0, &match.spacing);
    return match;
}

// The matched family's name as fontconfig spells it, when the match has the
// wanted family at all (a match may carry several family names).
std::optional<std::string> familyNamed(const Match& match, const std::string& family) {
    // Compares in ASCII without regard to case, so "menlo" finds "Menlo" and returns fontconfig's
    // spelling.
    const std::string wanted = lower(family);
    for (const std::string& f : match.families) {
        if (lower(f) == wanted) {
            return f;
        }
    }
    return std::nullopt;
}

}  // namespace

CTFont::CTFont(Resolution resolution, CGFloat size, std::unique_ptr<const FontFace> face)
    : resolution_(std::move(resolution)), size_(size), face_(std::move(face)) {}

CTFont::~CTFont() = default;

CGFloat CTFont::ascent() const {
    return face_->ascent();
}
CGFloat CTFont::descent() const {
    return face_->descent();
}
CGFloat CTFont::leading() const {
    return face_->leading();
}
std::size_t CTFont::glyphsRasterized() const {
    return face_->glyphsRasterized();
}

CTFontRef CTFontCreateWithName(std::string_view name, CGFloat size,
                               const CGAffineTransform* matrix) {
    // Any matrix other than the identity fails; the font is never drawn untransformed in its
    // place.
    if (matrix != nullptr && *matrix != CGAffineTransformIdentity) {
        return nullptr;
    }
    if (size == 0.0) {
        size = kDefaultSize;
    }
    // Negated comparisons make NaN fail as well. A size of -1, 20000 or infinity returns nullptr.
    if (!(size > 0.0) || !(size <= kMaxSize)) {
        return nullptr;
    }
    const FontRequest request = parseName(name);

    // The requested family, else the stand-in, else fontconfig's monospaced
    // default, whatever family that is.
    std::optional<Match> chosen;
    std::optional<std::string> family;
    if (!request.family.empty()) {
        chosen = matchFont(request.family, request.weight, request.slant);
        family = chosen ? familyNamed(*chosen, request.family) : std::nullopt;
    }
    // substitute is true whenever the requested family was not found, including when the monospace
    // alias ends up chosen.
    const bool substitute = !family.has_value();
    if (substitute) {
        chosen = matchFont(kStandInFamily, request.weight, request.slant);
        family = chosen ? familyNamed(*chosen, kStandInFamily) : std::nullopt;
    }
    // The alias match is accepted whatever family it carries; family stays empty if it lists none.
    if (!family) {
        chosen = matchFont(kMonospaceAlias, request.weight, request.slant);
        if (chosen && !chosen->families.empty()) {
            family = chosen->families.front();
        }
    }
    if (!chosen) {
        return nullptr;
    }
    std::unique_ptr<FontFace> face = FontFace::open(chosen->file, chosen->faceIndex, size);
    if (!face) {
        return nullptr;
    }
    CTFont::Resolution resolution;
    resolution.requestedName = std::string(name);
    resolution.family = family.value_or(std::string());
    resolution.style = chosen->style;
    resolution.file = chosen->file;
    resolution.faceIndex = chosen->faceIndex;
    resolution.weight = chosen->weight;
    // isBold and isMonospaced come from the opened face, while weight comes from fontconfig's
    // match.
    resolution.isBold = face->isBold();
    resolution.isMonospaced = face->isFixedWidth();
    resolution.isSubstitute = substitute;
    return std::make_shared<const CTFont>(std::move(resolution), size, std::move(face));
}

// Returns 0 for a null font.
CGFloat CTFontGetSize(const CTFontRef& font) {
    return font ? font->size() : 0.0;
}

}  // namespace platform::graphics
