#pragma once

// An in-process camera service over a small fake provider (one device, a
// source stream at wire index 0 and a sink stream at index 1), and a raw peer
// that speaks the wire protocol by hand so tests can send anything at all.

#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cmio/extension/extension_device.h"
#include "platform/cmio/extension/extension_provider.h"
#include "platform/cmio/extension/extension_stream.h"
#include "platform/cmio/service/provider_service.h"
#include "platform/cmio/wire/buffer_importer.h"
#include "platform/cmio/wire/message.h"
#include "platform/cmio/wire/seqpacket_socket.h"
#include "tests/cmio_wire/wire_test_support.h"

namespace cmio_service_test {

using namespace std::chrono_literals;
using platform::OSStatus;
using platform::UniqueFD;
namespace cmio = platform::cmio;
namespace media = platform::media;
namespace wire = platform::cmio::wire;
namespace foundation = platform::foundation;
using cmio_test::Bytes;

// Generous: the machine is noisy and runs sanitizers.
inline constexpr auto kDeadline = 10s;
inline constexpr std::uint32_t kSourceIndex = 0;
inline constexpr std::uint32_t kSinkIndex = 1;

// For state the service changes on its own thread without telling anyone
// (pool statistics, client counts): checks again until true or the deadline.
template <typename Predicate>
bool eventually(Predicate predicate) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class FakeProviderSource final : public cmio::ExtensionProviderSource {
public:
    bool connectClient(const cmio::ExtensionClientRef& client, foundation::Error* error) override {
        std::unique_lock lock(mutex_);
        clients_.push_back(client);
        if (holdConnects_) {
            connectEntered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !holdConnects_; });
        }
        if (refuse_) {
            error->localizedDescription = "the test refuses every client";
            return false;
        }
        return true;
    }
    void disconnectClient(const cmio::ExtensionClientRef& client) override {
        std::lock_guard lock(mutex_);
        disconnected_.push_back(client->clientID());
        changed_.notify_all();
    }
    cmio::PropertySet availableProperties() override {
        return {cmio::kCMIOExtensionPropertyProviderManufacturer};
    }
    std::optional<cmio::ExtensionProviderProperties> providerPropertiesForProperties(
        const cmio::PropertySet& keys, foundation::Error*) override {
        cmio::ExtensionProviderProperties properties;
        if (keys.count(cmio::kCMIOExtensionPropertyProviderManufacturer) != 0) {
            properties.setManufacturer("Fake Maker");
        }
        return properties;
    }
    bool setProviderProperties(const cmio::ExtensionProviderProperties&,
                               foundation::Error*) override {
        return false;
    }

    void refuseClients() {
        std::lock_guard lock(mutex_);
        refuse_ = true;
    }
    // connectClient waits (on the service's thread) until released.
    void holdConnects(bool hold) {
        std::lock_guard lock(mutex_);
        holdConnects_ = hold;
        changed_.notify_all();
    }
    bool waitConnectEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [this] { return connectEntered_; });
    }
    cmio::ExtensionClientRef client(std::uint64_t clientID) const {
        std::lock_guard lock(mutex_);
        for (const auto& c : clients_) {
            if (c->clientID() == clientID) {
                return c;
            }
        }
        return nullptr;
    }
    std::size_t clientCount() const {
        std::lock_guard lock(mutex_);
        return clients_.size();
    }
    bool waitDisconnected(std::uint64_t clientID) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] {
            return std::find(disconnected_.begin(), disconnected_.end(), clientID) !=
                   disconnected_.end();
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<cmio::ExtensionClientRef> clients_;
    std::vector<std::uint64_t> disconnected_;
    bool refuse_ = false;
    bool holdConnects_ = false;
    bool connectEntered_ = false;
};

class FakeDeviceSource final : public cmio::ExtensionDeviceSource {
public:
    cmio::PropertySet availableProperties() override {
        return {cmio::kCMIOExtensionPropertyDeviceModel};
    }
    std::optional<cmio::ExtensionDeviceProperties> devicePropertiesForProperties(
        const cmio::PropertySet& keys, foundation::Error*) override {
        cmio::ExtensionDeviceProperties properties;
        if (keys.count(cmio::kCMIOExtensionPropertyDeviceModel) != 0) {
            properties.setModel("Fake Model");
        }
        return properties;
    }
    bool setDeviceProperties(const cmio::ExtensionDeviceProperties&, foundation::Error*) override {
        return false;
    }
};

