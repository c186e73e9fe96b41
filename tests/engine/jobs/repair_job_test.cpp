// The repair handler in process: progress per mode, result texts, inputs
// holding NaN and infinities in every mode, and memory exhaustion.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/jobs/jobs.h"
#include "tests/engine/jobs/job_builder.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::jobs {
namespace {

using test::ProgressLog;
using test::TestInput;

// Runs the repair handler directly on synthetic audio and checks its progress values, result texts
// and error message. The audio is a hum in noise, or one empty channel for the case without
// frames. The repair helper turns a JSON parameter text and the audio into a job, runs it and
// returns the outcome as a RepairRun. The memory check builds its job itself, because the job has
// to exist before allocations start to fail.
constexpr int32_t kRate = 48000;

// Noise with a 50 Hz hum, as a float file would hold it.
Audio noisyHum(int channels, size_t frames) {
  // The fixed seed gives the same samples on each call. The draws continue from one call of the
  // lambda to the next, so channels share the hum but not the noise.
  std::mt19937 generator(7);
  std::normal_distribution<double> normal(0, 0.01);
  return test::makeAudio(kRate, channels, frames, [&](int32_t, size_t i) {
    const double t = static_cast<double>(i) / kRate;
    return static_cast<double>(static_cast<float>(0.1 * std::sin(2 * M_PI * 50 * t) + normal(generator)));
  });
}

struct RepairRun {
  bool ok;
  std::string error;
  JobOutput out;
  std::vector<double> progress;
};

// The job writes its progress through a pointer to log, so log has to outlive the handler call;
// the values are copied out afterwards. A refused job comes back with ok false and its error text,
// and the caller decides what to expect.
RepairRun repair(const std::string& params, Audio audio) {
  ProgressLog log;
  const Job job = test::makeJob("repair", kRate, params, {}, {TestInput{std::move(audio), ""}}, &log);
  RepairRun run{false, "", {}, {}};
  run.ok = test::runHandler(job, run.out, run.error);
  run.progress = log.values;
  return run;
}

TEST(RepairJob, ProgressOfEachMode) {
  const Audio audio = noisyHum(2, 512 * 300);  // 303 gate frames: one intermediate value
  // The gate reports after 256 of its 303 frames: 0.1 + 0.85 * 256 / 303 is about 0.818.
  const double gate = 0.1 + 0.85 * 256 / 303.0;
  struct Case {
    std::string params;
    std::vector<double> progress;
  };
  // The default parameters run the gate and so show its intermediate value; with noise off or a
  // reduction of 0 that value is absent.
  const Case cases[] = {
      {R"({"mode":"hum"})", {0, 1}},
      {R"({"mode":"profile"})", {0, 0.1, 1}},
      {R"({"mode":"profile","hum":true})", {0, 0.1, 1}},
      {R"({})", {0, 0.1, gate, 1}},
      {R"({"hum":true,"noise":false})", {0, 0.1, 1}},
      {R"({"reduction":0})", {0, 0.1, 1}},
  };
  for (const Case& c : cases) {
    const RepairRun run = repair(c.params, audio);
    ASSERT_TRUE(run.ok) << c.params << ": " << run.error;
    ASSERT_EQ(run.progress.size(), c.progress.size()) << c.params;
    for (size_t i = 0; i < c.progress.size(); ++i) EXPECT_DOUBLE_EQ(run.progress[i], c.progress[i]) << c.params;
  }
  // A failed check reports no progress.
  EXPECT_TRUE(repair(R"({"mode":"x"})", audio).progress.empty());
}

TEST(RepairJob, ResultTexts) {
  const Audio audio = noisyHum(1, kRate * 3);
  RepairRun run = repair(R"({"mode":"hum","humHarmonics":2})", audio);
  ASSERT_TRUE(run.ok);
  // rfind from position 0 can match at the start alone, so this is a prefix test that leaves the
  // digits after 50.0 open.
  EXPECT_EQ(run.out.result.rfind("{\"frequency\":50.0", 0), 0u) << run.out.result;
  EXPECT_NE(run.out.result.find(",\"strength\":60,\"harmonics\":[60,"), std::string::npos) << run.out.result;
  EXPECT_TRUE(run.out.audio.channels.empty());
  EXPECT_TRUE(run.out.channels.empty());
  run = repair(R"({"hum":true,"noise":false,"humFrequency":50,"humHarmonics":3})", audio);
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.out.result.rfind(R"({"hum":50,"notched":[1)", 0), 0u) << run.out.result;
  EXPECT_EQ(run.out.audio.rate, kRate);
  ASSERT_EQ(run.out.audio.channels.size(), 1u);
  // One channel without samples: the profile still has its 1025 bins, all zero at both ends of the
  // list.
  run = repair(R"({"mode":"profile","learn":true})", Audio{kRate, {{}}, 0});
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.out.result.rfind("{\"bins\":1025,\"profile\":[0,0,", 0), 0u);
  EXPECT_NE(run.out.result.find(",0],\"pauses\":false}"), std::string::npos) << run.out.result;  // no frame at all
}

TEST(RepairJob, NaNAndInfiniteSamplesInEveryMode) {
  Audio audio = noisyHum(2, kRate * 3);
  audio.channels[0][1000] = NAN;
  audio.channels[1][50000] = INFINITY;
  audio.channels[0][100000] = -INFINITY;
  for (const char* params : {R"({"mode":"hum"})", R"({"mode":"profile"})", R"({"mode":"profile","learn":true})",
                             R"({"mode":"profile","hum":true})", R"({"hum":true})", R"({"hum":true,"output":"both"})",
                             R"({"hum":true,"humFrequency":50})"}) {
    const RepairRun run = repair(params, audio);
    EXPECT_TRUE(run.ok) << params << ": " << run.error;
  }
  // Every sample not a number.
  for (double& v : audio.channels[1]) v = NAN;
  for (const char* params : {R"({"mode":"hum"})", R"({"mode":"profile"})", R"({"hum":true})"})
    EXPECT_TRUE(repair(params, audio).ok) << params;
}

TEST(RepairJob, MemoryExhaustion) {
  const Audio audio = noisyHum(2, kRate * 2);
  for (const char* params : {R"({"mode":"hum"})", R"({"mode":"profile"})", R"({"hum":true})"}) {
    RepairRun run{false, "", {}, {}};
    const Job job = test::makeJob("repair", kRate, params, {}, {TestInput{audio, ""}});
    {
      // One channel is 96000 doubles, 768000 bytes, far above this limit of 65536. The job is
      // built before the guard, and the guard ends before the checks, so neither is hit by the
      // failing allocations.
      zent::test::FailLargeAllocations fail(1 << 16);
      run.ok = test::runHandler(job, run.out, run.error);
    }
    EXPECT_FALSE(run.ok) << params;
    EXPECT_EQ(run.error, "there is not enough memory for this repair") << params;
  }
}

}  // namespace
}  // namespace zent::engine::jobs
