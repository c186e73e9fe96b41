// Voices and params on the audio path: no allocation in any mode.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/instruments/synth/synth.h"
#include "tests/support/allocation_counter.h"

namespace zent::instruments {
namespace {

// Starts five voices (a placed layer, a held one, two drums and a click) and a param while
// allocations are counted, then renders 400 blocks with a bend, a release and a cut on the way,
// and expects a count of zero. Waves, noise, voices and scratch are made before the counter, since
// creating them may allocate.
TEST(VoiceRealTime, ReadsRendersAndSchedulingAllocateNothing) {
  constexpr double rate = 48000.0;
  const auto waves = getWaves(rate);
  const auto noise = getNoise(rate);
  engine::SynthSettings settings;
  engine::InstrumentVoice layer;
  layer.kind = 0;
  layer.freq = 330.0;
  layer.duration = 0.3;
  layer.velocity = 0.8;
  layer.placed = 1;
  layer.pan = -0.3;
  engine::InstrumentVoice kick = layer;
  kick.kind = 1;
  engine::InstrumentVoice hat = layer;
  hat.kind = 4;
  hat.placed = 0;
  auto voices = std::make_unique<Synth[]>(5);
  auto scratch = std::make_unique<SynthScratch>();
  wa::Param param;
  param.reset(0, -1, 1, 0, 0);
  float values[128];

  test::CountAllocations count;
  voices[0].start(layer, settings, *waves, *noise, 1.0, 0.01, 0.25, rate);
  voices[1].startHeld(layer, settings, *waves, *noise, 1.0, 0.02, rate);
  voices[2].start(kick, settings, *waves, *noise, 1.0, 0.0, -1.0, rate);
  voices[3].start(hat, settings, *waves, *noise, 1.0, 0.1, -1.0, rate);
  voices[4].startClick(true, *waves, 0.05, rate);
  param.insertEvent(wa::ParamEvent::set(0.5f, 0.0));
  param.insertEvent(wa::ParamEvent::exponentialRamp(0.01f, 0.2, 0.5f));
  param.insertEvent(wa::ParamEvent::target(0.9f, 0.3, 0.01));
  // 400 blocks are 51200 frames, about 1.07 s: time for the longest voice to end.
  for (int64_t a = 0; a < 128 * 400; a += 128) {
    // These calls look ahead: block 20 starts at 0.053 s and asks for a bend at 0.06 s.
    if (a == 128 * 20) voices[1].bend(3.0, 0.06);
    if (a == 128 * 60) voices[1].release(0.2);
    if (a == 128 * 80) voices[1].cut(0.3);
    if (param.isAudioRate(a, rate)) {
      param.readBlockValues(a, rate, values);
    } else {
      values[0] = param.readBlockValue(a, rate);
    }
    for (int v = 0; v < 5; ++v) voices[v].render(a, *scratch);
  }
  EXPECT_EQ(count.count(), 0);
  // Voices that reached their end show that the counted span held their full course, not just the
  // start.
  for (int v = 0; v < 5; ++v) EXPECT_TRUE(voices[v].done) << v;
}

}  // namespace
}  // namespace zent::instruments
