// The latency rule and voice rows against hand-worked figures.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/tune/kernel/latency.h"

namespace {

using zent::tune::maxTuneLatency;
using zent::tune::tuneLatency;

// Table rows hold the seven arguments of tuneLatency in call order and the sample count it must
// return, compared exactly. The same figures then serve the upper bound: maxTuneLatency is checked
// against hand sums and against a scan over the voice types. The last test pins the voice rows
// behind those figures and how voiceRow picks one from a fractional or out-of-range type.
struct LatencyCase {
  double mode, type, rate, engine, fast, studio, look, expected;
};

TEST(TuneLatency, FiguresOfEachMode) {
  const LatencyCase cases[] = {
      {0, 0, 48000, 1, 0, 0, 0.09, 275},   // ceil(48000 / 175)
      {0, 4, 48000, 1, 0, 0, 0.09, 1500},  // 48000 / 32
      {1, 0, 48000, 1, 0, 0, 0.09, 550},   // 275 + min(275, 480)
      {1, 4, 48000, 1, 0, 0, 0.09, 1980},  // 1500 + 480
      {1, 4, 48000, 4, 0, 1, 0.09, 6300},  // + 4320 look-ahead
      {1, 4, 48000, 3, 0, 1, 0.09, 1980},  // look-ahead from engine 4 only
      {1, 4, 48000, 4, 0, 0.4, 0.09, 1980},
      {2, 0, 48000, 1, 0, 0, 0.09, 128},   // 4 / 1500 s
      {2, 0, 48000, 6, 0, 0, 0.09, 32},    // 1 / 1500 s
      {2, 0, 48000, 3, 1, 0, 0.09, 32},
      {2, 0, 48000, 3, 0, 0, 0.09, 128},
      {2, 0, 44100, 1, 0, 0, 0.09, 118},   // 117.6 rounds up
      {1.5, 0, 48000, 6, 0, 0, 0.09, 32},  // 1.5 counts as 2
      {NAN, 0, 48000, 1, 0, 0, 0.09, 550}, // NaN counts as 1
      {0, 7, 48000, 1, 0, 0, 0.09, 686},   // type 7 is "Auto": ceil(48000 / 70)
      {0, -1, 48000, 1, 0, 0, 0.09, 275},  // type -1 is 0
      {0, NAN, 48000, 1, 0, 0, 0.09, 275},
      {0, 2.5, 48000, 1, 0, 0, 0.09, 873},  // 2.5 rounds to 3: ceil(48000 / 55)
      {1, 1, 44100, 1, 0, 0, 0.09, 401 + 401}, // ceil(44100 / 110) = 401 < 441
  };
  for (const LatencyCase& c : cases) {
    // The message leaves out fast, studio and look, so the two rows printed as 1 4 48000 4 are
    // told apart by their expected values, 6300 and 1980.
    EXPECT_EQ(tuneLatency(c.mode, c.type, c.rate, c.engine, c.fast, c.studio, c.look), c.expected)
        << c.mode << " " << c.type << " " << c.rate << " " << c.engine;
  }
}

TEST(TuneLatency, LargestLatencyIsAtBassInstrument) {
  EXPECT_EQ(maxTuneLatency(48000), 1500 + 480 + 4320);
  EXPECT_EQ(maxTuneLatency(44100), 1379 + 441 + 3969);
  for (double rate : {8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
    double largest = 0;
    // Mode 1, engine 4 and studio 1 bring in both the rate / 100 part and the look-ahead, so only
    // the type is left to vary over the six rows.
    for (int type = 0; type < 6; ++type) largest = std::max(largest, tuneLatency(1, type, rate, 4, 0, 1, 0.09));
    EXPECT_EQ(maxTuneLatency(rate), largest) << rate;
  }
  EXPECT_EQ(maxTuneLatency(NAN), 0.0);
}

TEST(TuneLatency, VoiceRows) {
  EXPECT_EQ(zent::tune::voiceTypes.size(), 6u);
  EXPECT_STREQ(zent::tune::voiceTypes[4].name, "Bass Instrument");
  EXPECT_EQ(zent::tune::voiceTypes[3].high, 2000.0);
  // 3.6 rounds to 4, whose period is 48000 / 32 = 1500. Infinity falls back to row 0, unlike a
  // finite 99.
  const auto row = zent::tune::voiceRow(3.6, 48000);
  EXPECT_EQ(row.index, 4);
  EXPECT_EQ(row.longestPeriod, 1500);
  EXPECT_EQ(zent::tune::voiceRow(INFINITY, 48000).index, 0);
  EXPECT_EQ(zent::tune::voiceRow(99, 44100).longestPeriod, 630);  // Auto: ceil(44100 / 70)
}

}  // namespace
