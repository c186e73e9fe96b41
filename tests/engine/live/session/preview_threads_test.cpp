// Preview commands from a command thread while a device thread renders the
// strip and mixes the voices, and the preview loader loads files: the rings
// are the only meeting points. Built on its own for ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/live/session/preview_queue.h"
#include "tests/engine/mix/wav_files.h"
#include "tests/support/waits.h"

namespace zent::engine::live {
namespace {

// Sets a device thread rendering periods against a command thread that loads, starts, stops, seeks
// and ducks, with the queue's loader running beside them. The checks at the end only show that
// both sides made progress; the real result is whether ThreadSanitizer reports a race.
TEST(PreviewThreads, CommandsMeetTheDeviceThreadOnlyThroughTheRings) {
  PreviewMixer mixer;
  // Rate and block are set while no other thread exists yet, because these calls do not go through
  // a ring.
  mixer.setRate(48000);
  mixer.setBlock(64);
  PreviewQueue queue(mixer);
  ASSERT_TRUE(queue.startLoader(48000, {}));
  const std::string a = test::writeWav("threads-a", test::SampleFormat::I16, 48000, 2, std::vector<double>(9600, 0.25));
  const std::string b = test::writeWav("threads-b", test::SampleFormat::I16, 48000, 1, std::vector<double>(4800, 0.5));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> periods{0};
  std::thread device([&] {
    std::vector<double> left(64), right(64), extra(64);
    double* extras[1] = {extra.data()};
    PreviewStats stats[kPreviewVoices + 1];
    // Acquire pairs with the release store made after the command loop.
    while (!stop.load(std::memory_order_acquire)) {
      std::fill(left.begin(), left.end(), 1.0);
      mixer.renderStrip(64, periods.load(), &stats[kPreviewVoices]);
      mixer.extraOutputs = extras;
      mixer.extraCount = 1;
      mixer.mix(left.data(), right.data(), 64, periods.load(), stats);
      periods.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::string error;
  int64_t events = 0;
  const auto begun = std::chrono::steady_clock::now();
  // Goes on until more than 100 periods have run and at least one event has come, the same two
  // conditions checked after the join.
  for (uint32_t n = 1; zent::test::stillBusy(begun, [&] { return periods.load() <= 100 || events == 0; }); ++n) {
    // Results are ignored on purpose: refusals, such as a full ring or a key not loaded yet, are
    // part of the traffic.
    queue.load(n % 2 ? "a" : "b", n % 2 ? a : b, error);
    PreviewRequest r;
    // Values 0 to 5 are voices and 6 is the strip; the seek below uses n % 6 because the strip
    // does not seek.
    r.voice = static_cast<int32_t>(n % 7);
    r.id = n;
    r.key = n % 3 ? "a" : "b";
    // Every fifth start names a file, and it need not be the key's usual one: n = 15 asks for key
    // b with the first file, so a key also changes its file while plays are running.
    r.file = n % 5 ? std::string() : (n % 2 ? a : b);
    r.duck = n % 4 == 0;
    r.fade = 32;
    r.continuePlay = n % 6 == 0;
    queue.start(r, error);
    if (n % 3 == 0) queue.stop(static_cast<int32_t>(n % 7), 16, error, 0.0);
    if (n % 5 == 0) queue.seek(static_cast<int32_t>(n % 6), 100, error);
    if (n % 8 == 0) queue.duck(n % 16 == 0);
    events += static_cast<int64_t>(queue.takeEvents().size());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop.store(true, std::memory_order_release);
  // Joined before the mixer, the queue and the lambda's captured locals go out of scope.
  device.join();
  EXPECT_GT(periods.load(), 100);
  EXPECT_GT(events, 0);
}

}  // namespace
}  // namespace zent::engine::live
