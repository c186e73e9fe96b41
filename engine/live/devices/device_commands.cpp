/*
 * Answers the midi-outputs command through unavailableCommand, ignoring its arguments.
 */
#include "engine/foundations/output/output.h"
#include "engine/live/devices/devices.h"

namespace zent::engine {

int midiOutputsCommand(int, char**) { return unavailableCommand("midi-outputs"); }

}  // namespace zent::engine
