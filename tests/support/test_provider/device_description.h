#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cmio/extension/extension_stream.h"

// One device of the test provider as the command line describes it:
//   uid=<unique id>;name=<name>;streams=<stream>,<stream>,...
// where each stream is <name>:source or <name>:sink (the name may be empty;
// the text after the last ':' is the direction). Every key is optional: no
// uid gives the device a made-up identifier, no name the name "Test Camera",
// an empty or missing streams value no streams at all. Device and stream
// order are kept, since clients see them in that order.
struct DeviceDescription {
    struct Stream {
        std::string name;
        platform::cmio::StreamDirection direction = platform::cmio::StreamDirection::source;
    };

    std::optional<std::string> uid;
    std::string name = "Test Camera";
    std::vector<Stream> streams;

    // Nothing, with the reason in `error`, for text that does not follow the
    // form above (an unknown key, a direction other than source or sink).
    static std::optional<DeviceDescription> parse(std::string_view text, std::string* error);
};
