// The plug-in's own edits from a thread of its own while the audio side
// processes and the main thread takes what the audio side reports: the
// `toAudio` writers serialise on their spin flag and the queues' counters
// hand entries over; ThreadSanitizer sees no race.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/host/formats/vst3_fixture.h"

namespace zent::host::vst3 {
namespace {

TEST(Vst3Threads, PluginThreadEditsAgainstProcessing) {
  Recorder recorder;
  recorder.keepChanges = false;
  auto split = loadVst3("Split", "ZENTTESTSPLITCMP", recorder, 64);
  ASSERT_TRUE(split);
  std::atomic<bool> running{true};
  std::thread editor([&] {
    while (running) poke("Split", "rawedits", 64);
  });
  std::thread main([&] {
    while (running) split->onMainThread();
  });
  std::vector<float> left(64, 1.0f), right(64, -1.0f), outLeft(64), outRight(64);
  const float* ins[2] = {left.data(), right.data()};
  float* outs[2] = {outLeft.data(), outRight.data()};
  ProcessEvent cc;
  cc.frame = 3;
  cc.kind = kEventMidi;
  cc.data = 0xB0 | 7 << 8 | 100 << 16;
  for (int k = 0; k < 3000; ++k) split->process32(Transport{}, &cc, 1, ins, outs, 64, nullptr);
  running = false;
  editor.join();
  main.join();
  EXPECT_GT(recorder.paramChanges.load(), 0);
}

}  // namespace
}  // namespace zent::host::vst3
