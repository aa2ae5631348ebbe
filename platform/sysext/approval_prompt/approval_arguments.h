#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/command_line.h"
#include "platform/foundation/error.h"

namespace platform::sysext {

// A command line parse() refuses gives an error with this domain and code.
inline constexpr const char* ApprovalArgumentsErrorDomain = "ApprovalArgumentsErrorDomain";
inline constexpr long ApprovalArgumentsErrorInvalid = 1;

// The approval prompt's command line:
//   --extension-id ID --extension-name NAME --app-name APPNAME
// each given exactly once, with a non-empty value, in any order; "--name=value"
// as well as "--name value".
struct ApprovalArguments {
    std::string extensionId;
    std::string extensionName;
    std::string appName;

    // Nothing, with error, for anything else; its description is the one
    // line the prompt prints ("--app-name is missing").
    static std::optional<ApprovalArguments> parse(const std::vector<std::string>& args,
                                                  foundation::Error* error = nullptr);
    static const std::vector<foundation::CommandLineOption>& options();
};

}  // namespace platform::sysext
