#include "platform/media/memfd_region.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>

namespace platform::media {

namespace {

// Kernels since 6.3 know it; older ones reject it with EINVAL and we retry without.
#ifndef MFD_NOEXEC_SEAL
constexpr unsigned kMfdNoexecSeal = 0x0008U;
#else
constexpr unsigned kMfdNoexecSeal = MFD_NOEXEC_SEAL;
#endif

static_assert(MemfdRegion::kRequiredSeals ==
              static_cast<unsigned>(F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE));

// memfd names are limited to 249 bytes (NAME_MAX minus the "memfd:" prefix).
constexpr std::size_t kMaxNameLength = 249;

std::uint64_t nextRegionId() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

UniqueFD createMemfd(const std::string& name) {
    const std::string shortName = name.substr(0, kMaxNameLength);
    int fd = memfd_create(shortName.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdNoexecSeal);
    if (fd < 0 && errno == EINVAL) {
        fd = memfd_create(shortName.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    }
    return UniqueFD(fd);
}

}  // namespace

MemfdRegion::MemfdRegion(UniqueFD fd, std::uint8_t* data, std::size_t size, Mapping mapping)
    : fd_(std::move(fd)),
      data_(data),
      size_(size),
      writable_(mapping == Mapping::writable),
      id_(nextRegionId()) {}

MemfdRegion::~MemfdRegion() {
    if (data_ != nullptr) {
        ::munmap(data_, size_);
    }
}

OSStatus MemfdRegion::create(const std::string& name, std::size_t size,
                             std::shared_ptr<MemfdRegion>* out) {
    if (out == nullptr || size == 0 ||
        size > static_cast<std::size_t>(std::numeric_limits<off_t>::max())) {
        return status::kInvalidArgument;
    }
    UniqueFD fd = createMemfd(name);
    if (!fd) {
        return status::kAllocationFailed;
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        return status::kAllocationFailed;
    }
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mapping == MAP_FAILED) {
        return status::kAllocationFailed;
    }
    // Future-write (unlike write) leaves the mapping we already hold writable
    // while refusing every later writable mapping and write(), including those
    // through a read-write reopen of /proc/<pid>/fd in a receiver.
    if (::fcntl(fd.get(), F_ADD_SEALS,
                F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
        ::munmap(mapping, size);
        return status::kAllocationFailed;
    }
    out->reset(new MemfdRegion(std::move(fd), static_cast<std::uint8_t*>(mapping), size,
                               Mapping::writable));
    return kNoErr;
}

OSStatus MemfdRegion::importSealed(UniqueFD fd, std::size_t minimumSize,
                                   std::shared_ptr<MemfdRegion>* out) {
    if (out == nullptr || !fd) {
        return status::kInvalidArgument;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        return status::kInvalidArgument;
    }
    // Only files that support sealing answer F_GET_SEALS; with shrink and grow
    // sealed the size checked here is the size for good, so touching anything
    // below it can never fault.
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    if (seals < 0 || (static_cast<unsigned>(seals) & kRequiredSeals) != kRequiredSeals) {
        return status::kInvalidArgument;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size < minimumSize) {
        return status::kInvalidArgument;
    }
    // Map only what the caller will touch: a peer's file may be far larger
    // (sparse) than the picture it describes, and must not eat our address space.
    const std::size_t mapped = minimumSize > 0 ? minimumSize : size;
    void* mapping = ::mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (mapping == MAP_FAILED) {
        return status::kInvalidArgument;
    }
    out->reset(new MemfdRegion(std::move(fd), static_cast<std::uint8_t*>(mapping), mapped,
                               Mapping::readOnly));
    return kNoErr;
}

}  // namespace platform::media
