// zent-engine render to AIFF, AIFF-C and FLAC, read by ffprobe, mediainfo,
// ffmpeg, flac, metaflac and our own reader.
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

TEST_F(Writers, FlacIsReadByIndependentTools) {
  writeText("g.json", stereoGraph(48000));
  writeText("bed.json", bedGraph("5.1", 4800));
  const struct {
    const char* graph;
    const char* bits;
    const char* codec;
    int32_t channels;
    const char* mask;  // the channel-mask comment, or nullptr
  } cases[] = {
      {"g.json", "16", "s16", 2, nullptr},
      {"g.json", "24", "s32", 2, nullptr},
      {"bed.json", "24", "s32", 6, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x060F"},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.graph) + c.bits;
    const std::string flac = at(name + ".flac"), wav = at(name + ".wav");
    const RenderRun run = render({at(c.graph), flac, "--format", "flac", "--bits", c.bits});
    ASSERT_EQ(run.status, 0) << name << " " << text(run.last(), "error");
    EXPECT_EQ(text(run.last(), "format"), "flac");
    ASSERT_EQ(render({at(c.graph), wav, "--bits", c.bits}).status, 0);

    EXPECT_NE(shell("flac -t -s '" + flac + "' 2>&1; echo status=$?").find("status=0"), std::string::npos) << name;
    const std::string list = shell("metaflac --list '" + flac + "'");
    for (const char* block : {"STREAMINFO", "SEEKTABLE", "VORBIS_COMMENT", "PADDING"})
      EXPECT_NE(list.find(block), std::string::npos) << name << " " << block;
    EXPECT_NE(list.find("ENCODER=Rero Rodadu"), std::string::npos) << list;
    EXPECT_NE(list.find("bits-per-sample: " + std::string(c.bits)), std::string::npos) << list;
    EXPECT_EQ(list.find("WAVEFORMATEXTENSIBLE") != std::string::npos, c.mask != nullptr) << list;
    if (c.mask) {
      EXPECT_NE(list.find(c.mask), std::string::npos) << list;
    }
    const Probe p = probe(flac);
    EXPECT_EQ(p.channels, c.channels);
    EXPECT_EQ(trimmed(shell("ffprobe -v error -show_entries stream=sample_fmt -of csv=p=0 '" + flac + "'")), c.codec);

    // ffmpeg decodes exactly the samples of the WAV of the same delivery.
    const std::string decoded = at(name + "-ffmpeg.wav");
    shell("ffmpeg -v error -y -i '" + flac + "' -c:a pcm_f64le '" + decoded + "'");
    expectSameSamples(readFile(decoded), readFile(wav), name + " through ffmpeg");
  }
}

}  // namespace
}  // namespace zent::engine::test
