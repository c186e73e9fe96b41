// The stretch and mix-clips handlers run in process: every sentence in the
// order of the checks, memory exhaustion, progress, channel counts.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/jobs/kinds/mix_clips.h"
#include "tests/engine/jobs/job_builder.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::jobs {
namespace {

using test::makeAudio;
using test::makeJob;
using test::ProgressLog;
using test::TestArray;
using test::TestInput;

// Amplitude and phase both depend on the channel (0.5, 0.4, 0.3 and so on), so swapped or mixed
// channels cannot pass for the right ones.
Audio tone(int32_t rate, int32_t channels, size_t frames) {
  return makeAudio(rate, channels, frames,
                   [](int c, size_t i) { return (0.5 - 0.1 * c) * std::sin(0.05 * double(i) + c); });
}

// One job that must be refused, with the exact sentence and the progress it leaves behind. The
// stretch and the mix-clips suites share it through expectFailure.
struct Case {
  const char* name;
  std::string params;
  std::vector<TestInput> inputs;
  std::vector<TestArray> arrays;
  const char* error;
  std::vector<double> progress;  // what was reported before the failure
};

// googletest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct when a test fails.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Builds a job at 48000 Hz, runs the handler and checks four things: it returns false, the
// sentence matches to the letter, the progress log is exactly what the case lists, and no audio
// channel was left in the output. An empty progress list therefore means that the refusal came
// before the first report.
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
// Anchors lie flat as source frame, output frame, source frame, output frame. These two pairs, 0
// to 0 and 1000 to 1000, map the source onto itself without stretching, which
// UsesTheFirstTwoChannels relies on.
const TestArray kAnchors{"anchors", "f64", {0, 0, 1000, 1000}};
TestInput stereo48k() { return {tone(48000, 2, 1000), ""}; }

class StretchFailures : public ::testing::TestWithParam<Case> {};
TEST_P(StretchFailures, GiveTheirSentence) { expectFailure("stretch", GetParam()); }

// Several rows hold more than one fault, so they also pin which check speaks first: RateString has
// no outLength, yet the sentence is about sampleRate. TooLong asks for 2^32 samples. OddAnchors
// has three numbers, so its last source frame lacks an output frame. In Falling, the second pair's
// output drops from 0 to -5 and the third has a NaN source, so neither rises from the first.
// OnePair and Falling expect a progress of 0, because the anchors' rise is judged after the first
// report, while the other rows fail before it.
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
  // Declared after the job, so the job's own input and arrays are built before the limit exists,
  // and it stays in force until the test ends. The limit is 104,857,600 bytes; 17e7 samples pass
  // it even at one byte a sample.
  zent::test::FailLargeAllocations fail(100 << 20);
  EXPECT_FALSE(test::runHandler(job, out, error));
  EXPECT_EQ(error, "there is not enough memory for this stretch");
}

struct ChannelCase {
  int32_t inputs, outputs;
};

TEST(StretchJob, UsesTheFirstTwoChannels) {
  // Mono stays mono, and inputs of three and four channels come out as the first two. The braced
  // pairs after the first take their type from it.
  for (const ChannelCase c : {ChannelCase{1, 1}, {2, 2}, {3, 2}, {4, 2}}) {
    const Job job = makeJob("stretch", 48000, kStretchParams, {kAnchors}, {{tone(48000, c.inputs, 1000), ""}});
    JobOutput out;
    std::string error;
    ASSERT_TRUE(test::runHandler(job, out, error)) << error;
    ASSERT_EQ(out.audio.channels.size(), size_t(c.outputs));
    EXPECT_EQ(out.audio.rate, 48000);
    // Identity anchors give each channel back within float rounding.
    for (int ch = 0; ch < c.outputs; ++ch) {
      // The length comes from the outLength of 1000 in kStretchParams, which here equals the
      // input's. The loop below indexes both sides by it, so a wrong size has to stop the test.
      ASSERT_EQ(out.audio.channels[ch].size(), 1000u);
      for (size_t i = 0; i < 1000; ++i)
        ASSERT_NEAR(out.audio.channels[ch][i], job.inputs[0].channels[ch][i], 1e-6) << c.inputs << " " << i;
    }
  }
}

