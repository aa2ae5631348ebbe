#include "tools/capture/output_file.h"

#include <fcntl.h>
#include <unistd.h>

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
