/*
 * Keeps a lasting map from camera claim name to extension identifier in a tab-separated text file.
 * holder, keep and drop each load the whole file afresh through read, work on the map in memory,
 * and rewrite it through write only when it changed. read checks every line and sets aside a
 * malformed or oversized file as <path>.corrupt, returning an empty map so claims fall back to
 * first come.
 */
#include "platform/sysext/daemon/claim_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/cmio/wire/camera_claims.h"
#include "platform/log/log.h"
#include "platform/media/unique_fd.h"
#include "platform/sysext/sysext_paths.h"

namespace platform::sysext {

namespace {

const log::Logger logger("org.quorvane.sysextd", "rooms");

}  // namespace

ClaimRecord::ClaimRecord() : ClaimRecord(paths::dataHome() + "/orvik/camera-claims") {}

ClaimRecord::ClaimRecord(std::string path) : path_(std::move(path)) {}

std::optional<std::string> ClaimRecord::holder(const std::string& claim) const {
    const auto claims = read();
    const auto it = claims.find(claim);
    if (it == claims.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool ClaimRecord::keep(const std::string& claim, const std::string& identifier) const {
    auto claims = read();
    // emplace fails when the claim is already held: then the answer is true only if identifier is
    // already the holder, and nothing is written either way.
    if (!claims.emplace(claim, identifier).second) {
        return claims[claim] == identifier;
    }
    return write(claims);
}

bool ClaimRecord::drop(const std::string& identifier) const {
    auto claims = read();
    const auto before = claims.size();
    std::erase_if(claims, [&](const auto& entry) { return entry.second == identifier; });
    // identifier held nothing: no rewrite.
    if (claims.size() == before) {
        return true;
    }
    logger.info("%s gave up %zu camera claims", identifier.c_str(), before - claims.size());
    return write(claims);
}

std::map<std::string, std::string> ClaimRecord::read() const {
    // O_NOFOLLOW makes a symbolic link at the path fail to open, which is logged and read as no
    // claims.
    UniqueFD fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        // ENOENT just means no claim was ever kept; it is not logged.
        if (errno != ENOENT) {
            logger.error("cannot read the camera claims %s: %s; claims are first come for now",
                         path_.c_str(), std::strerror(errno));
        }
        return {};
    }
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // Reading stops once text passes kMaxBytes, so at most kMaxBytes plus one buffer is read; the
    // size check below then marks the file corrupt.
    while (text.size() <= kMaxBytes && (n = ::read(fd.get(), buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            logger.error("cannot read the camera claims %s: %s; claims are first come for now",
                         path_.c_str(), std::strerror(errno));
            return {};
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::map<std::string, std::string> claims;
    // Requiring a final newline means every find below finds one, so end is never npos. An empty
    // file is sound and gives no claims.
    bool sound = text.size() <= kMaxBytes && (text.empty() || text.back() == '\n');
    for (std::size_t at = 0; sound && at < text.size();) {
        const auto end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const auto tab = line.find('\t');
        if (tab == std::string::npos) {
            sound = false;
            break;
        }
        const std::string claim = line.substr(0, tab);
        const std::string identifier = line.substr(tab + 1);
        // A claim name given twice fails emplace and counts as corrupt, like an invalid name or
        // identifier.
        sound = cmio::wire::isClaimName(claim) && paths::isValidIdentifier(identifier) &&
                claims.emplace(claim, identifier).second;
    }
    if (!sound) {
        const std::string aside = path_ + ".corrupt";
        // rename replaces any earlier .corrupt file.
        if (std::rename(path_.c_str(), aside.c_str()) != 0) {
            logger.error(
                "the camera claims %s are corrupt and cannot be set aside (%s); "
                "claims are first come for now",
                path_.c_str(), std::strerror(errno));
        } else {
            logger.error(
                "the camera claims %s are corrupt; kept as %s, claims are first come "
                "again",
                path_.c_str(), aside.c_str());
        }
        return {};
    }
    return claims;
}

bool ClaimRecord::write(const std::map<std::string, std::string>& claims) const {
    std::string text;
    // The map's order makes the file sorted by claim name.
    for (const auto& [claim, identifier] : claims) {
        text += claim + "\t" + identifier + "\n";
    }
    foundation::Error error;
    if (!paths::writeFileAtomically(path_, text, 0600, &error)) {
        logger.error("cannot keep the camera claims: %s", error.localizedDescription.c_str());
        return false;
    }
    return true;
}

}  // namespace platform::sysext
