// One forwarded frame's work in the camera service, with nobody sleeping.
//
// The real ProviderService runs in this process (the tests' fake provider:
// one device, a source stream and a sink stream) with real sockets; a feeder
// and N viewers are raw peers with frame channels, as the client library
// connects. One iteration is one whole frame on the hot path:
//
//   the feeder enqueues one of its two registered buffers on its frame
//   channel -> the sink is consumed on this thread (which reads the
//   channels) -> the frame is sent to the N viewers -> each viewer receives
//   it, imports it and drops it (its release goes on its frame channel, read
//   at the next consume) -> the feeder reads what the service sent it (the
//   "taken" notice and the release of the previous frame's buffer).
//
// Every message is already waiting when it is read, so no thread sleeps and
// no timer fires: what is left is the work. BM_Frame times the whole frame
// (wall, and the CPU of the whole process, the service's IO thread
// included); BM_ServiceCalls times only the two calls the camera makes per
// frame (consume and sendSampleBuffer, and dropping its reference).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/cmio_service/service_fixture.h"

namespace {

using namespace cmio_service_test;
using cmio_test::Descriptor;
using wire::MessageType;

// The tests' in-process service, set up and torn down outside gtest.
class Harness final : public ServiceTest {
public:
    Harness() = default;
    ~Harness() override { finish(); }
    void TestBody() override {}

    // Starts the service, a feeder running the sink stream and `viewers`
    // viewers running the source stream, and registers the feeder's two
    // buffers with two frames. Empty on success, else what failed.
    std::string start(int viewers) {
        SetUp();
        if (HasFailure() || !service_) {
            return "the service did not start";
        }
        feeder_ = std::make_unique<Peer>(path());
        const std::uint64_t feederID = feeder_->helloWithFrameChannel();
        if (feederID == 0 || feeder_->request(MessageType::startStream,
                                              Bytes().u32(kSinkIndex).v) != platform::kNoErr) {
            return "the feeder could not start the sink stream";
        }
        client_ = providerSource_.client(feederID);
        if (!client_) {
            return "the provider never saw the feeder";
        }
        for (int i = 0; i < viewers; ++i) {
            auto viewer = std::make_unique<Peer>(path());
            if (viewer->helloWithFrameChannel() == 0 ||
                viewer->request(MessageType::startStream, Bytes().u32(kSourceIndex).v) !=
                    platform::kNoErr) {
                return "a viewer could not start the source stream";
            }
            viewers_.push_back(std::move(viewer));
        }
        for (std::uint64_t id : {kFirstBuffer, kSecondBuffer}) {
            Descriptor d;
            d.id = id;
            d.isNew = 0;
            enqueueBodies_.push_back(Bytes().u32(kSinkIndex).raw(d.bytes()).v);
        }
        // Two frames register the buffers (each with its memfd); a few more
        // reach the steady state.
        for (int i = 0; i < 6; ++i) {
            if (!frame(nullptr)) {
                return error_;
            }
        }
        return HasFailure() ? "a check failed while warming up" : "";
    }

