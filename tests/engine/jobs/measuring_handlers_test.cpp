// The measuring kinds run in process: the order of their progress reports.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/engine/jobs/job_builder.h"

namespace zent::engine::jobs::test {
namespace {

// The signal comes from a formula rather than a random source, so two calls with the same
// arguments give identical samples. The channel number shifts the phase, which makes channels
// differ, and no sample exceeds 0.3 in size.
TestInput noiseInput(int32_t rate, int32_t channels, size_t frames) {
  return {makeAudio(rate, channels, frames,
                    [](int32_t c, size_t i) { return 0.3 * std::sin(0.37 * i * i + c) * std::cos(0.011 * i); }),
          ""};
}

// Progress never falls, starts at 0 and ends at 1.
void expectRising(const std::vector<double>& values) {
  // A failed ASSERT leaves only this helper, not the test that called it. It has to come first, as
  // front() and back() are undefined on an empty vector.
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.front(), 0);
  EXPECT_EQ(values.back(), 1);
  for (size_t i = 1; i < values.size(); ++i) ASSERT_GE(values[i], values[i - 1]) << i;
}

TEST(MeasuringProgress, Thirds) {
  for (bool loudness : {false, true}) {
    ProgressLog log;
    const Job job = makeJob("thirds", 48000, loudness ? R"({"loudness":true})" : "", {},
                            {noiseInput(48000, 2, 16384 * 2)}, &log);
    JobOutput out;
    std::string error;
    ASSERT_TRUE(runHandler(job, out, error)) << error;
    expectRising(log.values);
    // 0, one call per frame (3 per channel), then 1.
    ASSERT_EQ(log.values.size(), 8u);
    // Index 6 is the last of the six frame calls. With loudness on, the frames fill only the first
    // half of the scale; without it they already reach 1, which the closing report then repeats.
    EXPECT_EQ(log.values[6], loudness ? 0.5 : 1.0);
  }
}

TEST(MeasuringProgress, MatchEqAndAnalyseMix) {
  ProgressLog eq;
  const Job matchEq =
      makeJob("match-eq", 48000, R"({"fraction":0.5})", {}, {noiseInput(48000, 1, 100), noiseInput(48000, 2, 100)}, &eq);
  JobOutput out;
  std::string error;
  ASSERT_TRUE(runHandler(matchEq, out, error)) << error;
  // The steps fit half the scale per input, shared among its channels: 0.5 for the mono one, then
  // 0.25 for each side of the stereo one. The second 1 is the closing report.
  EXPECT_EQ(eq.values, (std::vector<double>{0, 0.5, 0.75, 1, 1}));

  ProgressLog mix;
  const Job analyse = makeJob("analyse-mix", 48000, "", {}, {noiseInput(48000, 2, 1000)}, &mix);
  ASSERT_TRUE(runHandler(analyse, out, error)) << error;
  EXPECT_EQ(mix.values, (std::vector<double>{0, 0.3, 0.5, 0.75, 1, 1}));
}

TEST(MeasuringProgress, CodecMeasure) {
  ProgressLog log;
  const Job job = makeJob("codec-measure", 48000, R"({"kbps":96})", {},
                          {noiseInput(48000, 2, 30000), noiseInput(48000, 2, 30000)}, &log);
  JobOutput out;
  std::string error;
  ASSERT_TRUE(runHandler(job, out, error)) << error;
  expectRising(log.values);
  // 0, 33 lag-search calls from 0.05, 0.65, 0.75, 2 + 2 frames per spectrum, 1.
  ASSERT_EQ(log.values.size(), 1u + 33 + 2 + 4 + 4 + 1);
  EXPECT_EQ(log.values[1], 0.05);
  EXPECT_EQ(log.values[34], 0.65);
  EXPECT_EQ(log.values[35], 0.75);
  // Indices 36 to 39 belong to the first spectrum and 40 to 43 to the second. Each frame adds
  // 0.03, so the first ends at 0.75 + 4 x 0.03 = 0.87 and the second at 0.99.
  EXPECT_EQ(log.values[39], 0.87);
  EXPECT_DOUBLE_EQ(log.values[43], 0.99);
  EXPECT_EQ(out.audio.channels.size(), 4u);
  EXPECT_EQ(out.audio.rate, 48000);

  // A short master: no search.
  ProgressLog shortLog;
  const Job shortJob = makeJob("codec-measure", 48000, R"({"kbps":96})", {},
                               {noiseInput(48000, 1, 9216), noiseInput(48000, 1, 9216)}, &shortLog);
  ASSERT_TRUE(runHandler(shortJob, out, error)) << error;
  // 0, 0.65, 0.75, one frame per spectrum, 1.
  ASSERT_EQ(shortLog.values.size(), 6u);
  // With a lag search this value would be 0.05, so 0.65 in second place shows that the search was
  // skipped.
  EXPECT_EQ(shortLog.values[1], 0.65);
}

TEST(MeasuringProgress, NoneBeforeTheChecksPass) {
  const std::pair<const char*, const char*> failing[] = {
      {"thirds", R"({"loudness":0})"}, {"match-eq", R"({"fraction":0})"}, {"codec-measure", R"({"kbps":null})"}};
  for (const auto& [kind, params] : failing) {
    ProgressLog log;
    // Each kind gets the number of inputs it takes, so that the bad parameter is what fails and
    // not the input count.
    const Job job = makeJob(kind, 48000, params, {},
                            std::string(kind) == "thirds" ? std::vector<TestInput>{noiseInput(48000, 1, 10)}
                                                          : std::vector<TestInput>{noiseInput(48000, 1, 10),
                                                                                   noiseInput(48000, 1, 10)},
                            &log);
    JobOutput out;
    std::string error;
    EXPECT_FALSE(runHandler(job, out, error)) << kind;
    EXPECT_FALSE(error.empty());
    // Not even the opening 0 may be reported for a refused job.
    EXPECT_TRUE(log.values.empty()) << kind;
  }
}

}  // namespace
}  // namespace zent::engine::jobs::test
