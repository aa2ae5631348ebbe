// orvik-test-provider: publishes cameras described on the command line through
// the platform's real camera service, for tests of the programs that look
// cameras up and feed or capture them.
//
//   orvik-test-provider [--provider-id ID] [--refuse-start] [--sink-queue-size N]
//                       --device "uid=...;name=...;streams=A:source,B:sink" ...
//
// --provider-id (or --id) names the socket <runtime dir>/providers/<ID>.sock;
// run each provider of one test under its own ID. --refuse-start makes every
// stream refuse to start, with an error. --sink-queue-size makes sink streams
// report that buffer queue size (without it they report none). --device may be
// repeated; devices are published in the order given (see device_description.h
// for the form). Nothing streams: sources send no frames, sinks consume none.
//
// Standard output carries one tab-separated line per event (event_log.h):
// "ready <socket path>" once the socket takes clients, then "connect",
// "disconnect", "start", "stop" and "refused" lines. Runs until SIGTERM or
// SIGINT, then removes its socket and exits with 0. Bad arguments exit with 2,
// a socket it cannot publish with 1.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cmio/service/provider_service.h"
#include "platform/cmio/wire/runtime_dir.h"
#include "platform/dispatch/queue.h"
#include "platform/media/status.h"
#include "tests/support/test_provider/device_description.h"
#include "tests/support/test_provider/event_log.h"
#include "tests/support/test_provider/test_device_source.h"
#include "tests/support/test_provider/test_provider_source.h"

namespace {

constexpr const char* kUsage =
    "usage: orvik-test-provider [--provider-id ID] [--refuse-start] [--sink-queue-size N]\n"
    "                           --device \"uid=...;name=...;streams=Name:source,Name:sink\" ...\n";

struct Options {
    std::string providerID = "org.quorvane.tests.provider";
    std::vector<DeviceDescription> devices;
    TestStreamSource::Behaviour behaviour;
};

[[noreturn]] void usageError(const std::string& reason) {
    std::fprintf(stderr, "orvik-test-provider: %s\n%s", reason.c_str(), kUsage);
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usageError(argument + " needs a value");
            }
            return argv[++i];
        };
        if (argument == "--device") {
            std::string error;
            std::optional<DeviceDescription> device = DeviceDescription::parse(value(), &error);
            if (!device) {
                usageError("--device: " + error);
            }
            options.devices.push_back(std::move(*device));
        } else if (argument == "--provider-id" || argument == "--id") {
            options.providerID = value();
            if (options.providerID.empty() || options.providerID.find('/') != std::string::npos) {
                usageError("the provider id must be a non-empty file name");
            }
        } else if (argument == "--refuse-start") {
            options.behaviour.refuseStart = true;
        } else if (argument == "--sink-queue-size") {
            const std::string text = value();
            char* end = nullptr;
            const long long size = std::strtoll(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || size < 0) {
                usageError("--sink-queue-size needs a count");
            }
            options.behaviour.sinkQueueSize = size;
        } else if (argument == "--help" || argument == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else {
            usageError("unknown argument " + argument);
        }
    }
    return options;
}

// An identifier for a device whose uid text is not a UUID: stable for the
// provider id and position, so a rerun publishes the same camera.
platform::foundation::Uuid madeUpDeviceID(const std::string& providerID, std::size_t index) {
    const std::size_t hash = std::hash<std::string>{}(providerID);
    platform::foundation::Uuid::Bytes bytes{};
    for (std::size_t i = 0; i < sizeof hash && i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(hash >> (8 * i));
    }
    bytes[8] = static_cast<std::uint8_t>(index >> 8);
    bytes[9] = static_cast<std::uint8_t>(index);
    return platform::foundation::Uuid(bytes);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);

    // Blocked before any thread exists, so every thread inherits the mask and
    // only the waiter below sees the signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A test that stopped reading our output must not kill us mid-request.
    signal(SIGPIPE, SIG_IGN);

    TestProviderSource providerSource;
    std::vector<std::unique_ptr<TestDeviceSource>> deviceSources;
    for (std::size_t i = 0; i < options.devices.size(); ++i) {
        const DeviceDescription& description = options.devices[i];
        std::optional<platform::foundation::Uuid> deviceID;
        if (description.uid) {
            deviceID = platform::foundation::Uuid::fromString(*description.uid);
        }
        auto source = std::make_unique<TestDeviceSource>(
            description, deviceID.value_or(madeUpDeviceID(options.providerID, i)),
            options.behaviour);
        platform::foundation::Error error;
        if (!providerSource.provider()->addDevice(source->device(), &error)) {
            usageError("--device: " + error.localizedDescription);
        }
        deviceSources.push_back(std::move(source));
    }

    if (const platform::OSStatus status = platform::cmio::wire::ensureProvidersDirectory();
        status != platform::kNoErr) {
        std::fprintf(stderr, "orvik-test-provider: cannot use %s: %s\n",
                     platform::cmio::wire::providersDirectory().c_str(),
                     platform::statusText(status));
        return 1;
    }
    const std::string socketPath = platform::cmio::wire::providerSocketPath(options.providerID);
    std::shared_ptr<platform::cmio::ProviderService> service;
    if (const platform::OSStatus status =
            platform::cmio::ProviderService::start(providerSource.provider(), socketPath, &service);
        status != platform::kNoErr) {
        std::fprintf(stderr, "orvik-test-provider: cannot publish on %s: %s\n", socketPath.c_str(),
                     platform::statusText(status));
        return 1;
    }

    std::thread signalWaiter([stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        platform::dispatch::stopMain();
    });
    EventLog::write({"ready", socketPath});
    platform::dispatch::runMain();
    signalWaiter.join();

    // The streams hold the service as their transport: shut it down to break
    // that cycle and remove the socket before the sources go.
    service->shutdown();
    service.reset();
    EventLog::write({"exit"});
    return 0;
}
