#pragma once

#include <string>

namespace platform::foundation {

// A failure with a domain, a code and a text for people.
struct Error {
    std::string domain;
    long code = 0;
    std::string localizedDescription;
};

}  // namespace platform::foundation
