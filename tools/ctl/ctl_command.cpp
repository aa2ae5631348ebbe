/*
 * Runs the orvik-ctl command: runCtlCommand handles help, version and parse errors, checks the
 * words with commandProblem, then hands them to extensions or cameraAccess. Listing, approval and
 * developer mode call ExtensionManagerControl and return at once, while activation and
 * deactivation build a system-extension request, submit it with a PrintingDelegate and block until
 * the delegate records an exit status. Camera access reads and writes the video decisions of the
 * consent store. Every path returns kExitDone, kExitFailed or kExitUsage, the three statuses the
 * usage text lists.
 */
#include "tools/ctl/ctl_command.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/capture-auth/consent_store.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/command_line.h"
#include "platform/foundation/small_file.h"
#include "platform/sysext/extension_manager_control.h"
#include "platform/sysext/os_system_extension_manager.h"

namespace orvik::ctl {

namespace {

using namespace platform;
using namespace platform::sysext;

// Help prints this on out; every usage error prints it on err after the problem.
const char* const kUsage =
    "usage: orvik-ctl extensions list\n"
    "       orvik-ctl extensions approve ID\n"
    "       orvik-ctl extensions developer-mode on|off\n"
    "       orvik-ctl extensions activate APP_OR_EXTENSION_BUNDLE\n"
    "       orvik-ctl extensions deactivate ID\n"
    "       orvik-ctl camera-access list [APP_ID]\n"
    "       orvik-ctl camera-access grant|deny|reset APP_ID\n"
    "       orvik-ctl --help | -h | --version\n"
    "Controls the system-extension manager (orvik-sysextd, started on demand)\n"
    "and the camera access decisions of applications.\n"
    "Exit status: 0 done, 1 the request failed, 2 bad arguments.\n";

// What is wrong with the command's words, or empty when they make a command.
std::string commandProblem(const std::vector<std::string>& args) {
    // Checks run in order: group, verb, then the operand count and value for the verb's table row.
    if (args.empty()) {
        return "no command given";
    }
    const std::string& group = args[0];
    if (group != "extensions" && group != "camera-access") {
        return "unknown command \"" + group + "\" (extensions or camera-access)";
    }
    if (args.size() < 2) {
        return group + " needs a verb";
    }
    const std::string& verb = args[1];
    // Counts the words after the verb; commandProblem allows at most one.
    const std::size_t given = args.size() - 2;
    struct Verb {
        const char* group;
        const char* verb;
        const char* operand;  // nullptr: none
        bool optional;
    };
    // One row for each accepted group and verb; operand names what the argument should be, for the
    // messages.
    static const Verb verbs[] = {
        {"extensions", "list", nullptr, false},
        {"extensions", "approve", "an extension id", false},
        {"extensions", "developer-mode", "on or off", false},
        {"extensions", "activate", "an application or extension bundle", false},
        {"extensions", "deactivate", "an extension id", false},
        {"camera-access", "list", "an application id", true},
        {"camera-access", "grant", "an application id", false},
        {"camera-access", "deny", "an application id", false},
        {"camera-access", "reset", "an application id", false},
    };
    for (const Verb& v : verbs) {
        if (group != v.group || verb != v.verb) {
            continue;
        }
        const std::string what = group + " " + verb;
        // A verb that takes nothing names the first extra word, e.g. "extensions list x" gives
        // 'extensions list takes no argument, not "x"'.
        if (v.operand == nullptr && given > 0) {
            return what + " takes no argument, not \"" + args[2] + "\"";
        }
        // Only camera-access list may leave out its operand; "extensions approve" alone gives
        // "extensions approve needs an extension id".
        if (v.operand != nullptr && given == 0 && !v.optional) {
            return what + " needs " + v.operand;
        }
        // "camera-access grant a b" gives "camera-access grant takes one argument, not 2".
        if (given > 1) {
            return what + " takes one argument, not " + std::to_string(given);
        }
        // v.operand is non-null here: a verb without one has already returned when given is 1.
        if (given == 1 && args[2].empty()) {
            return what + " needs " + v.operand + ", not an empty one";
        }
        // developer-mode is not optional, so reaching this line with that verb means args[2]
        // exists.
        if (verb == "developer-mode" && args[2] != "on" && args[2] != "off") {
            return "developer-mode takes on or off, not \"" + args[2] + "\"";
        }
        return {};
    }
    // The group is known but no table row has this verb.
    return "unknown verb \"" + verb + "\" of " + group;
}

// Joins short version and build, e.g. "1.2 (45)"; the replacement decision compares these strings.
std::string describe(const OSSystemExtensionProperties& p) {
    return p.bundleShortVersion + " (" + p.bundleVersion + ")";
}

// Prints each callback as it arrives (on the request's queue) and lets the
// command wait for the end. Replacement follows the host application's rule:
// the same short version and build are kept, anything else replaces.
class PrintingDelegate final : public OSSystemExtensionRequestDelegate {
public:
    PrintingDelegate(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

    OSSystemExtensionReplacementAction actionForReplacingExtension(
        const OSSystemExtensionRequest&, const OSSystemExtensionProperties& existing,
        const OSSystemExtensionProperties& replacement) override {
        // Equal strings keep the installed copy; any difference, whether newer or older, replaces
        // it.
        if (describe(existing) == describe(replacement)) {
            out_ << "Extension " << describe(existing) << " is already installed; keeping it."
                 << std::endl;
            return OSSystemExtensionReplacementActionCancel;
        }
        out_ << "Replacing extension " << describe(existing) << " with " << describe(replacement)
             << std::endl;
        return OSSystemExtensionReplacementActionReplace;
    }
    void requestWaitsForEarlierRequest(const OSSystemExtensionRequest& request,
                                       const OSSystemExtensionEarlierRequest& earlier) override {
        // Says what it waits behind and how to go on, as for the approval.
        using Stage = OSSystemExtensionEarlierRequest::Stage;
        const std::string& id = request.identifier();
        out_ << "Waiting for an earlier "
             << (earlier.kind == OSSystemExtensionEarlierRequest::Kind::activation ? "activation"
                                                                                   : "deactivation")
             << " of " << id;
        // Each stage adds how the earlier request can move on; only awaitingApproval points at the
        // approve command.
        switch (earlier.stage) {
            case Stage::awaitingApproval:
                out_ << ", which waits for approval: allow or deny it in the approval dialog, "
                        "or run `orvik-ctl extensions approve "
                     << id << "`";
                break;
            case Stage::awaitingReplacementAnswer:
                out_ << ", which waits for its application's answer whether to replace the "
                        "installed extension";
                break;
            case Stage::inProgress:
                out_ << " to end";
                break;
        }
        // Stopping the command does not withdraw the request, so the message says it still runs.
        out_ << ". Ctrl+C stops waiting here (the request still runs in its turn)." << std::endl;
    }
    void requestNeedsUserApproval(const OSSystemExtensionRequest& request) override {
        // Says what the request waits for, so the command does not hang silently.
        out_ << "Needs approval: waiting for the user to allow it in the approval dialog, or "
                "run `orvik-ctl extensions approve "
             << request.identifier() << "`." << std::endl;
    }
    void requestDidFinishWithResult(const OSSystemExtensionRequest&,
                                    OSSystemExtensionRequestResult result) override {
        // The result is printed as its number.
        out_ << "Finished with result " << static_cast<long>(result) << "." << std::endl;
        // Only a completed result counts as done; any other result exits with kExitFailed.
        end(result == OSSystemExtensionRequestResultCompleted ? kExitDone : kExitFailed);
    }
    void requestDidFailWithError(const OSSystemExtensionRequest&,
                                 const foundation::Error& error) override {
        err_ << "Request failed: " << error.domain << " " << error.code << " "
             << error.localizedDescription << std::endl;
        end(kExitFailed);
    }

    // The predicate covers an end that came before wait and spurious wakeups; the optional tells
    // "not yet" apart from a status of 0.
    int wait() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return status_.has_value(); });
        return *status_;
    }

private:
    // Sets the status under the lock that wait checks it with, so the notify cannot slip in
    // between the check and the sleep.
    void end(int status) {
        std::lock_guard lock(mutex_);
        status_ = status;
        done_.notify_all();
    }

