// "zent-pre-prime": latency, level, the microphone curves against the
// audio-EQ-cookbook responses worked in the test, the microphone fades and
// crossfade, learn and match against a K-weighting written from the
// published BS.1770 coefficients, block independence and meters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "engine/processors/enhancers/mic_stage.h"
#include "tests/engine/processors/harness.h"
#include "tests/support/allocation_counter.h"

namespace zent::test {
namespace {

// Checks the processor from outside: known signals go through it and the result is compared with
// values worked out here from formulas, so an error in the engine's own filter design cannot also
// hide in the expectation. Two tests drive the microphone stage directly; the others prepare whole
// processors and compare their outputs bit for bit or within a tolerance. Processors and stages
// keep filter, fade and learning state from one run to the next, so the pieces of a signal must be
// fed in order, with parameters set between the right two pieces. Where output is compared with
// input, the windows are offset by the reported latency.
constexpr double kPi = 3.141592653589793;

double db(double x) { return 20 * std::log10(x); }

TEST(PrePrime, LatencyIsEightySevenOrTwelveAndAnImpulseComesOutThen) {
  for (double rate : {44100.0, 48000.0, 96000.0, 192000.0}) {
    for (double quality : {1.0, 0.0}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz quality " << quality);
      auto p = makePrepared("zent-pre-prime", {{"quality", quality}, {"family", 1}}, 128, rate);
      EXPECT_EQ(p->latency(), quality == 0.0 ? 12 : 87);
      std::vector<double> x(2048, 0.0);
      // The impulse is tiny so that the curved part of the level polynomial adds next to nothing
      // and the peak marks the pure delay.
      x[1000] = 1e-3;
      const Blocks run = runBlocks(*p, {{x}}, 2048, 128);
      const auto peak = std::max_element(run.out[0].begin(), run.out[0].end(),
                                         [](double a, double b) { return std::fabs(a) < std::fabs(b); });
      // With quality 0 the peak must sit at 1000 + 12 = 1012, otherwise at 1087. Checking the
      // sample position as well as the reported number keeps the two from drifting apart.
      EXPECT_EQ(peak - run.out[0].begin(), 1000 + p->latency());
    }
  }
}

TEST(PrePrime, LowLevelToneKeepsItsLevelForEveryFamily) {
  const std::vector<double> x = sine(1000, 0.01, 24000);
  // The bound below turns these into decibels: 0.025 * 0.2 + 0.002 = 0.007 dB for family 0, 0.027
  // dB for family 1 and 0.022 dB for family 2.
  const double tolerance[3] = {0.2, 1.0, 0.8};  // models 4, 0, 1
  for (int family = 0; family < 3; ++family) {
    for (double quality : {0.0, 1.0}) {
      auto p = makePrepared("zent-pre-prime", {{"family", double(family)}, {"quality", quality}}, 512);
      const Blocks run = runBlocks(*p, {{x, x}}, 24000, 512);
      // Both windows cover the same stretch of the tone. With a latency of 87 the output is read
      // from 12087 to 24000 and the input from 12000 to 23913, 11913 samples each. That is no
      // whole number of 48-sample periods, so equal length and phase are needed for the window
      // error to cancel in the ratio.
      const double gain = toneMagnitude(run.out[0], 1000, 12000 + p->latency(), 24000) /
                          toneMagnitude(x, 1000, 12000, 24000 - p->latency());
      EXPECT_NEAR(db(gain), 0.0, 0.025 * tolerance[family] + 0.002) << family << " " << quality;
    }
  }
}

// The cookbook sections written out from the published formulas.
std::complex<double> section(const double (&b)[3], const double (&a)[3], double w) {
  // z stands for a delay of one sample, e^(-jw), so b[1] and a[1] weigh the previous sample.
  // Dividing the two polynomials makes scaling by a[0] unnecessary.
  const std::complex<double> z = std::polar(1.0, -w);
  return (b[0] + b[1] * z + b[2] * z * z) / (a[0] + a[1] * z + a[2] * z * z);
}

std::complex<double> cookbookResponse(char type, double f0, double q, double gainDb, double f, double rate) {
  const double A = std::pow(10.0, gainDb / 40), w0 = 2 * kPi * std::min(f0, 0.45 * rate) / rate;
  const double alpha = std::sin(w0) / (2 * q), c = std::cos(w0), w = 2 * kPi * f / rate;
  if (type == 'p') {
    return section({1 + alpha * A, -2 * c, 1 - alpha * A}, {1 + alpha / A, -2 * c, 1 - alpha / A}, w);
  }
  const double r = 2 * std::sqrt(A) * alpha;
  if (type == 'l') {
    return section({A * ((A + 1) - (A - 1) * c + r), 2 * A * ((A - 1) - (A + 1) * c), A * ((A + 1) - (A - 1) * c - r)},
                   {(A + 1) + (A - 1) * c + r, -2 * ((A - 1) + (A + 1) * c), (A + 1) + (A - 1) * c - r}, w);
  }
  // Any type other than 'p' and 'l' ends up here as a high shelf, the low shelf with the signs of
  // the cosine terms mirrored.
  return section({A * ((A + 1) + (A - 1) * c + r), -2 * A * ((A - 1) + (A + 1) * c), A * ((A + 1) + (A - 1) * c - r)},
                 {(A + 1) - (A - 1) * c + r, 2 * ((A - 1) - (A + 1) * c), (A + 1) - (A - 1) * c - r}, w);
}

// One filter section of a microphone: the section type as cookbookResponse reads it, corner or
// centre in Hz, Q, and the gain in dB that applies at amount 1.
struct Band {
  char type;
  double f0, q, gain;
};
// Microphones 0, 3, 7 and 8 as listed for the processor.
const Band kMic0[4] = {{'l', 60, 0.7, -1}, {'p', 800, 1, -0.8}, {'p', 4200, 0.9, 2.6}, {'h', 11000, 0.7, 1.4}};
const Band kMic3[4] = {{'l', 100, 0.7, 0.8}, {'p', 400, 0.8, -1}, {'p', 5000, 0.9, 1}, {'p', 12000, 0.7, 3.2}};
const Band kMic7[4] = {{'l', 200, 0.7, -3}, {'p', 800, 1.2, -0.8}, {'p', 5500, 1.1, 4}, {'h', 13000, 0.7, -4.5}};
const Band kMic8[4] = {{'l', 40, 0.7, 0.5}, {'p', 150, 0.8, 2}, {'p', 3000, 0.8, -1.2}, {'h', 7500, 0.6, -5}};

// The amount scales the band gains in dB, not the finished response: microphone 3 at 0.5 lifts 12
// kHz with a 1.6 dB section instead of 3.2 dB. The body shelf at 140 Hz is not scaled by the
// amount.
double micResponseDb(const Band (&bands)[4], double amount, double body, double f, double rate) {
  std::complex<double> h = cookbookResponse('l', 140, 0.7, body, f, rate);
  for (const Band& b : bands) h *= cookbookResponse(b.type, b.f0, b.q, b.gain * amount, f, rate);
  return db(std::abs(h));
}

TEST(PrePrime, MicrophoneCurvesAreTheCookbookResponses) {
  struct Case {
    double mic;
    const Band (&bands)[4];
    double amount, body;
  };
  const Case cases[] = {{0, kMic0, 1, 0}, {3, kMic3, 0.5, 0}, {7, kMic7, 1, 6}, {8, kMic8, 0.25, -4}, {8, kMic8, 1, 0}};
  // Tones on exact bins of the 9600-sample window.
  const double tones[] = {45, 105, 395, 1000, 3005, 5500, 9000, 12000, 16000};
  const int frames = 48000;
  std::vector<double> x(frames, 0.0);
  for (double f : tones) {
    // Nine tones of 0.004 add up to 0.036 at the very most, which keeps the polynomial close to
    // linear so that its products do not disturb the measured tones.
    for (int n = 0; n < frames; ++n) x[static_cast<size_t>(n)] += 0.004 * std::sin(2 * kPi * f * n / 48000.0);
  }
  auto plain = makePrepared("zent-pre-prime", {{"quality", 0}}, 512);
  // The same processor with the microphone off. Dividing by its output removes what the rest of
  // the chain does to a tone and leaves the microphone filters alone.
  const std::vector<double> reference = runBlocks(*plain, {{x}}, frames, 512).out[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mic " << c.mic << " amount " << c.amount << " body " << c.body);
    auto p = makePrepared("zent-pre-prime",
                          {{"quality", 0}, {"micOn", 1}, {"mic", c.mic}, {"amount", c.amount}, {"body", c.body}}, 512);
    const std::vector<double> y = runBlocks(*p, {{x}}, frames, 512).out[0];
    for (double f : tones) {
      // The window starts after 0.8 s, when the filters have settled, and holds 9600 samples,
      // which makes bins 5 Hz wide. Every tone is a multiple of 5 Hz, 45 Hz being 9 whole cycles,
      // so the tones do not leak into one another.
      const double measured = db(toneMagnitude(y, f, 38400, 48000) / toneMagnitude(reference, f, 38400, 48000));
      EXPECT_NEAR(measured, micResponseDb(c.bands, c.amount, c.body, f, 48000), 0.02) << f << " Hz";
    }
  }
}

TEST(PrePrime, MicrophoneFadesInOverTenTwentyFourSamples) {
  const std::vector<double> x = noise(21, 0.1, 24000);
  auto steady = makePrepared("zent-pre-prime", {{"quality", 0}, {"micOn", 1}, {"mic", 7}}, 512);
  auto off = makePrepared("zent-pre-prime", {{"quality", 0}, {"mic", 7}}, 512);
  // Microphone 7 is chosen from the start, so switching "micOn" later tests the fade alone and not
  // a change from one microphone to another.
  auto switched = makePrepared("zent-pre-prime", {{"quality", 0}, {"mic", 7}}, 512);
  const std::vector<double> on = runBlocks(*steady, {{x}}, 24000, 512).out[0];
  const std::vector<double> plain = runBlocks(*off, {{x}}, 24000, 512).out[0];
  // 4096 samples are eight full blocks, so the switch falls on a block boundary. The same
  // processor then carries on with the rest of x, and y joins both parts into one signal.
  std::vector<double> y = runBlocks(*switched, {{std::vector<double>(x.begin(), x.begin() + 4096)}}, 4096, 512).out[0];
  setParam(*switched, "micOn", 1);
  const std::vector<double> rest = runBlocks(*switched, {{std::vector<double>(x.begin() + 4096, x.end())}}, 19904, 512).out[0];
  y.insert(y.end(), rest.begin(), rest.end());
  // Largest absolute difference between the switched output and a over [from, to). Zero therefore
  // means bit-identical samples.
  auto distance = [&](const std::vector<double>& a, size_t from, size_t to) {
    double s = 0;
    for (size_t n = from; n < to; ++n) s = std::max(s, std::fabs(y[n] - a[n]));
    return s;
  };
  // The anti-aliased polynomial reads 11 to 13 samples back.
  EXPECT_EQ(distance(plain, 0, 4096 + 11), 0.0);
  EXPECT_GT(distance(plain, 4096 + 11, 4096 + 12 + 16), 0.0);   // the first chunk already moves
  EXPECT_GT(distance(on, 4096 + 512, 4096 + 528), 1e-3);        // half way
  EXPECT_LT(distance(on, 4096 + 1024 + 9600, 24000), 1e-4);      // the full curve, once the states agree
}

TEST(PrePrime, MicrophoneOffFadesOutAndTheStageTurnsNeutral) {
  dsp::MicStage stage(48000);
  stage.setTargets(2, 1.0, 3.0);
  // The stage works in place, so these buffers hold output wherever it has already run. The calls
  // below walk through them without a gap: 4800 + 1024 + 10000 + 32176 = 48000.
  std::vector<double> l = noise(4, 0.1, 48000), r = noise(5, 0.1, 48000);
  stage.process(l.data(), r.data(), 4800);
  EXPECT_FALSE(stage.neutral());
  stage.setTargets(2, 0.0, 0.0);
  CountAllocations count;
  stage.process(l.data() + 4800, r.data() + 4800, 1024);
  EXPECT_FALSE(stage.neutral());
  // The identity sections still round the signal into their states, so the
  // stage turns neutral once the input falls silent and the states ring out.
  stage.process(l.data() + 5824, r.data() + 5824, 10000);
  EXPECT_FALSE(stage.neutral());
  std::fill(l.begin() + 15824, l.end(), 0.0);
  std::fill(r.begin() + 15824, r.end(), 0.0);
  stage.process(l.data() + 15824, r.data() + 15824, 32176);
  EXPECT_TRUE(stage.neutral());
  EXPECT_EQ(count.count(), 0);
}

TEST(PrePrime, MicrophoneChangeCrossfadesLinearlyOverTwentyMilliseconds) {
  // At 48 kHz the crossfade is 960 samples; the incoming filter starts from
  // rest, as a fresh stage for the new microphone does.
  const std::vector<double> x = noise(8, 0.2, 8000);
  // Three stages take the same noise: one that changes microphone at sample 2000, one that stays
  // on the old microphone, and one that starts with the new microphone at that sample. Blending
  // the last two must reproduce the first.
  dsp::MicStage changed(48000), old(48000), fresh(48000);
  changed.setTargets(0, 1.0, 0.0);
  old.setTargets(0, 1.0, 0.0);
  fresh.setTargets(5, 1.0, 0.0);
  // Processing overwrites its buffer, hence a copy for each stage. c begins at sample 2000, so
  // c[j] lines up with a[2000 + j].
  std::vector<double> a = x, b = x, c(x.begin() + 2000, x.end());
  changed.process(a.data(), nullptr, 2000);
  old.process(b.data(), nullptr, 2000);
  changed.setTargets(5, 1.0, 0.0);
  changed.process(a.data() + 2000, nullptr, 6000);
  old.process(b.data() + 2000, nullptr, 6000);
  fresh.process(c.data(), nullptr, 6000);
  for (int j = 0; j < 960; ++j) {
    // The first sample already carries 1/960 of the new microphone and j = 959 carries exactly 1.
    // The old filter is thus gone from sample 960 on, which lets the last loop demand exact
    // equality.
    const double w = (j + 1) / 960.0;
    const double want = b[static_cast<size_t>(2000 + j)] + (c[static_cast<size_t>(j)] - b[static_cast<size_t>(2000 + j)]) * w;
    ASSERT_NEAR(a[static_cast<size_t>(2000 + j)], want, 1e-15) << j;
  }
  for (int j = 960; j < 6000; ++j) ASSERT_EQ(a[static_cast<size_t>(2000 + j)], c[static_cast<size_t>(j)]) << j;
}

// BS.1770 K-weighting at 48 kHz from the recommendation's coefficients.
double kWeightedMeanSquare(const std::vector<double>& x, size_t from, size_t to) {
  // Two second-order sections in series, valid for 48 kHz only. The feedback coefficients are
  // scaled to a leading 1.0, so the code below does not use that element.
  const double b1[3] = {1.53512485958697, -2.69169618940638, 1.19839281085285};
  const double a1[3] = {1.0, -1.69065929318241, 0.73248077421585};
  const double b2[3] = {1.0, -2.0, 1.0};
  const double a2[3] = {1.0, -1.99004745483398, 0.99007225036621};
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0, u1 = 0, u2 = 0, v1 = 0, v2 = 0, sum = 0;
  for (size_t n = 0; n < to; ++n) {
    const double y = b1[0] * x[n] + b1[1] * x1 + b1[2] * x2 - a1[1] * y1 - a1[2] * y2;
    // The older value must be saved before the newer one overwrites it; the comma operator
    // guarantees this order from left to right.
    x2 = x1, x1 = x[n], y2 = y1, y1 = y;
    const double v = b2[0] * y + b2[1] * u1 + b2[2] * u2 - a2[1] * v1 - a2[2] * v2;
    u2 = u1, u1 = y, v2 = v1, v1 = v;
    // Filtering starts at sample 0 although the sum starts at from, so the start-up of the filters
    // stays out of the result. The range must not be empty, or the mean becomes 0/0.
    if (n >= from) sum += v * v;
  }
  return sum / (to - from);
}

TEST(PrePrime, LearnThenMatchLevelsTheOutputWithTheInput) {
  // Noise falling 6 dB per octave above 1.5 kHz, its level moving at 3 Hz.
  const int frames = 96000;
  std::vector<double> x = noise(31, 0.5, frames);
  double low = 0.0;
  for (int n = 0; n < frames; ++n) {
    // One-pole low-pass. The line below multiplies its output by a factor that swings between 0.5
    // and 1.5.
    low += 0.2 * (x[static_cast<size_t>(n)] - low);
    x[static_cast<size_t>(n)] = low * (1 + 0.5 * std::sin(2 * kPi * 3 * n / 48000.0));
  }

  // Neutral setting: the learnt match stays near 0 dB.
  auto neutral = makePrepared("zent-pre-prime", {{"learn", 1}}, 512);
  const Blocks a = runBlocks(*neutral, {{x, x}}, frames, 512);
  ASSERT_FALSE(a.meters.empty());
  // Six values belong to a set; the test reads index 4 as the learnt match in dB and index 5 as
  // the seconds learnt.
  EXPECT_EQ(a.meters.back().size(), 6u);
  EXPECT_NEAR(a.meters.back()[4], 0.0, 0.05);
  EXPECT_NEAR(a.meters.back()[5], 94720 / 48000.0, 1e-12);  // learnt up to the last publication

  // A coloured setting: the learnt match puts the output back at the
  // input's K-weighted level.
  auto coloured = makePrepared("zent-pre-prime", {{"learn", 1}, {"out", -7}, {"family", 1}, {"micOn", 1}, {"mic", 6}}, 512);
  const Blocks b = runBlocks(*coloured, {{x, x}}, frames, 512);
  const double match = b.meters.back()[4];
  EXPECT_GT(match, 5.0);
  setParam(*coloured, "learn", 0);
  setParam(*coloured, "match", match);
  setParam(*coloured, "matchOn", 1);
  const Blocks c = runBlocks(*coloured, {{x, x}}, frames, 512);
  const int lag = coloured->latency();
  // Input and output are compared over the same material: out drops the first lag samples, and
  // both windows skip 9600 samples so that the changed parameters and the filters can settle.
  const double in = kWeightedMeanSquare(x, 9600, frames - lag);
  std::vector<double> out(c.out[0].begin() + lag, c.out[0].end());
  EXPECT_NEAR(10 * std::log10(kWeightedMeanSquare(out, 9600, frames - lag) / in), 0.0, 0.1);
  // Learning off keeps what was learnt; max 2 gives the first two values.
  EXPECT_EQ(c.meters.front()[4], c.meters.back()[4]);
  EXPECT_NEAR(c.meters.back()[4], match, 0.05);
  // The run before ended on the grid at 192000 samples. From there the 500-sample blocks that end
  // past 2400 stop at 2500 and 3000, neither a multiple of 128, so the set stays due.
  runBlocks(*coloured, {{x, x}}, 3000, 500);  // a set falls due off the 128-sample grid
  setParam(*coloured, "matchOn", 1);            // and is published here
  double two[32];
  EXPECT_EQ(coloured->readMeters(two, 2), 2);
  // On again: cleared.
  setParam(*coloured, "learn", 1);
  // 3000 + 72 = 3072 = 24 * 128, after which blocks of 128 end on the grid again and meter sets
  // can appear.
  runBlocks(*coloured, {{std::vector<double>(72, 0.0)}}, 72, 72);  // back on the 128-sample grid
  const Blocks d = runBlocks(*coloured, {{std::vector<double>(4864, 0.0)}}, 4864, 128);
  ASSERT_FALSE(d.meters.empty());
  EXPECT_EQ(d.meters.back()[4], 0.0);
  EXPECT_EQ(d.meters.back()[5], 0.0);  // silence does not count
}

TEST(PrePrime, OutputDoesNotDependOnTheBlockSize) {
  const Channels x = {sine(300, 0.4, 30000), noise(2, 0.2, 30000)};
  struct Change {
    int frame;
    const char* name;
    double value;
  };
  // Must stay sorted by frame, because the loop looks at the next entry only. Frames such as 3001
  // lie off the tested block sizes and the 128-sample grid on purpose.
  const std::vector<Change> changes = {{1000, "micOn", 1}, {2500, "mic", 4},     {3001, "input", -6},
                                       {5000, "family", 2}, {9000, "body", 5},   {12000, "quality", 0},
                                       {15000, "micOn", 0}, {16000, "drive", 9}, {20000, "learn", 1}};
  std::vector<double> reference;
  for (int block : {512, 1, 7, 100, 128}) {
    auto p = makePrepared("zent-pre-prime", {}, 512);
    std::vector<double> out;
    size_t next = 0;
    for (int at = 0; at < 30000;) {
      while (next < changes.size() && changes[next].frame == at) {
        setParam(*p, changes[next].name, changes[next].value);
        ++next;
      }
      int end = std::min(at + block, 30000);
      // Cutting the block here puts a change on the same sample for every block size. With 512,
      // the block that starts at 2500 ends at 3001 and not at 3012.
      if (next < changes.size()) end = std::min(end, changes[next].frame);
      const Channels in = {std::vector<double>(x[0].begin() + at, x[0].begin() + end),
                           std::vector<double>(x[1].begin() + at, x[1].begin() + end)};
      const Blocks part = runBlocks(*p, {in}, end - at, end - at);
      out.insert(out.end(), part.out[1].begin(), part.out[1].end());
      at = end;
    }
    if (reference.empty()) {
      reference = out;
    } else {
      // The first size, 512, supplied the reference; the other sizes must match its second channel
      // to the last bit.
      EXPECT_EQ(out, reference) << block;
    }
  }
}

}  // namespace
}  // namespace zent::test
