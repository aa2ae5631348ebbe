#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/dispatch/event_loop.h"
#include "platform/media/unique_fd.h"

namespace platform::sysext {

// An extension's log, written by the manager: the extension's standard
// output and error are a pipe whose other end this reads, appending to
// <identifier>.log, which is moved to <identifier>.log.old whenever the next
// bytes would take it past the limit. So however much the extension writes,
// and for however long it runs, its log takes at most twice the limit.
//
// Thread rules: the manager's loop thread only (its watch runs there).
class ExtensionLog {
public:
    ExtensionLog(dispatch::EventLoop& loop, std::string path, std::uint64_t limitBytes);
    ~ExtensionLog();
    ExtensionLog(const ExtensionLog&) = delete;
    ExtensionLog& operator=(const ExtensionLog&) = delete;

    // Makes the pipe and opens the log: the write end for the child's
    // standard output and error (close-on-exec: dup2 it), or an empty fd
    // (errno set).
    UniqueFD open();
    // Reads what is in the pipe now (the extension ended: nothing more is
    // coming from it, though its descendants may still write).
    void drain();

private:
    void append(const char* data, std::size_t size);
    bool reopen();

    dispatch::EventLoop& loop_;
    const std::string path_;
    const std::uint64_t limit_;
    UniqueFD pipe_;
    UniqueFD file_;
    off_t size_ = 0;
    dispatch::EventLoop::WatchId watch_ = 0;
};

}  // namespace platform::sysext
