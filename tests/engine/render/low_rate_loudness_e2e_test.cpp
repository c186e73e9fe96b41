// Loudness normalisation of low-rate deliveries, end to end: the first 4 s
// of the example song (drums, then bass) rendered at rates where the
// K-weighting cannot be built (below 3364 Hz) or warps (up to 8000 Hz),
// judged by libebur128 on the delivery converted to 48 kHz by sox.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
};

// At 8000 Hz the meter weights the delivery at its own rate, as before:
// its figures stay what they were (the figure before normalising is the one
// the meter gave before it converted low rates), 0.2 LU above the 48 kHz
// reading.
struct RateCase {
  int rate;
  double tolerance;            // LU between our figures and the reference
  double unchangedIntegrated;  // the figure before normalising; 0: not pinned
};

TEST_F(LowRateLoudness, NormalisedDeliveriesMeasureAsTheyDoAt48kHz) {
  const RateCase cases[] = {{3000, 0.2, 0}, {3363, 0.2, 0}, {3364, 0.2, 0},
                            {4000, 0.2, 0}, {7999, 0.2, 0}, {8000, 0.3, -17.114463944456183}};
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

    const std::string wide = at("r" + rate + "-48k.wav");
    shell("sox '" + out + "' -e floating-point -b 32 '" + wide + "' rate -v 48000");
    const Windows reference = ebur128Windows(readFile(wide));
    EXPECT_NEAR(number(*after, "integrated"), reference.integrated, c.tolerance);
    EXPECT_NEAR(number(*after, "momentaryMax"), reference.momentaryMax, c.tolerance);
    EXPECT_NEAR(number(*after, "shortTermMax"), reference.shortTermMax, c.tolerance);
  }
}

}  // namespace
}  // namespace zent::engine::test
