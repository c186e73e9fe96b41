// The tune-render handler in process, through the real tune core.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/tune/offline/marks.h"
#include "tests/engine/jobs/job_builder.h"
#include "tests/engine/tune/offline/voice_signal.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::jobs {
namespace {

using test::ProgressLog;
using test::TestArray;

constexpr int32_t kRate = 48000;
// Also the period of the 200 Hz voice at 48 kHz. params() writes 240 and 48000 as text, so they
// have to change together.
constexpr double kHop = 240;
const double kSemitone = std::pow(2.0, 1.0 / 12);

// A 200 Hz voice, as the input file would hold it (float samples).
std::vector<double> voice(double seconds) {
  std::vector<double> samples =
      zent::test::makeVoice(kRate, seconds, kHop, [](double) { return 200.0; }).samples;
  for (double& v : samples) v = static_cast<float>(v);
  return samples;
}

// The second channel has half the level, so the two can be told apart.
Audio audioOf(const std::vector<double>& samples, int channels) {
  return test::makeAudio(kRate, channels, samples.size(),
                         [&](int32_t c, size_t i) { return samples[i] * (c == 0 ? 1.0 : 0.5); });
}

// `more` is pasted in before the closing brace, so it is either empty or begins with its own
// comma. Text beyond 255 characters would be cut off.
std::string params(double base, double from, double to, const std::string& more) {
  char text[256];
  std::snprintf(text, sizeof text, R"({"base":%.0f,"from":%.0f,"to":%.0f,"sampleRate":48000,"hop":240%s})", base,
                from, to, more.c_str());
  return text;
}

// One value per hop, all the same.
TestArray curve(const std::string& name, size_t count, double value) {
  return {name, "f64", std::vector<double>(count, value)};
}

// Marks of one run 240 samples apart from `first` on.
std::vector<TestArray> blobMarks(double first, size_t count) {
  std::vector<TestArray> arrays = {{"pos", "f64", {}}, {"lag", "f64", {}}, {"off", "f64", {}},
                                   {"run", "i32", {}}, {"last", "u8", {}}};
  // Only the final mark has `last` set. A count of 0 leaves five empty arrays, which the memory
  // test uses.
  for (size_t i = 0; i < count; ++i) {
    arrays[0].values.push_back(first + 240.0 * static_cast<double>(i));
    arrays[1].values.push_back(240);
    arrays[2].values.push_back(0);
    arrays[3].values.push_back(1);
    arrays[4].values.push_back(i + 1 == count ? 1 : 0);
  }
  return arrays;
}

// A span of 600000 samples whose grains all lie after it renders in chunks
// from `from`, from + 262144 and from + 524288 (seen in the progress), and
// leaves the input as it was.
TEST(TuneRenderJob, ChunksOfASpanItsGrainsDoNotTouch) {
  const std::vector<double> samples = voice(20);  // 960000 samples
  const double from = 100000, to = 700000;
  // The first mark is 100000 samples past the end of the span. The ratio curve covers the whole
  // recording, 4000 * 240 = 960000 samples, so a shift is asked for but no grain reaches the span.
  std::vector<TestArray> arrays = blobMarks(800000, 200);
  arrays.push_back(curve("ratio", 4000, kSemitone));
  ProgressLog log;
  const Job job = test::makeJob("tune-render", kRate, params(0, from, to, R"(,"count":200,"core":2)"), arrays,
                                {{audioOf(samples, 1), ""}}, &log);
  JobOutput out;
  std::string error;
  ASSERT_TRUE(test::runHandler(job, out, error)) << error;
  const double span = to - from;
  // Two inner cuts put the progress at about 0.5495 and 0.8991. The values are compared exactly,
  // so these sums have to be computed in the handler's order.
  EXPECT_EQ(log.values, (std::vector<double>{0, 0.2, 0.2 + 0.8 * 262144 / span, 0.2 + 0.8 * 524288 / span, 1, 1}));
  ASSERT_EQ(out.audio.channels.size(), 1u);
  ASSERT_EQ(out.audio.channels[0].size(), 600000u);
  EXPECT_EQ(out.audio.rate, kRate);
  // Exact equality: untouched audio must pass through without any rounding. Base is 0, so output
  // sample i is input sample 100000 + i.
  for (size_t i = 0; i < 600000; ++i) ASSERT_EQ(out.audio.channels[0][i], samples[100000 + i]) << i;
}

// Marks found with "remark" give the render that the same marks handed in
// through the blob give, for each core, mono and stereo.
TEST(TuneRenderJob, RemarkEqualsTheSameMarksFromTheBlob) {
  const std::vector<double> samples = voice(1.5);
  const size_t frames = samples.size() / 240 + 1;
  // The 2 matches "remarkMarks" in the params below, and `samples` equals the left channel that
  // "remarkSide" names; otherwise the two sets of marks could differ. The temporary f0 vector
  // lives until the call has returned.
  zent::tune::Marks marks = zent::tune::buildMarks(samples.data(), static_cast<long>(samples.size()),
                                                   std::vector<double>(frames, 200.0).data(),
                                                   static_cast<long>(frames), 2, kRate, kHop);
  // Without this, two renders that had no marks to work with could agree and prove nothing.
  ASSERT_GT(marks.pos.size(), 200u);
  // lag and off are stored as f32 and run as f64, where blobMarks uses f64 and i32, so the handler
  // has to read each array by its stated type.
  std::vector<TestArray> blob = {{"pos", "f64", marks.pos}, {"lag", "f32", marks.lag}, {"off", "f32", marks.off},
                                 {"run", "f64", {marks.run.begin(), marks.run.end()}},
                                 {"last", "u8", {marks.last.begin(), marks.last.end()}}};
  blob.push_back(curve("ratio", frames, kSemitone));
  // Deliberately short: 150 values cover 36000 samples, while the span runs to 66000, so both
  // renders also have to treat the missing rest alike.
  blob.push_back(curve("gain", frames / 2, 0.75));
  const std::vector<TestArray> remark = {curve("remarkF0", frames, 200.0), curve("ratio", frames, kSemitone),
                                         curve("gain", frames / 2, 0.75)};
  const std::string count = ",\"count\":" + std::to_string(marks.pos.size());
  for (int core = 1; core <= 4; ++core) {
    for (int channels : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "core " << core << ", channels " << channels);
      const std::string common = ",\"core\":" + std::to_string(core);
      const Audio input = audioOf(samples, channels);
      ProgressLog remarkLog;
      // The remark job is given the same audio as two inputs and no marks; the other gets one
      // input and the marks from the blob.
      JobOutput fromRemark, fromBlob;
      std::string error;
      ASSERT_TRUE(test::runHandler(
          test::makeJob("tune-render", kRate,
                        params(0, 6000, 66000, common + R"(,"remark":true,"remarkMarks":2,"remarkSide":"left")"),
                        remark, {{input, ""}, {input, ""}}, &remarkLog),
          fromRemark, error))
          << error;
      ASSERT_TRUE(test::runHandler(
          test::makeJob("tune-render", kRate, params(0, 6000, 66000, common + count), blob, {{input, ""}}),
          fromBlob, error))
          << error;
      ASSERT_EQ(fromRemark.audio.channels.size(), static_cast<size_t>(channels));
      EXPECT_EQ(fromRemark.audio.channels, fromBlob.audio.channels);
      // The span of 60000 samples is less than one chunk of 262144, so no value falls between 0.6
      // and 1. Finding the marks takes the progress to 0.6, where the chunk test starts rendering
      // at 0.2.
      EXPECT_EQ(remarkLog.values, (std::vector<double>{0, 0.5, 0.6, 1, 1}));
      // The render changed the span.
      double moved = 0;
      // Guards against two renders that agree because neither did anything. A sum of 100 over
      // 60000 samples is a mean change of about 0.0017.
      for (size_t i = 0; i < 60000; ++i) moved += std::fabs(fromRemark.audio.channels[0][i] - samples[6000 + i]);
      EXPECT_GT(moved, 100);
    }
  }
}

TEST(TuneRenderJob, NoInputChannelsAndMemory) {
  JobOutput out;
  std::string error;
  Audio silent;
  // The rate is valid and only the channels are missing, so the refusal is about them.
  silent.rate = kRate;
  EXPECT_FALSE(test::runHandler(test::makeJob("tune-render", kRate, params(0, 0, 0, ""), {}, {{silent, ""}}), out,
                                error));
  EXPECT_EQ(error, "a tuned render needs a channel of audio");

  // The output of a long span cannot be had.
  const Job job = test::makeJob("tune-render", kRate, params(0, 0, 2'800'000, ""), blobMarks(0, 0), {{audioOf(voice(60), 1), ""}});
  // Cleared so that the message checked below cannot be left over from the first job.
  error.clear();
  {
    // 2800000 samples held as doubles take 22.4 MB, well above the limit. The job and its 60 s of
    // audio are built before this object exists, and the block ends it before the message is
    // compared.
    zent::test::FailLargeAllocations fail(8'000'000);
    EXPECT_FALSE(test::runHandler(job, out, error));
  }
  EXPECT_EQ(error, "there is not enough memory for this tuned render");
}

}  // namespace
}  // namespace zent::engine::jobs
