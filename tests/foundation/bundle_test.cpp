// Bundle's info file, read with nlohmann-json.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/foundation/bundle.h"

namespace {

namespace fs = std::filesystem;
using platform::foundation::Bundle;
using platform::foundation::Error;

// Each text goes to Bundle::parseInfo directly, without touching the file system. The check is
// whether it is accepted and, if so, what CFBundleIdentifier it yields.
TEST(BundleTest, InfoFileParsing) {
    struct Case {
        const char* text;
        bool valid;
        const char* identifier;  // expected CFBundleIdentifier when valid ("" = absent)
    };
    const Case cases[] = {
        {R"({"CFBundleIdentifier": "org.example.App", "CFBundleVersion": "7"})", true,
         "org.example.App"},
        {"  {\n}\n", true, ""},
        {R"({"CFBundleIdentifier": "caf\u00e9.example"})", true, "caf\xc3\xa9.example"},
        // Values of other types are ignored, not fatal.
        {R"({"CFBundleIdentifier": "a.b", "LSMinimumSystemVersion": 14, "Nested": {"x": [1]}})",
         true, "a.b"},
        {R"({"CFBundleIdentifier": 5})", true, ""},
        {R"(["CFBundleIdentifier", "a.b"])", false, nullptr},
        {R"("just a string")", false, nullptr},
        {R"({"CFBundleIdentifier": "a.b",})", false, nullptr},
        {R"({"CFBundleIdentifier": "a.b"} trailing)", false, nullptr},
        {"", false, nullptr},
        {"{\"CFBundleIdentifier\": \"a\xff\"}", false, nullptr},
    };
    for (const auto& c : cases) {
        // Adds the case's text to any failure message, so a failing case can be identified among
        // all the loop's cases.
        SCOPED_TRACE(c.text);
        Error error;
        const auto info = Bundle::parseInfo(c.text, &error);
        // ASSERT ends the whole test on a mismatch. This matters because the lines below
        // dereference `info`, which would be empty if an invalid case were accepted.
        ASSERT_EQ(info.has_value(), c.valid);
        // Every refused text reports the same error: the corrupt-info code in the bundle domain,
        // with a non-empty description.
        if (!c.valid) {
            EXPECT_EQ(error.domain, platform::foundation::kBundleErrorDomain);
            EXPECT_EQ(error.code, platform::foundation::BundleErrorCorruptInfo);
            EXPECT_FALSE(error.localizedDescription.empty());
            continue;
        }
        const auto it = info->find("CFBundleIdentifier");
        // A missing key becomes an empty string, so "" in the table covers both an absent key and
        // a non-string value.
        EXPECT_EQ(it == info->end() ? std::string() : it->second, c.identifier);
    }
}

TEST(BundleTest, AtPathReadsContentsInfoJson) {
    std::string pattern = "/tmp/orvik-bundle-XXXXXX";
    // mkdtemp writes the created folder's name over the XXXXXX in the string's own buffer, so
    // afterwards `pattern` is that folder's path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string bundle = pattern + "/Example.app";
    fs::create_directories(bundle + "/Contents");
    // The ofstream is a temporary that is destroyed at the end of this statement, which flushes
    // and closes the file before atPath reads it.
    std::ofstream(bundle + "/Contents/Info.json") << R"({"CFBundleIdentifier": "org.example.App",
        "CFBundleShortVersionString": "1.2", "CFBundleVersion": "7"})";
    const auto opened = Bundle::atPath(bundle);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->bundleIdentifier(), "org.example.App");
    EXPECT_EQ(opened->infoValue("CFBundleShortVersionString"), "1.2");
    EXPECT_EQ(opened->bundlePath(), bundle);
    fs::remove_all(pattern);
}

