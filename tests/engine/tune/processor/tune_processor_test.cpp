/*
 * Checks when a TuneProcessor takes meter readings, how it queues them for a reader, and the
 * filter sections used beside it. A small subclass feeds frame counts to the meter clock; once the
 * interval has passed, a block ending on a 128-sample boundary, or a parameter change, asks
 * buildMeter for a record. Accepted records enter a ring of eight, from which readMeters takes the
 * oldest first, while statusBlock shows the latest. The filter tests compare coefficients with
 * their formulas and run a section directly.
 */
#include "engine/tune/processor/tune_processor.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/foundations/maths/maths.h"
#include "engine/tune/processor/tune_biquad.h"
#include "tests/support/allocation_counter.h"

namespace zent::tune {
namespace {

// A single entry, so index 0 is the one valid parameter; the wide range leaves room for the values
// the tests set.
constexpr dsp::ParameterSpec kSpecs[] = {
    {"a", 0, 0, dsp::ParameterKind::Continuous, -1e300, 1e300},
};

// Publishes a record numbered by its attempt (value 0 = number, value 1 =
// 100 + number) whenever an attempt reaches it.
class Probe : public TuneProcessor {
 public:
  Probe() : TuneProcessor(kSpecs) {}
  void prepare(int, double) override { restartMeterClock(); }
  // Only the frame count matters here, which is why the tests can pass null buses and outputs.
  void process(const dsp::InputBus*, int, double* const*, int, int frames) override { finishMeterBlock(frames); }
  int latency() const override { return 0; }
  void resetDetector() override {}
  const double* historyBuffer(int* count) const override {
    *count = 0;
    return nullptr;
  }
  int attempts = 0;
  bool decline = false;

 protected:
  bool buildMeter(MeterRecord& record) override {
    // Counted before the decision to decline, so a declined attempt uses up a number as well.
    ++attempts;
    record.values[0] = attempts;
    record.values[1] = 100 + attempts;
    return !decline;
  }
};

// Publication n (from 1) carries n in value 0 when every attempt publishes.
void publish(Probe& p, int n) {
  // 18 blocks give 2304 samples, short of the 2400-sample interval; the 19th gives 2432 and is
  // also on a boundary.
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < 19; ++k) p.process(nullptr, 0, nullptr, 0, 128);  // 2432 samples, one attempt on the last
  }
}

TEST(TuneMeterRing, ReadingANewProcessorGivesNothing) {
  Probe p;
  double out[32];
  EXPECT_EQ(p.readMeters(out, 32), 0);
  EXPECT_EQ(p.counter(), 0u);
  const MeterRecord fresh;
  EXPECT_EQ(p.statusBlock()->values, fresh.values);
  EXPECT_EQ(p.statusBlock()->count, 8);
  EXPECT_EQ(fresh.values[2], -1);
  EXPECT_EQ(fresh.values[5], -1);
  // Index 8 lies past the count of 8, so a read, which hands out values 0 to 7, does not deliver
  // it.
  EXPECT_EQ(fresh.values[8], 1);
}

TEST(TuneMeterRing, NinePublicationsKeepTheLastEight) {
  Probe p;
  publish(p, 9);
  EXPECT_EQ(p.counter(), 9u);
  EXPECT_EQ(p.statusBlock()->values[0], 9);
  double out[32];
  // The ninth record pushed out the first, so reading starts at 2. Reads empty the ring but leave
  // the publication counter alone.
  for (int expected = 2; expected <= 9; ++expected) {
    ASSERT_EQ(p.readMeters(out, 32), 8);
    EXPECT_EQ(out[0], expected);
    EXPECT_EQ(out[1], 100 + expected);
  }
  EXPECT_EQ(p.readMeters(out, 32), 0);
  EXPECT_EQ(p.counter(), 9u);
}

TEST(TuneMeterRing, ShortReadsConsumeTheWholeRecord) {
  Probe p;
  publish(p, 3);
  double out[4] = {-7, -7, -7, -7};
  EXPECT_EQ(p.readMeters(out, 3), 3);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 101);
  // The probe fills only values 0 and 1, so this is the default of a fresh record; out[3] lies
  // beyond the requested three and stays as it was.
  EXPECT_EQ(out[2], -1);
  EXPECT_EQ(out[3], -7);
  out[0] = -7;
  EXPECT_EQ(p.readMeters(out, 0), 0);
  EXPECT_EQ(out[0], -7);
  EXPECT_EQ(p.readMeters(out, -5), 0);  // the third record is consumed too
  EXPECT_EQ(p.readMeters(out, 3), 0);
}

TEST(TuneMeterRing, DeclinedReadingsAreNotCounted) {
  Probe p;
  p.decline = true;
  publish(p, 2);
  // Two attempts in 38 blocks show that a declined one restarts the interval too; otherwise every
  // block from the 19th on would try again.
  EXPECT_EQ(p.attempts, 2);
  EXPECT_EQ(p.counter(), 0u);
  double out[32];
  EXPECT_EQ(p.readMeters(out, 32), 0);
}

