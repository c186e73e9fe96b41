// The names a stop removes: each kind of name by its own call, and only
// those still listed.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/cleanup/removal_list.h"

namespace zent {
namespace {

struct Name {
  RemovalKind kind;
  std::string name;
  bool dropped;  // dropped from the list again: the stop leaves it
};

bool make(const Name& n) {
  switch (n.kind) {
    case RemovalKind::kFile: {
      const int fd = ::open(n.name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      return fd >= 0 && ::close(fd) == 0;
    }
    case RemovalKind::kSharedMemory: {
      const int fd = ::shm_open(n.name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      return fd >= 0 && ::close(fd) == 0;
    }
    case RemovalKind::kSemaphore: {
      sem_t* s = ::sem_open(n.name.c_str(), O_CREAT | O_EXCL, 0600, 0);
      return s != SEM_FAILED && ::sem_close(s) == 0;
    }
  }
  return false;
}

// Where Linux keeps each kind.
std::string pathOf(const Name& n) {
  switch (n.kind) {
    case RemovalKind::kFile: return n.name;
    case RemovalKind::kSharedMemory: return "/dev/shm" + n.name;
    case RemovalKind::kSemaphore: return "/dev/shm/sem." + n.name.substr(1);
  }
  return {};
}

TEST(RemovalList, TheStopRemovesWhatIsListedByItsKind) {
  const std::string id = std::to_string(::getpid());
  const std::string folder = std::filesystem::temp_directory_path().string() + "/";
  const std::vector<Name> names = {
      {RemovalKind::kFile, folder + "zent-removal-" + id + "-a.tmp", false},
      {RemovalKind::kFile, folder + "zent-removal-" + id + "-b.tmp", true},
      {RemovalKind::kSharedMemory, "/zent-removal-" + id + "-m", false},
      {RemovalKind::kSharedMemory, "/zent-removal-" + id + "-n", true},
      {RemovalKind::kSemaphore, "/zent-removal-" + id + "-s", false},
      {RemovalKind::kSemaphore, "/zent-removal-" + id + "-t", true},
  };
  for (const Name& n : names) {
    RemovalList list;
    ASSERT_TRUE(make(n)) << n.name;
    list.add(n.kind, n.name);
  }
  for (const Name& n : names) {
    if (!n.dropped) continue;
    RemovalList list;
    list.drop(n.name);
  }
  // The stop holds the list for good: it runs in a child of its own.
  EXPECT_EXIT(
      {
        removeAllForStop();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  for (const Name& n : names) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(std::filesystem::exists(pathOf(n)), n.dropped);
  }
  ::unlink(names[1].name.c_str());
  ::shm_unlink(names[3].name.c_str());
  ::sem_unlink(names[5].name.c_str());
}

}  // namespace
}  // namespace zent
