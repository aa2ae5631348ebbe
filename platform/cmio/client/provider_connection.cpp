/*
 * Client end of one connection to a camera provider, made of a seqpacket socket for requests and
 * events plus a socket pair used as a frame channel for buffer traffic. open() connects, checks
 * that the peer runs as this user, has the IO loop watch the socket, sends Hello with the
 * provider's end of the frame channel, and copies the device tree that GetDevices returns. Callers
 * then block in request() until the IO loop matches a reply to its request ID under mutex_. Frames
 * read on the loop are imported into each stream's simple queue, and sink queues forward enqueued
 * buffers to the provider. fail() ends the connection once: it wakes every waiter, closes sink
 * queues and calls the closed handler.
 */
#include "platform/cmio/client/provider_connection.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "platform/log/log.h"

namespace platform::cmio {

using wire::IoResult;
using wire::Message;
using wire::MessageReader;
using wire::MessageType;
using wire::MessageWriter;
using wire::Wait;

namespace {

// How long a request waits for the provider's reply: 5 s, unless
// CMIO_REQUEST_TIMEOUT_MS says otherwise (tests use it to make a provider that
// does not answer keep a caller waiting for longer than they wait).
std::chrono::milliseconds requestTimeout() {
    // Computed once, on first use: the environment is read a single time, so setting the variable
    // later changes nothing.
    static const std::chrono::milliseconds timeout = [] {
        const char* value = std::getenv("CMIO_REQUEST_TIMEOUT_MS");
        char* end = nullptr;
        const unsigned long long ms =
            value != nullptr && *value != '\0' ? std::strtoull(value, &end, 10) : 0;
        // Unset, empty, zero, non-numeric, trailing text or more than a day (86,400,000 ms) all
        // fall back to 5 s; "250" gives 250 ms, but "250ms" stops at "ms" and gives 5 s. When ms
        // is 0, end is not read, so a null end from an unset variable is harmless.
        if (ms == 0 || *end != '\0' || ms > 24ull * 3600 * 1000) {
            return std::chrono::milliseconds(std::chrono::seconds(5));
        }
        return std::chrono::milliseconds(ms);
    }();
    return timeout;
}

// Hands a sink queue's buffers to the provider as they are enqueued (the
// provider's side of it is the service's SinkIntake).
class SinkQueueForwarder final : public media::CMSimpleQueue::Intake {
public:
    // Holds the connection weakly, so a queue that outlives its connection does not keep it open;
    // an enqueue after that reports kNotConnected.
    SinkQueueForwarder(std::weak_ptr<ProviderConnection> connection, std::uint32_t streamIndex)
        : connection_(std::move(connection)), streamIndex_(streamIndex) {}

