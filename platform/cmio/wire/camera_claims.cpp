/*
 * Builds the names of claim files and checks them for a camera's unique id and its name. Ids and
 * names are escaped into bounded plain file names. A room is checked by listing its .lock files
 * and, for each, reading the same-named file in the providers folder for the line "room <name>" at
 * the start of a line. roomOfSocket finds the room a socket path lies in. roomClaimsGranted needs
 * every claim in that room granted, and deviceGrantedToRoom needs both the id claim and the name
 * claim granted.
 */
#include "platform/cmio/wire/camera_claims.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/cmio/wire/runtime_dir.h"

namespace platform::cmio::wire {

namespace {

// escaped() truncates to this and isClaimName refuses anything longer, so with the longest prefix
// and suffix a claim name is at most 212 characters.
constexpr std::size_t kMaxEscaped = 200;

bool plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

std::string escaped(const std::string& text) {
    std::string name;
    for (const char c : text) {
        if (plain(c)) {
            name += c;
        } else {
            char hex[4];
            // Any other byte becomes %XX in upper-case hex; a space (0x20) becomes "%20", so one
            // byte can take three characters.
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            name += hex;
        }
    }
    // Truncation can end the name in the middle of an escape, such as "%2"; isClaimName still
    // accepts that because it only checks characters.
    if (name.size() > kMaxEscaped) {
        name.resize(kMaxEscaped);
    }
    return name;
}

// The claim file's whole text (bounded), empty when unreadable.
std::string readClaim(const std::string& path) {
    // O_NOFOLLOW refuses a symlink at the claim path, and O_NONBLOCK keeps the open from waiting
    // on a FIFO. A file that cannot be opened reads as empty.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return {};
    }
    char text[512];
    // This is one read of at most 511 bytes from offset 0. A longer file is cut there, and an
    // error or an empty file gives an empty string.
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

bool grantedTo(const std::string& claimFile, const std::string& room) {
    const std::string text = readClaim(providersDirectory() + "/" + claimFile);
    const std::string line = roomClaimLine(room);
    // A match counts only at the very start or right after a newline. Since the line ends in "\n",
    // "room a\n" is found neither inside "room ba\n" nor in "room ab\n".
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        if (at == 0 || text[at - 1] == '\n') {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string deviceClaimName(const std::string& uniqueID) {
    return "device-" + escaped(uniqueID) + ".lock";
}

std::string nameClaimName(const std::string& localizedName) {
    return "name-" + escaped(localizedName) + ".lock";
}

// The body is what lies between a prefix and ".lock", and the size test keeps it at least one
// character long. A name matching neither prefix leaves the body empty and is refused.
bool isClaimName(const std::string& fileName) {
    std::string body;
    for (const char* prefix : {"device-", "name-"}) {
        const std::string p = prefix;
        if (fileName.rfind(p, 0) == 0 && fileName.size() > p.size() + 5 &&
            fileName.compare(fileName.size() - 5, 5, ".lock") == 0) {
            body = fileName.substr(p.size(), fileName.size() - p.size() - 5);
        }
    }
    if (body.empty() || body.size() > kMaxEscaped) {
        return false;
    }
    for (const char c : body) {
        if (!plain(c) && c != '%') {
            return false;
        }
    }
    return true;
}

std::string roomClaimLine(const std::string& room) {
    return "room " + room + "\n";
}

std::string claimHolder(const std::string& path) {
    std::string who = readClaim(path);
    // Only the first line names the holder. With no newline, find gives npos and the whole text is
    // kept.
    who = who.substr(0, who.find('\n'));
    // Written by another process: keep printable text only.
    for (char& c : who) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return who;
}

std::optional<std::string> roomOfSocket(const std::string& socketPath) {
    const std::string rooms = roomsDirectory() + "/";
    // For "<rooms>/cam/socket" the room is "cam". "<rooms>/cam" has no slash after the room and
    // gives nullopt, and so does "<rooms>//x".
    if (socketPath.rfind(rooms, 0) != 0) {
        return std::nullopt;
    }
    const std::string rest = socketPath.substr(rooms.size());
    const auto slash = rest.find('/');
    if (slash == std::string::npos || slash == 0) {
        return std::nullopt;
    }
    return rest.substr(0, slash);
}

bool roomClaimsGranted(const std::string& room) {
    DIR* d = ::opendir(roomDirectory(room).c_str());
    if (d == nullptr) {
        return false;
    }
    int claims = 0;
    // granted is and-ed over every .lock entry, so one entry that is badly named or ungranted
    // fails the whole room. claims counts those entries, so a room with none yields false. "." and
    // ".." are too short to count.
    bool granted = true;
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0) {
            ++claims;
            granted = granted && isClaimName(name) && grantedTo(name, room);
        }
    }
    ::closedir(d);
    return granted && claims > 0;
}

bool deviceGrantedToRoom(const std::string& room, const std::string& uniqueID,
                         const std::string& localizedName) {
    // Both claims are needed, so a room granted only the id, or only the name, cannot serve the
    // device.
    return grantedTo(deviceClaimName(uniqueID), room) &&
           grantedTo(nameClaimName(localizedName), room);
}

}  // namespace platform::cmio::wire
