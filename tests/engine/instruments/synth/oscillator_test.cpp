// The wavetable oscillator against closed-form waveforms.
#include "engine/instruments/synth/oscillator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "engine/foundations/fft/fft.h"

namespace zent::instruments::wa {
namespace {

// Renders the wavetable oscillator in 128-frame blocks and compares the frames with waveforms
// worked in long double. Tone is the fixture behind nearly the whole file: it schedules an
// oscillator, takes frequency and detune as param events or a plain value, and joins the blocks
// from frame 0. The cases cover starts and stops inside a block, frequency limits, detune per
// frame and slow tones. Two tests work differently: one calls interpolateWave directly against
// Lagrange weights, the other measures a sawtooth's spectrum with an FFT.
constexpr double kRate = 48000.0;
constexpr long double kTwoPi = 6.283185307179586476925286766559L;
// 37.5 table samples per frame at 48 kHz (N = 4096): exact in float.
constexpr float kHalfStepTone = 439.453125f;

struct Tone {
  std::shared_ptr<const Waves> waves = getWaves(kRate);
  Oscillator osc;
  float scratch[256];

  // Without a set the tone is a sine. Start and stop are in seconds, and a stop of -1 leaves the
  // tone running. The state is set by hand, after both times are in place.
  explicit Tone(const WaveSet* set = nullptr, double start = 0.0, double stop = -1.0) {
    osc.init(set ? set : &waves->sine, kRate);
    osc.startTime = start;
    osc.stopTime = stop;
    osc.state = kScheduled;
  }
  void setFrequency(float hertz, double time = 0.0) { osc.frequency.insertEvent(ParamEvent::set(hertz, time)); }
  // Blocks are numbered from frame 0 at each call, so call it once per Tone. The buffer starts
  // zeroed, so frames that process leaves unwritten read as silence. With `played`, the result of
  // process is kept block by block.
  std::vector<float> render(int blocks, std::vector<bool>* played = nullptr) {
    std::vector<float> out(static_cast<size_t>(blocks) * 128);
    for (int b = 0; b < blocks; ++b) {
      const bool any = osc.process(int64_t{b} * 128, out.data() + b * 128, scratch);
      if (played) played->push_back(any);
    }
    return out;
  }
};

// The step of 37.5 table samples is exact, so no phase error builds up over the 48000 frames and
// the tight tolerance measures the table reads alone.
TEST(Oscillator, SteadySineIsTheSine) {
  Tone tone;
  tone.setFrequency(kHalfStepTone);
  const std::vector<float> out = tone.render(375);  // one second
  for (size_t n = 0; n < out.size(); ++n) {
    ASSERT_NEAR(out[n], std::sin(kTwoPi * kHalfStepTone * n / kRate), 1e-6L) << n;
  }
}

TEST(Oscillator, HalfAFrameLaterIsHalfAStepBehind) {
  // A steady frequency (no events): the start's fraction of a frame counts.
  Tone early(nullptr, 0.0);
  // The first frame after a start at 0.5 is frame 1, where the phase is already half a step in:
  // 18.75 table samples.
  Tone late(nullptr, 0.5 / kRate);
  early.osc.frequency.value = kHalfStepTone;
  late.osc.frequency.value = kHalfStepTone;
  const std::vector<float> a = early.render(4);
  const std::vector<float> b = late.render(4);
  EXPECT_EQ(b[0], 0.0f);
  for (size_t n = 1; n < b.size(); ++n) {
    ASSERT_NEAR(a[n], std::sin(kTwoPi * kHalfStepTone * n / kRate), 1e-6L) << n;
    ASSERT_NEAR(b[n], std::sin(kTwoPi * kHalfStepTone * (n - 0.5L) / kRate), 1e-6L) << n;
  }
}

TEST(Oscillator, StopsInsideABlock) {
  // Frame 200 lies in the second block (128 to 255): that block still reports sound, the third
  // does not.
  Tone tone(nullptr, 0.0, 200.0 / kRate);
  tone.setFrequency(kHalfStepTone);
  std::vector<bool> played;
  const std::vector<float> out = tone.render(3, &played);
  EXPECT_EQ(played, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(tone.osc.state, kFinished);
  // Frame 0 is sin 0, so the check starts at 1. With 37.5 samples per frame the sine meets no
  // other exact zero before frame 4096.
  for (size_t n = 1; n < 200; ++n) ASSERT_NE(out[n], 0.0f) << n;
  for (size_t n = 200; n < out.size(); ++n) ASSERT_EQ(out[n], 0.0f) << n;
}

TEST(Oscillator, StopBeforeStartInOneBlockRendersNothing) {
  // Both times fall in the second block with the stop 10 frames ahead of the start, so no frame is
  // left to play, yet the oscillator must still end as finished rather than stay scheduled.
  Tone tone(nullptr, 150.0 / kRate, 140.0 / kRate);
  tone.setFrequency(kHalfStepTone);
  std::vector<bool> played;
  const std::vector<float> out = tone.render(3, &played);
  EXPECT_EQ(played, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(tone.osc.state, kFinished);
  for (float x : out) ASSERT_EQ(x, 0.0f);
}

TEST(Oscillator, StartsAtItsFrameInsideABlock) {
  // Frame 300 is 44 frames into the third block. The phase counts from there, not from the block's
  // edge.
  Tone tone(nullptr, 300.0 / kRate);
  tone.setFrequency(kHalfStepTone);
  const std::vector<float> out = tone.render(4);
  for (size_t n = 0; n < 300; ++n) ASSERT_EQ(out[n], 0.0f) << n;
  for (size_t n = 300; n < out.size(); ++n) {
    ASSERT_NEAR(out[n], std::sin(kTwoPi * kHalfStepTone * (n - 300.0L) / kRate), 1e-6L) << n;
  }
}

struct FrequencyCase {
  std::string name;
  float frequency;
  float detune;
  long double expectedHertz;  // the tone heard; 0 with hold: the phase stays
};

TEST(Oscillator, FrequencyLimitsAndDetune) {
  const FrequencyCase cases[] = {
      {"negative frequency plays backwards", -kHalfStepTone, 0, -kHalfStepTone},
      {"1200 cents double the frequency", kHalfStepTone / 2, 1200, kHalfStepTone},
      {"-1200 cents halve it", kHalfStepTone * 2, -1200, kHalfStepTone},
  };
  for (const FrequencyCase& c : cases) {
    Tone tone;
    tone.setFrequency(c.frequency);
    // The detune is in cents and multiplies the frequency by 2^(cents / 1200): half the tone at
    // 1200 cents gives the full tone again.
    tone.osc.detune.insertEvent(ParamEvent::set(c.detune, 0.0));
    const std::vector<float> out = tone.render(8);
    for (size_t n = 0; n < out.size(); ++n) {
      ASSERT_NEAR(out[n], std::sin(kTwoPi * c.expectedHertz * n / kRate), 1e-6L) << c.name << " frame " << n;
    }
  }
}

TEST(Oscillator, AboveNyquistPlaysAsNyquist) {
  for (const WaveSet* set : {&getWaves(kRate)->sawtooth, &getWaves(kRate)->sine}) {
    Tone high(set);
    high.setFrequency(30000.0f);
    Tone nyquist(set);
    nyquist.setFrequency(24000.0f);
    const std::vector<float> a = high.render(4);
    EXPECT_EQ(a, nyquist.render(4));
    for (float x : a) ASSERT_EQ(x, 0.0f);  // the top tables are silent
    // Both outputs are silent, so comparing them cannot show the limit at work. The phase can:
    // 24000 Hz moves 2048 table samples per frame, an unlimited 30000 Hz would move 2560.
    EXPECT_EQ(high.osc.phase, nyquist.osc.phase);
  }
}

TEST(Oscillator, FrequencyZeroHoldsThePhase) {
  Tone tone;
  tone.setFrequency(kHalfStepTone);
  tone.setFrequency(0.0f, 256.0 / kRate);
  const std::vector<float> out = tone.render(5);
  // At frame 256 the phase is 256 * 37.5 = 9600, which wraps to 1408 of 4096. The held value is
  // about 0.83, so a tone that fell silent would fail here.
  const long double held = std::sin(kTwoPi * std::fmod(256 * 37.5L, 4096) / 4096);
  for (size_t n = 256; n < out.size(); ++n) ASSERT_NEAR(out[n], held, 1e-6L) << n;
}

TEST(Oscillator, DetuneChangingWithinABlockActsPerFrame) {
  Tone tone;
  tone.setFrequency(kHalfStepTone);
  tone.osc.detune.insertEvent(ParamEvent::set(0.0f, 0.0));
  // The ramp spans the whole first block; halfway, at frame 64, the detune is 600 cents and the
  // step 1.414 times the plain one.
  tone.osc.detune.insertEvent(ParamEvent::linearRamp(1200.0f, 128.0 / kRate, 0.0f));
  const std::vector<float> out = tone.render(3);
  // The phase is the sum of the per-frame steps: f 2^(d/1200) N / rate.
  long double phase = 0;
  for (size_t n = 0; n < out.size(); ++n) {
    ASSERT_NEAR(out[n], std::sin(kTwoPi * phase / 4096), 2e-5L) << n;
    const long double cents = n < 128 ? 1200.0L * n / 128 : 1200.0L;
    // The step is added after the comparison: a frame's detune moves the phase of the next frame,
    // not its own.
    phase += kHalfStepTone * std::exp2(cents / 1200) * 4096 / kRate;
  }
}

TEST(Oscillator, SlowToneIsSmooth) {
  Tone tone;
  tone.setFrequency(1.0f);  // 0.085 table samples per frame: five-point reads
  const std::vector<float> out = tone.render(40);
  // The quotient is taken in float on purpose, so the reference advances by the same
  // single-precision step; its rounding adds up over 5120 frames.
  const long double step = static_cast<long double>(4096.0f / 48000.0f);
  for (size_t n = 0; n < out.size(); ++n) {
    ASSERT_NEAR(out[n], std::sin(kTwoPi * n * step / 4096), 1e-6L) << n;
  }
}

// Lagrange weights of the nodes first .. first + count - 1 at t.
std::vector<long double> lagrangeWeights(int first, int count, long double t) {
  std::vector<long double> w;
  // Each weight is 1 at its own node and 0 at the others. For nodes -1, 0, 1 at t = 0.25 they are
  // -0.09375, 0.9375 and 0.15625, which sum to 1.
  for (int m = first; m < first + count; ++m) {
    long double x = 1;
    for (int q = first; q < first + count; ++q) {
      if (q != m) x *= (t - q) / static_cast<long double>(m - q);
    }
    w.push_back(x);
  }
  return w;
}

TEST(Oscillator, InterpolationByReadingSpeed) {
  std::vector<float> more(16), fewer(16);
  for (int i = 0; i < 16; ++i) {
    // The added slope makes the two ends of the table differ, so a read that wraps to the wrong
    // entry shows up.
    more[static_cast<size_t>(i)] = std::sin(1.7f * i) + 0.3f * i;
    fewer[static_cast<size_t>(i)] = std::cos(0.9f * i);
  }
  struct Read {
    double phase;
    float speed;
    int first;  // first node relative to the integer position
    int nodes;
  };
  // The slower the reading, the more nodes: two at speeds 0.3 and 1, three at 0.16 and 0.2, five
  // at 0.1 and below. The last two rows wrap: position 15.5 uses entries 14, 15 and 0; position
  // 0.5 uses 14, 15, 0, 1 and 2.
  const Read reads[] = {{5.25, 1.0f, 0, 2}, {5.25, 0.3f, 0, 2}, {5.25, 0.2f, -1, 3}, {5.25, 0.16f, -1, 3},
                        {5.75, 0.1f, -2, 5}, {0.5, 0.01f, -2, 5}, {15.5, 0.2f, -1, 3}};
  for (const Read& r : reads) {
    for (float mix : {0.0f, 0.25f, 1.0f}) {
      const int i = static_cast<int>(r.phase);
      const std::vector<long double> w = lagrangeWeights(r.first, r.nodes, r.phase - i);
      long double a = 0, b = 0;
      for (int m = 0; m < r.nodes; ++m) {
        // Adding 16 keeps the left side of % from going negative: position 0 with first node -2
        // gives entry 14.
        const size_t at = static_cast<size_t>((i + r.first + m + 16) % 16);
        a += w[static_cast<size_t>(m)] * more[at];
        b += w[static_cast<size_t>(m)] * fewer[at];
      }
      EXPECT_NEAR(interpolateWave(more.data(), fewer.data(), 15, r.phase, r.speed, mix), (1 - mix) * a + mix * b, 1e-6L)
          << r.phase << " speed " << r.speed << " mix " << mix;
    }
  }
}

// Level in dB (relative to the strongest bin) of the strongest bin that is
// not within `guard` hertz of a harmonic of f.
double strongestNonHarmonicDb(const std::vector<float>& signal, double f) {
  // The signal must fit in n samples; the 48000 used here are padded with zeros, which gives bins
  // 0.73 Hz apart.
  const int n = 65536;
  std::vector<double> x(n, 0.0);
  const size_t length = signal.size();
  for (size_t i = 0; i < length; ++i) {
    x[i] = signal[i] * (0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(length)));
  }
  dsp::RealFft fft(n);
  std::vector<double> re(n / 2 + 1), im(n / 2 + 1);
  fft.forward(x.data(), re.data(), im.data());
  double top = 0;
  std::vector<double> power(n / 2 + 1);
  for (int k = 0; k <= n / 2; ++k) {
    power[static_cast<size_t>(k)] = re[static_cast<size_t>(k)] * re[static_cast<size_t>(k)] + im[static_cast<size_t>(k)] * im[static_cast<size_t>(k)];
    top = std::max(top, power[static_cast<size_t>(k)]);
  }
  const double guard = 40.0;  // hertz: the Hann window's leakage is below -100 dB beyond
  double worst = 0;
  for (int k = 1; k <= n / 2; ++k) {
    const double hertz = k * kRate / n;
    const double nearest = std::round(hertz / f) * f;
    // A bin that rounds to harmonic 0 is not excused here; the next line drops the ones near 0 Hz,
    // where an offset would sit.
    if (std::fabs(hertz - nearest) < guard && nearest > 0) continue;
    if (hertz < guard) continue;
    worst = std::max(worst, power[static_cast<size_t>(k)]);
  }
  // These are powers, hence the factor 10. The tiny term keeps the logarithm finite, at -300 dB,
  // when nothing is found between the harmonics.
  return 10 * std::log10(worst / top + 1e-30);
}

TEST(Oscillator, SawtoothCarriesNoAliases) {
  // At 7500 Hz the fourth harmonic would be 30000 Hz and fold back to 18000, 3000 Hz away from the
  // nearest harmonic, where the search finds it.
  for (float f : {440.0f, 3000.0f, 7500.0f, 12000.0f}) {
    Tone tone(&getWaves(kRate)->sawtooth);
    tone.setFrequency(f);
    const std::vector<float> out = tone.render(375);
    EXPECT_LT(strongestNonHarmonicDb(out, f), -90.0) << f;
  }
}

}  // namespace
}  // namespace zent::instruments::wa
