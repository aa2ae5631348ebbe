/*
 * Carries an extension's standard output and error through a pipe into a size-capped log file.
 * open() opens the file, rotating it first if it is already too large, and returns the pipe's
 * write end for the child. A persistent watch on the loop calls drain(), which moves the pipe's
 * contents into append(), and append() rotates the file to .old when the next bytes would pass the
 * limit.
 */
#include "platform/sysext/daemon/extension_log.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::sysext {

ExtensionLog::ExtensionLog(dispatch::EventLoop& loop, std::string path, std::uint64_t limitBytes)
    : loop_(loop), path_(std::move(path)), limit_(limitBytes) {}

ExtensionLog::~ExtensionLog() {
    if (watch_ != 0) {
        loop_.unwatch(watch_);
    }
}

// The file is opened in append mode, and size_ is taken from fstat, or set to 0 when the open or
// fstat fails.
bool ExtensionLog::reopen() {
    file_ = UniqueFD(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    struct stat st {};
    size_ = file_ && ::fstat(file_.get(), &st) == 0 ? st.st_size : 0;
    return static_cast<bool>(file_);
}

UniqueFD ExtensionLog::open() {
    if (!reopen()) {
        return {};
    }
    // A log left over the limit from an earlier run is rotated before anything new is written.
    if (static_cast<std::uint64_t>(size_) > limit_) {
        const std::string old = path_ + ".old";
        ::rename(path_.c_str(), old.c_str());
        reopen();
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return {};
    }
    pipe_ = UniqueFD(ends[0]);
    UniqueFD writeEnd(ends[1]);
    // The extension blocks on a full pipe rather than lose lines; the
    // manager reads whenever there is something.
    ::fcntl(writeEnd.get(), F_SETFL, 0);
    watch_ = loop_.watch(pipe_.get(), EPOLLIN, dispatch::WatchMode::persistent,
                         [this](std::uint32_t events) {
                             drain();
                             // The final drain happens before the pipe is closed, so bytes written
                             // just before the hang-up are kept.
                             if ((events & (EPOLLHUP | EPOLLERR)) != 0 && watch_ != 0) {
                                 loop_.unwatch(watch_);  // every writer is gone
                                 watch_ = 0;
                                 pipe_.reset();
                             }
                         });
    // A watch id of 0 means the watch could not be made. writeEnd then closes on return, and the
    // caller gets an empty fd.
    if (watch_ == 0) {
        return {};
    }
    return writeEnd;
}

void ExtensionLog::drain() {
    if (!pipe_) {
        return;
    }
    char buffer[16384];
    // A bounded round: a writer that never stops does not hold up the loop.
    for (int round = 0; round < 64; ++round) {
        const ssize_t n = ::read(pipe_.get(), buffer, sizeof buffer);
        if (n <= 0) {
            return;
        }
        append(buffer, static_cast<std::size_t>(n));
    }
}

void ExtensionLog::append(const char* data, std::size_t size) {
    if (!file_) {
        return;
    }
    // For example, with a limit of 1,048,576, a size_ of 1,000,000 and a 60,000-byte chunk, the
    // file is renamed to .old and a fresh file is opened. An empty file is never rotated.
    if (static_cast<std::uint64_t>(size_) + size > limit_ && size_ > 0) {
        const std::string old = path_ + ".old";
        ::rename(path_.c_str(), old.c_str());
        if (!reopen()) {
            return;
        }
    }
    // What does not fit even in an empty file is cut to the limit.
    const std::size_t room =
        limit_ > static_cast<std::uint64_t>(size_)
            ? static_cast<std::size_t>(limit_ - static_cast<std::uint64_t>(size_))
            : 0;
    const std::size_t take = size < room ? size : room;
    if (take > 0 && ::write(file_.get(), data, take) > 0) {
        size_ += static_cast<off_t>(take);
    }
}

}  // namespace platform::sysext
