#pragma once

#include <map>
#include <optional>
#include <string>

namespace platform::sysext {

// Which extension holds each camera claim (a claim file's name, see
// camera_claims.h) for good: the first extension granted a unique id or a
// name keeps it, running or not, until it is deactivated. Without this an
// extension started before the camera it copies (at login, when every
// installed extension starts) would take that camera's claims first.
//
// One line per claim, "<claim file name>\t<identifier>", in
// paths::dataHome()/orvik/camera-claims (beside the installations). Every
// call reads the file again (it is small and only the manager writes it)
// and every change rewrites it atomically. A file that does not parse is
// set aside (<path>.corrupt), logged, and read as empty: claims are then
// first come again, never a reason to stop.
//
// Thread rules: the manager's loop thread only.
class ClaimRecord {
public:
    // Beyond this the file is not ours: set aside as corrupt.
    static constexpr std::size_t kMaxBytes = 256 * 1024;

    ClaimRecord();
    explicit ClaimRecord(std::string path);

    // The extension that holds claim, if one does.
    std::optional<std::string> holder(const std::string& claim) const;
    // Records identifier as the holder of claim (unless one holds it).
    bool keep(const std::string& claim, const std::string& identifier) const;
    // Drops every claim identifier holds (it was deactivated).
    bool drop(const std::string& identifier) const;

    const std::string& path() const { return path_; }

private:
    std::map<std::string, std::string> read() const;
    bool write(const std::map<std::string, std::string>& claims) const;

    std::string path_;
};

}  // namespace platform::sysext