    OSStatus enqueued(const media::CMSampleBufferRef& element) override {
        const auto connection = connection_.lock();
        return connection ? connection->sinkEnqueue(streamIndex_, element) : status::kNotConnected;
    }
    // A withdrawal after the connection is gone is dropped without a word.
    void withdrawn(const media::CMSampleBufferRef& element) override {
        if (const auto connection = connection_.lock()) {
            connection->sinkWithdraw(streamIndex_, element);
        }
    }

private:
    const std::weak_ptr<ProviderConnection> connection_;
    const std::uint32_t streamIndex_;
};

const log::Logger& clientLog() {
    static const log::Logger logger("platform.cmio", "client");
    return logger;
}

// The kernel's short command name for this process, which is sent in Hello; it is empty if the
// file cannot be read.
std::string processName() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

ProviderConnection::ProviderConnection(std::string socketPath, UniqueFD fd, UniqueFD frameChannel,
                                       wire::IoLoop& loop)
    : socketPath_(std::move(socketPath)),
      socket_(std::move(fd)),
      frameChannel_(std::move(frameChannel)),
      loop_(loop) {}

// Sends without blocking. Only when the frame channel is full does it nudge the provider with
// ReadFrameChannel on the main socket, wait up to one second for room, and try once more.
wire::IoResult ProviderConnection::sendBufferMessage(const MessageWriter& writer) const {
    IoResult result = frameChannel_.sendMessage(writer, Wait::dontWait);
    if (result != IoResult::wouldBlock) {
        return result;
    }
    // Some hundred messages wait unread: the provider is not sending frames
    // or polling right now. Ask it to read them, and wait for room.
    const IoResult asked =
        socket_.sendMessage(wire::encode(wire::ReadFrameChannel{}), Wait::dontWait);
    if (asked != IoResult::ok) {
        return asked;
    }
    pollfd room{frameChannel_.fd(), POLLOUT, 0};
    // poll returns 1 only when the channel has become writable; a timeout (0) or an error (-1) is
    // reported as wouldBlock.
    if (::poll(&room, 1, 1000) != 1) {
        return IoResult::wouldBlock;
    }
    return frameChannel_.sendMessage(writer, Wait::dontWait);
}

// Runs the unwatch on the loop thread and waits for it, so the loop is done with the fd before the
// members close it.
ProviderConnection::~ProviderConnection() {
    // The watcher holds only a weak reference; make sure the loop forgets the fd
    // before it closes.
    const int fd = socket_.fd();
    if (watching_ || fd >= 0) {
        // watching_ is read again on the loop thread, where fail() also clears it, so unwatch runs
        // at most once.
        loop_.sync([this, fd] {
            if (watching_) {
                loop_.unwatch(fd);
                watching_ = false;
            }
        });
    }
}

namespace {

// Text a provider sent, fit for one line of a message: at most 200 bytes,
// control characters replaced by spaces.
std::string oneLine(std::string text) {
    // A 300-byte reason keeps its first 200 bytes, and a tab or newline becomes a space; bytes
    // from 0x80 up pass unchanged.
    if (text.size() > 200) {
        text.resize(200);
    }
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            c = ' ';
        }
    }
    return text;
}

}  // namespace

std::shared_ptr<ProviderConnection> ProviderConnection::open(const std::string& socketPath,
                                                             wire::IoLoop& loop,
                                                             const ClosedHandler& closed,
                                                             Farewell* refusal) {
    // open() retries only when the provider accepted the connection but never answered Hello. A
    // failed connect, a refusal, a goodbye or a later error returns at once, because unanswered
    // then stays false. The eighth unanswered attempt returns nullptr.
    constexpr int kAttempts = 8;
    for (int attempt = 1;; ++attempt) {
        bool unanswered = false;
        auto connection = openOnce(socketPath, loop, closed, refusal, &unanswered);
        if (connection || !unanswered || attempt == kAttempts) {
            return connection;
        }
    }
}

