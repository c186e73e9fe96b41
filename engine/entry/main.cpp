#include <csignal>

#include "engine/entry/dispatch.h"

int main(int argc, char** argv) {
  // Past a file size limit a write then fails with EFBIG and is reported,
  // instead of the signal killing the process mid-file.
  std::signal(SIGXFSZ, SIG_IGN);
  return zent::engine::dispatchCommand(argc, argv);
}
