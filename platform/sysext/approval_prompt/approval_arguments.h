#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::sysext {

// The approval prompt's command line:
//   --extension-id ID --extension-name NAME --app-name APPNAME
// each given exactly once, with a non-empty value, in any order.
struct ApprovalArguments {
    std::string extensionId;
    std::string extensionName;
    std::string appName;

    // Nothing, with a reason in *error, for anything else.
    static std::optional<ApprovalArguments> parse(const std::vector<std::string>& args,
                                                  std::string* error);
};

}  // namespace platform::sysext
