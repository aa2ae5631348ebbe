/*
 * Checks CommandLine::parse against one fixed option table. The tests cover values given after a
 * space or after '=', help and version taking precedence over errors, the exact error text for
 * each kind of misuse, and operands when the third argument allows them. Each check parses afresh
 * and reads the result only through action, error, value, has and operands.
 */
#include "platform/foundation/command_line.h"

#include <gtest/gtest.h>

namespace {

using platform::foundation::CommandLine;
using platform::foundation::CommandLineOption;
using Action = CommandLine::Action;

// Each entry is a name, whether the option takes a value, and an optional short spelling; "-o"
// stands for "--output", so value("--output") finds it under either spelling.
const std::vector<CommandLineOption> kOptions = {
    {"--device", true}, {"--loop", false}, {"--output", true, "-o"}};

TEST(CommandLineTest, ValuesAfterASpaceOrAnEqualsSignAlike) {
    // The three argument lists give the same result in different orders and spellings.
    // "--device=cam=1" still yields "cam=1", so only the first '=' separates the name from the
    // value.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--device", "cam=1", "-o", "x", "--loop"},
                                               {"--device=cam=1", "--output=x", "--loop"},
                                               {"--loop", "--output", "x", "--device", "cam=1"}}) {
        const auto line = CommandLine::parse(args, kOptions);
        ASSERT_EQ(line.action(), Action::run) << line.error();
        EXPECT_EQ(line.value("--device"), "cam=1");
        EXPECT_EQ(line.value("--output"), "x");
        EXPECT_TRUE(line.has("--loop"));
    }
    // An empty value given with '=' is a value: the program judges it.
    EXPECT_EQ(CommandLine::parse({"--device="}, kOptions).value("--device"), "");
}

// The help cases show that -h or --help wins over an unknown option and over --version in either
// order. When neither help nor version is present, the error text names the offending option or
// argument exactly.
TEST(CommandLineTest, HelpAndVersionWinAndEverythingElseWrongIsSaid) {
    struct Case {
        std::vector<std::string> args;
        Action action;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"--bogus", "--help"}, Action::help, ""},
        {{"-h"}, Action::help, ""},
        {{"--device", "x", "--version"}, Action::version, ""},
        {{"--version", "-h"}, Action::help, ""},
        {{"--bogus"}, Action::error, "unknown option \"--bogus\""},
        {{"--bogus=1"}, Action::error, "unknown option \"--bogus\""},
        {{"--device"}, Action::error, "--device needs a value"},
        {{"--loop=yes"}, Action::error, "--loop takes no value"},
        {{"--version=2"}, Action::error, "--version takes no value"},
        {{"--loop", "--loop"}, Action::error, "--loop given twice"},
        {{"-o", "a", "--output=b"}, Action::error, "--output given twice"},
        {{"stray"}, Action::error, "unexpected argument \"stray\""},
        // After "--" even --help is an operand.
        {{"--", "--help"}, Action::error, "unexpected argument \"--help\""},
    };
    for (const Case& c : cases) {
        const auto line = CommandLine::parse(c.args, kOptions);
        EXPECT_EQ(line.action(), c.action) << testing::PrintToString(c.args);
        EXPECT_EQ(line.error(), c.error) << testing::PrintToString(c.args);
    }
}

TEST(CommandLineTest, OperandsOnlyWhenAllowedAndInOrder) {
    // The third argument allows operands. They are kept in the order given even when options come
    // between them, and "--" ends option parsing, so "-x" becomes an operand and not an unknown
    // option.
    const auto line = CommandLine::parse({"list", "--loop", "a", "--", "-x"}, kOptions, true);
    ASSERT_EQ(line.action(), Action::run) << line.error();
    EXPECT_EQ(line.operands(), (std::vector<std::string>{"list", "a", "-x"}));
}

}  // namespace
