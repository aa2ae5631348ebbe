#include "tools/capture/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/capture/wakeup.h"

namespace orvik::capture {

namespace {

using Clock = std::chrono::steady_clock;

// How often opening a FIFO is tried again while it has no reader.
constexpr auto kReaderInterval = std::chrono::milliseconds(100);

std::string describe(const std::string& name, int error) {
    if (error == EPIPE) {
        return name + ": the reader closed its end";
    }
    return name + ": " + std::strerror(error);
}

}  // namespace

std::optional<OutputFile> OutputFile::open(const std::string& path, std::string* error,
                                           Wakeup* wakeup) {
    const int stopFd = wakeup != nullptr ? wakeup->stopFd() : -1;
    if (path == "-") {
        struct stat st {};
        if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
            // A description of our own: O_NONBLOCK on the inherited one would
            // change it for every other process that writes to the pipe.
            platform::UniqueFD own(::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            if (own) {
                const int raw = own.get();
                OutputFile file(std::move(own), raw, "standard output", stopFd, false);
                file.ownedIsStandardOutput_ = true;
                file.waitable_ = true;
                return file;
            }
        }
        const bool socket = ::fstat(STDOUT_FILENO, &st) == 0 && S_ISSOCK(st.st_mode);
        OutputFile file(platform::UniqueFD(), STDOUT_FILENO, "standard output", stopFd, socket);
        file.waitable_ = socket;
        return file;
    }
    for (;;) {
        // O_NONBLOCK: opening a FIFO without a reader fails (ENXIO) instead of
        // blocking, and its writes wait in poll; regular files ignore it.
        // Without a wakeup there is no stop to wait for: open blocks as usual.
        platform::UniqueFD fd(::open(
            path.c_str(),
            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (wakeup != nullptr ? O_NONBLOCK : 0), 0644));
        if (fd && wakeup == nullptr) {
            ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
        }
        if (fd) {
            struct stat st {};
            const bool known = ::fstat(fd.get(), &st) == 0;
            const bool socket = known && S_ISSOCK(st.st_mode);
            const int raw = fd.get();
            OutputFile file(std::move(fd), raw, path, stopFd, socket);
            file.waitable_ = known && (socket || S_ISFIFO(st.st_mode));
            return file;
        }
        if (errno != ENXIO || wakeup == nullptr) {
            *error = "cannot create " + describe(path, errno);
            return std::nullopt;
        }
        if (wakeup->stopRequested()) {
            error->clear();
            return std::nullopt;
        }
        wakeup->waitUntil(Clock::now() + kReaderInterval);
    }
}

ssize_t OutputFile::writeSome(const iovec* parts, int count) const {
    if (socket_) {
        msghdr message{};
        message.msg_iov = const_cast<iovec*>(parts);
        message.msg_iovlen = static_cast<std::size_t>(count);
        return ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    return ::writev(fd_, parts, count);
}

bool OutputFile::write(const void* data, std::size_t size, std::string* error) {
    std::vector<iovec> parts{iovec{const_cast<void*>(data), size}};
    return write(parts, error);
}

bool OutputFile::write(std::vector<iovec>& parts, std::string* error) {
    std::size_t next = 0;
    while (next < parts.size() && parts[next].iov_len == 0) {
        next += 1;
    }
    // A pipe or socket starts nothing new after a stop: its reader gets the
    // frame it was taking and no more.
    if (waitable_ && stopFd_ >= 0) {
        pollfd stop{stopFd_, POLLIN, 0};
        if (::poll(&stop, 1, 0) == 1 && (stop.revents & POLLIN) != 0) {
            error->clear();
            parts.clear();
            return false;
        }
    }
    bool started = false;   // some of these bytes went out
    bool stopping = false;  // the stop came while we waited
    Clock::time_point lastProgress = Clock::now();
    while (next < parts.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(parts.size() - next, IOV_MAX));
        ssize_t n = writeSome(&parts[next], count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                *error = "cannot write " + describe(name_, errno);
                parts.clear();
                return false;
            }
            // Full: wait for room, and for a stop.
            pollfd fds[2] = {{fd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
            int timeout = -1;
            if (stopping) {
                if (!started) {
                    error->clear();
                    parts.clear();
                    return false;
                }
                const auto left = lastProgress + kStallLimit - Clock::now();
                if (left <= Clock::duration::zero()) {
                    *error = "the reader of " + name_ + " took nothing for " +
                             std::to_string(kStallLimit.count()) +
                             " ms after the stop; the last frame is cut short";
                    parts.clear();
                    return false;
                }
                timeout =
                    static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            }
            const nfds_t watched = stopping || stopFd_ < 0 ? 1 : 2;
            if (::poll(fds, watched, timeout) < 0 && errno != EINTR) {
                *error = "cannot write " + describe(name_, errno);
                parts.clear();
                return false;
            }
            if (watched == 2 && (fds[1].revents & POLLIN) != 0) {
                stopping = true;
            }
            continue;
        }
        if (n > 0) {
            started = true;
            lastProgress = Clock::now();
        }
        // Skip what went out; a part written in half goes on from its middle.
        while (next < parts.size() && static_cast<std::size_t>(n) >= parts[next].iov_len) {
            n -= static_cast<ssize_t>(parts[next].iov_len);
            next += 1;
        }
        if (n > 0) {
            parts[next].iov_base = static_cast<std::uint8_t*>(parts[next].iov_base) + n;
            parts[next].iov_len -= static_cast<std::size_t>(n);
        }
        // Empty parts left at the end are skipped by the loop above next time.
        while (next < parts.size() && parts[next].iov_len == 0) {
            next += 1;
        }
    }
    parts.clear();
    return true;
}

void OutputFile::addRows(std::vector<iovec>& parts, const std::uint8_t* first, std::size_t stride,
                         std::size_t rowBytes, std::size_t rows) {
    // iovec wants a non-const base; writev only reads it.
    auto* base = const_cast<std::uint8_t*>(first);
    if (stride == rowBytes) {
        parts.push_back(iovec{base, rowBytes * rows});
        return;
    }
    for (std::size_t row = 0; row < rows; ++row) {
        parts.push_back(iovec{base + row * stride, rowBytes});
    }
}

bool OutputFile::close(std::string* error) {
    if (!owned_) {
        return true;
    }
    const int fd = owned_.release();
    if (::close(fd) != 0 && errno != EINTR && !ownedIsStandardOutput_) {
        *error = "cannot write " + describe(name_, errno);
        return false;
    }
    return true;
}

bool OutputFile::isTerminal() const {
    return ::isatty(fd_) == 1;
}

}  // namespace orvik::capture