// Counts starts and stops; the service must balance them per client.
class FakeStreamSource final : public cmio::ExtensionStreamSource {
public:
    std::vector<cmio::ExtensionStreamFormatRef> formats() override {
        media::CMVideoFormatDescriptionRef format;
        EXPECT_EQ(media::CMVideoFormatDescriptionCreate(
                      media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, cmio_test::kWidth,
                      cmio_test::kHeight, nullptr, &format),
                  platform::kNoErr);
        return {std::make_shared<const cmio::ExtensionStreamFormat>(
            format, media::CMTimeMake(1, 30), media::CMTimeMake(1, 30), std::nullopt)};
    }
    cmio::PropertySet availableProperties() override {
        return {cmio::kCMIOExtensionPropertyStreamFrameDuration};
    }
    std::optional<cmio::ExtensionStreamProperties> streamPropertiesForProperties(
        const cmio::PropertySet& keys, foundation::Error*) override {
        cmio::ExtensionStreamProperties properties;
        if (keys.count(cmio::kCMIOExtensionPropertyStreamFrameDuration) != 0) {
            properties.setFrameDuration(media::CMTimeMake(1, 30));
        }
        if (keys.count(cmio::kCMIOExtensionPropertyStreamSinkBufferQueueSize) != 0 &&
            sinkQueueSize > 0) {
            properties.setSinkBufferQueueSize(sinkQueueSize);
        }
        return properties;
    }
    bool setStreamProperties(const cmio::ExtensionStreamProperties&, foundation::Error*) override {
        return false;
    }
    bool authorizedToStartStreamForClient(const cmio::ExtensionClientRef& client) override {
        authorized = client ? client->clientID() : 0;
        return true;
    }
    bool startStream(foundation::Error*) override {
        started = authorized.load();
        starts += 1;
        return true;
    }
    bool stopStream(foundation::Error*) override {
        stops += 1;
        return true;
    }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::int64_t sinkQueueSize = 0;            // advertised when above 0
    std::atomic<std::uint64_t> authorized{0};  // client last authorized
    std::atomic<std::uint64_t> started{0};     // client authorized before the last start
};

// One end of a connection to the service, driven by hand.
//
// Thread rules: one test thread; the samples it imports may be dropped after
// the peer closed (their releases then go nowhere).
class Peer {
public:
    explicit Peer(const std::string& path) {
        UniqueFD fd;
        EXPECT_EQ(wire::SeqpacketSocket::connect(path, &fd), platform::kNoErr);
        socket_ = std::make_shared<wire::SeqpacketSocket>(std::move(fd));
        std::weak_ptr<wire::SeqpacketSocket> weak = socket_;
        std::weak_ptr<std::shared_ptr<wire::SeqpacketSocket>> weakChannel = channel_;
        importer_ =
            std::make_unique<wire::BufferImporter>(256, [weak, weakChannel](std::uint64_t id) {
                wire::MessageWriter w(wire::MessageType::releaseBuffer);
                w.u64(id);
                // On the frame channel when there is one, as the client library does.
                const auto channel = weakChannel.lock();
                if (channel && *channel) {
                    (*channel)->sendMessage(w, wire::Wait::dontWait);
                } else if (auto socket = weak.lock()) {
                    socket->sendMessage(w, wire::Wait::dontWait);
                }
            });
    }

    int fd() const { return socket_ ? socket_->fd() : -1; }
    // Kills the connection (without a goodbye).
    void close() { socket_.reset(); }
    bool closedByService() const { return closed_; }

    bool send(const std::vector<std::uint8_t>& bytes, const std::vector<int>& fds = {}) {
        return cmio_test::sendRaw(fd(), bytes, fds);
    }
    std::uint32_t sendRequest(wire::MessageType type, const std::vector<std::uint8_t>& body) {
        const std::uint32_t id = nextRequestID_++;
        EXPECT_TRUE(send(cmio_test::packet(type, body, id)));
        return id;
    }

