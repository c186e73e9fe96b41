#include "engine/foundations/output/output.h"

#include <cstdio>

#include "shared/json/json_write.h"

namespace zent::engine {

void printLine(const std::string& object) {
  std::string line = object;
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string failureLine(const std::string& message) {
  return "{\"ok\":false,\"error\":" + jsonQuote(message) + "}";
}

int unavailableCommand(const char* name) {
  printLine(failureLine(std::string(name) + " is not available in this build"));
  return 1;
}

}  // namespace zent::engine
