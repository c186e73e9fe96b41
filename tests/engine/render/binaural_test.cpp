// The binaural renderer and its head responses, against a direct
// convolution of filters designed here from the table.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/render/binaural_renderer.h"
#include "engine/render/head_responses.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine {
namespace {

// Scale between the plain convolution with the table's filters and the renderer's output. The dry
// test multiplies its expected values by it, so a change of the renderer's output level has to be
// made here too.
constexpr double kOutputGain = 0.8816511071732377;

// Pins the table exactly: names, angles, onsets, symmetry and sample taps. The other tests design
// their filters from this table, so they would follow a wrong entry without noticing.
TEST(HeadResponses, HoldTheTableProperties) {
  struct Row {
    const char* name;
    double azimuth, elevation, left, right;
  };
  // The order counts, because the dry test picks loudspeakers by index. Positive azimuths are on
  // the left, and onsets are in frames at 48 kHz: "L" reaches the left ear at 5.86 and the right
  // at 18.23.
  const Row rows[13] = {{"C", 0, 0, 11.799337, 11.799337},     {"L", 30, 0, 5.861068, 18.231731},
                        {"R", -30, 0, 18.231731, 5.861068},    {"Lss", 90, 0, 0, 33.089037},
                        {"Rss", -90, 0, 33.089037, 0},         {"Ls", 110, 0, 0.368643, 28.049471},
                        {"Rs", -110, 0, 28.049471, 0.368643},  {"Lrs", 135, 0, 3.071062, 22.080786},
                        {"Rrs", -135, 0, 22.080786, 3.071062}, {"Ltf", 45, 45, 6.145855, 20.389416},
                        {"Rtf", -45, 45, 20.389416, 6.145855}, {"Ltr", 135, 45, 6.045643, 20.24132},
                        {"Rtr", -135, 45, 20.24132, 6.045643}};
  for (int s = 0; s < 13; ++s) {
    const VirtualSpeaker& v = kVirtualSpeakers[s];
    EXPECT_STREQ(v.name, rows[s].name);
    EXPECT_EQ(v.azimuth, rows[s].azimuth);
    EXPECT_EQ(v.elevation, rows[s].elevation);
    EXPECT_EQ(v.onset[0], rows[s].left);
    EXPECT_EQ(v.onset[1], rows[s].right);
    for (int e = 0; e < 2; ++e) {
      const float* h = v.response[e];
      double largest = 0.0;
      // A response of zeros would leave this at -1 and pass the peak check below; the check on tap
      // 100 catches that case.
      int at = -1;
      for (int i = 0; i < kHeadResponseTaps; ++i)
        if (std::fabs(h[i]) > largest) {
          largest = std::fabs(h[i]);
          at = i;
        }
      // The travel time is held in onset and not in the taps, so each response has to peak at
      // once. Leading silence here would count the delay twice.
      EXPECT_LE(at, 1) << v.name << " " << e;
      // The tail has to fade to almost nothing by tap 159, while tap 100 must still hold
      // something, so a table cut short or padded with zeros fails.
      EXPECT_LT(std::fabs(h[159]), 1e-5) << v.name << " " << e;
      EXPECT_GT(std::fabs(h[100]), 0.0) << v.name << " " << e;
    }
  }
  // Mirror pairs, and "C" the same in both ears.
  for (int s = 1; s < 13; s += 2)
    for (int i = 0; i < kHeadResponseTaps; ++i) {
      // From index 1 the speakers stand in left and right pairs (1 and 2, 3 and 4, up to 11 and
      // 12). What one sends to the left ear, its partner sends to the right.
      ASSERT_EQ(kVirtualSpeakers[s + 1].response[0][i], kVirtualSpeakers[s].response[1][i]) << s;
      ASSERT_EQ(kVirtualSpeakers[s + 1].response[1][i], kVirtualSpeakers[s].response[0][i]) << s;
    }
  for (int i = 0; i < kHeadResponseTaps; ++i)
    ASSERT_EQ(kVirtualSpeakers[0].response[0][i], kVirtualSpeakers[0].response[1][i]);

  struct Told {
    int row, ear;
    std::vector<double> taps;
    double energy;
  };
  // Row 0 is "C", row 1 "L" and row 3 "Lss"; ear 0 is left and ear 1 right. Only the first taps
  // are listed, and the energy covers the whole response.
  const Told told[] = {
      {0, 0, {0.619077, -0.011223, -0.062674, 0.264489, 0.060479, -0.144152, -0.156191, 0.044650}, 0.523303},
      {1, 0, {0.915787, 0.069256, -0.141482, 0.407030, -0.085544, -0.206872, -0.114277, -0.119839}, 1.179668},
      {1, 1, {0.213962, 0.091809, 0.003353, 0.106578, 0.069744, -0.021359, -0.043272, 0.013970}, 0.078551},
      {3, 0, {0.966451, 0.142978}, 1.249079},
      {3, 1, {0.052122, 0.064622}, 0.033557},
  };
  for (const Told& t : told) {
    const float* h = kVirtualSpeakers[t.row].response[t.ear];
    // The cast rounds the decimal to float just as the table's own value is, so exact equality is
    // fair.
    for (size_t i = 0; i < t.taps.size(); ++i) EXPECT_EQ(h[i], static_cast<float>(t.taps[i])) << t.row;
    double energy = 0.0;
    for (int i = 0; i < kHeadResponseTaps; ++i) energy += static_cast<double>(h[i]) * h[i];
    // Half a unit of the sixth decimal, the precision to which the energies are given.
    EXPECT_NEAR(energy, t.energy, 5e-7) << t.row << " " << t.ear;
  }
}

// The latency is a block plus the filter's lead: 64 + 18 at 48 kHz, 64 + 17 at 44.1 kHz and 128 +
// 36 at 96 kHz. designedFilter works out the same block and lead.
TEST(Binaural, LatencyByRate) {
  for (const auto& [rate, latency] : {std::pair{48000, 82}, {44100, 81}, {96000, 164}}) {
    BinauralRenderer r;
    ASSERT_TRUE(r.prepare(rate));
    EXPECT_EQ(r.latency(), latency) << rate;
    r.release();
  }
}

// A fixed seed gives two runs within a test the same input, which the bit-for-bit comparison
// needs.
std::vector<std::vector<double>> noise(int32_t channels, int32_t frames, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-0.5, 0.5);
  std::vector<std::vector<double>> x(channels, std::vector<double>(frames));
  for (auto& c : x)
    for (double& v : c) v = d(gen);
  return x;
}