TEST(StretchJob, ZeroLengthGivesEmptyChannels) {
  // A pitch other than 1 takes the empty output through the pitched case too, where there is
  // nothing to read back. Both channels must still be present, each with no samples.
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
  // A pitch of 1 has no read-back, so just the general rules apply to it; 1.5 also has its closing
  // values checked one by one.
  for (const char* pitch : {"1", "1.5"}) {
    ProgressLog log;
    const Job job = makeJob("stretch", 48000,
                            std::string(R"({"sampleRate":48000,"outLength":20000,"pitch":)") + pitch + "}",
                            {{"anchors", "f64", {0, 0, 10000, 20000}}}, {{tone(48000, 2, 10000), ""}}, &log);
    JobOutput out;
    std::string error;
    ASSERT_TRUE(test::runHandler(job, out, error)) << error;
    // Fewer values would make the rising check say little. It also keeps the n - 4 index below
    // from wrapping under zero.
    ASSERT_GE(log.values.size(), 10u);
    EXPECT_EQ(log.values.front(), 0);
    EXPECT_EQ(log.values.back(), 1);
    for (size_t i = 1; i < log.values.size(); ++i) EXPECT_GE(log.values[i], log.values[i - 1]) << pitch << " " << i;
    for (double value : log.values) EXPECT_LE(value, 1) << pitch;
    if (std::string(pitch) == "1.5") {
      // With the read-back, the last report alone may be 1; a caller that takes 1 as the end would
      // otherwise stop too early.
      for (size_t i = 0; i + 1 < log.values.size(); ++i) EXPECT_LT(log.values[i], 1) << i;
      const size_t n = log.values.size();
      // The remaining 0.12 is split over the two channels: the frames end at 0.88, the first
      // channel's read brings 0.88 + 0.12 / 2 = 0.94, and the second brings 1. The last three
      // reports are therefore 0.88, 0.94 and 1.
      EXPECT_EQ(log.values[n - 3], 0.88);
      EXPECT_EQ(log.values[n - 2], 0.94);
      EXPECT_LE(log.values[n - 4], 0.88);
    }
  }
}

// Finds how far the output copies the source sample for sample after the attack, and tells the two
// modes apart by that length, since it is the one visible trace of the mode in the audio.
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
    // EXPECT and not ASSERT, because googletest's ASSERT macros return without a value and so do
    // not compile in a lambda that returns samples.
    EXPECT_TRUE(test::runHandler(job, out, error)) << error;
    return out.audio.channels[0];
  };
  const std::vector<double> source = tone(48000, 1, 48000).channels[0];
  // The anchors double time, so the attack at source 24000 lands on output 48000, and within the
  // copied stretch output i holds source i - 24000. The scan returns the first output that
  // differs, one past the last copied sample: a copy up to 65364 gives 65365, one up to 49439
  // gives 49440. Source samples are cut to float first because the comparison is exact.
  const auto copiedUpTo = [&](const std::vector<double>& out) {
    // 96 frames before the attack's place at 48000, so the copy has to include a short lead-in as
    // well. If it did not, the scan would stop at once and return 47904.
    size_t i = 47904;
    while (i < out.size() && out[i] == static_cast<float>(source[i - 24000])) ++i;
    return i;
  };
  EXPECT_EQ(copiedUpTo(run("rhythmic")), 65365u);
  // An unknown word, an empty one and another capital all fall back to the normal mode; the match
  // is case-sensitive and no error is raised.
  for (const char* mode : {"poly", "", "Rhythmic"}) EXPECT_EQ(copiedUpTo(run(mode)), 49440u) << mode;
}

// ---- mix-clips ----

const char* const kClipNames[] = {"source",  "origin",  "speed",       "start",        "duration", "gain",
                                  "fadeIn",  "fadeOut", "fadeInShape", "fadeOutShape", "fold"};

