#include "engine/bench/bench.h"
#include "engine/foundations/output/output.h"

namespace zent::engine {

int benchCommand(int, char**) { return unavailableCommand("bench"); }
int figuresCommand(int, char**) { return unavailableCommand("figures"); }

}  // namespace zent::engine
