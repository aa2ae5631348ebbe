#pragma once

#include <string_view>

#include "platform/log/log.h"

// The extension's bundle identifier: the host application's followed by ".camera".
inline constexpr std::string_view kExtensionBundleIdentifier = ORVIK_APP_BUNDLE_ID ".camera";

// The one log of the whole extension: subsystem = the bundle identifier,
// category "camera". Created on first use; callable from any thread.
const platform::log::Logger& logger();

// Writes "<prefix><description>" to standard error and the log, then ends the
// process. For failures of the fixed set-up only.
[[noreturn]] void fatalError(std::string_view message);
