// The timed live engine run of bench --hosts: a sine on every track, played
// through the paced null device.
#include <cmath>
#include <memory>

#include "engine/bench/bench_runs.h"
#include "engine/bench/hosts_bench.h"
#include "engine/external/external_insert.h"
#include "engine/graph/graph.h"
#include "engine/live/engine/live_engine.h"
#include "engine/stream/source.h"
#include "shared/audio/audio.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {

namespace {

constexpr int32_t kRate = 48000;
constexpr int64_t kFrames = 96000;  // two seconds, looped

Audio sineSource() {
  Audio audio;
  audio.rate = kRate;
  audio.channels.assign(2, std::vector<double>(kFrames));
  for (int64_t i = 0; i < kFrames; ++i) {
    const double v = 0.25 * std::sin(static_cast<double>(i) * 2.0 * M_PI * 220.0 / kRate);
    audio.channels[0][static_cast<size_t>(i)] = v;
    audio.channels[1][static_cast<size_t>(i)] = -v;
  }
  return audio;
}

}  // namespace

bool runTimedEngine(int32_t tracks, const std::vector<ExternalInsert*>& inserts, int32_t block, int32_t threads,
                    int64_t blocks, int64_t warmup, TimedRun& run, std::string& error,
                    const std::function<void()>& before, const std::function<void()>& after) {
  Graph graph;
  graph.rate = kRate;
  graph.frames = kFrames;
  graph.precision = 64;
  graph.sources.emplace_back("signal");
  graph.folds.push_back(0);
  std::vector<LiveTrackSetup> setups(static_cast<size_t>(tracks));
  for (int32_t i = 0; i < tracks; ++i) {
    Track track;
    track.fader.value = 1.0 / tracks;
    Clip clip;
    clip.source = 0;
    clip.length = kFrames;
    track.clips.push_back(std::move(clip));
    graph.tracks.push_back(std::move(track));
    LiveTrackSetup& setup = setups[static_cast<size_t>(i)];
    setup.live = true;
    setup.input = -1;
    if (!inserts.empty()) setup.extraProcessors.push_back(inserts[static_cast<size_t>(i)]);
  }
  const std::vector<Audio> audio{sineSource()};
  const std::vector<Source> views = makeSourceViews(audio);

  std::unique_ptr<LiveEngine> engine;
  makeLiveEngine(engine, 64);
  LiveEngineOptions options;
  options.block = block;
  options.threads = threads;
  options.ahead = 4;
  options.skipIdle = 1;
  options.realtimeWorkers = 1;
  options.initialTransport.playing = 1;
  options.initialTransport.looping = 1;
  options.initialTransport.loopStart = 0;
  options.initialTransport.loopEnd = kFrames;
  options.cutMode = 1;
  if (!engine->prepare(graph, &views, setups, options, error)) return false;

  run.blockTimes.assign(static_cast<size_t>(blocks), 0.0);
  int64_t start = 0;
  PacedSpan span;
  span.warmedUp = [&] {
    start = steadyNowNs();
    if (before) before();
  };
  span.finished = [&] {
    if (after) after();
    run.elapsedSeconds = (steadyNowNs() - start) / 1e9;
  };
  if (!playOnNullDevice(*engine, kRate, block, warmup, run.blockTimes, span, error)) return false;
  run.late = engine->lateBlocks();
  run.dropouts = engine->dropouts.load();
  run.workers = threads < 2 ? "no workers" : engine->workersDemoted() ? "demoted" : engine->workersClass.load();
  return true;
}

}  // namespace zent::engine::live
