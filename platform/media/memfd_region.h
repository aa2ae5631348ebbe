#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/media/status.h"
#include "platform/media/unique_fd.h"

namespace platform::media {

// One memfd and its single mapping in this process.
//
// Owned regions are created here, mapped read-write once and then sealed with
// shrink, grow, future-write and seal-seal: the owner's mapping stays writable,
// no other mapping of the file can ever be writable (not even one reopened
// through /proc/self/fd). Imported regions come from another process; they are
// accepted only when those seals are present and the file covers the size the
// caller will touch, and they are mapped read-only. A sealed, large-enough file
// cannot shrink, so reading the mapping can never raise SIGBUS.
//
// Thread rules: immutable after creation; callable from any thread.
class MemfdRegion {
public:
    // Seals every region carries before it leaves its owner.
    static constexpr unsigned kRequiredSeals =
        0x0002 /*F_SEAL_SHRINK*/ | 0x0004 /*F_SEAL_GROW*/ | 0x0010 /*F_SEAL_FUTURE_WRITE*/;

    static OSStatus create(const std::string& name, std::size_t size,
                           std::shared_ptr<MemfdRegion>* out);
    // Takes ownership of fd in every case. Refuses (kInvalidArgument) an fd that
    // is not a memfd with kRequiredSeals or is smaller than minimumSize. Maps
    // the first minimumSize bytes (the whole file when it is 0); size() is
    // what was mapped.
    static OSStatus importSealed(UniqueFD fd, std::size_t minimumSize,
                                 std::shared_ptr<MemfdRegion>* out);

    ~MemfdRegion();
    MemfdRegion(const MemfdRegion&) = delete;
    MemfdRegion& operator=(const MemfdRegion&) = delete;

    // Unique in this process for the life of the process.
    std::uint64_t id() const { return id_; }
    int fd() const { return fd_.get(); }
    std::size_t size() const { return size_; }
    bool isWritable() const { return writable_; }
    std::uint8_t* data() const { return data_; }

private:
    // How this process mapped the region: read-write for one it created,
    // read-only for one it imported.
    enum class Mapping { writable, readOnly };

    MemfdRegion(UniqueFD fd, std::uint8_t* data, std::size_t size, Mapping mapping);

    UniqueFD fd_;
    std::uint8_t* data_;
    std::size_t size_;
    bool writable_;
    std::uint64_t id_;
};

using MemfdRegionRef = std::shared_ptr<MemfdRegion>;

}  // namespace platform::media
