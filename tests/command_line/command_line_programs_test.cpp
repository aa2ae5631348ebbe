// The command line of every program, run as a person would run it: the same
// answers to --help, -h and --version, the same shape of error for an
// unknown option, and values after '=' taken like values after a space.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/app_e2e/child_process.h"

namespace orvik::test {
namespace {

// One row per program. name must be the exact word the program prints at the start of its usage,
// version and error lines, because every check below builds on it.
struct Program {
    std::string name;
    std::string path;
    // Run before each option (a command of orvik-capture), may be empty.
    std::vector<std::string> prefix;
    // --opt=value and the same as "--opt value": a run that shows the value
    // was taken (both give `expected` in their output and the same status).
    std::vector<std::string> withEquals;
    std::vector<std::string> withSpace;
    // A substring searched for in standard error of the withEquals run, not the whole message.
    std::string expected;
    // Compared with the exit status of the withEquals run.
    int expectedStatus;
};

struct ProgramRun {
    // Starts at -1 and is overwritten by what runProgram returns.
    int status = -1;
    std::string out;
    std::string err;
};

class CommandLineProgramsTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in this buffer in place, so afterwards pattern holds the
        // real folder name.
        char pattern[] = "/tmp/orvik-cli-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    // Removes the whole private folder, including the err file and any config, data or state the
    // programs wrote.
    void TearDown() override { runProgram({"rm", "-rf", folder_}); }

    // Runs with no display and private folders: nothing the programs might
    // start or touch is the user's.
    ProgramRun run(const std::string& path, const std::vector<std::string>& args) {
        // Standard error goes to a file through the shell redirect, because runProgram is given
        // only a string for standard output. The '>' truncates the file, so each run overwrites
        // the last one.
        const std::string errPath = folder_ + "/err";
        // env drops the display variables and points the runtime and XDG folders into the private
        // folder. sh then runs exec with "$0" set to path and "$@" set to the args. exec replaces
        // the shell, so the status seen is the program's own.
        std::vector<std::string> argv = {"env",
                                         "-u",
                                         "DISPLAY",
                                         "-u",
                                         "WAYLAND_DISPLAY",
                                         "-u",
                                         "QT_QPA_PLATFORM",
                                         "CMIO_RUNTIME_DIR=" + folder_ + "/runtime",
                                         "XDG_CONFIG_HOME=" + folder_ + "/config",
                                         "XDG_DATA_HOME=" + folder_ + "/data",
                                         "XDG_STATE_HOME=" + folder_ + "/state",
                                         "ORVIK_SYSEXTD=/nonexistent",
                                         "sh",
                                         "-c",
                                         "exec \"$0\" \"$@\" 2>'" + errPath + "'",
                                         path};
        // Appended after path, so sh hands them to the program as "$@".
        argv.insert(argv.end(), args.begin(), args.end());
        ProgramRun r;
        r.status = runProgram(argv, &r.out);
        r.err = readFile(errPath);
        return r;
    }

