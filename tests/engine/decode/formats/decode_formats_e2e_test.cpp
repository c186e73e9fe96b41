// `zent-engine decode` on FLAC, MP3, Opus and Vorbis files: the result
// line names the stream, gives the gapless facts and reports files cut
// short; the output WAV holds what the readers decoded.
#include <gtest/gtest.h>

#include "shared/json/json.h"
#include "tests/engine/decode/formats/codec_tools.h"
#include "tests/support/run_program.h"

namespace zent::engine::decode {
namespace {

using test::ScratchDir;

struct Line {
  JsonValue value;
  const JsonValue* member(const char* name) const { return jsonMember(value, name); }
  double number(const char* name) const {
    const JsonValue* m = member(name);
    return m && m->kind == JsonValue::Number ? m->number : -1.0;
  }
  std::string text(const char* name) const {
    const JsonValue* m = member(name);
    return m && m->kind == JsonValue::String ? m->text : "";
  }
};

Line decode(const std::string& in, const std::string& out) {
  const test::ProgramResult run = test::runProgram(test::programPath("zent-engine"), {"decode", in, out});
  Line line;
  std::string error;
  EXPECT_FALSE(run.lines.empty());
  if (!run.lines.empty()) {
    EXPECT_TRUE(parseJson(run.lines.back().data(), run.lines.back().size(), line.value, error));
  }
  EXPECT_EQ(run.exitStatus, line.member("ok") && line.member("ok")->boolean ? 0 : 1);
  return line;
}

struct Encoded {
  const char* name;
  const char* tool;
  std::vector<std::string> options;  // before the input; the output follows the input
  bool outputFlag;                   // the tool takes "-o" before the output
  const char* format;
  const char* codec;
  int32_t rate;
  bool gapless;
};

class DecodeFormats : public ::testing::TestWithParam<Encoded> {};

TEST_P(DecodeFormats, ResultLineAndOutput) {
  const Encoded& c = GetParam();
  ScratchDir dir;
  const size_t frames = 30000;
  test::writeSourceWav(dir.path("in.wav"), test::makeSignal(48000, 2, frames), 16);
  std::vector<std::string> args = c.options;
  args.push_back(dir.path("in.wav"));
  if (c.outputFlag) args.push_back("-o");
  args.push_back(dir.path("encoded"));
  ASSERT_TRUE(test::runTool(c.tool, args));

  const Line line = decode(dir.path("encoded"), dir.path("out.wav"));
  ASSERT_TRUE(line.member("ok") && line.member("ok")->boolean);
  EXPECT_EQ(line.text("format"), c.format);
  EXPECT_EQ(line.text("codec"), c.codec);
  EXPECT_EQ(line.number("nativeRate"), c.rate);
  EXPECT_EQ(line.number("frames"), frames);
  EXPECT_EQ(line.member("cutShort"), nullptr);
  const JsonValue* gapless = line.member("gapless");
  ASSERT_NE(gapless, nullptr);
  EXPECT_EQ(gapless->kind, c.gapless ? JsonValue::Object : JsonValue::Null);
  const Audio written = test::readWavFile(dir.path("out.wav"));
  EXPECT_EQ(written.frames(), frames);
  EXPECT_EQ(written.channels.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, DecodeFormats,
    ::testing::Values(Encoded{"flac", "flac", {"-s", "-f"}, true, "FLAC", "FLAC", 48000, false},
                      Encoded{"oggFlac", "flac", {"-s", "-f", "--ogg"}, true, "FLAC", "Ogg FLAC", 48000, false},
                      Encoded{"mp3", "lame", {"--quiet", "-b", "160"}, false, "MP3", "MPEG-1 Layer III", 48000, true},
                      Encoded{"opus", "opusenc", {"--quiet"}, false, "Opus", "Opus", 48000, true},
                      Encoded{"vorbis", "oggenc", {"-Q"}, true, "Vorbis", "Vorbis", 48000, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeFormats, CutShortAndDamagedFiles) {
  ScratchDir dir;
  test::writeSourceWav(dir.path("in.wav"), test::makeSignal(44100, 1, 44100), 16);
  ASSERT_TRUE(test::runTool("lame", {"--quiet", "-b", "96", dir.path("in.wav"), dir.path("full.mp3")}));
  ASSERT_TRUE(test::runTool("flac", {"-s", "-f", "-o", dir.path("full.flac"), dir.path("in.wav")}));
  for (const char* name : {"full.mp3", "full.flac"}) {
    std::vector<uint8_t> bytes = test::readBytes(dir.path(name));
    bytes.resize(bytes.size() / 2);
    test::writeBytes(dir.path(std::string("cut-") + name), bytes);
  }

  const Line mp3 = decode(dir.path("cut-full.mp3"), dir.path("mp3.wav"));
  ASSERT_TRUE(mp3.member("ok") && mp3.member("ok")->boolean);
  const JsonValue* cut = mp3.member("cutShort");
  ASSERT_NE(cut, nullptr);
  const JsonValue* declared = jsonMember(*cut, "declaredFrames");
  ASSERT_NE(declared, nullptr);
  EXPECT_EQ(declared->number, 44100);
  EXPECT_LT(mp3.number("frames"), 44100);

  const Line flac = decode(dir.path("cut-full.flac"), dir.path("flac.wav"));
  EXPECT_FALSE(flac.member("ok")->boolean);
  EXPECT_EQ(flac.text("reason"), "damaged");
  EXPECT_EQ(flac.text("error"),
            "This FLAC file is damaged or incomplete: it holds a different length of audio than it says.");
}

}  // namespace
}  // namespace zent::engine::decode
