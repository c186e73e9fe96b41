// What every colour key shares: a memory failure in prepare reaches the
// caller, and the processor stays silent afterwards; loud input at low and
// high rates stays finite.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "engine/registry/registry.h"
#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

TEST(ColourKeys, MemoryExhaustionInPrepareReachesTheCallerAndLeavesSilence) {
  for (const std::string key : {"zent-sat2", "zent-color", "zent-color-bands", "zent-crush", "zent-tape", "zent-tape2", "zent-console", "zent-console-2"}) {
    SCOPED_TRACE(key);
    auto p = dsp::createProcessor(key.data(), key.size());
    EXPECT_TRUE(prepareFailsForLackOfMemory(*p));
    // The second argument is the length of the name. A negative index means the key has no such
    // switch, and it is then tested as it is.
    const int on = p->parameterIndex("on", 2);
    if (on >= 0) p->setParameter(on, 1);  // a key that is off by default would pass its input
    // Full-scale noise makes the exact comparison with zeros meaningful: input that leaked
    // through, even scaled down, would show.
    const std::vector<double> x = noise(12, 1.0, 256);
    EXPECT_EQ(runBlocks(*p, {{x, x}}, 256, 128).out[0], std::vector<double>(256, 0.0));
  }
}

TEST(ColourKeys, LoudInputAtLowAndHighRatesStaysFinite) {
  // A peak of 4.0 is about 12 dB above full scale, before the drive adds up to 24 dB more.
  const std::vector<double> x = noise(4, 4.0, 4096);
  for (const std::string key : {"zent-sat2", "zent-color", "zent-color-bands", "zent-crush", "zent-tape", "zent-tape2", "zent-console", "zent-console-2"}) {
    for (double rate : {8000.0, 22050.0, 384000.0}) {
      for (double aa : {0.0, 2.0, 3.0}) {
        SCOPED_TRACE(key + " " + std::to_string(rate) + " aa " + std::to_string(aa));
        auto p = dsp::createProcessor(key.data(), key.size());
        // One list serves all keys, and names a key does not declare are skipped below. The pairs
        // hold plain character pointers, so names of different lengths still share one type, and
        // the length has to be measured again for the lookup.
        for (const auto& [name, value] : {std::pair{"on", 1.0}, std::pair{"aa", aa}, std::pair{"drive", 24.0},
                                          std::pair{"noise", 1.0}, std::pair{"crackle", 1.0}, std::pair{"xHigh", 1e6},
                                          std::pair{"wow", 1.0}, std::pair{"flutter", 1.0}, std::pair{"hiss", 1.0}}) {
          const int index = p->parameterIndex(name, std::char_traits<char>::length(name));
          if (index >= 0) p->setParameter(index, value);
        }
        p->prepare(512, rate);
        const Blocks run = runBlocks(*p, {{x, x}}, 4096, 512);
        // Zeros are finite too, so a processor that had gone silent would pass the check on each
        // sample. The sum over both channels rules that out.
        double energy = 0;
        for (const auto& channel : run.out) {
          for (double v : channel) {
            ASSERT_TRUE(std::isfinite(v));
            energy += v * v;
          }
        }
        EXPECT_GT(energy, 0.0);
      }
    }
  }
}

}  // namespace
}  // namespace zent::test
