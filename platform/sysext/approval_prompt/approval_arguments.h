#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/command_line.h"

namespace platform::sysext {

// The approval prompt's command line:
//   --extension-id ID --extension-name NAME --app-name APPNAME
// each given exactly once, with a non-empty value, in any order; "--name=value"
// as well as "--name value".
struct ApprovalArguments {
    std::string extensionId;
    std::string extensionName;
    std::string appName;

    // Nothing, with a reason in *error, for anything else.
    static std::optional<ApprovalArguments> parse(const std::vector<std::string>& args,
                                                  std::string* error);
    static const std::vector<foundation::CommandLineOption>& options();
};

}  // namespace platform::sysext
