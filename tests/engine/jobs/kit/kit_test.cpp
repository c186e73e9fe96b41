// The drum kit split's parts: bands and geometry, the window, the fan-out's
// ranges, the template table's character, template preparation and the
// factorisation's edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/foundations/maths/kernels.h"
#include "engine/jobs/kit/kit_factorise.h"
#include "engine/jobs/kit/kit_geometry.h"
#include "engine/jobs/kit/kit_parallel.h"
#include "engine/jobs/kit/kit_resynthesis.h"
#include "engine/jobs/kit/kit_templates.h"
#include "tests/engine/jobs/job_builder.h"

namespace zent::engine::jobs {
namespace {

// Checks each stage of the split by itself, from band layout and framing through the fan-out, the
// template table and its preparation to the factorisation and the bin map. The later tests chain
// the stages as the split does: a geometry sizes the arrays, analysis and templates fill them, and
// initialKitActivations gives the start that factoriseKit then updates in place. Small helpers
// collect the fan-out's ranges and turn table cells into amplitudes.
TEST(KitGeometry, BandsAt44100And8000) {
  const std::vector<KitBand> bands = buildKitBands(1025, 21.533203125, 22050);
  ASSERT_EQ(bands.size(), 42u);
  EXPECT_EQ(bands[0].lo, 1);
  EXPECT_EQ(bands[0].centre, 3);
  EXPECT_EQ(bands[0].hi, 6);
  EXPECT_EQ(bands[0].centreHz, 73.06640625);
  // The band is a triangle over bins 1 to 6 that would reach zero at bins 0 and 7: it rises in
  // thirds to 1 at bin 3, then falls in quarters. The weights add up to 3.5.
  const double weights[6] = {1.0 / 3, 2.0 / 3, 1, 0.75, 0.5, 0.25};
  for (int k = 1; k <= 6; ++k) EXPECT_DOUBLE_EQ(kitBandWeight(bands[0], k), weights[k - 1]);
  EXPECT_EQ(kitBandWeightSum(bands[0]), 3.5);
  EXPECT_EQ(bands[41].lo, 787);
  EXPECT_EQ(bands[41].centre, 884);
  EXPECT_EQ(bands[41].hi, 992);
  EXPECT_DOUBLE_EQ(bands[41].centreHz, 19025.001607838898);
  // The last bin, 1024, is already at 22050 Hz, so a higher limit adds no band.
  EXPECT_EQ(buildKitBands(1025, 21.533203125, 1e300).size(), 42u);

  const std::vector<KitBand> low = buildKitBands(1025, 3.90625, 22050);
  ASSERT_EQ(low.size(), 39u);
  EXPECT_EQ(low[0].lo, 7);
  EXPECT_EQ(low[0].hi, 12);
  // Here the last bin is at only 4000 Hz, so the bins end the bands before the 22050 Hz limit
  // does.
  EXPECT_LE(low.back().hi, 1024);
  EXPECT_EQ(buildKitBands(2, 10.0, 22050).size(), 1u);  // too few edges: one empty band
}

TEST(KitGeometry, RatesFramesSlotsAndWindow) {
  struct Row {
    int32_t rate, n, hop, bins;
    size_t k;
    int32_t j;
  };
  // The hop is a quarter of the frame and the bins are half of it plus one. The slot count follows
  // the rate so that slots times hop stays near 0.13 to 0.14 seconds: 12 * 512 / 44100 is 0.139.
  for (const Row r : {Row{8000, 2048, 512, 1025, 39, 2}, Row{22050, 2048, 512, 1025, 41, 6},
                      Row{44100, 2048, 512, 1025, 42, 12}, Row{48000, 2048, 512, 1025, 41, 13},
                      Row{96000, 4096, 1024, 2049, 41, 13}, Row{192000, 8192, 2048, 4097, 41, 13}}) {
    const KitGeometry g = makeKitGeometry(r.rate, 2, 1000, 1);
    EXPECT_EQ(g.frameSize, r.n) << r.rate;
    EXPECT_EQ(g.hop, r.hop) << r.rate;
    EXPECT_EQ(g.bins, r.bins) << r.rate;
    EXPECT_EQ(g.bands.size(), r.k) << r.rate;
    EXPECT_EQ(g.slots, r.j) << r.rate;
    EXPECT_EQ(g.padded, 1000u + 2 * r.n);
    // At 44100 Hz this is 3048 / 512 = 5, plus 1, so 6 frames; the division drops the remainder.
    EXPECT_EQ(g.frames, (1000u + r.n) / r.hop + 1);
  }
  // Both limits are inclusive: 50000 and 100000 keep the smaller frame and one more hertz doubles
  // it. A length of 0 is accepted.
  EXPECT_EQ(makeKitGeometry(50000, 1, 0, 1).frameSize, 2048);
  EXPECT_EQ(makeKitGeometry(50001, 1, 0, 1).frameSize, 4096);
  EXPECT_EQ(makeKitGeometry(100000, 1, 0, 1).frameSize, 4096);
  EXPECT_EQ(makeKitGeometry(100001, 1, 0, 1).frameSize, 8192);
  // The window is periodic: the peak is at index n / 2 and the closing zero is left out. The
  // comparison is exact, so a formula that rounds differently fails.
  EXPECT_EQ(kitWindow(4), (std::vector<double>{0, 0.49999999999999994, 1, 0.5000000000000001}));
  EXPECT_TRUE(kitWindow(0).empty());
}

TEST(KitGeometry, EqualStereoChannelsGiveTheMonoBands) {
  std::vector<float> x(5000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.05 * i) * (i % 300 < 40 ? 1.0 : 0.1));
  const KitGeometry mono = makeKitGeometry(44100, 1, x.size(), 1);
  const KitGeometry stereo = makeKitGeometry(44100, 2, x.size(), 1);
  std::vector<float> a(mono.frames * mono.bands.size()), b(a.size());
  analyseKitFrames(mono, {x}, 0, mono.frames, a);
  analyseKitFrames(stereo, {x, x}, 0, stereo.frames, b);
  // The tolerance is relative for values above 1 and absolute below, where a relative one would be
  // too strict near zero.
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-6f * std::max(1.0f, a[i])) << i;
  // Frame 0 covers only padding.
  for (size_t band = 0; band < mono.bands.size(); ++band) EXPECT_EQ(a[band], 0.0f);
}