    std::string folder_;
};

// A row with an empty withSpace is checked in the '=' form only, as for options that take no
// value.
std::vector<Program> programs() {
    return {
        {"QuorvaneCameraOrvik",
         ORVIK_APP_PATH,
         {},
         {"--version=1"},
         {},
         "--version takes no value",
         2},
        {"QuorvaneOrvikCamera",
         ORVIK_CAMERA_PATH,
         {},
         {"--help=1"},
         {},
         "--help takes no value",
         2},
        {"orvik-sysextd",
         ORVIK_SYSEXTD_PATH,
         {},
         {"--ready-fd=x1"},
         {"--ready-fd", "x1"},
         "--ready-fd needs a file descriptor number, not \"x1\"",
         2},
        // All three taken: it gets as far as looking for a display.
        {"orvik-approval-prompt",
         ORVIK_APPROVAL_PROMPT_PATH,
         {},
         {"--extension-id=a.b.camera", "--extension-name=Cam", "--app-name=App"},
         {"--extension-id", "a.b.camera", "--extension-name", "Cam", "--app-name", "App"},
         "no display (DISPLAY and WAYLAND_DISPLAY are unset); approve with `orvik-ctl "
         "extensions approve a.b.camera`",
         2},
        {"orvik-ctl", ORVIK_CTL_PATH, {}, {"--version=1"}, {}, "--version takes no value", 2},
        {"orvik-feed",
         ORVIK_FEED_PATH,
         {},
         {"--input=x.mp4", "--fit=bogus"},
         {"--input", "x.mp4", "--fit", "bogus"},
         "--fit takes contain, cover or stretch, not \"bogus\"",
         2},
        {"orvik-capture",
         ORVIK_CAPTURE_PATH,
         {"record"},
         {"--device=Q", "--format=mp4"},
         {"--device", "Q", "--format", "mp4"},
         "--format is y4m or nv12, not \"mp4\"",
         2},
    };
}

// args is taken by value, so the prefix goes into a copy; for example, {"record"} with {"--help"}
// gives {"record", "--help"}.
std::vector<std::string> with(const std::vector<std::string>& prefix,
                              std::vector<std::string> args) {
    args.insert(args.begin(), prefix.begin(), prefix.end());
    return args;
}

TEST_F(CommandLineProgramsTest, EveryProgramSpeaksTheSameCommandLine) {
    for (const Program& p : programs()) {
        SCOPED_TRACE(p.name);

        const ProgramRun help = run(p.path, with(p.prefix, {"--help"}));
        EXPECT_EQ(help.status, 0) << help.err;
        // rfind with start position 0 only matches at the beginning, so this checks that the
        // output starts with "usage: " and the name.
        EXPECT_EQ(help.out.rfind("usage: " + p.name, 0), 0u) << help.out;
        EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
        // "xit status" matches both "Exit status" and "exit status".
        EXPECT_NE(help.out.find("xit status"), std::string::npos) << "no exit codes:\n" << help.out;
        EXPECT_EQ(help.err, "");

        const ProgramRun shortHelp = run(p.path, with(p.prefix, {"-h"}));
        EXPECT_EQ(shortHelp.status, 0);
        // -h must print byte for byte what --help printed.
        EXPECT_EQ(shortHelp.out, help.out);

        const ProgramRun version = run(p.path, with(p.prefix, {"--version"}));
        EXPECT_EQ(version.status, 0) << version.err;
        // The macros are string literals, so the adjacent literals join at compile time into one
        // expected line ending in a newline.
        EXPECT_EQ(version.out,
                  p.name + " " ORVIK_TEST_VERSION " (build " ORVIK_TEST_BUILD_NUMBER ")\n");
        EXPECT_EQ(version.err, "");

        // What is wrong first, on its own line, then the usage; nothing on
        // standard output.
        const ProgramRun unknown = run(p.path, with(p.prefix, {"--no-such-option"}));
        EXPECT_EQ(unknown.status, 2);
        EXPECT_EQ(unknown.out, "");
        // If there is no newline, find returns npos and substr keeps the whole string.
        const std::string firstLine = unknown.err.substr(0, unknown.err.find('\n'));
        EXPECT_EQ(firstLine.rfind(p.name + ": ", 0), 0u) << unknown.err;
        EXPECT_NE(firstLine.find("--no-such-option"), std::string::npos) << unknown.err;
        // The leading newline makes the usage start a later line, not the error line.
        EXPECT_NE(unknown.err.find("\nusage: " + p.name), std::string::npos) << unknown.err;

        const ProgramRun equals = run(p.path, with(p.prefix, p.withEquals));
        EXPECT_EQ(equals.status, p.expectedStatus) << equals.err;
        EXPECT_NE(equals.err.find(p.expected), std::string::npos) << equals.err;
        // The space form must give the same status and identical standard error as the '=' form,
        // which shows that both parse the value alike.
        if (!p.withSpace.empty()) {
            const ProgramRun space = run(p.path, with(p.prefix, p.withSpace));
            EXPECT_EQ(space.status, equals.status);
            EXPECT_EQ(space.err, equals.err);
        }
    }
}

// The mistakes a person makes most, told before the usage.
TEST_F(CommandLineProgramsTest, WhatIsWrongIsSaid) {
    struct Case {
        std::string path;
        std::vector<std::string> args;
        // The whole first line of standard error, matched exactly.
        std::string firstLine;
    };
    const std::vector<Case> cases = {
        {ORVIK_CTL_PATH,
         {"camera-access", "grant"},
         "orvik-ctl: camera-access grant needs an application id"},
        {ORVIK_CTL_PATH,
         {"extensions", "developer-mode", "maybe"},
         "orvik-ctl: developer-mode takes on or off, not \"maybe\""},
        {ORVIK_CTL_PATH, {}, "orvik-ctl: no command given"},
        {ORVIK_FEED_PATH, {"--pattern", "--loop"}, "orvik-feed: --pattern does not take --loop"},
        {ORVIK_CAPTURE_PATH,
         {"snapshot", "--device", "Q", "--output", "x.jpg"},
         "orvik-capture: snapshot writes PNG pictures only: give --output a name ending in .png "
         "(or - for standard output), not \"x.jpg\""},
    };
    for (const Case& c : cases) {
        const ProgramRun r = run(c.path, c.args);
        EXPECT_EQ(r.status, 2) << c.firstLine;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstLine);
        // Every mistake here must also print the usage after the message.
        EXPECT_NE(r.err.find("\nusage: "), std::string::npos) << r.err;
    }
}

// orvik-feed says "no camera" in the same words whatever it would feed.
TEST_F(CommandLineProgramsTest, FeedersSayNoCameraAlike) {
    const std::string picture = folder_ + "/red.png";
    // ffmpeg must be on PATH; it writes one 64x64 red frame into the private folder, which
    // TearDown removes.
    ASSERT_EQ(runProgram({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                          "color=c=red:s=64x64", "-frames:v", "1", picture}),
              0);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--pattern"}, {"--input", picture}}) {
        const ProgramRun r = run(ORVIK_FEED_PATH, args);
        // Status 3 here, unlike the 2 used for command-line mistakes.
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
                  "orvik-feed: no camera \"Quorvane\" (is QuorvaneOrvikCamera running?)")
            << r.err;
    }
}

}  // namespace
}  // namespace orvik::test
