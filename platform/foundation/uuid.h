#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation {

// A UUID value and its canonical text (8-4-4-4-12 upper-case hex digits).
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    Uuid() = default;
    explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // Accepts canonical text with upper- or lower-case digits; nothing for
    // anything else.
    static std::optional<Uuid> fromString(std::string_view text);

    const Bytes& bytes() const { return bytes_; }
    std::string uuidString() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

}  // namespace platform::foundation
