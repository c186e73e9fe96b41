// The Audio Unit format over a registry of components (au_platform.h):
// listing every installed unit or those one bundle declares in its
// Contents/Info.plist, describing each without or with an instance, and
// loading one by its id "type:subtype:manufacturer". On Linux the registry
// is empty, so nothing is listed or loaded.
//
// Everything here runs on the main thread (the scan's, or the session's
// during LOAD). A scan fails only when it described nothing; its error may
// hold the failures of single units even when it succeeds.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/formats/au/au_platform.h"
#include "host/formats/format.h"

namespace zent::host::au {

// The AU format over `registry`; makeAuFormat() uses the system's.
std::unique_ptr<Format> makeAuFormat(std::shared_ptr<AuRegistry> registry);
std::unique_ptr<Format> makeAuFormat();

// "type:subtype:manufacturer", each code as its four characters.
std::string uidText(const ComponentDescription& description);

// A description from the registry alone (no instance).
PluginDescription describeComponent(AuRegistry& registry, Component component,
                                    const ComponentDescription& description);

// Fills in what only an instance tells: channels, side chain, editor, ARA.
void refineDescription(AuUnit& unit, PluginDescription& description);

// Instantiates `component`, waiting at most `limit` for the platform's
// answer; an instance that arrives later is disposed when it comes.
std::unique_ptr<AuUnit> instantiate(AuRegistry& registry, Component component, std::string& error,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));

// The component descriptions a bundle's Info.plist lists under
// "AudioComponents", in order; false when there is no such array.
bool readBundleComponents(const std::string& bundlePath, std::vector<ComponentDescription>& out);

}  // namespace zent::host::au
