#include "engine/live/session/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace zent::engine::live {

namespace {

// The three signals, less those the process was started with ignored (a
// background job's SIGINT, nohup's SIGHUP): a blocked signal is kept for
// sigwait even when ignored, so those stay out.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction now {};
    if (sigaction(s, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    sigaddset(&set, s);
  }
  return set;
}

// A second signal: the process ends as the signal's default action ends it.
[[noreturn]] void endBy(int sig) {
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void waitForSignals(std::atomic<uint8_t>* quit, sigset_t set) {
  bool stopping = false;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (stopping) endBy(sig);
    stopping = true;
    quit->exchange(1);
  }
}

}  // namespace

bool watchStopSignals(std::atomic<uint8_t>& quit) {
  const sigset_t set = stopSignals();
  if (sigisemptyset(&set)) return true;
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &set, &before);
  try {
    std::thread(waitForSignals, &quit, set).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return false;
  }
  return true;
}

}  // namespace zent::engine::live
