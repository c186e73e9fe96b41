// libFuzzer target: any text through the JSON reader and the graph reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/graph/read_graph.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zent::engine::Graph graph;
  std::string error;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!zent::engine::readGraphText(text, "/fuzz", graph, error) && error.empty()) __builtin_trap();
  return 0;
}
