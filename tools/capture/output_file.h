#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/unique_fd.h"

namespace orvik::capture {

class Wakeup;

// Where the video goes: a file created (or truncated) at a path, or standard
// output for "-". Writes are whole or fail with a message; a reader that
// closed its end of a pipe is a failure too (SIGPIPE is ignored by main).
//
// A write to a pipe, a FIFO or a socket never blocks the process: it waits
// in poll(2) for room and for the wakeup's stop together. Standard output
// that is a pipe is written through a non-blocking description of its own
// (/proc/self/fd/1), so the descriptor others share stays as it was. A stop
// ends a write that waits for room:
//  - before any of its bytes went out: at once, nothing written; false with
//    *error left empty ("stopped");
//  - in its middle: the rest still goes out while the reader takes it, so a
//    frame is not cut; a reader that takes nothing for kStallLimit cuts it
//    (false with a message).
// After a stop a pipe or socket starts no new write (false, *error empty);
// a regular file still takes them, as it never waits for a reader. Without a
// wakeup, opening a FIFO blocks until a reader comes.
//
// Thread rules: one thread at a time.
class OutputFile {
public:
    static constexpr std::chrono::milliseconds kStallLimit{2000};

    // `wakeup` (may be null: no stop) must outlive the file. Opening a FIFO
    // that no reader has opened waits for one, or for a stop (nullopt with
    // *error left empty).
    static std::optional<OutputFile> open(const std::string& path, std::string* error,
                                          Wakeup* wakeup = nullptr);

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
    // A pipe, FIFO or socket: a write may wait for the reader.
    bool waitsForReader() const { return waitable_; }
    const std::string& name() const { return name_; }

    // Adds `rows` rows of `rowBytes` bytes each, `stride` bytes apart, to
    // `parts`: one part when the rows touch, else one part per row.
    static void addRows(std::vector<iovec>& parts, const std::uint8_t* first, std::size_t stride,
                        std::size_t rowBytes, std::size_t rows);

private:
    OutputFile(platform::UniqueFD owned, int fd, std::string name, int stopFd, bool socket)
        : owned_(std::move(owned)),
          fd_(fd),
          name_(std::move(name)),
          stopFd_(stopFd),
          socket_(socket) {}

    ssize_t writeSome(const iovec* parts, int count) const;

    platform::UniqueFD owned_;  // invalid for standard output written as it is
    int fd_;
    std::string name_;
    int stopFd_ = -1;  // readable at a stop; -1: none
    bool socket_ = false;
    bool ownedIsStandardOutput_ = false;  // owned_ is a second description of it
    bool waitable_ = false;               // a pipe, FIFO or socket: writes may wait
};

}  // namespace orvik::capture
