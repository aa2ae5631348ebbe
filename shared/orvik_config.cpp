#include "shared/orvik_config.h"

#include <cstdlib>

using platform::foundation::Uuid;
namespace media = platform::media;

namespace {

// The texts are constants; one that does not parse is a build mistake that
// must stop the process at its first use.
Uuid parseOrDie(std::string_view text) {
    const std::optional<Uuid> uuid = Uuid::fromString(text);
    if (!uuid) {
        std::abort();
    }
    return *uuid;
}

}  // namespace

const Uuid& OrvikConfig::deviceID() {
    static const Uuid id = parseOrDie(deviceIDText);
    return id;
}

const Uuid& OrvikConfig::sourceStreamID() {
    static const Uuid id = parseOrDie(sourceStreamIDText);
    return id;
}

const Uuid& OrvikConfig::sinkStreamID() {
    static const Uuid id = parseOrDie(sinkStreamIDText);
    return id;
}

media::CVPixelBufferPoolRef OrvikConfig::makePixelBufferPool() {
    media::PixelBufferAttributes attributes;
    attributes.width = width;
    attributes.height = height;
    attributes.pixelFormatType = pixelFormat;
    attributes.ioSurfaceProperties = true;

    media::CVPixelBufferPoolRef pool;
    const platform::OSStatus status = media::CVPixelBufferPoolCreate(nullptr, &attributes, &pool);
    if (status != platform::kNoErr || !pool) {
        std::abort();
    }
    return pool;
}
