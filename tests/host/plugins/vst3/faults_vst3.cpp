// The VST3 fault modules, one source built several ways:
// "Zent Test Faults.vst3" (a restart requester, a 32-bit-only class, one that
// refuses a state it holds, two that throw after set-up, and one whose set-up
// fails after them),
// "Zent Test Broken.vst3" (every audio class fails: one refuses
// `initialize`, one throws from it) and "Zent Test Empty.vst3" (no audio
// class at all), and "Zent Test Shapes.vst3" (classes of every kind and bus
// shape: the kind table, the bus arrangements the host adapts to).
#include "tests/host/plugins/vst3/vst3_kit.h"

using namespace zent::testplugin::vst3;

const char* const kKitFactoryVendor = "zent";

namespace {
[[maybe_unused]] KitClass shaped(const char* cid, const char* name, const char* subCategories, int32_t in,
                                  int32_t out, int32_t events, uint32_t faults = kFaultNone) {
  std::vector<KitBus> ins, outs;
  if (in) ins.push_back({in, kMain, kDefaultActive});
  if (out) outs.push_back({out, kMain, kDefaultActive});
  return {cid, "Audio Module Class", name, "zent", subCategories, Role::Single, nullptr, ins, outs, events, events,
          {{1, "Gain", "", 0, 0.25, 0, ParameterInfo::kCanAutomate}}, {}, -1, faults, 1, 0};
}
[[maybe_unused]] KitClass effect(const char* cid, const char* name, uint32_t faults) {
  return shaped(cid, name, "Fx", 2, 2, 0, faults);
}
}  // namespace

#if defined(ZENT_BROKEN)
const std::vector<KitClass> kKitClasses = {
    effect("ZENTTESTINITFAIL", "Init Fails", kFaultInitFails),
    effect("ZENTTESTTHROWER!", "Thrower", kFaultInitThrows),
};
#elif defined(ZENT_SHAPES)
const std::vector<KitClass> kKitClasses = {
    shaped("ZENTSHAPEFXGENER", "Fx Generator", "Fx|Generator", 2, 2, 0),
    shaped("ZENTSHAPEINSTRUM", "Synth", "Instrument|Synth", 0, 2, 1),
    shaped("ZENTSHAPEGENERAT", "Generator", "Generator", 0, 2, 0),
    shaped("ZENTSHAPEPLAINIO", "Plain", "", 2, 2, 0),
    shaped("ZENTSHAPEMIDIFX!", "Midi Fx", "Fx", 2, 0, 1),
    shaped("ZENTSHAPEMIDIINS", "Midi Instrument", "Instrument", 0, 0, 1),
    shaped("ZENTSHAPEOUTONLY", "Out Only", "", 0, 2, 0),
    shaped("ZENTSHAPEMONOIN!", "Mono In", "Fx", 1, 2, 0),
    shaped("ZENTSHAPEMONOSYN", "Mono Synth", "Instrument", 0, 1, 0),
    shaped("ZENTSHAPEQUADIO!", "Quad", "Fx", 4, 4, 0),
    shaped("ZENTSHAPEARAFIRS", "Ara First", "Fx", 2, 2, 0, kFaultAraFirst),
    shaped("ZENTSHAPEARABOTH", "Ara Both", "Fx", 2, 2, 0, kFaultAraFirst | kFaultAraSecond),
    {"ZENTSHAPENOCTRL!", "Audio Module Class", "No Controller", "zent", "Fx", Role::Component, nullptr,
     {{2, kMain, kDefaultActive}}, {{2, kMain, kDefaultActive}}, 0, 0,
     {{1, "Gain", "", 0, 0.25, 0, ParameterInfo::kCanAutomate}}, {}, -1, kFaultNone, 1, 0},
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
    effect("ZENTTESTTHROWSON", "Throws On Activation", kFaultThrowsOnActive),
    effect("ZENTTESTTHROWSIN", "Throws In Calls", kFaultThrowsInCalls),
    effect("ZENTTESTINITFAIL", "Init Fails", kFaultInitFails),
};
#endif
