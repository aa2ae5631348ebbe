#pragma once

#include <string>

namespace platform::foundation {

// This user's home folder ($HOME when absolute, else the password database),
// and the XDG base folders: the variable when it holds an absolute path (the
// XDG rules say to ignore relative ones), else the default under home.
//   dataHome()    $XDG_DATA_HOME, default ~/.local/share
//   configHome()  $XDG_CONFIG_HOME, default ~/.config
//   stateHome()   $XDG_STATE_HOME, default ~/.local/state
std::string homeDirectory();
std::string dataHome();
std::string configHome();
std::string stateHome();

}  // namespace platform::foundation
