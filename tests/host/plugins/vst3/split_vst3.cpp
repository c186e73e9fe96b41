// "Zent Test Split.vst3": component and controller as two classes joined
// through their connection points, with a unit tree, a MIDI mapping, an
// event input and a side-chain bus; the controller echoes the component's
// state as its own.
#include "tests/host/plugins/vst3/vst3_kit.h"

using namespace zent::testplugin::vst3;

const char* const kKitFactoryVendor = "zent split";

namespace {
const std::vector<KitParam> kParams = {
    {7, "Level", "dB", 4, 0.5, 3, ParameterInfo::kCanAutomate | ParameterInfo::kIsList},
    {8, "Heard", "", 1, 0.0, 0, ParameterInfo::kIsReadOnly},
};
const std::vector<KitUnit> kUnits = {{2, 0, "Synth"}, {3, 2, "Osc"}};
}  // namespace

const std::vector<KitClass> kKitClasses = {
    {"ZENTTESTSPLITCTL", "Component Controller Class", "Zent Test Split Controller", "", "", Role::Controller,
     nullptr, {}, {}, 0, 0, kParams, kUnits, 7, kFaultNone, 7, 8},
    {"ZENTTESTSPLITCMP", "Audio Module Class", "Zent Test Split", "", "Fx|Dynamics", Role::Component,
     "ZENTTESTSPLITCTL", {{2, kMain, kDefaultActive}, {2, kAux, 0}}, {{2, kMain, kDefaultActive}}, 1, 1, kParams, {},
     -1, kFaultNone, 7, 0},
};
