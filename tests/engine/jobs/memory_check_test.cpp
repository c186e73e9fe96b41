// Jobs whose output or working length comes from their parameters compare
// what they will hold with the memory left, before anything is allocated:
// with the room set at 32 MiB, asks whose float samples alone pass it are
// refused with the kind's sentence, and small ones run. The float copies of
// an input and the doubles of an output are asked for too, each at its
// width (with a room of its own); what escapes a handler is turned into a
// sentence as the job command does.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/foundations/memory/memory_limit.h"
#include "tests/engine/jobs/job_builder.h"

namespace zent::engine::jobs {
namespace {

using test::makeAudio;
using test::TestArray;
using test::TestInput;

constexpr uint64_t kLimit = uint64_t{32} << 20;

TestInput stereo(int32_t rate, size_t frames) {
  return {makeAudio(rate, 2, frames, [](int c, size_t i) { return 0.25 * std::sin(0.01 * double(i) + c); }), ""};
}

TestInput channels3(int32_t rate, size_t frames) {
  return {makeAudio(rate, 3, frames, [](int c, size_t i) { return 0.25 * std::sin(0.01 * double(i) + c); }), ""};
}

std::vector<TestArray> oneClip() {
  std::vector<TestArray> arrays;
  for (const char* name : {"source", "origin", "start", "gain", "fadeIn", "fadeOut", "fadeInShape", "fadeOutShape",
                           "fold"})
    arrays.push_back({name, "f64", {0}});
  arrays.push_back({"speed", "f64", {1}});
  arrays.push_back({"duration", "f64", {0.5}});
  return arrays;
}

std::vector<TestArray> blockRanges(size_t count) {
  return {{"blockFrom", "f64", std::vector<double>(count, 0)}, {"blockTo", "f64", std::vector<double>(count, 48000)}};
}

struct Ask {
  const char* name;
  const char* kind;
  int32_t rate;
  std::string params;
  std::vector<TestArray> arrays;
  std::vector<TestInput> inputs;
  const char* error;  // null: the job runs
  uint64_t room = kLimit;
};

void PrintTo(const Ask& a, std::ostream* os) { *os << a.name; }

class MemoryCheck : public ::testing::TestWithParam<Ask> {
 protected:
  void SetUp() override { setMemoryRoomOverride(GetParam().room); }
  void TearDown() override { setMemoryRoomOverride(0); }
};

TEST_P(MemoryCheck, RefusedBeforeAllocatingOrRun) {
  const Ask& a = GetParam();
  const Job job = test::makeJob(a.kind, a.rate, a.params, a.arrays, a.inputs);
  JobOutput out;
  std::string error;
  const bool ran = runGuarded([&](std::string& e) { return test::runHandler(job, out, e); }, error);
  if (a.error) {
    EXPECT_FALSE(ran);
    EXPECT_EQ(error, a.error);
    EXPECT_TRUE(out.audio.channels.empty() && out.channels.empty());
  } else {
    EXPECT_TRUE(ran) << error;
  }
}

const std::vector<TestArray> kAnchors{{"anchors", "f64", {0, 0, 4800, 4800}}};

INSTANTIATE_TEST_SUITE_P(
    Kinds, MemoryCheck,
    ::testing::Values(
        // 2 x 5,000,000 floats: 40 MB.
        Ask{"varispeed", "varispeed", 48000, R"({"ratio":1,"outLength":5000000})", {}, {stereo(48000, 4800)},
            "there is not enough memory for this varispeed render"},
        Ask{"varispeed_small", "varispeed", 48000, R"({"ratio":1,"outLength":9600})", {}, {stereo(48000, 4800)},
            nullptr},
        // 20000 frames from 3000 to 768000 Hz: 2 x 5,120,000 floats.
        Ask{"src", "src", 768000, R"({"from":3000,"to":768000})", {}, {stereo(3000, 20000)},
            "there is not enough memory for this conversion"},
        Ask{"src_small", "src", 768000, R"({"from":3000,"to":768000})", {}, {stereo(3000, 100)}, nullptr},
        // 110 s at 48 kHz: 2 x 5,280,000 floats.
        Ask{"mix", "mix-clips", 48000, R"({"start":0,"end":110})", oneClip(), {stereo(48000, 4800)},
            "there is not enough memory for this mix"},
        Ask{"mix_small", "mix-clips", 48000, R"({"start":0,"end":1})", oneClip(), {stereo(48000, 4800)}, nullptr},
        Ask{"stretch", "stretch", 48000, R"({"sampleRate":48000,"outLength":5000000})", kAnchors,
            {stereo(48000, 4800)}, "there is not enough memory for this stretch"},
        // A pitch of 8 stretches to 8 x 600,000 samples per channel before
        // reading back: 2 x 4,800,000 floats, while the output would fit.
        Ask{"stretch_pitch", "stretch", 48000, R"({"sampleRate":48000,"outLength":600000,"pitch":8})", kAnchors,
            {stereo(48000, 4800)}, "there is not enough memory for this stretch"},
        Ask{"stretch_small", "stretch", 48000, R"({"sampleRate":48000,"outLength":9600,"pitch":2})", kAnchors,
            {stereo(48000, 4800)}, nullptr},
        // 200 ranges of 48000 one-frame blocks: 9,600,000 peaks.
        Ask{"levels", "levels", 48000, R"({"block":1})", blockRanges(200), {stereo(48000, 48000)},
            "there is not enough memory for this job"},
        Ask{"levels_small", "levels", 48000, R"({"block":100})", blockRanges(200), {stereo(48000, 48000)}, nullptr},
        // The input's float copies: 2 x 100,000 x 4 bytes, one byte short and enough.
        Ask{"varispeed_input", "varispeed", 48000, R"({"ratio":1,"outLength":10})", {}, {stereo(48000, 100000)},
            "there is not enough memory for this varispeed render", 799999},
        Ask{"varispeed_input_small", "varispeed", 48000, R"({"ratio":1,"outLength":10})", {}, {stereo(48000, 100000)},
            nullptr, 800000},
        // Three channels in as floats (120,000 bytes), folded to two, whose
        // doubles (160,000 bytes) do not fit: the fold has no sentence of its own.
        Ask{"fold_output", "fold", 48000, R"({"fold":"stereo"})", {}, {channels3(48000, 10000)},
            "there is not enough memory for this job", 159999},
        Ask{"fold_output_small", "fold", 48000, R"({"fold":"stereo"})", {}, {channels3(48000, 10000)}, nullptr,
            160000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zent::engine::jobs
