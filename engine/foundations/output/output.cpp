/*
 * Prints JSON lines on standard output and notices a reader that has gone, either when a flush
 * fails or by polling.
 */
#include "engine/foundations/output/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "engine/foundations/output/stop_signals.h"
#include "shared/json/json_write.h"

namespace zent::engine {

void printLine(const std::string& object) {
  std::string line = object;
  // Joined to the object before the one fwrite, since another thread could print between two
  // calls.
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  if (std::fflush(stdout) != 0 && errno == EPIPE) stopForClosedReader();
}

bool outputReaderGone() {
  // No events are requested, as poll reports POLLERR and POLLHUP regardless.
  pollfd out{STDOUT_FILENO, 0, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

std::string failureLine(const std::string& message) {
  return "{\"ok\":false,\"error\":" + jsonQuote(message) + "}";
}

std::string cutShortMembers(uint64_t declaredFrames, uint64_t frames) {
  // No braces, so the text must go inside an object the caller builds.
  return "\"declaredFrames\":" + std::to_string(declaredFrames) + ",\"frames\":" + std::to_string(frames);
}

}  // namespace zent::engine
