#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/dispatch/event_loop.h"
#include "platform/media/unique_fd.h"
#include "platform/sysext/daemon/claim_record.h"

namespace platform::sysext {

// The claims the manager takes, outside the sandbox, for the camera in one
// extension's room (camera_claims.h has the scheme). The camera claims its
// unique ids and names in its room (files it makes there); this class
// watches the room (inotify) and takes each claim in the providers folder
// for the room: flock()ed and marked "room <room name>". A claim that
// another camera holds, or that the claim record (claim_record.h) keeps for
// another extension, is refused and logged; clients then never trust the
// room. A claim granted and not yet recorded is recorded for this
// extension. At most kMaxClaims per room. Dropping the object gives every
// claim up (the file is emptied, then unlocked) and removes what the camera
// left in its room.
//
// Thread rules: the manager's loop thread only (its watch runs there).
class RoomClaims {
public:
    static constexpr std::size_t kMaxClaims = 32;

    RoomClaims(dispatch::EventLoop& loop, std::string identifier);
    ~RoomClaims();
    RoomClaims(const RoomClaims&) = delete;
    RoomClaims& operator=(const RoomClaims&) = delete;

    // Makes the room (empty, 0700) and starts watching it; false (errno
    // set) when it cannot.
    bool open();

    // Empties a room of what a camera left there (sockets, claim files).
    static void clear(const std::string& room);

private:
    void scan();
    void claim(const std::string& file);

    dispatch::EventLoop& loop_;
    const std::string identifier_;
    const std::string roomName_;
    const std::string room_;
    const ClaimRecord record_;
    UniqueFD inotify_;
    dispatch::EventLoop::WatchId watch_ = 0;
    std::map<std::string, UniqueFD> held_;
    std::set<std::string> refused_;
};

}  // namespace platform::sysext
