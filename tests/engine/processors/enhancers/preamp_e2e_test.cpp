// zent-engine render of one-track graphs with a "zent-pre" or
// "zent-pre-prime" insert whose latency is declared and led in: a quiet
// click comes out at its own frame at its own level, and an unknown
// parameter is refused with the graph reader's line and no output file.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/processors/insert_render.h"

namespace zent::engine::test {
namespace {

using PreampRender = InsertRender;

constexpr int32_t kFrames = 24000;

TEST_F(PreampRender, InsertsLineUpWithTheInput) {
  ASSERT_NO_FATAL_FAILURE(writeClick(kFrames));
  struct Case {
    std::string key;
    Params params;
  };
  const Case cases[] = {
      {"zent-pre", {}},
      {"zent-pre", {{"model", 3}, {"engine", 3}, {"gain", 6}}},
      {"zent-pre-prime", {}},
      {"zent-pre-prime", {{"quality", 0}, {"family", 2}}},
  };
  for (const Case& c : cases) expectClickInPlace(c.key, c.params, kFrames, 0.002);
}

TEST_F(PreampRender, AnUnknownParameterIsRefusedWithTheGraphReadersLine) {
  writeSource("in.wav", 2, 4800);
  for (const std::string key : {"zent-pre", "zent-pre-prime"}) expectUndeclaredParameterRefused(key, "nosuch", kFrames);
}

}  // namespace
}  // namespace zent::engine::test
