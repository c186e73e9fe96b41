// The processors with a SnapshotMeters set publish an overdue one when a
// parameter is stored between blocks, once, and nothing when none is
// overdue: each of them, through the one publisher of MeteredProcessor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

struct Metered {
  const char* key;
  std::vector<Param> params;
  int values;  // size of the set
};

const Metered kMetered[] = {
    {"zent-deess", {}, 2},
    {"zent-comp", {}, 4},
    {"zent-limiter", {}, 3},
    {"zent-clipper", {{"drive", 12}}, 1},
    {"zent-generator", {{"wave", 5}}, 1},
    {"zent-width", {}, 1},
    {"zent-imager", {}, 5},
    {"zent-smooth", {}, 3},
    {"zent-pre", {}, 4},
    {"zent-pre-prime", {}, 6},
    {"zent-gate", {}, 3},
    {"zent-rider", {}, 3},
    {"zent-trans", {}, 2},
    {"zent-fet-cell", {}, 4},
    {"zent-mb", {}, 7},
    {"zent-vocal-air", {}, 2},
    {"zent-air-prime", {}, 3},
};

TEST(MeteredProcessors, StoringAParameterPublishesAnOverdueSetOnce) {
  // 2500 samples in blocks of 500: past the 2400-sample period, but never on
  // the 128-sample grid, so no block published one.
  const std::vector<double> x = sine(1000, 0.5, 2500);
  for (const Metered& m : kMetered) {
    SCOPED_TRACE(m.key);
    auto p = makePrepared(m.key, m.params, 512);
    ASSERT_TRUE(p->hasMeters());
    const std::string name = p->parameters().names[0];
    const double value = p->parameters().values[0];
    // Nothing is overdue right after prepare.
    setParam(*p, name, value);
    double set[32];
    EXPECT_EQ(p->readMeters(set, 32), 0);

    const Blocks run = runBlocks(*p, {{x, x}}, 2500, 500);
    EXPECT_TRUE(run.meters.empty());
    setParam(*p, name, value);
    EXPECT_EQ(p->readMeters(set, 32), m.values);
    EXPECT_EQ(p->readMeters(set, 32), 0);
    setParam(*p, name, value);  // published: no longer overdue
    EXPECT_EQ(p->readMeters(set, 32), 0);
  }
}

}  // namespace
}  // namespace zent::test