// Left and right of every frame, after prepare (at `rate`, amount) and reset.
std::vector<double> run(const std::vector<std::vector<double>>& x, int32_t rate, double amount,
                        int32_t tail = 0) {
  BinauralRenderer r;
  r.roomAmount = amount;
  EXPECT_TRUE(r.prepare(rate));
  r.reset();
  const size_t channels = x.size(), frames = x[0].size();
  std::vector<double> out;
  std::vector<double> frame(channels);
  for (size_t i = 0; i < frames + tail; ++i) {
    // Past the input's end, zeros are fed for `tail` frames, to push out what the latency and the
    // filters still hold.
    for (size_t c = 0; c < channels; ++c) frame[c] = i < frames ? x[c][i] : 0.0;
    double l = 0, rr = 0;
    r.processFrame(frame.data(), static_cast<int32_t>(channels), l, rr);
    out.push_back(l);
    out.push_back(rr);
  }
  r.release();
  return out;
}

// Exact zeros, not merely small values: any offset, added noise or leftover state would fail, with
// the room on or off.
TEST(Binaural, SilenceGivesExactZeros) {
  for (const double amount : {0.0, 1.0})
    for (const int32_t channels : {2, 12, 4}) {
      const std::vector<std::vector<double>> x(channels, std::vector<double>(3000, 0.0));
      for (double v : run(x, 48000, amount)) ASSERT_EQ(v, 0.0);
    }
}

