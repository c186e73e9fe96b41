// What handlers read through the accessors: parameters, arrays, inputs as
// float channels (with the 16-bit correction), result numbers, thread count.
#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

#include "tests/engine/jobs/job_builder.h"
#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine::jobs {
namespace {

using test::makeJob;
using test::TestArray;
using test::TestInput;
using zent::test::ChunkFile;

// A null member counts as present with the wrong type, so "none" is refused while "absent" takes
// the fallback. A refused call leaves the output alone, which is why number still holds 7 after
// the first failure.
TEST(JobParams, TypedValuesFallbacksAndMessages) {
  const Job job = makeJob("x", 48000, R"({"gain":"3","level":-2.5,"on":true,"energies":1,"name":"hall","none":null})");
  std::string error;
  double number = 7;
  EXPECT_FALSE(numberParam(job, "gain", 1, number, error));
  EXPECT_EQ(error, "the job's gain is not a number");
  EXPECT_EQ(number, 7);
  EXPECT_FALSE(numberParam(job, "none", 1, number, error));
  EXPECT_EQ(error, "the job's none is not a number");
  EXPECT_TRUE(numberParam(job, "level", 1, number, error));
  EXPECT_EQ(number, -2.5);
  EXPECT_TRUE(numberParam(job, "absent", 4, number, error));
  EXPECT_EQ(number, 4);

  // The number 1 does not pass for true, and a fallback of true does not rescue a null.
  bool flag = false;
  EXPECT_FALSE(boolParam(job, "energies", false, flag, error));
  EXPECT_EQ(error, "the job's energies is not true or false");
  EXPECT_FALSE(boolParam(job, "none", true, flag, error));
  EXPECT_EQ(error, "the job's none is not true or false");
  EXPECT_TRUE(boolParam(job, "on", false, flag, error));
  EXPECT_TRUE(flag);
  // flag is still true from the call before, so reading false here proves that the fallback was
  // written.
  EXPECT_TRUE(boolParam(job, "absent", false, flag, error));
  EXPECT_FALSE(flag);

  std::string text = "kept";
  EXPECT_FALSE(stringParam(job, "level", "", text, error));
  EXPECT_EQ(error, "the job's level is not a string");
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(stringParam(job, "name", "", text, error));
  EXPECT_EQ(text, "hall");
  EXPECT_TRUE(stringParam(job, "absent", "room", text, error));
  EXPECT_EQ(text, "room");

  // With no fallback to take, a missing member is an error with its own message, distinct from the
  // one for a wrong type.
  EXPECT_FALSE(requiredNumberParam(job, "from", number, error));
  EXPECT_EQ(error, "the job has no from");
  EXPECT_FALSE(requiredNumberParam(job, "gain", number, error));
  EXPECT_EQ(error, "the job's gain is not a number");
}

// Both ends of the range are allowed: 40 passes in 0 to 40, and -12 in -12 to 12. The literal
// 1e999 is too large for a double, yet the job text must still parse so that the range check can
// refuse it.
TEST(JobParams, RangedNumbers) {
  const Job job = makeJob("x", 48000, R"({"reduction":50,"edge":40,"low":-12,"huge":1e999,"word":"5"})");
  std::string error;
  double value = 7;
  EXPECT_TRUE(rangedParam(job, "a repair's ", "edge", 12, 0, 40, value, error));
  EXPECT_EQ(value, 40);
  EXPECT_TRUE(rangedParam(job, "a repair's ", "absent", 12, 0, 40, value, error));
  EXPECT_EQ(value, 12);
  EXPECT_TRUE(rangedParam(job, "a spectral ", "low", 0, -12, 12, value, error));
  EXPECT_EQ(value, -12);

  struct Case {
    const char* name;
    double fallback, lo, hi;
    const char* message;
  };
  // The fallback has to pass the range check too: an absent member with fallback 100 fails in -12
  // to 12. NAN compares false with both bounds, so a check that only asks "below lo or above hi"
  // would let it through. The word case gets the plain type message, without the "a repair's "
  // prefix.
  const Case failures[] = {
      {"reduction", 12, 0, 40, "a repair's reduction is from 0 to 40"},
      {"huge", 1, 0.5, 8, "a repair's huge is from 0.5 to 8"},
      {"absent", NAN, 0, 1, "a repair's absent is from 0 to 1"},
      {"absent", 100, -12, 12, "a repair's absent is from -12 to 12"},
      {"word", 1, 0, 10, "the job's word is not a number"},
  };
  for (const Case& c : failures) {
    // Each case starts from 7 again, so a write by a failed call shows up in its own case.
    value = 7;
    EXPECT_FALSE(rangedParam(job, "a repair's ", c.name, c.fallback, c.lo, c.hi, value, error)) << c.name;
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(value, 7) << c.name;
  }
}

// The f32 element comes back as 0.1f widened to double, which differs from the 0.1 kept by the f64
// array. 2147483647 must not pass through a float on its way, since that would round it to
// 2147483648.
TEST(JobArrays, ElementsOfEveryTypeAsDoubles) {
  const Job job = makeJob("x", 48000, "", {{"f", "f32", {0.1, -3}}, {"d", "f64", {0.1}}, {"i", "i32", {-7, 2147483647}},
                                          {"u", "u8", {0, 255}}});
  ASSERT_NE(findArray(job, "f"), nullptr);
  EXPECT_EQ(findArray(job, "g"), nullptr);
  EXPECT_EQ(arrayLength(*findArray(job, "f")), 2u);
  EXPECT_EQ(arrayValue(*findArray(job, "f"), 0), static_cast<double>(0.1f));
  EXPECT_EQ(arrayValue(*findArray(job, "d"), 0), 0.1);
  EXPECT_EQ(arrayValue(*findArray(job, "i"), 0), -7.0);
  EXPECT_EQ(arrayValue(*findArray(job, "i"), 1), 2147483647.0);
  EXPECT_EQ(arrayValue(*findArray(job, "u"), 1), 255.0);
  // The length follows the type and not whichever vector happens to be filled. With a type that
  // has no storage, the one f32 element is ignored and reading index 0 gives 0.0.
  JobArray odd;
  odd.type = 7;
  odd.f32 = {1};
  EXPECT_EQ(arrayLength(odd), 0u);
  EXPECT_EQ(arrayValue(odd, 0), 0.0);
}

// Seventeen significant digits let a double survive a round trip, hence the long form of 0.1. JSON
// has no infinity, so 1e999 stands in: it is valid number syntax that overflows when read back.
// NaN becomes null.
TEST(JobResults, NumberArrays) {
  EXPECT_EQ(writeNumberArray({0.1, NAN, -std::numeric_limits<double>::infinity(), 3}),
            "[0.10000000000000001,null,-1e999,3]");
  EXPECT_EQ(writeNumberArray({}), "[]");
  EXPECT_EQ(writeNumberArray({std::numeric_limits<double>::infinity()}), "[1e999]");
}

// 16-bit samples: frame 0 is (+32767, -32768), frame 1 (0, 16384).
std::vector<uint8_t> pcm16Frames(int channels) {
  // Each row is a frame and each column a channel, so mono takes 32767 and 0, and channels may not
  // exceed 3. The cast to unsigned keeps the two's complement bits: -32768 becomes 0x8000, stored
  // as 00 80.
  const int16_t frames[2][3] = {{32767, -32768, 100}, {0, 16384, -100}};
  std::vector<uint8_t> bytes;
  for (const auto& frame : frames)
    for (int c = 0; c < channels; ++c) zent::test::appendLe(bytes, static_cast<uint16_t>(frame[c]), 2);
  return bytes;
}

// The same samples with the high byte first, as AIFF stores them. There are only two columns here,
// so channels may not exceed 2.
std::vector<uint8_t> pcm16Be(int channels) {
  const int16_t frames[2][2] = {{32767, -32768}, {0, 16384}};
  std::vector<uint8_t> bytes;
  for (const auto& frame : frames)
    for (int c = 0; c < channels; ++c) zent::test::appendBe(bytes, static_cast<uint16_t>(frame[c]), 2);
  return bytes;
}

// The file is a function, so its bytes are built only when the case runs; corrected says whether
// the 16-bit correction should apply to it.
struct ProbeCase {
  const char* name;
  std::function<std::vector<uint8_t>()> file;
  int channels;
  bool corrected;
};

// The first three files qualify for the correction. Those after them depart from that form in
// rate, sample size, channel count, container or chunk structure, and must leave the samples as
// decoded.
std::vector<ProbeCase> probeCases() {
  using zent::test::ds64;
  using zent::test::wavFormat;
  using zent::test::wavFormatExtensible;
  return {
      {"16-bit stereo at the job's rate",
       [] { return ChunkFile::wav().chunk("fmt ", wavFormat(1, 2, 48000, 16)).chunk("data", pcm16Frames(2)).bytes; },
       2, true},
      {"16-bit mono, an odd chunk before the format",
       [] {
         // RIFF pads chunks to an even length, so a walk over the file must step 4 bytes past this
         // 3-byte body, or it misses the format chunk.
         return ChunkFile::wav().chunk("LIST", {1, 2, 3}).chunk("fmt ", wavFormat(1, 1, 48000, 16))
             .chunk("data", pcm16Frames(1)).bytes;
       },
       1, true},
      {"16-bit extensible",
       [] {
         return ChunkFile::wav().chunk("fmt ", wavFormatExtensible(1, 2, 48000, 16, 3)).chunk("data", pcm16Frames(2))
             .bytes;
       },
       2, true},
      {"16-bit at another rate",
       [] { return ChunkFile::wav().chunk("fmt ", wavFormat(1, 2, 44100, 16)).chunk("data", pcm16Frames(2)).bytes; },
       2, false},
      {"24-bit",
       [] {
         std::vector<uint8_t> data;
         // The same levels as the 16-bit frames, at 24 bits: 4194304 / 8388608 is 0.5, just as
         // 16384 / 32768 is.
         for (int32_t v : {8388607, -8388608, 0, 4194304}) zent::test::appendLe(data, static_cast<uint32_t>(v), 3);
         return ChunkFile::wav().chunk("fmt ", wavFormat(1, 2, 48000, 24)).chunk("data", data).bytes;
       },
       2, false},
      {"three channels",
       [] { return ChunkFile::wav().chunk("fmt ", wavFormat(1, 3, 48000, 16)).chunk("data", pcm16Frames(3)).bytes; },
       3, false},
      {"RF64",
       [] {
         // In RF64 a size of 0xFFFFFFFF sends the reader to the ds64 chunk for the real one.
         return ChunkFile::wav("RF64", 0xFFFFFFFF).chunk("ds64", ds64(60, 8, 2)).chunk("fmt ", wavFormat(1, 2, 48000, 16))
             .chunk("data", pcm16Frames(2)).bytes;
       },
       2, false},
      {"a data chunk claiming more than the file holds",
       [] {
         // The chunk claims 4000 bytes but holds 8.
         return ChunkFile::wav().chunk("fmt ", wavFormat(1, 2, 48000, 16)).chunk("data", pcm16Frames(2), 4000).bytes;
       },
       2, false},
      {"a data size that is not whole frames",
       [] {
         std::vector<uint8_t> data = pcm16Frames(2);
         // A stereo 16-bit frame takes 4 bytes, so 6 bytes are one and a half frames.
         data.resize(6);
         return ChunkFile::wav().chunk("fmt ", wavFormat(1, 2, 48000, 16)).chunk("data", data).bytes;
       },
       2, false},
      {"format after data",
       [] { return ChunkFile::wav().chunk("data", pcm16Frames(2)).chunk("fmt ", wavFormat(1, 2, 48000, 16)).bytes; },
       2, false},
      {"two format chunks",
       [] {
         return ChunkFile::wav().chunk("fmt ", wavFormat(1, 2, 48000, 16)).chunk("fmt ", wavFormat(1, 2, 48000, 16))
             .chunk("data", pcm16Frames(2)).bytes;
       },
       2, false},
      {"a short format chunk",
       [] {
         std::vector<uint8_t> format = wavFormat(1, 2, 48000, 16);
         // A PCM format body is 16 bytes, and its last two give the bits per sample; cutting it to
         // 14 drops them.
         format.resize(14);
         return ChunkFile::wav().chunk("fmt ", format).chunk("data", pcm16Frames(2)).bytes;
       },
       2, false},
      {"a wrong block align",
       [] {
         std::vector<uint8_t> format = wavFormat(1, 2, 48000, 16);
         // Byte 12 is the low byte of the block align, which should be 2 channels * 2 bytes = 4.
         format[12] = 2;
         return ChunkFile::wav().chunk("fmt ", format).chunk("data", pcm16Frames(2)).bytes;
       },
       2, false},
      {"an empty data chunk", [] { return ChunkFile::wav().chunk("fmt ", wavFormat(1, 2, 48000, 16)).chunk("data", {}).bytes; },
       2, false},
      {"AIFF",
       [] {
         return ChunkFile::aiff().chunk("COMM", zent::test::aiffComm(2, 2, 16, 48000)).chunk("SSND", zent::test::ssnd(pcm16Be(2)))
             .bytes;
       },
       2, false},
  };
}

// The job's audio is made in memory with the same values for every case, so the file at the path
// decides only whether the correction applies. The correction scales by 32768 / 32767, which turns
// 32767 / 32768 into exactly 1.
TEST(InputChannels, TheSixteenBitCorrectionTakesOnlyPlainWavAtTheJobRate) {
  zent::test::TempDir dir;
  for (const ProbeCase& c : probeCases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path("in.wav");
    // The file has to be in place before inputChannels runs, because the job carries just its
    // path. Each pass overwrites the previous case's file.
    zent::test::writeFile(path, c.file());
    // The samples as the reader decodes 16-bit values: v / 32768.
    const Audio audio = test::makeAudio(48000, c.channels, 2, [](int ch, size_t i) {
      const double v[2][3] = {{32767, -32768, 100}, {0, 16384, -100}};
      return v[i][ch] / 32768.0;
    });
    const Job job = makeJob("x", 48000, "", {}, {TestInput{audio, path}});
    const auto channels = inputChannels(job, 0);
    ASSERT_EQ(channels.size(), static_cast<size_t>(c.channels));
    ASSERT_EQ(channels[0].size(), 2u);
    EXPECT_EQ(channels[0][0], c.corrected ? 1.0f : 0.999969482421875f);
    EXPECT_EQ(channels[0][1], 0.0f);
    if (c.channels < 2) continue;
    // Scaling alone would take -32768 to about -1.00003, so a corrected input must still stop at
    // -1.
    EXPECT_EQ(channels[1][0], -1.0f);
    // 16384 / 32767, rounded to single precision.
    EXPECT_EQ(channels[1][1], c.corrected ? 0.50001526f : 0.5f);
  }
}

// A path that cannot be opened is no error: the samples come back as decoded.
TEST(InputChannels, NoFileOrNoPathMeansNoCorrection) {
  const Audio audio = test::makeAudio(48000, 1, 1, [](int, size_t) { return 32767 / 32768.0; });
  for (const std::string& path : {std::string("/nonexistent/in.wav"), std::string()}) {
    const Job job = makeJob("x", 48000, "", {}, {TestInput{audio, path}});
    EXPECT_EQ(inputChannels(job, 0)[0][0], 0.999969482421875f);
  }
  Job job = makeJob("x", 48000, "", {}, {TestInput{audio, ""}});
  // The input now has no matching path entry at all, so the lookup must check the list's size
  // before indexing it.
  job.inputPaths.clear();
  EXPECT_EQ(inputChannels(job, 0)[0][0], 0.999969482421875f);
}

TEST(InputSide, LeftRightAndMean) {
  const Audio stereo = test::makeAudio(48000, 2, 3, [](int c, size_t i) { return c == 0 ? 0.1 * i : -0.3 + 0.2 * i; });
  const Audio mono = test::makeAudio(48000, 1, 3, [](int, size_t i) { return 0.25 * i; });
  const Job job = makeJob("x", 48000, "", {}, {TestInput{stereo, ""}, TestInput{mono, ""}});
  EXPECT_EQ(inputSide(job, 0, "left"), (std::vector<float>{0.0f, 0.1f, 0.2f}));
  // The expected values repeat the sums in double before narrowing, since -0.3 + 0.2 is not
  // exactly -0.1.
  EXPECT_EQ(inputSide(job, 0, "right"), (std::vector<float>{-0.3f, static_cast<float>(-0.3 + 0.2), static_cast<float>(-0.3 + 0.4)}));
  // A mono input gives its single channel whichever side is asked for.
  EXPECT_EQ(inputSide(job, 1, "right"), (std::vector<float>{0.0f, 0.25f, 0.5f}));
  EXPECT_EQ(inputSide(job, 1, "mix"), (std::vector<float>{0.0f, 0.25f, 0.5f}));
  const std::vector<float> both = inputSide(job, 0, "both");
  ASSERT_EQ(both.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const float l = static_cast<float>(0.1 * i), r = static_cast<float>(-0.3 + 0.2 * i);
    // The tolerance leaves room for rounding, as the mean may be taken in float or in double.
    // Frame 0 gives (0 - 0.3) / 2 = -0.15.
    EXPECT_NEAR(both[i], (l + r) / 2, 1e-7) << i;
  }
}

class JobThreads : public ::testing::Test {
 protected:
  // The override and the environment belong to the whole process, so without this reset they would
  // leak into later tests.
  void TearDown() override {
    setJobThreadOverride(0);
    unsetenv("ZENT_ENGINE_JOB_THREADS");
  }
};

TEST_F(JobThreads, CoresThenEnvironmentThenOverride) {
  // The affinity mask counts the CPUs this process may run on, which can be fewer than the machine
  // has.
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int cores = CPU_COUNT(&set);
  unsetenv("ZENT_ENGINE_JOB_THREADS");
  EXPECT_EQ(jobThreadCount(), cores);
  // Text that is not wholly a number from 1 to 1024 is ignored, and the core count applies again.
  for (const char* bad : {"", "0", "abc", "2x", "-1", "1025", "99999"}) {
    setenv("ZENT_ENGINE_JOB_THREADS", bad, 1);
    EXPECT_EQ(jobThreadCount(), cores) << bad;
  }
  for (const int n : {1, 2, 3, 8, 1024}) {
    setenv("ZENT_ENGINE_JOB_THREADS", std::to_string(n).c_str(), 1);
    EXPECT_EQ(jobThreadCount(), n);
  }
  setJobThreadOverride(5);
  EXPECT_EQ(jobThreadCount(), 5);
  // Zero lifts the override, uncovering the 1024 that the loop above left in the environment.
  setJobThreadOverride(0);
  EXPECT_EQ(jobThreadCount(), 1024);
}

}  // namespace
}  // namespace zent::engine::jobs
