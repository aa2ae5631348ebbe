/*
 * Builds each watch as an epoll set over two sources: an inotify watch on the providers folder and
 * an eventfd that providerConnectionEnded() bumps. A process-wide list of the eventfds of live
 * watches, guarded by one mutex, ties the two sides together: create() adds a watch's eventfd as
 * its last step, and the destructor takes it out. readChanges() drains both sources and folds what
 * it read into a single Change, with folderGone outranking changed.
 */
#include "platform/cmio/client/providers_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/cmio/wire/runtime_dir.h"

namespace platform::cmio {

namespace {

// The eventfds of this process's watches, for providerConnectionEnded().
std::mutex& watchesMutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<int>& endListeners() {
    // Allocated once and never freed, so the list is not destroyed with other statics and stays
    // usable by a watch destructor or providerConnectionEnded() running late in process exit.
    static auto* listeners = new std::vector<int>;  // lives until the process ends
    return *listeners;
}

// Level-triggered readability only; the fd is kept in the event data, and any epoll_ctl failure
// comes back as false.
bool addToEpoll(int epoll, int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

std::unique_ptr<ProvidersWatch> ProvidersWatch::create(OSStatus* status) {
    *status = wire::ensureProvidersDirectory();
    if (*status != kNoErr) {
        return nullptr;
    }
    UniqueFD epoll(::epoll_create1(EPOLL_CLOEXEC));
    UniqueFD inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    UniqueFD ended(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    // Any of the three failing is reported as an allocation failure; the descriptors that did open
    // are closed as their UniqueFDs leave scope.
    if (!epoll || !inotify || !ended) {
        *status = status::kAllocationFailed;
        return nullptr;
    }
    // A socket is bound (created), renamed in or out, or unlinked; the
    // folder itself removed or moved away.
    constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    // IN_ONLYDIR makes the watch fail when the path is not a directory; that failure and either
    // epoll registration failure are all reported as permission denied.
    if (::inotify_add_watch(inotify.get(), wire::providersDirectory().c_str(), kEvents) < 0 ||
        !addToEpoll(epoll.get(), inotify.get()) || !addToEpoll(epoll.get(), ended.get())) {
        *status = status::kPermissionDenied;
        return nullptr;
    }
    std::unique_ptr<ProvidersWatch> watch(new ProvidersWatch(std::move(epoll)));
    watch->inotify_ = std::move(inotify);
    watch->ended_ = std::move(ended);
    // The eventfd is registered only after the watch is fully built, so providerConnectionEnded()
    // cannot write to a half-made watch.
    std::lock_guard lock(watchesMutex());
    endListeners().push_back(watch->ended_.get());
    return watch;
}

ProvidersWatch::~ProvidersWatch() {
    std::lock_guard lock(watchesMutex());
    auto& listeners = endListeners();
    listeners.erase(std::remove(listeners.begin(), listeners.end(), ended_.get()), listeners.end());
}

ProvidersWatch::Change ProvidersWatch::readChanges() {
    Change change = Change::none;
    std::uint64_t count = 0;
    // An eventfd read returns the summed count and resets it to zero; with nothing pending the
    // nonblocking read fails and change stays none.
    if (::read(ended_.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
        change = Change::changed;
    }
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
        // The inotify descriptor is nonblocking, so once drained the read returns -1 and the loop
        // ends.
        if (n <= 0) {
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // IN_IGNORED arrives when the kernel drops the watch, as it does after the folder
            // goes; the return leaves later records unread.
            if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                return Change::folderGone;
            }
            change = Change::changed;
            // Each record is the fixed header plus len bytes of padded name: a record with len 16
            // moves at forward by sizeof(inotify_event) + 16.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return change;
}

void ProvidersWatch::providerConnectionEnded() {
    const std::uint64_t one = 1;
    // Writing under the mutex keeps a watch from closing its eventfd while it is being written to.
    std::lock_guard lock(watchesMutex());
    for (const int fd : endListeners()) {
        // A full counter already says "changed".
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    }
}

}  // namespace platform::cmio
