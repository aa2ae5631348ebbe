#pragma once

#include "platform/cmio/extension/extension_properties.h"
#include "platform/cmio/wire/message.h"

namespace platform::cmio::wire {

void writeKeys(MessageWriter& w, const PropertySet& keys);
PropertySet readKeys(MessageReader& r);

void writeDictionary(MessageWriter& w, const PropertyDictionary& dictionary);
PropertyDictionary readDictionary(MessageReader& r);

}  // namespace platform::cmio::wire
