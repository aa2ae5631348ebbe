#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
    // Writes every part in order with as few writev calls as the system
    // allows, straight from where the parts lie (no copy). `parts` is used up.
    bool write(std::vector<iovec>& parts, std::string* error);
    // Closes a file (standard output stays open); reports a failure of the
    // final close, e.g. a full disk on a network file system.
    bool close(std::string* error);

    bool isTerminal() const;
    const std::string& name() const { return name_; }

    // Adds `rows` rows of `rowBytes` bytes each, `stride` bytes apart, to
    // `parts`: one part when the rows touch, else one part per row.
    static void addRows(std::vector<iovec>& parts, const std::uint8_t* first, std::size_t stride,
                        std::size_t rowBytes, std::size_t rows);

private:
    OutputFile(platform::UniqueFD owned, int fd, std::string name)
        : owned_(std::move(owned)), fd_(fd), name_(std::move(name)) {}

    platform::UniqueFD owned_;  // invalid for standard output
    int fd_;
    std::string name_;
};

}  // namespace orvik::capture
