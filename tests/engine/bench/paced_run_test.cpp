// A paced run: the null device's thread times the engine's blocks while this
// thread polls the block count (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/bench/bench_runs.h"
#include "engine/live/engine/live_engine.h"
#include "engine/live/synthetic/synthetic.h"

namespace zent::engine {
namespace {

// A four-track synthetic session and an engine prepared for it at block 256.
struct PacedSession {
  SyntheticOptions o;
  LiveGraph session;
  std::vector<Source> views;
  PacedSession() {
    o.tracks = 4;
    o.seconds = 1.0;
    buildSyntheticGraph(o, session);
    views = makeSourceViews(session.sources);
  }
  std::unique_ptr<live::LiveEngine> prepared(int32_t threads) {
    addStandIns(o, session);
    std::unique_ptr<live::LiveEngine> engine;
    live::makeLiveEngine(engine, 64);
    live::LiveEngineOptions options;
    options.block = 256;
    options.threads = threads;
    options.ahead = 0;
    options.initialTransport.playing = 1;
    std::string error;
    EXPECT_TRUE(engine->prepare(session.graph, &views, session.trackLive, options, error)) << error;
    return engine;
  }
};

TEST(PacedRun, TimesEveryBlockAfterTheWarmUp) {
  PacedSession s;
  for (int32_t threads : {1, 2}) {
    SCOPED_TRACE(threads);
    const std::unique_ptr<live::LiveEngine> engine = s.prepared(threads);
    std::string error;
    std::vector<double> times(20, -1.0);
    int warmed = 0, finished = 0;
    live::PacedSpan span;
    span.warmedUp = [&] { ++warmed; };
    span.finished = [&] { ++finished; };
    ASSERT_TRUE(live::playOnNullDevice(*engine, 48000, 256, 3, times, span, error)) << error;
    EXPECT_EQ(warmed, 1);
    EXPECT_EQ(finished, 1);
    // The count is polled every 5 ms, so on a loaded machine both ends of the
    // span may be read at the same late count: only its not running backwards
    // is certain. The timed blocks are checked one by one below.
    EXPECT_GE(span.measured, 0);
    EXPECT_FALSE(span.deviceThread.empty());
    for (double t : times) EXPECT_GE(t, 0.0);
  }
}

TEST(PacedRun, ADeviceThatWillNotOpenTimesNothing) {
  // Rate 0 and block 0: the null device's own refusal, before the engine or
  // the device starts; the span's calls never come.
  PacedSession s;
  for (const auto& [rate, block] : {std::pair{0, 256}, std::pair{48000, 0}}) {
    const std::unique_ptr<live::LiveEngine> engine = s.prepared(2);
    std::vector<double> times(20, -1.0);
    int calls = 0;
    live::PacedSpan span;
    span.warmedUp = [&] { ++calls; };
    span.finished = [&] { ++calls; };
    std::string error;
    EXPECT_FALSE(live::playOnNullDevice(*engine, rate, block, 3, times, span, error));
    EXPECT_EQ(error, "the null device needs a block and a rate");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(span.measured, 0);
    for (double t : times) EXPECT_EQ(t, -1.0);
  }
}

// A device that stops delivering periods (the null device's stall fault)
// ends the run a second after the next period was due, with a sentence
// naming the device, instead of waiting for ever.
TEST(PacedRun, ADeviceThatStopsDeliveringEndsTheRun) {
  PacedSession s;
  const std::unique_ptr<live::LiveEngine> engine = s.prepared(2);
  std::vector<double> times(100000, -1.0);  // far more than 200 ms of blocks
  int finished = 0;
  live::PacedSpan span;
  span.finished = [&] { ++finished; };
  live::DeviceConfig stalling;
  stalling.faultStallMs = 200;
  std::string error;
  EXPECT_FALSE(live::playOnNullDevice(*engine, 48000, 256, 3, times, span, error, stalling));
  EXPECT_EQ(error, "the device null (paced) stopped delivering periods");
  EXPECT_EQ(finished, 0);
}

}  // namespace
}  // namespace zent::engine
