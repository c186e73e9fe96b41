// zent-engine render to AIFF and AIFF-C, read by ffprobe, mediainfo, ffmpeg
// and our own reader.
#include "tests/engine/render/render_fixture.h"

namespace zent::engine::test {
namespace {

using Writers = RenderFixture;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void expectSameSamples(const Audio& a, const Audio& b, const std::string& what) {
  ASSERT_EQ(a.channels.size(), b.channels.size()) << what;
  EXPECT_EQ(a.rate, b.rate) << what;
  for (size_t c = 0; c < a.channels.size(); ++c) {
    ASSERT_EQ(a.channels[c].size(), b.channels[c].size()) << what;
    size_t differing = 0;
    for (size_t i = 0; i < a.channels[c].size(); ++i) differing += a.channels[c][i] != b.channels[c][i];
    EXPECT_EQ(differing, 0u) << what << " channel " << c;
  }
}

TEST_F(Writers, AiffAndAiffCAreReadByIndependentTools) {
  writeText("g.json", stereoGraph(4801));
  const struct {
    const char* bits;
    const char* rate;
    const char* audio;  // mediainfo's codec id and bit depth
    const char* codec;  // ffprobe's codec
  } cases[] = {
      {"16", "44100", "|16", "pcm_s16be"},
      {"24", "48000", "|24", "pcm_s24be"},
      {"32f", "96000", "fl32|32", "pcm_f32be"},
      {"64f", "44100", "fl64|64", "pcm_f64be"},
  };
  for (const auto& c : cases) {
    const std::string name = std::string("o") + c.bits + "-" + c.rate;
    const std::string aif = at(name + ".aif"), wav = at(name + ".wav");
    const RenderRun run = render({at("g.json"), aif, "--format", "aiff", "--bits", c.bits, "--rate", c.rate});
    ASSERT_EQ(run.status, 0) << name << " " << text(run.last(), "error");
    EXPECT_EQ(text(run.last(), "format"), "aiff");
    ASSERT_EQ(render({at("g.json"), wav, "--bits", c.bits, "--rate", c.rate}).status, 0);

    const Probe p = probe(aif);
    EXPECT_EQ(p.rate, std::atoi(c.rate)) << name;
    EXPECT_EQ(p.channels, 2) << name;
    EXPECT_EQ(p.frames, number(run.last(), "frames")) << name;
    EXPECT_EQ(trimmed(shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + aif + "'")), c.codec);
    EXPECT_EQ(trimmed(shell("mediainfo --Inform='Audio;%SamplingRate%' '" + aif + "'")), c.rate) << name;
    EXPECT_EQ(trimmed(shell("mediainfo --Inform='General;%Format%' '" + aif + "'")), "AIFF") << name;
    EXPECT_EQ(trimmed(shell("mediainfo --Inform='Audio;%CodecID%|%BitDepth%' '" + aif + "'")), c.audio) << name;

    // The same samples as the WAV of the same delivery, by our reader and by ffmpeg.
    const Audio ours = readFile(aif);
    expectSameSamples(ours, readFile(wav), name + " against the WAV");
    const std::string decoded = at(name + "-ffmpeg.wav");
    shell("ffmpeg -v error -y -i '" + aif + "' -c:a pcm_f64le '" + decoded + "'");
    expectSameSamples(readFile(decoded), ours, name + " through ffmpeg");
  }
}

}  // namespace
}  // namespace zent::engine::test
