#include "engine/foundations/output/output.h"
#include "engine/live/session/live.h"

namespace zent::engine::live {

int liveCommand(int, char**) { return unavailableCommand("live"); }

}  // namespace zent::engine::live