std::shared_ptr<ProviderConnection> ProviderConnection::openOnce(const std::string& socketPath,
                                                                 wire::IoLoop& loop,
                                                                 ClosedHandler closed,
                                                                 Farewell* refusal,
                                                                 bool* unanswered) {
    UniqueFD fd;
    if (wire::SeqpacketSocket::connect(socketPath, &fd) != kNoErr) {
        return nullptr;
    }
    // SO_PEERCRED gives the uid of the process at the other end; a provider run by another user is
    // dropped before anything is sent to it.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != ::getuid()) {
        clientLog().error("ignored the provider at %s: it does not run as this user",
                          socketPath.c_str());
        return nullptr;
    }
    UniqueFD frameChannel;
    UniqueFD providerEnd;
    // This pair becomes the frame channel. frameChannel stays in the connection, and providerEnd
    // is attached to Hello and closes here when the function returns.
    if (wire::SeqpacketSocket::pair(&frameChannel, &providerEnd) != kNoErr) {
        return nullptr;
    }
    std::shared_ptr<ProviderConnection> connection(
        new ProviderConnection(socketPath, std::move(fd), std::move(frameChannel), loop));
    // closedHandler_ and importer_ are set before the loop starts watching, so no message handled
    // on the loop finds them unset.
    connection->closedHandler_ = std::move(closed);
    std::weak_ptr<ProviderConnection> weak = connection;
    // The importer calls this with the ID of a buffer to give back, and it sends ReleaseBuffer on
    // the frame channel.
    connection->importer_ =
        std::make_unique<wire::BufferImporter>(kMaxRegistered, [weak](std::uint64_t bufferID) {
            if (auto c = weak.lock()) {
                if (c->sendBufferMessage(wire::encode(wire::ReleaseBuffer{bufferID})) !=
                    IoResult::ok) {
                    // A lost release would hold the camera's buffer for good;
                    // ending the connection gives every hold back.
                    c->loop_.post([weak] {
                        if (auto gone = weak.lock()) {
                            gone->fail();
                        }
                    });
                }
            }
        });
    // The watch is installed on the loop thread and waited for. The handler holds only a weak
    // reference, so the loop never keeps a connection alive.
    loop.sync([&] {
        loop.watch(connection->socket_.fd(), EPOLLIN, [weak](std::uint32_t) {
            if (auto c = weak.lock()) {
                c->onReadable();
            }
        });
        connection->watching_ = true;
    });

    MessageWriter hello = wire::encode(wire::Hello{wire::kProtocolVersion, processName()});
    hello.fd(providerEnd.get());
    Message reply;
    // request() fails both when no reply came (send failure, timeout, closed socket) and when the
    // reply carried an error status.
    if (const OSStatus status = connection->request(hello, &reply); status != kNoErr) {
        // No reply at all: the connection failed.
        const bool answered = wire::replyStatus(reply).value_or(kNoErr) != kNoErr;
        const auto said = answered ? std::nullopt : connection->goodbye();
        *unanswered = !answered && !said;
        // The refusal's status and reason are reported, but a goodbye, when there is one, replaces
        // them both.
        if (refusal != nullptr) {
            const std::optional<wire::Refusal> refused = wire::decode<wire::Refusal>(reply);
            *refusal = Farewell{status, oneLine(refused ? refused->reason : std::string())};
            if (said) {
                *refusal = *said;
            }
        }
        return nullptr;
    }

    MessageWriter list = wire::encode(wire::GetDevices{});
    // Failing here returns nullptr while the socket is still watched; dropping the last shared_ptr
    // runs the destructor, which unwatches it.
    if (connection->request(list, &reply) != kNoErr) {
        return nullptr;
    }
    std::optional<wire::DevicesAnswer> answer = wire::decode<wire::DevicesAnswer>(reply);
    if (!answer) {
        clientLog().error("provider %s sent a malformed device list", socketPath.c_str());
        return nullptr;
    }
    // Copies the tree into devices_. Each stream keeps only its first format and that format's
    // minimum frame duration, and a stream with no formats keeps StreamInfo's defaults.
    for (wire::DeviceTree::Device& received : answer->tree.devices) {
        DeviceInfo device;
        device.wireIndex = received.wireIndex;
        device.name = std::move(received.name);
        device.uniqueIdentifier = std::move(received.uniqueIdentifier);
        for (wire::DeviceTree::Stream& receivedStream : received.streams) {
            StreamInfo stream;
            stream.wireIndex = receivedStream.wireIndex;
            stream.name = std::move(receivedStream.name);
            stream.direction = receivedStream.direction;
            stream.sinkQueueCapacity = static_cast<std::int32_t>(receivedStream.sinkQueueCapacity);
            if (!receivedStream.formats.empty()) {
                stream.frameDuration = receivedStream.formats.front().minFrameDuration;
                stream.format = std::move(receivedStream.formats.front().description);
            }
            device.streams.push_back(std::move(stream));
        }
        connection->devices_.push_back(std::move(device));
    }
    return connection;
}

// Runs fail() on the loop thread and waits, so closing gets the same teardown as a dropped socket,
// closed handler included.
void ProviderConnection::close() {
    loop_.sync([this] { fail(); });
}

