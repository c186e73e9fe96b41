// An Xvfb display of a test's or benchmark's own, found through -displayfd
// and ended with the object. It does not start over when its last client
// leaves (-noreset). `name` (such as ":5") is empty when Xvfb could not be
// started, for instance when it is not installed.
#pragma once

#include <sys/types.h>

#include <string>

namespace zent::test {

class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  std::string name;

 private:
  pid_t pid = -1;
};

}  // namespace zent::test
