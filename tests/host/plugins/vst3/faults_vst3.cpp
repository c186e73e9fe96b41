// The VST3 fault modules, one source built several ways:
// "Zent Test Faults.vst3" (a restart requester, a 32-bit-only class, one that
// refuses a state it holds, and one whose set-up fails after them),
// "Zent Test Broken.vst3" (every audio class fails: one refuses
// `initialize`, one throws from it) and "Zent Test Empty.vst3" (no audio
// class at all).
#include "tests/host/plugins/vst3/vst3_kit.h"

using namespace zent::testplugin::vst3;

const char* const kKitFactoryVendor = "zent";

namespace {
[[maybe_unused]] KitClass effect(const char* cid, const char* name, uint32_t faults) {
  return {cid, "Audio Module Class", name, "zent", "Fx", Role::Single, nullptr,
          {{2, kMain, kDefaultActive}}, {{2, kMain, kDefaultActive}}, 0, 0,
          {{1, "Gain", "", 0, 0.25, 0, ParameterInfo::kCanAutomate}}, {}, -1, faults, 1, 0};
}
}  // namespace

#if defined(ZENT_BROKEN)
const std::vector<KitClass> kKitClasses = {
    effect("ZENTTESTINITFAIL", "Init Fails", kFaultInitFails),
    effect("ZENTTESTTHROWER!", "Thrower", kFaultInitThrows),
};
#elif defined(ZENT_EMPTY)
const std::vector<KitClass> kKitClasses = {
    {"ZENTTESTLONECTRL", "Component Controller Class", "Lone Controller", "", "", Role::Controller, nullptr, {}, {},
     0, 0, {}, {}, -1, kFaultNone, 1, 0},
};
#else
const std::vector<KitClass> kKitClasses = {
    effect("ZENTTESTRESTARTS", "Restarter", kFaultRestartInSetup),
    effect("ZENTTESTONLY32BT", "Only 32", kFaultOnly32),
    effect("ZENTTESTREFUSING", "Refusing", kFaultRefuseState),
    effect("ZENTTESTINITFAIL", "Init Fails", kFaultInitFails),
};
#endif