OSStatus ProviderConnection::request(MessageWriter& writer, Message* reply) {
    // Shared between the waiter and pending_, so the loop and fail() can complete it under mutex_
    // while this thread sleeps.
    auto pending = std::make_shared<Pending>();
    std::unique_lock lock(mutex_);
    if (!alive_) {
        return status::kNotConnected;
    }
    const std::uint32_t id = nextRequestID_++;
    writer.message().requestID = id;
    pending_[id] = pending;
    // Sent while holding mutex_, so the ID is registered before any reply can be handled, since
    // handle() takes the same mutex.
    if (socket_.sendMessage(writer, Wait::dontWait) != IoResult::ok) {
        pending_.erase(id);
        return status::kNotConnected;
    }
    // wait_for releases mutex_ while waiting. On timeout the entry is erased, so a late reply
    // finds no match and handle() ignores it.
    if (!replied_.wait_for(lock, requestTimeout(), [&] { return pending->done; })) {
        pending_.erase(id);
        return status::kTimedOut;
    }
    if (pending->status != kNoErr) {
        return pending->status;
    }
    *reply = std::move(pending->reply);
    // The reply's own status becomes the result, and a reply without a readable status counts as
    // kRequestFailed.
    return wire::replyStatus(*reply).value_or(status::kRequestFailed);
}

OSStatus ProviderConnection::readProperties(MessageType type, std::optional<std::uint32_t> index,
                                            const wire::PropertyKeys& keys,
                                            wire::PropertyValues* out) {
    // Any type other than the two listed asks for provider properties, which take no index; for
    // the other two an absent index is sent as 0.
    MessageWriter w = [&] {
        switch (type) {
            case MessageType::getDeviceProperties:
                return wire::encode(wire::GetDeviceProperties{index.value_or(0), keys});
            case MessageType::getStreamProperties:
                return wire::encode(wire::GetStreamProperties{index.value_or(0), keys});
            default:
                return wire::encode(wire::GetProviderProperties{keys});
        }
    }();
    Message reply;
    const OSStatus status = request(w, &reply);
    if (status != kNoErr) {
        return status;
    }
    std::optional<wire::PropertiesAnswer> answer = wire::decode<wire::PropertiesAnswer>(reply);
    if (!answer) {
        return status::kRequestFailed;
    }
    *out = std::move(answer->values);
    return kNoErr;
}

// Looks through every device's streams by wire index, returns the first match, and returns nullptr
// for an index the provider never listed. devices_ is filled in openOnce before the connection is
// returned, so reads take no lock.
const ProviderConnection::StreamInfo* ProviderConnection::streamInfo(std::uint32_t index) const {
    for (const auto& d : devices_) {
        for (const auto& s : d.streams) {
            if (s.wireIndex == index) {
                return &s;
            }
        }
    }
    return nullptr;
}

bool ProviderConnection::isSinkStream(std::uint32_t index) const {
    for (const auto& d : devices_) {
        for (const auto& s : d.streams) {
            if (s.wireIndex == index) {
                return s.direction == wire::StreamDirection::sink;
            }
        }
    }
    return false;
}

// Creates the stream's queue on the first call with the given capacity and returns the same queue
// afterwards. Later calls only replace the direction, proc, refCon and public ID, and capacity no
// longer matters.
OSStatus ProviderConnection::copyBufferQueue(std::uint32_t streamIndex, bool isSink,
                                             std::int32_t capacity,
                                             CMIODeviceStreamQueueAlteredProc proc, void* refCon,
                                             CMIOStreamID publicID,
                                             media::CMSimpleQueueRef* queue) {
    std::lock_guard lock(mutex_);
    StreamState& state = streams_[streamIndex];
    if (!state.queue) {
        const OSStatus status = media::CMSimpleQueueCreate(capacity, &state.queue);
        if (status != kNoErr) {
            return status;
        }
        // A sink queue gets a forwarder, so each buffer the client enqueues is sent to the
        // provider through sinkEnqueue.
        if (isSink) {
            state.queue->setIntake(
                std::make_shared<SinkQueueForwarder>(weak_from_this(), streamIndex));
        }
    }
    state.isSink = isSink;
    state.proc = proc;
    state.refCon = refCon;
    state.publicID = publicID;
    *queue = state.queue;
    return kNoErr;
}

// started is set before the request, so a frame that arrives as soon as the provider starts is
// already queued. It is cleared again if the request fails.
OSStatus ProviderConnection::startStream(std::uint32_t streamIndex) {
    {
        std::lock_guard lock(mutex_);
        streams_[streamIndex].started = true;
    }
    MessageWriter w = wire::encode(wire::StartStream{streamIndex});
    Message reply;
    const OSStatus status = request(w, &reply);
    if (status != kNoErr) {
        std::lock_guard lock(mutex_);
        streams_[streamIndex].started = false;
    }
    return status;
}

