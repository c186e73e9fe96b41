// Renders of fixed graphs hashed against hashes taken once: the mix's
// arithmetic is pinned bit for bit, so a faster strip must give exactly the
// same samples in both precisions. The graphs cover what the strip
// evaluates per frame: fader, pan, send-level and clip-gain lanes (holds,
// steps, linear, exponential and table ramps, a ramp starting before 0),
// pan positions reaching both edges, a widened track, mono and stereo
// sources, sends into buses and bus returns.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/mix/render_driver.h"
#include "tests/support/bit_hash.h"

namespace zent::engine {
namespace {

constexpr int32_t kRate = 48000;
constexpr int64_t kFrames = 3 * kRate + 77;

Audio sourceAudio(int channels, int64_t frames, int seed) {
  Audio a;
  a.rate = kRate;
  a.channels.assign(static_cast<size_t>(channels), std::vector<double>(static_cast<size_t>(frames)));
  for (int c = 0; c < channels; ++c) {
    for (int64_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / kRate;
      a.channels[c][i] = 0.3 * std::sin(2 * M_PI * (110.0 + 37.0 * seed + 13.0 * c) * t) * std::exp(-std::fmod(t, 0.4) * 5);
    }
  }
  return a;
}

AutomationEvent event(int32_t kind, double time, double value) {
  AutomationEvent e;
  e.kind = kind;
  e.time = time;
  e.value = value;
  return e;
}

AutomationEvent table(double time, double duration, std::vector<float> values) {
  AutomationEvent e;
  e.kind = 3;
  e.time = time;
  e.duration = duration;
  e.values = std::move(values);
  return e;
}

AutomatedValue lane(double value, std::vector<AutomationEvent> events) {
  AutomatedValue v(value);
  v.events = std::move(events);
  return v;
}

// Sixteen tracks, each with its own mix of lanes, into four buses.
Graph fixedGraph(int precision) {
  Graph g;
  g.rate = kRate;
  g.frames = kFrames;
  g.precision = precision;
  g.buses = 4;
  const std::vector<AutomatedValue> faders = {
      lane(0.1, {event(1, 1.0, 0.12), event(1, 2.5, 0.05)}),
      lane(0.5, {}),
      lane(0.2, {event(2, 1.7, 0.9), event(0, 2.2, 0.3)}),
      lane(0.7, {table(0.5, 1.25, {0.1f, 0.9f, 0.4f, 0.6f, 0.0f}), event(1, 2.9, 1.0)}),
      lane(0.3, {event(0, 0.0001, 0.6), event(2, 1.0, -0.2), event(1, 2.0, 0.25)}),
  };
  const std::vector<AutomatedValue> pans = {
      lane(-0.8, {event(1, 1.5, 0.0)}),
      lane(0.35, {}),
      lane(-1.0, {event(1, 2.0, 1.0)}),
      lane(1.0, {event(0, 1.0, -1.0), event(1, 2.5, 0.4)}),
      lane(0.0, {table(0.2, 2.0, {-1.0f, 1.0f, -0.25f}), event(1, 2.8, -0.6)}),
  };
  for (int32_t t = 0; t < 16; ++t) {
    Track track;
    track.fader = faders[static_cast<size_t>(t) % faders.size()];
    track.pan = pans[static_cast<size_t>(t * 3) % pans.size()];
    const int64_t length = kRate + 333 * t;
    for (int64_t at = (t * 1201) % kRate; at < kFrames; at += length + 17) {
      Clip clip;
      clip.source = t % 3;
      clip.at = at;
      clip.from = 100 * t;
      clip.length = length;
      if (t % 4 == 1) clip.gain = lane(0.8, {event(1, 1.2, 0.3), event(1, 2.4, 1.1)});
      if (t == 6) clip.side = 1;
      if (t == 9) clip.speed = 0.75;
      track.clips.push_back(clip);
    }
    if (t == 5) {
      track.widened = true;
      track.panLeft = lane(-1.0, {event(1, 2.0, -0.2)});
      track.panRight = lane(1.0, {event(1, 1.0, 0.5)});
    }
    if (t == 7) track.panLawExponent = 2.0;
    if (t == 11) track.monoFormat = true;
    for (int32_t k = 0; k < 2; ++k) {
      Send send;
      send.bus = (t + k) % 4;
      send.level = k == 0 && t % 3 == 0 ? lane(0.2, {event(1, 1.5, 0.6), event(0, 2.0, 0.1)}) : AutomatedValue(0.1 + 0.05 * k);
      send.pre = t % 5 == 2 && k == 1;
      send.pan = k == 1 ? -0.5 + 0.07 * t : 0.0;
      track.sends.push_back(send);
    }
    g.tracks.push_back(track);
  }
  for (int32_t b = 0; b < 4; ++b) {
    Track ret;
    ret.fader = b == 2 ? lane(0.3, {event(1, 2.0, 0.9)}) : AutomatedValue(0.3 + 0.1 * b);
    ret.pan = AutomatedValue(b == 1 ? -0.3 : 0.0);
    ret.inputs = {b};
    g.tracks.push_back(ret);
  }
  return g;
}

uint64_t renderHash(int precision) {
  const std::vector<Audio> audio = {sourceAudio(2, 2 * kRate, 0), sourceAudio(1, 2 * kRate, 1),
                                    sourceAudio(2, kRate / 2, 2)};
  Audio out;
  std::string error;
  EXPECT_TRUE(renderWithAudioSources(fixedGraph(precision), audio, out, error, nullptr, nullptr)) << error;
  uint64_t hash = test::kFnvStart;
  for (const std::vector<double>& channel : out.channels) hash = test::fnv1a(channel, hash);
  return hash;
}

TEST(RenderHash, FloatMixIsPinned) { EXPECT_EQ(renderHash(32), 0x50eade3740de5b27ull); }

TEST(RenderHash, DoubleMixIsPinned) { EXPECT_EQ(renderHash(64), 0x6f788ebe83f060abull); }

}  // namespace
}  // namespace zent::engine
