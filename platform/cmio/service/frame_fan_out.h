#pragma once

#include <cstdint>

#include "platform/cmio/extension/extension_stream.h"
#include "platform/media/sample_buffer.h"

namespace platform::cmio {

class ProviderService;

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

    explicit FrameFanOut(ProviderService& service) : service_(service) {}

    void send(std::uint32_t index, const media::CMSampleBufferRef& sampleBuffer,
              StreamDiscontinuityFlags discontinuity, std::uint64_t hostTimeInNanoseconds);

private:
    ProviderService& service_;
};

}  // namespace platform::cmio
