#pragma once

#include <string>
#include <utility>
#include <vector>

namespace platform::sysext {

// What an extension finds in its environment: the variables of the
// manager's own environment that a camera needs (the allow-list, one list
// in extension_environment.cpp: add a name there to pass it on), then the
// ones the manager sets for it. Nothing else of whoever started the manager
// (tokens, keys, agent sockets) reaches an extension.
//
// Thread rules: none (plain data); build it before fork, use the pointers
// in the child.
class ExtensionEnvironment {
public:
    // From `source` (a NULL-terminated "NAME=value" array, the manager's
    // environ) keeps the allowed names, then adds `set` (replacing any of
    // the same name).
    ExtensionEnvironment(char* const* source,
                         const std::vector<std::pair<std::string, std::string>>& set);

    static bool allowed(const std::string& name);

    // NULL-terminated, valid while this object lives.
    char* const* envp() const { return pointers_.data(); }
    const std::vector<std::string>& entries() const { return entries_; }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

}  // namespace platform::sysext