// The filters as designed from the table: a Kaiser-windowed sinc (beta 8.6,
// 16 zero crossings) from the 48 kHz taps to the rate, the arrival time and
// the lead built in.
std::vector<double> designedFilter(int s, int e, int32_t rate) {
  // u is the number of output frames per 48 kHz tap. Below 48 kHz, k narrows the sinc to 97% of
  // the new band against aliasing: 0.891 at 44.1 kHz.
  const double u = rate / 48000.0;
  const double k = rate < 48000 ? rate * 0.97 / 48000 : 1.0;
  // Block size: 64 doubled until it covers the same time as 64 frames at 48 kHz. 44.1 kHz needs 59
  // and stays at 64; 96 kHz takes 128.
  int n = 64;
  while (n < std::lround(64.0 * rate / 48000)) n *= 2;
  // Room for the half of the kernel that lies before the arrival, at least 18 taps' worth. At 44.1
  // kHz 16 / k is 17.95, so 18 applies: 18 x 0.91875 = 16.5, rounded up to 17.
  const int lead = static_cast<int>(std::ceil(u * std::max(16.0 / k, 18.0)));
  // 193.089037 is the latest onset, 33.089037, plus 160 taps. At 48 kHz the sum is 193.09 + 16 +
  // 18, which gives 229 frames, under the cap of 256.
  const int length = std::min(4 * n, static_cast<int>(std::ceil((193.089037 + 16 / k) * u + lead)) + 1);
  auto i0 = [](double y) { return std::cyl_bessel_i(0.0, y); };
  std::vector<double> f(length, 0.0);
  for (int m = 0; m < length; ++m) {
    // Output frame m as a position among the 48 kHz taps, where 0 is the first tap's arrival.
    const double t = m / u - (lead / u + kVirtualSpeakers[s].onset[e]);
    double sum = 0.0;
    for (int i = 0; i < kHeadResponseTaps; ++i) {
      const double x = (t - i) * k;
      // Outside the window. Skipping it also keeps the square root below from taking a negative
      // number.
      if (std::fabs(x) >= 16.0) continue;
      const double sinc = x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
      sum += kVirtualSpeakers[s].response[e][i] * k * sinc * i0(8.6 * std::sqrt(1 - (x / 16) * (x / 16))) / i0(8.6);
    }
    // A higher rate puts more output frames under the same response, so each is scaled down to
    // keep the gain: by half at 96 kHz.
    f[m] = sum / u;
  }
  return f;
}

TEST(Binaural, DryIsTheDirectConvolution) {
  const struct {
    int32_t rate, channels;
    std::vector<int> speakers;  // loudspeaker of each input channel, -1 none
  } cases[] = {{48000, 2, {1, 2}}, {48000, 6, {1, 2, 0, -1, 5, 6}}, {44100, 2, {1, 2}}};
  for (const auto& c : cases) {
    const int32_t frames = 1500;
    const auto x = noise(c.channels, frames, 7);
    const std::vector<double> out = run(x, c.rate, 0.0);
    const int n = c.rate > 48000 ? 128 : 64;
    double worst = 0.0;
    for (int e = 0; e < 2; ++e) {
      std::vector<double> expected(frames, 0.0);
      for (int32_t ch = 0; ch < c.channels; ++ch) {
        // The fourth channel of the 5.1 case has no loudspeaker, so the renderer must leave it out
        // of both ears.
        if (c.speakers[ch] < 0) continue;
        const std::vector<double> f = designedFilter(c.speakers[ch], e, c.rate);
        // Output before frame n stays expected at zero, which checks the block delay too. The
        // bound on m keeps the input index from going below 0.
        for (int32_t j = n; j < frames; ++j)
          for (size_t m = 0; m < f.size() && m <= static_cast<size_t>(j - n); ++m)
            expected[j] += f[m] * x[ch][j - n - m];
      }
      for (int32_t j = 0; j < frames; ++j)
        worst = std::max(worst, std::fabs(out[2 * j + e] - expected[j] * kOutputGain));
    }
    EXPECT_LT(worst, 1e-9) << c.rate << " " << c.channels;
  }
}

// Compares bits, not closeness, so state left unset in a new renderer, or any result that hangs on
// it, would show up.
TEST(Binaural, TwoRenderersGiveTheSameBits) {
  const auto x = noise(12, 4000, 3);
  EXPECT_EQ(run(x, 96000, 1.0), run(x, 96000, 1.0));
  EXPECT_EQ(run(x, 48000, 0.0), run(x, 48000, 0.0));
}

// The K-weighted energy (BS.1770 filter at 48 kHz coefficients, pink
// weighting, 40 Hz to 20 kHz) of an impulse on "L", room on and room off.
double weightedEnergy(const std::vector<double>& out, int32_t rate) {
  // A plain DFT of each ear, whose cost grows with the square of the length, so callers must keep
  // the response short.
  const size_t frames = out.size() / 2;
  double energy = 0.0;
  for (int e = 0; e < 2; ++e)
    for (size_t j = 1; j <= frames / 2; ++j) {
      const double f = static_cast<double>(rate) * j / frames;
      if (f < 40.0 || f > std::min(0.45 * rate, 20000.0)) continue;
      std::complex<double> sum = 0.0;
      // Taking j * i modulo the length keeps the angle within one turn, where large products would
      // lose precision.
      for (size_t i = 0; i < frames; ++i) sum += out[2 * i + e] * std::polar(1.0, -2 * M_PI * double(j * i % frames) / frames);
      // The filter's coefficients belong to 48 kHz, so its response is taken at f against 48000
      // whatever the rate of the signal.
      const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * f / 48000), z2 = z1 * z1;
      const std::complex<double> shelf = (1.53512485958697 - 2.69169618940638 * z1 + 1.19839281085285 * z2) /
                                         (1.0 - 1.69065929318241 * z1 + 0.73248077421585 * z2);
      const std::complex<double> high = (1.0 - 2.0 * z1 + z2) / (1.0 - 1.99004745483398 * z1 + 0.99007225036621 * z2);
      // Dividing by f weights the bins like pink noise, so each octave counts equally.
      energy += std::norm(sum) * std::norm(shelf * high) / f;
    }
  return energy;
}

