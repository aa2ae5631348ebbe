#include "tools/capture/camera_listing.h"

#include <algorithm>
#include <cstdio>

namespace orvik::capture {

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length;
    // low and high bound the second byte. E0 needs A0 or above to reject overlong 3-byte forms,
    // and ED stops at 9F to exclude surrogates. F0 needs 90 or above to reject overlong 4-byte
    // forms, and F4 stops at 8F to stay at or below U+10FFFF. For example, ED A0 80 fails because
    // A0 > 9F.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is rejected rather than read past the end.
    if (i + length > text.size()) {
        return 0;
    }
    if (byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

// Control characters in a name from another process must not drive the
// terminal; the table shows them as '?'.
std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return out;
}

}  // namespace

const char* CameraListing::directionName(std::uint32_t direction) {
    switch (direction) {
        case 0:
            return "source";
        case 1:
            return "sink";
        default:
            return "unknown";
    }
}

std::string CameraListing::jsonString(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        char escaped[8];
                        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                        out += escaped;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            out += "\\ufffd";
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    out += '"';
    return out;
}

std::string CameraListing::json(const std::vector<tools::CameraDescription>& cameras) {
    std::string out = "[";
    for (std::size_t c = 0; c < cameras.size(); ++c) {
        const tools::CameraDescription& camera = cameras[c];
        // A comma goes before every element except the first.
        out += c == 0 ? "" : ",";
        out += "{\"uid\":" + jsonString(camera.uniqueID) + ",\"name\":" + jsonString(camera.name) +
               ",\"streams\":[";
        for (std::size_t s = 0; s < camera.streams.size(); ++s) {
            const tools::StreamDescription& stream = camera.streams[s];
            out += s == 0 ? "" : ",";
            out += "{\"name\":" + jsonString(stream.name) +
                   ",\"direction\":" + jsonString(directionName(stream.direction)) + "}";
        }
        out += "]}";
    }
    // An empty list gives "[]\n".
    out += "]\n";
    return out;
}

std::string CameraListing::table(const std::vector<tools::CameraDescription>& cameras) {
    if (cameras.empty()) {
        return "no cameras\n";
    }
    const std::string nameTitle = "NAME";
    const std::string idTitle = "UNIQUE ID";
    std::size_t nameWidth = nameTitle.size();
    std::size_t idWidth = idTitle.size();
    for (const tools::CameraDescription& camera : cameras) {
        nameWidth = std::max(nameWidth, printable(camera.name).size());
        idWidth = std::max(idWidth, printable(camera.uniqueID).size());
    }
    auto pad = [](const std::string& text, std::size_t width) {
        // Widths are maxima over the same printable strings, so width - text.size() cannot
        // underflow. Each column is followed by at least two spaces.
        return text + std::string(width - text.size() + 2, ' ');
    };
    std::string out = pad(nameTitle, nameWidth) + pad(idTitle, idWidth) + "STREAMS\n";
    for (const tools::CameraDescription& camera : cameras) {
        std::string streams;
        for (const tools::StreamDescription& stream : camera.streams) {
            streams += (streams.empty() ? "" : ", ") + printable(stream.name) + " (" +
                       directionName(stream.direction) + ")";
        }
        out += pad(printable(camera.name), nameWidth) + pad(printable(camera.uniqueID), idWidth) +
               (streams.empty() ? "-" : streams) + "\n";
    }
    return out;
}

}  // namespace orvik::capture
