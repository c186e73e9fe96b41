// Prepare's sizes and steps of "zent-tune" at the common rates, worked by
// hand from the rate and block size.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "engine/tune/main/geometry.h"

namespace zent::tune::main {
namespace {

TEST(TuneGeometry, At48kHzBlock512) {
  const TuneGeometry g = mainGeometry(512, 48000);
  EXPECT_EQ(g.maxBlock, 512);
  // Dividing the rate by 4 gives the 12000 Hz analysis rate, and lags measured there are
  // multiplied by 4 to get full-rate samples.
  EXPECT_EQ(g.decimation, 4);
  EXPECT_EQ(g.analysisRate, 12000);
  EXPECT_EQ(g.maxModeOneLatency, 1980);
  EXPECT_EQ(g.delayRingSize, 16384);
  EXPECT_DOUBLE_EQ(g.maxStudioLook, 7380.0 / 48000);
  EXPECT_EQ(g.workRingSize, 16384);
  EXPECT_EQ(g.spanMin, 64);
  EXPECT_EQ(g.spanMax, 480);
  EXPECT_EQ(g.spanCap, 3008);
  // Durations become counts of 128-sample blocks, 375 a second, rounded to the nearest with halves
  // going up: 4 ms is 1.5 and gives 2, 150 ms is 56.25 and gives 56, 100 ms is 37.5 and gives 38.
  EXPECT_EQ(g.blockFrames4ms, 2);
  EXPECT_EQ(g.blockFrames16ms, 6);
  EXPECT_EQ(g.blockFrames40ms, 15);
  EXPECT_EQ(g.blockFrames150ms, 56);
  EXPECT_EQ(g.blockFrames100ms, 38);
  EXPECT_EQ(g.firHalfA, 24);
  EXPECT_EQ(g.firHalfB, 20);
  EXPECT_EQ(g.firHalfC, 72);
  EXPECT_EQ(g.firWorkLength, 272);
  EXPECT_EQ(g.markRingSize, 4096);
  EXPECT_EQ(g.edgeMin, 12);
  EXPECT_EQ(g.span125us, 6);
  EXPECT_EQ(g.span500us, 24);
  EXPECT_EQ(g.span1ms, 48);
  EXPECT_EQ(g.span20ms, 960);
  EXPECT_EQ(g.span30ms, 1440);
  EXPECT_EQ(g.span4ms, 192);
  EXPECT_EQ(g.span1kHz12, 92);
  EXPECT_EQ(g.antiAliasCorner, 3000);
  EXPECT_EQ(g.antiAliasDelay, 7);
  EXPECT_EQ(g.fftSizeMax, 2048);
  EXPECT_EQ(g.decimatedRingSize, 2048);
  // This is 11 entries more than the longest lag of 378, which is 12000 / 32 + 3.
  EXPECT_EQ(g.lagBufferLength, 389);
  EXPECT_EQ(g.frameHop, 64);
  // With a hop of 64 samples there are 750 frames a second, rounded as the blocks are: 120 ms is
  // 90 frames, 35 ms is 26.25 and gives 26, 150 ms is 112.5 and gives 113.
  EXPECT_EQ(g.frames120ms, 90);
  EXPECT_EQ(g.frames8ms, 6);
  EXPECT_EQ(g.frames20msA, 15);
  EXPECT_EQ(g.frames20msB, 15);
  EXPECT_EQ(g.frames35ms, 26);
  EXPECT_EQ(g.frames50ms, 38);
  EXPECT_EQ(g.frames40msA, 30);
  EXPECT_EQ(g.frames40msC, 30);
  EXPECT_EQ(g.frames150ms, 113);
  EXPECT_EQ(g.frames15ms, 11);
  EXPECT_EQ(g.frames135ms, 101);
  EXPECT_EQ(g.frames45ms, 34);
  EXPECT_EQ(g.frames40msMin6, 30);
  // The periods are counted in frames: 163 frames last about 217 ms, a vibrato near 4.6 Hz, and
  // 100 frames last 133 ms, or 7.5 Hz.
  EXPECT_EQ(g.vibratoPeriods, (std::array<int, 8>{163, 152, 142, 132, 123, 115, 107, 100}));
  // The first eight entries repeat the shorter list and the five slower periods follow, so the
  // list as a whole is not sorted. The longest, 231, must fit the history length below.
  EXPECT_EQ(g.vibratoPeriods13,
            (std::array<int, 13>{163, 152, 142, 132, 123, 115, 107, 100, 231, 216, 201, 187, 175}));
  EXPECT_EQ(g.vibratoHistoryLength, 234);
  EXPECT_EQ(g.slowPeriod, 203);
  EXPECT_EQ(g.slowHistoryLength, 205);
  // The warm-up is as long as the delay ring, here and at 96 kHz.
  EXPECT_EQ(g.warmupSamples, 16384);
  EXPECT_EQ(g.span2_5ms, 120);
  EXPECT_EQ(g.analysisDelay, 1296);
  EXPECT_EQ(g.floorWindowBlocks, 70);
  EXPECT_EQ(g.quietBlocksNeeded, 113);
  EXPECT_DOUBLE_EQ(g.windowSpan, 576);
  EXPECT_EQ(g.alignLimit, 1);
  EXPECT_DOUBLE_EQ(g.inv2_5ms, 1.0 / 120);
  EXPECT_NEAR(g.energyCoef, 0.0104167, 1e-7);
  EXPECT_NEAR(g.coef100ms, 0.000208312, 1e-9);
  EXPECT_NEAR(g.frameDecay20ms, 0.935507, 1e-6);
  // This is 1 - e^(-64 / 12000), a time constant of a quarter second stepped once per frame.
  EXPECT_NEAR(g.slowCoef, 0.00531914, 1e-8);
  EXPECT_NEAR(g.frameConst83, 250.0 / 3, 1e-12);
  // One-pole steps: 1 - e^(-1 / (tau rate)) per sample, with the frame hop per frame.
  EXPECT_NEAR(g.sampleCoef3ms, 1 - std::exp(-1 / 144.0), 1e-15);
  EXPECT_NEAR(g.frameCoef12ms, 1 - std::exp(-64 / 576.0), 1e-15);
  EXPECT_NEAR(g.frameCoef500ms, 1 - std::exp(-2 * 64 / 48000.0), 1e-15);
  // Unlike the coefficients above, this is the factor that is kept per 128-sample block, not the
  // share that is replaced.
  EXPECT_NEAR(g.blockDecay1s, std::exp(-128 / 48000.0), 1e-15);
}

// The grain scratch holds the longest grain: 2.5 periods of the longest mark
// each side; a mark carries at most twice the slowest voice's longest lag
// (period over two cycles), widened by the tracker's tolerances.
TEST(TuneGeometry, GrainBuffersHoldTheLongestGrain) {
  struct Case {
    double rate;
    double longestLag;  // ceil(analysisRate / 32) + 3, analysis samples
  };
  for (const Case c : {Case{48000, 378}, Case{44100, 348}, Case{96000, 378}, Case{8000, 253}}) {
    SCOPED_TRACE(c.rate);
    const TuneGeometry g = mainGeometry(128, c.rate);
    // At 48 kHz the lag of 378 is 1512 full-rate samples; divided by 0.97 and multiplied by 26 /
    // 24 it is 1688.7, rounded up to 1689, plus 2 is 1691, and doubled is 3382.
    const double mark = 2 * (std::ceil(c.longestLag * g.decimation / 0.97 * 26 / 24) + 2);
    EXPECT_EQ(g.longestMarkPeriod, mark);
    EXPECT_GE(g.grainBufferLength, 2 * std::ceil(2.5 * mark) + 1 + 8);
    EXPECT_GE(g.grainBufferLength, 5 * std::ceil(c.rate / 32) + 8);  // never below the plain size
  }
  EXPECT_EQ(mainGeometry(128, 48000).grainBufferLength, 2 * std::ceil(2.5 * 3382) + 1 + 8);
}

TEST(TuneGeometry, OtherRates) {
  const TuneGeometry g44 = mainGeometry(512, 44100);
  EXPECT_EQ(g44.decimation, 4);
  EXPECT_EQ(g44.analysisRate, 11025);
  EXPECT_EQ(g44.maxModeOneLatency, 1820);
  EXPECT_EQ(g44.delayRingSize, 16384);
  EXPECT_NEAR(g44.maxStudioLook, 0.18195, 1e-5);
  EXPECT_EQ(g44.spanMin, 59);
  EXPECT_EQ(g44.spanMax, 441);
  // At 44.1 kHz 4 ms is only 1.38 blocks, so it rounds to 1 where 48 kHz gives 2.
  EXPECT_EQ(g44.blockFrames4ms, 1);
  EXPECT_EQ(g44.firHalfA, 22);
  EXPECT_EQ(g44.firHalfB, 18);
  EXPECT_EQ(g44.firHalfC, 66);
  EXPECT_EQ(g44.frameHop, 64);
  EXPECT_EQ(g44.fftSizeMax, 2048);
  // The corner is a quarter of the analysis rate, 11025 / 4 here and 12000 / 4 at 48 and 96 kHz.
  EXPECT_EQ(g44.antiAliasCorner, 2756.25);
  EXPECT_EQ(g44.vibratoPeriods, (std::array<int, 8>{150, 140, 130, 121, 113, 106, 99, 92}));

  const TuneGeometry g96 = mainGeometry(512, 96000);
  EXPECT_EQ(g96.decimation, 8);
  EXPECT_EQ(g96.analysisRate, 12000);
  EXPECT_EQ(g96.delayRingSize, 32768);
  // The hop is 16 analysis samples, so it scales with the decimation: 128 at 8, 64 at 4, 32 at 2
  // and 16 at 1.
  EXPECT_EQ(g96.frameHop, 128);
  EXPECT_EQ(g96.antiAliasDelay, 13);
  EXPECT_EQ(g96.firHalfA, 48);
  EXPECT_EQ(g96.warmupSamples, 32768);
  EXPECT_EQ(g96.antiAliasCorner, 3000);
  // Every frame count equals the 48 kHz one.
  const TuneGeometry g48 = mainGeometry(512, 48000);
  EXPECT_EQ(g96.frames120ms, g48.frames120ms);
  EXPECT_EQ(g96.frames135ms, g48.frames135ms);
  EXPECT_EQ(g96.vibratoPeriods13, g48.vibratoPeriods13);

  const TuneGeometry g22 = mainGeometry(512, 22050);
  EXPECT_EQ(g22.decimation, 2);
  EXPECT_EQ(g22.frameHop, 32);
  EXPECT_EQ(g22.antiAliasDelay, 3);
  EXPECT_EQ(g22.delayRingSize, 8192);

  const TuneGeometry g8 = mainGeometry(512, 8000);
  EXPECT_EQ(g8.decimation, 1);
  EXPECT_EQ(g8.antiAliasDelay, 0);
  EXPECT_EQ(g8.antiAliasCorner, 2000);
  EXPECT_EQ(g8.frameHop, 16);
  EXPECT_EQ(g8.fftSizeMax, 1024);
  EXPECT_EQ(g8.firHalfB, 2);
  EXPECT_EQ(g8.spanMin, 16);
}

TEST(TuneGeometry, BlockSizes) {
  // Block sizes below 128 are raised to 128.
  EXPECT_EQ(mainGeometry(64, 48000).maxBlock, 128);
  EXPECT_EQ(mainGeometry(1, 48000).maxBlock, 128);
  const TuneGeometry big = mainGeometry(4096, 48000);
  EXPECT_EQ(big.maxBlock, 4096);
  // Whole blocks of 4096 reach a comb delay of up to 4096 + 12 + 2 samples
  // plus a period: the short rings double.
  EXPECT_EQ(big.markRingSize, 8192);
  // The sum is 4096 + 14 + 3382 = 7492, which needs the next power of two. For blocks of 512 it is
  // 3908, so 4096 still holds it.
  EXPECT_GE(big.markRingSize, 4096 + 12 + 2 + big.longestMarkPeriod);
  for (int frames : {1, 128, 512}) EXPECT_EQ(mainGeometry(frames, 48000).markRingSize, 4096) << frames;
  EXPECT_EQ(mainGeometry(128, 44100).markRingSize, 4096);
  // At 96 kHz the longest mark alone is 6760 samples, so even short blocks need the larger ring.
  EXPECT_EQ(mainGeometry(128, 96000).markRingSize, 8192);
}

TEST(TuneGeometry, UsableSetups) {
  struct Case {
    int frames;
    double rate;
    bool usable;
  };
  constexpr double kInf = INFINITY;
  // The rate must be finite and above 960, with at least one frame. NaN needs its own case because
  // ordinary comparisons with it are false, so a check that only rejects rates that are too low
  // would let it through.
  for (const Case c : {Case{128, 48000, true}, Case{1, 961, true}, Case{128, 960, false}, Case{128, 0, false},
                       Case{128, -48000, false}, Case{128, NAN, false}, Case{128, kInf, false},
                       Case{0, 48000, false}, Case{-5, 48000, false}}) {
    EXPECT_EQ(usableSetup(c.frames, c.rate), c.usable) << c.frames << " " << c.rate;
  }
  // The lowest usable rate still has one FFT plan of 256 points.
  EXPECT_EQ(mainGeometry(128, 961).fftSizeMax, 256);
}

// A piece ends at the next multiple of 128 on the clock or at the end of the request, whichever
// comes first. Clock 1000 is 104 past a multiple, so the first piece is 24 and whole pieces follow
// until 20 samples remain. The last case starts at 3221225472, beyond a signed 32-bit integer.
TEST(TuneGeometry, PiecesEndOnMultiplesOf128) {
  struct Case {
    double clock;
    int frames;
    std::vector<int> pieces;
  };
  const Case cases[] = {
      {1000, 300, {24, 128, 128, 20}},
      {0, 300, {128, 128, 44}},
      {1024, 128, {128}},
      {1023, 2, {1, 1}},
      {5, 100, {100}},
      {3.0 * (1 << 30), 129, {128, 1}},
  };
  for (const Case& c : cases) {
    std::vector<int> pieces;
    double clock = c.clock;
    // Only the returned length advances the loop, so each piece must be at least one sample long
    // for it to end.
    for (int offset = 0; offset < c.frames;) {
      const int n = alignedPieceLength(clock, c.frames - offset);
      pieces.push_back(n);
      offset += n;
      clock += n;
    }
    EXPECT_EQ(pieces, c.pieces) << c.clock;
  }
}

}  // namespace
}  // namespace zent::tune::main
