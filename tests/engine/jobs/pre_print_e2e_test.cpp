// "pre-print" through `zent-engine job`: the print has the take's length and
// channels, an impulse stays at its own frame, channels past the first pair
// each get a stage of their own, progress comes every 65536 frames, and every
// refusal is one failure line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "engine/foundations/audio/wav_writer.h"
#include "shared/audio/audio_read.h"
#include "tests/engine/jobs/job_builder.h"
#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine::jobs {
namespace {

using test::CommandRun;

// Each channel c of the take holds one impulse of 0.05 at frame 700 + 300 c
// over a quiet tone, so a shifted or swapped channel shows.
Audio impulses(int32_t channels, size_t frames) {
  return test::makeAudio(48000, channels, frames, [](int c, size_t i) {
    // The tone's frequency grows with the channel number, so channels differ away from their
    // impulses too. At 0.001 it stays far below the 0.05 impulse.
    const double tone = 0.001 * std::sin(0.003 * static_cast<double>(i) * (c + 1));
    // Channel 3 has its impulse at frame 1600, so a four-channel take must be longer than that to
    // hold them all.
    return tone + (i == 700u + 300u * static_cast<size_t>(c) ? 0.05 : 0.0);
  });
}

// The audio stays empty when the run fails, so callers check run.status before they index
// channels.
struct Print {
  CommandRun run;
  Audio audio;
};

// Writes the take as 64-bit float without dither, runs the job on it and reads the result back.
// Calls that share a directory overwrite the same files, which is harmless because each print is
// held in memory before the next call.
Print runPrint(const zent::test::TempDir& dir, const Audio& take, const std::string& params,
               const std::vector<std::string>& options = {}) {
  Print print;
  std::string error;
  // EXPECT is used because ASSERT returns without a value and cannot compile in a function that
  // returns a Print.
  EXPECT_TRUE(writeWav(dir.path("take.wav"), take, kWavFloat64, kNoDither, 1, error)) << error;
  print.run = test::runJobFiles(dir.path(""), "pre-print", 48000, params, {}, {dir.path("take.wav")}, options);
  // After a failed run the directory may still hold out.wav from an earlier call, which must not
  // be taken for this print.
  if (print.run.status == 0) {
    EXPECT_TRUE(readAudioFile(dir.path("out.wav"), print.audio, error)) << error;
  }
  return print;
}

// Compares magnitudes, so an impulse whose sign was flipped is still found. The first of equal
// peaks wins, and an empty channel gives 0.
size_t loudestFrame(const std::vector<double>& channel) {
  size_t at = 0;
  for (size_t i = 1; i < channel.size(); ++i)
    if (std::fabs(channel[i]) > std::fabs(channel[at])) at = i;
  return at;
}

struct Shape {
  int32_t channels;
  const char* params;  // engine 1 delays by 12 frames, engines 2 and 3 by 87
};

// Lets GoogleTest name the failing shape in words rather than dump its bytes.
void PrintTo(const Shape& s, std::ostream* os) { *os << s.channels << " channels " << s.params; }

class PrePrintShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(PrePrintShapes, TakeLengthChannelsAndImpulsesInPlace) {
  zent::test::TempDir dir;
  const size_t frames = 5000;
  const Print print = runPrint(dir, impulses(GetParam().channels, frames), GetParam().params);
  ASSERT_EQ(print.run.status, 0) << print.run.output;
  const JsonValue& line = print.run.last();
  EXPECT_EQ(jsonMember(line, "frames")->number, frames);
  EXPECT_EQ(jsonMember(line, "channels")->number, GetParam().channels);
  EXPECT_EQ(jsonMember(line, "rate")->number, 48000);
  ASSERT_EQ(print.audio.channels.size(), static_cast<size_t>(GetParam().channels));
  for (int32_t c = 0; c < GetParam().channels; ++c) {
    ASSERT_EQ(print.audio.channels[c].size(), frames);
    // The position must match exactly: if the engine's delay were left in, channel 0 would peak at
    // 712 or 787 instead of 700.
    EXPECT_EQ(loudestFrame(print.audio.channels[c]), 700u + 300u * c) << "channel " << c;
    // The position alone would also hold for a very faint print, so the impulse must keep more
    // than 0.02 of its 0.05.
    EXPECT_GT(std::fabs(print.audio.channels[c][700 + 300 * c]), 0.02) << "channel " << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Takes, PrePrintShapes,
                         ::testing::Values(Shape{1, ""}, Shape{2, ""}, Shape{4, ""}, Shape{1, R"({"engine":3})"},
                                           Shape{2, R"({"engine":2,"model":3})"}, Shape{4, R"({"engine":3})"}));

// Channels 2 and 3 of a four-channel print are each what a stereo print of
// that channel on both sides gives on its right side.
TEST(PrePrint, FurtherChannelsAreFedOnBothInputsAndWrittenFromTheSecondOutput) {
  zent::test::TempDir dir;
  const std::string params = R"({"engine":3,"gain":12,"model":2})";
  const Audio take = impulses(4, 3000);
  const Print four = runPrint(dir, take, params);
  ASSERT_EQ(four.run.status, 0) << four.run.output;
  for (int32_t c = 2; c < 4; ++c) {
    Audio pair;
    pair.rate = 48000;
    // The same samples on both sides reproduce how a further channel is fed, so the right output
    // can be compared sample for sample.
    pair.channels = {take.channels[c], take.channels[c]};
    const Print two = runPrint(dir, pair, params);
    ASSERT_EQ(two.run.status, 0) << two.run.output;
    EXPECT_EQ(four.audio.channels[c], two.audio.channels[1]) << "channel " << c;
    // The left output has to differ, or the equality above could not tell which output was
    // written.
    EXPECT_NE(four.audio.channels[c], two.audio.channels[0]) << "channel " << c;
  }
  // The first pair is one stereo stage.
  Audio first;
  first.rate = 48000;
  first.channels = {take.channels[0], take.channels[1]};
  const Print two = runPrint(dir, first, params);
  ASSERT_EQ(two.run.status, 0) << two.run.output;
  EXPECT_EQ(four.audio.channels[0], two.audio.channels[0]);
  EXPECT_EQ(four.audio.channels[1], two.audio.channels[1]);
}

// 131172 frames + 12 of latency: reports at 65536 and 131072 frames of
// 131184, then 1.
TEST(PrePrint, ProgressEvery65536Frames) {
  zent::test::TempDir dir;
  const Print print = runPrint(dir, impulses(2, 131172), "", {"--progress"});
  ASSERT_EQ(print.run.status, 0) << print.run.output;
  std::vector<double> reported;
  // The last line is the job's result, not a progress report, so it is left out. Writing i + 1 on
  // the left avoids the wrap that size() - 1 would give with no lines.
  for (size_t i = 0; i + 1 < print.run.lines.size(); ++i)
    reported.push_back(jsonMember(print.run.lines[i], "progress")->number);
  // Printed progress is cut to two decimals, not rounded: 65536 / 131184 is 0.4996 and shows as
  // 0.49, and 131072 / 131184 is 0.9991 and shows as 0.99.
  EXPECT_EQ(reported, (std::vector<double>{0.49, 0.99, 1.0})) << print.run.output;
}

struct Refusal {
  const char* name;
  int32_t inputs;
  int32_t rate;
  const char* params;
  const char* error;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class PrePrintRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(PrePrintRefusals, OneFailureLine) {
  zent::test::TempDir dir;
  std::string error;
  // Only the take follows the row's rate. The job below stays at 48000, so a row with 44100
  // produces the mismatch.
  const Audio take = test::makeAudio(GetParam().rate, 2, 480, [](int, size_t i) { return 1e-3 * (i % 7); });
  ASSERT_TRUE(writeWav(dir.path("take.wav"), take, kWavFloat32, kNoDither, 1, error)) << error;
  // The same file is listed as often as the row asks; a count of 0 gives a job without inputs.
  const std::vector<std::string> inputs(GetParam().inputs, dir.path("take.wav"));
  const CommandRun run = test::runJobFiles(dir.path(""), "pre-print", 48000, GetParam().params, {}, inputs);
  EXPECT_EQ(run.status, 1);
  // The whole output is compared, so any extra line fails the test. The message goes in unescaped,
  // so a row's text must not contain characters that JSON escapes, such as a double quote.
  EXPECT_EQ(run.output, std::string("{\"ok\":false,\"error\":\"") + GetParam().error + "\"}\n");
}

// The bad setting sits beside a valid one in the "unknown" and "null" rows, so the message must
// name the right one. An explicit null is refused as a value and does not count as a setting left
// out.
INSTANTIATE_TEST_SUITE_P(
    Messages, PrePrintRefusals,
    ::testing::Values(Refusal{"none", 0, 48000, "", "a print takes one input, the clean take"},
                      Refusal{"two", 2, 48000, "", "a print takes one input, the clean take"},
                      Refusal{"rate", 1, 44100, "", "the clean take is at 44100 Hz, not the job's rate"},
                      Refusal{"unknown", 1, 48000, R"({"gain":6,"drive":3})", "the input stage has no setting drive"},
                      Refusal{"text", 1, 48000, R"({"gain":"loud"})", "the input stage's gain is not a number"},
                      Refusal{"null", 1, 48000, R"({"model":1,"out":null})", "the input stage's out is not a number"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zent::engine::jobs
