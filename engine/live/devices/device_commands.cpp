#include "engine/foundations/output/output.h"
#include "engine/live/devices/devices.h"

namespace zent::engine {

int devicesCommand(int, char**) { return unavailableCommand("devices"); }
int midiOutputsCommand(int, char**) { return unavailableCommand("midi-outputs"); }
int roundtripCommand(int, char**) { return unavailableCommand("roundtrip"); }

}  // namespace zent::engine
