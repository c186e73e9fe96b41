// The engine program's entry: answers --version, hands each sub-command the
// whole argument vector and returns its exit status unchanged, and prints the
// usage failure line for a missing or unknown sub-command.
#pragma once

#include <string>

namespace zent::engine {

// main's body. Starts no thread and touches neither the locale nor the
// buffering of standard output.
int dispatchCommand(int argc, char** argv);

// The --version line, without its newline.
std::string versionLine();

// The usage failure line, without its newline.
std::string usageLine();

}  // namespace zent::engine
