// The drum kit split's steps on four threads: each writes only its own rows
// and chunks.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/jobs/jobs.h"
#include "tests/engine/jobs/job_builder.h"

namespace zent::engine::jobs {
namespace {

TEST(KitThreads, FourThreadsGiveTheOneThreadSplit) {
  const Job job = test::makeJob("stemvane-kit", 22050, "", {},
                                {{test::makeAudio(22050, 2, 22050, [](int c, size_t i) {
                                    return std::sin(0.01 * static_cast<double>(i) * (c + 1)) * ((i % 5000) < 800);
                                  }),
                                  ""}});
  JobOutput one, four;
  std::string error;
  setJobThreadOverride(1);
  ASSERT_TRUE(test::runHandler(job, one, error)) << error;
  setJobThreadOverride(4);
  ASSERT_TRUE(test::runHandler(job, four, error)) << error;
  setJobThreadOverride(0);
  EXPECT_EQ(one.channels, four.channels);
}

}  // namespace
}  // namespace zent::engine::jobs
