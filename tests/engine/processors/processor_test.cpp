// The parameter rule and the interface defaults every processor shares.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/processors/processor.h"

namespace zent::dsp {
namespace {

// Builds tiny processors over fixed parameter tables and checks what the shared base does with
// them. A value goes in through setParameter, is stored as given, and is turned into a usable
// number only when the table is read, by the rule of its kind. The tests therefore look at stored
// values and read values separately. A last test checks the allocation counter on its own.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// These are positions in the table below and must follow its order, as lookups go by index.
enum : int { kGain, kOn, kShape, kUnset, kFromHalf, kExact, kTop };
// The first number is the starting value and the second is what a NaN or infinite value reads as;
// the last two bound the range. They differ for "gain" (0.5 and 0.25) so that a test can tell
// which one was used.
constexpr ParameterSpec kProbeParameters[] = {
    {"gain", 0.5, 0.25, ParameterKind::Continuous, -1.0, 1.0},
    {"on", 1.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"shape", 2.0, 2.0, ParameterKind::Mode, 0.0, 3.0},
    {"unset", kNaN, 7.0, ParameterKind::Mode, 1.0, 10.0},
    {"half", 0.0, 0.0, ParameterKind::SwitchFromHalf, 0.0, 1.0},
    {"exact", 1.0, 1.0, ParameterKind::ExactChoice, 1.0, 2.0},
    {"top", 0.0, 0.0, ParameterKind::ExactTopOrSwitch, 0.0, 3.0},
};

// The smallest processor: a table and the default slots.
class Probe final : public Processor {
 public:
  Probe() : Processor(kProbeParameters) {}
  void prepare(int, double) override {}
  void process(const InputBus*, int, double* const*, int, int) override {}
  int latency() const override { return 0; }
  // Gives write access to the table, which a test needs to clear the changed flag.
  ParameterTable& params() { return table; }
};

TEST(ParameterTable, ReadsEachKindByItsRule) {
  struct Case {
    int index;
    double stored;
    double read;
  };
  // Infinity takes the fallback and is not clamped: "gain" reads 0.25 for it but 1.0 for 5.0. A
  // Switch needs more than 0.5, while SwitchFromHalf is on at 0.5 itself. ExactChoice gives 2 for
  // exactly 2.0 and 1 for the rest. ExactTopOrSwitch gives 3 only for exactly 3.0 and 2 from 1.5
  // up to just below 2.5; anything else is a switch, so 2.7 and 1e9 read 1 and 0.5 reads 0.
  const Case cases[] = {
      {kGain, 0.3, 0.3},    {kGain, 5.0, 1.0},    {kGain, -5.0, -1.0},  {kGain, kNaN, 0.25},
      {kGain, kInf, 0.25},  {kGain, -kInf, 0.25}, {kOn, 0.5, 0.0},      {kOn, 0.5000001, 1.0},
      {kOn, kInf, 0.0},     {kOn, kNaN, 0.0},     {kShape, 1.49, 1.0},  {kShape, 1.5, 2.0},
      {kShape, -0.6, 0.0},  {kShape, 9.0, 3.0},   {kShape, kNaN, 2.0},  {kUnset, kNaN, 7.0},
      {kUnset, -3.0, 1.0},  {kUnset, 2.5, 3.0},   {kUnset, 2.49, 2.0},
      {kFromHalf, 0.5, 1.0}, {kFromHalf, 0.4999999, 0.0}, {kFromHalf, kInf, 0.0}, {kFromHalf, kNaN, 0.0},
      {kExact, 2.0, 2.0},   {kExact, 1.9, 1.0},   {kExact, 2.1, 1.0},   {kExact, kNaN, 1.0},
      {kExact, 3.0, 1.0},   {kExact, 0.0, 1.0},   {kExact, 1.0, 1.0},
      {kTop, 3.0, 3.0},     {kTop, 2.9999, 1.0},  {kTop, 2.7, 1.0},     {kTop, 2.5, 1.0},
      {kTop, 2.49, 2.0},    {kTop, 1.5, 2.0},     {kTop, 1.49, 1.0},    {kTop, 0.5, 0.0},
      {kTop, 0.51, 1.0},    {kTop, 1e9, 1.0},     {kTop, -2.0, 0.0},    {kTop, kNaN, 0.0},
      {kTop, kInf, 0.0},
  };
  for (const Case& c : cases) {
    // A new probe for each row, so no row sees a value stored by an earlier one.
    Probe p;
    p.setParameter(c.index, c.stored);
    EXPECT_EQ(p.params().read(c.index), c.read) << "index " << c.index << " stored " << c.stored;
  }
}

TEST(ParameterTable, StartsAtDefaultsAndChanged) {
  Probe p;
  // The flag is already set before any call to setParameter.
  EXPECT_TRUE(p.parameters().changed);
  EXPECT_EQ(p.parameters().size(), 7);
  EXPECT_EQ(p.parameters().values[kGain], 0.5);
  // Checked with isnan because NaN never compares equal to itself.
  EXPECT_TRUE(std::isnan(p.parameters().values[kUnset]));
  EXPECT_EQ(p.parameters().names[kShape], "shape");
}

TEST(ParameterTable, SetStoresUntouchedAndIgnoresBadIndices) {
  Probe p;
  p.params().changed = false;
  p.setParameter(-1, 3.0);
  // One past the last valid index, which is 6. Neither bad call may store a value or raise the
  // flag.
  p.setParameter(7, 3.0);
  EXPECT_FALSE(p.parameters().changed);
  EXPECT_EQ(p.parameters().values[kGain], 0.5);
  p.setParameter(kGain, 1e9);
  EXPECT_TRUE(p.parameters().changed);
  // Kept far outside the range of -1 to 1, since clamping belongs to the read.
  EXPECT_EQ(p.parameters().values[kGain], 1e9);
}

TEST(ParameterTable, IndexLookupIsExact) {
  Probe p;
  EXPECT_EQ(p.parameterIndex("shape", 5), kShape);
  EXPECT_EQ(p.parameterIndex("Shape", 5), -1);
  // Only "shap" is compared here, so a prefix of a name does not match, and neither does a longer
  // name.
  EXPECT_EQ(p.parameterIndex("shape", 4), -1);
  EXPECT_EQ(p.parameterIndex("shapes", 6), -1);
  EXPECT_EQ(p.parameterIndex("gainX", 4), kGain);  // the name need not be terminated
  EXPECT_EQ(p.parameterIndex("", 0), -1);
}

// A repeated name still gets its own slot, which index 2 can read, but a lookup by name keeps
// finding slot 0.
TEST(ParameterTable, RepeatedNameKeepsTheFirstIndex) {
  ParameterTable t;
  EXPECT_EQ(t.add("a", 1, 1.0), 0);
  EXPECT_EQ(t.add("b", 1, 2.0), 1);
  EXPECT_EQ(t.add("a", 1, 3.0), 2);
  EXPECT_EQ(t.size(), 3);
  EXPECT_EQ(t.indexOf("a", 1), 0);
  EXPECT_EQ(t.read(2), 3.0);
}

TEST(Processor, DefaultSlots) {
  Probe p;
  Probe other;
  double out[4] = {9, 9, 9, 9};
  EXPECT_EQ(p.readMeters(out, 4), 0);
  EXPECT_EQ(p.readMeters(out, 0), 0);
  // With no meters to report, the caller's buffer must stay as it was.
  EXPECT_EQ(out[0], 9);
  EXPECT_FALSE(p.hasMeters());
  EXPECT_FALSE(p.carriesState());
  p.setParameter(kGain, 0.1);
  // The other probe still holds 0.5, so finding 0.1 afterwards shows that neither call copied
  // parameters.
  p.primeFrom(other);
  p.adoptStateFrom(other);
  EXPECT_EQ(p.parameters().values[kGain], 0.1);
}

// The readings of half-way values: a switch on from 0.5, a choice rounded
// half away from zero, a choice on only where it rounds half up to its top.
constexpr ParameterSpec kHalfwayParameters[] = {
    {"link", 1.0, 1.0, ParameterKind::SwitchFromHalf, 0.0, 1.0},
    {"chan", kNaN, 0.0, ParameterKind::RoundHalfAway, -5.0, 5.0},
    {"slope", 0.0, 0.0, ParameterKind::NearestIsHigh, 0.0, 1.0},
};

// Needs no access for writing, because its test only stores through setParameter and reads.
class HalfwayProbe final : public Processor {
 public:
  HalfwayProbe() : Processor(kHalfwayParameters) {}
  void prepare(int, double) override {}
  void process(const InputBus*, int, double* const*, int, int) override {}
  int latency() const override { return 0; }
};

TEST(ParameterTable, ReadsHalfwayValuesByTheirRule) {
  struct Case {
    int index;
    double stored;
    double read;
  };
  // Index 0 is "link", whose fallback of 1 also applies to minus infinity. Index 1 rounds halves
  // outward, so -0.5 gives -1, and then clamps, so 9 gives 5. Index 2 is on from 0.5 up to just
  // below 1.5: 1.5 rounds to 2, which is not the top, and reads 0.
  const Case cases[] = {
      {0, 0.5, 1.0},  {0, 0.4999999, 0.0}, {0, kNaN, 1.0},  {0, -kInf, 1.0}, {1, 1.5, 2.0},  {1, -0.5, -1.0},
      {1, 0.49, 0.0}, {1, -1.5, -2.0},     {1, 2.5, 3.0},   {1, 9.0, 5.0},   {1, kNaN, 0.0},
      {2, 0.5, 1.0},  {2, 1.49, 1.0},      {2, 1.5, 0.0},   {2, 0.49, 0.0},  {2, 2.0, 0.0},
      {2, kInf, 0.0}, {2, -0.5, 0.0},
  };
  for (const Case& c : cases) {
    HalfwayProbe p;
    p.setParameter(c.index, c.stored);
    EXPECT_EQ(p.parameters().read(c.index), c.read) << "index " << c.index << " stored " << c.stored;
  }
}

}  // namespace
}  // namespace zent::dsp

#include <memory>
#include <vector>

#include "tests/support/allocation_counter.h"

namespace zent::test {
namespace {

// The vector object and its 100 integers take one allocation each, and reset frees both, so
// deletes count along with news. The bounds are minimums because a library may allocate more.
TEST(CountAllocations, SeesNewAndDelete) {
  CountAllocations count;
  auto made = std::make_unique<std::vector<int>>(100);
  EXPECT_GE(count.count(), 2);
  made.reset();
  EXPECT_GE(count.count(), 4);
}

}  // namespace
}  // namespace zent::test