// One clip of every array; `changes` override by name.
std::vector<TestArray> clipArrays(std::vector<std::pair<std::string, double>> changes = {}, size_t count = 1) {
  // The arrays keep the order of kClipNames, and tests below reach into them by index: 3 is start,
  // 5 is gain and 10 is fold. A change to that list's order would silently aim those tests at
  // other arrays.
  std::vector<TestArray> arrays;
  for (const char* name : kClipNames) {
    // A clip plays for 0.01 s at speed 1, which at 48 kHz is 480 frames, the whole of kSpan. The
    // other values are 0: first input, start of the span, no fades, fold 0.
    double value = std::string(name) == "duration" ? 0.01 : std::string(name) == "speed" ? 1 : 0;
    // A name that matches no array is ignored without a word, so a misspelt change leaves the
    // default clip in place. Changes apply to all `count` clips alike.
    for (const auto& [changed, v] : changes)
      if (changed == name) value = v;
    arrays.push_back({name, "f64", std::vector<double>(count, value)});
  }
  return arrays;
}

// Removes a whole array, which is a different fault from an array of the wrong length; the Lengths
// case covers that by adding one value to gain.
std::vector<TestArray> withoutArray(const char* name) {
  std::vector<TestArray> arrays = clipArrays();
  std::erase_if(arrays, [&](const TestArray& a) { return a.name == name; });
  return arrays;
}

// 0.01 s at the mix's 48000 Hz is 480 frames, the same as the default length in rated(), so an
// input can also serve as the mix so far.
const char* const kSpan = R"({"start":0,"end":0.01})";
TestInput rated(int32_t rate, int32_t channels = 2, size_t frames = 480) { return {tone(rate, channels, frames), ""}; }

class MixFailures : public ::testing::TestWithParam<Case> {};
TEST_P(MixFailures, GiveTheirSentence) { expectFailure("mix-clips", GetParam()); }