    std::ostream& out_;
    std::ostream& err_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<int> status_;
};

int submit(const OSSystemExtensionRequestRef& request, std::ostream& out, std::ostream& err) {
    // Made before submitting so that no callback can arrive without a delegate to receive it.
    auto delegate = std::make_shared<PrintingDelegate>(out, err);
    request->setDelegate(delegate);
    // Before submitting: the callbacks print from the request's queue.
    out << (request->kind() == OSSystemExtensionRequest::Kind::activation ? "Activation"
                                                                          : "Deactivation")
        << " requested for " << request->identifier() << std::endl;
    OSSystemExtensionManager::sharedManager().submitRequest(request);
    // Blocks this thread until requestDidFinishWithResult or requestDidFailWithError calls end.
    return delegate->wait();
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a directory counts as one; a failed stat counts as no
    // directory.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The identifier in the bundle's Contents/Info.json, read as the manager
// reads it: a regular file (no device, no fifo, a link only to a regular
// file) of at most 64 KiB holding a JSON object. Empty with *why otherwise.
std::string bundleIdentifier(const std::string& bundle, std::string* why) {
    // Larger files are refused by readSmallFile, and the reason lands in *why.
    constexpr std::size_t kMaxInfoFileSize = 64 * 1024;
    const std::string infoPath = bundle + "/Contents/Info.json";
    foundation::Error unreadable;
    const auto text = foundation::readSmallFile(infoPath, kMaxInfoFileSize, &unreadable);
    if (!text) {
        *why = unreadable.localizedDescription;
        return {};
    }
    foundation::Error parseError;
    const auto info = foundation::Bundle::parseInfo(*text, &parseError);
    if (!info) {
        *why = infoPath + " is corrupt: " + parseError.localizedDescription;
        return {};
    }
    const auto identifier = info->find("CFBundleIdentifier");
    // An empty identifier counts as none, since callers take an empty return as failure.
    if (identifier == info->end() || identifier->second.empty()) {
        *why = infoPath + " names no bundle identifier (CFBundleIdentifier)";
        return {};
    }
    return identifier->second;
}

int activate(const std::string& path, std::ostream& out, std::ostream& err) {
    // The request's callbacks run on this queue, not on the thread that waits in submit.
    const auto queue = dispatch::Queue::create("org.quorvane.orvik-ctl");
    const std::string folder = path + "/Contents/Library/SystemExtensions";
    std::string why;
    // A bundle with a SystemExtensions folder is treated as an application; any other directory as
    // an extension bundle.
    if (isDirectory(folder)) {
        // An application: its first extension, as the host application does.
        std::vector<std::string> names;
        // If the folder cannot be opened, names stays empty and is reported as holding no
        // extension.
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                // Skips every name starting with a dot, which covers . and .. as well as hidden
                // entries.
                if (entry->d_name[0] != '.') {
                    names.emplace_back(entry->d_name);
                }
            }
            ::closedir(dir);
        }
        // readdir gives no order, so sorting makes "first" the bytewise smallest name, e.g. a.ext
        // before b.ext.
        std::sort(names.begin(), names.end());
        if (names.empty()) {
            err << "orvik-ctl: no system extension inside " << folder << std::endl;
            return kExitFailed;
        }
        const std::string identifier = bundleIdentifier(folder + "/" + names.front(), &why);
        if (identifier.empty()) {
            err << "orvik-ctl: no system extension with an identifier inside " << folder << ": "
                << why << std::endl;
            return kExitFailed;
        }
        auto request = OSSystemExtensionRequest::activationRequestForExtension(identifier, queue);
        // An application's request carries the application's path; an extension bundle's carries
        // its own path below.
        request->setApplicationBundlePath(path);
        return submit(request, out, err);
    }
    if (!isDirectory(path)) {
        err << "orvik-ctl: " << path
            << " is neither an application with Contents/Library/SystemExtensions nor an extension "
               "bundle"
            << std::endl;
        return kExitFailed;
    }
    const std::string identifier = bundleIdentifier(path, &why);
    if (identifier.empty()) {
        err << "orvik-ctl: " << path
            << " is neither an application with Contents/Library/SystemExtensions nor an extension "
               "bundle with a readable info file: "
            << why << std::endl;
        return kExitFailed;
    }
    auto request = OSSystemExtensionRequest::activationRequestForExtension(identifier, queue);
    request->setExtensionBundlePath(path);
    return submit(request, out, err);
}

