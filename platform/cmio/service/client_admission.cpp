#include "platform/cmio/service/client_admission.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "platform/cmio/service/provider_service.h"
#include "platform/cmio/service/service_connection.h"
#include "platform/log/log.h"

namespace platform::cmio {

namespace {

const log::Logger& admissionLog() {
    static const log::Logger logger("platform.cmio", "service");
    return logger;
}

}  // namespace

ClientAdmission::ClientAdmission(ProviderService& service, UniqueFD listener)
    : service_(service),
      listener_(std::move(listener)),
      reserveFd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
      helloTimer_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

void ClientAdmission::watch(wire::IoLoop& loop) {
    std::weak_ptr<ProviderService> weak = service_.weak_from_this();
    loop.watch(listener_.get(), EPOLLIN, [weak](std::uint32_t) {
        if (auto service = weak.lock()) {
            service->admission_->onAccept();
        }
    });
    if (helloTimer_) {
        loop.watch(helloTimer_.get(), EPOLLIN, [weak](std::uint32_t) {
            if (auto service = weak.lock()) {
                service->admission_->onHelloTimer();
            }
        });
    }
}

void ClientAdmission::unwatch(wire::IoLoop& loop) {
    loop.unwatch(listener_.get());
    if (helloTimer_) {
        loop.unwatch(helloTimer_.get());
    }
}

void ClientAdmission::onAccept() {
    for (;;) {
        UniqueFD fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            if (errno == EMFILE || errno == ENFILE) {
                // Out of fds: take the waiting connection with the reserve fd
                // and close it, or the listener would wake this loop forever.
                if (!reserveFd_) {
                    return;
                }
                reserveFd_.reset();
                UniqueFD refused(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                const bool tookOne = refused.isValid();
                refused.reset();
                reserveFd_ = UniqueFD(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                admissionLog().error("refused a client: this process has no file descriptors left");
                if (!tookOne) {
                    return;
                }
                continue;
            }
            return;
        }
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            credentials.uid != ::getuid()) {
            admissionLog().error("refused a client of uid %u: only uid %u may use this camera",
                                 static_cast<unsigned>(credentials.uid),
                                 static_cast<unsigned>(::getuid()));
            std::lock_guard lock(service_.mutex_);
            service_.statistics_.clientsRefused += 1;
            continue;
        }
        std::shared_ptr<ServiceConnection> oldestWaiting;
        {
            std::lock_guard lock(service_.mutex_);
            // Room for a newcomer among those yet to say hello: the one
            // that has waited longest (the lowest id) gives way.
            std::size_t waiting = 0;
            for (const auto& [id, c] : service_.connections_) {
                if (!c->client && !c->closing) {
                    waiting += 1;
                    if (!oldestWaiting) {
                        oldestWaiting = c;
                    }
                }
            }
            if (waiting < ProviderService::kMaxWaitingForHello) {
                oldestWaiting.reset();
            }
        }
        service_.adopt(std::move(fd), credentials.pid, credentials.uid,
                       std::chrono::steady_clock::now() + ProviderService::kHelloDeadline);
        if (oldestWaiting) {
            service_.disconnect(oldestWaiting,
                                "no hello yet, and a newer connection needs its room");
        }
        armHelloTimer();
    }
}

OSStatus ClientAdmission::roomForClient(std::string* refusal) {
    std::size_t clients = 0;
    {
        std::lock_guard lock(service_.mutex_);
        for (const auto& [id, c] : service_.connections_) {
            clients += c->client && !c->closing ? 1 : 0;
        }
        if (clients < ProviderService::kMaxClients) {
            return kNoErr;
        }
        service_.statistics_.clientsRefused += 1;
    }
    admissionLog().error("refused a client: %zu clients are connected already",
                         ProviderService::kMaxClients);
    *refusal = "the camera serves " + std::to_string(ProviderService::kMaxClients) +
               " clients already; try again once one of them has ended";
    return status::kTooManyClients;
}

void ClientAdmission::armHelloTimer() {
    if (!helloTimer_) {
        return;
    }
    std::optional<std::chrono::steady_clock::time_point> next;
    {
        std::lock_guard lock(service_.mutex_);
        for (const auto& [id, c] : service_.connections_) {
            if (!c->client && !c->closing && (!next || c->helloDeadline < *next)) {
                next = c->helloDeadline;
            }
        }
    }
    itimerspec when{};
    if (next) {
        // steady_clock is CLOCK_MONOTONIC; 0 would disarm, so at least 1 ns.
        const auto ns = std::max<std::int64_t>(
            1,
            std::chrono::duration_cast<std::chrono::nanoseconds>(next->time_since_epoch()).count());
        when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    ::timerfd_settime(helloTimer_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void ClientAdmission::onHelloTimer() {
    std::uint64_t expirations = 0;
    while (::read(helloTimer_.get(), &expirations, sizeof expirations) > 0) {
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<ServiceConnection>> overdue;
    {
        std::lock_guard lock(service_.mutex_);
        for (const auto& [id, c] : service_.connections_) {
            if (!c->client && !c->closing && c->helloDeadline <= now) {
                overdue.push_back(c);
            }
        }
        service_.statistics_.clientsDropped += overdue.size();
    }
    for (const auto& c : overdue) {
        service_.disconnect(c, "no hello in time", status::kTimedOut);
    }
    armHelloTimer();
}

}  // namespace platform::cmio
