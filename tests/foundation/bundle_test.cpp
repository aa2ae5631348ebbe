// Bundle's info file, read with nlohmann-json.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/bundle.h"

namespace {

namespace fs = std::filesystem;
using platform::foundation::Bundle;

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
        SCOPED_TRACE(c.text);
        std::string error;
        const auto info = Bundle::parseInfo(c.text, &error);
        ASSERT_EQ(info.has_value(), c.valid);
        if (!c.valid) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        const auto it = info->find("CFBundleIdentifier");
        EXPECT_EQ(it == info->end() ? std::string() : it->second, c.identifier);
    }
}

TEST(BundleTest, AtPathReadsContentsInfoJson) {
    std::string pattern = "/tmp/orvik-bundle-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string bundle = pattern + "/Example.app";
    fs::create_directories(bundle + "/Contents");
    EXPECT_FALSE(Bundle::atPath(bundle));  // no info file
    std::ofstream(bundle + "/Contents/Info.json") << R"({"CFBundleIdentifier": "org.example.App",
        "CFBundleShortVersionString": "1.2", "CFBundleVersion": "7"})";
    const auto opened = Bundle::atPath(bundle);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->bundleIdentifier(), "org.example.App");
    EXPECT_EQ(opened->infoValue("CFBundleShortVersionString"), "1.2");
    EXPECT_EQ(opened->bundlePath(), bundle);
    std::ofstream(bundle + "/Contents/Info.json") << "{broken";
    EXPECT_FALSE(Bundle::atPath(bundle));
    fs::remove_all(pattern);
}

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
    EXPECT_TRUE(fs::exists(extension->bundlePath() + "/Contents/MacOS/QuorvaneOrvikCamera"));
}

}  // namespace
