#pragma once

#include <set>
#include <string>

namespace platform::cmio {

// The names of the properties both ends of a provider socket use: the
// extension's object model answers them, the client library asks for them.
// Property keys are texts, so a peer may name keys this side does not know;
// those are ignored wherever they are not handled.
using PropertyKey = std::string;
using PropertySet = std::set<PropertyKey>;

inline const PropertyKey kCMIOExtensionPropertyProviderManufacturer =
    "CMIOExtensionPropertyProviderManufacturer";
inline const PropertyKey kCMIOExtensionPropertyDeviceModel = "CMIOExtensionPropertyDeviceModel";
inline const PropertyKey kCMIOExtensionPropertyDeviceTransportType =
    "CMIOExtensionPropertyDeviceTransportType";
inline const PropertyKey kCMIOExtensionPropertyStreamActiveFormatIndex =
    "CMIOExtensionPropertyStreamActiveFormatIndex";
inline const PropertyKey kCMIOExtensionPropertyStreamFrameDuration =
    "CMIOExtensionPropertyStreamFrameDuration";
inline const PropertyKey kCMIOExtensionPropertyStreamSinkBufferQueueSize =
    "CMIOExtensionPropertyStreamSinkBufferQueueSize";
inline const PropertyKey kCMIOExtensionPropertyStreamSinkBuffersRequiredForStartup =
    "CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup";
inline const PropertyKey kCMIOExtensionPropertyStreamSinkBufferUnderrunCount =
    "CMIOExtensionPropertyStreamSinkBufferUnderrunCount";
inline const PropertyKey kCMIOExtensionPropertyStreamSinkEndOfData =
    "CMIOExtensionPropertyStreamSinkEndOfData";

}  // namespace platform::cmio