std::vector<std::pair<size_t, size_t>> ranges(size_t n, unsigned threads) {
  std::mutex mutex;
  std::vector<std::pair<size_t, size_t>> seen;
  kitParallelFor(n, threads, [&](size_t from, size_t to) {
    // The ranges may run on several threads at once, so the shared list needs the lock. They
    // finish in no fixed order, hence the sort afterwards.
    std::lock_guard<std::mutex> lock(mutex);
    seen.emplace_back(from, to);
  });
  std::sort(seen.begin(), seen.end());
  return seen;
}

TEST(KitParallel, Ranges) {
  using R = std::vector<std::pair<size_t, size_t>>;
  // With fewer than two items per thread, as in 7 on 4 or 5 on 3, the work stays one range.
  // Otherwise the size is rounded up: 10 on 4 gives threes and a last range of one, and 9 on 4
  // gives three ranges, with no call for an empty fourth.
  EXPECT_EQ(ranges(7, 4), (R{{0, 7}}));
  EXPECT_EQ(ranges(8, 4), (R{{0, 2}, {2, 4}, {4, 6}, {6, 8}}));
  EXPECT_EQ(ranges(10, 4), (R{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
  EXPECT_EQ(ranges(9, 4), (R{{0, 3}, {3, 6}, {6, 9}}));
  EXPECT_EQ(ranges(5, 3), (R{{0, 5}}));
  EXPECT_EQ(ranges(1000, 1), (R{{0, 1000}}));
  std::vector<int> order;
  std::mutex mutex;
  // The argument is the last chunk, not a count: 3 runs chunks 0 to 3.
  kitChunkBatches(3, [&](int chunk) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(chunk);
  });
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  // An exception that left a thread's function would end the process, so the fan-out must carry it
  // back to the caller.
  EXPECT_THROW(kitParallelFor(8, 4, [](size_t from, size_t) {
                 if (from == 4) throw std::bad_alloc();
               }),
               std::bad_alloc);
}

double amplitude(int t, int slot, int band) {
  // Attenuation is in decibels: 0 gives 1 and 20 gives 0.1.
  return std::pow(10.0, -kitTemplateTable[t].attenuation[slot][band] / 20.0);
}

double slotSum(int t, int slot) {
  double sum = 0;
  for (int b = 0; b < 42; ++b) sum += amplitude(t, slot, b);
  return sum;
}

TEST(KitTemplates, TheTableKeepsItsCharacter) {
  // (template, slot, band) of every 0 dB cell.
  std::vector<std::vector<std::pair<int, int>>> zeros = {
      {{2, 1}, {3, 1}}, {{4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}}, {{1, 3}, {2, 3}}, {{1, 22}},
      {{1, 32}, {1, 33}, {1, 34}, {2, 32}, {2, 33}, {2, 34}}, {{1, 35}, {1, 37}, {1, 38}}, {{1, 2}, {2, 2}},
      {{1, 26}}};
  const char* pace[8] = {"fast", "slow", "fast", "hold", "fast", "slow", "fast", "slow"};
  for (int t = 0; t < 8; ++t) {
    SCOPED_TRACE(kitTemplateTable[t].name);
    EXPECT_EQ(kitTemplateTable[t].group, t / 2);
    std::vector<std::pair<int, int>> found;
    for (int s = 0; s < 12; ++s)
      for (int b = 0; b < 42; ++b) {
        EXPECT_LE(kitTemplateTable[t].attenuation[s][b], 63);
        if (kitTemplateTable[t].attenuation[s][b] == 0) found.emplace_back(s, b);
      }
    // Cells are found by slot and then by band, so the expected lists must keep that order.
    EXPECT_EQ(found, zeros[t]);
    // Slot 1 is louder than slot 0, and from there each slot's sum must be strictly below the one
    // before.
    EXPECT_GT(slotSum(t, 1), slotSum(t, 0));
    for (int s = 2; s < 12; ++s) EXPECT_LT(slotSum(t, s), slotSum(t, s - 1)) << s;
    // How much of the fall from slot 1 to slot 11 is done by a slot.
    auto done = [t](int s) { return (slotSum(t, 1) - slotSum(t, s)) / (slotSum(t, 1) - slotSum(t, 11)); };
    // done runs from 0 at slot 1 to 1 at slot 11. A fast template has over 0.8 of its fall behind
    // it by slot 4 and a slow one under 0.4; a hold template is under 0.25 at slot 5 but past 0.8
    // by slot 8.
    if (std::string(pace[t]) == "fast") {
      EXPECT_GT(done(4), 0.8);
    } else if (std::string(pace[t]) == "slow") {
      EXPECT_LT(done(4), 0.4);
    } else {
      EXPECT_LT(done(5), 0.25);
      EXPECT_GT(done(8), 0.8);
    }
  }
  // Two cells of the given first and last rows.
  EXPECT_EQ(kitTemplateTable[0].attenuation[0][0], 9);
  EXPECT_EQ(kitTemplateTable[7].attenuation[11][41], 19);
}

TEST(KitTemplates, At44100EachCellIsTheTablesAmplitude) {
  const KitGeometry g = makeKitGeometry(44100, 1, 44100, 1);
  std::vector<double> w0, onset;
  prepareKitTemplates(g, w0, onset);
  const size_t k = g.bands.size(), j = g.slots;
  for (int t = 0; t < 8; ++t) {
    double sum = 0;
    for (size_t i = 0; i < j * k; ++i) sum += w0[t * j * k + i];
    EXPECT_NEAR(sum, 1.0, 1e-12);
    // Preparation adds 1e-12 to each amplitude and then scales the template to sum to 1. The first
    // cell gives that scale back, so the others can be compared with the table.
    const double scale = w0[t * j * k] / (amplitude(t, 0, 0) + 1e-12);
    for (size_t m = 0; m < j; ++m)
      for (size_t b = 0; b < k; ++b)
        EXPECT_NEAR(w0[(t * j + m) * k + b] / scale, amplitude(t, m, b) + 1e-12, 1e-12) << t << " " << m << " " << b;
    // The onset profile of a template is the sum of its first three slots, band by band.
    for (size_t b = 0; b < k; ++b)
      EXPECT_NEAR(onset[t * k + b], w0[(t * j) * k + b] + w0[(t * j + 1) * k + b] + w0[(t * j + 2) * k + b], 1e-18);
  }
}

TEST(KitFactorise, SilenceAndShortInputs) {
  for (const size_t frames : {size_t{30}, size_t{5}}) {  // 5 < J = 12
    // The geometry only supplies bands and slots here; the frame count comes from the loop.
    const KitGeometry g = makeKitGeometry(44100, 1, 1000, 1);
    const size_t k = g.bands.size(), j = g.slots;
    std::vector<float> v(frames * k, 0.0f);
    std::vector<double> w0, onset, h;
    prepareKitTemplates(g, w0, onset);
    std::vector<double> w = w0;
    initialKitActivations(v, frames, k, onset, h);
    // Silence still starts from a small positive activation, yet the factorisation must bring both
    // activations and templates to exactly zero, without a NaN from dividing zero by zero.
    for (const double a : h) EXPECT_EQ(a, 1e-9);
    test::ProgressLog log;
    const Job job = test::makeJob("stemvane-kit", 44100, "", {}, {}, &log);
    factoriseKit(v, frames, k, j, w, w0, h, 2, job);
    for (const double a : h) EXPECT_EQ(a, 0.0);
    for (const double x : w) EXPECT_EQ(x, 0.0);
    // Progress is reported 40 times; the first and last values fit even steps of 0.0175 from 0.1
    // to 0.8.
    ASSERT_EQ(log.values.size(), 40u);
    EXPECT_EQ(log.values.front(), 0.11750000000000001);
    EXPECT_EQ(log.values.back(), 0.8);
  }
}

TEST(KitFactorise, KernelVariantsGiveTheSameBits) {
  const KitGeometry g = makeKitGeometry(44100, 1, 40000, 1);
  std::vector<float> x(g.length);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(std::sin(0.02 * static_cast<double>(i)) * std::exp(-static_cast<double>(i % 5000) / 900));
  const size_t k = g.bands.size();
  std::vector<float> v(g.frames * k);
  analyseKitFrames(g, {x}, 0, g.frames, v);
  std::vector<double> w0, onset, h0;
  prepareKitTemplates(g, w0, onset);
  initialKitActivations(v, g.frames, k, onset, h0);
  const Job job = test::makeJob("stemvane-kit", 44100);
  std::vector<double> results[2];
  for (const char* forced : {"generic", ""}) {
    setenv("ZENT_ENGINE_KERNELS", forced, 1);
    // The variable takes effect through this call, so it must follow setenv and come before the
    // factorisation.
    zent::dsp::selectKernels();
    std::vector<double> w = w0, h = h0;
    factoriseKit(v, g.frames, k, g.slots, w, w0, h, 1, job);
    // Appending the templates lets one comparison cover both outputs.
    h.insert(h.end(), w.begin(), w.end());
    results[*forced ? 0 : 1] = h;
  }
  unsetenv("ZENT_ENGINE_KERNELS");
  // Selects again once the variable is gone, so later tests don't run under a choice made here.
  zent::dsp::selectKernels();
  EXPECT_EQ(results[0], results[1]);
}

TEST(KitResynthesis, BinMapAndMaskEdges) {
  const KitGeometry g = makeKitGeometry(96000, 1, 1000, 1);
  const KitBinMap map = buildKitBinMap(g);
  // No band reaches bin 0, so its total weight is zero and code that divides by the total has to
  // leave out bins outside firstBin to lastBin.
  EXPECT_EQ(map.total[0], 0.0);
  EXPECT_GT(map.firstBin, 0);
  EXPECT_GT(map.total[map.firstBin], 0.0);
  // Bins are 23.4375 Hz apart at this rate, so 22050 Hz falls near bin 941, far below the last
  // bin, 2048.
  EXPECT_LT(map.lastBin, g.bins - 1);  // bands end at 22050 Hz
  EXPECT_LE(map.lastBin * g.binHz, 22050.0 + g.binHz);
  for (int32_t k = map.firstBin; k <= map.lastBin; ++k) {
    double sum = 0;
    for (const auto& [band, weight] : map.pairs[k]) sum += weight;
    EXPECT_DOUBLE_EQ(sum, map.total[k]);
  }
}

}  // namespace
}  // namespace zent::engine::jobs
