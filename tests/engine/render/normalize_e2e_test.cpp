// Loudness normalisation through the limiter pass, end to end: the built
// zent-engine renders a graph made here, and libebur128 judges the file.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/foundations/audio/wav_writer.h"
#include "tests/engine/render/ebur128_reference.h"
#include "tests/engine/render/render_fixture.h"

namespace zent::engine::test {
namespace {

class Normalize : public RenderFixture {
 public:
  // A quiet two-tone source with a full-scale click every 0.2 s, on one
  // plain track: at -14 LUFS by gain alone its true peak would be far above
  // -1 dBTP.
  std::string spikyGraph(int32_t channels, int32_t frames) const {
    Audio a;
    a.rate = 48000;
    for (int32_t c = 0; c < channels; ++c) {
      a.channels.emplace_back(frames);
      for (int32_t i = 0; i < frames; ++i)
        a.channels[c][i] = 0.05 * std::sin(2 * M_PI * (440.0 + 110.0 * c) * i / 48000) +
                           (i % 9600 == 4800 ? 0.9 : 0.0);
    }
    std::string error;
    EXPECT_TRUE(writeWav(at("spiky.wav"), a, kWavInt24, kNoDither, 1, error)) << error;
    const std::string n = std::to_string(frames);
    // Mono has to be asked for twice, in the track's format and in the print. Stereo leaves both
    // out and relies on the engine's defaults.
    const std::string format = channels == 1 ? R"("format":"mono","law":"mono",)" : "";
    // The source is named without a folder; it lies beside the graph in the test's own folder.
    // Both names are fixed, so a second call in one test writes over the first graph.
    writeText("spiky.json", R"({"version":3,"rate":48000,"frames":)" + n +
                                R"(,"sources":["spiky.wav"],"tracks":[{)" + format +
                                R"("clips":[{"source":0,"length":)" + n + "}]}]" +
                                (channels == 1 ? R"(,"print":{"track":0,"channels":1})" : "") + "}");
    return at("spiky.json");
  }
};

const JsonValue& member(const JsonValue& v, const char* name) {
  const JsonValue* m = jsonMember(v, name);
  EXPECT_NE(m, nullptr) << name;
  // A missing member fails the test but still yields a valid reference, so nested lookups go on
  // without a null pointer. It is static because the reference outlives the call.
  static const JsonValue none;
  return m ? *m : none;
}

TEST_F(Normalize, LoudnessTargetThroughTheLimiter) {
  const std::string graph = spikyGraph(2, 4 * 48000);
  // The first format keeps the samples as doubles; the second rounds them to 16 bits and adds
  // dither after the limiter, and its peak must still fit under the ceiling.
  for (const char* bits : {"64f", "16"}) {
    const std::string out = at(std::string("n") + bits + ".wav");
    const RenderRun run = render({graph, out, "--normalize", "lufs", "--target", "-14", "--ceiling", "-1", "--bits",
                                  bits, "--dither", "tpdf", "--progress"});
    ASSERT_EQ(run.status, 0) << bits;
    const JsonValue& delivery = member(run.last(), "delivery");
    EXPECT_TRUE(member(delivery, "limited").boolean);
    const JsonValue& target = member(delivery, "target");
    EXPECT_GE(number(target, "passes"), 1);
    EXPECT_EQ(number(run.last(), "frames"), 4 * 48000);
    const Reference file = ebur128Of(readFile(out));
    // The engine's verdict is compared with libebur128's figure for the finished file, using the
    // same 0.1 LU tolerance.
    EXPECT_EQ(text(target, "status"), std::fabs(file.integrated + 14.0) <= 0.1 ? "reached" : "missed") << bits;
    EXPECT_NEAR(file.integrated, -14.0, 0.1) << bits;
    EXPECT_LE(file.truePeak, -1.0) << bits;
    // One "limit" line per pass, at 0.858, 0.866, ...
    std::vector<double> limits;
    for (const JsonValue& line : run.lines)
      if (text(line, "stage") == "limit") limits.push_back(number(line, "progress"));
    // The count of progress lines is tied to the reported passes, since the number of passes
    // depends on the audio.
    ASSERT_EQ(limits.size(), static_cast<size_t>(number(target, "passes")));
    for (size_t i = 0; i < limits.size(); ++i) EXPECT_NEAR(limits[i], 0.85 + 0.008 * (i + 1), 1e-9);
  }
}

TEST_F(Normalize, MonoStaysMonoAndSilenceIsUnmeasurable) {
  // No target or ceiling is given, so this run also exercises the defaults.
  const RenderRun mono = render({spikyGraph(1, 2 * 48000), at("mono.wav"), "--normalize", "lufs", "--bits", "24"});
  ASSERT_EQ(mono.status, 0);
  EXPECT_EQ(number(mono.last(), "channels"), 1);
  // The report and the file's header are checked separately, as either could be wrong alone.
  EXPECT_EQ(probe(at("mono.wav")).channels, 1);
  EXPECT_TRUE(member(member(mono.last(), "delivery"), "limited").boolean);

  // A graph without sources or tracks renders as 48000 frames of silence, which has no loudness to
  // aim from.
  writeText("silent.json", R"({"version":3,"rate":48000,"frames":48000})");
  const RenderRun silent = render({at("silent.json"), at("silent.wav"), "--normalize", "lufs"});
  ASSERT_EQ(silent.status, 0);
  const JsonValue& target = member(member(silent.last(), "delivery"), "target");
  EXPECT_EQ(text(target, "status"), "unmeasurable");
  EXPECT_EQ(number(target, "passes"), 0);
}

TEST_F(Normalize, GivenGainIsCappedAtTheCeiling) {
  // With 12 dB of gain the clicks would reach about +11 dBFS. The ceiling of -2 differs from the
  // -1 used above, so a peak under it shows that the option was obeyed.
  const RenderRun run =
      render({spikyGraph(2, 48000), at("g.wav"), "--normalize", "peak", "--gain", "12", "--ceiling", "-2"});
  ASSERT_EQ(run.status, 0);
  const JsonValue& delivery = member(run.last(), "delivery");
  EXPECT_TRUE(member(delivery, "limited").boolean);
  // The given gain replaces the normalisation target, so the report has none.
  EXPECT_EQ(member(delivery, "target").kind, JsonValue::Null);
  EXPECT_LE(ebur128Of(readFile(at("g.wav"))).truePeak, -2.0);
}

}  // namespace
}  // namespace zent::engine::test