// An info file that is not a small regular file is refused with a message,
// and none of them blocks: a FIFO without a writer and an endless device are
// the ones a plain stream read would hang on.
TEST(BundleTest, AtPathRefusesInfoFilesThatAreNotSmallRegularFiles) {
    std::string pattern = "/tmp/orvik-bundle-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string bundle = pattern + "/Example.app";
    const std::string info = bundle + "/Contents/Info.json";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* domain;
        const char* description;  // the whole description, after the path
    };
    // "missing" creates nothing, leaving Contents empty. The 70 KiB of 'x' goes past the
    // 65536-byte limit. Only "corrupt" is reported in the bundle domain; every other case uses the
    // POSIX domain.
    const Case cases[] = {
        {"missing", [] {}, "NSPOSIXErrorDomain", ": No such file or directory"},
        {"symlink to /dev/zero", [&] { fs::create_symlink("/dev/zero", info); },
         "NSPOSIXErrorDomain", " is not a regular file"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(info.c_str(), 0600), 0); }, "NSPOSIXErrorDomain",
         " is not a regular file"},
        {"folder", [&] { fs::create_directory(info); }, "NSPOSIXErrorDomain",
         " is not a regular file"},
        {"too large",
         [&] { std::ofstream(info) << "{\"k\": \"" << std::string(70 * 1024, 'x') << "\"}"; },
         "NSPOSIXErrorDomain", " is larger than 65536 bytes"},
        {"corrupt", [&] { std::ofstream(info) << "{broken"; }, "BundleErrorDomain",
         " is corrupt: not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh Contents folder, because a leftover FIFO, folder or
        // symlink from the previous case would change what this case sees.
        fs::remove_all(bundle);
        fs::create_directories(bundle + "/Contents");
        // An ASSERT inside the fifo lambda returns only from the lambda, not from the test, so the
        // checks below still run.
        c.make();
        Error error;
        EXPECT_FALSE(Bundle::atPath(bundle, &error));
        EXPECT_EQ(error.domain, c.domain);
        EXPECT_NE(error.code, 0);
        const std::string& text = error.localizedDescription;
        // The description must contain the full path of the info file and end with exactly the
        // case's text, so the whole wording after the path is checked.
        EXPECT_NE(text.find(info), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with(c.description)) << text;
        // Called with no error pointer, the same input must still fail, which shows the error
        // argument is optional.
        EXPECT_FALSE(Bundle::atPath(bundle));  // no error wanted: still nothing
    }
    fs::remove_all(pattern);
}

// Skipped unless ORVIK_BUILD_DIR names a build. It checks that the app and its embedded system
// extension each have readable info files, that the extension's identifier is the app's identifier
// plus ".camera", and that both short and build versions agree.
TEST(BundleTest, TheBuiltApplicationBundleHasBothInfoFiles) {
    const char* build = std::getenv("ORVIK_BUILD_DIR");
    if (build == nullptr) {
        GTEST_SKIP() << "ORVIK_BUILD_DIR is not set";
    }
    const std::string app = std::string(build) + "/QuorvaneCameraOrvik.app";
    const auto application = Bundle::atPath(app);
    ASSERT_TRUE(application);
    EXPECT_EQ(application->bundleIdentifier(), ORVIK_APP_BUNDLE_ID);
    EXPECT_EQ(application->infoValue("CFBundleExecutable"), "QuorvaneCameraOrvik");
    const auto extension = Bundle::atPath(
        app + "/Contents/Library/SystemExtensions/QuorvaneOrvikCamera.systemextension");
    ASSERT_TRUE(extension);
    EXPECT_EQ(extension->bundleIdentifier(), std::string(ORVIK_APP_BUNDLE_ID) + ".camera");
    EXPECT_EQ(extension->infoValue("CFBundleShortVersionString"),
              application->infoValue("CFBundleShortVersionString"));
    EXPECT_EQ(extension->infoValue("CFBundleVersion"), application->infoValue("CFBundleVersion"));
    // The extension's executable must be present in its Contents/MacOS folder.
    EXPECT_TRUE(fs::exists(extension->bundlePath() + "/Contents/MacOS/QuorvaneOrvikCamera"));
}

}  // namespace
