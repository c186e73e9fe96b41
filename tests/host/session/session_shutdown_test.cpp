// Shutdown ends the process with its status: it deactivates the plug-in when
// the audio side leaves it within 250 ms, and leaves a plug-in stuck in a
// processing call as it is. Each case runs in a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/host/session/session_fixture.h"

namespace {

struct Outcome {
  int status = -1;
  bool deactivated = false;
  double seconds = 0;
};

// A child loads the test plug-in, has it process for `processMs` on another
// thread, and calls shutdown(status) while that call runs.
Outcome shutDownWhileProcessing(int processMs, int status) {
  int marker[2];
  EXPECT_EQ(pipe(marker), 0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    close(marker[0]);
    zent::test::SessionOnPipes pipes;
    auto& plugin = pipes.load(64);
    static std::atomic<bool> inside{false};
    plugin.record = false;
    plugin.onProcess = [processMs](long) {
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(processMs));
    };
    plugin.onDeactivate = [fd = marker[1]] { [[maybe_unused]] ssize_t put = write(fd, "d", 1); };
    const auto payload = zent::test::processPayload(16, 2, 2);
    std::thread([&] { pipes.session->process(1, payload.data(), payload.size()); }).detach();
    while (!inside) std::this_thread::yield();
    pipes.session->shutdown(status);
    _exit(99);  // shutdown does not return
  }
  close(marker[1]);
  Outcome outcome;
  int raw = 0;
  EXPECT_EQ(waitpid(child, &raw, 0), child);
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  char c;
  outcome.deactivated = read(marker[0], &c, 1) == 1;
  close(marker[0]);
  return outcome;
}

TEST(SessionShutdown, StuckPluginIsLeftAsItIs) {
  const Outcome outcome = shutDownWhileProcessing(3000, 0);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_FALSE(outcome.deactivated);
  EXPECT_LT(outcome.seconds, 2.0);
}

TEST(SessionShutdown, PluginDeactivatedWhenTheCallEnds) {
  const Outcome outcome = shutDownWhileProcessing(50, 3);
  EXPECT_EQ(outcome.status, 3);
  EXPECT_TRUE(outcome.deactivated);
}

}  // namespace
