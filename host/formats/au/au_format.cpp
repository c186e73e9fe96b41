// The AU format: describing components, instantiating them, scanning the
// registry or one bundle, and loading a unit by its id.
#include "host/formats/au/au_format.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "host/formats/au/au_plugin.h"
#include "host/formats/au/late_answer.h"

namespace zent::host::au {

namespace {

// What the host assumes about a component type before a unit exists. refineDescription later
// replaces the input count with the unit's own.
struct HostedType {
  uint32_t type;
  const char* kind;
  const char* category;
  uint32_t inputs;  // before instantiation
};

constexpr HostedType kHostedTypes[] = {
    {kTypeMusicDevice, "instrument", "Instrument", 0},
    {kTypeGenerator, "instrument", "Generator", 0},
    {kTypeMusicEffect, "effect", "Music Effect", 2},
    {kTypeEffect, "effect", "Effect", 2},
};

// Null means that the host does not take this type; the scans and load use it as their filter.
const HostedType* hostedType(uint32_t type) {
  for (const HostedType& hosted : kHostedTypes) {
    if (hosted.type == type) return &hosted;
  }
  return nullptr;
}

// Writes the code's four bytes as characters, highest byte first: 0x61626364 becomes "abcd".
// codeOf is the reverse.
std::string codeText(uint32_t code) {
  return {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
}

// Needs four characters from at onwards; the callers check the length first. The step through
// uint8_t matters where char is signed: a byte of 0x80 or more would otherwise be sign-extended
// and overwrite the higher bytes.
uint32_t codeOf(const std::string& text, size_t at) {
  return uint32_t(uint8_t(text[at])) << 24 | uint32_t(uint8_t(text[at + 1])) << 16 |
         uint32_t(uint8_t(text[at + 2])) << 8 | uint32_t(uint8_t(text[at + 3]));
}

// A failed query and an answer of the wrong size both count as 0, so callers see an element that
// cannot be read as absent.
uint32_t readCount(AuUnit& unit, uint32_t property, uint32_t scope, uint32_t element) {
  uint32_t value = 0, size = sizeof value;
  if (unit.getProperty(property, scope, element, &value, &size) != kStatusOk || size != sizeof value) return 0;
  return value;
}

uint32_t streamChannels(AuUnit& unit, uint32_t scope, uint32_t element) {
  StreamFormat format;
  uint32_t size = sizeof format;
  if (unit.getProperty(kPropertyStreamFormat, scope, element, &format, &size) != kStatusOk) return 0;
  return format.channelsPerFrame;
}

// Tells whether the unit knows the property and how large its value is, without fetching the
// value.
bool offeredWithSize(AuUnit& unit, uint32_t property, uint32_t& size) {
  bool writable = false;
  size = 0;
  return unit.getPropertyInfo(property, kScopeGlobal, 0, &size, &writable) == kStatusOk;
}

// The registry's own record of a component found by a search (it carries
// the flags a search record lacks).
ComponentDescription registered(AuRegistry& registry, Component component, const ComponentDescription& searched) {
  ComponentDescription description;
  return registry.getDescription(component, description) ? description : searched;
}

// Describes, instantiates when asked, refines and reports one component;
// a failed instantiation costs only this unit and says so in `error`.
void addComponent(AuRegistry& registry, Component component, const ComponentDescription& description,
                  bool withInstance, std::vector<PluginDescription>& out, std::string& error) {
  PluginDescription described = describeComponent(registry, component, registered(registry, component, description));
  if (withInstance) {
    // Collected apart from error, because the messages of several units are strung together there,
    // each with the unit's name in front.
    std::string failure;
    std::unique_ptr<AuUnit> unit = instantiate(registry, component, failure);
    if (!unit) {
      error += described.name + ": " + failure + " ";
      return;
    }
    refineDescription(*unit, described);
  }
  out.push_back(std::move(described));
  reportScannedPlugin(out.back());
}

class AuFormat : public Format {
 public:
  explicit AuFormat(std::shared_ptr<AuRegistry> components) : registry(std::move(components)) {}

  const char* name() override { return "AU"; }

  bool scan(const std::string& path, std::vector<PluginDescription>& out, std::string& error) override {
    // out may already hold plug-ins from earlier scans, so success is judged by what this scan
    // added.
    const size_t before = out.size();
    if (path.empty()) {
      scanInstalled(out, error);
    } else if (!scanBundle(path, out, error)) {
      return false;
    }
    // Units that failed leave their messages in error even when others were found, so a true
    // result can come with a text. The general message is used only when nothing more exact was
    // said.
    const bool described = out.size() > before;
    if (!described && error.empty()) {
      error = path.empty() ? "No Audio Units are installed." : "No Audio Units in " + path + ".";
    }
    return described;
  }

  std::unique_ptr<PluginInstance> load(const std::string&, const std::string& uid, HostCallbacks& callbacks,
                                       std::string& error) override {
    // Three codes of four characters joined by two colons make 14 characters, as in
    // "abcd:efgh:ijkl", with the colons at 4 and 9. Passing this test also keeps the codeOf calls
    // below within the text.
    if (uid.size() != 14 || uid[4] != ':' || uid[9] != ':') {
      error = "\"" + uid + "\" is not an Audio Unit id (type:subtype:manufacturer).";
      return nullptr;
    }
    ComponentDescription wanted;
    wanted.type = codeOf(uid, 0);
    wanted.subtype = codeOf(uid, 5);
    wanted.manufacturer = codeOf(uid, 10);
    // A type the host does not take is reported as not installed, without a search.
    Component component = hostedType(wanted.type) ? registry->findNext(nullptr, wanted) : nullptr;
    if (!component) {
      error = "No Audio Unit " + uid + " is installed.";
      return nullptr;
    }
    // Described from the registry first, so that the log line can name the unit before its code
    // runs.
    PluginDescription description = describeComponent(*registry, component, registered(*registry, component, wanted));
    callbacks.log(0, "AU: instantiating " + description.vendor + ": " + description.name + " " + description.version);
    std::unique_ptr<AuUnit> unit = instantiate(*registry, component, error);
    if (!unit) return nullptr;
    // The registry's figures are replaced by the unit's own before the plug-in object takes over
    // both.
    refineDescription(*unit, description);
    return makeAuPlugin(std::move(unit), callbacks, std::move(description));
  }

 private:
  void scanInstalled(std::vector<PluginDescription>& out, std::string& error) {
    // The walk through the registry is finished before the first unit is instantiated.
    std::vector<std::pair<Component, ComponentDescription>> kept;
    for (Component c = registry->findNext(nullptr, ComponentDescription{}); c;
         c = registry->findNext(c, ComponentDescription{})) {
      ComponentDescription description;
      if (registry->getDescription(c, description) && hostedType(description.type)) kept.emplace_back(c, description);
    }
    for (const auto& [component, description] : kept) {
      // Only units with Apple's manufacturer code are instantiated during this scan. The others
      // are reported from their registry record, so their channel counts are the assumed ones
      // until they are loaded.
      addComponent(*registry, component, description, description.manufacturer == kManufacturerApple, out, error);
    }
  }

  bool scanBundle(const std::string& path, std::vector<PluginDescription>& out, std::string& error) {
    std::vector<ComponentDescription> listed;
    // The bundle's property list says which components it contains; the registry is still needed
    // to get something that can be instantiated.
    if (!readBundleComponents(path, listed)) {
      error = path + " is not an Audio Unit bundle (no AudioComponents in its Info.plist).";
      return false;
    }
    for (const ComponentDescription& description : listed) {
      if (!hostedType(description.type)) continue;
      Component component = registry->findNext(nullptr, description);
      if (!component) {
        // Noted without ending the scan, so the bundle's other components still get their turn.
        error += uidText(description) + " is not registered with the system. ";
        continue;
      }
      // Unlike the scan of installed units, this one instantiates whatever it describes, since the
      // caller named the bundle.
      addComponent(*registry, component, description, true, out, error);
    }
    return true;
  }

  std::shared_ptr<AuRegistry> registry;
};

// Gives the node's text only if it is a string of exactly wantedSize bytes, and says so in ok. A
// null node, as for a missing key, is refused too. The text is copied, so it outlives the plist.
std::string stringNode(plist_t node, size_t wantedSize, bool& ok) {
  ok = false;
  if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (!text || length != wantedSize) return {};
  ok = true;
  return std::string(text, length);
}

}  // namespace

std::string uidText(const ComponentDescription& description) {
  return codeText(description.type) + ":" + codeText(description.subtype) + ":" + codeText(description.manufacturer);
}

// Builds the description from registry data alone, without running the unit. Channel counts and
// the editor flag are first assumptions that refineDescription corrects.
PluginDescription describeComponent(AuRegistry& registry, Component component,
                                    const ComponentDescription& description) {
  PluginDescription d;
  d.format = "AU";
  d.uid = uidText(description);
  std::string name;
  if (registry.copyName(component, name)) {
    // The registered name has the form "vendor: name" and is split at the first separator: "Maker:
    // Echo: Wide" gives the vendor "Maker" and the name "Echo: Wide". Without a separator the
    // whole text is the name and the manufacturer code stands in for the vendor.
    const size_t colon = name.find(": ");
    if (colon == std::string::npos) {
      d.name = name;
      d.vendor = codeText(description.manufacturer);
    } else {
      d.vendor = name.substr(0, colon);
      d.name = name.substr(colon + 2);
    }
  } else {
    d.vendor = codeText(description.manufacturer);
  }
  uint32_t version = 0;
  if (registry.getVersion(component, version) == kStatusOk) {
    // The version is packed with 16 bits for the major number and 8 each for the other two:
    // 0x00010203 reads as 1.2.3.
    d.version = std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xFF) + "." +
                std::to_string(version & 0xFF);
  }
  if (const HostedType* hosted = hostedType(description.type)) {
    d.kind = hosted->kind;
    d.category = hosted->category;
    d.inputs = hosted->inputs;
  }
  d.outputs = 2;
  d.hasEditor = (description.flags & kComponentFlagVersion3) != 0;
  d.sidechain = 0;
  d.ara = false;
  return d;
}

// Expects d to come from describeComponent, because the sidechain rule looks at its kind.
void refineDescription(AuUnit& unit, PluginDescription& d) {
  const uint32_t inputElements = readCount(unit, kPropertyElementCount, kScopeInput, 0);
  d.inputs = inputElements >= 1 ? streamChannels(unit, kScopeInput, 0) : 0;
  d.outputs = readCount(unit, kPropertyElementCount, kScopeOutput, 0) >= 1 ? streamChannels(unit, kScopeOutput, 0) : 0;
  // The second input element is taken as a sidechain for effects only, and no more than two of its
  // channels are used.
  d.sidechain = d.kind == "effect" && inputElements >= 2 ? std::min<uint32_t>(streamChannels(unit, kScopeInput, 1), 2) : 0;
  uint32_t size = 0;
  // The same offers and sizes that the editor code tests when it opens a view, so hasEditor
  // matches the ways a view can be had. The controller comes first and the Cocoa view is the
  // fallback.
  if (offeredWithSize(unit, kPropertyRequestViewController, size) && size == 8) {
    d.hasEditor = true;
  } else {
    d.hasEditor = offeredWithSize(unit, kPropertyCocoaUI, size) && size >= 16;
  }
  AraFactoryRecord record;
  uint32_t recordSize = sizeof record;
  // The size and the magic number are compared before the factory pointer is believed, so an
  // answer in another layout does not count as ARA support.
  d.ara = unit.getProperty(kPropertyAraFactory, kScopeGlobal, 0, &record, &recordSize) == kStatusOk &&
          recordSize == sizeof record && record.magic == kAraMagic && record.factory != nullptr;
}

std::unique_ptr<AuUnit> instantiate(AuRegistry& registry, Component component, std::string& error,
                                    std::chrono::milliseconds limit) {
  using Instance = std::pair<std::unique_ptr<AuUnit>, OSStatus>;
  // Shared with the callback, so that a unit delivered after the wait has ended still finds a
  // living object to be handed to.
  auto pending = std::make_shared<LateAnswer<Instance>>();
  registry.instantiate(component, 0, [pending](std::unique_ptr<AuUnit> unit, OSStatus status) {
    pending->give(Instance(std::move(unit), status));
  });
  std::optional<Instance> answer = pending->wait(limit);
  if (!answer) {
    error = "The Audio Unit did not load within 10 s.";
    return nullptr;
  }
  // A good status without a unit is a failure as well.
  if (answer->second != kStatusOk || !answer->first) {
    error = "The Audio Unit did not load (OSStatus " + std::to_string(answer->second) + ").";
    return nullptr;
  }
  return std::move(answer->first);
}

// Returns true once the property list has an AudioComponents array, even if no entry in it was
// usable; out then gains nothing. Entries are added in the order of the file.
bool readBundleComponents(const std::string& bundlePath, std::vector<ComponentDescription>& out) {
  std::ifstream file(bundlePath + "/Contents/Info.plist", std::ios::binary);
  if (!file) return false;
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // plist_from_memory takes a 32-bit length, so a larger file is refused instead of being cut
  // short by the conversion.
  if (bytes.empty() || bytes.size() > UINT32_MAX) return false;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), uint32_t(bytes.size()), &root);
  if (!root) return false;
  // The list and its entries belong to root, so they are not freed one by one and must not be used
  // after plist_free.
  plist_t list = plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, "AudioComponents") : nullptr;
  const bool isArray = list && plist_get_node_type(list) == PLIST_ARRAY;
  if (isArray) {
    for (uint32_t k = 0, n = plist_array_get_size(list); k < n; ++k) {
      plist_t entry = plist_array_get_item(list, k);
      if (!entry || plist_get_node_type(entry) != PLIST_DICT) continue;
      bool typeOk = false, subtypeOk = false, makerOk = false;
      const std::string type = stringNode(plist_dict_get_item(entry, "type"), 4, typeOk);
      const std::string subtype = stringNode(plist_dict_get_item(entry, "subtype"), 4, subtypeOk);
      const std::string maker = stringNode(plist_dict_get_item(entry, "manufacturer"), 4, makerOk);
      // An entry lacking one of the three codes, or with one that is not four bytes long, is
      // skipped and the rest are still read.
      if (!typeOk || !subtypeOk || !makerOk) continue;
      ComponentDescription description;
      description.type = codeOf(type, 0);
      description.subtype = codeOf(subtype, 0);
      description.manufacturer = codeOf(maker, 0);
      out.push_back(description);
    }
  }
  plist_free(root);
  return isArray;
}

// Takes the registry from the caller, so the format can work on one other than the system's.
std::unique_ptr<Format> makeAuFormat(std::shared_ptr<AuRegistry> registry) {
  return std::make_unique<AuFormat>(std::move(registry));
}

std::unique_ptr<Format> makeAuFormat() { return makeAuFormat(makeSystemRegistry()); }

}  // namespace zent::host::au
