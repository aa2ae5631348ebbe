#include "platform/sysext/approval_prompt/approval_arguments.h"

#include "platform/foundation/command_line.h"

namespace platform::sysext {

namespace {

void fail(foundation::Error* error, std::string description) {
    if (error != nullptr) {
        *error = foundation::Error{ApprovalArgumentsErrorDomain, ApprovalArgumentsErrorInvalid,
                                   std::move(description)};
    }
}

}  // namespace

const std::vector<foundation::CommandLineOption>& ApprovalArguments::options() {
    static const std::vector<foundation::CommandLineOption> all = {
        {"--extension-id", foundation::OptionValue::required},
        {"--extension-name", foundation::OptionValue::required},
        {"--app-name", foundation::OptionValue::required},
    };
    return all;
}

std::optional<ApprovalArguments> ApprovalArguments::parse(const std::vector<std::string>& args,
                                                          foundation::Error* error) {
    const auto line = foundation::CommandLine::parse(args, options());
    if (line.action() != foundation::CommandLine::Action::run) {
        fail(error, line.action() == foundation::CommandLine::Action::error
                        ? line.error()
                        : "--help and --version are not arguments of a request");
        return std::nullopt;
    }
    ApprovalArguments parsed;
    std::string* const slots[] = {&parsed.extensionId, &parsed.extensionName, &parsed.appName};
    for (std::size_t k = 0; k < 3; ++k) {
        const std::string& name = options()[k].name;
        const auto value = line.value(name);
        if (!value) {
            fail(error, name + " is missing");
            return std::nullopt;
        }
        if (value->empty()) {
            fail(error, name + " needs a value");
            return std::nullopt;
        }
        *slots[k] = *value;
    }
    return parsed;
}

}  // namespace platform::sysext