    // One frame; `serviceTime` (when given) gets the time spent in the
    // camera's two calls. False (and error()) when anything went wrong.
    bool frame(std::chrono::nanoseconds* serviceTime) {
        const std::uint64_t id = (frames_ % 2 == 0) ? kFirstBuffer : kSecondBuffer;
        const bool isNew = frames_ < 2;
        bool sent;
        if (isNew) {
            Descriptor d;
            d.id = id;
            d.isNew = 1;
            UniqueFD memfd =
                cmio_test::makeMemfd(cmio_test::defaultLayout().dataSize, cmio_test::kGoodSeals, 0);
            sent = feeder_->sendOnChannel(MessageType::sinkEnqueue,
                                          Bytes().u32(kSinkIndex).raw(d.bytes()).v, {memfd.get()});
        } else {
            sent = feeder_->sendOnChannel(MessageType::sinkEnqueue, enqueueBodies_[id - 1]);
        }
        if (!sent) {
            return fail("the feeder could not enqueue");
        }

        // The camera's side: consume the sink, send to the source stream.
        const auto start = std::chrono::steady_clock::now();
        media::CMSampleBufferRef taken;
        sink_->consumeSampleBufferFromClient(
            client_,
            [&taken](media::CMSampleBufferRef sample, std::uint64_t, cmio::StreamDiscontinuityFlags,
                     bool, std::optional<foundation::Error>) { taken = std::move(sample); });
        if (!taken) {
            return fail("the consume found no buffer");
        }
        source_->sendSampleBuffer(taken, 0, frames_);
        taken.reset();
        if (serviceTime != nullptr) {
            *serviceTime = std::chrono::steady_clock::now() - start;
        }

        // Each viewer takes the frame and lets it go at once.
        for (auto& viewer : viewers_) {
            if (!viewer->frame()) {
                return fail("a viewer got no frame");
            }
        }
        // The feeder hears of the previous frame's buffer (every viewer let
        // go of it, read at this consume) and that this one was taken.
        if (previous_ && !feederGets(MessageType::releaseBuffer, *previous_)) {
            return fail("the feeder did not get its buffer back");
        }
        if (!feederGets(MessageType::sinkConsumed, id)) {
            return fail("the feeder heard nothing of the consume");
        }
        previous_ = id;
        frames_ += 1;
        return true;
    }

    const std::string& error() const { return error_; }
    std::uint64_t framesDropped() const { return service_->statistics().framesDropped; }

private:
    static constexpr std::uint64_t kFirstBuffer = 1;
    static constexpr std::uint64_t kSecondBuffer = 2;

    bool fail(std::string text) {
        error_ = std::move(text);
        return false;
    }

    bool feederGets(MessageType type, std::uint64_t bufferID) {
        const auto m = feeder_->take(type);
        if (!m) {
            return false;
        }
        wire::MessageReader r(*m);
        if (type == MessageType::sinkConsumed && r.u32() != kSinkIndex) {
            return false;
        }
        return r.u64() == bufferID;
    }

    void finish() {
        if (service_) {
            TearDown();
        }
        viewers_.clear();
        feeder_.reset();
    }

    std::unique_ptr<Peer> feeder_;
    std::vector<std::unique_ptr<Peer>> viewers_;
    cmio::ExtensionClientRef client_;
    std::vector<std::vector<std::uint8_t>> enqueueBodies_;
    std::optional<std::uint64_t> previous_;
    std::uint64_t frames_ = 0;
    std::string error_;
};

// Starts the harness with the benchmark's viewer count; a failure skips it.
bool startOrSkip(Harness& harness, benchmark::State& state) {
    const std::string failed = harness.start(static_cast<int>(state.range(0)));
    if (!failed.empty()) {
        state.SkipWithError(failed.c_str());
    }
    return failed.empty();
}

void BM_Frame(benchmark::State& state) {
    Harness harness;
    if (!startOrSkip(harness, state)) {
        return;
    }
    for (auto _ : state) {
        if (!harness.frame(nullptr)) {
            state.SkipWithError(harness.error().c_str());
            break;
        }
    }
    state.counters["dropped"] = static_cast<double>(harness.framesDropped());
}
BENCHMARK(BM_Frame)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->MeasureProcessCPUTime();

void BM_ServiceCalls(benchmark::State& state) {
    Harness harness;
    if (!startOrSkip(harness, state)) {
        return;
    }
    for (auto _ : state) {
        std::chrono::nanoseconds spent{};
        if (!harness.frame(&spent)) {
            state.SkipWithError(harness.error().c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(spent).count());
    }
    state.counters["dropped"] = static_cast<double>(harness.framesDropped());
}
BENCHMARK(BM_ServiceCalls)->Arg(1)->Arg(4)->Arg(16)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
