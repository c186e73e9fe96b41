/*
 * Carries bytes over two private descriptors that openStdioChannel makes and hands to Channel.
 * Each write method does its whole output under one mutex, so output from several threads cannot
 * interleave.
 */
#include "host/session/channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "shared/frames/frames.h"

namespace zent::host {

bool Channel::readExactly(void* buffer, size_t n) { return zent::host::readExactly(inputFd, buffer, n); }

bool Channel::writeFrame(uint16_t type, uint32_t id, const void* payload, size_t size) {
  if (size > kLongestPayload) return false;
  uint8_t head[kFrameHeadSize];
  writeFrameHead(head, static_cast<uint32_t>(kFrameHeadSize + size), type, id);
  std::lock_guard<std::mutex> hold(mutex);
  if (broken) return false;
  // After a part-written frame the engine could not find the next frame head, hence `broken` stops
  // all later frames.
  if (!writeFully(outputFd, head, sizeof head) || !writeFully(outputFd, payload, size)) {
    broken = true;
    return false;
  }
  return true;
}

bool Channel::writeRaw(const void* buffer, size_t size) {
  std::lock_guard<std::mutex> hold(mutex);
  if (broken) return false;
  if (!writeFully(outputFd, buffer, size)) {
    broken = true;
    return false;
  }
  return true;
}

bool Channel::writeLine(const char* text, size_t size) {
  std::lock_guard<std::mutex> hold(mutex);
  return writeFully(outputFd, text, size) && writeFully(outputFd, "\n", 1);
}

std::unique_ptr<Channel> openStdioChannel(std::string& error) {
  // Text still buffered must go out before descriptor 1 changes its target below.
  std::fflush(stdout);
  const int input = fcntl(0, F_DUPFD_CLOEXEC, 3);
  const int output = input < 0 ? -1 : fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (input < 0 || output < 0) {
    if (input >= 0) ::close(input);
    error = "standard input and output are not open";
    return nullptr;
  }
  auto channel = std::make_unique<Channel>(input, output);
  dup2(2, 1);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    ::close(null);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A write to a closed pipe now fails with EPIPE, which the write methods report as false,
  // instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  return channel;
}

}  // namespace zent::host
