/*
 * One process-wide list of names sits behind one mutex. A RemovalList object holds that mutex for
 * its lifetime, and add and drop rely on it without locking themselves.
 */
#include "shared/cleanup/removal_list.h"

#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace zent {

namespace {

struct Listed {
  RemovalKind kind;
  std::string name;
};

struct List {
  std::mutex mutex;
  std::vector<Listed> names;
};

// Never destroyed: a stop may come while the process runs its exit.
List& list() {
  static List* const shared = new List;
  return *shared;
}

}  // namespace

// The mutex is not recursive, so a thread must not create a second RemovalList while it holds one.
RemovalList::RemovalList() { list().mutex.lock(); }

RemovalList::~RemovalList() { list().mutex.unlock(); }

void RemovalList::add(RemovalKind kind, const std::string& name) { list().names.push_back({kind, name}); }

void RemovalList::drop(const std::string& name) {
  std::vector<Listed>& names = list().names;
  // Matches by name alone, whatever the kind; an unlisted name changes nothing.
  names.erase(std::remove_if(names.begin(), names.end(), [&name](const Listed& l) { return l.name == name; }),
              names.end());
}

void removeAllForStop() {
  List& l = list();
  // Left locked on purpose, so no other thread can list a new name after the sweep.
  l.mutex.lock();
  for (const Listed& item : l.names) {
    switch (item.kind) {
      case RemovalKind::kFile:
        ::unlink(item.name.c_str());
        break;
      case RemovalKind::kSharedMemory:
        ::shm_unlink(item.name.c_str());
        break;
      case RemovalKind::kSemaphore:
        ::sem_unlink(item.name.c_str());
        break;
    }
  }
}

}  // namespace zent
