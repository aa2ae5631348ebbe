// Frame descriptors as they reach BufferImporter::read, with no fd or with
// real sealed memfds, and what an accepted frame promises: every byte its
// layout describes lies inside its mapping.
//
// Input: byte 0 picks the fds that come with the descriptor (none; a memfd
// that fits a 64x48 frame; a large odd-sized one; both at once; an unsealed
// one); byte 1, when odd, registers buffer id 1 (64x48) first; the rest is
// read as up to 8 descriptors in a row.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/cmio/wire/buffer_importer.h"
#include "platform/cmio/wire/message.h"
#include "platform/cmio/wire/sample_codec.h"
#include "platform/media/memfd_region.h"

namespace {

using namespace platform;
using namespace platform::cmio::wire;

// The expected format and the small memfd's layout share these 4:2:0 biplanar 64x48 dimensions.
constexpr std::int32_t kWidth = 64;
constexpr std::int32_t kHeight = 48;

// Built once per process, so every input compares against the same format object.
media::CMVideoFormatDescriptionRef smallFormat() {
    static const media::CMVideoFormatDescriptionRef format = [] {
        media::CMVideoFormatDescriptionRef f;
        media::CMVideoFormatDescriptionCreate(
            media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kWidth, kHeight, nullptr, &f);
        return f;
    }();
    return format;
}

// Its dataSize sizes the small memfd, and the registering descriptor writes this same layout.
media::PixelBufferLayout smallLayout() {
    media::PixelBufferLayout layout;
    media::PixelBufferLayout::make(media::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kWidth,
                                   kHeight, &layout);
    return layout;
}

// Made once: sealed memfds whose copies go with the inputs.
struct Memfds {
    media::MemfdRegionRef small;
    media::MemfdRegionRef large;
    UniqueFD unsealed;