TEST(Binaural, RoomGainKeepsTheWeightedEnergy) {
  const int32_t rate = 8000;  // a short impulse response keeps the DFT here small
  std::vector<std::vector<double>> impulse(2, std::vector<double>(1, 0.0));
  impulse[0][0] = 1.0;
  BinauralRenderer probe;
  ASSERT_TRUE(probe.prepare(rate));
  // The latency plus 0.3 s (2400 frames) for the room to die away. The length is then raised to a
  // power of two.
  const int32_t frames = probe.latency() + static_cast<int32_t>(0.3 * rate);
  probe.release();
  int32_t size = 2;
  while (size < frames) size *= 2;
  // The impulse itself is one frame, so a tail of frames - 1 makes `frames` in all.
  std::vector<double> dry = run(impulse, rate, 0.0, frames - 1), wet = run(impulse, rate, 1.0, frames - 1);
  dry.resize(2 * size, 0.0);
  wet.resize(2 * size, 0.0);
  const double a = weightedEnergy(dry, rate), b = weightedEnergy(wet, rate);
  EXPECT_GT(a, 0.0);
  EXPECT_NEAR(b / a, 1.0, 1e-9);
  // Without this, a room that did nothing would pass the energy check.
  EXPECT_NE(dry, wet);
}

TEST(Binaural, RoomSwitchedOffGlidesToTheDryOutput) {
  const auto x = noise(8, 48000, 5);
  BinauralRenderer a, b;
  a.roomAmount = 1.0;
  b.roomAmount = 0.0;
  ASSERT_TRUE(a.prepare(48000));
  ASSERT_TRUE(b.prepare(48000));
  a.reset();
  b.reset();
  std::vector<double> frame(8);
  double differ = 0.0;
  for (int32_t i = 0; i < 48000; ++i) {
    // Changed while running and without a reset, unlike in the other tests, so the renderer has to
    // glide to the new amount itself.
    if (i == 4800) a.roomAmount = 0.0;
    for (int c = 0; c < 8; ++c) frame[c] = x[c][i];
    double al, ar, bl, br;
    a.processFrame(frame.data(), 8, al, ar);
    b.processFrame(frame.data(), 8, bl, br);
    if (i > 4800 && i < 4800 + 48) differ = std::max(differ, std::fabs(al - bl));
    // More than 35,000 frames after the switch the two must match exactly: the room's share has to
    // reach zero, not just become small.
    if (i > 40000) {
      ASSERT_EQ(al, bl) << i;
      ASSERT_EQ(ar, br) << i;
    }
  }
  EXPECT_GT(differ, 0.0);  // not switched at once
  a.release();
  b.release();
}

TEST(Binaural, ProcessAndResetAllocateNothing) {
  BinauralRenderer r;
  ASSERT_TRUE(r.prepare(48000));
  const auto x = noise(12, 2000, 9);
  double frame[12], l, rr;
  long count = 0;
  {
    test::CountAllocations counter;
    // Everything that allocates, prepare and the noise included, comes before the counter. Reset,
    // a change of roomAmount and a drop from 12 channels to 2 are all covered.
    r.reset();
    for (int32_t i = 0; i < 2000; ++i) {
      for (int c = 0; c < 12; ++c) frame[c] = x[c][i];
      r.processFrame(frame, 12, l, rr);
    }
    r.roomAmount = 0.0;
    r.reset();
    r.processFrame(frame, 2, l, rr);
    // Read inside the scope but checked after it, so that the test framework's own allocations are
    // not counted.
    count = counter.count();
  }
  EXPECT_EQ(count, 0);
  r.release();
}

TEST(Binaural, PrepareWithoutMemoryFails) {
  BinauralRenderer r;
  {
    test::FailLargeAllocations fail(1000);
    // Running out of memory has to come back as false, and the same object must then be able to
    // prepare normally.
    EXPECT_FALSE(r.prepare(48000));
  }
  EXPECT_TRUE(r.prepare(48000));
  r.release();
}

}  // namespace
}  // namespace zent::engine
