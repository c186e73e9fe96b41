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

std::string cutShortMembers(uint64_t declaredFrames, uint64_t frames) {
  return "\"declaredFrames\":" + std::to_string(declaredFrames) + ",\"frames\":" + std::to_string(frames);
}

}  // namespace zent::engine