// started is cleared whatever the provider answers, so frames stop being queued even when the stop
// request times out.
OSStatus ProviderConnection::stopStream(std::uint32_t streamIndex) {
    MessageWriter w = wire::encode(wire::StopStream{streamIndex});
    Message reply;
    const OSStatus status = request(w, &reply);
    std::lock_guard lock(mutex_);
    streams_[streamIndex].started = false;
    return status;
}

void ProviderConnection::setScheduledOutputHandler(std::uint32_t streamIndex,
                                                   CMIOScheduledOutputHandler handler) {
    std::lock_guard lock(mutex_);
    streams_[streamIndex].scheduledOutput = std::move(handler);
}

// A stream with no state yet yields zeroed statistics.
CMIOStreamStatistics ProviderConnection::statistics(std::uint32_t streamIndex) const {
    std::lock_guard lock(mutex_);
    const auto it = streams_.find(streamIndex);
    return it == streams_.end() ? CMIOStreamStatistics{} : it->second.statistics;
}

// Reached through the sink queue's forwarder. Under sinkMutex_ it sends any pending forgets,
// checks that the exporter may lend one more buffer, and sends SinkEnqueue with the buffer. The
// buffer is committed as lent only when the send succeeded.
OSStatus ProviderConnection::sinkEnqueue(std::uint32_t streamIndex,
                                         const media::CMSampleBufferRef& sample) {
    if (!sample || !sample->imageBuffer() || !sample->formatDescription()) {
        return status::kNoImageBuffer;
    }
    // alive_ is read without a lock; if the connection fails just after, the send below fails
    // instead.
    if (!alive_) {
        return status::kNotConnected;
    }
    std::lock_guard lock(sinkMutex_);
    // Buffers whose memory is gone here will never come again: let the
    // camera unmap them.
    exporter_.sendForgotten([this](const MessageWriter& f) { sendBufferMessage(f); });
    if (!exporter_.canSend()) {
        return status::kQueueFull;  // the camera still holds every buffer we may lend
    }
    MessageWriter w = wire::encode(wire::SinkEnqueue{streamIndex});
    exporter_.write(w, sample);
    // wouldBlock means the frame channel stayed full through sendBufferMessage's one-second wait.
    switch (sendBufferMessage(w)) {
        case IoResult::ok:
            exporter_.commit(sample);
            return kNoErr;
        case IoResult::wouldBlock:
            return status::kQueueFull;  // the camera does not read: like a full queue
        default:
            return status::kNotConnected;
    }
}

void ProviderConnection::sinkWithdraw(std::uint32_t streamIndex,
                                      const media::CMSampleBufferRef& sample) {
    if (!sample || !sample->imageBuffer() || !alive_) {
        return;
    }
    const MessageWriter w =
        wire::encode(wire::SinkWithdraw{streamIndex, sample->imageBuffer()->region()->id()});
    // Withdrawals are rare, and the buffer should come back now, not at the
    // camera's next poll: have the channel read at once.
    if (sendBufferMessage(w) == IoResult::ok) {
        socket_.sendMessage(wire::encode(wire::ReadFrameChannel{}), Wait::dontWait);
    }
}

// ---- IO loop ----

std::optional<ProviderConnection::Farewell> ProviderConnection::goodbye() const {
    std::lock_guard lock(mutex_);
    return goodbye_;
}

