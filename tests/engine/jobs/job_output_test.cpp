// The job's WAV file, the checks on a handler's audio, and progress lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "engine/jobs/jobs.h"
#include "shared/audio/audio_read.h"
#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine::jobs {
namespace {

// The top byte is widened before its shift because a uint8_t is promoted to int, where a value
// from 128 up shifted by 24 would not fit. Offsets are not checked here, so the tests assert the
// file's size first.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint32_t le16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }
std::string tag(const std::vector<uint8_t>& b, size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

TEST(JobWav, TwoChannelsOfOneSecondAtFortyEightKilohertz) {
  zent::test::TempDir dir;
  std::vector<std::vector<float>> channels(2, std::vector<float>(48000));
  // The channels differ so that a swap would show, and the second runs down to -99, so samples
  // beyond full scale must come through unclipped.
  for (size_t i = 0; i < 48000; ++i) {
    channels[0][i] = static_cast<float>(i) / 48000.0f;
    channels[1][i] = -static_cast<float>(i % 100);
  }
  std::string error;
  ASSERT_TRUE(writeJobWav(OutputTarget(dir.path("out.wav")), channels, 48000, error)) << error;
  const std::vector<uint8_t> b = zent::test::readFile(dir.path("out.wav"));
  // The header is 56 bytes: 12 for RIFF and WAVE, 24 for fmt, 12 for fact and 8 to open data.
  // 48000 frames of 2 channels at 4 bytes make 384000, and the RIFF size leaves out the file's
  // first 8 bytes: 56 + 384000 - 8 = 384048.
  ASSERT_EQ(b.size(), 56u + 384000u);
  EXPECT_EQ(tag(b, 0), "RIFF");
  EXPECT_EQ(le32(b, 4), 384048u);
  EXPECT_EQ(tag(b, 8), "WAVE");
  EXPECT_EQ(tag(b, 12), "fmt ");
  EXPECT_EQ(le32(b, 16), 16u);
  EXPECT_EQ(le16(b, 20), 3u);
  EXPECT_EQ(le16(b, 22), 2u);
  EXPECT_EQ(le32(b, 24), 48000u);
  EXPECT_EQ(le32(b, 28), 384000u);
  EXPECT_EQ(le16(b, 32), 8u);
  EXPECT_EQ(le16(b, 34), 32u);
  EXPECT_EQ(tag(b, 36), "fact");
  EXPECT_EQ(le32(b, 40), 4u);
  EXPECT_EQ(le32(b, 44), 48000u);
  EXPECT_EQ(tag(b, 48), "data");
  EXPECT_EQ(le32(b, 52), 384000u);
  // Interleaved frame by frame, across the 32768-frame block boundary too.
  for (const size_t frame : {size_t{0}, size_t{32767}, size_t{32768}, size_t{47999}}) {
    // One frame is 8 bytes, the first channel's sample and then the second's, so frame 32768
    // starts at 56 + 32768 * 8 = 262200.
    float l, r;
    std::memcpy(&l, b.data() + 56 + frame * 8, 4);
    std::memcpy(&r, b.data() + 60 + frame * 8, 4);
    EXPECT_EQ(l, channels[0][frame]);
    EXPECT_EQ(r, channels[1][frame]);
  }
}

TEST(JobWav, NoFramesGiveTheBareHeader) {
  zent::test::TempDir dir;
  std::string error;
  ASSERT_TRUE(writeJobWav(OutputTarget(dir.path("out.wav")), {{}, {}, {}}, 8000, error)) << error;
  const std::vector<uint8_t> b = zent::test::readFile(dir.path("out.wav"));
  ASSERT_EQ(b.size(), 56u);
  // Channels without frames are still counted in the header, here 3, and the RIFF size is 56 - 8 =
  // 48.
  EXPECT_EQ(le32(b, 4), 48u);
  EXPECT_EQ(le16(b, 22), 3u);
  EXPECT_EQ(le32(b, 44), 0u);
  EXPECT_EQ(le32(b, 52), 0u);
}

TEST(JobWav, AFailedWriteLeavesTheFileThereAndNoTemporary) {
  zent::test::TempDir dir;
  std::string error;
  EXPECT_FALSE(writeJobWav(OutputTarget(dir.path("missing/out.wav")), {{1.0f}}, 48000, error));
  EXPECT_EQ(error, "could not write the job's audio: no such file or directory");
  // A full device: /dev/full takes the open but no write.
  struct stat info {};
  // Systems without this device skip the check. Where it exists the failure comes from a write, a
  // later step than the missing directory above.
  if (stat("/dev/full", &info) == 0) {
    EXPECT_FALSE(writeJobWav(OutputTarget("/dev/full"), {{1.0f}}, 48000, error));
    EXPECT_EQ(error, "could not write the job's audio: no space left on device");
  }
}

struct ShapeCase {
  const char* name;
  size_t channels;
  size_t frames;
  size_t lastFrames;  // frames of the last channel
  int32_t rate;
  const char* error;  // null: written
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class JobOutputChecks : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(JobOutputChecks, FloatAndDoubleOutputsAlike) {
  const ShapeCase& c = GetParam();
  zent::test::TempDir dir;
  Job job;
  // No case uses 44100 as its own rate, so a rate taken from the job instead of the output would
  // show.
  job.rate = 44100;
  for (const bool asFloat : {true, false}) {
    SCOPED_TRACE(asFloat ? "float" : "double");
    JobOutput out;
    out.audio.rate = c.rate;
    for (size_t ch = 0; ch < c.channels; ++ch) {
      // The last channel alone gets lastFrames, so the unequal case has 10 and 11 frames.
      const size_t n = ch + 1 == c.channels ? c.lastFrames : c.frames;
      if (asFloat) out.channels.emplace_back(n, 0.25f);
      else out.audio.channels.emplace_back(n, 0.25);
    }
    // Start values that no case expects, so the results compared below must have been set by the
    // call.
    uint64_t frames = 99;
    int32_t rate = 0;
    size_t channels = 99;
    std::string error;
    const std::string path = dir.path(asFloat ? "f.wav" : "d.wav");
    const bool ok = writeJobOutput(OutputTarget(path), job, out, frames, rate, channels, error);
    struct stat info {};
    if (c.error) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, c.error);
      EXPECT_NE(stat(path.c_str(), &info), 0);
      continue;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(channels, c.channels);
    Audio back;
    ASSERT_TRUE(readAudioFile(path, back, error)) << error;
    EXPECT_EQ(back.rate, c.rate);
    EXPECT_EQ(back.channels.size(), c.channels);
    EXPECT_EQ(back.frames(), c.frames);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JobOutputChecks,
    ::testing::Values(ShapeCase{"unequal", 2, 10, 11, 48000, "the job made channels of different lengths"},
                      ShapeCase{"33 channels", 33, 4, 4, 48000, "the job made more than 32 channels"},
                      ShapeCase{"32 channels", 32, 4, 4, 48000, nullptr},
                      ShapeCase{"rate 2999", 1, 4, 4, 2999, "the job made audio at a rate no file takes"},
                      ShapeCase{"rate 768001", 1, 4, 4, 768001, "the job made audio at a rate no file takes"},
                      ShapeCase{"rate 3000", 1, 4, 4, 3000, nullptr},
                      ShapeCase{"rate 768000", 2, 4, 4, 768000, nullptr},
                      ShapeCase{"no frames", 2, 0, 0, 48000, nullptr}),
    [](const auto& info) {
      // GoogleTest takes only letters, digits and underscores in these names, so "rate 2999"
      // becomes rate_2999. Two cases must not end up with the same name.
      std::string name = info.param.name;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(JobOutput, FloatChannelsWinAndNoAudioWritesNothing) {
  zent::test::TempDir dir;
  Job job;
  job.rate = 44100;
  JobOutput out;
  out.audio.rate = 48000;
  // Both forms are filled with different shapes: 5 channels of 7 frames as double, 1 of 3 as
  // float. The float one must be written, while the rate still comes from out.audio.
  out.audio.channels.assign(5, std::vector<double>(7, 0.5));
  out.channels.assign(1, std::vector<float>(3, 0.5f));
  uint64_t frames = 0;
  int32_t rate = 0;
  size_t channels = 0;
  std::string error;
  ASSERT_TRUE(writeJobOutput(OutputTarget(dir.path("a.wav")), job, out, frames, rate, channels, error)) << error;
  EXPECT_EQ(frames, 3u);
  EXPECT_EQ(channels, 1u);
  EXPECT_EQ(rate, 48000);

  JobOutput none;
  // An output with just a result counts as success: no file is made, the counts left from the
  // first write go to 0, and the rate reported is the job's 44100.
  none.result = "{}";
  ASSERT_TRUE(writeJobOutput(OutputTarget(dir.path("b.wav")), job, none, frames, rate, channels, error));
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(channels, 0u);
  EXPECT_EQ(rate, 44100);
  struct stat info {};
  EXPECT_NE(stat(dir.path("b.wav").c_str(), &info), 0);
}

std::string progressLines(bool enabled, const std::vector<double>& fractions) {
  // Each call makes its own printer, because a printer remembers how far it has got and would hold
  // back the lines of the next list.
  const std::function<void(double)> progress = makeProgressPrinter(enabled);
  ::testing::internal::CaptureStdout();
  for (const double p : fractions) progress(p);
  return ::testing::internal::GetCapturedStdout();
}

TEST(JobProgress, EachWholePercentOnceAndOnlyForward) {
  const double inf = std::numeric_limits<double>::infinity();
  // Fractions are cut down to a whole percent, not rounded, so 0.005 is still 0 and prints nothing
  // new. 0.3 after 0.5 goes back and is dropped, as is the second 1.
  EXPECT_EQ(progressLines(true, {0, 0.004, 0.005, 0.01, 0.5, 0.3, 1, 1}),
            "{\"progress\":0.00,\"stage\":\"job\"}\n{\"progress\":0.01,\"stage\":\"job\"}\n"
            "{\"progress\":0.50,\"stage\":\"job\"}\n{\"progress\":1.00,\"stage\":\"job\"}\n");
  EXPECT_EQ(progressLines(true, {NAN, inf, -inf}), "");
  // Finite values outside 0 to 1 are clamped, so -0.5 prints 0.00 and 2 prints 1.00; the 1 that
  // follows adds no line. Infinities, as above, are dropped and not clamped.
  EXPECT_EQ(progressLines(true, {-0.5, 2, 1}),
            "{\"progress\":0.00,\"stage\":\"job\"}\n{\"progress\":1.00,\"stage\":\"job\"}\n");
  EXPECT_EQ(progressLines(true, {0.299999, 0.3, 0.999}),
            "{\"progress\":0.29,\"stage\":\"job\"}\n{\"progress\":0.30,\"stage\":\"job\"}\n"
            "{\"progress\":0.99,\"stage\":\"job\"}\n");
  EXPECT_EQ(progressLines(false, {0, 0.5, 1}), "");
}

TEST(JobGuard, WhatEscapesAHandlerBecomesASentence) {
  struct Case {
    std::function<bool(std::string&)> body;
    bool ok;
    const char* error;
  };
  // Asking a vector for one element more than max_size throws std::length_error, which has to read
  // as lack of memory just like std::bad_alloc. An exception with an empty message gives the plain
  // sentence without a colon, and so does a thrown int, which has no message to add.
  const Case cases[] = {
      {[](std::string&) { return true; }, true, ""},
      {[](std::string& e) { e = "its own sentence"; return false; }, false, "its own sentence"},
      {[](std::string&) -> bool { throw std::bad_alloc(); }, false, "there is not enough memory for this job"},
      {[](std::string&) -> bool { return std::vector<int>(std::vector<int>().max_size() + 1).empty(); }, false,
       "there is not enough memory for this job"},
      {[](std::string&) -> bool { throw std::runtime_error("the model is torn"); }, false,
       "the job failed: the model is torn"},
      {[](std::string&) -> bool { throw std::runtime_error(""); }, false, "the job failed"},
      {[](std::string&) -> bool { throw 3; }, false, "the job failed"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(runGuarded(c.body, error), c.ok);
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace zent::engine::jobs
