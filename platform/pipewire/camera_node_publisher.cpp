/*
 * Runs a set of camera nodes on a PipeWire thread loop of its own and keeps them published across
 * PipeWire outages. create() builds one CameraNode per description, then the loop, context, a
 * frame event and a retry timer, and starts the thread; start() makes the first connection.
 * sendFrame() hands a frame to a node and wakes the loop, whose onFrames lets every node write its
 * newest frame. A broken connection or a lost node arms the retry timer, and onRetry reconnects
 * the whole core or only the lost nodes, with the wait doubling up to kLongestRetry. Streaming
 * changes reach the delegate on its own queue, never on the PipeWire thread.
 */
#include "platform/pipewire/camera_node_publisher.h"

#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/log/log.h"

namespace platform::pipewire {

namespace {

// Built on first use and shared by every publisher.
const log::Logger& publisherLog() {
    static const log::Logger logger("platform.pipewire", "pipewire");
    return logger;
}

}  // namespace

// Any failure returns nullptr, and the partly built publisher is destroyed then; its destructor
// checks each handle for null before releasing it.
std::unique_ptr<CameraNodePublisher> CameraNodePublisher::create(
    std::vector<CameraNodeDescription> nodes, std::shared_ptr<CameraNodeDelegate> delegate) {
    const PipeWireLibrary* pw = PipeWireLibrary::load();
    if (pw == nullptr || !delegate) {
        return nullptr;
    }
    std::unique_ptr<CameraNodePublisher> publisher(
        new CameraNodePublisher(*pw, std::move(delegate)));
    CameraNodePublisher& p = *publisher;
    // A node's index is its position in nodes_, which nodeStreamingChanged, nodeLost and
    // nodesLost_ rely on.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        p.nodes_.push_back(std::make_unique<CameraNode>(*pw, i, std::move(nodes[i]),
                                                        static_cast<CameraNode::Listener&>(p)));
    }
    p.threadLoop_ = pw->threadLoopNew("orvik-pipewire", nullptr);
    if (p.threadLoop_ == nullptr) {
        publisherLog().error("PipeWire cameras are off: no PipeWire loop (%s)",
                             std::strerror(errno));
        return nullptr;
    }
    p.loop_ = pw->threadLoopGetLoop(p.threadLoop_);
    p.context_ = pw->contextNew(p.loop_, nullptr, 0);
    if (p.context_ == nullptr) {
        publisherLog().error("PipeWire cameras are off: no PipeWire context (%s)",
                             std::strerror(errno));
        return nullptr;
    }
    // The event is signalled by sendFrame from any thread; the timer serves both full reconnects
    // and single lost nodes.
    p.frameEvent_ = pw_loop_add_event(p.loop_, &CameraNodePublisher::onFrames, &p);
    p.retryTimer_ = pw_loop_add_timer(p.loop_, &CameraNodePublisher::onRetry, &p);
    if (p.frameEvent_ == nullptr || p.retryTimer_ == nullptr) {
        publisherLog().error("PipeWire cameras are off: no loop sources (%s)",
                             std::strerror(errno));
        return nullptr;
    }
    // From here on callbacks run on the loop's thread, so any later work from another thread must
    // hold the loop's lock.
    if (pw->threadLoopStart(p.threadLoop_) < 0) {
        publisherLog().error("PipeWire cameras are off: the PipeWire thread did not start");
        return nullptr;
    }
    return publisher;
}

// The lock is needed because the loop thread already runs and connectCore shares state with its
// callbacks; started_ makes a second start() do nothing.
void CameraNodePublisher::start() {
    pw_.threadLoopLock(threadLoop_);
    if (!started_) {
        started_ = true;
        connectCore();
    }
    pw_.threadLoopUnlock(threadLoop_);
}

CameraNodePublisher::CameraNodePublisher(const PipeWireLibrary& pw,
                                         std::shared_ptr<CameraNodeDelegate> delegate)
    : pw_(pw),
      delegate_(std::move(delegate)),
      delegateQueue_(dispatch::Queue::create("pipewire.nodes")) {}

CameraNodePublisher::~CameraNodePublisher() {
    if (threadLoop_ != nullptr) {
        // Stopped first: after this no PipeWire callback runs, and what is
        // left is torn down on this thread.
        pw_.threadLoopStop(threadLoop_);
    }
    teardownCore();  // streaming nodes report their stop to the delegate
    // The sources belong to loop_, so they go before the context and the thread loop that provides
    // loop_.
    if (loop_ != nullptr) {
        if (frameEvent_ != nullptr) {
            pw_loop_destroy_source(loop_, frameEvent_);
        }
        if (retryTimer_ != nullptr) {
            pw_loop_destroy_source(loop_, retryTimer_);
        }
    }
    if (context_ != nullptr) {
        pw_.contextDestroy(context_);
    }
    if (threadLoop_ != nullptr) {
        pw_.threadLoopDestroy(threadLoop_);
    }
    nodes_.clear();
    delegateQueue_.reset();  // waits for the stops just posted
}

// Callable from any thread; an out-of-range node is ignored. The loop is woken only when the node
// kept the frame, so nothing is signalled while nobody streams.
void CameraNodePublisher::sendFrame(std::size_t node, const media::CMSampleBufferRef& sample) {
    if (node < nodes_.size() && nodes_[node]->offer(sample)) {
        pw_loop_signal_event(loop_, frameEvent_);
    }
}

bool CameraNodePublisher::isStreaming(std::size_t node) const {
    return node < nodes_.size() && nodes_[node]->isStreaming();
}

CameraNode::Statistics CameraNodePublisher::statistics(std::size_t node) const {
    return node < nodes_.size() ? nodes_[node]->statistics() : CameraNode::Statistics{};
}

