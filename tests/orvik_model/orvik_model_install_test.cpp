// Installing and removing: finding the extension inside the application, the
// requests the model submits and the lines each delegate callback logs.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/sysext/os_system_extension_error.h"
#include "platform/sysext/os_system_extension_request.h"
#include "tests/orvik_model/model_fixture.h"

namespace orvik::test {
namespace {

namespace sysext = platform::sysext;

// Every request failure line ends with this text, after the error's domain, code and description.
const std::string kHint = "The app must run from /Applications and be signed with your Team ID.";

// Builds the JSON text of an extension's info file with the given identifier; the version, build
// and executable values are the same in every call.
std::string info(const std::string& identifier) {
    return R"({"CFBundleIdentifier": ")" + identifier +
           R"(", "CFBundleShortVersionString": "1.0", "CFBundleVersion": "1", "CFBundleExecutable": "X"})";
}

// Returns the first entry readdir lists whose name does not start with '.', or an empty string
// when the folder cannot be opened or holds only such entries. readdir order depends on the file
// system, so the test uses this to know which of its entries comes first.
std::string firstListed(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    std::string first;
    // readdir is called only while the folder is open; the loop ends when it returns null.
    while (const dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
        // Skips ".", ".." and hidden entries such as ".C.systemextension".
        if (entry->d_name[0] != '.') {
            first = entry->d_name;
            break;
        }
    }
    if (dir != nullptr) {
        ::closedir(dir);
    }
    return first;
}

class ModelInstallTest : public ModelFixture {
protected:
    // The same folder addExtensionEntry creates the entries in.
    std::string extensionsFolder() const {
        return bundlePath_ + "/Contents/Library/SystemExtensions";
    }
    // The one line logged when no usable extension is found; it names the folder searched.
    std::string noExtensionMessage() const {
        return "No system extension inside " + extensionsFolder() +
               ". Was the app built with the extension embedded?";
    }
};