// Reached from onReadable, from a posted task and from close(), all on the loop thread. The
// exchange on alive_ lets only the first call complete waiters, close queues and call the handler.
void ProviderConnection::fail() {
    if (alive_.load()) {
        // What the provider sent before it closed is still there to read: a
        // goodbye among it says why (a release that found the connection
        // closed may get here before the IO loop read it).
        for (int i = 0; i < 256; ++i) {
            Message message;
            if (socket_.receiveMessage(&message) != IoResult::ok) {
                break;
            }
            if (message.type == MessageType::goodbye) {
                handle(message);
            }
        }
    }
    if (watching_) {
        loop_.unwatch(socket_.fd());
        watching_ = false;
    }
    {
        std::lock_guard lock(mutex_);
        if (!alive_.exchange(false)) {
            return;
        }
        // Each waiting request wakes with kNotConnected instead of waiting out its timeout.
        for (auto& [id, pending] : pending_) {
            pending->done = true;
            pending->status = status::kNotConnected;
        }
        pending_.clear();
        replied_.notify_all();
        // A feeder's queue must say that the camera is gone, not that it is full.
        for (auto& [index, state] : streams_) {
            if (state.isSink && state.queue) {
                state.queue->close(status::kNotConnected);
            }
        }
    }
    // Called after mutex_ is released, with the socket path that identifies this provider.
    if (closedHandler_) {
        closedHandler_(socketPath_);
    }
}

void ProviderConnection::onReadable() {
    // One message per readiness (the loop's epoll is level-triggered): no
    // read that ends in EAGAIN.
    Message message;
    switch (socket_.receiveMessage(&message)) {
        case IoResult::ok:
            // Any message that handle() rejects ends the whole connection.
            if (!handle(message)) {
                clientLog().error("provider %s sent a malformed message; disconnecting",
                                  socketPath_.c_str());
                fail();
                return;
            }
            break;
        case IoResult::wouldBlock:
            return;
        case IoResult::closed:
            fail();
            return;
        case IoResult::protocolError:
            clientLog().error("provider %s sent a malformed packet; disconnecting",
                              socketPath_.c_str());
            fail();
            return;
    }
}

bool ProviderConnection::handle(Message& message) {
    // Only frame messages may carry file descriptors; any other message that brings some is
    // malformed.
    if (message.type != MessageType::frame && !message.fds.empty()) {
        return false;
    }
    switch (message.type) {
        case MessageType::reply: {
            std::lock_guard lock(mutex_);
            const auto it = pending_.find(message.requestID);
            if (it == pending_.end()) {
                return true;  // a reply to a request that timed out
            }
            // A reply without a status is malformed, and its waiter then ends through fail() with
            // kNotConnected.
            if (!wire::replyStatus(message)) {
                return false;
            }
            it->second->done = true;
            it->second->reply = std::move(message);
            pending_.erase(it);
            replied_.notify_all();
            return true;
        }
        case MessageType::frame:
            return handleFrame(message);
        case MessageType::goodbye: {
            std::optional<wire::Goodbye> goodbye = wire::decode<wire::Goodbye>(message);
            if (!goodbye) {
                return false;
            }
            std::lock_guard lock(mutex_);
            // Only the latest goodbye is kept, for goodbye() to report later.
            goodbye_ = Farewell{goodbye->status, oneLine(std::move(goodbye->reason))};
            return true;
        }
        case MessageType::sinkConsumed:
            return handleSinkConsumed(message);
        case MessageType::releaseBuffer: {
            const std::optional<wire::ReleaseBuffer> release =
                wire::decode<wire::ReleaseBuffer>(message);
            std::lock_guard lock(sinkMutex_);
            // A release that does not decode, or that the exporter rejects, ends the connection.
            return release && exporter_.release(release->bufferID);
        }
        case MessageType::forgetBuffer: {
            const std::optional<wire::ForgetBuffer> forget =
                wire::decode<wire::ForgetBuffer>(message);
            if (!forget) {
                return false;
            }
            importer_->forget(forget->bufferID);
            return true;
        }
        case MessageType::scheduledOutput: {
            const std::optional<wire::ScheduledOutput> output =
                wire::decode<wire::ScheduledOutput>(message);
            if (!output) {
                return false;
            }
            // The handler is copied under mutex_ and called after it is released, so a slow
            // handler never holds up requests.
            CMIOScheduledOutputHandler handler;
            {
                std::lock_guard lock(mutex_);
                const auto it = streams_.find(output->stream);
                if (it != streams_.end()) {
                    handler = it->second.scheduledOutput;
                }
            }
            if (handler) {
                handler(output->sequenceNumber, output->hostTimeInNanoseconds);
            }
            return true;
        }
        default:
            return false;
    }
}

