/*
 * Reads a whole regular file into a string under a size cap and reports failures through an
 * optional Error. Local helpers fill that Error from errno or from a fixed code. A scope-bound
 * descriptor closes the file on every return path.
 */
#include "platform/foundation/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace platform::foundation {

namespace {

void fail(Error* error, int code, std::string description) {
    if (error != nullptr) {
        *error = Error{kPosixErrorDomain, code, std::move(description)};
    }
}

void failErrno(Error* error, const char* what, const std::string& path) {
    // errno is copied first so that building the description cannot change it before strerror
    // reads it.
    const int code = errno;
    fail(error, code, std::string(what) + " " + path + ": " + std::strerror(code));
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes,
                                         Error* error) {
    // O_NONBLOCK: opening a FIFO that has no writer would otherwise wait for one.
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        failErrno(error, "cannot open", path);
        return std::nullopt;
    }
    struct stat st {};
    // A failing fstat is reported the same way, with EINVAL and the "not a regular file" text, not
    // with fstat's errno.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fail(error, EINVAL, path + " is not a regular file");
        return std::nullopt;
    }
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            failErrno(error, "cannot read", path);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
        // The check runs after each append, so up to one buffer (4096 bytes) beyond maxBytes is
        // read before refusing. With maxBytes 0, any non-empty file fails on its first chunk and
        // an empty one gives an empty string.
        if (text.size() > maxBytes) {
            fail(error, EFBIG, path + " is larger than " + std::to_string(maxBytes) + " bytes");
            return std::nullopt;
        }
    }
    return text;
}

}  // namespace platform::foundation
