// A paced run: the null device's thread times the engine's blocks while this
// thread polls the block count (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/bench/bench_runs.h"
#include "engine/bench/synthetic.h"
#include "engine/live/engine/live_engine.h"

namespace zent::engine {
namespace {

TEST(PacedRun, TimesEveryBlockAfterTheWarmUp) {
  SyntheticOptions o;
  o.tracks = 4;
  o.seconds = 1.0;
  LiveGraph session;
  buildSyntheticGraph(o, session);
  const std::vector<Source> views = makeSourceViews(session.sources);
  for (int32_t threads : {1, 2}) {
    SCOPED_TRACE(threads);
    addStandIns(o, session);
    std::unique_ptr<live::LiveEngine> engine;
    live::makeLiveEngine(engine, 64);
    live::LiveEngineOptions options;
    options.block = 256;
    options.threads = threads;
    options.ahead = 0;
    options.initialTransport.playing = 1;
    std::string error;
    ASSERT_TRUE(engine->prepare(session.graph, &views, session.trackLive, options, error)) << error;
    std::vector<double> times(20, -1.0);
    int warmed = 0, finished = 0;
    live::PacedSpan span;
    span.warmedUp = [&] { ++warmed; };
    span.finished = [&] { ++finished; };
    ASSERT_TRUE(live::playOnNullDevice(*engine, 48000, 256, 3, times, span, error)) << error;
    EXPECT_EQ(warmed, 1);
    EXPECT_EQ(finished, 1);
    // The count is polled every 5 ms, so on a loaded machine either end of the
    // span may be read some blocks late: only its being non-empty is certain.
    EXPECT_GT(span.measured, 0);
    EXPECT_FALSE(span.deviceThread.empty());
    for (double t : times) EXPECT_GE(t, 0.0);
  }
}

}  // namespace
}  // namespace zent::engine
