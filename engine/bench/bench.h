// The bench and figures sub-commands.
#pragma once

#include <string>
#include <vector>

namespace zent::engine {

// Each takes argc/argv exactly as main got them and returns the exit status.
int benchCommand(int argc, char** argv);
int figuresCommand(int argc, char** argv);

// Prints {"event":"part","name":...}, then runs bench with these arguments
// in this process and returns its status.
int runFiguresPart(const std::string& name, const std::vector<std::string>& arguments);

// bench --dawbench: the capacity search per block size.
int dawbenchCommand(int argc, char** argv);

}  // namespace zent::engine
