#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/foundation/uuid.h"
#include "platform/media/format_description.h"
#include "platform/media/pixel_buffer_pool.h"

// What the camera extension and the host application agree on: identifiers,
// the one video format and the pool factory for it. Compiled into both.
struct OrvikConfig {
    OrvikConfig() = delete;

    // Parsed from their canonical text on first use and kept for the process
    // (thread-safe one-time initialisation).
    static const platform::foundation::Uuid& deviceID();
    static const platform::foundation::Uuid& sourceStreamID();
    static const platform::foundation::Uuid& sinkStreamID();

    static constexpr std::int32_t width = 1920;
    static constexpr std::int32_t height = 1080;
    static constexpr platform::media::FourCharCode pixelFormat =
        platform::media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;

    // A new pool of width x height pixelFormat buffers; the caller owns it.
    // Ends the process at once, without a message, when the platform cannot
    // make it.
    static platform::media::CVPixelBufferPoolRef makePixelBufferPool();

    // Published names that both deliverables match.
    static constexpr std::string_view deviceName = "Quorvane";
    static constexpr std::string_view sourceStreamName = "Quorvane.Video";
    static constexpr std::string_view sinkStreamName = "Quorvane.Sink";
    static constexpr std::string_view deviceModel = "Quorvane Camera Orvik";
    static constexpr std::string_view providerManufacturer = "Quorvane";

    // Canonical texts; they differ only in the last byte, counting up.
    static constexpr std::string_view deviceIDText = "6F3C2B1A-9D84-4E27-B5C1-0A7E3D9F2C40";
    static constexpr std::string_view sourceStreamIDText = "6F3C2B1A-9D84-4E27-B5C1-0A7E3D9F2C41";
    static constexpr std::string_view sinkStreamIDText = "6F3C2B1A-9D84-4E27-B5C1-0A7E3D9F2C42";
};
