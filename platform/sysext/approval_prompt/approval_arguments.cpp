#include "platform/sysext/approval_prompt/approval_arguments.h"

namespace platform::sysext {

std::optional<ApprovalArguments> ApprovalArguments::parse(const std::vector<std::string>& args,
                                                          std::string* error) {
    ApprovalArguments parsed;
    std::string* const slots[] = {&parsed.extensionId, &parsed.extensionName, &parsed.appName};
    const char* const names[] = {"--extension-id", "--extension-name", "--app-name"};
    bool seen[3] = {false, false, false};
    for (std::size_t i = 0; i < args.size(); ++i) {
        int which = -1;
        for (int k = 0; k < 3; ++k) {
            if (args[i] == names[k]) {
                which = k;
            }
        }
        if (which < 0) {
            *error = "unknown argument: " + args[i];
            return std::nullopt;
        }
        if (seen[which]) {
            *error = std::string(names[which]) + " given twice";
            return std::nullopt;
        }
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            *error = std::string(names[which]) + " needs a value";
            return std::nullopt;
        }
        seen[which] = true;
        *slots[which] = args[++i];
    }
    for (int k = 0; k < 3; ++k) {
        if (!seen[k]) {
            *error = std::string(names[k]) + " is missing";
            return std::nullopt;
        }
    }
    return parsed;
}

}  // namespace platform::sysext
