#include "engine/foundations/output/stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "engine/foundations/output/output_gate.h"
#include "shared/cleanup/removal_list.h"

namespace zent::engine {

namespace {

sigset_t startingMask;
bool maskTaken = false;

// The three signals, less those the process was started with ignored: a
// blocked signal is kept for sigwait even when ignored, so those stay out.
// With `closedReader`, SIGPIPE too, whatever its start: it comes only from
// stopForClosedReader, and a write to a pipe whose reader has gone then
// fails with EPIPE instead of ending the process.
sigset_t stopSignals(bool closedReader) {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction now {};
    if (sigaction(s, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    sigaddset(&set, s);
  }
  if (closedReader) sigaddset(&set, SIGPIPE);
  return set;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    default: return "a signal";
  }
}

// {"ok":false,"error":"stopped by SIGTERM","signal":"SIGTERM"}
std::string stoppedLine(int sig) {
  const std::string name = signalName(sig);
  return "{\"ok\":false,\"error\":\"stopped by " + name + "\",\"signal\":\"" + name + "\"}";
}

// Ends the process as the signal's default action ends it: unblocked in
// this thread alone, the signal is taken here.
[[noreturn]] void endBy(int sig) {
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void waitForQuit(std::atomic<uint8_t>* quit, sigset_t set) {
  bool stopping = false;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (stopping) endBy(sig);
    stopping = true;
    quit->exchange(1);
  }
}

void waitForStop(sigset_t set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  // A further signal now reaches this thread and ends the process at once,
  // whatever the steps below wait for.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // A reader that has gone makes the line's write fail here instead of
  // ending the process by SIGPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  closeOutputGate();
  removeAllForStop();
  flockfile(stdout);  // kept: no other thread prints after the line
  const std::string line = stoppedLine(sig) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  endBy(sig);
}

// Blocks the signals and starts the waiting thread; false when it cannot
// start, with the mask as it was.
template <typename Start>
bool watch(bool closedReader, Start start) {
  const sigset_t set = stopSignals(closedReader);
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  if (!maskTaken) {
    startingMask = before;
    maskTaken = true;
  }
  if (sigisemptyset(&set)) return true;
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    start(set);
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return false;
  }
  return true;
}

}  // namespace

bool watchStopSignals(std::atomic<uint8_t>& quit) {
  return watch(false, [&quit](sigset_t set) { std::thread(waitForQuit, &quit, set).detach(); });
}

bool stopOnSignals() {
  return watch(true, [](sigset_t set) { std::thread(waitForStop, set).detach(); });
}

void stopForClosedReader() {
  static std::atomic<bool> sent{false};
  if (!sent.exchange(true)) kill(getpid(), SIGPIPE);
}

sigset_t startingSignalMask() {
  if (maskTaken) return startingMask;
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  return now;
}

}  // namespace zent::engine
