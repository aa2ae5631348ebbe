// ExtensionInstaller in a temporary install root: what recover() makes of
// what an interrupted manager leaves behind, and identifiers as folder names.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/sysext/daemon/extension_bundle_check.h"
#include "platform/sysext/daemon/extension_installer.h"
#include "platform/sysext/sysext_paths.h"

namespace {

namespace fs = std::filesystem;
using platform::sysext::ExtensionInstaller;

void makeBundle(const std::string& path, const std::string& identifier, const std::string& build) {
    fs::create_directories(path + "/Contents/MacOS");
    std::ofstream(path + "/Contents/Info.json")
        << "{\"CFBundleIdentifier\": \"" << identifier
        << "\", \"CFBundleExecutable\": \"run\", \"CFBundleVersion\": \"" << build << "\"}";
    std::ofstream(path + "/Contents/MacOS/run") << "#!/bin/sh\n";
    fs::permissions(path + "/Contents/MacOS/run", fs::perms::owner_all);
}

TEST(InstallerTest, RecoverLeavesOldOrNewNeverHalf) {
    std::string pattern = "/tmp/orvik-installer-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string root = pattern;
    struct Case {
        const char* left;       // what the interrupted manager left
        const char* installed;  // identifier folder present beforehand ("" none)
        const char* expectIdentifier;
        const char* expectBuild;  // "" = nothing installed under it
    };
    const Case cases[] = {
        {".staging-org.a.cam-12-1", "", "org.a.cam", ""},
        {".removing-org.a.cam-12-1", "", "org.a.cam", ""},
        {".old-org.a.cam-12-3", "", "org.a.cam", "old"},  // died between the renames: put back
        {".old-org.a.cam-12-3", "org.a.cam", "org.a.cam", "new"},  // died after them: the old goes
        {".old-my-cam.x-y-7-9", "", "my-cam.x-y", "old"},          // dashes in the identifier
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left);
        fs::remove_all(root);
        fs::create_directories(root);
        makeBundle(root + "/" + c.left, c.expectIdentifier, "old");
        if (*c.installed != '\0') {
            makeBundle(root + "/" + c.installed, c.installed, "new");
        }
        ExtensionInstaller installer(root);
        installer.recover();
        EXPECT_FALSE(fs::exists(root + "/" + c.left));
        const auto bundle = installer.installedBundle(c.expectIdentifier);
        EXPECT_EQ(bundle ? bundle->properties.bundleVersion : std::string(), c.expectBuild);
        for (const auto& entry : fs::directory_iterator(root)) {
            EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
        }
    }
    fs::remove_all(root);
}

TEST(InstallerTest, IdentifiersThatAreSafeFolderNames) {
    using platform::sysext::paths::isValidIdentifier;
    // Reverse-DNS: two or more labels of [A-Za-z0-9-].
    for (const char* good : {"org.quorvane.CameraOrvik.camera", "a.b", "a-b.c-d.9", "A.9-"}) {
        EXPECT_TRUE(isValidIdentifier(good)) << good;
    }
    for (const char* bad : {"", ".", "..", "../x", "a..b", ".a", "a.", "a/b", "a b", "a\nb", "é.x",
                            "single", "a_b.c", "a.b_c", "a.b c", "a.b+"}) {
        EXPECT_FALSE(isValidIdentifier(bad)) << bad;
    }
    const std::string longest = std::string(127, 'a') + "." + std::string(127, 'b');
    EXPECT_TRUE(isValidIdentifier(longest));
    EXPECT_FALSE(isValidIdentifier(longest + "b"));
}

// The executable swapped for a link after the bundle was checked (as during
// the copy): the copy is checked again without following links, refused,
// and nothing is left in the install root.
TEST(InstallerTest, AnExecutableSwappedForALinkAfterTheCheckIsNotInstalled) {
    std::string pattern = "/tmp/orvik-installer-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string root = pattern;
    const struct {
        const char* name;
        const char* target;
    } cases[] = {{"a link out of the bundle", "/bin/sh"}, {"a link inside the bundle", "real"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bundlePath = root + "/src/Cam.systemextension";
        fs::remove_all(root);
        makeBundle(bundlePath, "org.a.cam", "1");
        platform::foundation::Error error;
        const auto source =
            platform::sysext::ExtensionBundleCheck::check(bundlePath, "org.a.cam", &error);
        ASSERT_TRUE(source) << error.localizedDescription;
        const std::string executable = bundlePath + "/Contents/MacOS/run";
        fs::rename(executable, bundlePath + "/Contents/MacOS/real");
        fs::create_symlink(c.target, executable);

        ExtensionInstaller installer(root + "/root");
        const auto staged = installer.stage(*source, &error);
        EXPECT_FALSE(staged);
        EXPECT_NE(error.localizedDescription.find("changed while it was copied"), std::string::npos)
            << error.localizedDescription;
        EXPECT_NE(error.localizedDescription.find("is a symbolic link"), std::string::npos)
            << error.localizedDescription;
        EXPECT_TRUE(fs::is_empty(root + "/root"));
    }
    fs::remove_all(root);
}

// A bundle nested as deep as paths go must not exhaust the manager's
// stack while it is copied.
TEST(InstallerTest, StagesABundleNestedAsDeepAsPathsGo) {
    std::string pattern = "/tmp/orvik-installer-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string root = pattern;
    const std::string bundlePath = root + "/src/Deep.systemextension";
    makeBundle(bundlePath, "org.a.cam", "1");
    std::string deep = bundlePath + "/Contents/Resources";
    while (deep.size() < 4000) {
        deep += "/d";
    }
    ASSERT_EQ(::system(("mkdir -p " + deep).c_str()), 0);
    platform::sysext::CheckedBundle source;
    source.properties.bundleIdentifier = "org.a.cam";
    source.properties.bundlePath = bundlePath;
    ExtensionInstaller installer(root + "/root");
    platform::foundation::Error error;
    const auto staged = installer.stage(source, &error);
    // Copied, or refused for a path the copy makes too long: either way
    // with the manager still standing.
    if (staged) {
        installer.discard(*staged);
    } else {
        EXPECT_NE(error.localizedDescription.find("File name too long"), std::string::npos)
            << error.localizedDescription;
    }
    ASSERT_EQ(::system(("rm -rf " + root).c_str()), 0);
}

}  // namespace
