// Each step of a render that makes a large buffer asks for the memory left
// before making it: with one byte less room than the step will newly
// allocate it fails with its sentence, with that room it runs. The figures
// are the buffers' sizes worked out here: samples at the width they are held
// in (floats, doubles or file bytes).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/foundations/audio/wav_writer.h"
#include "engine/foundations/memory/memory_limit.h"
#include "engine/mix/render_driver.h"
#include "engine/mix/source_files.h"
#include "engine/render/pipeline.h"
#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine {
namespace {

constexpr int32_t kFrames = 1000;
constexpr int32_t kRenderedFrames = 1000000;

Audio tone(int32_t channels) {
  Audio a;
  a.rate = 48000;
  for (int32_t c = 0; c < channels; ++c) {
    a.channels.emplace_back(kFrames);
    for (int32_t i = 0; i < kFrames; ++i) a.channels[c][i] = 0.5 * std::sin(0.05 * i + c);
  }
  return a;
}

struct Step {
  const char* name;
  double bytes;  // what the step newly allocates
  std::string sentence;
  std::function<bool(std::string& error)> run;
};

void PrintTo(const Step& s, std::ostream* os) { *os << s.name; }

const zent::test::TempDir& folder() {
  static const zent::test::TempDir dir;
  return dir;
}

class MemorySteps : public ::testing::TestWithParam<Step> {
 protected:
  // Stereo sources of kFrames frames: 16-bit and 64-bit samples.
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(writeWav(folder().path("s16.wav"), tone(2), kWavInt16, kNoDither, 0, error)) << error;
    ASSERT_TRUE(writeWav(folder().path("s64.wav"), tone(2), kWavFloat64, kNoDither, 0, error)) << error;
  }
  void TearDown() override { setMemoryRoomOverride(0); }
};

TEST_P(MemorySteps, RefusedWithOneByteTooLittleAndRunWithEnough) {
  const Step& step = GetParam();
  std::string error;
  setMemoryRoomOverride(static_cast<uint64_t>(step.bytes) - 1);
  EXPECT_FALSE(step.run(error));
  EXPECT_EQ(error, step.sentence);
  error.clear();
  setMemoryRoomOverride(static_cast<uint64_t>(step.bytes));
  EXPECT_TRUE(step.run(error)) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Render, MemorySteps,
    ::testing::Values(
        // 16-bit samples are held as floats, 64-bit ones as doubles.
        Step{"source_of_16_bits", 2.0 * kFrames * 4, folder().path("s16.wav") + ": not enough memory for its audio",
             [](std::string& error) {
               Source source;
               return loadSourceFile(folder().path("s16.wav"), source, error, 0);
             }},
        Step{"source_of_64_bits", 2.0 * kFrames * 8, folder().path("s64.wav") + ": not enough memory for its audio",
             [](std::string& error) {
               Source source;
               return loadSourceFile(folder().path("s64.wav"), source, error, 0);
             }},
        // Long enough for the audio to need more than the engine's build,
        // which asks for its own room first.
        Step{"rendered_audio", 2.0 * kRenderedFrames * 8, "not enough memory for the rendered audio",
             [](std::string& error) {
               Graph graph;
               graph.rate = 48000;
               graph.frames = kRenderedFrames;
               Audio result;
               return renderToAudio(graph, {}, result, error, nullptr, nullptr) && result.frames() == kRenderedFrames;
             }},
        Step{"copy_of_the_render", 2.0 * kFrames * 8, "not enough memory for a copy of the render",
             [](std::string& error) {
               Audio copy;
               return copyRender(tone(2), copy, error) && copy.channels == tone(2).channels;
             }},
        // Float copies of the input, then the converted floats and their doubles.
        Step{"rate_conversion", 2.0 * (4 * kFrames + 12 * 2 * kFrames), "not enough memory to convert from 48000 to 96000 Hz",
             [](std::string& error) {
               Audio out;
               return convertAudioRate(tone(2), 96000, out, error, nullptr) && out.frames() == 2 * kFrames;
             }},
        // The fold's two channels of doubles; the 16-bit file and its read-back fit in that too.
        Step{"binaural_fold", 2.0 * kFrames * 8, "not enough memory for the binaural fold",
             [](std::string& error) {
               Audio bed = tone(6);
               DeliverySettings s;
               s.binaural = 2;
               s.bits = 0;
               s.dither = 0;
               Delivery delivery;
               return deliver(bed, s, delivery, error, nullptr);
             }},
        // The whole file: a 44-byte header and 16-bit samples.
        Step{"wav_image", 44 + 2.0 * kFrames * 2, "not enough memory to encode the audio",
             [](std::string& error) {
               std::vector<uint8_t> bytes;
               return encodeWav(tone(2), kWavInt16, kNoDither, 0, bytes, error) && bytes.size() == 44 + 4 * kFrames;
             }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zent::engine
