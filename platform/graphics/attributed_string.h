#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/graphics/color.h"
#include "platform/graphics/font.h"

namespace platform::graphics {

// The text attributes this library draws with, one field per attribute key.
// An absent font draws nothing; an absent colour draws black.
struct CTStringAttributes {
    CTFontRef font;              // kCTFontAttributeName
    CGColorRef foregroundColor;  // kCTForegroundColorAttributeName
};

// UTF-8 text with one set of attributes over its whole length (what
// initWithString:attributes: makes).
//
// Thread rules: immutable; callable from any thread.
class NSAttributedString {
public:
    NSAttributedString(std::string string, CTStringAttributes attributes)
        : string_(std::move(string)), attributes_(std::move(attributes)) {}

    const std::string& string() const { return string_; }
    const CTStringAttributes& attributes() const { return attributes_; }

private:
    std::string string_;
    CTStringAttributes attributes_;
};
using NSAttributedStringRef = std::shared_ptr<const NSAttributedString>;

}  // namespace platform::graphics
