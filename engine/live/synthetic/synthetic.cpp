#include "engine/live/synthetic/synthetic.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/live/synthetic/stand_ins.h"

namespace zent::engine {
namespace {

AutomationEvent event(int32_t kind, double time, double value) {
  AutomationEvent e;
  e.kind = kind;
  e.time = time;
  e.value = value;
  return e;
}

Send sendTo(int32_t bus, double level, bool pre) {
  Send send;
  send.bus = bus;
  send.level.value = level;
  send.pre = pre;
  return send;
}

// One filtered-noise source: per channel a one-pole smoother over the
// generator's values, scaled to a quarter.
Audio noiseSource(int32_t rate, int32_t channels, int64_t frames, uint32_t& state) {
  Audio audio;
  audio.rate = rate;
  audio.channels.assign(channels, std::vector<double>(static_cast<size_t>(frames)));
  for (auto& channel : audio.channels) {
    double y = 0.0;
    for (double& sample : channel) {
      state = lcgStep(state);
      y = y + (lcgValue(state) - y) * 0.2;
      sample = y * 0.25;
    }
  }
  return audio;
}

Track audioTrack(const SyntheticOptions& o, int32_t i, int64_t frames) {
  Track t;
  const bool mono = i % 4 == 3;
  t.monoFormat = mono;
  t.monoLaw = mono;
  const int32_t source = mono ? 3 : i % 2;
  auto addClip = [&](int64_t at, int64_t from, int64_t length) {
    Clip clip;
    clip.source = source;
    clip.at = at;
    clip.from = from;
    clip.length = length;
    clip.gain.value = 0.8;
    t.clips.push_back(std::move(clip));
  };
  if (o.sparse != 1) {
    addClip(0, (int64_t{i} * 997) % o.rate, frames);
  } else {
    const int64_t every = 2 * int64_t{o.rate};
    for (int64_t p = (int64_t{i} * 4801) % every; p < frames; p += every)
      addClip(p, p, std::min<int64_t>(o.rate / 2, frames - p));
  }
  t.fader.value = 0.3 + (i % 100) * 0.002;
  t.pan.value = ((int64_t{i} * 37) % 100) * 1.6 / 100.0 - 0.8;
  if (i % 5 == 0) {
    t.fader.events.push_back(event(0, 0.25, 0.4));
    t.fader.events.push_back(event(1, 0.8 * o.seconds, 0.6));
  }
  if (i % 7 == 0) {
    AutomationEvent curve = event(3, 0.5, 0.0);
    curve.duration = 0.5 * o.seconds;
    curve.values = {-0.5f, 0.5f, 0.0f, 0.3f};
    t.pan.events.push_back(std::move(curve));
  }
  t.out = i % o.groups;
  t.sends.push_back(sendTo(o.groups + i % o.returns, 0.15, i % 6 == 1));
  return t;
}

template <typename P, typename... Args>
void place(LiveGraph& live, live::LiveTrackSetup& record, Args... args) {
  live.ownedProcessors.push_back(std::make_unique<P>(args...));
  record.extraProcessors.push_back(live.ownedProcessors.back().get());
}

}  // namespace

uint32_t lcgStep(uint32_t state) { return state * 1664525u + 1013904223u; }

double lcgValue(uint32_t state) { return state * 0x1p-32 * 2.0 - 1.0; }

void buildSyntheticGraph(const SyntheticOptions& o, LiveGraph& live) {
  const auto frames = static_cast<int64_t>(o.rate * o.seconds);
  live.graph = Graph{};
  Graph& g = live.graph;
  g.rate = o.rate;
  g.frames = frames;
  g.buses = o.groups + o.returns;

  live.sources.clear();
  uint32_t state = o.seed;
  for (int32_t s = 0; s < 4; ++s) {
    live.sources.push_back(noiseSource(o.rate, s < 2 ? 2 : 1, frames, state));
    g.sources.emplace_back("synthetic");
    g.folds.push_back(0);
  }

  for (int32_t i = 0; i < o.tracks; ++i) g.tracks.push_back(audioTrack(o, i, frames));
  for (int32_t j = 0; j < o.groups; ++j) {
    Track t;
    t.inputs = {j};
    t.fader.value = 0.7;
    t.pan.value = j * 0.6 / (o.groups <= 1 ? 1 : o.groups - 1) - 0.3;
    t.out = -1;
    t.sends.push_back(sendTo(o.groups + j % o.returns, 0.1, false));
    g.tracks.push_back(std::move(t));
  }
  for (int32_t j = 0; j < o.returns; ++j) {
    Track t;
    t.inputs = {o.groups + j};
    t.fader.value = 0.5;
    t.out = -1;
    g.tracks.push_back(std::move(t));
  }
  addStandIns(o, live);
}

void buildLiveSynthetic(int32_t tracks, int32_t rate, LiveGraph& live) {
  SyntheticOptions o;
  o.tracks = tracks;
  o.rate = rate > 0 ? rate : 48000;
  o.seconds = 30.0;
  buildSyntheticGraph(o, live);
}

void addStandIns(const SyntheticOptions& o, LiveGraph& live) {
  live.ownedProcessors.clear();
  const auto n = static_cast<int32_t>(live.graph.tracks.size());
  live.trackLive.assign(static_cast<size_t>(n), live::LiveTrackSetup{});
  for (int32_t k = 0; k < n; ++k) {
    auto& record = live.trackLive[k];
    record.live = k < o.liveTracks;
    if (o.placeholders != 1) continue;
    if (k < o.tracks + o.groups) {
      place<live::EqStandIn>(live, record);
      place<live::CompStandIn>(live, record);
      if (k < o.tracks) place<live::GainStandIn>(live, record);
    } else {
      place<live::DelayStandIn>(live, record, 4800 + 480 * (k - o.tracks - o.groups));
    }
  }
}

std::vector<Audio> makeTestSources(int32_t rate, uint64_t frames) {
  static constexpr double kHz[4][2] = {{110.0, 165.0}, {330.0, 440.0}, {220.0, 0.0}, {587.0, 0.0}};
  std::vector<Audio> sources(4);
  uint32_t state = 7;
  for (int32_t s = 0; s < 4; ++s) {
    Audio& audio = sources[s];
    audio.rate = rate;
    audio.channels.resize(s < 2 ? 2 : 1);
    for (size_t c = 0; c < audio.channels.size(); ++c) {
      const double w = 2.0 * std::numbers::pi * kHz[s][c];
      auto& channel = audio.channels[c];
      channel.resize(frames);
      for (uint64_t j = 0; j < frames; ++j) {
        const double sine = 0.3 * std::sin(static_cast<double>(j) * w / rate);
        state = lcgStep(state);
        channel[j] = static_cast<float>(sine + 0.06 * lcgValue(state));
      }
    }
  }
  return sources;
}

}  // namespace zent::engine
