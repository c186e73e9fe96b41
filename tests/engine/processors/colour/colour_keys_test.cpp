// What every colour key shares: a memory failure in prepare reaches the
// caller, and the processor stays silent afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/processors/registry.h"
#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

TEST(ColourKeys, MemoryExhaustionInPrepareReachesTheCallerAndLeavesSilence) {
  for (const std::string key : {"zent-sat2", "zent-color", "zent-color-bands", "zent-crush"}) {
    SCOPED_TRACE(key);
    auto p = dsp::createProcessor(key.data(), key.size());
    EXPECT_TRUE(prepareFailsForLackOfMemory(*p));
    const int on = p->parameterIndex("on", 2);
    if (on >= 0) p->setParameter(on, 1);  // a key that is off by default would pass its input
    const std::vector<double> x = noise(12, 1.0, 256);
    EXPECT_EQ(runBlocks(*p, {{x, x}}, 256, 128).out[0], std::vector<double>(256, 0.0));
  }
}

}  // namespace
}  // namespace zent::test
