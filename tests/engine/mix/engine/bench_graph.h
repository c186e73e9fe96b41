// The benchmark mix: 64 stereo tracks of clips, each with fader, pan and
// two post-fader sends to 4 bus tracks, at 48 kHz; optionally a three-band
// EQ and a compressor on every track and bus. Shared by the offline and the
// live engine benchmarks.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/stream/source.h"

namespace zent::engine::bench {

constexpr int32_t kRate = 48000;
constexpr int64_t kSeconds = 60;
constexpr int32_t kTracks = 64;
constexpr int32_t kBuses = 4;
constexpr int32_t kSources = 8;
constexpr int64_t kClipFrames = 5 * kRate;

// A three-band "zent-eq" followed by a "zent-comp".
inline std::vector<Insert> eqAndComp() {
  Insert eq;
  eq.stage.processor = "zent-eq";
  const double bands[3][3] = {{120.0, 3.0, 0.7}, {900.0, -4.0, 1.5}, {6000.0, 2.0, 0.9}};
  for (int b = 0; b < 3; ++b) {
    const std::string band = "b" + std::to_string(b);
    eq.stage.params.push_back({band + "on", 1.0});
    eq.stage.params.push_back({band + "f", bands[b][0]});
    eq.stage.params.push_back({band + "g", bands[b][1]});
    eq.stage.params.push_back({band + "q", bands[b][2]});
  }
  Insert comp;
  comp.stage.processor = "zent-comp";
  comp.stage.params = {{"thresh", -24.0}, {"ratio", 3.0}};
  return {eq, comp};
}

inline Graph syntheticGraph(int precision, bool inserts) {
  Graph g;
  g.rate = kRate;
  g.frames = kSeconds * kRate;
  g.precision = precision;
  g.buses = kBuses;
  for (int32_t t = 0; t < kTracks; ++t) {
    Track track;
    track.fader = AutomatedValue(0.5 + 0.005 * t);
    track.pan = AutomatedValue(-0.8 + 0.025 * t);
    for (int64_t at = 0; at < g.frames; at += kClipFrames) {
      Clip clip;
      clip.source = (t + static_cast<int32_t>(at / kClipFrames)) % kSources;
      clip.at = at;
      clip.length = kClipFrames;
      track.clips.push_back(clip);
    }
    for (int32_t k = 0; k < 2; ++k) {
      Send send;
      send.bus = (t + k) % kBuses;
      send.level = AutomatedValue(0.3);
      track.sends.push_back(send);
    }
    if (inserts) track.inserts = eqAndComp();
    g.tracks.push_back(track);
  }
  for (int32_t b = 0; b < kBuses; ++b) {
    Track ret;
    ret.fader = AutomatedValue(0.8);
    ret.inputs = {b};
    if (inserts) ret.inserts = eqAndComp();
    g.tracks.push_back(ret);
  }
  return g;
}

// kSources stereo sines of kClipFrames each.
inline std::vector<Source> syntheticSources() {
  std::vector<Source> sources;
  for (int32_t s = 0; s < kSources; ++s) {
    Audio audio;
    audio.rate = kRate;
    audio.channels.assign(2, std::vector<double>(static_cast<size_t>(kClipFrames)));
    for (int c = 0; c < 2; ++c) {
      for (int64_t i = 0; i < kClipFrames; ++i) audio.channels[c][i] = 0.3 * std::sin(0.001 * (s + 1) * (c + 1) * i);
    }
    sources.push_back(Source(std::move(audio)));
  }
  return sources;
}

}  // namespace zent::engine::bench
