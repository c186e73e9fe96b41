// A small framework for the host's VST3 test modules: one configurable
// plug-in object that plays a single-object class, a component or a
// controller from a `KitClass` record, and the factory and module exports
// built from each module's table `kKitClasses`.
//
// The plug-in: output main channel c = input main channel c × 2 × gain (the
// normalised value of parameter `gainId`, changing at each point's frame)
// plus the side-chain bus's channel c while that bus is active. Its state is
// the normalised values of its parameters as doubles, in table order. A
// class without audio inputs plays the constant 0.25 × 2 × gain; a class
// takes only its own channel counts on its main buses.
//
// `zentTestPoke` (exported) lets an in-process test act as the plug-in's
// editor on the last controller made: "edits" n performEdits of the gain,
// "restart" restartComponent with the flags in `arg`, "output" the value the
// processor reports as an output change on its next call.
// `zentTestLastContext` (exported) is the transport of the last call.
#pragma once

#include <cstdint>
#include <vector>

#include "host/formats/vst3/vst3_abi.h"

namespace zent::testplugin::vst3 {

using namespace zent::host::vst3;

struct KitBus {
  int32_t channels;
  int32_t busType;
  uint32_t flags;
};

struct KitParam {
  ParamID id;
  const char* title;
  const char* units;
  int32_t stepCount;
  double defaultValue;
  UnitID unit;
  int32_t flags;
};

struct KitUnit {
  UnitID id;
  UnitID parent;
  const char* name;
};

enum class Role { Single, Component, Controller };

// Faults a class can show.
enum KitFault : uint32_t {
  kFaultNone = 0,
  kFaultInitFails = 1,
  kFaultInitThrows = 2,
  kFaultRestartInSetup = 4,  // restartComponent(kLatencyChanged) from setupProcessing
  kFaultOnly32 = 8,
  kFaultRefuseState = 16,    // setState fails but getState reports the bytes given
  kFaultAraFirst = 32,       // answers ARA's first VST3 entry point
  kFaultAraSecond = 64,      // answers ARA's second VST3 entry point
  kFaultThrowsOnActive = 128,  // setActive throws
  kFaultThrowsInCalls = 256,   // process, getState, and getParameterInfo while active, throw
};

struct KitClass {
  const char* cid;  // 16 ASCII bytes
  const char* category;
  const char* name;
  const char* vendor;
  const char* subCategories;
  Role role;
  const char* controllerCid;  // a component's controller class, or null
  std::vector<KitBus> audioIn, audioOut;
  int32_t eventIn, eventOut;
  std::vector<KitParam> params;
  std::vector<KitUnit> units;
  int32_t midiCc;  // controller number mapped to the first parameter, -1 none
  uint32_t faults;
  ParamID gainId;
  ParamID heardId;  // a read-only parameter set to 1 when the component's message arrives; 0 none
};

// A module with an editor defines this; the others' controllers make no view.
__attribute__((weak)) IPlugView* kitCreateView(FIDString name);

}  // namespace zent::testplugin::vst3

// Defined by each module.
extern const std::vector<zent::testplugin::vst3::KitClass> kKitClasses;
extern const char* const kKitFactoryVendor;
