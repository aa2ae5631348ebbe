#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/media/unique_fd.h"

namespace orvik::capture {

// Where the video goes: a file created (or truncated) at a path, or standard
// output for "-". Writes are whole or fail with a message; a reader that
// closed its end of a pipe is a failure too (SIGPIPE is ignored by main).
//
// Thread rules: one thread at a time.
class OutputFile {
public:
    static std::optional<OutputFile> open(const std::string& path, std::string* error);

    OutputFile(OutputFile&&) = default;
    OutputFile& operator=(OutputFile&&) = default;

    bool write(const void* data, std::size_t size, std::string* error);
    // Closes a file (standard output stays open); reports a failure of the
    // final close, e.g. a full disk on a network file system.
    bool close(std::string* error);

    bool isTerminal() const;
    const std::string& name() const { return name_; }

private:
    OutputFile(platform::UniqueFD owned, int fd, std::string name)
        : owned_(std::move(owned)), fd_(fd), name_(std::move(name)) {}

    platform::UniqueFD owned_;  // invalid for standard output
    int fd_;
    std::string name_;
};

}  // namespace orvik::capture
