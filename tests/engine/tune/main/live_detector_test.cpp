/*
 * Exercises the live pitch detector with tones, noise and silence and reads back the records it
 * writes, one for each 128 samples at 48 kHz. The fixture stands in for the core: feed stores a
 * sample in the full-rate ring, moves the clock on and steps the detector with both. Records live
 * in a ring of 512 slots addressed by block number, so tests read them through a mask. The
 * detector has to be allocated and given its range before the first sample, which SetUp does and
 * configure repeats for other voice types, modes or engines.
 */
#include "engine/tune/main/live_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tests/support/allocation_counter.h"

namespace zent::tune::main {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// A detector at 48 kHz fed sample by sample, with the full-rate mid ring the
// core would keep.
struct Detector : ::testing::Test {
  LiveDetector d;
  std::vector<double> ring = std::vector<double>(16384, 0.0);
  // One less than the ring size, so the size must remain a power of two and change together with
  // this.
  unsigned mask = 16383;
  double clock = 0;

  void SetUp() override { configure(1, 1, 1); }
  // The settings the parameter decoding gives voice type `type` and mode `mode`.
  static TuneSettings decoded(int type, int mode) {
    std::vector<double> values;
    for (const dsp::ParameterSpec& row : tuneParameterRows()) values.push_back(row.initial);
    values[param::kType] = type;
    values[param::kMode] = mode;
    TuneSettings s;
    DecodedNotes notes;
    DecodedFilters filters;
    decodeParameters(values.data(), mainGeometry(512, 48000), true, 0, s, notes, filters);
    return s;
  }
  void configure(int type, int mode, double engine) {
    d.allocate(mainGeometry(512, 48000));
    d.engine = engine;
    d.voiceType = type;
    d.trackMode = mode;
    d.clarityThreshold = 0.675;
    // These flags are derived from the engine number by hand, so they must be kept in step with
    // it. Going from engine 9 to 10 switches onsetEnabled and neither of the other two.
    d.onsetEnabled = engine >= 10 ? 1 : 0;
    d.engine11Plus = engine >= 11 ? 1 : 0;
    d.engine20Plus = engine >= 20 ? 1 : 0;
    d.setRange(decoded(type, mode));
    clock = 0;
  }
  void feed(double x) {
    ring[static_cast<std::size_t>(clock) & mask] = x;
    // The clock moves on before the step, so the detector sees the number of samples stored so far
    // and the newest one sits at clock - 1.
    clock += 1;
    d.step(x, clock, ring.data(), mask);
  }
  void tone(double frequency, double seconds, double amplitude = 0.5) {
    const long n = std::lround(seconds * 48000);
    // The phase comes from the running clock, not from i, so consecutive calls at one frequency
    // join without a jump.
    for (long i = 0; i < n; ++i) feed(amplitude * std::sin(kTwoPi * frequency * (clock / 48000)));
  }
  void silence(double seconds) {
    for (long i = 0; i < std::lround(seconds * 48000); ++i) feed(0);
  }
  std::size_t last() const { return static_cast<std::size_t>(d.blockCount) & 511; }
};

TEST(DetectorGeometry, SizesFollowTheRate) {
  const auto detectorGeometry = [](double rate) { return mainGeometry(512, rate); };
  // A block is 32 analysis samples, so blocks per second depend on the analysis rate: 375 at 48
  // and 96 kHz, but 250 at 8 kHz, where the 113 quiet blocks become 75.
  struct Case {
    double rate, decimation, antiAliasDelay, fftSizeMax, ringSize, lagBuffer, blocks4ms, floorWindow, quietBlocks;
  } cases[] = {
      {48000, 4, 7, 2048, 2048, 389, 2, 70, 113},
      {44100, 4, 7, 2048, 2048, 359, 1, 65, 103},
      {96000, 8, 13, 2048, 2048, 389, 2, 70, 113},
      {22050, 2, 3, 2048, 2048, 359, 1, 65, 103},
      {8000, 1, 0, 1024, 1024, 264, 1, 47, 75},
  };
  for (const Case& c : cases) {
    const TuneGeometry g = detectorGeometry(c.rate);
    EXPECT_EQ(g.decimation, c.decimation) << c.rate;
    EXPECT_EQ(g.antiAliasDelay, c.antiAliasDelay) << c.rate;
    EXPECT_EQ(g.fftSizeMax, c.fftSizeMax) << c.rate;
    EXPECT_EQ(g.decimatedRingSize, c.ringSize) << c.rate;
    EXPECT_EQ(g.lagBufferLength, c.lagBuffer) << c.rate;
    EXPECT_EQ(g.blockFrames4ms, c.blocks4ms) << c.rate;
    EXPECT_EQ(g.floorWindowBlocks, c.floorWindow) << c.rate;
    EXPECT_EQ(g.quietBlocksNeeded, c.quietBlocks) << c.rate;
  }
  const TuneGeometry g = detectorGeometry(48000);
  EXPECT_EQ(g.blockFrames16ms, 6);
  EXPECT_EQ(g.blockFrames40ms, 15);
  EXPECT_EQ(g.blockFrames150ms, 56);
  EXPECT_EQ(g.blockFrames100ms, 38);
}

TEST_F(Detector, RangeSetsTheWindowAndThePlan) {
  struct Case {
    int type, mode;
    double maxLag, minLag, window, fftSize;
  } cases[] = {
      {1, 1, 112, 11, 336, 512},  // 12000/110 -> 110 + 2; 12000/1000 - 1
      {4, 1, 377, 23, 1131, 2048},
      {0, 2, 71, 7, 142, 256},
      {3, 0, 221, 5, 442, 1024},
  };
  for (const Case& c : cases) {
    // The window is three times the longest lag in the mode 1 rows and twice in the others. The
    // FFT is the smallest power of two that holds window plus longest lag: 336 + 112 = 448 gives
    // 512, and 1131 + 377 = 1508 gives 2048.
    d.setRange(decoded(c.type, c.mode));
    EXPECT_EQ(d.maxLag, c.maxLag) << c.type;
    EXPECT_EQ(d.minLag, c.minLag) << c.type;
    EXPECT_EQ(d.analysisWindow, c.window) << c.type;
    EXPECT_EQ(d.fftSize, c.fftSize) << c.type;
    ASSERT_NE(d.activeFft, nullptr);
    EXPECT_EQ(d.activeFft->size(), c.fftSize) << c.type;
  }
}

TEST_F(Detector, TonesReadWithinFiveCents) {
  struct Case {
    double frequency;
    int type;
  } cases[] = {{32, 4},    {41.2, 4},  {55, 4},    {82.4, 2},  {110, 1},  {196, 1},
               {261.6, 1}, {330, 3},   {523.3, 0}, {880, 0},   {1200, 0}, {1400, 0}};
  for (const Case& c : cases) {
    configure(c.type, 1, 1);
    tone(c.frequency, 0.6);
    for (int back = 0; back < 20; ++back) {
      // Walks back over the twenty newest records. The mask keeps the slot right even where the
      // subtraction crosses the start of the ring.
      const std::size_t s = (static_cast<std::size_t>(d.blockCount) - static_cast<std::size_t>(back)) & 511;
      ASSERT_EQ(d.blockVoiced[s], 1) << c.frequency;
      // The record stores the period in full-rate samples, so 196 Hz should read about 244.9. Five
      // cents is roughly 0.3 percent.
      const double cents = 1200 * std::log2(48000 / d.blockPeriod[s] / c.frequency);
      EXPECT_LT(std::fabs(cents), 5) << c.frequency << " Hz read " << 48000 / d.blockPeriod[s];
      EXPECT_GT(d.blockClarity[s], 0.9) << c.frequency;
      EXPECT_EQ(d.blockClass[s], 0);
    }
  }
}

TEST_F(Detector, SilenceGivesEmptyUnvoicedRecords) {
  silence(0.2);
  EXPECT_EQ(d.blockCount, 0.2 * 48000 / 128);
  EXPECT_EQ(d.voicedState, 0);
  // Block numbers start at 1, and 0.2 seconds make 75 blocks. The tag holds the block number
  // itself, which tells records sharing a slot apart.
  for (std::size_t s = 1; s <= 75; ++s) {
    EXPECT_EQ(d.blockTag[s], static_cast<double>(s));
    EXPECT_EQ(d.blockVoiced[s], 0);
    EXPECT_EQ(d.blockClarity[s], 0);
    EXPECT_EQ(d.blockClass[s], 0);
    EXPECT_EQ(d.blockPeriod[s], 0);
  }
}

TEST_F(Detector, OneUnpitchedBlockKeepsTheRecordVoicedTheSecondEndsIt) {
  tone(220, 0.3);
  ASSERT_EQ(d.voicedState, 1);
  // The tone ends in the middle of a block: 14400 samples are 112.5 blocks. The analysis window of
  // 336 lags spans 1344 full-rate samples, over ten blocks, so the first records after the tone
  // still see it.
  const double firstAfter = d.blockCount + 1;
  silence(0.2);
  // Walk the records after the tone: pitched ones (clarity at the
  // threshold) stay voiced; then exactly one unpitched record is still
  // voiced, carrying the last lag, and the next is unvoiced.
  double lastPitchedPeriod = 0;
  int held = 0;
  bool ended = false;
  for (double b = firstAfter; b <= d.blockCount && !ended; b += 1) {
    const std::size_t s = static_cast<std::size_t>(b) & 511;
    // Both pitched and held records are flagged voiced, so the clarity tells them apart. Once a
    // record has been held, later ones no longer count as pitched, which makes a second held
    // record raise the count and fail the test.
    const bool pitched = d.blockClarity[s] >= 0.675 && d.blockVoiced[s] == 1 && held == 0;
    if (pitched && d.blockPeriod[s] > 0) {
      lastPitchedPeriod = d.blockPeriod[s];
    } else if (d.blockVoiced[s] == 1) {
      ++held;
      EXPECT_EQ(d.blockPeriod[s], lastPitchedPeriod);
    } else {
      ended = true;
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(held, 1);
}

TEST_F(Detector, WhiteNoiseIsHiss) {
  // The fixed seed repeats the noise on each run, though the standard leaves the distribution's
  // mapping to the library, so the samples may differ between libraries.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> uniform(-0.3, 0.3);
  for (int i = 0; i < 24000; ++i) feed(uniform(random));
  EXPECT_EQ(d.voicedState, 0);
  EXPECT_EQ(d.blockVoiced[last()], 0);
  EXPECT_EQ(d.blockClass[last()], 1);
}

TEST_F(Detector, OnsetAfterAShortGapFromEngineTen) {
  for (double engine : {9.0, 10.0}) {
    configure(1, 1, engine);
    tone(220, 0.3);
    // The gap is 960 samples, 7.5 blocks.
    silence(0.02);
    const double back = clock;
    tone(220, 0.1);
    if (engine < 10) {
      // The value -1e9 means that no onset has been seen, and engine 9 must leave it there.
      EXPECT_EQ(d.lastOnsetBlock, -1e9);
      continue;
    }
    EXPECT_GE(d.lastOnsetTime, back);
    // The onset may be placed no earlier than the return of the tone at sample 15360 and no more
    // than 1440 samples after it.
    EXPECT_LE(d.lastOnsetTime, back + 0.03 * 48000);
  }
}

TEST_F(Detector, LookUpOfABlockNotAnalysedYet) {
  d.queryTime = 10000;
  // ((10000 + 1 + 7) / 4 + 336 / 2 - 0.5) / 32 - 1 = 82.42 -> block 82.
  EXPECT_EQ(d.readBlockRecord(), 0);
  EXPECT_EQ(d.blockReady, 0);
  // The due time is 10624 samples, which tells the caller when to ask again; until then the query
  // must read as unvoiced.
  EXPECT_EQ(d.blockDueTime, 128 * 83);
  EXPECT_EQ(d.queryVoiced, 0);
  // These 12000 samples carry the clock past the due time, so the same query now finds its record.
  tone(220, 0.25);  // 93 blocks
  d.queryTime = 10000;
  d.readBlockRecord();
  EXPECT_EQ(d.blockReady, 1);
  EXPECT_EQ(d.queryVoiced, 1);
  EXPECT_NEAR(48000 / d.queryPeriod, 220, 1);
}

TEST_F(Detector, StepsDoNotAllocate) {
  // A short tone runs before the counter starts, so the count covers steady operation: voiced
  // blocks, the fall into silence and a record look-up.
  tone(220, 0.05);
  const zent::test::CountAllocations count;
  tone(220, 0.2);
  silence(0.1);
  d.queryTime = 5000;
  d.readBlockRecord();
  EXPECT_EQ(count.count(), 0);
}

}  // namespace
}  // namespace zent::tune::main
