// The tuned render moves the pitch by the plan's ratio and core 4 leaves
// the band above 6000 Hz where it was, measured with numpy
// (spectrum.py beside this file) on the rendered samples.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/tune/offline/marks.h"
#include "engine/tune/offline/plan.h"
#include "engine/tune/offline/render.h"
#include "tests/engine/tune/offline/spectrum.h"
#include "tests/engine/tune/offline/voice_signal.h"

namespace {

constexpr double kToneRate = 48000;
constexpr double kToneHop = 256;

std::vector<double> spectrum(const std::vector<float>& samples, const std::vector<std::string>& requests) {
  return zent::test::spectrumReadings(samples, kToneRate, requests);
}

struct Tone {
  zent::test::VoiceSignal voice;
  std::vector<float> ch0, ch1;
};

// A 200 Hz pulse train (harmonics ringing around 700 Hz), optionally with a
// steady 9 kHz sine on top; the second channel is the train at 0.6.
Tone makeTone(double highSine) {
  Tone t{zent::test::makeVoice(kToneRate, 1.5, kToneHop, [](double) { return 200.0; }), {}, {}};
  for (size_t n = 0; n < t.voice.samples.size(); ++n) {
    const double high = highSine * std::sin(2 * M_PI * 9000 * static_cast<double>(n) / kToneRate);
    t.ch0.push_back(static_cast<float>(t.voice.samples[n] + high));
    t.ch1.push_back(static_cast<float>(0.6 * t.voice.samples[n]));
  }
  return t;
}

zent::tune::TunePlan semitoneUp(const Tone& t, int core) {
  const zent::tune::Marks marks =
      zent::tune::buildMarks(t.voice.samples.data(), static_cast<long>(t.voice.samples.size()), t.voice.f0.data(),
                             static_cast<long>(t.voice.f0.size()), 1, kToneRate, kToneHop);
  const std::vector<double> ratio(t.voice.f0.size(), std::pow(2.0, 1 / 12.0));
  zent::tune::TuneCurves curves;
  curves.ratio = {ratio.data(), static_cast<long>(ratio.size())};
  curves.f0 = {t.voice.f0.data(), static_cast<long>(t.voice.f0.size())};
  zent::tune::TunePlan plan;
  zent::tune::findChangedSpans(plan, marks, curves, core, kToneRate, kToneHop);
  return plan;
}

constexpr double kFrom = 12000, kTo = 60000;

TEST(TuneRenderPitch, ASemitoneRatioRaisesThePitchBySemitone) {
  const Tone t = makeTone(0);
  const double target = 200 * std::pow(2.0, 1 / 12.0);
  // The input's own reading first, so the measure itself is checked.
  const std::vector<float> input(t.ch0.begin() + static_cast<long>(kFrom), t.ch0.begin() + static_cast<long>(kTo));
  EXPECT_NEAR(spectrum(input, {"peak", "170", "255"})[0], 200, 1);
  for (int core = 1; core <= 4; ++core) {
    const zent::tune::TunePlan plan = semitoneUp(t, core);
    for (bool stereo : {false, true}) {
      SCOPED_TRACE("core " + std::to_string(core) + (stereo ? " stereo" : " mono"));
      std::vector<float> out0, out1;
      zent::tune::renderTune(t.ch0.data(), stereo ? t.ch1.data() : nullptr, static_cast<long>(t.ch0.size()), plan,
                             nullptr, 0, 0, kFrom, kTo, kToneHop, kToneRate, out0, out1, core);
      const double pitch0 = spectrum(out0, {"peak", "170", "255"})[0];
      EXPECT_NEAR(pitch0, target, 0.005 * target);
      std::printf("core %d %s: %.3f Hz (target %.3f)\n", core, stereo ? "stereo" : "mono", pitch0, target);
      if (stereo) {
        EXPECT_NEAR(spectrum(out1, {"peak", "170", "255"})[0], target, 0.005 * target);
      }
    }
  }
}

TEST(TuneRenderPitch, CoreFourPassesTheBandAboveSixKilohertzUnshifted) {
  const Tone t = makeTone(0.1);
  const std::vector<float> input(t.ch0.begin() + static_cast<long>(kFrom), t.ch0.begin() + static_cast<long>(kTo));
  const std::vector<std::string> bands = {"band", "8900", "9100", "band", "9435", "9635"};
  const std::vector<double> before = spectrum(input, bands);
  std::vector<float> out0, out1;
  zent::tune::renderTune(t.ch0.data(), nullptr, static_cast<long>(t.ch0.size()), semitoneUp(t, 4), nullptr, 0, 0,
                         kFrom, kTo, kToneHop, kToneRate, out0, out1, 4);
  const std::vector<double> after = spectrum(out0, bands);
  // The 9 kHz sine keeps its energy within 1 dB and nothing of it moves a
  // semitone up (to 9535 Hz).
  EXPECT_NEAR(10 * std::log10(after[0] / before[0]), 0, 1);
  EXPECT_LT(after[1], 0.01 * after[0]);
  // Core 3 resynthesises the whole band: the sine does not survive as it was.
  std::vector<float> shifted0, shifted1;
  zent::tune::renderTune(t.ch0.data(), nullptr, static_cast<long>(t.ch0.size()), semitoneUp(t, 3), nullptr, 0, 0,
                         kFrom, kTo, kToneHop, kToneRate, shifted0, shifted1, 3);
  const std::vector<double> core3 = spectrum(shifted0, bands);
  EXPECT_LT(core3[0], 0.5 * before[0]);
  std::printf("9 kHz band: input %.4g, core 4 %.4g, core 3 %.4g; 9.535 kHz band after core 4 %.4g\n", before[0],
              after[0], core3[0], after[1]);
}

}  // namespace
