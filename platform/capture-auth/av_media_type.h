#pragma once

namespace platform::capture_auth {

// The kinds of capture device access can be asked for. Only video is used.
enum class AVMediaType { video, audio };

inline constexpr AVMediaType AVMediaTypeVideo = AVMediaType::video;
inline constexpr AVMediaType AVMediaTypeAudio = AVMediaType::audio;

// "video" / "audio": the key used in the consent store.
const char* mediaTypeName(AVMediaType mediaType);

}  // namespace platform::capture_auth
