// A whole mix's block under both kernel choices: MixEngine::process runs
// its block under runWide, and inside it each strip's sends run under a
// runWide of their own (plain sends pre and post the fader with level, pan,
// delay, halo and a followed source; sends through routes; a surround bed).
// The sends take the strip's own buffers, so the row runs them in the mix
// that makes those, at every block length of the table, with flush-to-zero
// off and on, in single and double precision.
#include "tests/engine/mix/kernel_variants_sends.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/mix/mix_engine.h"
#include "engine/stream/source.h"
#include "shared/audio/audio.h"

namespace zent::dsp::variants {

namespace {

using engine::AutomatedValue;
using engine::AutomationEvent;
using engine::Graph;
using engine::Send;
using engine::Track;

engine::Source noiseSource(int channels, int64_t frames, uint64_t seed) {
  engine::Audio audio;
  audio.rate = 48000;
  audio.channels.resize(static_cast<size_t>(channels));
  for (int c = 0; c < channels; ++c) {
    audio.channels[c] = values(static_cast<size_t>(frames), 0.7, Layout{}, seed + c);
  }
  return engine::Source(std::move(audio));
}

Track clipTrack(int32_t source, int64_t frames) {
  Track t;
  t.fader = AutomatedValue(0.9);
  engine::Clip clip;
  clip.source = source;
  clip.length = frames;
  t.clips.push_back(clip);
  return t;
}

// Two tracks and their buses: the first with an automated fader and pan and
// four sends (pre with a delay, post with a halo and level, a followed one
// panned, one through routes), the second mono into a six-lane bed with a
// moving position and a send into it.
Graph sendsGraph(int64_t frames, int precision) {
  Graph g;
  g.frames = frames;
  g.precision = precision;
  g.buses = 6;
  g.bedChannels = 6;
  g.bedBus = 2;
  AutomationEvent ramp;
  ramp.kind = 1;
  ramp.time = 0.002;
  ramp.value = 0.3;
  Track a = clipTrack(0, frames);
  a.fader.events = {ramp};
  a.pan.events = {ramp};
  Send pre;
  pre.bus = 1;
  pre.pre = true;
  pre.delay = 11;
  Send post;
  post.bus = 1;
  post.halo = 0.5;
  post.level = AutomatedValue(0.7);
  post.level.events = {ramp};
  Send followed;
  followed.bus = 0;
  followed.follow = true;
  followed.pan = -0.4;
  Send routed;
  routed.bus = -1;
  routed.routes = {engine::Route{5, {0.5, 0.25, 0.125, 0.0625}}, engine::Route{0, {0.3, 0.6, 0.0, 0.0}}};
  a.sends = {pre, post, followed, routed};
  Track b = clipTrack(1, frames);
  b.monoLaw = true;
  b.surround.bed = 6;
  b.surround.bus = 2;
  b.surround.x = AutomatedValue(-1.0);
  ramp.value = 1.0;
  b.surround.x.events = {ramp};
  b.surround.y.events = {ramp};
  Send bed;
  bed.bus = 2;
  bed.surround = true;
  bed.pre = true;
  b.sends = {bed};
  Track first;
  first.fader = AutomatedValue(1.0);
  first.inputs = {0};
  Track second = first;
  second.inputs = {1};
  second.surround.bed = 6;
  second.surround.bus = 2;
  g.tracks = {a, b, first, second};
  return g;
}

template <typename T>
void runMixOf(int n, const Layout& layout, Written& written) {
  const int blocks = n == 0 ? 1 : std::max(3, (300 + n - 1) / n);
  const int64_t frames = static_cast<int64_t>(n) * blocks;
  std::vector<engine::Source> sources;
  sources.push_back(noiseSource(2, frames + 64, static_cast<uint64_t>(n) * 31u + sizeof(T)));
  sources.push_back(noiseSource(1, frames + 64, static_cast<uint64_t>(n) * 37u + sizeof(T)));
  const Graph g = sendsGraph(frames, sizeof(T) == 4 ? 32 : 64);
  engine::MixEngine<T> mix;
  std::string error;
  ASSERT_TRUE(mix.build(g, sources, std::max(n, 1), error)) << error;
  std::vector<double> left(static_cast<size_t>(std::max(n, 1))), right(left.size());
  const Modes modes(layout.flushing);
  // The largest value each bus took: every bus the sends feed must sound.
  std::vector<double> loudest(mix.busLeft.size(), 0.0);
  for (int b = 0; b < blocks; ++b) {
    mix.process(static_cast<int64_t>(b) * n, n, left.data(), right.data());
    written.push_back(hashAnyNaN(left.data(), static_cast<size_t>(n)));
    written.push_back(hashAnyNaN(right.data(), static_cast<size_t>(n)));
    for (size_t k = 0; k < mix.busLeft.size(); ++k) {
      for (const auto* bus : {&mix.busLeft[k], &mix.busRight[k]}) {
        written.push_back(hashAnyNaN(bus->data(), static_cast<size_t>(n)));
        for (int i = 0; i < n; ++i) loudest[k] = std::max(loudest[k], std::fabs(static_cast<double>((*bus)[i])));
      }
    }
  }
  if (n > 0) {
    for (const size_t k : {0u, 1u, 2u, 5u}) EXPECT_GT(loudest[k], 0.0) << "bus " << k;
  }
}

Written runMix(const char* choice, int n, const Layout& layout) {
  const KernelChoice chosen(choice);
  Written written;
  runMixOf<float>(n, layout, written);
  runMixOf<double>(n, layout, written);
  return written;
}

}  // namespace

std::vector<VariantRow> sendsVariantRows() {
  return {
      {"mixBlockSends", "avx2", kFeatureAvx2,
       [] { expectGenericBits<const char*>("generic", "avx2", runMix, kernelSizes(), kUnplacedLayouts); }},
  };
}

}  // namespace zent::dsp::variants
