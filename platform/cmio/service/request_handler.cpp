/*
 * Dispatches each decoded client message by type. Hello must come first, because it sets the
 * connection's client; after it, property queries, the device tree and stream starts and stops are
 * answered here, and buffer messages go on to the sink intake. A false return means a protocol
 * error, while a request that only cannot be served gets a Refusal carrying its request ID.
 * Streams a connection started are kept in its startedStreams under the connections lock. Each
 * change to them is followed by updateWatch, so the intake knows whether any stream still runs.
 */
#include "platform/cmio/service/request_handler.h"

#include <optional>

#include "platform/cmio/service/client_admission.h"
#include "platform/cmio/service/connection_closer.h"
#include "platform/cmio/service/connections.h"
#include "platform/cmio/service/feeder_notices.h"
#include "platform/cmio/service/published_streams.h"
#include "platform/cmio/service/service_connection.h"
#include "platform/cmio/service/sink_intake.h"
#include "platform/cmio/wire/messages.h"
#include "platform/log/log.h"

namespace platform::cmio {

using wire::IoResult;
using wire::Message;
using wire::MessageType;
using wire::MessageWriter;
using wire::Wait;

namespace {

const log::Logger& requestLog() {
    static const log::Logger logger("platform.cmio", "service");
    return logger;
}

// The wire's property types and the extension's are kept apart so either
// may change; today they hold the same values.
PropertySet toPropertySet(const wire::PropertyKeys& keys) {
    return PropertySet(keys.begin(), keys.end());
}

wire::PropertyValues toWireValues(const PropertyDictionary& dictionary) {
    return wire::PropertyValues(dictionary.begin(), dictionary.end());
}

wire::StreamDirection toWireDirection(StreamDirection direction) {
    return direction == StreamDirection::sink ? wire::StreamDirection::sink
                                              : wire::StreamDirection::source;
}

}  // namespace

bool RequestHandler::reply(const std::shared_ptr<ServiceConnection>& connection,
                           const MessageWriter& writer) {
    // With Wait::dontWait a full socket counts as a failed send, so one slow client never blocks
    // the IO thread.
    if (connection->socket.sendMessage(writer, Wait::dontWait) != IoResult::ok) {
        closer_.drop(connection, "not reading its replies");
    }
    return true;
}

bool RequestHandler::replyError(const std::shared_ptr<ServiceConnection>& connection,
                                const Message& request, OSStatus code, const std::string& text) {
    // The refusal carries the request's ID, so the client can match it to the call it made.
    return reply(connection, wire::encode(wire::Refusal{code, text}, request.requestID));
}

bool RequestHandler::handle(const std::shared_ptr<ServiceConnection>& connection,
                            Message& message) {
    // Handled before the client check below, since hello is what sets connection->client.
    if (message.type == MessageType::hello) {
        return hello(connection, message);
    }
    if (!connection->client) {
        return false;  // everything else needs hello first
    }
    // Hello was handled above, so only hello and sinkEnqueue may carry descriptors; a getDevices
    // arriving with one fd ends the connection.
    if (message.type != MessageType::sinkEnqueue && !message.fds.empty()) {
        return false;
    }
    switch (message.type) {
        case MessageType::getProviderProperties:
            return answerProperties(connection, message, PropertyScope::provider);
        case MessageType::getDeviceProperties:
            return answerProperties(connection, message, PropertyScope::device);
        case MessageType::getStreamProperties:
            return answerProperties(connection, message, PropertyScope::stream);
        case MessageType::getDevices:
            // GetDevices has no fields to use, but a malformed body is still a protocol error.
            if (!wire::decode<wire::GetDevices>(message)) {
                return false;
            }
            return reply(connection,
                         wire::encode(wire::DevicesAnswer{deviceTree()}, message.requestID));
        case MessageType::startStream:
            return startStream(connection, message);
        case MessageType::stopStream:
            return stopStream(connection, message);
        case MessageType::releaseBuffer:
        case MessageType::forgetBuffer:
        case MessageType::sinkEnqueue:
        case MessageType::sinkWithdraw:
            // The intake decodes these itself, under its drain lock.
            return intake_.handleBufferMessage(connection, message);
        case MessageType::readFrameChannel:
            if (!wire::decode<wire::ReadFrameChannel>(message)) {
                return false;
            }
            // Reads the channel inline on this thread; the request gets no reply of its own.
            intake_.readFrameChannel(connection);
            return true;
        default:
            return false;  // a provider-to-client type
    }
}

bool RequestHandler::hello(const std::shared_ptr<ServiceConnection>& connection, Message& message) {
    std::optional<wire::Hello> hello = wire::decode<wire::Hello>(message);
    // A second hello fails here even if it is well formed, because connection->client is already
    // set.
    if (!hello || connection->client) {
        return false;  // malformed, or hello twice
    }
    const std::uint32_t version = hello->version;
    if (version != wire::kProtocolVersion) {
        requestLog().error("refused client %llu: it speaks protocol version %u, not %u",
                           static_cast<unsigned long long>(connection->clientID),
                           static_cast<unsigned>(version),
                           static_cast<unsigned>(wire::kProtocolVersion));
        // A version mismatch is refused with a readable reason and the connection stays open, but
        // with no client set, so any later request other than hello is a protocol error.
        return replyError(connection, message, status::kInvalidArgument,
                          "unsupported protocol version " + std::to_string(version) +
                              ": this camera speaks version " +
                              std::to_string(wire::kProtocolVersion) +
                              "; use a client library from the same release as the camera");
    }
    std::string refusal;
    // On refusal the error is sent before the closer disconnects; true is returned so the caller
    // does not also treat it as a protocol error.
    if (const OSStatus room = admission_.roomForClient(*connection, &refusal); room != kNoErr) {
        replyError(connection, message, room, refusal);
        closer_.disconnect(connection, "too many clients");
        return true;
    }
    // Identity comes from the connection's peer pid and uid plus the process name the client sent,
    // which is moved out of the decoded hello.
    auto client = std::make_shared<const ExtensionClient>(
        connection->clientID, connection->pid, connection->uid, std::move(hello->processName));
    foundation::Error error;
    // The provider may refuse the client; its error text goes back with kPermissionDenied before
    // the disconnect.
    if (!streams_.provider()->source()->connectClient(client, &error)) {
        replyError(connection, message, status::kPermissionDenied, error.localizedDescription);
        closer_.disconnect(connection, "refused by the provider");
        return true;
    }
    // From here the connection counts as having said hello: a repeat hello is rejected and other
    // requests are accepted.
    connection->client = std::move(client);
    // The first passed descriptor, if any, is the frame channel; if the intake rejects it, that is
    // a protocol error.
    if (!message.fds.empty() &&
        !intake_.openFrameChannel(connection, std::move(message.fds.front()))) {
        return false;
    }
    // The acceptance tells the client its clientID.
    return reply(connection,
                 wire::encode(wire::HelloAccepted{connection->clientID}, message.requestID));
}

bool RequestHandler::answerProperties(const std::shared_ptr<ServiceConnection>& connection,
                                      const Message& message, PropertyScope scope) {
    // Stays 0 for the provider scope, which addresses no indexed object.
    std::uint32_t index = 0;
    PropertySet keys;
    // This first switch only decodes: a decode failure is a protocol error, while a bad index
    // found below gets an error reply instead.
    switch (scope) {
        case PropertyScope::provider: {
            const auto request = wire::decode<wire::GetProviderProperties>(message);
            if (!request) {
                return false;
            }
            keys = toPropertySet(request->keys);
            break;
        }
        case PropertyScope::device: {
            const auto request = wire::decode<wire::GetDeviceProperties>(message);
            if (!request) {
                return false;
            }
            index = request->device;
            keys = toPropertySet(request->keys);
            break;
        }
        case PropertyScope::stream: {
            const auto request = wire::decode<wire::GetStreamProperties>(message);
            if (!request) {
                return false;
            }
            index = request->stream;
            keys = toPropertySet(request->keys);
            break;
        }
    }
    foundation::Error error;
    std::optional<PropertyDictionary> answer;
    switch (scope) {
        case PropertyScope::provider:
            // An empty result from the source means failure with error filled in, so answer stays
            // empty and the reply below is a Refusal.
            if (auto p =
                    streams_.provider()->source()->providerPropertiesForProperties(keys, &error)) {
                answer = p->dictionary();
            }
            break;
        case PropertyScope::device:
            // Indexes come from the client and are range-checked: with 2 devices, device 2 is
            // answered kUnknownObject.
            if (index >= streams_.devices().size()) {
                return replyError(connection, message, status::kUnknownObject, "no such device");
            }
            if (auto p = streams_.devices()[index]->source()->devicePropertiesForProperties(
                    keys, &error)) {
                answer = p->dictionary();
            }
            break;
        case PropertyScope::stream:
            // Stream indexes are wire indexes, positions in PublishedStreams' flat list, not
            // positions within a device.
            if (index >= streams_.streams().size()) {
                return replyError(connection, message, status::kUnknownObject, "no such stream");
            }
            if (auto p = streams_.streams()[index].stream->source()->streamPropertiesForProperties(
                    keys, &error)) {
                answer = p->dictionary();
            }
            break;
    }
    // error holds the text from whichever source call failed.
    if (!answer) {
        return replyError(connection, message, status::kRequestFailed, error.localizedDescription);
    }
    return reply(connection,
                 wire::encode(wire::PropertiesAnswer{toWireValues(*answer)}, message.requestID));
}

bool RequestHandler::startStream(const std::shared_ptr<ServiceConnection>& connection,
                                 const Message& message) {
    const std::optional<wire::StartStream> request = wire::decode<wire::StartStream>(message);
    if (!request) {
        return false;
    }
    const std::uint32_t index = request->stream;
    if (index >= streams_.streams().size()) {
        return replyError(connection, message, status::kUnknownObject, "no such stream");
    }
    {
        std::lock_guard lock(connections_.mutex());
        // Starting a stream this connection already started is answered Done without asking the
        // source again.
        if (connection->startedStreams.count(index) != 0) {
            return reply(connection, wire::encode(wire::Done{}, message.requestID));
        }
    }
    ExtensionStreamSource* source = streams_.streams()[index].stream->source();
    // Checked before any state changes, so a refusal leaves nothing to undo.
    if (!source->authorizedToStartStreamForClient(connection->client)) {
        return replyError(connection, message, status::kPermissionDenied,
                          "the camera did not allow this client to start the stream");
    }
    // Counted as started before the source hears of it: a sink's first poll
    // may come before startStream returns.
    {
        std::lock_guard lock(connections_.mutex());
        connection->startedStreams.insert(index);
    }
    // A stream now runs, so updateWatch can stop watching the frame channels on the IO loop.
    intake_.updateWatch();
    foundation::Error error;
    // On failure the insert is undone and the watch recomputed, so startedStreams agrees with the
    // source again.
    if (!source->startStream(&error)) {
        {
            std::lock_guard lock(connections_.mutex());
            connection->startedStreams.erase(index);
        }
        intake_.updateWatch();
        return replyError(connection, message, status::kRequestFailed, error.localizedDescription);
    }
    // Only sink streams record a feeder; the intake keeps that list to choose which client the
    // source polls.
    if (streams_.isSink(index)) {
        intake_.feederStarted(index, connection->clientID);
    }
    return reply(connection, wire::encode(wire::Done{}, message.requestID));
}

bool RequestHandler::stopStream(const std::shared_ptr<ServiceConnection>& connection,
                                const Message& message) {
    const std::optional<wire::StopStream> request = wire::decode<wire::StopStream>(message);
    if (!request) {
        return false;
    }
    const std::uint32_t index = request->stream;
    if (index >= streams_.streams().size()) {
        return replyError(connection, message, status::kUnknownObject, "no such stream");
    }
    bool wasStarted;
    {
        std::lock_guard lock(connections_.mutex());
        // erase returns how many entries went, so stopping a stream that was not started leaves
        // the source alone and still replies Done.
        wasStarted = connection->startedStreams.erase(index) != 0;
    }
    intake_.updateWatch();
    // For a sink the source is not stopped here. feederStopped remembers the client for polls
    // still on their way, and if it was the polled feeder, hands the stream to an earlier one or
    // stops it.
    if (wasStarted && streams_.isSink(index)) {
        notices_.stopWaiting(connection);
        intake_.feederStopped(index, connection->clientID);
    } else if (wasStarted) {
        foundation::Error error;
        // startedStreams was already cleared above, so a failed stop still leaves the stream
        // counted as stopped for this connection.
        if (!streams_.streams()[index].stream->source()->stopStream(&error)) {
            return replyError(connection, message, status::kRequestFailed,
                              error.localizedDescription);
        }
    }
    return reply(connection, wire::encode(wire::Done{}, message.requestID));
}

wire::DeviceTree RequestHandler::deviceTree() const {
    wire::DeviceTree tree;
    const auto& devices = streams_.devices();
    const auto& streams = streams_.streams();
    // For each device, every stream is scanned and kept if it belongs to that device, so entries
    // keep their global wireIndex: with device 0 holding streams 0 and 1, device 1's first stream
    // has wireIndex 2.
    for (std::uint32_t d = 0; d < devices.size(); ++d) {
        wire::DeviceTree::Device device;
        device.wireIndex = d;
        device.name = devices[d]->localizedName();
        device.uniqueIdentifier = devices[d]->uniqueIdentifier();
        for (std::uint32_t s = 0; s < streams.size(); ++s) {
            if (streams[s].deviceIndex != d) {
                continue;
            }
            const ExtensionStreamRef& stream = streams[s].stream;
            wire::DeviceTree::Stream entry;
            entry.wireIndex = s;
            entry.name = stream->localizedName();
            entry.direction = toWireDirection(stream->direction());
            // The intake computed these at construction; source streams have capacity 0.
            entry.sinkQueueCapacity = static_cast<std::uint32_t>(intake_.capacity(s));
            // Each format goes out with its description and its minimum and maximum frame
            // durations, in the order the source lists them.
            for (const auto& format : stream->source()->formats()) {
                entry.formats.push_back(wire::DeviceTree::Format{format->formatDescription(),
                                                                 format->minFrameDuration(),
                                                                 format->maxFrameDuration()});
            }
            device.streams.push_back(std::move(entry));
        }
        tree.devices.push_back(std::move(device));
    }
    return tree;
}

}  // namespace platform::cmio
