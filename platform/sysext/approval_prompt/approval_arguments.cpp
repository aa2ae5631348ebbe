/*
 * Checks the prompt's command line through the shared parser, using the three options declared
 * once here, and copies their values into the struct.
 */
#include "platform/sysext/approval_prompt/approval_arguments.h"

#include "platform/foundation/command_line.h"

namespace platform::sysext {

const std::vector<foundation::CommandLineOption>& ApprovalArguments::options() {
    static const std::vector<foundation::CommandLineOption> all = {
        {"--extension-id", /*takesValue=*/true},
        {"--extension-name", /*takesValue=*/true},
        {"--app-name", /*takesValue=*/true},
    };
    return all;
}

std::optional<ApprovalArguments> ApprovalArguments::parse(const std::vector<std::string>& args,
                                                          std::string* error) {
    const auto line = foundation::CommandLine::parse(args, options());
    // Help and version parse but are refused, since a request must carry all three values.
    if (line.action() != foundation::CommandLine::Action::run) {
        *error = line.action() == foundation::CommandLine::Action::error
                     ? line.error()
                     : "--help and --version are not arguments of a request";
        return std::nullopt;
    }
    ApprovalArguments parsed;
    // These are in the same order as options(), so index k pairs each option with its field.
    std::string* const slots[] = {&parsed.extensionId, &parsed.extensionName, &parsed.appName};
    for (std::size_t k = 0; k < 3; ++k) {
        const std::string& name = options()[k].name;
        const auto value = line.value(name);
        // An absent option and an empty one ("--app-name=") get different messages; the first
        // failure ends the parse.
        if (!value) {
            *error = name + " is missing";
            return std::nullopt;
        }
        if (value->empty()) {
            *error = name + " needs a value";
            return std::nullopt;
        }
        *slots[k] = *value;
    }
    return parsed;
}

}  // namespace platform::sysext
