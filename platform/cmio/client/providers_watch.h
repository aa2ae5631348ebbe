#pragma once

#include <memory>

#include "platform/media/status.h"
#include "platform/media/unique_fd.h"

namespace platform::cmio {

// Tells when the set of running cameras may have changed, so that a process
// which follows every camera (the camera gate) asks the hardware interface
// for the devices again instead of polling: a provider's socket appeared in
// or left the providers folder, or this process's connection to a provider
// ended (a camera killed without removing its socket ends only that way).
//
// Where providers live is the client library's business: this class is the
// one place outside hardware_system.cpp that knows the folder's layout.
//
// Thread rules: create and use one object on one thread; the connection
// ends it hears of are signalled from the library's own thread.
class ProvidersWatch {
public:
    enum class Change {
        none,        // nothing new (a wake-up with nothing to read)
        changed,     // ask the hardware interface for its devices again
        folderGone,  // the runtime folder was removed: no camera can come back there
    };

    // Watches the providers folder (made, like a provider makes it, when it
    // is not there yet). nullptr with *status set when the folder cannot be
    // used or watched.
    static std::unique_ptr<ProvidersWatch> create(OSStatus* status);
    ~ProvidersWatch();
    ProvidersWatch(const ProvidersWatch&) = delete;
    ProvidersWatch& operator=(const ProvidersWatch&) = delete;

    // Readable when something may have changed: watch it in an event loop,
    // then call readChanges().
    int fd() const { return fd_.get(); }
    // Reads every pending notice; what they add up to.
    Change readChanges();

    // The library's side: a connection to a provider ended. Wakes every
    // watch of this process. Callable from any thread.
    static void providerConnectionEnded();

private:
    explicit ProvidersWatch(UniqueFD fd) : fd_(std::move(fd)) {}

    UniqueFD fd_;       // an epoll set holding the two below
    UniqueFD inotify_;  // the providers folder
    UniqueFD ended_;    // an eventfd: connection ends
};

}  // namespace platform::cmio
