// Jobs whose output or working length comes from their parameters compare
// what they will hold with the memory left, before anything is allocated:
// with the room set at 32 MiB, asks whose float samples alone pass it are
// refused with the kind's sentence, and small ones run. The float copies of
// an input and the doubles of an output are asked for too, each at its
// width (with a room of its own); what escapes a handler is turned into a
// sentence as the job command does.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "engine/foundations/memory/memory_limit.h"
#include "tests/engine/jobs/job_builder.h"
#include "tests/support/weights_file.h"

namespace zent::engine::jobs {
namespace {

using test::makeAudio;
using test::TestArray;
using test::TestInput;

constexpr uint64_t kLimit = uint64_t{32} << 20;

TestInput stereo(int32_t rate, size_t frames) {
  return {makeAudio(rate, 2, frames, [](int c, size_t i) { return 0.25 * std::sin(0.01 * double(i) + c); }), ""};
}

TestInput mono(int32_t rate, size_t frames) {
  return {makeAudio(rate, 1, frames, [](int, size_t i) { return 0.25 * std::sin(0.01 * double(i)); }), ""};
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

// A clip of 0.5 s from the start of input 0.
std::vector<TestArray> halfSecondClip() {
  std::vector<TestArray> arrays = oneClip();
  for (TestArray& a : arrays)
    if (a.name == "duration") a.values = {0.5};
  return arrays;
}

// Blob marks of a tuned render with none.
std::vector<TestArray> noMarks() {
  return {{"pos", "f64", {}}, {"lag", "f64", {}}, {"off", "f64", {}}, {"run", "i32", {}}, {"last", "u8", {}}};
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
const std::vector<TestArray> kOnsets{{"at", "f64", std::vector<double>(16, 24000)}};
// One box: 0.2 to 0.4 s, 1 to 2 kHz.
const std::vector<TestArray> kBox{{"shapes", "f64", {1, 1, 1, 0.2, 0.4, 1000, 2000}}};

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
            160000},
        // The kinds that work through whole recordings ask for the most they
        // hold besides their inputs, one byte short and enough. 48000
        // frames: a double channel is 384,000 bytes, a float one 192,000.
        // Repair: the working doubles (768,000) and the floats written (384,000).
        Ask{"repair", "repair", 48000, "{}", {}, {stereo(48000, 48000)}, "there is not enough memory for this repair",
            1151999},
        Ask{"repair_small", "repair", 48000, "{}", {}, {stereo(48000, 48000)}, nullptr, 1152000},
        // Both outputs: the removed doubles too, and twice the floats.
        Ask{"repair_both", "repair", 48000, R"({"output":"both"})", {}, {stereo(48000, 48000)},
            "there is not enough memory for this repair", 2303999},
        Ask{"repair_both_small", "repair", 48000, R"({"output":"both"})", {}, {stereo(48000, 48000)}, nullptr,
            2304000},
        // Notching at 1 Hz pads each end by ceil(6 x 48000 / pi) = 91,674
        // samples: 1,466,784 bytes beside the working doubles.
        Ask{"repair_hum", "repair", 48000, R"({"hum":true})", {}, {stereo(48000, 48000)},
            "there is not enough memory for this repair", 2234783},
        Ask{"repair_hum_small", "repair", 48000, R"({"hum":true})", {}, {stereo(48000, 48000)}, nullptr, 2234784},
        // Stemvane, mono: the floats (192,000), the output and the file
        // (576,000), 72 rows of 2049 bins in double (1,180,224).
        Ask{"stemvane", "stemvane", 48000, R"({"object":1})", {}, {mono(48000, 48000)},
            "there is not enough memory for this Stemvane split", 1948223},
        Ask{"stemvane_small", "stemvane", 48000, R"({"object":1})", {}, {mono(48000, 48000)}, nullptr, 1948224},
        // The kit: 98 frames of 512; activations (6,272), three pieces of
        // 52,096 frames of both channels (1,250,304) and the four groups
        // out (1,536,000), more than the chunks' 56,320 frames (1,351,680).
        Ask{"kit", "stemvane-kit", 48000, "{}", {}, {stereo(48000, 48000)},
            "there is not enough memory for this drum kit split", 2792575},
        Ask{"kit_small", "stemvane-kit", 48000, "{}", {}, {stereo(48000, 48000)}, nullptr, 2792576},
        // Hits: floats and mix (576,000), 128 values (1,024) and their text
        // three times at 25 characters (9,600).
        Ask{"hits", "hits", 48000, "{}", kOnsets, {stereo(48000, 48000)},
            "there is not enough memory for this drum hit reading", 586623},
        Ask{"hits_small", "hits", 48000, "{}", kOnsets, {stereo(48000, 48000)}, nullptr, 586624},
        // Spectral: the view's 1,000 x 1,000 floats; the edit's clean
        // doubles with the floats written.
        Ask{"spectral_view", "spectral", 48000, R"({"columns":1000,"rows":1000})", {}, {stereo(48000, 48000)},
            "there is not enough memory for this spectral job", 3999999},
        Ask{"spectral_view_small", "spectral", 48000, R"({"columns":1000,"rows":1000})", {}, {stereo(48000, 48000)},
            nullptr, 4000000},
        Ask{"spectral_edit", "spectral", 48000, R"({"mode":"edit"})", kBox, {stereo(48000, 48000)},
            "there is not enough memory for this spectral job", 1151999},
        Ask{"spectral_edit_small", "spectral", 48000, R"({"mode":"edit"})", kBox, {stereo(48000, 48000)}, nullptr,
            1152000},
        // Vocal fix, plosives: the doubles (384,000), the mix with its two
        // bands and a channel's low band (1,536,000), a byte a sample and
        // 16 values for each of 202 frames of 240 (73,856).
        Ask{"vocal_fix", "vocal-fix", 48000, R"({"plosives":true})", {}, {mono(48000, 48000)},
            "there is not enough memory for this vocal fix", 1993855},
        Ask{"vocal_fix_small", "vocal-fix", 48000, R"({"plosives":true})", {}, {mono(48000, 48000)}, nullptr,
            1993856},
        // Tuned render of 48,000 samples, mono: 12 bytes each.
        Ask{"tune_render", "tune-render", 48000, R"({"base":0,"from":0,"to":48000,"sampleRate":48000,"hop":240})",
            noMarks(), {mono(48000, 48000)}, "there is not enough memory for this tuned render", 575999},
        Ask{"tune_render_small", "tune-render", 48000, R"({"base":0,"from":0,"to":48000,"sampleRate":48000,"hop":240})",
            noMarks(), {mono(48000, 48000)}, nullptr, 576000},
        // A second of mix from a clip of a 10 s input: its floats (3,840,000),
        // the clip's read of 24,001 frames (192,008) and the mix's floats
        // (384,000).
        Ask{"mix_sources", "mix-clips", 48000, R"({"start":0,"end":1})", halfSecondClip(), {stereo(48000, 480000)},
            "there is not enough memory for this mix", 4416007},
        Ask{"mix_sources_small", "mix-clips", 48000, R"({"start":0,"end":1})", halfSecondClip(),
            {stereo(48000, 480000)}, nullptr, 4416008},
        // The print: 12 bytes a sample.
        Ask{"pre_print", "pre-print", 48000, "{}", {}, {stereo(48000, 48000)},
            "there is not enough memory for the print", 1151999},
        Ask{"pre_print_small", "pre-print", 48000, "{}", {}, {stereo(48000, 48000)}, nullptr, 1152000}),
    [](const auto& info) { return std::string(info.param.name); });

// Weights files of zeros that list no tensors: their floats are asked for
// before they are read, and a separator network (9,823,749 floats: 39,294,996
// bytes) before it is bound, so a room one byte short of either refuses the
// job with the kind's memory sentence, and one that holds it reaches the
// missing tensor.
TEST(MemoryCheckWeights, AskedForBeforeReadOrBound) {
  struct Case {
    const char* kind;
    const char* model;
    size_t weightBytes;
    uint64_t room;
    const char* error;
  };
  const Case cases[] = {
      {"voxolve", "deepfilternet3-1", 4 << 20, (4 << 20) - 1, "there is not enough memory for this job"},
      {"voxolve", "deepfilternet3-1", 4 << 20, 4 << 20,
       "Voxolve's model file lacks enc.erb_conv0.1.weight (download it again)"},
      {"stemvane-model", "spleeter-4stems-1", 4 << 20, (4 << 20) - 1,
       "there is not enough memory for this Stemvane split"},
      {"stemvane-model", "spleeter-4stems-1", 1 << 20, 39294995, "there is not enough memory for this Stemvane split"},
      {"stemvane-model", "spleeter-4stems-1", 1 << 20, 39294996,
       "Stemvane's 4-stem model file lacks conv2d/kernel (download it again)"},
  };
  const std::string path = ::testing::TempDir() + "/zent-memory-check-weights.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " in " + std::to_string(c.room) + " bytes");
    zent::test::writeWeightsBytes(path, std::string(R"({"model":")") + c.model + R"(","tensors":[]})",
                                  std::string(c.weightBytes, '\0'));
    const Job job = test::makeJob(c.kind, 48000, R"({"model":")" + path + R"("})", {}, {stereo(48000, 4800)});
    setMemoryRoomOverride(c.room);
    JobOutput out;
    std::string error;
    EXPECT_FALSE(runGuarded([&](std::string& e) { return test::runHandler(job, out, e); }, error));
    setMemoryRoomOverride(0);
    EXPECT_EQ(error, c.error);
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace zent::engine::jobs