// Runs on the PipeWire thread; the call is posted so the delegate never runs there, and the
// captured shared_ptr keeps the delegate alive until the block runs, even after the publisher has
// gone.
void CameraNodePublisher::nodeStreamingChanged(std::size_t index, bool streaming) {
    publisherLog().info("camera node %s: %s", nodes_[index]->description().nodeName.c_str(),
                        streaming
                            ? "a consumer streams: the camera's stream starts for it"
                            : "no consumer streams any more: the camera's stream stops for it");
    std::shared_ptr<CameraNodeDelegate> delegate = delegate_;
    delegateQueue_->async([delegate, index, streaming] {
        if (streaming) {
            delegate->cameraNodeStartedStreaming(index);
        } else {
            delegate->cameraNodeStoppedStreaming(index);
        }
    });
}

// When the whole connection is lost or absent, the reconnect connects every node anyway, so
// nothing is marked here.
void CameraNodePublisher::nodeLost(std::size_t index) {
    if (connectionLost_ || core_ == nullptr) {
        return;  // the whole connection is made again
    }
    publisherLog().info("camera node %s went: it is published again",
                        nodes_[index]->description().nodeName.c_str());
    // nodesLost_ grows on first use; onRetry clears each flag it handles.
    nodesLost_.resize(nodes_.size(), false);
    nodesLost_[index] = true;
    // Not from inside the stream's own callback: from the timer.
    retryAfter(backoff_);
    // The backoff is shared with connection retries and goes back to kFirstRetry only after a
    // successful connectCore.
    backoff_ = std::min(backoff_ * 2, kLongestRetry);
}

void CameraNodePublisher::connectCore() {
    core_ = pw_.contextConnect(context_, nullptr, 0);
    // A refused connection is logged once per outage, and the timer retries with a growing wait.
    if (core_ == nullptr) {
        if (!outageLogged_) {
            outageLogged_ = true;
            publisherLog().info(
                "PipeWire is not reachable (%s): camera nodes are published once it is",
                std::strerror(errno));
        }
        retryAfter(backoff_);
        backoff_ = std::min(backoff_ * 2, kLongestRetry);
        return;
    }
    outageLogged_ = false;
    backoff_ = kFirstRetry;
    connectionLost_ = false;
    connections_ += 1;
    // One event table serves every connection; its listener is removed in teardownCore before the
    // core is disconnected.
    static const pw_core_events events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.error = &CameraNodePublisher::onCoreError;
        return e;
    }();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"  // PipeWire's method-call macro
    pw_core_add_listener(core_, &coreListener_, &events, this);
#pragma GCC diagnostic pop
    // A node that PipeWire refuses is only left out of the count here; it is not retried until the
    // next full reconnect.
    std::size_t published = 0;
    for (auto& node : nodes_) {
        published += node->connect(core_) ? 1 : 0;
    }
    publisherLog().info("connected to PipeWire: %zu camera node%s published", published,
                        published == 1 ? "" : "s");
}

void CameraNodePublisher::teardownCore() {
    for (auto& node : nodes_) {
        node->disconnect();
    }
    if (core_ != nullptr) {
        spa_hook_remove(&coreListener_);
        pw_.coreDisconnect(core_);
        core_ = nullptr;
    }
}

// Arms a one-shot timer relative to now; for example 1500000000 ns becomes {1 s, 500000000 ns}.
void CameraNodePublisher::retryAfter(std::chrono::nanoseconds delay) {
    // A zero time would disarm the timer.
    const auto ns = std::max<std::int64_t>(delay.count(), 1);
    timespec value{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pw_loop_update_timer(loop_, retryTimer_, &value, nullptr, false);
}

void CameraNodePublisher::onCoreError(void* data, std::uint32_t id, int, int res,
                                      const char* message) {
    auto* self = static_cast<CameraNodePublisher*>(data);
    // EPIPE on the core object means the connection itself broke; only its first report arms the
    // timer, and any other error is only logged.
    if (id == PW_ID_CORE && res == -EPIPE) {
        if (!self->connectionLost_) {
            self->connectionLost_ = true;
            publisherLog().info(
                "PipeWire went away: camera nodes are published again once it is back");
            // Not from inside the core's own callback: from the timer.
            self->retryAfter(std::chrono::nanoseconds(0));
        }
        return;
    }
    publisherLog().error("PipeWire reported an error on object %u: %s (%s)", id,
                         message != nullptr ? message : "", spa_strerror(res));
}

// On the loop thread: a broken core is torn down first, so streaming nodes report their stop, and
// outageLogged_ keeps a failing reconnect from logging the outage a second time.
void CameraNodePublisher::onRetry(void* data, std::uint64_t) {
    auto* self = static_cast<CameraNodePublisher*>(data);
    if (self->core_ != nullptr && self->connectionLost_) {
        self->teardownCore();
        self->outageLogged_ = true;  // said already
    }
    // A fresh connectCore connects every node, so pending lost-node flags are dropped.
    if (self->core_ == nullptr) {
        self->nodesLost_.clear();
        self->connectCore();
        return;
    }
    for (std::size_t i = 0; i < self->nodesLost_.size(); ++i) {
        if (self->nodesLost_[i]) {
            self->nodesLost_[i] = false;
            // Disconnected first so the old stream goes before the node is made again on the same
            // core.
            self->nodes_[i]->disconnect();
            self->nodes_[i]->connect(self->core_);
        }
    }
}

// Event wake-ups may come together; a node with no pending frame writes nothing.
void CameraNodePublisher::onFrames(void* data, std::uint64_t) {
    for (auto& node : static_cast<CameraNodePublisher*>(data)->nodes_) {
        node->deliver();
    }
}

}  // namespace platform::pipewire
