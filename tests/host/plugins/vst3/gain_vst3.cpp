// "Zent Test Gain.vst3": one single-object effect class with a stereo gain.
#include "tests/host/plugins/vst3/vst3_kit.h"

using namespace zent::testplugin::vst3;

const char* const kKitFactoryVendor = "zent factory";

const std::vector<KitClass> kKitClasses = {
    {"ZENTTESTGAINVST3", "Audio Module Class", "Zent Test Gain VST3", "zent", "Fx", Role::Single, nullptr,
     {{2, kMain, kDefaultActive}}, {{2, kMain, kDefaultActive}}, 0, 0,
     {{1, "Gain", "", 0, 0.25, 0, ParameterInfo::kCanAutomate}}, {}, -1, kFaultNone, 1, 0},
};
