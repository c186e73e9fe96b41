// "pre-print" in process: what the command line cannot reach (a take without
// channels) and the handler's own progress reports.
#include <gtest/gtest.h>

#include "tests/engine/jobs/job_builder.h"

namespace zent::engine::jobs {
namespace {

TEST(PrePrintHandler, ATakeWithoutChannelsIsRefused) {
  Audio take;
  take.rate = 48000;
  const Job job = test::makeJob("pre-print", 48000, "", {}, {{take, ""}});
  JobOutput out;
  std::string error;
  EXPECT_FALSE(test::runHandler(job, out, error));
  EXPECT_EQ(error, "the clean take has no channels");
}

// Engine 1 delays by 12 frames: a take of 65536 frames runs 65548, reported
// after the block ending at 65536, after the last block (65548 mod 65536 is
// below 128) and at the end; 1000 frames only at the end.
TEST(PrePrintHandler, ProgressAtEvery65536FramesAndAtTheEnd) {
  for (const auto& [frames, expected] : {std::pair<size_t, std::vector<double>>{65536, {65536.0 / 65548.0, 1.0, 1.0}},
                                         {1000, {1.0}}}) {
    test::ProgressLog log;
    const Job job = test::makeJob("pre-print", 48000, R"({"engine":1})", {},
                                  {{test::makeAudio(48000, 1, frames, [](int, size_t i) { return 1e-3 * (i % 9); }), ""}},
                                  &log);
    JobOutput out;
    std::string error;
    ASSERT_TRUE(test::runHandler(job, out, error)) << error;
    EXPECT_EQ(log.values, expected) << frames;
    ASSERT_EQ(out.audio.channels.size(), 1u);
    EXPECT_EQ(out.audio.channels[0].size(), frames);
  }
}

}  // namespace
}  // namespace zent::engine::jobs
