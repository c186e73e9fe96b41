// The host's end of the engine connection: duplicates of standard input and
// output made at start, so that nothing a plug-in prints reaches the frames.
//
// Writers on any thread take the channel's mutex for a whole frame, raw
// buffer or line. The first failed write of a frame or raw buffer marks the
// channel broken for good; later ones fail at once without writing. Reading
// belongs to the reader thread alone and takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zent::host {

class Channel {
 public:
  Channel(int inputFd, int outputFd) : inputFd(inputFd), outputFd(outputFd) {}

  bool readExactly(void* buffer, size_t n);
  // False without writing for a payload over 268,435,440 bytes (broken stays).
  bool writeFrame(uint16_t type, uint32_t id, const void* payload, size_t size);
  // A buffer whose frame head is already in place.
  bool writeRaw(const void* buffer, size_t size);
  // The text and a line feed; neither looks at nor sets `broken`.
  bool writeLine(const char* text, size_t size);

 private:
  std::mutex mutex;
  bool broken = false;  // guarded by mutex
  int inputFd;
  int outputFd;
};

// Duplicates descriptors 0 and 1 (close-on-exec, numbered 3 or higher),
// points descriptor 1 at standard error and 0 at /dev/null, makes standard
// output line-buffered and ignores SIGPIPE. Null with "standard input and
// output are not open" when a duplicate fails.
std::unique_ptr<Channel> openStdioChannel(std::string& error);

}  // namespace zent::host
