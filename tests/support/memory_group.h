// A control group of a set limit for the children of an end-to-end test,
// so that a program that takes more than it may meets the limit there, not
// somewhere on the machine: a memory group (the kernel kills what fills
// more) or a pids group (a thread or process beyond pids.max cannot start).
#pragma once

#include <cstdint>
#include <string>

namespace zent::test {

// A group of `limit` under the test's own group of the controller, removed
// with what it took. On v1 it is a child of the test's group of that
// controller; on v2 the test first moves itself into a leaf, so that its
// group may hand the controller to its children, and the limited group is
// the leaf's sibling. why() tells why none could be made (no controller, no
// rights). One of each controller at a time.
class ControlGroup {
 public:
  ControlGroup(const ControlGroup&) = delete;
  ControlGroup& operator=(const ControlGroup&) = delete;
  ~ControlGroup();

  bool made() const { return !group_.empty(); }
  const std::string& why() const { return why_; }
  // The file a child writes its process id to, to join the group.
  const std::string& procs() const { return procs_; }
  // The group's own folder, for its other control files.
  const std::string& folder() const { return group_; }

 protected:
  // controller "memory" or "pids"; the limit's file on v1 and on v2.
  ControlGroup(const std::string& controller, const char* v1Limit, const char* v2Limit, uint64_t limit);

 private:
  bool failed(const std::string& what, int cause);
  bool leaveOwnGroup(const std::string& name);
  bool handControllerDown();
  void make(const std::string& group, const char* limitFile, uint64_t limit);

  std::string controller_, own_, leaf_, group_, procs_, why_;
  bool enabled_ = false;
};

// A memory group of `limit` bytes.
class MemoryGroup : public ControlGroup {
 public:
  explicit MemoryGroup(uint64_t limit) : ControlGroup("memory", "memory.limit_in_bytes", "memory.max", limit) {}
};

// A pids group of `limit` tasks (processes and threads).
class PidsGroup : public ControlGroup {
 public:
  explicit PidsGroup(uint64_t limit) : ControlGroup("pids", "pids.max", "pids.max", limit) {}
};

// In a child between fork and exec (async-signal-safe): joins the group
// whose cgroup.procs file is `procs` by writing its own process id.
bool joinGroup(const char* procs);

}  // namespace zent::test
