// The headphone folds end to end: the built zent-engine renders graphs made
// here with --fold binaural or binaural-dry.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/foundations/audio/wav_writer.h"
#include "tests/engine/render/render_fixture.h"

namespace zent::engine::test {
namespace {

using Binaural = RenderFixture;

// Index of the largest magnitude. The strict comparison keeps the first of equal peaks, and an
// empty vector gives 0.
size_t loudest(const std::vector<double>& x) {
  size_t at = 0;
  for (size_t i = 1; i < x.size(); ++i)
    if (std::fabs(x[i]) > std::fabs(x[at])) at = i;
  return at;
}

// The click goes to "L", whose table onsets are 5.86 frames at the left ear and 18.23 at the
// right. With the renderer's own latency taken out of the file, the peaks belong near frames 1006
// and 1018.
TEST_F(Binaural, ImpulseOnTheLeftReachesTheLeftEarFirst) {
  constexpr int32_t kFrames = 4800, kAt = 1000;
  Audio a;
  a.rate = 48000;
  a.channels.assign(2, std::vector<double>(kFrames, 0.0));
  a.channels[0][kAt] = 0.5;
  std::string error;
  // 64-bit float without dither leaves the frames around the impulse at exactly zero, which the
  // check for early output at the end relies on.
  ASSERT_TRUE(writeWav(at("impulse.wav"), a, kWavFloat64, kNoDither, 1, error)) << error;
  writeText("g.json", R"({"version":3,"rate":48000,"frames":4800,"sources":["impulse.wav"],)"
                      R"("tracks":[{"clips":[{"source":0,"length":4800}]}]})");
  const RenderRun run = render({at("g.json"), at("b.wav"), "--fold", "binaural-dry"});
  ASSERT_EQ(run.status, 0);
  // The fold must not lengthen the file by the renderer's latency.
  EXPECT_EQ(number(run.last(), "frames"), kFrames);
  EXPECT_EQ(number(run.last(), "channels"), 2);
  const Audio out = readFile(at("b.wav"));
  ASSERT_EQ(out.channels.size(), 2u);
  ASSERT_EQ(out.frames(), static_cast<size_t>(kFrames));
  const size_t left = loudest(out.channels[0]), right = loudest(out.channels[1]);
  // The tolerance covers onsets that fall between frames and responses whose largest tap is the
  // first or the second.
  EXPECT_NEAR(static_cast<double>(left) - kAt, 6.0, 1.5);
  EXPECT_NEAR(static_cast<double>(right) - kAt, 18.0, 1.5);
  // The far ear must be quieter as well as later: less than half the near ear's peak.
  EXPECT_GT(std::fabs(out.channels[0][left]), 2 * std::fabs(out.channels[1][right]));
  // Nothing ahead of the interpolation kernel's reach (18 frames of lead).
  for (size_t i = 0; i < kAt - 18; ++i) ASSERT_LT(std::fabs(out.channels[0][i]), 1e-12) << i;
}

TEST_F(Binaural, BedsFoldToTwoChannels) {
  for (const char* layout : {"5.1", "7.1", "7.1.4"})
    for (const char* fold : {"binaural", "binaural-dry"}) {
      // The same file names are written again on each pass, so every check has to follow its own
      // render.
      writeText("bed.json", bedGraph(layout, 9600));
      const RenderRun run = render({at("bed.json"), at("bed.wav"), "--fold", fold, "--bits", "24"});
      ASSERT_EQ(run.status, 0) << layout << " " << fold;
      EXPECT_EQ(number(run.last(), "channels"), 2);
      EXPECT_EQ(number(run.last(), "frames"), 9600);
      const Audio out = readFile(at("bed.wav"));
      EXPECT_EQ(out.channels.size(), 2u);
      // A zero mask shows that nothing of the bed's speaker layout is left in the stereo file.
      EXPECT_EQ(out.channelMask, 0u);
      EXPECT_EQ(probe(at("bed.wav")).channels, 2);
    }
}

// Asking for a fold on a one-channel print is not an error: the render succeeds and the file keeps
// its single channel.
TEST_F(Binaural, MonoStaysUnfolded) {
  writeSource("mono.wav", 1, 4800);
  writeText("m.json", R"({"version":3,"rate":48000,"frames":4800,"sources":["mono.wav"],)"
                      R"("tracks":[{"format":"mono","law":"mono","clips":[{"source":0,"length":4800}]}],)"
                      R"("print":{"track":0,"channels":1}})");
  const RenderRun run = render({at("m.json"), at("m.wav"), "--fold", "binaural"});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(number(run.last(), "channels"), 1);
  EXPECT_EQ(probe(at("m.wav")).channels, 1);
}

}  // namespace
}  // namespace zent::engine::test
