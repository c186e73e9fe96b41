// The stretch and mix-clips handlers run in process: every sentence in the
// order of the checks, memory exhaustion, progress, channel counts.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/engine/jobs/job_builder.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::jobs {
namespace {

using test::makeAudio;
using test::makeJob;
using test::ProgressLog;
using test::TestArray;
using test::TestInput;

Audio tone(int32_t rate, int32_t channels, size_t frames) {
  return makeAudio(rate, channels, frames,
                   [](int c, size_t i) { return (0.5 - 0.1 * c) * std::sin(0.05 * double(i) + c); });
}

struct Case {
  const char* name;
  std::string params;
  std::vector<TestInput> inputs;
  std::vector<TestArray> arrays;
  const char* error;
  std::vector<double> progress;  // what was reported before the failure
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void expectFailure(const char* kind, const Case& c) {
  ProgressLog log;
  const Job job = makeJob(kind, 48000, c.params, c.arrays, c.inputs, &log);
  JobOutput out;
  std::string error;
  EXPECT_FALSE(test::runHandler(job, out, error));
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(log.values, c.progress);
  EXPECT_TRUE(out.audio.channels.empty());
}

const char* const kStretchParams = R"({"sampleRate":48000,"outLength":1000})";
const TestArray kAnchors{"anchors", "f64", {0, 0, 1000, 1000}};
TestInput stereo48k() { return {tone(48000, 2, 1000), ""}; }

class StretchFailures : public ::testing::TestWithParam<Case> {};
TEST_P(StretchFailures, GiveTheirSentence) { expectFailure("stretch", GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Checks, StretchFailures,
    ::testing::Values(
        Case{"NoInput", kStretchParams, {}, {kAnchors}, "a stretch takes one input", {}},
        Case{"TwoInputs", kStretchParams, {stereo48k(), stereo48k()}, {kAnchors}, "a stretch takes one input", {}},
        Case{"NoChannel", kStretchParams, {{makeAudio(48000, 0, 0, [](int, size_t) { return 0.0; }), ""}}, {kAnchors},
             "a stretch needs a channel of audio", {}},
        Case{"RateString", R"({"sampleRate":"48000"})", {stereo48k()}, {kAnchors}, "the job's sampleRate is not a number", {}},
        Case{"OutLengthNull", R"({"sampleRate":48000,"outLength":null})", {stereo48k()}, {kAnchors},
             "the job's outLength is not a number", {}},
        Case{"PitchString", R"({"sampleRate":48000,"outLength":10,"pitch":"2"})", {stereo48k()}, {kAnchors},
             "the job's pitch is not a number", {}},
        Case{"ModeNumber", R"({"sampleRate":48000,"outLength":10,"mode":1})", {stereo48k()}, {kAnchors},
             "the job's mode is not a string", {}},
        Case{"NoRate", R"({"outLength":10})", {stereo48k()}, {kAnchors},
             "the stretch's sample rate is not its input's and its job's", {}},
        Case{"OtherRate", R"({"sampleRate":44100,"outLength":10})", {stereo48k()}, {kAnchors},
             "the stretch's sample rate is not its input's and its job's", {}},
        Case{"InputRate", kStretchParams, {{tone(44100, 2, 1000), ""}}, {kAnchors},
             "the stretch's sample rate is not its input's and its job's", {}},
        Case{"NoOutLength", R"({"sampleRate":48000})", {stereo48k()}, {kAnchors},
             "the job's outLength is not a whole number of samples a channel can hold", {}},
        Case{"HalfSample", R"({"sampleRate":48000,"outLength":2.5})", {stereo48k()}, {kAnchors},
             "the job's outLength is not a whole number of samples a channel can hold", {}},
        Case{"Negative", R"({"sampleRate":48000,"outLength":-1})", {stereo48k()}, {kAnchors},
             "the job's outLength is not a whole number of samples a channel can hold", {}},
        Case{"TooLong", R"({"sampleRate":48000,"outLength":4294967296})", {stereo48k()}, {kAnchors},
             "the job's outLength is not a whole number of samples a channel can hold", {}},
        Case{"NoAnchors", kStretchParams, {stereo48k()}, {}, "the stretch's anchors are not pairs of source and output frames", {}},
        Case{"OddAnchors", kStretchParams, {stereo48k()}, {{"anchors", "i32", {0, 0, 5}}},
             "the stretch's anchors are not pairs of source and output frames", {}},
        Case{"OnePair", kStretchParams, {stereo48k()}, {{"anchors", "f32", {0, 0}}},
             "A stretch needs at least two rising anchors", {0}},
        Case{"Falling", kStretchParams, {stereo48k()}, {{"anchors", "f64", {0, 0, 100, -5, NAN, 7}}},
             "A stretch needs at least two rising anchors", {0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StretchJob, MemoryExhaustionHasItsSentence) {
  // A pitch of 1e7 holds 16e7 + 1e7 stretched samples per channel.
  const Job job = makeJob("stretch", 48000, R"({"sampleRate":48000,"outLength":1,"pitch":1e7})", {kAnchors},
                          {stereo48k()});
  JobOutput out;
  std::string error;
  zent::test::FailLargeAllocations fail(100 << 20);
  EXPECT_FALSE(test::runHandler(job, out, error));
  EXPECT_EQ(error, "there is not enough memory for this stretch");
}

struct ChannelCase {
  int32_t inputs, outputs;
};

TEST(StretchJob, UsesTheFirstTwoChannels) {
  for (const ChannelCase c : {ChannelCase{1, 1}, {2, 2}, {3, 2}, {4, 2}}) {
    const Job job = makeJob("stretch", 48000, kStretchParams, {kAnchors}, {{tone(48000, c.inputs, 1000), ""}});
    JobOutput out;
    std::string error;
    ASSERT_TRUE(test::runHandler(job, out, error)) << error;
    ASSERT_EQ(out.audio.channels.size(), size_t(c.outputs));
    EXPECT_EQ(out.audio.rate, 48000);
    // Identity anchors give each channel back within float rounding.
    for (int ch = 0; ch < c.outputs; ++ch) {
      ASSERT_EQ(out.audio.channels[ch].size(), 1000u);
      for (size_t i = 0; i < 1000; ++i)
        ASSERT_NEAR(out.audio.channels[ch][i], job.inputs[0].channels[ch][i], 1e-6) << c.inputs << " " << i;
    }
  }
}

TEST(StretchJob, ZeroLengthGivesEmptyChannels) {
  const Job job = makeJob("stretch", 48000, R"({"sampleRate":48000,"outLength":0,"pitch":2})", {kAnchors}, {stereo48k()});
  JobOutput out;
  std::string error;
  ASSERT_TRUE(test::runHandler(job, out, error)) << error;
  ASSERT_EQ(out.audio.channels.size(), 2u);
  EXPECT_TRUE(out.audio.channels[0].empty());
}

// Progress rises from 0 to 1, never above; with a pitch read-back the frames
// end at 0.88, each channel's read follows and 1 comes only at the end.
TEST(StretchJob, ProgressRisesToOneAtTheEnd) {
  for (const char* pitch : {"1", "1.5"}) {
    ProgressLog log;
    const Job job = makeJob("stretch", 48000,
                            std::string(R"({"sampleRate":48000,"outLength":20000,"pitch":)") + pitch + "}",
                            {{"anchors", "f64", {0, 0, 10000, 20000}}}, {{tone(48000, 2, 10000), ""}}, &log);
    JobOutput out;
    std::string error;
    ASSERT_TRUE(test::runHandler(job, out, error)) << error;
    ASSERT_GE(log.values.size(), 10u);
    EXPECT_EQ(log.values.front(), 0);
    EXPECT_EQ(log.values.back(), 1);
    for (size_t i = 1; i < log.values.size(); ++i) EXPECT_GE(log.values[i], log.values[i - 1]) << pitch << " " << i;
    for (double value : log.values) EXPECT_LE(value, 1) << pitch;
    if (std::string(pitch) == "1.5") {
      for (size_t i = 0; i + 1 < log.values.size(); ++i) EXPECT_LT(log.values[i], 1) << i;
      const size_t n = log.values.size();
      EXPECT_EQ(log.values[n - 3], 0.88);
      EXPECT_EQ(log.values[n - 2], 0.94);
      EXPECT_LE(log.values[n - 4], 0.88);
    }
  }
}

TEST(StretchJob, ModeIsRhythmicOnlyWhenSpeltSo) {
  // One attack at 24000 on a 2x stretch: rhythmic mode copies up to output
  // 65364, the normal mode to 49439 (the plan's hand-worked tails).
  const auto run = [](const char* mode) {
    const Job job = makeJob("stretch", 48000,
                            std::string(R"({"sampleRate":48000,"outLength":96000,"mode":")") + mode + "\"}",
                            {{"anchors", "f64", {0, 0, 48000, 96000}}, {"transients", "f64", {24000}}},
                            {{tone(48000, 1, 48000), ""}});
    JobOutput out;
    std::string error;
    EXPECT_TRUE(test::runHandler(job, out, error)) << error;
    return out.audio.channels[0];
  };
  const std::vector<double> source = tone(48000, 1, 48000).channels[0];
  const auto copiedUpTo = [&](const std::vector<double>& out) {
    size_t i = 47904;
    while (i < out.size() && out[i] == static_cast<float>(source[i - 24000])) ++i;
    return i;
  };
  EXPECT_EQ(copiedUpTo(run("rhythmic")), 65365u);
  for (const char* mode : {"poly", "", "Rhythmic"}) EXPECT_EQ(copiedUpTo(run(mode)), 49440u) << mode;
}

}  // namespace
}  // namespace zent::engine::jobs
