/*
 * Implements the stream transport for tests by recording what would be delivered: each sample the
 * device sends, each consume request with its completion, and each scheduled-output notice. The
 * overrides can run on the device's queue while the test reads from its own thread, so one mutex
 * guards all three lists. Each take method returns its list and leaves it empty. A consume request
 * is answered only when the test calls the completion it took.
 */
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmio/extension/extension_stream.h"

// Stands in for the camera service in tests of the extension's classes: records
// what the device sends and holds consume requests until the test answers them.
class RecordingTransport : public platform::cmio::StreamTransport {
public:
    struct Sent {
        platform::media::CMSampleBufferRef sample;
        std::uint32_t discontinuity;
        std::uint64_t hostTime;
    };
    // The completion is stored untouched; calling it is the only way the device learns a consume
    // result.
    struct Request {
        platform::cmio::ExtensionClientRef client;
        platform::cmio::ConsumeCompletion completion;
    };

    void sendSampleBuffer(const platform::cmio::ExtensionStream&,
                          const platform::media::CMSampleBufferRef& sample,
                          std::uint32_t discontinuity, std::uint64_t hostTime) override {
        std::lock_guard lock(mutex_);
        sent_.push_back({sample, discontinuity, hostTime});
    }
    void consumeSampleBuffer(const platform::cmio::ExtensionStream&,
                             const platform::cmio::ExtensionClientRef& client,
                             platform::cmio::ConsumeCompletion completion) override {
        std::lock_guard lock(mutex_);
        requests_.push_back({client, std::move(completion)});
    }
    void scheduledOutputChanged(const platform::cmio::ExtensionStream&,
                                const platform::cmio::ExtensionScheduledOutput& output) override {
        std::lock_guard lock(mutex_);
        outputs_.push_back(output);
    }

    std::vector<Sent> takeSent() {
        std::lock_guard lock(mutex_);
        return std::exchange(sent_, {});
    }
    std::vector<Request> takeRequests() {
        std::lock_guard lock(mutex_);
        return std::exchange(requests_, {});
    }
    std::vector<platform::cmio::ExtensionScheduledOutput> takeOutputs() {
        std::lock_guard lock(mutex_);
        return std::exchange(outputs_, {});
    }

private:
    std::mutex mutex_;
    std::vector<Sent> sent_;
    std::vector<Request> requests_;
    std::vector<platform::cmio::ExtensionScheduledOutput> outputs_;
};
