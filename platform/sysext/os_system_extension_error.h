#pragma once

#include <string>

#include "platform/foundation/error.h"

namespace platform::sysext {

// Every failure of a system-extension request reaches the delegate as a
// foundation::Error with this domain, one of the codes below and a
// description that says what went wrong and, where the user can act, what to
// do about it.
inline constexpr const char* OSSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";

enum OSSystemExtensionErrorCode : long {
    OSSystemExtensionErrorUnknown = 1,
    // The extension manager (orvik-sysextd) could not be reached or started,
    // or it went away while the request was outstanding.
    OSSystemExtensionErrorManagerUnavailable = 2,
    // The requesting application is not a bundle, or its bundle is unreadable.
    OSSystemExtensionErrorUnsupportedParentBundleLocation = 3,
    // Activation: no bundle with the identifier in the application's
    // Contents/Library/SystemExtensions. Deactivation: nothing installed
    // under the identifier.
    OSSystemExtensionErrorExtensionNotFound = 4,
    // The extension bundle's info file names no identifier, or another one
    // than the request's.
    OSSystemExtensionErrorExtensionMissingIdentifier = 5,
    // The identifier is not a reverse-DNS name ([A-Za-z0-9-] labels joined by
    // dots, at most 255 characters).
    OSSystemExtensionErrorInvalidIdentifier = 6,
    // The extension bundle's info file is missing, unreadable or corrupt.
    OSSystemExtensionErrorInvalidInfoFile = 7,
    // The bundle names no executable, or it is missing or not executable.
    OSSystemExtensionErrorMissingExecutable = 8,
    // The bundle's folders or files could not be read.
    OSSystemExtensionErrorUnreadableBundle = 9,
    // Installing failed (install root unwritable, disk full, ...); whatever
    // was installed before is untouched.
    OSSystemExtensionErrorInstallFailed = 10,
    // The delegate answered a replacement with cancel: "request canceled: ...".
    OSSystemExtensionErrorRequestCanceled = 11,
    // Removing the installation failed.
    OSSystemExtensionErrorUninstallFailed = 12,
    // The user denied the extension in the approval prompt.
    OSSystemExtensionErrorAuthorizationDenied = 13,
    // The installed extension could not be started.
    OSSystemExtensionErrorLaunchFailed = 14,
};

// An Error in the domain above. Descriptions carry no closing period: the
// host application's message appends ". " and its hint.
foundation::Error makeSystemExtensionError(OSSystemExtensionErrorCode code,
                                           std::string description);

}  // namespace platform::sysext
