/*
 * Parses a program's arguments against a list of options into a CommandLine holding one action:
 * run, help, version or error. For run it also holds the options and operands in the order given.
 * parse first scans up to "--" for --help or -h, then for --version, and only after that parses
 * the line. finish turns the action into output and an exit status.
 */
#include "platform/foundation/command_line.h"

#include <cstdio>

#ifndef ORVIK_VERSION
// Used when the build defines no version; versionLine("tool") then gives "tool 0.0.0 (build 0)".
#define ORVIK_VERSION "0.0.0"
#endif
#ifndef ORVIK_BUILD_NUMBER
#define ORVIK_BUILD_NUMBER "0"
#endif

namespace platform::foundation {

namespace {

const CommandLineOption* findOption(const std::vector<CommandLineOption>& options,
                                    const std::string& name) {
    for (const CommandLineOption& option : options) {
        // Matches the long name or the short alias; an empty shortName never matches.
        if (option.name == name || (!option.shortName.empty() && option.shortName == name)) {
            return &option;
        }
    }
    return nullptr;
}

}  // namespace

CommandLine CommandLine::parse(const std::vector<std::string>& arguments,
                               const std::vector<CommandLineOption>& options, bool allowOperands) {
    CommandLine line;
    for (const std::string& argument : arguments) {
        // The help scan runs before the version scan, so "--version --help" shows the help.
        if (argument == "--") {
            break;
        }
        if (argument == "--help" || argument == "-h") {
            line.action_ = Action::help;
            return line;
        }
    }
    for (const std::string& argument : arguments) {
        if (argument == "--") {
            break;
        }
        if (argument == "--version") {
            line.action_ = Action::version;
            return line;
        }
    }
    // On failure the arguments parsed so far are dropped, and the lambda returns a copy of line in
    // the error state.
    auto fail = [&line](std::string text) {
        line.action_ = Action::error;
        line.error_ = std::move(text);
        line.arguments_.clear();
        return line;
    };
    bool operandsOnly = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        if (!operandsOnly && name == "--") {
            operandsOnly = true;
            continue;
        }
        // A lone "-" is an operand, because an option needs at least two characters.
        if (operandsOnly || name.size() < 2 || name[0] != '-') {
            if (!allowOperands) {
                return fail("unexpected argument \"" + name + "\"");
            }
            line.arguments_.push_back({std::string(), name});
            continue;
        }
        std::optional<std::string> value;
        // The '=' form is split only for names starting with "--": "--device=X" gives the value X,
        // while "-o=X" is looked up whole and fails as unknown.
        if (const auto equals = name.find('='); name.rfind("--", 0) == 0 && equals != name.npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        // The bare flags were handled by the scans above, so reaching here they carry a value, as
        // in "--help=1".
        if (name == "--help" || name == "--version") {
            return fail(name + " takes no value");
        }
        const CommandLineOption* option = findOption(options, name);
        if (option == nullptr) {
            return fail("unknown option \"" + name + "\"");
        }
        // Both spellings of an option are stored under its long name, so "-o a --output b" is
        // reported as given twice.
        if (line.has(option->name)) {
            return fail(option->name + " given twice");
        }
        if (option->takesValue && !value) {
            if (i + 1 >= arguments.size()) {
                return fail(option->name + " needs a value");
            }
            // The next argument is taken as the value even when it starts with '-'.
            value = arguments[++i];
        } else if (!option->takesValue && value) {
            return fail(option->name + " takes no value");
        }
        line.arguments_.push_back({option->name, value.value_or(std::string())});
    }
    return line;
}

bool CommandLine::has(const std::string& option) const {
    return value(option).has_value();
}

std::optional<std::string> CommandLine::value(const std::string& option) const {
    for (const Argument& argument : arguments_) {
        if (argument.option == option) {
            return argument.value;
        }
    }
    return std::nullopt;
}

std::vector<std::string> CommandLine::operands() const {
    std::vector<std::string> out;
    for (const Argument& argument : arguments_) {
        if (argument.option.empty()) {
            out.push_back(argument.value);
        }
    }
    return out;
}

std::optional<int> CommandLine::finish(const char* program, const char* usage) const {
    switch (action_) {
        case Action::run:
            return std::nullopt;
        case Action::help:
            std::fputs(usage, stdout);
            return 0;
        case Action::version:
            std::printf("%s\n", versionLine(program).c_str());
            return 0;
        case Action::error:
            return commandLineError(program, error_, usage);
    }
    // Reached only for a value outside the enum.
    return 2;
}

std::string versionLine(const char* program) {
    return std::string(program) + " " + ORVIK_VERSION + " (build " + ORVIK_BUILD_NUMBER + ")";
}

int commandLineError(const char* program, const std::string& problem, const char* usage) {
    std::fprintf(stderr, "%s: %s\n%s", program, problem.c_str(), usage);
    return 2;
}

}  // namespace platform::foundation