    // Built once per process because every input depends on them. The large region has an odd size
    // of 1000003 bytes. The unsealed memfd is given 1 MiB (1 << 20) and is never sealed. Any setup
    // failure aborts the run.
    Memfds() {
        media::MemfdRegion::create("orvik-fuzz-small", smallLayout().dataSize, &small);
        media::MemfdRegion::create("orvik-fuzz-large", 1000003, &large);
        unsealed = UniqueFD(::memfd_create("orvik-fuzz-unsealed", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        if (::ftruncate(unsealed.get(), 1 << 20) != 0 || !small || !large) {
            orvik::fuzz::violated("cannot set up memfds");
        }
    }
    // F_DUPFD_CLOEXEC gives each input its own descriptor, so the importer may keep or close it
    // without affecting the shared originals. checkNoFdLeak then catches any copy that outlives
    // the input.
    static UniqueFD copy(int fd) { return UniqueFD(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }
};

const Memfds& memfds() {
    static const Memfds instance;
    return instance;
}

std::vector<UniqueFD> fdsFor(std::uint8_t selector) {
    const Memfds& m = memfds();
    std::vector<UniqueFD> fds;
    // For example, byte 0 = 7 gives 7 % 5 = 2, one copy of the large memfd. Bytes 0 and 5 give no
    // fds.
    switch (selector % 5) {
        case 1:
            fds.push_back(Memfds::copy(m.small->fd()));
            break;
        case 2:
            fds.push_back(Memfds::copy(m.large->fd()));
            break;
        case 3:
            fds.push_back(Memfds::copy(m.small->fd()));
            fds.push_back(Memfds::copy(m.large->fd()));
            break;
        case 4:
            fds.push_back(Memfds::copy(m.unsealed.get()));
            break;
        default:
            break;
    }
    return fds;
}

// Reads every byte the frame's layout names, as a consumer would.
void touchEveryPlane(const media::CMSampleBufferRef& sample) {
    const media::CVPixelBufferRef& buffer = sample->imageBuffer();
    const media::PixelBufferLayout& layout = buffer->layout();
    // An accepted frame must have a self-consistent layout and a region at least dataSize bytes
    // long, and its memory must not be writable.
    if (!layout.isConsistent() || buffer->region()->size() < layout.dataSize ||
        buffer->isWritable()) {
        orvik::fuzz::violated("accepted a frame whose layout does not fit its memory");
    }
    if (sample->formatDescription()->codecType() != layout.pixelFormat ||
        sample->formatDescription()->dimensions() !=
            media::CMVideoDimensions{layout.width, layout.height}) {
        orvik::fuzz::violated("accepted a frame whose format is not its layout's");
    }
    volatile std::uint8_t sink = 0;
    // The luma plane has 1 byte per sample and the interleaved chroma plane has 2. So a chroma
    // plane of width w spans 2w bytes of each row.
    const std::size_t bytesPerSample[2] = {1, 2};
    for (std::size_t p = 0; p < layout.planeCount; ++p) {
        const media::PlaneLayout& plane = layout.planes[p];
        const std::uint8_t* base = buffer->planeAddress(p);
        const std::size_t rowBytes = static_cast<std::size_t>(plane.width) * bytesPerSample[p];
        for (std::int32_t y = 0; y < plane.height; ++y) {
            const std::uint8_t* row = base + static_cast<std::size_t>(y) * plane.bytesPerRow;
            // Reading the first and last byte of every row covers each row's extent. The volatile
            // sink keeps the reads from being optimized away.
            sink = static_cast<std::uint8_t>(sink + row[0] + row[rowBytes - 1]);
        }
    }
    (void)sink;
}

}  // namespace

// Each input optionally registers buffer 1 correctly, then feeds up to 8 fuzzed descriptors. It
// checks refusals, fd handling, the registration cap and release accounting.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    {
        std::size_t releases = 0;
        std::size_t accepted = 0;
        {
            // The importer allows 4 registrations and counts every release. The inner scope closes
            // before releases is compared, so the importer and every sample are gone by then.
            BufferImporter importer(4, [&releases](std::uint64_t) { ++releases; });
            // A well-formed descriptor is built field by field the way the exporter writes it, so
            // fuzzed descriptors may then name a buffer that is already registered.
            if (data[1] & 1) {
                MessageWriter w(MessageType::frame);
                const media::PixelBufferLayout layout = smallLayout();
                w.u64(1).u8(1);
                writeLayout(w, layout);
                media::CMVideoFormatDescriptionRef format;
                media::CMVideoFormatDescriptionCreate(layout.pixelFormat, kWidth, kHeight, nullptr,
                                                      &format);
                writeFormat(w, *format);
                writeTiming(w, media::CMSampleTimingInfo{});
                w.u8(1);
                std::vector<UniqueFD> fds;
                fds.push_back(Memfds::copy(memfds().small->fd()));
                MessageReader r(w.message());
                // It must be accepted and must consume the whole message. The returned sample is
                // dropped at once, so its release fires right away.
                if (!importer.read(r, fds, smallFormat(), nullptr) || !r.atEnd()) {
                    orvik::fuzz::violated("the exporter's own descriptor was refused");
                }
                // Each accepted frame owes exactly one release.
                accepted += 1;
            }

            Message m;
            m.type = MessageType::frame;
            m.body.assign(data + 2, data + size);
            m.fds = fdsFor(data[0]);
            MessageReader r(m);
            // The loop stops after 8 descriptors, when the reader fails, or when the body is used
            // up.
            for (int i = 0; i < 8 && r.ok() && !r.atEnd(); ++i) {
                const std::size_t fdsBefore = m.fds.size();
                std::string refusal;
                const media::CMSampleBufferRef sample =
                    importer.read(r, m.fds, smallFormat(), &refusal);
                if (!sample) {
                    // A refusal while the reader is still healthy must carry a reason.
                    if (r.ok() && refusal.empty()) {
                        orvik::fuzz::violated("refused a frame without saying why");
                    }
                    if (!r.ok()) {
                        break;
                    }
                    accepted += 1;  // refused: its hold goes back at once
                    continue;
                }
                // The importer may take fds from the list but must never add any.
                if (m.fds.size() > fdsBefore) {
                    orvik::fuzz::violated("the importer grew the fd list");
                }
                accepted += 1;
                touchEveryPlane(sample);
            }
            // The cap of 4 comes from the constructor.
            if (importer.registered() > 4) {
                orvik::fuzz::violated("more registrations than allowed");
            }
        }
        // Every frame handed out was a hold, and every hold came back.
        if (releases != accepted) {
            orvik::fuzz::violated("a frame's release did not fire exactly once");
        }
    }
    // Checked after the block closes, so every fd copy held by the message or the importer has
    // been closed.
    orvik::fuzz::checkNoFdLeak();
    return 0;
}
