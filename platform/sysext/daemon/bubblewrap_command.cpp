/*
 * Builds bwrap command lines that run an extension inside fresh namespaces, and tests bwrap by
 * running the enter program with --probe. base gives the read-only system view every run shares.
 * build adds RAM-backed /tmp and work folders, the installation and the providers folder, then the
 * enter program with its arguments. probe runs the shared part alone and reports the child's
 * stderr on failure.
 */
#include "platform/sysext/daemon/bubblewrap_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/sysext/os_system_extension_error.h"
#include "platform/sysext/sysext_error.h"

namespace platform::sysext {

namespace {

// lstat does not follow links, so a dangling symlink still counts as present.
bool exists(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

// "/a/b/c" gives "/a/b"; "/a" and a path without a slash give "/".
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The namespaces and the system's read-only parts: what every command line
// (and the probe) has in common.
std::vector<std::string> base(const std::string& bwrap) {
    std::vector<std::string> args = {
        bwrap,        "--unshare-all", "--unshare-user", "--die-with-parent",
        "--cap-drop", "ALL",           "--ro-bind",      "/usr",
        "/usr"};
    // Merged-/usr systems link these into /usr; older ones have folders.
    for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        struct stat st {};
        if (::lstat(top, &st) != 0) {
            continue;
        }
        // A link is recreated inside with the same target, so on merged-/usr systems /lib still
        // resolves through the /usr bind.
        if (S_ISLNK(st.st_mode)) {
            char target[256];
            const ssize_t n = ::readlink(top, target, sizeof target - 1);
            if (n > 0) {
                args.insert(args.end(),
                            {"--symlink", std::string(target, static_cast<std::size_t>(n)), top});
            }
        } else if (S_ISDIR(st.st_mode)) {
            args.insert(args.end(), {"--ro-bind", top, top});
        }
    }
    // Of /etc: the loader's cache, fonts, time zone, user and group lookups
    // and the alternatives that /usr links through.
    for (const char* etc : {"/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d",
                            "/etc/fonts", "/etc/localtime", "/etc/passwd", "/etc/group",
                            "/etc/nsswitch.conf", "/etc/alternatives", "/var/cache/fontconfig"}) {
        if (exists(etc)) {
            args.insert(args.end(), {"--ro-bind", etc, etc});
        }
    }
    args.insert(args.end(), {"--proc", "/proc", "--dev", "/dev"});
    return args;
}

void bindProgram(std::vector<std::string>& args, const std::string& program) {
    // Programs under /usr are already visible through the /usr bind; any other is bound read-only
    // at the same path.
    if (program.rfind("/usr/", 0) != 0) {
        args.insert(args.end(), {"--ro-bind", program, program});
    }
}

}  // namespace

std::string BubblewrapCommand::find() {
    if (const char* path = std::getenv("PATH"); path != nullptr) {
        std::string list = path;
        std::size_t start = 0;
        // The <= lets a trailing element be read; empty and relative PATH entries are skipped, and
        // the first executable bwrap wins.
        while (start <= list.size()) {
            const std::size_t end = std::min(list.find(':', start), list.size());
            const std::string dir = list.substr(start, end - start);
            if (!dir.empty() && dir[0] == '/') {
                std::string candidate = dir + "/bwrap";
                if (::access(candidate.c_str(), X_OK) == 0) {
                    return candidate;
                }
            }
            start = end + 1;
        }
    }
    return ::access("/usr/bin/bwrap", X_OK) == 0 ? "/usr/bin/bwrap" : "";
}

std::vector<std::string> BubblewrapCommand::build(const std::string& bwrap, const Mounts& mounts,
                                                  const std::string& program) {
    std::vector<std::string> args = base(bwrap);
    // Its /tmp and working folder are RAM it may fill up to a size, and no
    // further; what it leaves there goes with the run.
    const std::string size = std::to_string(mounts.folderMiB * 1024 * 1024);
    args.insert(args.end(), {"--size", size, "--tmpfs", "/tmp"});
    // The folders that hold the working folder and the room exist inside as
    // the camera library wants them: owner-only.
    for (const std::string& dir :
         {parentOf(parentOf(parentOf(mounts.providersDirectory))),
          parentOf(parentOf(mounts.providersDirectory)), parentOf(mounts.providersDirectory),
          parentOf(mounts.workDirectory)}) {
        args.insert(args.end(), {"--perms", "0700", "--dir", dir});
    }
    args.insert(args.end(), {"--ro-bind", mounts.installation, mounts.installation});
    for (const auto& extra : mounts.extraReadOnly) {
        args.insert(args.end(), {"--ro-bind-try", extra, extra});
    }
    // The work folder is its own size-limited tmpfs; only the providers folder is bound writable
    // from outside.
    args.insert(args.end(), {"--perms", "0700", "--size", size, "--tmpfs", mounts.workDirectory,
                             "--bind", mounts.providersDirectory, mounts.providersDirectory});
    // No PipeWire socket: the camera gate, outside, publishes the camera's
    // nodes (an unrestricted PipeWire client sees and touches every node).
    bindProgram(args, mounts.enterProgram);
    // bwrap's "--" ends its own options; the enter program starts in the work folder and is given
    // the paths just mounted.
    args.insert(args.end(), {"--chdir", mounts.workDirectory, "--", mounts.enterProgram,
                             "--installation", mounts.installation, "--work", mounts.workDirectory,
                             "--providers", mounts.providersDirectory});
    args.insert(args.end(), mounts.enterArguments.begin(), mounts.enterArguments.end());
    for (const auto& extra : mounts.extraReadOnly) {
        // The enter program is also told which extra paths are read-only; its own "--" then comes
        // before the extension's program.
        args.insert(args.end(), {"--read-only", extra});
    }
    args.insert(args.end(), {"--", program});
    return args;
}

bool BubblewrapCommand::probe(const std::string& bwrap, const std::string& enterProgram,
                              foundation::Error* error) {
    // Only the shared system view, a /tmp and the enter program: enough to see whether bwrap can
    // set up namespaces here.
    std::vector<std::string> args = base(bwrap);
    args.insert(args.end(), {"--tmpfs", "/tmp"});
    bindProgram(args, enterProgram);
    args.insert(args.end(), {"--", enterProgram, "--probe"});
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int err[2];
    // O_CLOEXEC keeps both ends out of the exec'd program, except for the copy that dup2 makes as
    // its stderr.
    if (::pipe2(err, O_CLOEXEC) != 0) {
        return fail(error, {foundation::kPosixErrorDomain, errno,
                            std::string("cannot make a pipe: ") + std::strerror(errno)});
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        // stdin and stdout go to /dev/null and stderr into the pipe; _exit skips the parent's
        // atexit handlers in the forked copy.
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(err[1], 2) < 0) {
            ::_exit(127);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(err[1]);
    // The write end was closed above on both paths; without that, the read below would never see
    // end of file.
    if (pid < 0) {
        ::close(err[0]);
        return fail(error, {foundation::kPosixErrorDomain, errno,
                            std::string("cannot fork: ") + std::strerror(errno)});
    }
    std::string said;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(err[0], buffer, sizeof buffer);
        // Past 1 KiB the text is dropped but reading goes on, so the child never blocks on a full
        // pipe.
        if (n > 0 && said.size() < 1024) {
            said.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (n < 0 && errno != EINTR)) {
            break;
        }
    }
    ::close(err[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return true;
    }
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) {
        said.pop_back();
    }
    // With no stderr text, the raw wait status is reported.
    return fail(error, {OSSystemExtensionErrorDomain, OSSystemExtensionErrorLaunchFailed,
                        said.empty() ? "bwrap ended with status " + std::to_string(status) : said});
}

}  // namespace platform::sysext
