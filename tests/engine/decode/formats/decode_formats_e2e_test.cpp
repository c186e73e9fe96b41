// `zent-engine decode` on FLAC, MP3, Opus and Vorbis files: the result
// line names the stream, gives the gapless facts and reports files cut
// short; the output WAV holds what the readers decoded, with the source's
// channel layout.
#include <gtest/gtest.h>

#include "shared/json/json.h"
#include "tests/engine/decode/formats/codec_tools.h"
#include "tests/support/run_program.h"

namespace zent::engine::decode {
namespace {

using test::ScratchDir;

// The parsed result line. A member that is missing or of another kind reads as -1 or "", so an
// expectation on it fails with a value to print, and a missing count cannot pass for 0 frames.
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

// Runs the engine and parses the last line it printed. A refused file is a valid outcome here, so
// callers check "ok" themselves.
Line decode(const std::string& in, const std::string& out) {
  const test::ProgramResult run = test::runProgram(test::programPath("zent-engine"), {"decode", in, out});
  Line line;
  std::string error;
  EXPECT_FALSE(run.lines.empty());
  if (!run.lines.empty()) {
    EXPECT_TRUE(parseJson(run.lines.back().data(), run.lines.back().size(), line.value, error));
  }
  // The conditional takes the whole && as its test: status 0 is expected only when "ok" is present
  // and true, otherwise 1.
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

// Encodes one signal with the case's tool, decodes it through the engine and checks the result
// line against the case, then the written WAV against the source's shape. Sample values are not
// compared, as some of the codecs are lossy.
TEST_P(DecodeFormats, ResultLineAndOutput) {
  const Encoded& c = GetParam();
  ScratchDir dir;
  const size_t frames = 30000;
  test::writeSourceWav(dir.path("in.wav"), test::makeSignal(48000, 2, frames), 16);
  // The order is options, input, optional "-o", output: the flac case runs as -s -f in.wav -o
  // encoded, the lame case as --quiet -b 160 in.wav encoded.
  std::vector<std::string> args = c.options;
  args.push_back(dir.path("in.wav"));
  if (c.outputFlag) args.push_back("-o");
  // The name has no extension, so it tells the engine nothing about the format.
  args.push_back(dir.path("encoded"));
  ASSERT_TRUE(test::runTool(c.tool, args));

  const Line line = decode(dir.path("encoded"), dir.path("out.wav"));
  ASSERT_TRUE(line.member("ok") && line.member("ok")->boolean);
  EXPECT_EQ(line.text("format"), c.format);
  EXPECT_EQ(line.text("codec"), c.codec);
  EXPECT_EQ(line.number("nativeRate"), c.rate);
  // The lossy cases must give exactly 30000 frames too, so padding added by the encoder may not
  // remain in the count.
  EXPECT_EQ(line.number("frames"), frames);
  EXPECT_EQ(line.member("cutShort"), nullptr);
  // The member must be there in every case: an object where the stream has gapless facts, an
  // explicit null for the two FLAC cases.
  const JsonValue* gapless = line.member("gapless");
  ASSERT_NE(gapless, nullptr);
  EXPECT_EQ(gapless->kind, c.gapless ? JsonValue::Object : JsonValue::Null);
  const Audio written = test::readWavFile(dir.path("out.wav"));
  EXPECT_EQ(written.frames(), frames);
  EXPECT_EQ(written.channels.size(), 2u);
}

// The generator turns each case's name into part of the test's name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Tools, DecodeFormats,
    ::testing::Values(Encoded{"flac", "flac", {"-s", "-f"}, true, "FLAC", "FLAC", 48000, false},
                      Encoded{"oggFlac", "flac", {"-s", "-f", "--ogg"}, true, "FLAC", "Ogg FLAC", 48000, false},
                      Encoded{"mp3", "lame", {"--quiet", "-b", "160"}, false, "MP3", "MPEG-1 Layer III", 48000, true},
                      Encoded{"opus", "opusenc", {"--quiet"}, false, "Opus", "Opus", 48000, true},
                      Encoded{"vorbis", "oggenc", {"-Q"}, true, "Vorbis", "Vorbis", 48000, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The mask and the format chunk's size a decoded WAV holds.
struct WrittenLayout {
  uint32_t mask = 0;
  uint32_t formatBytes = 0;
};

// Reads fixed offsets, which holds only while the format chunk directly follows the 12-byte RIFF
// header: its size is then at byte 16, its body starts at 20 and the mask lies 20 bytes into the
// body, at 40. A file too short for a field leaves that field 0.
WrittenLayout writtenLayout(const std::string& path) {
  const std::vector<uint8_t> bytes = test::readBytes(path);
  WrittenLayout layout;
  if (bytes.size() < 20) return layout;
  // Two bytes of the little-endian size are enough to tell the expected 16 from 40.
  layout.formatBytes = bytes[16] | bytes[17] << 8;
  // Only a format chunk of 40 bytes or more has a mask. The top byte is cast before its shift
  // because a promoted int could overflow into the sign bit.
  if (layout.formatBytes >= 40 && bytes.size() >= 44)
    layout.mask = bytes[40] | bytes[41] << 8 | bytes[42] << 16 | static_cast<uint32_t>(bytes[43]) << 24;
  return layout;
}

struct Layout {
  const char* name;
  int channels;
  uint32_t sourceMask;            // of the WAV the tool encodes
  const char* tool;               // null: the WAV itself is decoded
  std::vector<std::string> args;  // "IN" and "OUT" stand for the paths
  uint32_t mask;                  // in the decoded file; 0: a 16-byte format chunk
};

class DecodedLayouts : public ::testing::TestWithParam<Layout> {};

// The decoded WAV carries the source's layout, its channels in the order
// the mask names, with every sample where the source had it.
TEST_P(DecodedLayouts, TravelIntoTheWav) {
  const Layout& c = GetParam();
  ScratchDir dir;
  Audio source = test::makeSignal(48000, c.channels, 9600);
  // Replaces the mask makeSignal chose, so a case can also leave the source without one.
  source.channelMask = c.sourceMask;
  test::writeSourceWav(dir.path("in.wav"), source, 16);
  std::string in = dir.path("in.wav");
  if (c.tool) {
    in = dir.path("encoded");
    std::vector<std::string> args;
    // `in` already names the encoded file here, so "IN" has to be spelled out as the source WAV's
    // path. Only whole arguments are replaced, which lets each tool keep its own order.
    for (const std::string& a : c.args) args.push_back(a == "IN" ? dir.path("in.wav") : a == "OUT" ? in : a);
    ASSERT_TRUE(test::runTool(c.tool, args));
  }
  const Line line = decode(in, dir.path("out.wav"));
  ASSERT_TRUE(line.member("ok") && line.member("ok")->boolean) << line.text("error");
  const WrittenLayout written = writtenLayout(dir.path("out.wav"));
  EXPECT_EQ(written.mask, c.mask);
  EXPECT_EQ(written.formatBytes, c.mask ? 40u : 16u);
  // Exact samples are compared only where the WAV itself was decoded. The reference is the file
  // read back, not `source`, whose doubles were rounded to 16 bits on writing.
  if (!c.tool) {
    const Audio file = test::readWavFile(dir.path("in.wav"));
    const Audio back = test::readWavFile(dir.path("out.wav"));
    ASSERT_EQ(back.channels.size(), file.channels.size());
    for (size_t ch = 0; ch < back.channels.size(); ++ch) {
      for (size_t i = 0; i < back.frames(); ++i) {
        ASSERT_EQ(back.channels[ch][i], file.channels[ch][i]) << "channel " << ch << " frame " << i;
      }
    }
  }
}

// Each nonzero mask has one bit per channel: 0x63F has eight, 0x33 four. Plain stereo expects 0
// even when the source says 0x3, and flacDefault71 expects 0x63F from a source that names no
// layout.
INSTANTIATE_TEST_SUITE_P(
    Tools, DecodedLayouts,
    ::testing::Values(
        Layout{"wav71", 8, 0x63F, nullptr, {}, 0x63F}, Layout{"wavQuad", 4, 0x33, nullptr, {}, 0x33},
        Layout{"wavStereo", 2, 0x3, nullptr, {}, 0},
        Layout{"flacDefault71", 8, 0, "flac", {"-s", "-f", "--channel-map=none", "-o", "OUT", "IN"}, 0x63F},
        Layout{"flacComment", 6, 0x3F, "flac", {"-s", "-f", "-o", "OUT", "IN"}, 0x3F},
        Layout{"flacStereo", 2, 0, "flac", {"-s", "-f", "-o", "OUT", "IN"}, 0},
        Layout{"vorbis51", 6, 0x3F, "oggenc", {"-Q", "IN", "-o", "OUT"}, 0x3F},
        Layout{"opus51", 6, 0x3F, "opusenc", {"--quiet", "IN", "OUT"}, 0x3F},
        Layout{"aac51", 6, 0x3F, "ffmpeg", {"-v", "error", "-i", "IN", "-c:a", "aac", "-f", "mp4", "OUT"}, 0x3F},
        Layout{"alac51", 6, 0x3F, "ffmpeg", {"-v", "error", "-i", "IN", "-c:a", "alac", "-f", "ipod", "OUT"}, 0x3F},
        Layout{
            "aiff51", 6, 0x3F, "ffmpeg", {"-v", "error", "-i", "IN", "-c:a", "pcm_s16be", "-f", "aiff", "OUT"}, 0x3F},
        Layout{"caf30", 3, 0x7, "ffmpeg", {"-v", "error", "-i", "IN", "-c:a", "pcm_s16le", "-f", "caf", "OUT"}, 0x7}),
    [](const auto& info) { return std::string(info.param.name); });

// A PCM file whose data is empty decodes to a WAV of no frames, whether
// written as it decodes or whole to a pipe.
TEST(DecodeFormats, EmptyDataGivesAFileOfNoFrames) {
  ScratchDir dir;
  // A 44-byte header and nothing more: RIFF size 36, a 16-byte format chunk for PCM, 2 channels,
  // 48000 Hz (0xBB80), 192000 bytes a second, 4 bytes a frame, 16 bits, then a data chunk of
  // length 0.
  const std::vector<uint8_t> empty = {'R', 'I', 'F', 'F', 36, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm', 't',
                                      ' ', 16,  0,   0,   0,  1, 0,   2,   0,   0x80, 0xBB, 0,   0,   0,   0xEE,
                                      2,   0,   4,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};
  test::writeBytes(dir.path("empty.wav"), empty);
  const Line line = decode(dir.path("empty.wav"), dir.path("out.wav"));
  ASSERT_TRUE(line.member("ok") && line.member("ok")->boolean) << line.text("error");
  EXPECT_EQ(line.number("frames"), 0);
  EXPECT_EQ(line.number("channels"), 2);
  const std::vector<uint8_t> out = test::readBytes(dir.path("out.wav"));
  // The header alone takes 56 bytes, with the data chunk's name at 48 and its length at 52.
  ASSERT_EQ(out.size(), 56u);
  EXPECT_EQ(std::string(out.begin() + 48, out.begin() + 52), "data");
  EXPECT_EQ(out[52] | out[53] | out[54] | out[55], 0);
  // The pipeline's exit status is that of cmp, which also fails when fewer than 56 bytes arrive;
  // head drops whatever follows the WAV.
  const test::ProgramResult piped =
      test::runProgram("/bin/sh", {"-c", test::programPath("zent-engine") + " decode '" + dir.path("empty.wav") +
                                             "' /dev/stdout | head -c 56 | cmp -s - '" + dir.path("out.wav") + "'"});
  EXPECT_EQ(piped.exitStatus, 0);
}

// Halves an MP3 and a FLAC file and expects different answers: the MP3 decodes to what is left and
// reports the cut, the FLAC is refused as damaged.
TEST(DecodeFormats, CutShortAndDamagedFiles) {
  ScratchDir dir;
  test::writeSourceWav(dir.path("in.wav"), test::makeSignal(44100, 1, 44100), 16);
  ASSERT_TRUE(test::runTool("lame", {"--quiet", "-b", "96", dir.path("in.wav"), dir.path("full.mp3")}));
  ASSERT_TRUE(test::runTool("flac", {"-s", "-f", "-o", dir.path("full.flac"), dir.path("in.wav")}));
  for (const char* name : {"full.mp3", "full.flac"}) {
    std::vector<uint8_t> bytes = test::readBytes(dir.path(name));
    // Keeping the first half preserves the headers, and with them the full length the file
    // declares.
    bytes.resize(bytes.size() / 2);
    test::writeBytes(dir.path(std::string("cut-") + name), bytes);
  }

  const Line mp3 = decode(dir.path("cut-full.mp3"), dir.path("mp3.wav"));
  ASSERT_TRUE(mp3.member("ok") && mp3.member("ok")->boolean);
  const JsonValue* cut = mp3.member("cutShort");
  ASSERT_NE(cut, nullptr);
  const JsonValue* declared = jsonMember(*cut, "declaredFrames");
  ASSERT_NE(declared, nullptr);
  // The declared length is still the whole second, 44100 frames, while the frames decoded must be
  // fewer.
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
