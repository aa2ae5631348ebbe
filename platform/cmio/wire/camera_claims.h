#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::cmio::wire {

// Who may serve a camera. A camera is known by its unique id and by its
// name; each is claimed with a file in the providers folder
// (device-<id>.lock, name-<name>.lock, escaped), flock()ed for as long as the
// claim holds, so two processes never serve one camera.
//
// A camera the user started by hand takes its claims there itself (it runs
// outside any sandbox, as the user: trusted as the user is). A camera the
// extension manager runs sits in a room of its own (roomDirectory()), which
// is all of the providers folder it sees: its claims land in its room, where
// they bind nobody. The manager, outside, reads them there and takes the
// real ones in the providers folder for that room, writing "room <name>" in
// the file. A client trusts a room's socket only when every claim the room
// makes was granted to that room, and a device only when its id and name
// were; so a room cannot pose as another camera, whatever it writes.

// The claim files' names (the id or name escaped to a plain file name).
std::string deviceClaimName(const std::string& uniqueID);
std::string nameClaimName(const std::string& localizedName);
// Whether a file name in a room is a claim (device-*.lock, name-*.lock, of
// plain characters only).
bool isClaimName(const std::string& fileName);

// The line the manager writes into a claim it took for a room.
std::string roomClaimLine(const std::string& room);

// What holds the claim file at path, from its first line ("process 12
// (...)", "extension ... (room ...)"); empty when it cannot be read.
std::string claimHolder(const std::string& path);

// The room's name if path lies in a room (<providers>/rooms/<room>/...).
std::optional<std::string> roomOfSocket(const std::string& socketPath);

// Every claim room `room` makes was granted to it, and it makes one at
// least (a room that claims nothing serves nothing a client looks for).
bool roomClaimsGranted(const std::string& room);
// The device (unique id and name) may be served from the room.
bool deviceGrantedToRoom(const std::string& room, const std::string& uniqueID,
                         const std::string& localizedName);

}  // namespace platform::cmio::wire
