/*
 * Sets up a control group with a limit beneath the calling process's own group, on cgroup v1 or
 * v2, and takes it down again. The constructor finds the own group in /proc/self/cgroup and builds
 * in steps, each noting in a member what it did; a step that fails leaves its reason in why_. The
 * destructor reads those members to undo the steps that succeeded, last one first.
 */
#include "tests/support/memory_group.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zent::test {
namespace {

// 0 or the errno of writing `text` to the file at `path` (a control file).
int writeControl(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int cause = whole ? 0 : errno;
  ::close(fd);
  return cause;
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool listsController(const std::string& path, const std::string& controller) {
  std::istringstream words(firstLine(path));
  for (std::string word; words >> word;)
    if (word == controller) return true;
  return false;
}

}  // namespace

ControlGroup::ControlGroup(const std::string& controller, const char* v1Limit, const char* v2Limit, uint64_t limit)
    : controller_(controller) {
  std::ifstream cgroups("/proc/self/cgroup");
  std::string v1, v2;
  for (std::string line; std::getline(cgroups, line);) {
    // A line reads id:controllers:path. In "4:cpu,memory:/a" the colons are at 1 and 12, which
    // gives the list "cpu,memory" and the path "/a"; the v2 line has an empty list, as in "0::/a".
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::istringstream controllers(line.substr(first + 1, second - first - 1));
    for (std::string c; std::getline(controllers, c, ',');)
      if (c == controller) v1 = line.substr(second + 1);
    if (line.compare(0, second + 1, "0::") == 0) v2 = line.substr(second + 1);
  }
  const std::string name = "zent-" + controller + "-" + std::to_string(::getpid());
  // v1 is tried first: a controller named on a v1 line is attached to that hierarchy, and the
  // kernel keeps it in one hierarchy at a time.
  if (!v1.empty()) {
    make("/sys/fs/cgroup/" + controller + v1 + "/" + name, v1Limit, limit);
  } else if (!v2.empty() && listsController("/sys/fs/cgroup/cgroup.controllers", controller)) {
    own_ = "/sys/fs/cgroup" + (v2 == "/" ? std::string() : v2);
    // The order matters: v2 refuses to hand a controller such as memory down from a group that
    // still holds processes, so the test moves out first. The root group is exempt from that rule.
    if ((v2 == "/" || leaveOwnGroup(name)) && handControllerDown())
      make(own_ + "/" + name + "-limited", v2Limit, limit);
  } else {
    why_ = "this system has no " + controller + " controller for the test's group (/proc/self/cgroup)";
  }
}

ControlGroup::~ControlGroup() {
  // Reverse order of the setup: the limited group goes before its controller is withdrawn, the
  // controller before the process returns to own_, and the process leaves the leaf before rmdir,
  // which fails on a group that still has members.
  if (!group_.empty()) ::rmdir(group_.c_str());
  if (enabled_) writeControl(own_ + "/cgroup.subtree_control", "-" + controller_);
  if (!leaf_.empty()) {
    writeControl(own_ + "/cgroup.procs", std::to_string(::getpid()));
    ::rmdir(leaf_.c_str());
  }
}

bool ControlGroup::failed(const std::string& what, int cause) {
  const bool denied = cause == EACCES || cause == EPERM || cause == EROFS;
  why_ = what + ": " + std::strerror(cause) +
         (denied ? " (" + controller_ + " groups need root or a delegated group)" : std::string());
  return false;
}

bool ControlGroup::leaveOwnGroup(const std::string& name) {
  const std::string leaf = own_ + "/" + name;
  if (::mkdir(leaf.c_str(), 0755) != 0) return failed("cannot make " + leaf, errno);
  leaf_ = leaf;
  if (const int cause = writeControl(leaf + "/cgroup.procs", std::to_string(::getpid())))
    return failed("cannot move the test into " + leaf, cause);
  return true;
}

// The children of the test's own group get the controller.
bool ControlGroup::handControllerDown() {
  // Already handed down by someone else: enabled_ stays false, so the destructor does not withdraw
  // it.
  if (listsController(own_ + "/cgroup.subtree_control", controller_)) return true;
  if (const int cause = writeControl(own_ + "/cgroup.subtree_control", "+" + controller_))
    return failed("cannot hand the " + controller_ + " controller to the children of " + own_ +
                      (cause == EBUSY ? " (other processes share it)" : ""),
                  cause);
  enabled_ = true;
  return true;
}

void ControlGroup::make(const std::string& group, const char* limitFile, uint64_t limit) {
  if (::mkdir(group.c_str(), 0755) != 0) {
    failed("cannot make " + group, errno);
    return;
  }
  group_ = group;
  procs_ = group + "/cgroup.procs";
  if (const int cause = writeControl(group + "/" + limitFile, std::to_string(limit))) {
    failed("cannot limit " + group, cause);
    ::rmdir(group_.c_str());
    // With the name cleared, made() reports false and the destructor does not remove the folder a
    // second time.
    group_.clear();
  }
}

bool joinGroup(const char* procs) {
  char digits[24];
  int n = 0;
  // Digits come out last first, so 407 is stored as 7, 0, 4 and reversed below. Done by hand
  // because std::to_string may allocate, which is not allowed between fork and exec.
  for (pid_t pid = ::getpid(); pid > 0; pid /= 10) digits[n++] = static_cast<char>('0' + pid % 10);
  char text[24];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  const int fd = ::open(procs, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text, static_cast<size_t>(n)) == n;
  ::close(fd);
  return ok;
}

}  // namespace zent::test