TEST(TuneMeterRing, HundredFrameBlocksAttemptOnlyOnTheBoundary) {
  // The phase runs 100, 72, 44, 16, 116, ... and reaches 0 on every 32nd
  // block; by then 3200 samples have passed, so every such attempt publishes.
  Probe p;
  std::vector<int> publishedAt;
  for (int block = 1; block <= 96; ++block) {
    const uint64_t before = p.counter();
    p.process(nullptr, 0, nullptr, 0, 100);
    if (p.counter() != before) publishedAt.push_back(block);
  }
  EXPECT_EQ(publishedAt, (std::vector<int>{32, 64, 96}));
  EXPECT_EQ(p.attempts, 3);
}

TEST(TuneMeterRing, EveryBlockOf128IsABoundaryButTheIntervalHolds) {
  Probe p;
  std::vector<int> publishedAt;
  for (int block = 1; block <= 40; ++block) {
    const uint64_t before = p.counter();
    p.process(nullptr, 0, nullptr, 0, 128);
    if (p.counter() != before) publishedAt.push_back(block);
  }
  EXPECT_EQ(publishedAt, (std::vector<int>{19, 38}));  // 2432 and 2432 samples later
}

TEST(TuneMeterRing, AParameterChangeOffTheBoundaryPublishesADueReading) {
  Probe p;
  p.process(nullptr, 0, nullptr, 0, 2500);  // phase 68: no attempt
  EXPECT_EQ(p.attempts, 0);
  p.setParameter(0, 1);
  // A parameter change looks at the interval alone, not at the phase: 2500 samples have passed, so
  // the reading is due.
  EXPECT_EQ(p.counter(), 1u);
  EXPECT_EQ(p.parameters().values[0], 1);
  p.setParameter(0, 2);  // the interval starts again
  EXPECT_EQ(p.counter(), 1u);
  p.setParameter(5, 2);  // outside the table: ignored, the table stays unchanged
  EXPECT_EQ(p.parameters().values[0], 2);
}

TEST(TuneMeterRing, PrepareRestartsTheClockButKeepsTheRing) {
  Probe p;
  publish(p, 2);
  p.process(nullptr, 0, nullptr, 0, 2000);
  p.prepare(128, 48000);
  p.process(nullptr, 0, nullptr, 0, 128 * 18);  // 2304 < 2400 since prepare
  EXPECT_EQ(p.counter(), 2u);
  double out[32];
  // Both records published before prepare are still unread, so the oldest, number 1, comes first.
  ASSERT_EQ(p.readMeters(out, 32), 8);
  EXPECT_EQ(out[0], 1);
}

TEST(TuneMeterRing, NoCallAllocates) {
  Probe p;
  double out[32];
  // Counting starts after the probe exists, so its construction is left out. Ten publications also
  // cover overwriting in the full ring.
  test::CountAllocations count;
  publish(p, 10);
  while (p.readMeters(out, 32) > 0) {
  }
  p.setParameter(0, 3);
  EXPECT_EQ(count.count(), 0);
}

// The fourth-order low-pass ahead of the decimation at 48 kHz (3000 Hz),
// worked by hand from the section formulas in long double.
TEST(TuneBiquad, SectionsFollowTheCookbookForms) {
  const long double pi = 3.141592653589793238462643383279502884L;
  const long double w = 2 * pi * 3000 / 48000;
  for (double d : kButterworth4) {
    // d stands where the usual form has 2Q. Here w is pi/8, so c is about 0.924.
    const long double alpha = std::sin(w) / d, c = std::cos(w), a0 = 1 + alpha;
    const BiquadCoeffs low = tuneLowpass(3000, 48000, d);
    // The tolerance is below two steps of a double between 1 and 2 (2.2e-16 each).
    EXPECT_NEAR(low.b0, static_cast<double>((1 - c) / 2 / a0), 4e-16);
    EXPECT_NEAR(low.b1, static_cast<double>((1 - c) / a0), 4e-16);
    EXPECT_EQ(low.b2, low.b0);
    EXPECT_NEAR(low.a1, static_cast<double>(-2 * c / a0), 4e-16);
    EXPECT_NEAR(low.a2, static_cast<double>((1 - alpha) / a0), 4e-16);
    const BiquadCoeffs high = tuneHighpass(3000, 48000, d);
    EXPECT_NEAR(high.b0, static_cast<double>((1 + c) / 2 / a0), 4e-16);
    EXPECT_NEAR(high.b1, static_cast<double>(-(1 + c) / a0), 4e-16);
    // Both kinds share the denominator, so these must match exactly.
    EXPECT_EQ(high.a1, low.a1);
    EXPECT_EQ(high.a2, low.a2);
  }
}

TEST(TuneBiquad, LowpassPassesDcAndFlushesTinyStates) {
  const BiquadCoeffs c = tuneLowpass(3000, 48000, kButterworth2);
  double s[2] = {0, 0};
  double y = 0;
  // The low-pass coefficients give b0 + b1 + b2 = 1 + a1 + a2, a gain of 1 for a constant, which
  // the output approaches once the transient has died away.
  for (int i = 0; i < 2000; ++i) y = runSection(c, s, 1.0);
  EXPECT_NEAR(y, 1.0, 1e-12);
  double tiny[2] = {1e-31, -1e-31};
  flushSection(tiny);
  EXPECT_EQ(tiny[0], 0);
  EXPECT_EQ(tiny[1], 0);
  // The pair is cleared only when both states are tiny: 1e-29 is large enough to keep its
  // neighbour too.
  double mixed[2] = {1e-31, 1e-29};
  flushSection(mixed);
  EXPECT_EQ(mixed[0], 1e-31);
}

}  // namespace
}  // namespace zent::tune
