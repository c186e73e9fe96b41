// The devices, midi-outputs and roundtrip sub-commands.
#pragma once

namespace zent::engine {

// Each takes argc/argv exactly as main got them and returns the exit status.
int devicesCommand(int argc, char** argv);
int midiOutputsCommand(int argc, char** argv);
int roundtripCommand(int argc, char** argv);

}  // namespace zent::engine