// Checks that the frame names a source stream the provider listed, then imports the buffer with
// the message's descriptors.
bool ProviderConnection::handleFrame(Message& message) {
    MessageReader r(message);
    const std::optional<wire::Frame> frame = wire::Frame::read(r);
    if (!frame) {
        return false;
    }
    const std::uint32_t index = frame->stream;
    const std::uint64_t droppedByProvider = frame->framesDropped;
    const StreamInfo* info = streamInfo(index);
    if (info == nullptr || info->direction != wire::StreamDirection::source) {
        return false;
    }
    std::string refusal;
    media::CMSampleBufferRef sample = importer_->read(r, message.fds, info->format, &refusal);
    // Bytes or descriptors left after the import make the whole message malformed.
    if (!r.atEnd() || !message.fds.empty()) {
        return false;
    }
    if (!sample) {
        std::lock_guard lock(mutex_);
        StreamState& state = streams_[index];
        // Every refused frame is counted, but only a stream's first refusal is logged: the count
        // goes 0 to 1 with a log line, and later refusals only count.
        if (state.statistics.framesRefused++ == 0) {
            clientLog().error("provider %s sent a frame this client refused: %s",
                              socketPath_.c_str(), refusal.c_str());
        }
        return true;
    }
    CMIODeviceStreamQueueAlteredProc proc = nullptr;
    void* refCon = nullptr;
    CMIOStreamID publicID = 0;
    media::CMSimpleQueueRef queue;
    {
        std::lock_guard lock(mutex_);
        StreamState& state = streams_[index];
        state.statistics.framesReceived += 1;
        // The provider sends its running total, so the value is copied, not added.
        state.statistics.framesDroppedByProvider = droppedByProvider;
        state.statistics.mappingsCreated = importer_->mappingsCreated();
        if (!state.started || !state.queue) {
            return true;  // nobody takes it; the hold goes back with `sample`
        }
        queue = state.queue;
        proc = state.proc;
        refCon = state.refCon;
        publicID = state.publicID;
    }
    // Enqueued outside mutex_. A failed enqueue counts as a queue drop, and the proc is not
    // called.
    if (queue->enqueue(std::move(sample)) != kNoErr) {
        std::lock_guard lock(mutex_);
        streams_[index].statistics.framesDroppedByQueue += 1;
        return true;
    }
    // The proc runs after each successful enqueue, with the stream's public ID and a null second
    // argument.
    if (proc != nullptr) {
        proc(publicID, nullptr, refCon);
    }
    return true;
}

// The provider reports a sink buffer as used (nonzero sequence) or refused (zero). Either way the
// buffer with that region ID leaves the sink queue, but only a used buffer counts in buffersSent
// and updates sequenceNumber.
bool ProviderConnection::handleSinkConsumed(const Message& message) {
    const std::optional<wire::SinkConsumed> consumed = wire::decode<wire::SinkConsumed>(message);
    if (!consumed || !isSinkStream(consumed->stream)) {
        return false;
    }
    const std::uint32_t index = consumed->stream;
    const std::uint64_t bufferID = consumed->bufferID;
    const std::uint64_t sequence = consumed->sequenceNumber;  // 0: refused
    media::CMSimpleQueueRef queue;
    {
        std::lock_guard lock(mutex_);
        const auto it = streams_.find(index);
        // A sink stream with no state has no queue; the message is accepted and changes nothing.
        if (it == streams_.end()) {
            return true;
        }
        if (sequence != 0) {
            it->second.statistics.buffersSent += 1;
            it->second.statistics.sequenceNumber = sequence;
        }
        queue = it->second.queue;
    }
    if (queue) {
        // Goes here, outside every lock: it may be the buffer's last reference.
        const media::CMSampleBufferRef taken =
            queue->removeTaken([bufferID](const media::CMSampleBufferRef& element) {
                return element->imageBuffer() && element->imageBuffer()->region()->id() == bufferID;
            });
    }
    return true;
}

}  // namespace platform::cmio