// commandProblem has already checked the words, so args[1] exists; each branch still checks the
// count before using args[2].
int extensions(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const std::string& verb = args[1];
    std::string message;
    foundation::Error error;
    if (verb == "list" && args.size() == 2) {
        ExtensionManagerState state;
        if (!ExtensionManagerControl::list(&state, &error)) {
            err << "orvik-ctl: " << error.localizedDescription << std::endl;
            return kExitFailed;
        }
        out << "developer mode: " << (state.developerMode ? "on" : "off") << std::endl;
        if (state.extensions.empty()) {
            out << "no extensions" << std::endl;
        }
        for (const auto& e : state.extensions) {
            out << e.identifier << "  " << e.bundleShortVersion << " (" << e.bundleVersion << ")  "
                << e.state;
            // The pid is shown only for a running extension, and the restart count only when it is
            // above zero.
            if (e.state == "running") {
                out << " (pid " << e.pid << ")";
            }
            if (e.restarts > 0) {
                out << ", " << e.restarts << " restarts";
            }
            out << std::endl;
        }
        return kExitDone;
    }
    if (verb == "approve" && args.size() == 3) {
        if (!ExtensionManagerControl::approve(args[2], &message, &error)) {
            err << "orvik-ctl: " << error.localizedDescription << std::endl;
            return kExitFailed;
        }
        out << message << std::endl;
        return kExitDone;
    }
    if (verb == "developer-mode" && args.size() == 3 && (args[2] == "on" || args[2] == "off")) {
        if (!ExtensionManagerControl::setDeveloperMode(args[2] == "on", &message, &error)) {
            err << "orvik-ctl: " << error.localizedDescription << std::endl;
            return kExitFailed;
        }
        out << message << std::endl;
        return kExitDone;
    }
    if (verb == "activate" && args.size() == 3) {
        return activate(args[2], out, err);
    }
    if (verb == "deactivate" && args.size() == 3) {
        const auto queue = dispatch::Queue::create("org.quorvane.orvik-ctl");
        return submit(OSSystemExtensionRequest::deactivationRequestForExtension(args[2], queue),
                      out, err);
    }
    // Reached when no branch matched the verb and count.
    err << kUsage;
    return kExitUsage;
}