    // The next message from the service; nothing when it closed the
    // connection or sent nothing before the deadline.
    std::optional<wire::Message> next(std::chrono::milliseconds wait = kDeadline) {
        const auto end = std::chrono::steady_clock::now() + wait;
        if (!socket_) {
            return std::nullopt;
        }
        for (;;) {
            wire::Message m;
            switch (socket_->receiveMessage(&m)) {
                case wire::IoResult::ok:
                    return m;
                case wire::IoResult::wouldBlock:
                    break;
                default:
                    closed_ = true;
                    return std::nullopt;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd p{fd(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

    // The reply to requestID; whatever arrives first is kept for later.
    std::optional<wire::Message> replyTo(std::uint32_t requestID) {
        while (auto m = next()) {
            if (m->type == wire::MessageType::reply && m->requestID == requestID) {
                return m;
            }
            kept_.push_back(std::move(*m));
        }
        return std::nullopt;
    }

    // The status of the reply (kNotConnected when none came); an error
    // reply's text goes to errorText.
    OSStatus request(wire::MessageType type, const std::vector<std::uint8_t>& body = {},
                     std::string* errorText = nullptr) {
        const auto m = replyTo(sendRequest(type, body));
        if (!m) {
            return platform::status::kNotConnected;
        }
        wire::MessageReader r(*m);
        const OSStatus status = r.i32();
        if (status != platform::kNoErr && errorText != nullptr) {
            *errorText = r.string();
        }
        return status;
    }

    // Says hello; the client id, or 0 when refused.
    std::uint64_t hello() { return helloWith(-1); }

    // Says hello passing `fd` (unless -1) as its frame channel; the client
    // id, or 0 when refused.
    std::uint64_t helloWith(int fd) {
        const std::uint32_t id = nextRequestID_++;
        const std::vector<int> fds = fd >= 0 ? std::vector<int>{fd} : std::vector<int>{};
        EXPECT_TRUE(send(cmio_test::packet(wire::MessageType::hello,
                                           Bytes().u32(wire::kProtocolVersion).str("raw-peer").v,
                                           id, static_cast<std::uint32_t>(fds.size())),
                         fds));
        const auto m = replyTo(id);
        if (!m) {
            return 0;
        }
        wire::MessageReader r(*m);
        if (r.i32() != platform::kNoErr) {
            return 0;
        }
        const std::uint64_t client = r.u64();
        return r.atEnd() ? client : 0;
    }
    // Says hello with a frame channel of its own making: releases, and
    // whatever sendOnChannel() sends, go there. The client id, or 0.
    std::uint64_t helloWithFrameChannel() {
        UniqueFD mine;
        UniqueFD theirs;
        EXPECT_EQ(wire::SeqpacketSocket::pair(&mine, &theirs), platform::kNoErr);
        *channel_ = std::make_shared<wire::SeqpacketSocket>(std::move(mine));
        return helloWith(theirs.get());
    }
    bool sendOnChannel(wire::MessageType type, const std::vector<std::uint8_t>& body,
                       const std::vector<int>& fds = {}) {
        return *channel_ != nullptr &&
               cmio_test::sendRaw(
                   (*channel_)->fd(),
                   cmio_test::packet(type, body, 0, static_cast<std::uint32_t>(fds.size())), fds);
    }

    // Everything sent before it (releases included) has been handled.
    void sync() { EXPECT_EQ(request(wire::MessageType::getDevices), platform::kNoErr); }

    // A message of this type: kept ones first, then waits for one.
    std::optional<wire::Message> take(wire::MessageType type) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->type == type) {
                wire::Message m = std::move(*it);
                kept_.erase(it);
                return m;
            }
        }
        while (auto m = next()) {
            if (m->type == type) {
                return m;
            }
            kept_.push_back(std::move(*m));
        }
        return std::nullopt;
    }

    // The next frame, imported (its release goes back when it is dropped).
    media::CMSampleBufferRef frame() {
        auto m = take(wire::MessageType::frame);
        if (!m) {
            return nullptr;
        }
        wire::MessageReader r(*m);
        EXPECT_EQ(r.u32(), kSourceIndex);
        r.u32();
        r.u64();
        r.u64();
        media::CMSampleBufferRef sample =
            importer_->read(r, m->fds, cmio_test::defaultFormat(), nullptr);
        EXPECT_TRUE(r.atEnd());
        return sample;
    }
    std::size_t keptOfType(wire::MessageType type) const {
        return static_cast<std::size_t>(std::count_if(
            kept_.begin(), kept_.end(), [type](const wire::Message& m) { return m.type == type; }));
    }

    // True once the service closed the connection (what it sent first is dropped).
    bool waitClosed() {
        while (next()) {
        }
        return closed_;
    }

private:
    std::shared_ptr<wire::SeqpacketSocket> socket_;
    std::shared_ptr<std::shared_ptr<wire::SeqpacketSocket>> channel_ =
        std::make_shared<std::shared_ptr<wire::SeqpacketSocket>>();
    std::unique_ptr<wire::BufferImporter> importer_;
    std::vector<wire::Message> kept_;
    std::uint32_t nextRequestID_ = 1;
    bool closed_ = false;
};

class ServiceTest : public ::testing::Test {
protected:
    // The sink stream's queue holds this many buffers per feeder.
    static constexpr std::int64_t kSinkQueueSize = 2;
    ServiceTest() { sinkStreamSource_.sinkQueueSize = kSinkQueueSize; }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(buildProvider());
        ASSERT_EQ(cmio::ProviderService::start(provider_, path(), &service_), platform::kNoErr);
    }

    // The provider's tree: one device with a source and a sink stream.
    void buildProvider() {
        foundation::Error error;
        device_ = std::make_shared<cmio::ExtensionDevice>(
            "Fake Camera", uuid(1), std::string("FAKE-CAMERA"), &deviceSource_);
        source_ = std::make_shared<cmio::ExtensionStream>(
            "Fake.Video", uuid(2), cmio::StreamDirection::source, cmio::StreamClockType::hostTime,
            &sourceStreamSource_);
        sink_ = std::make_shared<cmio::ExtensionStream>(
            "Fake.Sink", uuid(3), cmio::StreamDirection::sink, cmio::StreamClockType::hostTime,
            &sinkStreamSource_);
        ASSERT_TRUE(device_->addStream(source_, &error)) << error.localizedDescription;
        ASSERT_TRUE(device_->addStream(sink_, &error)) << error.localizedDescription;
        provider_ = std::make_shared<cmio::ExtensionProvider>(&providerSource_, nullptr);
        ASSERT_TRUE(provider_->addDevice(device_, &error)) << error.localizedDescription;
    }

    void TearDown() override {
        if (service_) {
            // Streams hold the service as their transport until it shuts down.
            service_->shutdown();
            service_.reset();
        }
    }

    std::string path() const { return dir_.file("fake.sock"); }

    static foundation::Uuid uuid(std::uint8_t n) {
        foundation::Uuid::Bytes bytes{};
        bytes[15] = n;
        return foundation::Uuid(bytes);
    }

    // A client that said hello and runs the source stream.
    std::unique_ptr<Peer> viewer() {
        auto peer = std::make_unique<Peer>(path());
        EXPECT_NE(peer->hello(), 0u);
        EXPECT_EQ(peer->request(wire::MessageType::startStream, Bytes().u32(kSourceIndex).v),
                  platform::kNoErr);
        return peer;
    }

    // The peer gets replies and frames, and gives the frame back.
    void expectServes(Peer& peer, std::uint8_t mark) {
        EXPECT_EQ(peer.request(wire::MessageType::getDevices), platform::kNoErr);
        media::CMSampleBufferRef frame = frames_.frame(mark);
        ASSERT_NE(frame, nullptr);
        source_->sendSampleBuffer(frame, 0, 0);
        media::CMSampleBufferRef received = peer.frame();
        ASSERT_NE(received, nullptr) << "no frame for a well-behaved client";
        EXPECT_EQ(received->imageBuffer()->planeAddress(0)[0], mark);
        received.reset();
        peer.sync();
    }

    cmio_test::TempDir dir_;
    FakeProviderSource providerSource_;
    FakeDeviceSource deviceSource_;
    FakeStreamSource sourceStreamSource_;
    FakeStreamSource sinkStreamSource_;
    cmio::ExtensionDeviceRef device_;
    cmio::ExtensionStreamRef source_;
    cmio::ExtensionStreamRef sink_;
    cmio::ExtensionProviderRef provider_;
    cmio_test::FrameSource frames_;
    std::shared_ptr<cmio::ProviderService> service_;
};

}  // namespace cmio_service_test
