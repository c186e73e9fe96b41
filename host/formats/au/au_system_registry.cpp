// The component registry of this system. Audio Units are a macOS format:
// Linux registers none, so every search ends at once.
#include "host/formats/au/au_platform.h"

namespace zent::host::au {

namespace {

class EmptyRegistry : public AuRegistry {
 public:
  Component findNext(Component, const ComponentDescription&) override { return nullptr; }
  bool getDescription(Component, ComponentDescription&) override { return false; }
  bool copyName(Component, std::string&) override { return false; }
  OSStatus getVersion(Component, uint32_t&) override { return kStatusInvalidParameter; }
  void instantiate(Component, uint32_t, std::function<void(std::unique_ptr<AuUnit>, OSStatus)> done) override {
    done(nullptr, kStatusInvalidParameter);
  }
};

}  // namespace

std::shared_ptr<AuRegistry> makeSystemRegistry() { return std::make_shared<EmptyRegistry>(); }

}  // namespace zent::host::au
