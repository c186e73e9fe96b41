// Loudness at low rates, end to end: the first 4 s of the example song
// (drums, then bass) normalised at rates where the K-weighting cannot be
// built (below 3364 Hz) or warps (up to 44100 Hz), and sines measured by the
// measure job, judged by libebur128 on the file converted to 48 kHz by sox.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/foundations/audio/wav_writer.h"
#include "tests/engine/render/render_fixture.h"
#include "tests/support/run_program.h"

namespace zent::engine::test {
namespace {

// libebur128's integrated loudness and its loudest momentary and short-term
// windows, read every 10 ms.
struct Windows {
  double integrated = 0, momentaryMax = -HUGE_VAL, shortTermMax = -HUGE_VAL;
};

Windows ebur128Windows(const Audio& a) {
  const size_t channels = a.channels.size();
  ebur128_state* st = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(a.rate),
                                   EBUR128_MODE_I | EBUR128_MODE_M | EBUR128_MODE_S);
  const size_t step = static_cast<size_t>(a.rate / 100);
  std::vector<double> interleaved(step * channels);
  Windows w;
  for (size_t first = 0; first + step <= a.frames(); first += step) {
    for (size_t i = 0; i < step; ++i)
      for (size_t c = 0; c < channels; ++c) interleaved[i * channels + c] = a.channels[c][first + i];
    ebur128_add_frames_double(st, interleaved.data(), step);
    double m = -HUGE_VAL, s = -HUGE_VAL;
    if (first + step >= static_cast<size_t>(a.rate) * 4 / 10 && ebur128_loudness_momentary(st, &m) == EBUR128_SUCCESS)
      w.momentaryMax = std::max(w.momentaryMax, m);
    if (first + step >= static_cast<size_t>(a.rate) * 3 && ebur128_loudness_shortterm(st, &s) == EBUR128_SUCCESS)
      w.shortTermMax = std::max(w.shortTermMax, s);
  }
  ebur128_loudness_global(st, &w.integrated);
  ebur128_destroy(&st);
  return w;
}

class LowRateLoudness : public RenderFixture {
 public:
  // examples/song.json cut to its first 4 s, its sources named where they lie.
  std::string shortSong() const {
    const std::string examples = zent::test::sourceDir() + "/examples/";
    std::ifstream in(examples + "song.json");
    std::stringstream text;
    text << in.rdbuf();
    std::string graph = text.str();
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"\"frames\": 384000", "\"frames\": 192000"},
                                   {"\"drums.wav\"", "\"" + examples + "drums.wav\""},
                                   {"\"bass.wav\"", "\"" + examples + "bass.wav\""}}) {
      const size_t where = graph.find(from);
      EXPECT_NE(where, std::string::npos) << from;
      if (where != std::string::npos) graph.replace(where, from.size(), to);
    }
    writeText("song.json", graph);
    return at("song.json");
  }

  // libebur128's figures for a file converted to 48 kHz by sox.
  Windows reference(const std::string& path, const std::string& name) const {
    const std::string wide = at(name + "-48k.wav");
    shell("sox '" + path + "' -e floating-point -b 32 '" + wide + "' rate -v 48000");
    return ebur128Windows(readFile(wide));
  }
};

// From 44100 Hz the meter weights the delivery at its own rate, as before:
// the figure before normalising is the one it always gave. Below, it weights
// the delivery converted to 48 kHz. At 44099 Hz the 100 ms blocks, rounded
// to 4410 frames, left the 4 s file 39 of them at its own rate: it read
// 0.07 LU high.
struct RateCase {
  int rate;
  double unchangedIntegrated;  // the figure before normalising; 0: not pinned
};

TEST_F(LowRateLoudness, NormalisedDeliveriesMeasureAsTheyDoAt48kHz) {
  const RateCase cases[] = {{3000, 0},  {3363, 0},  {3364, 0},  {4000, 0},  {7999, 0},  {8000, 0},
                            {11025, 0}, {16000, 0}, {22050, 0}, {32000, 0}, {44099, 0}, {44100, -17.60207362334931}};
  const std::string song = shortSong();
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.rate);
    const std::string rate = std::to_string(c.rate);
    const std::string out = at("r" + rate + ".wav");
    const RenderRun run = render({song, out, "--rate", rate, "--measure", "--normalize", "lufs", "--target", "-20"});
    ASSERT_EQ(run.status, 0);
    const JsonValue* measured = jsonMember(run.last(), "measured");
    const JsonValue* delivery = jsonMember(run.last(), "delivery");
    ASSERT_TRUE(measured && delivery);
    const JsonValue* before = jsonMember(*measured, "before");
    const JsonValue* after = jsonMember(*measured, "after");
    const JsonValue* target = jsonMember(*delivery, "target");
    ASSERT_TRUE(before && after && target);
    EXPECT_EQ(text(*target, "status"), "reached");
    EXPECT_NEAR(number(*after, "integrated"), -20.0, 0.05);
    if (c.unchangedIntegrated != 0) {
      EXPECT_EQ(number(*before, "integrated"), c.unchangedIntegrated);
    }

    const Windows wide = reference(out, "r" + rate);
    EXPECT_NEAR(number(*after, "integrated"), wide.integrated, 0.05);
    EXPECT_NEAR(number(*after, "momentaryMax"), wide.momentaryMax, 0.05);
    EXPECT_NEAR(number(*after, "shortTermMax"), wide.shortTermMax, 0.05);
  }
}

// Sines at -20 dBFS on two channels, measured by the measure job, read what
// the same file reads at 48 kHz, within 0.05 LU. Weighted at their own rate
// the 3 kHz sine read 0.42 LU high at 8000 Hz, 0.27 at 11025, 0.15 at 16000,
// 0.08 at 22050 and 0.03 at 32000; the 200 Hz one 0.22 to 0.02.
TEST_F(LowRateLoudness, SinesMeasureAsTheyDoAt48kHz) {
  for (const int rate : {7999, 8000, 11025, 16000, 22050, 32000, 44100}) {
    for (const int frequency : {200, 1000, 3000}) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz, a " << frequency << " Hz sine");
      const std::string name = "s" + std::to_string(rate) + "-" + std::to_string(frequency);
      Audio sine;
      sine.rate = rate;
      sine.channels.assign(2, std::vector<double>(static_cast<size_t>(4 * rate)));  // 4 s
      for (std::vector<double>& channel : sine.channels) {
        for (size_t n = 0; n < channel.size(); ++n) channel[n] = 0.1 * std::sin(2 * M_PI * frequency * n / rate);
      }
      std::string error;
      ASSERT_TRUE(writeWav(at(name + ".wav"), sine, kWavFloat32, kNoDither, 1, error)) << error;
      writeText(name + ".json", R"({"kind":"measure","rate":)" + std::to_string(rate) + R"(,"inputs":[")" +
                                    at(name + ".wav") + R"("]})");
      const zent::test::ProgramResult run = zent::test::runProgram(
          zent::test::programPath("zent-engine"), {"job", at(name + ".json"), "/dev/null", at(name + "-out.wav")});
      ASSERT_EQ(run.exitStatus, 0) << run.output;
      JsonValue line;
      ASSERT_TRUE(parseJson(run.lines.front().data(), run.lines.front().size(), line, error)) << error;
      const JsonValue* result = jsonMember(line, "result");
      const JsonValue* loudness = result ? jsonMember(*result, "loudness") : nullptr;
      ASSERT_TRUE(loudness) << run.output;
      EXPECT_NEAR(number(*loudness, "integrated"), reference(at(name + ".wav"), name).integrated, 0.05);
    }
  }
}

}  // namespace
}  // namespace zent::engine::test
