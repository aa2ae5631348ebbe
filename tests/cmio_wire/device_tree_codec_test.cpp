/*
 * Tests that a device tree written by writeDeviceTree is read back unchanged by readDeviceTree,
 * and that the reader refuses any tree that breaks its rules. cameraTree builds a fixed tree of
 * one device with a source and a sink stream, and encoded wraps it in a reply message. Each test
 * then reads that message back, changes one stream field, cuts the body at every length, or adds a
 * trailing byte. Every malformed input must give an empty optional, never a partly filled tree.
 */
#include "platform/cmio/wire/device_tree_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::cmio::wire {
namespace {

// Builds a format around a 64x48 bi-planar 4:2:0 video-range description, with frame durations
// from 1/30 to 1/15 second; the round-trip test checks the width and both durations.
DeviceTree::Format nv12Format() {
    media::CMVideoFormatDescriptionRef description;
    media::CMVideoFormatDescriptionCreate(media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                                          64, 48, nullptr, &description);
    return DeviceTree::Format{description, media::CMTimeMake(1, 30), media::CMTimeMake(1, 15)};
}

// One device with a source and a sink stream, as the camera publishes it.
DeviceTree cameraTree() {
    DeviceTree tree;
    // Device wire index 3 with streams 5 (source, sink queue capacity 0, one format) and 6 (sink,
    // capacity 8, two formats); the round-trip test checks these exact values.
    tree.devices.push_back(DeviceTree::Device{
        3,
        "Orvik",
        "orvik-id",
        {DeviceTree::Stream{5, "Source", StreamDirection::source, 0, {nv12Format()}},
         DeviceTree::Stream{6, "Sink", StreamDirection::sink, 8, {nv12Format(), nv12Format()}}}});
    return tree;
}

// The message is moved out of the writer, which is dropped on return, so the caller owns the only
// copy of the encoded body.
Message encoded(const DeviceTree& tree) {
    MessageWriter w(MessageType::reply);
    writeDeviceTree(w, tree);
    return std::move(w.message());
}

TEST(DeviceTreeCodec, WhatTheProviderWritesTheClientReadsBack) {
    const Message message = encoded(cameraTree());
    MessageReader r(message);
    const auto tree = readDeviceTree(r);
    ASSERT_TRUE(tree.has_value());
    ASSERT_EQ(tree->devices.size(), 1u);
    const DeviceTree::Device& device = tree->devices[0];
    EXPECT_EQ(device.wireIndex, 3u);
    EXPECT_EQ(device.name, "Orvik");
    EXPECT_EQ(device.uniqueIdentifier, "orvik-id");
    ASSERT_EQ(device.streams.size(), 2u);
    EXPECT_EQ(device.streams[0].wireIndex, 5u);
    EXPECT_EQ(device.streams[0].sinkQueueCapacity, 0u);
    EXPECT_EQ(device.streams[1].name, "Sink");
    EXPECT_EQ(device.streams[1].direction, StreamDirection::sink);
    EXPECT_EQ(device.streams[1].sinkQueueCapacity, 8u);
    ASSERT_EQ(device.streams[1].formats.size(), 2u);
    const DeviceTree::Format& format = device.streams[1].formats[1];
    EXPECT_EQ(format.description->dimensions().width, 64);
    EXPECT_EQ(format.minFrameDuration, media::CMTimeMake(1, 30));
    EXPECT_EQ(format.maxFrameDuration, media::CMTimeMake(1, 15));
    // Encoding the decoded tree again must give the same body bytes, so the reader drops and
    // alters no field, including ones not checked one by one above.
    EXPECT_EQ(encoded(*tree).body, message.body);
}

// A sink queue of any size from one buffer up to the largest a provider
// holds is taken as sent: both ends of the range, and one between.
TEST(DeviceTreeCodec, TakesEverySinkQueueCapacityInRange) {
    // 1 and kMaxSinkQueueCapacity are the inclusive bounds; the refusal test below shows that 0
    // and kMaxSinkQueueCapacity + 1 are both refused.
    for (const std::uint32_t capacity : {1u, 8u, kMaxSinkQueueCapacity}) {
        DeviceTree tree = cameraTree();
        tree.devices[0].streams[1].sinkQueueCapacity = capacity;
        const Message message = encoded(tree);
        MessageReader r(message);
        const auto read = readDeviceTree(r);
        ASSERT_TRUE(read.has_value()) << "capacity " << capacity;
        EXPECT_EQ(read->devices[0].streams[1].sinkQueueCapacity, capacity);
    }
}

// Trees a hostile or mismatched provider could send; each must be refused
// as a whole.
TEST(DeviceTreeCodec, RefusesMalformedTrees) {
    struct Case {
        const char* name;
        std::function<void(DeviceTree&)> spoil;
    };
    const std::vector<Case> cases = {
        {"a direction that is neither source nor sink",
         [](DeviceTree& t) {
             // The cast forces the value 2, which is neither enumerator, so the test relies on the
             // writer sending the raw value and the reader being the side that refuses it.
             t.devices[0].streams[0].direction = static_cast<StreamDirection>(2);
         }},
        {"a sink without room for one buffer",
         [](DeviceTree& t) { t.devices[0].streams[1].sinkQueueCapacity = 0; }},
        {"a sink queue larger than any provider holds",
         [](DeviceTree& t) {
             t.devices[0].streams[1].sinkQueueCapacity = kMaxSinkQueueCapacity + 1;
         }},
        {"a source stream with a sink queue",
         [](DeviceTree& t) { t.devices[0].streams[0].sinkQueueCapacity = 1; }},
    };
    // Each case starts from a fresh valid tree, so only one rule is broken at a time and the
    // message names the rule that caused the refusal.
    for (const Case& c : cases) {
        DeviceTree tree = cameraTree();
        c.spoil(tree);
        const Message message = encoded(tree);
        MessageReader r(message);
        EXPECT_FALSE(readDeviceTree(r).has_value()) << c.name;
    }

    // Every truncation of a valid tree, and one byte too many.
    const Message whole = encoded(cameraTree());
    // size runs from 0 to one less than the full body, so every proper prefix is tried, including
    // the empty body.
    for (std::size_t size = 0; size < whole.body.size(); ++size) {
        Message cut;
        cut.body.assign(whole.body.begin(), whole.body.begin() + static_cast<long>(size));
        MessageReader r(cut);
        EXPECT_FALSE(readDeviceTree(r).has_value()) << "cut to " << size << " bytes";
    }
    Message longer;
    longer.body = whole.body;
    // A complete tree followed by one zero byte must be refused, so the reader has to check that
    // it consumed the whole body and not just stop once the tree is read.
    longer.body.push_back(0);
    MessageReader r(longer);
    EXPECT_FALSE(readDeviceTree(r).has_value()) << "a trailing byte";
}

}  // namespace
}  // namespace platform::cmio::wire
