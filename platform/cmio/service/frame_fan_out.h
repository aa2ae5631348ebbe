#pragma once

#include <cstdint>
#include <memory>

#include "platform/cmio/extension/extension_stream.h"
#include "platform/media/sample_buffer.h"

namespace platform::cmio {

class ConnectionCloser;
class Connections;
class SinkIntake;

// A source stream's frame to every client that runs the stream. Sends never block: a client that
// cannot take a frame loses it (counted), one that holds kMaxHoldsPerClient buffers gets none until
// it gives some back, and one that loses more than kMaxConsecutiveDrops in a row is dropped with a
// goodbye that says why.
//
// Thread rules: send runs on the extension's queue that sends the frame;
// callable from any thread.
class FrameFanOut {
public:
    // Frames between two sweeps for buffers whose memory is gone.
    static constexpr std::uint64_t kForgetSweepInterval = 30;

    // The intake's frame channels are read before a frame goes out.
    FrameFanOut(Connections& connections, SinkIntake& intake,
                std::weak_ptr<ConnectionCloser> closer)
        : connections_(connections), intake_(intake), closer_(std::move(closer)) {}

    void send(std::uint32_t index, const media::CMSampleBufferRef& sampleBuffer,
              StreamDiscontinuityFlags discontinuity, std::uint64_t hostTimeInNanoseconds);

private:
    Connections& connections_;
    SinkIntake& intake_;
    const std::weak_ptr<ConnectionCloser> closer_;
};

}  // namespace platform::cmio
