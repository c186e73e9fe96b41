// The bench and figures sub-commands.
#pragma once

namespace zent::engine {

// Each takes argc/argv exactly as main got them and returns the exit status.
int benchCommand(int argc, char** argv);
int figuresCommand(int argc, char** argv);

// bench --dawbench: the capacity search per block size.
int dawbenchCommand(int argc, char** argv);

}  // namespace zent::engine
