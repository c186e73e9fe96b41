// Starting and stopping a prepared live engine's workers: threads - 1 of
// them leased, released by stop, by a new prepare and by the destructor, and
// a start that fails when a thread cannot be made. The workers wait rather
// than spin, so real-time scheduling stays off.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/live/engine/engine.h"
#include "engine/live/engine/worker_pool.h"

namespace zent::engine::live {
namespace {

LiveEngineOptions options(int32_t threads) {
  LiveEngineOptions o;
  o.threads = threads;
  o.realtimeWorkers = 0;
  return o;
}

template <typename T>
Engine<T>& prepared(std::unique_ptr<LiveEngine>& holder, int32_t threads) {
  makeLiveEngine(holder, sizeof(T) == 4 ? 32 : 64);
  Graph g;
  g.tracks.resize(2);
  std::string error;
  EXPECT_TRUE(holder->prepare(g, nullptr, {}, options(threads), error)) << error;
  return static_cast<Engine<T>&>(*holder);
}

TEST(LiveEngineWorkers, StartLeasesThreadsMinusOneAndStopReleasesThem) {
  std::unique_ptr<LiveEngine> holder;
  Engine<double>& e = prepared<double>(holder, 3);
  std::string error;
  EXPECT_TRUE(e.start(error)) << error;
  EXPECT_EQ(e.startedWorkers(), 2);
  EXPECT_TRUE(e.start(error));  // already started: nothing more
  EXPECT_EQ(e.startedWorkers(), 2);
  e.stop();
  EXPECT_EQ(e.startedWorkers(), 0);
  EXPECT_TRUE(e.start(error));
  // Preparing again stops the workers first; destroying stops them too.
  EXPECT_TRUE(e.prepare(Graph{}, nullptr, {}, options(3), error)) << error;
  EXPECT_EQ(e.startedWorkers(), 0);
  EXPECT_TRUE(e.start(error));
  holder.reset();
}

TEST(LiveEngineWorkers, AThreadThatCannotBeMadeFailsTheStart) {
  std::unique_ptr<LiveEngine> holder;
  Engine<float>& e = prepared<float>(holder, workerPoolSize() + 3);  // two workers more than the pool holds
  // The pool's idle threads serve first; the second new one fails, after a
  // new one already runs the engine's job and must be stopped again.
  failWorkerThreadCreation(2);
  std::string error;
  EXPECT_FALSE(e.start(error));
  failWorkerThreadCreation(0);
  EXPECT_EQ(error, "cannot start the engine's worker threads");
  EXPECT_EQ(e.startedWorkers(), 0);
  holder.reset();
}

}  // namespace
}  // namespace zent::engine::live
