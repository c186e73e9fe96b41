// The decode sub-command and its readers.
#pragma once

#include <string>
#include <vector>

namespace zent::engine::decode {

// zent-engine decode ...: argc/argv exactly as main got them.
int decodeCommand(int argc, char** argv);

// The decoders' names, always in the same order.
std::vector<std::string> listDecoders();

}  // namespace zent::engine::decode
