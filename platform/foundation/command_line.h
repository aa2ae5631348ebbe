#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::foundation {

// The command line every program of the project speaks:
//   --help and -h print the help on standard output and end with 0;
//   --version prints "<program> <version> (build <n>)" and ends with 0;
//   an option's value follows it as the next argument or after '=':
//   "--device X" and "--device=X" alike;
//   anything wrong ends with 2 after one line "<program>: <what is wrong>"
//   and the usage, both on standard error.
// Help and version win over everything else on the line, so a wrong option
// beside --help still shows the help.
//
// Thread rules: plain values; callable from any thread.
struct CommandLineOption {
    std::string name;            // "--device"
    bool takesValue = false;     // "--device NAME" rather than a switch
    std::string shortName = {};  // "-o": optional one-letter alias
};

class CommandLine {
public:
    enum class Action { run, help, version, error };

    struct Argument {
        std::string option;  // "--device"; empty for an operand
        std::string value;   // the option's value, or the operand itself
    };

    // Parses `arguments` (without the program name). Operands (arguments that
    // are not options) are accepted only when allowOperands is set; after
    // "--" everything is an operand. An option given twice is an error.
    static CommandLine parse(const std::vector<std::string>& arguments,
                             const std::vector<CommandLineOption>& options,
                             bool allowOperands = false);

    Action action() const { return action_; }
    const std::string& error() const { return error_; }
    const std::vector<Argument>& arguments() const { return arguments_; }

    bool has(const std::string& option) const;
    std::optional<std::string> value(const std::string& option) const;
    std::vector<std::string> operands() const;

    // Prints what help, version and error call for (usage is the full help
    // text) and returns the exit status; nullopt when the program goes on.
    std::optional<int> finish(const char* program, const char* usage) const;

private:
    Action action_ = Action::run;
    std::string error_;
    std::vector<Argument> arguments_;
};

// "<program> <project version> (build <build number>)".
std::string versionLine(const char* program);

// Prints "<program>: <problem>" and the usage to standard error; returns 2,
// the status of every bad command line.
int commandLineError(const char* program, const std::string& problem, const char* usage);

}  // namespace platform::foundation
