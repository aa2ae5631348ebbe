#include "platform/cmio/service/frame_fan_out.h"

#include <memory>
#include <vector>

#include "platform/cmio/service/connection_closer.h"
#include "platform/cmio/service/connections.h"
#include "platform/cmio/service/provider_service.h"
#include "platform/cmio/service/service_connection.h"
#include "platform/cmio/service/sink_intake.h"
#include "platform/cmio/wire/messages.h"

namespace platform::cmio {

using wire::IoResult;
using wire::MessageWriter;
using wire::Wait;

void FrameFanOut::send(std::uint32_t index, const media::CMSampleBufferRef& sampleBuffer,
                       StreamDiscontinuityFlags discontinuity,
                       std::uint64_t hostTimeInNanoseconds) {
    // Releases the clients sent since the last frame: their room for this one.
    // Right after a consume's read (a forwarded frame) there is nothing new.
    intake_.drainUnlessFresh();
    std::vector<std::shared_ptr<ServiceConnection>> toDrop;
    {
        std::lock_guard lock(connections_.mutex());
        Connections::Statistics& statistics = connections_.counters();
        for (auto& entry : connections_.map()) {
            // A plain reference, not a structured binding: the lambda below
            // captures it.
            auto& c = entry.second;
            if (c->closing || c->startedStreams.count(index) == 0) {
                continue;
            }
            auto dropped = [&] {
                c->framesDropped += 1;
                statistics.framesDropped += 1;
                if (++c->consecutiveDrops > ProviderService::kMaxConsecutiveDrops) {
                    c->closing = true;
                    toDrop.push_back(c);
                }
            };
            if (!c->exporter.canSend()) {
                // It keeps every buffer it got: no more until it gives some
                // back, and if that lasts it is dropped like a client that
                // stops reading (its holds would starve the feeder's pool).
                dropped();
                continue;
            }
            if (++c->framesSinceSweep >= kForgetSweepInterval) {
                c->framesSinceSweep = 0;
                c->exporter.sendForgotten(c->socket);
            }
            MessageWriter w = wire::encode(
                wire::Frame{index, discontinuity, hostTimeInNanoseconds, c->framesDropped});
            c->exporter.write(w, sampleBuffer);
            switch (c->socket.sendMessage(w, Wait::dontWait)) {
                case IoResult::ok:
                    c->exporter.commit(sampleBuffer);
                    c->consecutiveDrops = 0;
                    statistics.framesSent += 1;
                    statistics.fdsSent += w.borrowedFds().size();
                    break;
                case IoResult::wouldBlock:
                    dropped();
                    break;
                default:
                    c->closing = true;
                    toDrop.push_back(c);
                    break;
            }
        }
        statistics.clientsDropped += toDrop.size();
    }
    const auto closer = closer_.lock();
    for (auto& c : toDrop) {
        if (closer) {
            closer->disconnect(c,
                               "the camera dropped this client because it stopped reading frames",
                               status::kClientDropped);
        }
    }
}

}  // namespace platform::cmio
