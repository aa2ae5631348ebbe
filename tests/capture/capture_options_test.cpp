/*
 * Drives CaptureOptions::parse with argument lists that leave out the program name. The tests
 * check the fields it fills, its defaults, the spellings it accepts, and the error text for each
 * form it refuses. The last test checks that usage() gives each option a line of its own. A
 * refused parse returns nullopt and puts its reason into the error string, which the tests match
 * as a substring.
 */
#include "tools/capture/capture_options.h"

#include <gtest/gtest.h>

namespace {

using orvik::capture::CaptureOptions;
using orvik::capture::Command;
using orvik::capture::VideoFormat;

// Lets the cases below read as bare argument lists.
std::optional<CaptureOptions> parse(const std::vector<std::string>& arguments, std::string* error) {
    return CaptureOptions::parse(arguments, error);
}

TEST(CaptureOptionsTest, ReadsEveryOptionOfRecord) {
    std::string error;
    const auto options = parse({"record", "--device", "Quorvane", "--frames", "30", "--format",
                                "nv12", "--output", "out.nv12", "--wait", "2.5"},
                               &error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->command, Command::record);
    EXPECT_EQ(options->device, "Quorvane");
    EXPECT_EQ(options->frames, 30u);
    // --frames and --seconds exclude each other, so with --frames given, seconds stays empty.
    EXPECT_FALSE(options->seconds);
    EXPECT_EQ(options->format, VideoFormat::nv12);
    EXPECT_EQ(options->output, "out.nv12");
    EXPECT_DOUBLE_EQ(options->waitSeconds, 2.5);
}

TEST(CaptureOptionsTest, DefaultsAndOtherSpellings) {
    std::string error;
    // Options also take the --name=value form, and -o is a short --output. "-" is kept as given
    // for the output.
    auto options = parse({"record", "--device=6f3c", "--seconds=1.5", "-o", "-"}, &error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->device, "6f3c");
    EXPECT_DOUBLE_EQ(*options->seconds, 1.5);
    // Without --format the format is y4m, and without --wait the wait is 0.
    EXPECT_EQ(options->format, VideoFormat::y4m);
    EXPECT_EQ(options->output, "-");
    EXPECT_DOUBLE_EQ(options->waitSeconds, 0);

    options = parse({"list", "--json"}, &error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->command, Command::list);
    EXPECT_TRUE(options->json);

    options = parse({"snapshot", "--device", "Quorvane", "--output", "a.png"}, &error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->command, Command::snapshot);
    EXPECT_EQ(options->output, "a.png");

    // A help flag yields the help command rather than an error, even after the invalid frame count
    // "x" in the last list.
    for (const auto& help : std::vector<std::vector<std::string>>{
             {"--help"}, {"help"}, {"record", "--frames", "x", "-h"}}) {
        options = parse(help, &error);
        ASSERT_TRUE(options);
        EXPECT_EQ(options->command, Command::help);
    }
}

// Covers the following refusals. --frames refuses 0, negative numbers and trailing characters.
// --seconds refuses 0, nan and inf. --wait refuses -1. An option may not appear twice. A snapshot
// named .jpg is refused. Each option is checked against the command it follows. A flag such as
// --json takes no =value.
TEST(CaptureOptionsTest, RefusesWhatIsNotValid) {
    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{}, "no command"},
        {{"capture"}, "unknown command"},
        {{"record"}, "needs --device"},
        {{"record", "--device"}, "--device needs a value"},
        {{"record", "--device", ""}, "--device needs a name"},
        {{"snapshot", "--device", "Q"}, "needs --output"},
        {{"snapshot", "--device", "Q", "--output", "x.jpg"}, "PNG pictures only"},
        {{"record", "--device", "Q", "--frames", "0"}, "--frames needs a whole number"},
        {{"record", "--device", "Q", "--frames", "-3"}, "--frames needs a whole number"},
        {{"record", "--device", "Q", "--frames", "12x"}, "--frames needs a whole number"},
        {{"record", "--device", "Q", "--seconds", "0"}, "--seconds needs"},
        {{"record", "--device", "Q", "--seconds", "nan"}, "--seconds needs"},
        {{"record", "--device", "Q", "--seconds", "inf"}, "--seconds needs"},
        {{"record", "--device", "Q", "--frames", "3", "--seconds", "1"}, "not both"},
        {{"record", "--device", "Q", "--format", "mp4"}, "--format is y4m or nv12"},
        {{"record", "--device", "Q", "--wait", "-1"}, "--wait needs"},
        {{"record", "--device", "Q", "--device", "R"}, "given twice"},
        {{"record", "--device", "Q", "stray"}, "unexpected argument"},
        {{"record", "--device", "Q", "--json"}, "not an option of record"},
        {{"snapshot", "--device", "Q", "--output", "a.png", "--frames", "2"},
         "not an option of snapshot"},
        {{"list", "--device", "Q"}, "not an option of list"},
        {{"list", "--json=yes"}, "takes no value"},
    };
    for (const auto& c : cases) {
        std::string error;
        // The arguments joined with spaces, so a failing case shows which list it was.
        std::string shown;
        for (const auto& a : c.arguments) {
            shown += " " + a;
        }
        EXPECT_FALSE(parse(c.arguments, &error)) << shown;
        // Only the listed part must appear, anywhere in the error text.
        EXPECT_NE(error.find(c.message), std::string::npos) << shown << " -> " << error;
    }
}

}  // namespace

namespace {

// --help lists every option the commands accept, each on a line of its own.
TEST(CaptureOptionsUsage, EveryOptionHasItsLine) {
    const std::string usage = orvik::capture::CaptureOptions::usage();
    for (const char* option : {"--device", "--frames", "--seconds", "--format", "--output",
                               "--wait", "--json", "--help"}) {
        // Each option must start a line, indented by two spaces.
        const std::string line = std::string("\n  ") + option;
        const std::size_t at = usage.find(line);
        ASSERT_NE(at, std::string::npos) << option;
        // The following space or comma stops an option from matching a longer one that only shares
        // its prefix.
        const char after = usage[at + line.size()];
        EXPECT_TRUE(after == ' ' || after == ',') << option;
    }
    // The usage also lists exit statuses. Status 5 is the one the dropped-client test expects.
    EXPECT_NE(usage.find("5 the camera dropped this client"), std::string::npos);
}

}  // namespace
