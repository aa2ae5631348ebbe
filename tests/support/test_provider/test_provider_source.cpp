/*
 * Provider source of the test provider: it owns the extension provider, created with this object
 * as its source and a dispatch queue of its own. Each connect and disconnect is written to the
 * EventLog as the event name, the client's pid in decimal and its process name. Every client is
 * accepted, the manufacturer is the only property answered, and property writes succeed without
 * effect.
 */
#include "tests/support/test_provider/test_provider_source.h"

#include <string>

#include "tests/support/test_provider/event_log.h"

namespace cmio = platform::cmio;

TestProviderSource::TestProviderSource()
    : provider_(std::make_shared<cmio::ExtensionProvider>(
          this, platform::dispatch::Queue::create("orvik-test-provider.clients"))) {}

bool TestProviderSource::connectClient(const cmio::ExtensionClientRef& client,
                                       platform::foundation::Error*) {
    EventLog::write({"connect", std::to_string(client->pid()), client->processName()});
    return true;
}

void TestProviderSource::disconnectClient(const cmio::ExtensionClientRef& client) {
    EventLog::write({"disconnect", std::to_string(client->pid()), client->processName()});
}

cmio::PropertySet TestProviderSource::availableProperties() {
    return {cmio::kCMIOExtensionPropertyProviderManufacturer};
}

std::optional<cmio::ExtensionProviderProperties>
TestProviderSource::providerPropertiesForProperties(const cmio::PropertySet& properties,
                                                    platform::foundation::Error*) {
    cmio::ExtensionProviderProperties answer;
    // The manufacturer is set only when asked for; otherwise the answer stays empty.
    if (properties.count(cmio::kCMIOExtensionPropertyProviderManufacturer) != 0) {
        answer.setManufacturer("Orvik Tests");
    }
    return answer;
}

bool TestProviderSource::setProviderProperties(const cmio::ExtensionProviderProperties&,
                                               platform::foundation::Error*) {
    // Nothing is stored, so a client's write leaves later reads unchanged.
    return true;
}