// In each case the folder is missing, or holds nothing the model can read an identifier from; each
// submit must log exactly one line and submit nothing.
TEST_F(ModelInstallTest, WithoutAnExtensionNothingIsSubmitted) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"folder missing", [] {}},
        {"folder empty", [this] { std::filesystem::create_directories(extensionsFolder()); }},
        {"only hidden entries",
         [this] { addExtensionEntry(".Hidden.systemextension", info("a.b.camera")); }},
        {"entry without an info file", [this] { addExtensionEntry("Broken.systemextension", ""); }},
        {"info file without identifier",
         [this] { addExtensionEntry("NoId.systemextension", R"({"CFBundleVersion": "1"})"); }},
        {"corrupt info file", [this] { addExtensionEntry("Bad.systemextension", "{not json"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case made, so the "folder missing" case really has no folder.
        std::filesystem::remove_all(bundlePath_ + "/Contents/Library");
        c.arrange();
        // Counting the lines before the submit checks that it adds exactly one line.
        const auto before = messages().size();
        model().submit(false);
        ASSERT_EQ(messages().size(), before + 1);
        EXPECT_EQ(messages().back(), noExtensionMessage());
        // activating stays as it was (true from the start).
        EXPECT_TRUE(model().activating());
    }
}

// A has no info file, B is valid and .C is hidden. If readdir lists A first, no extension is found
// even though B is valid. The hidden .C never counts.
TEST_F(ModelInstallTest, OnlyTheFirstListedEntryCounts) {
    addExtensionEntry("A.systemextension", "");  // not a bundle
    addExtensionEntry("B.systemextension", info("org.example.App.camera"));
    addExtensionEntry(".C.systemextension", info("org.example.Hidden.camera"));
    const std::string first = firstListed(extensionsFolder());
    model().submit(true);
    if (first == "A.systemextension") {
        EXPECT_EQ(messages().back(), noExtensionMessage());
    } else {
        EXPECT_EQ(messages().back(), "Activation requested for org.example.App.camera");
    }
}

// submit sets activating to its argument and logs the request with the identifier read from the
// info file.
TEST_F(ModelInstallTest, SubmitLogsTheRequestAfterSubmittingIt) {
    addExtensionEntry("Cam.systemextension", info("org.example.App.camera"));
    model().submit(true);
    EXPECT_TRUE(model().activating());
    EXPECT_EQ(messages().back(), "Activation requested for org.example.App.camera");
    model().submit(false);
    EXPECT_FALSE(model().activating());
    EXPECT_EQ(messages().back(), "Deactivation requested for org.example.App.camera");
}

// Cancel only when both the short version and the build are equal. Any difference replaces the
// installed extension, a downgrade such as 2.0 (9) to 1.0 (1) included.
TEST_F(ModelInstallTest, ReplacementKeepsOnlyWhatIsEqual) {
    const sysext::OSSystemExtensionRequest request(
        sysext::OSSystemExtensionRequest::Kind::activation, "a.b.camera", nullptr);
    // Only the versions differ between the two sides; the identifier is always "a.b.camera".
    auto side = [](std::string shortVersion, std::string build) {
        sysext::OSSystemExtensionProperties p;
        p.bundleIdentifier = "a.b.camera";
        p.bundleShortVersion = std::move(shortVersion);
        p.bundleVersion = std::move(build);
        return p;
    };
    struct Case {
        sysext::OSSystemExtensionProperties existing, replacement;
        sysext::OSSystemExtensionReplacementAction action;
        std::string message;
    };
    const std::vector<Case> cases = {
        {side("1.2", "7"), side("1.2", "7"), sysext::OSSystemExtensionReplacementActionCancel,
         "Extension 1.2 (7) is already installed; keeping it."},
        {side("1.2", "7"), side("1.2", "8"), sysext::OSSystemExtensionReplacementActionReplace,
         "Replacing extension 1.2 (7) with 1.2 (8)"},
        {side("2.0", "9"), side("1.0", "1"), sysext::OSSystemExtensionReplacementActionReplace,
         "Replacing extension 2.0 (9) with 1.0 (1)"},
        // Compared as text, never as numbers.
        {side("1.2", "7"), side("1.20", "7"), sysext::OSSystemExtensionReplacementActionReplace,
         "Replacing extension 1.2 (7) with 1.20 (7)"},
    };
    // Each call returns the action and logs exactly one line about it.
    for (const Case& c : cases) {
        EXPECT_EQ(model().actionForReplacingExtension(request, c.existing, c.replacement),
                  c.action);
        EXPECT_EQ(messages().back(), c.message);
    }
}

TEST_F(ModelInstallTest, EachCallbackLogsItsLine) {
    const sysext::OSSystemExtensionRequest request(
        sysext::OSSystemExtensionRequest::Kind::activation, "a.b.camera", nullptr);
    model().requestNeedsUserApproval(request);
    EXPECT_EQ(messages().back(),
              "Needs approval: System Settings › General › Login Items & Extensions › Camera "
              "Extensions.");

    // Results 0 and 1 have their own lines. Any other value, negative ones included, is logged
    // with its number.
    struct Result {
        long value;
        std::string message;
    };
    for (const Result& r : std::vector<Result>{{0, "Camera installed."},
                                               {1, "Will finish after a reboot."},
                                               {2, "Finished with result 2."},
                                               {-5, "Finished with result -5."}}) {
        model().requestDidFinishWithResult(
            request, static_cast<sysext::OSSystemExtensionRequestResult>(r.value));
        EXPECT_EQ(messages().back(), r.message);
    }

    // A failure line is the domain, the code and the description joined by single spaces, then ".
    // " and the hint. With an empty error this gives "Request failed:  0 . ", with a double space.
    struct Failure {
        platform::foundation::Error error;
        std::string message;
    };
    const std::vector<Failure> failures = {
        {sysext::makeSystemExtensionError(sysext::OSSystemExtensionErrorRequestCanceled,
                                          "request canceled"),
         "Request failed: OSSystemExtensionErrorDomain 11 request canceled. " + kHint},
        {{"NSPOSIXErrorDomain", -28, "No space left on device"},
         "Request failed: NSPOSIXErrorDomain -28 No space left on device. " + kHint},
        {{"", 0, ""}, "Request failed:  0 . " + kHint},
    };
    for (const Failure& f : failures) {
        model().requestDidFailWithError(request, f.error);
        EXPECT_EQ(messages().back(), f.message);
    }
    // No callback touches activating.
    EXPECT_TRUE(model().activating());
}

// After submit(true) then submit(false), a completion logs "Camera removed." for the activation
// request as well as for the deactivation. The line follows the model's last submit, not the kind
// of the request.
TEST_F(ModelInstallTest, InstallThenRemoveBothFinishAsRemoved) {
    addExtensionEntry("Cam.systemextension", info("org.example.App.camera"));
    model().submit(true);
    model().submit(false);
    // Both real requests fail (a bundle without its executable, nothing
    // installed); their outcomes come first, so the lines below are the
    // test's own completions.
    ASSERT_TRUE(runMainUntil([&] {
        // Counts lines starting with "Request failed: " until both real requests have reported.
        const auto all = messages();
        return std::count_if(all.begin(), all.end(), [](const std::string& m) {
                   return m.rfind("Request failed: ", 0) == 0;
               }) == 2;
    }));
    const sysext::OSSystemExtensionRequest install(
        sysext::OSSystemExtensionRequest::Kind::activation, "org.example.App.camera", nullptr);
    const sysext::OSSystemExtensionRequest remove(
        sysext::OSSystemExtensionRequest::Kind::deactivation, "org.example.App.camera", nullptr);
    model().requestDidFinishWithResult(install, sysext::OSSystemExtensionRequestResultCompleted);
    EXPECT_EQ(messages().back(), "Camera removed.");
    model().requestDidFinishWithResult(remove, sysext::OSSystemExtensionRequestResultCompleted);
    EXPECT_EQ(messages().back(), "Camera removed.");
}

}  // namespace
}  // namespace orvik::test
