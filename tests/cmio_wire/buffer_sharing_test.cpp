/*
 * Tests for carrying frames between a buffer exporter and a buffer importer over a connected
 * seqpacket socket pair. The first time the exporter writes a frame it attaches the buffer's
 * memfd, and after that it sends only the buffer's id. A commit after a successful send turns the
 * write into a hold, which the peer gives back with release. The importer checks each descriptor
 * and its fds, maps the memory read-only, and calls its release callback once the last reference
 * to an imported image goes. The tests follow fd counts, holds, pool statistics, forget notices,
 * refusals and fd leaks.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/cmio/wire/buffer_exporter.h"
#include "platform/cmio/wire/buffer_importer.h"
#include "platform/cmio/wire/sample_codec.h"
#include "platform/cmio/wire/seqpacket_socket.h"
#include "tests/cmio_wire/wire_test_support.h"
#include "tests/support/fd_leak_check.h"

namespace platform::cmio::wire {
namespace {

using cmio_test::Bytes;
using cmio_test::Descriptor;
using cmio_test::FrameSource;
using cmio_test::kGoodSeals;
using cmio_test::kHeight;
using cmio_test::kWidth;
using cmio_test::Pipe;
using cmio_test::RawLayout;

// Two in-process ends of one connection: the exporter's and the importer's.
class BufferSharing : public ::testing::Test {
protected:
    // Builds the two connected ends before each test and wraps them, so that every test starts
    // with an empty socket and a fresh exporter and importer.
    void SetUp() override {
        UniqueFD a;
        UniqueFD b;
        // If the pair cannot be made, the fatal assertion ends the test here, before any socket is
        // used.
        ASSERT_EQ(SeqpacketSocket::pair(&a, &b), kNoErr);
        sender_ = SeqpacketSocket(std::move(a));
        receiver_ = SeqpacketSocket(std::move(b));
    }

    // Exports one frame, carries it over the socket and imports it. `fdsSent`
    // tells how many fds went with it.
    media::CMSampleBufferRef carry(const media::CMSampleBufferRef& sample,
                                   std::size_t* fdsSent = nullptr) {
        // Writing only fills the message. The exporter gains no hold until commit, so the order
        // write, send, commit is what the tests rely on.
        MessageWriter w(MessageType::frame);
        exporter_.write(w, sample);
        if (sender_.sendMessage(w, Wait::dontWait) != IoResult::ok) {
            ADD_FAILURE() << "send failed";
            return nullptr;
        }
        // Commit runs only after the send succeeded. A write whose send failed leaves no hold, and
        // its buffer still counts as unknown to the peer, so the next write of that buffer
        // attaches the fd again.
        exporter_.commit(sample);
        Message m;
        // Receiving fills both the body and the fds that came with the message.
        if (receiver_.receiveMessage(&m) != IoResult::ok) {
            ADD_FAILURE() << "receive failed";
            return nullptr;
        }
        // The fd count is read before the importer runs, because read takes the fd it registers
        // out of m.fds.
        if (fdsSent != nullptr) {
            *fdsSent = m.fds.size();
        }
        MessageReader r(m);
        // The null refusal pointer means that no refusal text is asked for.
        media::CMSampleBufferRef imported =
            importer_.read(r, m.fds, cmio_test::defaultFormat(), nullptr);
        EXPECT_TRUE(r.atEnd());
        EXPECT_TRUE(m.fds.empty()) << "the importer takes the fd it registered";
        return imported;
    }

    SeqpacketSocket sender_;
    SeqpacketSocket receiver_;
    // The importer's callback appends each buffer id here, in the order the imported frames let go
    // of their images.
    std::vector<std::uint64_t> released_;
    // The 8 is the largest number of holds at once: in the max-holds test, an exporter built with
    // 2 reports canSend false after two commits.
    BufferExporter exporter_{8};
    // The 4 caps how many buffers may be registered at once, as the registration-limit test shows
    // with a limit of 3.
    BufferImporter importer_{4, [this](std::uint64_t id) { released_.push_back(id); }};
};

TEST_F(BufferSharing, FirstFrameRegistersTheBufferLaterFramesNameIt) {
    FrameSource frames;
    media::CVPixelBufferRef buffer;
    ASSERT_EQ(frames.pool()->createPixelBuffer(&buffer), kNoErr);
    const std::uint64_t id = buffer->region()->id();

    // Starting from 99 proves that carry really wrote the count that is checked below.
    std::size_t fds = 99;
    // The number 0x11 fills the first luma byte and also becomes the presentation time 0x11/30,
    // and both are checked below.
    media::CMSampleBufferRef first = carry(frames.frameOf(buffer, 0x11), &fds);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(fds, 1u);
    EXPECT_EQ(importer_.mappingsCreated(), 1u);
    EXPECT_EQ(exporter_.registered(), 1u);

    // The importer sees the owner's memory, read-only, and the frame's fields.
    const media::CVPixelBufferRef& image = first->imageBuffer();
    // Read-only because the peer may only look at the owner's memory. The next two checks show it
    // is the same memory and not a copy.
    EXPECT_FALSE(image->isWritable());
    EXPECT_EQ(image->layout(), buffer->layout());
    EXPECT_EQ(image->planeAddress(0)[0], 0x11);
    // A write through the owner's buffer appears at once in the imported image, which proves the
    // mapping is shared.
    buffer->planeAddress(0)[1] = 0x22;
    EXPECT_EQ(image->planeAddress(0)[1], 0x22);
    EXPECT_EQ(first->timing().presentationTimeStamp, media::CMTimeMake(0x11, 30));
    EXPECT_EQ(first->formatDescription()->dimensions(),
              (media::CMVideoDimensions{kWidth, kHeight}));
    EXPECT_TRUE(first->dataReady());

    media::CMSampleBufferRef second = carry(frames.frameOf(buffer, 0x33), &fds);
    ASSERT_NE(second, nullptr);
    // The buffer is registered by now, so its second frame names it by id and attaches no fd.
    EXPECT_EQ(fds, 0u) << "a registered buffer travels by id only";
    EXPECT_EQ(importer_.mappingsCreated(), 1u);
    EXPECT_EQ(importer_.registered(), 1u);
    // Both imported frames share one region object, so the importer mapped the memory only once.
    EXPECT_EQ(second->imageBuffer()->region(), first->imageBuffer()->region());
    // Each committed frame is one hold, so this is two holds on the same buffer.
    EXPECT_EQ(exporter_.holds(), 2u);

    // Each imported frame is one hold; each goes back once.
    first.reset();
    // Dropping the first imported frame calls the callback once with the buffer's id. The second
    // hold is still outstanding.
    EXPECT_EQ(released_, std::vector<std::uint64_t>{id});
    second.reset();
    EXPECT_EQ(released_, (std::vector<std::uint64_t>{id, id}));
    // Each release gives back one hold, so two succeed for two committed frames and a third fails.
    EXPECT_TRUE(exporter_.release(id));
    EXPECT_TRUE(exporter_.release(id));
    EXPECT_FALSE(exporter_.release(id)) << "no hold is left";
    EXPECT_EQ(exporter_.holds(), 0u);
}

TEST_F(BufferSharing, ReleaseFiresOnceWhenTheLastReferenceGoesEvenAfterTheImporter) {
    FrameSource frames;
    media::CMSampleBufferRef sample = frames.frame(1);
    const std::uint64_t id = sample->imageBuffer()->region()->id();

    std::vector<std::uint64_t> released;
    media::CMSampleBufferRef imported;
    media::CMSampleBufferRef retimed;
    {
        // The importer is scoped so that it is destroyed while frames that came through it are
        // still alive.
        BufferImporter importer(
            4, [&released](std::uint64_t bufferID) { released.push_back(bufferID); });
        MessageWriter w(MessageType::frame);
        exporter_.write(w, sample);
        ASSERT_EQ(sender_.sendMessage(w, Wait::dontWait), IoResult::ok);
        Message m;
        ASSERT_EQ(receiver_.receiveMessage(&m), IoResult::ok);
        MessageReader r(m);
        imported = importer.read(r, m.fds, cmio_test::defaultFormat(), nullptr);
        ASSERT_NE(imported, nullptr);
        media::CMSampleTimingInfo timing;
        timing.presentationTimeStamp = media::CMTimeMake(5, 1);
        // The retimed copy is a second sample that refers to the same image, so the image now has
        // two more owners.
        ASSERT_EQ(media::CMSampleBufferCreateCopyWithNewTiming(imported, 1, &timing, &retimed),
                  kNoErr);
        // After forget, the importer no longer knows the id, yet the frames keep the mapping
        // alive.
        importer.forget(id);  // the mapping lives on in the frames
    }
    // The memory stays readable after the importer is gone, and the byte is the frame number 1.
    EXPECT_EQ(imported->imageBuffer()->planeAddress(0)[0], 1);
    media::CVPixelBufferRef image = imported->imageBuffer();
    imported.reset();
    retimed.reset();
    // Both samples are gone, but the CVPixelBufferRef taken above still holds the image, so
    // nothing is released yet.
    EXPECT_TRUE(released.empty()) << "a reference to the image is still held";
    image.reset();
    // The callback fires exactly once when that last reference goes, even though its importer no
    // longer exists.
    EXPECT_EQ(released, std::vector<std::uint64_t>{id});
}

TEST(BufferExporter, HoldsKeepPoolBuffersOutUntilReleased) {
    FrameSource frames(4);
    auto exporter = std::make_unique<BufferExporter>(8);
    std::vector<std::uint64_t> ids;
    // Each of the three frames is written and committed, and then dropped at the end of its
    // iteration.
    for (int i = 0; i < 3; ++i) {
        media::CMSampleBufferRef sample = frames.frame(static_cast<std::uint8_t>(i));
        ASSERT_NE(sample, nullptr);
        ids.push_back(sample->imageBuffer()->region()->id());
        MessageWriter w(MessageType::frame);
        exporter->write(w, sample);
        exporter->commit(sample);
    }
    // The test dropped every frame; the peer's holds keep the buffers out.
    EXPECT_EQ(frames.pool()->statistics().outstanding, 3u);
    EXPECT_EQ(frames.pool()->statistics().available, 0u);

    // An id that was never sent has no hold to give back, so release fails.
    EXPECT_FALSE(exporter->release(123456789)) << "never sent";
    EXPECT_TRUE(exporter->release(ids[1]));
    EXPECT_FALSE(exporter->release(ids[1])) << "released twice";
    EXPECT_EQ(frames.pool()->statistics().outstanding, 2u);
    // Releasing one hold returns that buffer to the pool: outstanding falls from 3 to 2, and one
    // buffer becomes available.
    EXPECT_EQ(frames.pool()->statistics().available, 1u);
    EXPECT_EQ(exporter->holds(), 2u);

    // A frame written but never committed (its send failed) is no hold, and
    // its buffer still counts as unknown to the peer.
    {
        FrameSource other;
        media::CMSampleBufferRef sample = other.frame(9);
        MessageWriter w(MessageType::frame);
        exporter->write(w, sample);
        // The first write attaches the buffer's fd because the buffer is new to the peer.
        EXPECT_EQ(w.borrowedFds().size(), 1u);
        MessageWriter again(MessageType::frame);
        exporter->write(again, sample);
        // Since the first write was never committed, a second write still treats the buffer as
        // unregistered and attaches the fd again.
        EXPECT_EQ(again.borrowedFds().size(), 1u);
    }
    EXPECT_EQ(frames.pool()->statistics().outstanding, 2u);

    // The connection ends: every hold goes back.
    {
        // A separate exporter takes two holds on one pool buffer and is destroyed at the end of
        // the block. Outstanding staying at 2 afterwards shows that its destructor gave both holds
        // back.
        BufferExporter gone(8);
        media::CMSampleBufferRef sample = frames.frame(7);
        MessageWriter w(MessageType::frame);
        gone.write(w, sample);
        gone.commit(sample);
        gone.commit(sample);
    }
    EXPECT_EQ(frames.pool()->statistics().outstanding, 2u);
    // Destroying the first exporter gives back its two remaining holds, so every allocated pool
    // buffer is available again.
    exporter.reset();
    EXPECT_EQ(frames.pool()->statistics().outstanding, 0u);
    EXPECT_EQ(frames.pool()->statistics().available, frames.pool()->statistics().allocated);
}

// Sends one frame of a buffer outside any pool: once the exporter's hold is
// released nothing keeps its memory. `*id` is the buffer's id.
void sendLoneBuffer(FrameSource& frames, BufferExporter& exporter, int number, std::uint64_t* id) {
    // The memfd is sized for the default layout, so the buffer can carry a normal frame.
    media::MemfdRegionRef region;
    ASSERT_EQ(
        media::MemfdRegion::create("orvik-test", cmio_test::defaultLayout().dataSize, &region),
        kNoErr);
    *id = region->id();
    // The pixel buffer is made directly over the region rather than taken from the FrameSource's
    // pool. After the hold is released, nothing else in the test keeps the memory alive.
    auto buffer = std::make_shared<media::CVPixelBuffer>(std::move(region),
                                                         cmio_test::defaultLayout(), nullptr);
    media::CMSampleBufferRef lone = frames.frameOf(buffer, number);
    MessageWriter w(MessageType::frame);
    exporter.write(w, lone);
    // The helper is void so that its fatal assertions can run; callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop when it fails.
    exporter.commit(lone);
}

TEST(BufferExporter, StopsAtMaxHoldsAndForgetsBuffersThatAreGone) {
    FrameSource frames;
    BufferExporter exporter(2);
    media::CMSampleBufferRef a = frames.frame(1);
    // Committing the same frame twice gives two holds on one buffer, which reaches the limit of 2.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(exporter.canSend());
        MessageWriter w(MessageType::frame);
        exporter.write(w, a);
        exporter.commit(a);
    }
    EXPECT_FALSE(exporter.canSend());
    // One release frees one slot below the limit, so sending is allowed again.
    EXPECT_TRUE(exporter.release(a->imageBuffer()->region()->id()));
    EXPECT_TRUE(exporter.canSend());

    // A buffer outside any pool: once nothing holds its memory, its id is
    // handed out once for a forget notice.
    std::uint64_t loneID = 0;
    ASSERT_NO_FATAL_FAILURE(sendLoneBuffer(frames, exporter, 2, &loneID));
    EXPECT_TRUE(exporter.takeForgotten().empty()) << "the hold keeps it alive";
    EXPECT_TRUE(exporter.release(loneID));
    // When the last hold goes, the lone buffer's memory is gone and its id is reported exactly
    // once. The next call returns nothing.
    EXPECT_EQ(exporter.takeForgotten(), std::vector<std::uint64_t>{loneID});
    EXPECT_TRUE(exporter.takeForgotten().empty());
    // Only the pool buffer stays registered, because the lone buffer was dropped from the registry
    // when it was forgotten.
    EXPECT_EQ(exporter.registered(), 1u);
}

TEST(BufferExporter, SendsOneForgetNoticePerBufferThatIsGone) {
    FrameSource frames;
    BufferExporter exporter(2);
    UniqueFD ours;
    UniqueFD theirs;
    ASSERT_EQ(SeqpacketSocket::pair(&ours, &theirs), kNoErr);
    const SeqpacketSocket sender(std::move(ours));
    const SeqpacketSocket peer(std::move(theirs));

    std::uint64_t loneID = 0;
    ASSERT_NO_FATAL_FAILURE(sendLoneBuffer(frames, exporter, 1, &loneID));
    ASSERT_TRUE(exporter.release(loneID));
    // The first call sends one forgetBuffer notice that carries the lone buffer's id.
    exporter.sendForgotten(sender);
    exporter.sendForgotten(sender);  // nothing new: no second notice

    Message message;
    ASSERT_EQ(peer.receiveMessage(&message), IoResult::ok);
    EXPECT_EQ(message.type, MessageType::forgetBuffer);
    MessageReader r(message);
    EXPECT_EQ(r.u64(), loneID);
    EXPECT_TRUE(r.atEnd());
    // wouldBlock shows that the second sendForgotten sent no second notice.
    EXPECT_EQ(peer.receiveMessage(&message), IoResult::wouldBlock);
}

// ---- what the importer refuses ----

struct RefusalCase {
    std::string name;
    // The encoded descriptor that becomes the message body.
    std::vector<std::uint8_t> body;
    // fds to attach: a memfd of this size with these seals (none without a size).
    std::optional<std::size_t> memfdSize;
    // The seals applied to the memfd, if one is attached. Cases that test seals change this field;
    // all others keep the good seals.
    unsigned seals = kGoodSeals;
    // Each extra fd is a duplicate of a pipe's write end. The pipe check later proves the importer
    // closed them.
    int otherFds = 0;  // extra pipe fds
    bool pipeInsteadOfMemfd = false;
    bool fileInsteadOfMemfd = false;
};

// Bytes from the start of the memory to the end of the last plane.
std::size_t planesExtent(const media::PixelBufferLayout& layout) {
    // The extent takes the maximum end over all planes, not the sum of their sizes, because planes
    // may lie in any order and have gaps between them. For example, a plane at offset 0 with
    // 64-byte rows and 48 rows ends at 3072, and one at offset 4096 with 64-byte rows and 24 rows
    // ends at 5632, so the extent is 5632.
    std::size_t extent = 0;
    for (std::size_t i = 0; i < layout.planeCount; ++i) {
        const media::PlaneLayout& p = layout.planes[i];
        extent = std::max(extent, p.offset + p.bytesPerRow * static_cast<std::size_t>(p.height));
    }
    return extent;
}

// A default descriptor that differs only in its id.
Descriptor withID(std::uint64_t id) {
    Descriptor d;
    d.id = id;
    return d;
}

std::vector<RefusalCase> refusalCases() {
    const media::PixelBufferLayout layout = cmio_test::defaultLayout();
    const std::size_t size = layout.dataSize;
    std::vector<RefusalCase> cases;
    // When no memfd size is given, no fd is attached to the case.
    auto add = [&](std::string name, Descriptor d,
                   std::optional<std::size_t> memfdSize = std::nullopt) {
        RefusalCase c;
        c.name = std::move(name);
        c.body = d.bytes();
        c.memfdSize = memfdSize;
        cases.push_back(std::move(c));
    };
    // Each layout case changes only the raw layout of a default descriptor and attaches a
    // well-sealed memfd of the default size, so the layout fault is the only thing refused.
    auto withLayout = [&](std::string name, auto change) {
        Descriptor d;
        change(d.layout);
        add(std::move(name), d, size);
    };

    {
        Descriptor d;
        d.id = 42;
        // Naming by id an id that was never registered.
        d.isNew = 0;
        add("unknown id", d);
    }
    {
        Descriptor d;
        d.id = 1;  // registered by the fixture before each case
        // A second registration, with a fresh fd, of the id the fixture already registered.
        add("id registered twice", d, size);
    }
    {
        Descriptor d;
        d.isNew = 2;
        add("isNew is neither 0 nor 1", d, size);
    }
    // The descriptor registers a new buffer, but no fd comes with it.
    add("new buffer without its fd", withID(5));
    {
        Descriptor d;
        d.id = 1;
        d.isNew = 0;
        add("known buffer with an fd attached", d, size);
    }
    {
        // One case object is changed and pushed again and again. Each step undoes the field the
        // previous step set, so each case differs from the base by exactly one fault.
        RefusalCase c;
        c.name = "a pipe instead of a memfd";
        c.body = withID(5).bytes();
        c.pipeInsteadOfMemfd = true;
        cases.push_back(c);
        c.name = "a regular file instead of a memfd";
        c.pipeInsteadOfMemfd = false;
        c.fileInsteadOfMemfd = true;
        cases.push_back(c);
        c.name = "two fds";
        c.fileInsteadOfMemfd = false;
        // Two fds: a good memfd plus one pipe duplicate.
        c.memfdSize = size;
        c.otherFds = 1;
        cases.push_back(c);
        c.name = "an unsealed memfd";
        c.otherFds = 0;
        c.seals = 0;
        cases.push_back(c);
        c.name = "a memfd sealed without future-write";
        c.seals = F_SEAL_SHRINK | F_SEAL_GROW;
        cases.push_back(c);
        c.name = "a memfd that may still shrink";
        c.seals = F_SEAL_GROW | F_SEAL_FUTURE_WRITE;
        cases.push_back(c);
        c.name = "a memfd one byte smaller than the planes need";
        c.seals = kGoodSeals;
        // One byte short of what the planes reach, which checks the boundary exactly.
        c.memfdSize = planesExtent(layout) - 1;
        cases.push_back(c);
        c.name = "an empty memfd";
        c.memfdSize = 0;
        cases.push_back(c);
    }

    // Any pixel format code other than 420v is refused.
    withLayout("pixel format not 420v", [](RawLayout& l) { l.pixelFormat = 0x42475241; });
    withLayout("zero width", [](RawLayout& l) { l.width = 0; });
    withLayout("negative height", [](RawLayout& l) { l.height = -48; });
    // The chroma width changes along with the luma width, so that oddness alone is the fault.
    withLayout("odd width", [](RawLayout& l) {
        l.width = 63;
        l.planes[1].width = 31;
    });
    {
        // Self-consistent, but wider than any picture the platform accepts.
        media::PixelBufferLayout wide;
        // The layout itself is built successfully, so only the width limit can refuse it.
        EXPECT_EQ(media::PixelBufferLayout::make(
                      media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 16386, 2, &wide),
                  kNoErr);
        Descriptor d;
        d.layout = RawLayout::from(wide);
        d.width = 16386;
        d.height = 2;
        add("width over the limit", d, wide.dataSize);
    }
    withLayout("no planes", [](RawLayout& l) { l.planes.clear(); });
    withLayout("one plane", [](RawLayout& l) { l.planes.pop_back(); });
    withLayout("three planes", [](RawLayout& l) { l.planes.push_back(l.planes[1]); });
    withLayout("luma plane narrower than the picture",
               [](RawLayout& l) { l.planes[0].width = 32; });
    withLayout("chroma plane too short", [](RawLayout& l) { l.planes[1].height = 1; });
    withLayout("rows shorter than their samples",
               [](RawLayout& l) { l.planes[0].bytesPerRow = 63; });
    withLayout("chroma rows shorter than their pairs",
               [](RawLayout& l) { l.planes[1].bytesPerRow = 63; });
    // Putting the chroma plane at offset 64 places it inside the luma plane.
    withLayout("planes overlap", [](RawLayout& l) { l.planes[1].offset = 64; });
    withLayout("plane past dataSize", [](RawLayout& l) { l.planes[1].offset = l.dataSize; });
    // These two cases check that the bounds arithmetic is refused rather than allowed to wrap
    // around.
    withLayout("offset near 2^64 (sum overflows)", [](RawLayout& l) {
        l.planes[1].offset = std::numeric_limits<std::uint64_t>::max() - 8;
    });
    withLayout("bytesPerRow near 2^64 (product overflows)", [](RawLayout& l) {
        l.planes[0].bytesPerRow = std::numeric_limits<std::uint64_t>::max() / 16;
    });
    withLayout("dataSize zero", [](RawLayout& l) { l.dataSize = 0; });
    {
        Descriptor d;
        // Only the sample format's width is negative; the buffer layout stays valid.
        d.width = -kWidth;
        add("negative format width", d, size);
    }
    {
        Descriptor d;
        d.dataReady = 2;
        add("dataReady is neither 0 nor 1", d, size);
    }
    return cases;
}

TEST(BufferImporter, RefusesEveryInconsistentDescriptorAndClosesItsFds) {
    const media::PixelBufferLayout layout = cmio_test::defaultLayout();
    for (const RefusalCase& c : refusalCases()) {
        SCOPED_TRACE(c.name);
        int releases = 0;
        // A new importer for each case, so a registration or refusal in one case cannot affect the
        // next.
        BufferImporter importer(4, [&releases](std::uint64_t) { ++releases; });

        // Buffer 1 is registered before each case.
        media::CMSampleBufferRef registered;
        {
            Message m;
            m.body = Descriptor{}.bytes();
            m.fds.push_back(cmio_test::makeMemfd(layout.dataSize, kGoodSeals));
            MessageReader r(m);
            // This registration is the buffer 1 that the duplicate-id and known-buffer-with-fd
            // cases refer to. Its sample is a hold that is checked at the end.
            registered = importer.read(r, m.fds, cmio_test::defaultFormat(), nullptr);
            ASSERT_NE(registered, nullptr);
            ASSERT_TRUE(r.atEnd());
        }

        Pipe pipe = Pipe::make();
        // The snapshot is taken after the pipe exists, so only fds left behind by the message show
        // up as new.
        const std::set<int> before = orvik::test::openFds();
        Message m;
        m.body = c.body;
        if (c.pipeInsteadOfMemfd) {
            m.fds.emplace_back(::dup(pipe.writeEnd.get()));
        } else if (c.fileInsteadOfMemfd) {
            m.fds.emplace_back(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
        } else if (c.memfdSize) {
            m.fds.push_back(cmio_test::makeMemfd(*c.memfdSize, c.seals));
        }
        for (int i = 0; i < c.otherFds; ++i) {
            m.fds.emplace_back(::dup(pipe.writeEnd.get()));
        }
        {
            MessageReader r(m);
            // Every case must be refused and must leave the reader failed.
            EXPECT_EQ(importer.read(r, m.fds, cmio_test::defaultFormat(), nullptr), nullptr);
            EXPECT_FALSE(r.ok());
            m.fds.clear();  // what the connection does with a refused message
        }
        // The test's own write end is closed here. After that, the pipe reports all write ends
        // closed only if every duplicate sent in the message was closed as well.
        pipe.writeEnd.reset();
        EXPECT_TRUE(pipe.allWriteEndsClosed());
        // An empty description means that no fd opened during the case is still open.
        EXPECT_EQ(orvik::test::describeNewFds(before, orvik::test::openFds()), "");
        EXPECT_EQ(releases, 0) << "a refused frame is no hold";
        registered.reset();
        // The only release is for the hold on buffer 1, and it comes when the test drops that
        // sample.
        EXPECT_EQ(releases, 1);
    }
}

TEST(BufferImporter, RefusesRegistrationsPastItsLimit) {
    const media::PixelBufferLayout layout = cmio_test::defaultLayout();
    BufferImporter importer(3, [](std::uint64_t) {});
    // Four registrations against a limit of 3: the first three are accepted and the fourth is
    // refused.
    for (std::uint64_t id = 1; id <= 4; ++id) {
        Message m;
        Descriptor d;
        d.id = id;
        m.body = d.bytes();
        m.fds.push_back(cmio_test::makeMemfd(layout.dataSize, kGoodSeals));
        MessageReader r(m);
        const bool accepted =
            importer.read(r, m.fds, cmio_test::defaultFormat(), nullptr) != nullptr;
        EXPECT_EQ(accepted, id <= 3) << "id " << id;
    }
    EXPECT_EQ(importer.registered(), 3u);
    // Forgetting id 2 frees one registration slot, so id 4 can then be registered.
    importer.forget(2);
    Message m;
    Descriptor d;
    d.id = 4;
    m.body = d.bytes();
    m.fds.push_back(cmio_test::makeMemfd(layout.dataSize, kGoodSeals));
    MessageReader r(m);
    EXPECT_NE(importer.read(r, m.fds, cmio_test::defaultFormat(), nullptr), nullptr)
        << "a forgotten id frees its slot";
}

TEST(SampleCodec, LayoutsAndTimesRoundTrip) {
    const media::PixelBufferLayout layout = cmio_test::defaultLayout();
    MessageWriter w(MessageType::frame);
    writeLayout(w, layout);
    // The negative value and the nonzero last field check that the sign and every field come
    // through the round trip.
    const media::CMTime t{-5, 600, media::kCMTimeFlags_Valid, 3};
    writeTime(w, t);
    MessageReader r(w.message());
    EXPECT_EQ(readLayout(r), layout);
    EXPECT_EQ(readTime(r), t);
    EXPECT_TRUE(r.atEnd());
}

// Well described buffers that are not pictures of the stream's format: each
// is refused without a protocol error, its fd closed, its hold given back at
// once, and the refusal names what the stream takes.
TEST(BufferImporter, RefusesBuffersNotOfTheStreamsFormatAndSaysWhatItTakes) {
    // Half the default size but otherwise a valid 420v layout.
    media::PixelBufferLayout small;
    ASSERT_EQ(media::PixelBufferLayout::make(media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                                             kWidth / 2, kHeight / 2, &small),
              kNoErr);
    struct Case {
        std::string name;
        Descriptor descriptor;
        std::string says;
    };
    std::vector<Case> cases;
    {
        Descriptor d;
        d.layout = RawLayout::from(small);
        d.width = kWidth / 2;
        d.height = kHeight / 2;
        cases.push_back(
            {"a smaller picture", d, "the buffer is 32x24 '420v'; the stream takes 64x48"});
    }
    {
        Descriptor d;
        // Consistent, but not how the platform lays out 64x48.
        d.layout.planes[0].bytesPerRow = 128;
        d.layout.planes[1].offset = 8192;
        d.layout.dataSize = 3 * 4096;
        cases.push_back({"rows padded otherwise", d, "are not those of 64x48 '420v'"});
    }
    {
        Descriptor d;
        d.width = kWidth * 2;
        // The format claims twice the width of a buffer whose layout is otherwise the default.
        cases.push_back({"sample format wider than its buffer", d, "but its buffer is 64x48"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint64_t> released;
        BufferImporter importer(4, [&released](std::uint64_t id) { released.push_back(id); });
        const std::set<int> before = orvik::test::openFds();
        // The first use registers the buffer with an fd, and the second names it by id. Each use
        // must be refused and must give its hold back at once, so released grows by one each time.
        for (int use = 0; use < 2; ++use) {  // registration, then by id
            Message m;
            Descriptor d = c.descriptor;
            d.isNew = use == 0 ? 1 : 0;
            m.body = d.bytes();
            if (use == 0) {
                // Three pages is large enough for every case's layout, including the padded one.
                m.fds.push_back(cmio_test::makeMemfd(3 * 4096, kGoodSeals));
            }
            MessageReader r(m);
            std::string refusal;
            EXPECT_EQ(importer.read(r, m.fds, cmio_test::defaultFormat(), &refusal), nullptr);
            EXPECT_TRUE(r.atEnd()) << "a refusal is no protocol error";
            EXPECT_TRUE(m.fds.empty());
            EXPECT_NE(refusal.find(c.says), std::string::npos) << refusal;
            EXPECT_EQ(released.size(), static_cast<std::size_t>(use + 1)) << "the hold goes back";
        }
        // In these two cases the refusal comes before any mapping, so nothing is mapped and no fd
        // stays open.
        if (c.name == "a smaller picture" || c.name == "rows padded otherwise") {
            EXPECT_EQ(importer.mappingsCreated(), 0u) << "a refused buffer is never mapped";
            EXPECT_EQ(orvik::test::describeNewFds(before, orvik::test::openFds()), "");
        }
    }
}

// A peer may describe its buffer as huge and back it with a sparse sealed
// memfd of 1 TiB: only the bytes the format's planes need are mapped.
TEST(BufferImporter, MapsOnlyWhatThePlanesNeedOfAHugeSparseMemfd) {
    // A 1 TiB memfd; the test expects it to be sparse, as the comment above says.
    constexpr std::size_t kTebibyte = std::size_t{1} << 40;
    const media::PixelBufferLayout layout = cmio_test::defaultLayout();
    BufferImporter importer(4, [](std::uint64_t) {});
    Message m;
    Descriptor d;
    d.layout.dataSize = kTebibyte;
    m.body = d.bytes();
    // Filled with 0x2A so the test can check that the mapped bytes come from this memfd.
    m.fds.push_back(cmio_test::makeMemfd(kTebibyte, kGoodSeals, 0x2A));
    MessageReader r(m);
    const media::CMSampleBufferRef sample =
        importer.read(r, m.fds, cmio_test::defaultFormat(), nullptr);
    ASSERT_NE(sample, nullptr);
    EXPECT_TRUE(r.atEnd());
    // The mapped size is the layout's dataSize for the format, not the huge size in the
    // descriptor.
    EXPECT_EQ(sample->imageBuffer()->region()->size(), layout.dataSize);
    // This checks that the mapping stays within a page beyond what the planes actually reach.
    EXPECT_LT(layout.dataSize, planesExtent(layout) + 4096);
    EXPECT_EQ(sample->imageBuffer()->planeAddress(0)[0], 0x2A);
}

}  // namespace
}  // namespace platform::cmio::wire