const char* statusWord(capture_auth::AVAuthorizationStatus status) {
    // notDetermined breaks out to the shared return below, as does any value outside the four
    // cases.
    switch (status) {
        case capture_auth::AVAuthorizationStatus::authorized:
            return "granted";
        case capture_auth::AVAuthorizationStatus::denied:
            return "denied";
        case capture_auth::AVAuthorizationStatus::restricted:
            return "restricted";
        case capture_auth::AVAuthorizationStatus::notDetermined:
            break;
    }
    return "not determined";
}

int cameraAccess(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    using capture_auth::AVAuthorizationStatus;
    const std::string& verb = args[1];
    const capture_auth::ConsentStore store;
    foundation::Error error;
    // args.size() of 2 lists every application; 3 lists only the one named.
    if (verb == "list" && args.size() <= 3) {
        const auto decisions = store.load(&error);
        if (!decisions) {
            err << "orvik-ctl: " << error.localizedDescription << std::endl;
            return kExitFailed;
        }
        bool any = false;
        for (const auto& [application, media] : *decisions) {
            if (args.size() == 3 && application != args[2]) {
                continue;
            }
            // Only the video entry counts; an application with decisions for other media alone is
            // not shown.
            const auto video = media.find("video");
            if (video != media.end()) {
                out << application << "  camera " << statusWord(video->second) << std::endl;
                any = true;
            }
        }
        // A named application without a video decision prints "APP  camera not determined"; with
        // no filter the output is "no decisions".
        if (!any) {
            out << (args.size() == 3 ? args[2] + "  camera not determined"
                                     : std::string("no decisions"))
                << std::endl;
        }
        return kExitDone;
    }
    if ((verb == "grant" || verb == "deny" || verb == "reset") && args.size() == 3) {
        // An empty application id is a usage error, not a store call.
        if (args[2].empty()) {
            err << kUsage;
            return kExitUsage;
        }
        // reset stores notDetermined, so the next query reports the decision as not made.
        const auto status = verb == "grant"  ? AVAuthorizationStatus::authorized
                            : verb == "deny" ? AVAuthorizationStatus::denied
                                             : AVAuthorizationStatus::notDetermined;
        if (!store.setStatus(args[2], capture_auth::AVMediaTypeVideo, status, &error)) {
            err << "orvik-ctl: cannot change camera access: " << error.localizedDescription
                << std::endl;
            return kExitFailed;
        }
        out << args[2] << "  camera " << statusWord(status) << std::endl;
        return kExitDone;
    }
    err << kUsage;
    return kExitUsage;
}

}  // namespace

int runCtlCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // args holds only the words after the program name: args[0] is the group.
    const auto line = platform::foundation::CommandLine::parse(
        args, {}, platform::foundation::CommandLine::Operands::allowed);
    switch (line.action()) {
        case platform::foundation::CommandLine::Action::help:
            out << kUsage;
            return kExitDone;
        case platform::foundation::CommandLine::Action::version:
            out << platform::foundation::versionLine("orvik-ctl") << std::endl;
            return kExitDone;
        case platform::foundation::CommandLine::Action::error:
            err << "orvik-ctl: " << line.error() << "\n" << kUsage;
            return kExitUsage;
        case platform::foundation::CommandLine::Action::run:
            break;
    }
    // Passing this check guarantees args[1], and args[2] wherever a verb needs it, before
    // dispatch.
    if (const std::string problem = commandProblem(args); !problem.empty()) {
        err << "orvik-ctl: " << problem << "\n" << kUsage;
        return kExitUsage;
    }
    if (args[0] == "extensions") {
        return extensions(args, out, err);
    }
    if (args[0] == "camera-access") {
        return cameraAccess(args, out, err);
    }
    err << kUsage;
    return kExitUsage;
}

}  // namespace orvik::ctl
