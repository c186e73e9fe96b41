// The devices, midi-outputs and roundtrip sub-commands.
#pragma once

#include <vector>

#include "engine/live/devices/command_options.h"

namespace zent::engine {

// Each takes argc/argv exactly as main got them and returns the exit status.
int devicesCommand(int argc, char** argv);
int midiOutputsCommand(int argc, char** argv);
int roundtripCommand(int argc, char** argv);

// roundtrip's options in the order they are tried.
std::vector<live::OptionInfo> roundtripOptionList();

}  // namespace zent::engine
