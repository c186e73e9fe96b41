// The click train and its detector, checked against an independent numpy
// model (click_reference.py): the model makes the bursts and a recording
// from them, and says what the detector must find in it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/live/devices/click_train.h"
#include "shared/json/json.h"
#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/run_program.h"

namespace zent::engine::live {
namespace {

// Reads the file's bytes as floats in the machine's own byte order, so the model has to write raw
// 32-bit floats. The division drops a partial float at the end, and memcpy avoids reading floats
// through a byte pointer that may not be aligned for them.
std::vector<float> readFloats(const std::string& path) {
  const std::vector<uint8_t> bytes = test::readFile(path);
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// Writes the delays as a JSON array and turns a negative delay into null, which is how the model
// is told that a burst is missing: {50, -1, -1} becomes [50,null,null].
std::string delaysJson(const std::vector<int>& delays) {
  std::string text = "[";
  for (size_t i = 0; i < delays.size(); ++i) {
    if (i > 0) text += ',';
    text += delays[i] < 0 ? "null" : std::to_string(delays[i]);
  }
  return text + "]";
}

// One recording for the model to make. noiseDb and length are pasted into the JSON as they stand,
// so they hold JSON text such as null or -20 and not quoted strings. The name becomes part of the
// gtest name, so it must be unique and made of letters, digits and underscores.
struct ReferenceCase {
  const char* name;
  std::vector<int> delays;  // per burst; -1: the burst never comes back
  int gain = 1;
  const char* noiseDb = "null";
  const char* length = "null";
};

constexpr int kMissing = -1;
// Comes to 23743. A burst delayed that far covers frames 23743 to 23998 of its 24000-frame slot,
// so it ends before the next burst starts.
constexpr int kLastLag = 24000 - 256 - 1;  // the window's end at 48 kHz, 0.5 s spacing

class ClickReference : public testing::TestWithParam<ReferenceCase> {};

// Runs the model as a separate program that leaves two float files in a temporary directory and
// prints its findings as one line of JSON. The bursts are compared before the detector runs,
// because its results could not be compared if the two sides used different signals.
TEST_P(ClickReference, DetectorAgreesWithTheNumpyModel) {
  const ReferenceCase& c = GetParam();
  const std::string python = test::toolPath("python3");
  // Without python3 the test fails and is not skipped, so the reference cannot drop out unnoticed.
  ASSERT_FALSE(python.empty()) << "the reference needs /usr/bin/python3 with numpy";
  // Only the click count is set here. The rate, spacing, lead, level and seed written into the
  // JSON below must match the default settings and the rate given to build, or the bursts will
  // differ.
  ClickTrainSettings settings;
  settings.clicks = static_cast<int32_t>(c.delays.size());
  const std::string caseJson = "{\"rate\":48000,\"clicks\":" + std::to_string(settings.clicks) +
                               ",\"spacing\":0.5,\"lead\":1.0,\"level\":0.5,\"seed\":1347767379,\"delays\":" +
                               delaysJson(c.delays) + ",\"gain\":" + std::to_string(c.gain) +
                               ",\"noiseDb\":" + c.noiseDb + ",\"length\":" + c.length + "}";
  test::TempDir dir;
  const test::ProgramResult model = test::runProgram(
      python, {test::sourceDir() + "/tests/engine/live/devices/click_reference.py", caseJson, dir.path("")});
  ASSERT_EQ(model.exitStatus, 0) << model.errors;
  ASSERT_EQ(model.lines.size(), 1u);
  JsonValue expected;
  std::string error;
  ASSERT_TRUE(parseJson(model.lines[0].data(), model.lines[0].size(), expected, error)) << error;

  ClickTrain train;
  train.build(settings, 48000);
  const std::vector<float> bursts = readFloats(dir.path("bursts.f32"));
  // The size has to match before the loop indexes bursts[b * 256 + j], which would otherwise read
  // past the end of a short file.
  ASSERT_EQ(bursts.size(), train.bursts.size() * 256);
  for (size_t b = 0; b < train.bursts.size(); ++b) {
    // The tolerance is a few float steps near the 0.5 peak, enough for rounding but not for
    // another signal.
    for (size_t j = 0; j < 256; ++j) ASSERT_NEAR(train.bursts[b][j], bursts[b * 256 + j], 1e-7) << b << " " << j;
  }

  // The detector gets the C++ train but the model's recording, so an error made alike in building
  // and detecting is not hidden.
  const RoundTripResult r = analyzeRoundTrip(train, readFloats(dir.path("recording.f32")));
  EXPECT_EQ(r.clicks, settings.clicks);
  EXPECT_EQ(r.heard, jsonMember(expected, "heard")->boolean);
  EXPECT_EQ(r.heardClicks, jsonMember(expected, "heardClicks")->number);
  EXPECT_EQ(r.measured, jsonMember(expected, "measured")->number);
  // Whole lags, counts and flags must match exactly. The refined lag and the correlation are
  // fractions reached by separate arithmetic, so they get 1e-9.
  EXPECT_NEAR(r.measuredExact, jsonMember(expected, "measuredExact")->number, 1e-9);
  EXPECT_EQ(r.spread, jsonMember(expected, "spread")->number);
  EXPECT_EQ(r.inverted, jsonMember(expected, "inverted")->boolean);
  EXPECT_NEAR(r.correlation, jsonMember(expected, "correlation")->number, 1e-9);
  const JsonValue& lags = *jsonMember(expected, "lags");
  ASSERT_EQ(r.lags.size(), lags.items.size());
  for (size_t b = 0; b < r.lags.size(); ++b) EXPECT_EQ(r.lags[b], lags.items[b].number) << "burst " << b;
}

// The default count of 8 is also the default number of clicks in the settings. With kMissing it
// describes a recording in which no burst returns.
const std::vector<int> everyBurst(int delay, int count = 8) { return std::vector<int>(count, delay); }

// In shortRecording, burst b starts at 48000 + 24000 * b, so the sixth starts at 168000 and the
// cut at 178000 leaves 10000 frames of its window; the last two bursts, at 192000 and 216000, lie
// wholly past the end. In medianOfFour the delays sort to 10, 11, 12, 40, so the outlier 40 and
// the even count both matter.
INSTANTIATE_TEST_SUITE_P(
    Recordings, ClickReference,
    testing::Values(ReferenceCase{"delay0", everyBurst(0)}, ReferenceCase{"delay1", everyBurst(1)},
                    ReferenceCase{"delay1000", everyBurst(1000)}, ReferenceCase{"lastLag", everyBurst(kLastLag)},
                    ReferenceCase{"inverted", everyBurst(192), -1},
                    ReferenceCase{"noiseMinus20dB", everyBurst(300), 1, "-20"},
                    ReferenceCase{"halfMissing", {kMissing, 500, kMissing, 500, kMissing, 500, kMissing, 500}},
                    ReferenceCase{"oneOfThree", {50, kMissing, kMissing}},
                    ReferenceCase{"medianOfFour", {10, 40, 12, 11}},
                    ReferenceCase{"silence", everyBurst(kMissing)},
                    // Ends inside the sixth burst's window: the late lags score 0.
                    ReferenceCase{"shortRecording", everyBurst(700), 1, "null", "178000"}),
    [](const testing::TestParamInfo<ReferenceCase>& info) { return std::string(info.param.name); });

// Worked by hand: an exact echo puts the peak's two neighbours at the same
// sum, so the refined lag is the lag itself, and at either edge of the
// window the lag is kept whole.
TEST(ClickTrain, ExactEchoRefinesToTheWholeLag) {
  ClickTrainSettings settings;
  ClickTrain train;
  train.build(settings, 48000);
  // 0 and kLastLag are the two edges of the window, where one neighbour is missing; 1 and 192 have
  // a neighbour on both sides.
  for (const int delay : {0, 1, 192, kLastLag}) {
    std::vector<float> recording(static_cast<size_t>(train.totalFrames()), 0.0f);
    // The bound keeps f + delay inside the recording. Frames before the delay stay 0, and the tail
    // that would fall past the end is dropped. Even at kLastLag the last burst fits: 216000 +
    // 23743 + 256 is below 264000.
    for (int64_t f = 0; f + delay < static_cast<int64_t>(recording.size()); ++f) {
      recording[f + delay] = train.sampleAt(f);
    }
    const RoundTripResult r = analyzeRoundTrip(train, recording);
    EXPECT_EQ(r.measured, delay);
    EXPECT_EQ(r.measuredExact, delay);
    EXPECT_EQ(r.heardClicks, 8);
    EXPECT_NEAR(r.correlation, 1.0, 1e-12);
  }
}

TEST(ClickTrain, FrameCountsAndSignal) {
  ClickTrainSettings settings;
  settings.clicks = 2;
  ClickTrain train;
  train.build(settings, 48000);
  EXPECT_EQ(train.leadFrames, 48000);
  EXPECT_EQ(train.spacingFrames, 24000);
  // The lead plus one slot more than there are bursts: 48000 + 3 * 24000 = 120000 frames, so the
  // last burst too has room to come back late.
  EXPECT_EQ(train.totalFrames(), 48000 + 3 * 24000);
  float peak = 0.0f;
  for (const float v : train.bursts[0]) peak = std::max(peak, std::fabs(v));
  EXPECT_EQ(peak, 0.5f);
  EXPECT_NE(train.bursts[0], train.bursts[1]);
  // The next checks walk the borders of a burst: the last silent frame, the first and last of its
  // 256 samples, and the silence after it.
  EXPECT_EQ(train.sampleAt(47999), 0.0f);
  EXPECT_EQ(train.sampleAt(48000), train.bursts[0][0]);
  EXPECT_EQ(train.sampleAt(48000 + 255), train.bursts[0][255]);
  EXPECT_EQ(train.sampleAt(48000 + 256), 0.0f);
  EXPECT_EQ(train.sampleAt(72000 + 3), train.bursts[1][3]);
  // A third burst would start here, but the train has two.
  EXPECT_EQ(train.sampleAt(96000), 0.0f);

  settings.spacing = 0.001;  // 48 frames, raised to 512
  settings.clicks = 0;       // at least one burst
  // Building again on the same object must replace the old train: the two bursts from above become
  // one.
  train.build(settings, 48000);
  EXPECT_EQ(train.spacingFrames, 512);
  EXPECT_EQ(train.bursts.size(), 1u);

  settings.seed = 0;  // counts as 1
  // Both trains still use the shortened spacing and the zero count set above, so one burst of each
  // is compared.
  ClickTrain one;
  one.build(settings, 48000);
  settings.seed = 1;
  ClickTrain same;
  same.build(settings, 48000);
  EXPECT_EQ(one.bursts, same.bursts);
}

TEST(ClickTrain, PrepareLaysOutTheRun) {
  struct Case {
    int deviceInputs, firstOutput, playOutputs, firstInput, recordings;
    int wantOutput, wantPlay, wantInput;
    size_t wantRecordings;
  };
  // Fields follow the order of the struct. In the third row the negative first channels become 0
  // and 5 play outputs become 2; in the last row 0 play outputs become 1. The second row keeps
  // first input 3 as asked and simply gets no recordings.
  const Case cases[] = {
      {2, 0, 2, 1, 8, 0, 2, 1, 1},    // one input left from input 1
      {2, 0, 2, 3, 8, 0, 2, 3, 0},    // first input beyond the device
      {16, -3, 5, -1, 12, 0, 2, 0, 8},  // clamped: outputs 1..2, at most 8 recordings
      {4, 1, 0, 0, 2, 1, 1, 0, 2},
  };
  ClickTrainSettings settings;
  for (const Case& c : cases) {
    ClickTrain train;
    train.prepare(settings, 48000, c.deviceInputs, c.firstOutput, c.playOutputs, c.firstInput, c.recordings);
    EXPECT_EQ(train.firstOutput, c.wantOutput);
    EXPECT_EQ(train.playOutputs, c.wantPlay);
    EXPECT_EQ(train.firstInput, c.wantInput);
    ASSERT_EQ(train.recordings.size(), c.wantRecordings);
    // Each recording already has its full length after prepare, before any frame has been
    // recorded.
    for (const auto& recording : train.recordings) {
      EXPECT_EQ(static_cast<int64_t>(recording.size()), train.totalFrames());
    }
    EXPECT_EQ(train.recorded.load(), 0);
  }
}

}  // namespace
}  // namespace zent::engine::live
