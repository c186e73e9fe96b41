// A memory control group of a set limit for the children of an end-to-end
// test, so that a program that fills more than it may is killed by the
// kernel there, not somewhere on the machine.
#pragma once

#include <cstdint>
#include <string>

namespace zent::test {

// A group of `limit` bytes under the test's own group, removed with what it
// took. On v1 it is a child of the test's memory group; on v2 the test first
// moves itself into a leaf, so that its group may hand the memory controller
// to its children, and the limited group is the leaf's sibling. why() tells
// why none could be made (no controller, no rights). One at a time.
class MemoryGroup {
 public:
  explicit MemoryGroup(uint64_t limit);
  ~MemoryGroup();
  MemoryGroup(const MemoryGroup&) = delete;
  MemoryGroup& operator=(const MemoryGroup&) = delete;

  bool made() const { return !group_.empty(); }
  const std::string& why() const { return why_; }
  // The file a child writes its process id to, to join the group.
  const std::string& procs() const { return procs_; }

 private:
  bool failed(const std::string& what, int cause);
  bool leaveOwnGroup(const std::string& name);
  bool handMemoryDown();
  void make(const std::string& group, const char* limitFile, uint64_t limit);

  std::string own_, leaf_, group_, procs_, why_;
  bool enabled_ = false;
};

// In a child between fork and exec (async-signal-safe): joins the group
// whose cgroup.procs file is `procs` by writing its own process id.
bool joinGroup(const char* procs);

}  // namespace zent::test