// Faulty pairs pin the order of the checks: DurationNaN also has a NaN gain, but duration is
// named, and SourceFirst has a source out of range, but the infinite fadeIn is named. With base
// true, input 0 is the mix so far, so SourceBase may not use source 0, while BaseLength and
// BaseChannels use source 1. BaseLength spans 0.011 s, 528 frames, against an input of 480.
// SpeedAtRate reads a 96 kHz input at 10000.5, which is 20001 source frames for each output frame.
INSTANTIATE_TEST_SUITE_P(
    Checks, MixFailures,
    ::testing::Values(
        Case{"StartNull", R"({"start":null,"end":1})", {rated(48000)}, clipArrays(), "the job's start is not a number", {}},
        Case{"ReverseNumber", R"({"start":0,"end":1,"reverse":0})", {rated(48000)}, clipArrays(),
             "the job's reverse is not true or false", {}},
        Case{"BaseString", R"({"start":0,"end":1,"base":"yes"})", {rated(48000)}, clipArrays(),
             "the job's base is not true or false", {}},
        Case{"NoEnd", R"({"start":0})", {rated(48000)}, clipArrays(), "the mix has no start and end", {}},
        Case{"NoSpan", "", {rated(48000)}, clipArrays(), "the mix has no start and end", {}},
        Case{"EndBeforeStart", R"({"start":2,"end":1})", {rated(48000)}, clipArrays(),
             "the mix's end is not after its start", {}},
        Case{"EndAtStart", R"({"start":1,"end":1})", {rated(48000)}, clipArrays(), "the mix's end is not after its start",
             {}},
        // 4294967295.5 samples round up past a channel's length; .49 do not.
        Case{"TooLong", R"({"start":0,"end":89478.48532291666})", {rated(48000)}, clipArrays(),
             "the mix is longer than a channel can hold", {}},
        Case{"InputWithoutAudio", kSpan, {rated(48000), {makeAudio(48000, 0, 0, [](int, size_t) { return 0.0; }), ""}},
             clipArrays(), "an input of the mix has no audio", {}},
        Case{"NoSourceArray", kSpan, {rated(48000)}, withoutArray("source"), "the mix has no source for its clips", {}},
        Case{"NoFoldArray", kSpan, {rated(48000)}, withoutArray("fold"), "the mix has no fold for its clips", {}},
        Case{"Lengths", kSpan, {rated(48000)}, [] { auto a = clipArrays(); a[5].values.push_back(0); return a; }(),
             "the mix's clip arrays are not of one length", {}},
        Case{"DurationNaN", kSpan, {rated(48000)}, clipArrays({{"duration", NAN}, {"gain", NAN}}),
             "a clip's duration is not a number", {}},
        Case{"SourceFirst", kSpan, {rated(48000)}, clipArrays({{"source", 3}, {"fadeIn", INFINITY}}),
             "a clip's fadeIn is not a number", {}},
        Case{"SourcePast", kSpan, {rated(48000)}, clipArrays({{"source", 1}}), "a clip's source is not one of the mix's inputs", {}},
        Case{"SourceNegative", kSpan, {rated(48000)}, clipArrays({{"source", -1}}),
             "a clip's source is not one of the mix's inputs", {}},
        Case{"SourceBase", R"({"start":0,"end":0.01,"base":true})", {rated(48000), rated(48000)}, clipArrays(),
             "a clip's source is not one of the mix's inputs", {}},
        Case{"FoldNegative", kSpan, {rated(48000)}, clipArrays({{"fold", -1}}), "a clip's fold is not one a mono track plays", {}},
        Case{"SpeedAtRate", kSpan, {rated(96000)}, clipArrays({{"speed", 10000.5}}),
             "a clip's speed is more than the mix can play", {}},
        Case{"SpeedBackwards", kSpan, {rated(48000)}, clipArrays({{"speed", -20000.001}}),
             "a clip's speed is more than the mix can play", {}},
        Case{"BaseLength", R"({"start":0,"end":0.011,"base":true})", {rated(48000), rated(48000)},
             clipArrays({{"source", 1}}), "the mix so far is not two channels of the mix's length at its rate", {}},
        Case{"BaseWithoutInputs", R"({"start":0,"end":0.01,"base":true})", {}, clipArrays({}, 0),
             "the mix so far is not two channels of the mix's length at its rate", {}},
        Case{"BaseChannels", R"({"start":0,"end":0.01,"base":true})", {rated(48000, 3), rated(48000)},
             clipArrays({{"source", 1}}), "the mix so far is not two channels of the mix's length at its rate", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MixClipsJob, FastestReadsAreAccepted) {
  // The limit is on source frames per output frame, speed * rate / 48000, and includes its end:
  // 20000 * 48000 / 48000, 10000 * 96000 / 48000 and 40000 * 24000 / 48000 all come to 20000,
  // forwards or backwards.
  for (const auto& [rate, speed] : {std::pair{48000, 20000.0}, {48000, -20000.0}, {96000, 10000.0}, {24000, 40000.0}}) {
    const Job job = makeJob("mix-clips", 48000, R"({"start":0,"end":0.001})", clipArrays({{"speed", speed}}),
                            {rated(rate)});
    JobOutput out;
    std::string error;
    EXPECT_TRUE(test::runHandler(job, out, error)) << error << " " << speed;
  }
}

// Finite extremes: clips covering the whole span from far away, origins far
// outside the source, tiny and top speeds; each output sample is finite.
TEST(MixClipsJob, ExtremeClipsFinish) {
  // In the first two, start plus duration is 9e300, so the clip covers the span from both sides.
  // In the last, 0.005 + 1e-300 is still 0.005 in a double, so the clip's end equals its start.
  // Such a clip must be handled, not refused.
  const std::vector<std::vector<std::pair<std::string, double>>> cases = {
      {{"start", -1e300}, {"duration", 1e301}},
      {{"start", -1e300}, {"duration", 1e301}, {"origin", 1e300}},
      {{"origin", -1e300}, {"speed", -1}},
      {{"origin", 1e-300}, {"speed", 1e-300}, {"fadeIn", 1e300}, {"fadeOut", 1e300}},
      {{"origin", 5e15}, {"speed", 1.5}},
      {{"speed", 20000}, {"fadeInShape", 2}, {"fold", 1}},
      {{"speed", -20000}, {"origin", 0.009}},
      {{"start", 0.005}, {"duration", 1e-300}},
  };
  for (const auto& changes : cases) {
    const Job job = makeJob("mix-clips", 48000, kSpan, clipArrays(changes), {rated(48000)});
    JobOutput out;
    std::string error;
    ASSERT_TRUE(test::runHandler(job, out, error)) << error;
    ASSERT_EQ(out.audio.channels.size(), 2u);
    for (const std::vector<double>& channel : out.audio.channels) {
      // The output length follows from kSpan, 0.01 s at 48 kHz, and not from the clips, however
      // long they claim to be.
      ASSERT_EQ(channel.size(), 480u);
      for (double v : channel) ASSERT_TRUE(std::isfinite(v)) << changes[0].first;
    }
  }
}

TEST(MixClipsJob, MemoryExhaustionHasItsSentence) {
  // An hour at 48 kHz is 172,800,000 samples per channel, above the limit of 104,857,600 bytes at
  // whatever sample size.
  const Job job = makeJob("mix-clips", 48000, R"({"start":0,"end":3600})", clipArrays(), {rated(48000)});
  JobOutput out;
  std::string error;
  zent::test::FailLargeAllocations fail(100 << 20);
  EXPECT_FALSE(test::runHandler(job, out, error));
  EXPECT_EQ(error, "there is not enough memory for this mix");
}

// Clip 0 stereo, clip 1 mono (fold 2), clip 2 outside the span.
TEST(MixClipsJob, ProgressPerClipAndChannel) {
  ProgressLog log;
  std::vector<TestArray> arrays = clipArrays({}, 3);
  // Index 10 is fold and index 3 is start. Clip 2 starts at 5 s, long after the span ends at 0.01
  // s.
  arrays[10].values = {0, 2, 0};
  arrays[3].values = {0, 0, 5};
  const Job job = makeJob("mix-clips", 48000, kSpan, arrays, {rated(48000)}, &log);
  JobOutput out;
  std::string error;
  ASSERT_TRUE(test::runHandler(job, out, error)) << error;
  // A clip has a third of the whole. Within its share a channel counts 0.45, then the clip is
  // rounded up to 1: stereo clip 0 gives 0.45, 0.9 and 1, mono clip 1 gives 1.45 and 2. Clip 2
  // plays nothing but still reports 3 / 3, and the job adds its own closing 1.
  EXPECT_EQ(log.values, (std::vector<double>{0, 0.45 / 3, 0.9 / 3, 1.0 / 3, 1.45 / 3, 2.0 / 3, 1, 1}));
}

TEST(MixClipsJob, FoldTable) {
  const std::vector<std::vector<float>> two = {{0.25f, -1}, {0.75f, 0.5f}};
  const std::vector<std::vector<float>> four = {{1}, {2}, {3}, {6}};
  const std::vector<std::vector<float>> six = {{1}, {1}, {0.5f}, {9}, {2}, {-4}};
  const std::vector<std::vector<float>> three = {{0.1f}, {0.2f}, {0.3f}};
  const std::vector<std::vector<float>> mono = {{0.1f, 0.2f}};
  EXPECT_EQ(foldClipSource(two, 0), two);
  // Fold 1 on two channels is their mean: (0.25 + 0.75) / 2 = 0.5 and (-1 + 0.5) / 2 = -0.25.
  // Folds 2 and 3 below pick the first and the second channel.
  EXPECT_EQ(foldClipSource(two, 1), (std::vector<std::vector<float>>{{0.5f, -0.25f}}));
  EXPECT_EQ(foldClipSource(two, 2), (std::vector<std::vector<float>>{{0.25f, -1}}));
  EXPECT_EQ(foldClipSource(two, 3), (std::vector<std::vector<float>>{{0.75f, 0.5f}}));
  // Four channels are averaged with equal weight: (1 + 2 + 3 + 6) / 4 = 3.
  EXPECT_EQ(foldClipSource(four, 1), (std::vector<std::vector<float>>{{3}}));
  // 0.7071067811865476 * 2 + 0.5 + 0.5 * -2 (the fourth channel left out).
  EXPECT_EQ(foldClipSource(six, 1), (std::vector<std::vector<float>>{{static_cast<float>(1.4142135623730951 - 0.5)}}));
  EXPECT_EQ(foldClipSource(six, 3), (std::vector<std::vector<float>>{{1}}));
  // Three channels have no weights of their own, so fold 1 takes the first channel and drops the
  // others.
  EXPECT_EQ(foldClipSource(three, 1), (std::vector<std::vector<float>>{{0.1f}}));
  // A mono source comes back unchanged whatever the fold, so asking for its second channel does
  // not yield silence or an error.
  for (int32_t fold = 0; fold <= 3; ++fold) EXPECT_EQ(foldClipSource(mono, fold), mono) << fold;
}

}  // namespace
}  // namespace zent::engine::jobs
