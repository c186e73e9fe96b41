// Threads that meet in the AU format: answers from a platform thread racing
// the asker's time limit (each taken by the asker or destroyed by the
// callback, never both, never lost), and parameter ids noted by the audio
// side while the main thread announces them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "host/formats/au/au_plugin.h"
#include "host/formats/au/late_answer.h"
#include "tests/host/formats/au_fake.h"

namespace zent::host::au {
namespace {

struct Counted {
  explicit Counted(std::atomic<int>& n) : destroyed(&n) {}
  ~Counted() { destroyed->fetch_add(1); }
  std::atomic<int>* destroyed;
};

TEST(AuLateAnswer, TakenOrDroppedExactlyOnce) {
  std::atomic<int> destroyed{0};
  int taken = 0;
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    auto answer = std::make_shared<LateAnswer<std::unique_ptr<Counted>>>();
    std::thread platform([answer, &destroyed, round] {
      if (round % 3) std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 7)));
      answer->give(std::make_unique<Counted>(destroyed));
      answer->give(std::make_unique<Counted>(destroyed));  // a second answer is always dropped
    });
    std::optional<std::unique_ptr<Counted>> got = answer->wait(std::chrono::milliseconds(round % 2 ? 0 : 1000));
    if (got) {
      ASSERT_NE(*got, nullptr);
      ++taken;
    }
    got.reset();
    platform.join();
  }
  EXPECT_EQ(destroyed.load(), 2 * kRounds);
  EXPECT_GE(taken, kRounds / 2);  // every round that waits a second gets its answer
}

// Callbacks whose main-thread requests come from the audio side.
class RequestCounter : public fake::Callbacks {
 public:
  void requestMainThreadCallback() override { requests.fetch_add(1); }
  std::atomic<int> requests{0};
};

TEST(AuNotifyRing, EveryIdAnnouncedOnceInOrder) {
  auto record = std::make_shared<fake::Record>();
  RequestCounter callbacks;
  PluginDescription description;
  description.uid = "aufx:Test:Zent";
  AuPlugin plugin(fake::makeUnit({}, record), callbacks, description);
  std::string error;
  ASSERT_TRUE(plugin.activate(16, false, error, 48000.0)) << error;
  constexpr uint32_t kChunks = 3000;
  std::atomic<bool> done{false};
  std::thread audio([&] {
    std::vector<float> l(16), r(16);
    const float* in[2] = {l.data(), r.data()};
    float* out[2] = {l.data(), r.data()};
    ProcessEvent event;
    event.kind = kEventParameter;
    Transport transport;
    for (uint32_t chunk = 0; chunk < kChunks; ++chunk) {
      event.data = chunk;
      plugin.process32(transport, &event, 1, in, out, 16, nullptr);
    }
    done = true;
  });
  while (!done.load()) plugin.onMainThread();
  audio.join();
  plugin.onMainThread();
  // Fewer ids than the ring holds: none is dropped, whatever the main thread's pace.
  static_assert(kChunks < kNotifyRingSize);
  std::vector<uint32_t> all(kChunks);
  for (uint32_t k = 0; k < kChunks; ++k) all[k] = k;
  EXPECT_EQ(record->notified, all);
  EXPECT_GE(callbacks.requests.load(), 1);
}

}  // namespace
}  // namespace zent::host::au
