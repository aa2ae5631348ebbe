/*
 * Declares the key-list and value-map codecs that messages.cpp uses for property requests and
 * answers.
 */
#pragma once

#include "platform/cmio/wire/message.h"
#include "platform/cmio/wire/property_values.h"

namespace platform::cmio::wire {

void writeKeys(MessageWriter& w, const PropertyKeys& keys);
PropertyKeys readKeys(MessageReader& r);

void writeValues(MessageWriter& w, const PropertyValues& values);
PropertyValues readValues(MessageReader& r);

}  // namespace platform::cmio::wire
