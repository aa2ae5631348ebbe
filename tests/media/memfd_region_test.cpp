/*
 * Tests MemfdRegion, a sealed shared-memory block. A created region stays writable through its own
 * mapping, while its fd carries shrink, grow, future-write and seal-seal seals, so anyone else
 * holding the fd can only read. importSealed takes ownership of a received fd. It accepts only a
 * memfd that has the shrink, grow and future-write seals and at least the requested size, and
 * closes the fd when it refuses.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/media/memfd_region.h"

namespace platform::media {
namespace {

// 64 KiB.
constexpr std::size_t kSize = 64 * 1024;

MemfdRegionRef makeRegion(std::size_t size = kSize) {
    MemfdRegionRef region;
    EXPECT_EQ(MemfdRegion::create("orvik-test", size, &region), kNoErr);
    return region;
}

TEST(MemfdRegion, OwnerWritesAndEveryOtherPathIsReadOnly) {
    MemfdRegionRef region = makeRegion();
    ASSERT_NE(region, nullptr);
    EXPECT_TRUE(region->isWritable());
    EXPECT_EQ(region->size(), kSize);
    // Masks to these four seals, since the check only needs them to be present, whatever else is
    // set.
    const int seals = fcntl(region->fd(), F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL);
    // The owner's existing writable mapping keeps working, because F_SEAL_FUTURE_WRITE only blocks
    // new writes and new writable mappings.
    region->data()[0] = 0x5a;
    region->data()[kSize - 1] = 0xa5;

    // What a receiver could try with the fd it was given: reopen it read-write.
    const std::string path = "/proc/self/fd/" + std::to_string(region->fd());
    // Opening through /proc/self/fd creates a new open file with its own access mode, unlike dup,
    // so this attempts a read-write handle to the same memory.
    UniqueFD reopened(open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(reopened.isValid()) << "reopen failed: " << errno;
    const char byte = 1;
    EXPECT_EQ(write(reopened.get(), &byte, 1), -1);
    EXPECT_EQ(pwrite(reopened.get(), &byte, 1, 0), -1);
    EXPECT_EQ(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, reopened.get(), 0),
              MAP_FAILED);
    // The shrink and grow seals reject any size change in either direction.
    EXPECT_NE(ftruncate(reopened.get(), kSize / 2), 0);
    EXPECT_NE(ftruncate(reopened.get(), kSize * 2), 0);
    EXPECT_NE(fcntl(reopened.get(), F_ADD_SEALS, F_SEAL_WRITE), 0) << "seals must be final";

    // A read-only shared mapping cannot be turned writable later either.
    void* readOnly = mmap(nullptr, kSize, PROT_READ, MAP_SHARED, reopened.get(), 0);
    ASSERT_NE(readOnly, MAP_FAILED);
    // Under F_SEAL_FUTURE_WRITE the kernel refuses to upgrade a shared read-only mapping to
    // writable.
    EXPECT_NE(mprotect(readOnly, kSize, PROT_READ | PROT_WRITE), 0);
    EXPECT_EQ(static_cast<const std::uint8_t*>(readOnly)[0], 0x5a);
    munmap(readOnly, kSize);

    // The importer's view is the owner's memory, read-only.
    MemfdRegionRef imported;
    // The reopened fd is moved in, and the imported region owns it from here on.
    ASSERT_EQ(MemfdRegion::importSealed(std::move(reopened), kSize, &imported), kNoErr);
    EXPECT_FALSE(imported->isWritable());
    EXPECT_EQ(imported->size(), kSize);
    EXPECT_EQ(imported->data()[kSize - 1], 0xa5);
    // A write by the owner after the import shows up in the importer's view, because both map the
    // same pages.
    region->data()[1] = 0x33;
    EXPECT_EQ(imported->data()[1], 0x33);
    // Ids belong to region objects, not to memory, so two views of one memfd have different ids.
    EXPECT_NE(imported->id(), region->id());
}

TEST(MemfdRegion, IdsAreUniqueAndNamesDescriptive) {
    MemfdRegionRef a;
    MemfdRegionRef b;
    ASSERT_EQ(MemfdRegion::create("orvik-pixelbuffer-64x64", 4096, &a), kNoErr);
    ASSERT_EQ(MemfdRegion::create("orvik-pixelbuffer-64x64", 4096, &b), kNoErr);
    EXPECT_NE(a->id(), b->id());
    EXPECT_NE(a->fd(), b->fd());
    EXPECT_NE(a->data(), b->data());

    char target[256] = {};
    const std::string path = "/proc/self/fd/" + std::to_string(a->fd());
    // readlink does not write a terminating NUL. The zeroed buffer and the size − 1 limit leave
    // one in place.
    ASSERT_GT(readlink(path.c_str(), target, sizeof target - 1), 0);
    // memfd links read "/memfd:<name>" followed by a suffix, so the check only requires that
    // prefix.
    EXPECT_EQ(std::string(target).rfind("/memfd:orvik-pixelbuffer-64x64", 0), 0u) << target;

    MemfdRegionRef none;
    // A zero size is refused, and the out pointer is left null.
    EXPECT_EQ(MemfdRegion::create("empty", 0, &none), status::kInvalidArgument);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(MemfdRegion::create("no-out", 4096, nullptr), status::kInvalidArgument);
}

// Builds a plain memfd with the chosen seals. MFD_ALLOW_SEALING is needed for F_ADD_SEALS to work.
UniqueFD memfdOfSize(std::size_t size, unsigned seals) {
    UniqueFD fd(memfd_create("orvik-test-import", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_TRUE(fd.isValid());
    EXPECT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    if (seals != 0) {
        EXPECT_EQ(fcntl(fd.get(), F_ADD_SEALS, seals), 0);
    }
    return fd;
}

TEST(MemfdRegion, ImportRefusesAnythingButALargeEnoughSealedMemfd) {
    // F_SEAL_SEAL is left out because import does not require it: the last call accepts a memfd
    // sealed with kAll alone.
    constexpr unsigned kAll = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE;
    struct Case {
        const char* what;
        std::function<UniqueFD()> makeFd;
        std::size_t minimumSize;
    };
    // Each case breaks one requirement: not a memfd, a missing seal, or too small. A sealed empty
    // memfd is refused even with a minimum of 0, so import never accepts a zero-byte region.
    const Case cases[] = {
        {"no fd", [] { return UniqueFD(); }, 0},
        {"unsealed memfd", [] { return memfdOfSize(kSize, 0); }, kSize},
        {"memfd without future-write seal",
         [] { return memfdOfSize(kSize, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL); }, kSize},
        {"memfd that can still shrink",
         [] { return memfdOfSize(kSize, F_SEAL_GROW | F_SEAL_FUTURE_WRITE); }, kSize},
        {"memfd that can still grow",
         [] { return memfdOfSize(kSize, F_SEAL_SHRINK | F_SEAL_FUTURE_WRITE); }, kSize},
        {"sealed memfd too small", [] { return memfdOfSize(kSize, kAll); }, kSize + 1},
        {"sealed empty memfd", [] { return memfdOfSize(0, kAll); }, 0},
        {"pipe",
         [] {
             int fds[2];
             EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
             close(fds[1]);
             return UniqueFD(fds[0]);
         },
         0},
        {"socket",
         [] {
             int fds[2];
             EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
             close(fds[1]);
             return UniqueFD(fds[0]);
         },
         0},
        {"/dev/zero", [] { return UniqueFD(open("/dev/zero", O_RDONLY | O_CLOEXEC)); }, 0},
        {"regular file",
         [] {
             FILE* file = tmpfile();
             EXPECT_NE(file, nullptr);
             EXPECT_EQ(ftruncate(fileno(file), kSize), 0);
             UniqueFD fd(dup(fileno(file)));
             fclose(file);
             return fd;
         },
         0},
    };
    for (const Case& c : cases) {
        UniqueFD fd = c.makeFd();
        // The descriptor number is saved before the move, so the test can still check afterwards
        // that the refused fd was closed.
        const int number = fd.get();
        MemfdRegionRef region;
        EXPECT_EQ(MemfdRegion::importSealed(std::move(fd), c.minimumSize, &region),
                  status::kInvalidArgument)
            << c.what;
        EXPECT_EQ(region, nullptr) << c.what;
        if (number >= 0) {
            // F_GETFD returns -1 on a closed descriptor, which shows importSealed closed every fd
            // it refused.
            EXPECT_EQ(fcntl(number, F_GETFD), -1) << c.what << ": refused fd left open";
        }
    }

    // The same seals at a sufficient size are accepted.
    MemfdRegionRef region;
    EXPECT_EQ(MemfdRegion::importSealed(memfdOfSize(kSize, kAll), kSize, &region), kNoErr);
    // A null out pointer is refused even for a valid memfd.
    EXPECT_EQ(MemfdRegion::importSealed(memfdOfSize(kSize, kAll), kSize, nullptr),
              status::kInvalidArgument);
}

}  // namespace
}  // namespace platform::media
