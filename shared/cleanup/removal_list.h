// Names that live only as long as the process: temporary files under names
// of their own, and the lanes' shared memory and doorbells until a host has
// opened them. They are listed while they exist, so a command ended by a
// signal removes them before the process ends (stop_signals.h).
//
// A name is made and listed, or removed and dropped, while a RemovalList is
// held: whoever takes the list sees either no name or a listed one. Once the
// stop has taken the list for good (removeAllForStop), holding it waits for
// the end of the process. Any thread.
#pragma once

#include <string>

namespace zent {

enum class RemovalKind { kFile, kSharedMemory, kSemaphore };

class RemovalList {
 public:
  RemovalList();
  ~RemovalList();
  RemovalList(const RemovalList&) = delete;
  RemovalList& operator=(const RemovalList&) = delete;

  void add(RemovalKind kind, const std::string& name);
  // The name is gone or has become a file that stays (renamed into place).
  void drop(const std::string& name);
};

// Takes the list and never gives it back, then removes every listed name:
// for the stop only, just before the process ends.
void removeAllForStop();

}  // namespace zent
