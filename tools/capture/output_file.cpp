#include "tools/capture/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvik::capture {

namespace {

std::string describe(const std::string& name, int error) {
    if (error == EPIPE) {
        return name + ": the reader closed its end";
    }
    return name + ": " + std::strerror(error);
}

}  // namespace

std::optional<OutputFile> OutputFile::open(const std::string& path, std::string* error) {
    if (path == "-") {
        return OutputFile(platform::UniqueFD(), STDOUT_FILENO, "standard output");
    }
    platform::UniqueFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        *error = "cannot create " + describe(path, errno);
        return std::nullopt;
    }
    const int raw = fd.get();
    return OutputFile(std::move(fd), raw, path);
}

bool OutputFile::write(const void* data, std::size_t size, std::string* error) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, bytes, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = "cannot write " + describe(name_, errno);
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool OutputFile::write(std::vector<iovec>& parts, std::string* error) {
    std::size_t next = 0;
    while (next < parts.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(parts.size() - next, IOV_MAX));
        ssize_t n = ::writev(fd_, &parts[next], count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = "cannot write " + describe(name_, errno);
            return false;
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
    if (::close(fd) != 0 && errno != EINTR) {
        *error = "cannot write " + describe(name_, errno);
        return false;
    }
    return true;
}

bool OutputFile::isTerminal() const {
    return ::isatty(fd_) == 1;
}

}  // namespace orvik::capture
