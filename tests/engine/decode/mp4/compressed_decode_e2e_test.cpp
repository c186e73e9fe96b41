// zent-engine decode of ALAC and AAC files made by ffmpeg from signals of
// our own: ALAC to the bit, AAC at the length its MP4 boxes give (read by
// the Python box reader of these tests, not by the engine) and in step with
// ffmpeg's own decode, ADTS and CAF trimming, and the failure lines of
// refused files.
#include <gtest/gtest.h>

#include <cmath>

#include "shared/json/json.h"
#include "tests/engine/decode/formats/codec_tools.h"
#include "tests/engine/decode/mp4/aac_test_files.h"
#include "tests/support/run_program.h"

namespace zent::engine::decode {
namespace {

using test::ScratchDir;

// ffmpeg decodes with the same AAC decoder library: the kept frames must
// match its output to float rounding.
constexpr double kAacTolerance = 1e-6;

// One run of the engine: status stays -1 until decode() copies the exit status, raw is the last
// printed line as text, and line is that same text parsed. Tests check status first and print raw
// on failure, since the fields of line mean nothing after a failed run.
struct Decoded {
  int status = -1;
  JsonValue line;
  std::string raw;
};

// Only the last output line counts as the result. A parse failure is recorded with EXPECT_TRUE,
// because the ASSERT macros need a void function; the caller therefore still receives status and
// raw and goes on to its own checks.
Decoded decode(const std::string& in, const std::string& out) {
  const test::ProgramResult r = test::runProgram(test::programPath("zent-engine"), {"decode", in, out});
  Decoded d;
  d.status = r.exitStatus;
  // back() on an empty vector is undefined, so a run that printed nothing must be caught here.
  d.raw = r.lines.empty() ? "" : r.lines.back();
  std::string error;
  EXPECT_TRUE(parseJson(d.raw.data(), d.raw.size(), d.line, error)) << d.raw;
  return d;
}

// A missing or non-string member gives "(absent)", so a comparison fails with readable text
// instead of following a null pointer.
std::string text(const JsonValue& v, const char* name) {
  const JsonValue* m = jsonMember(v, name);
  return m && m->kind == JsonValue::String ? m->text : "(absent)";
}

// A missing or non-numeric member gives -1. The values expected in these tests are never negative,
// so -1 can't pass for a real one.
double number(const JsonValue& v, const char* name) {
  const JsonValue* m = jsonMember(v, name);
  return m && m->kind == JsonValue::Number ? m->number : -1;
}

// The range constructor converts sample by sample to float, the type readRawFloats gives for
// ffmpeg's output, so that both sides can go into compareChannels.
std::vector<std::vector<float>> channelsOf(const Audio& audio) {
  std::vector<std::vector<float>> out;
  for (const auto& c : audio.channels) out.emplace_back(c.begin(), c.end());
  return out;
}

// The MP4 facts by the box reader of these tests.
JsonValue boxFacts(const std::string& path) {
  // The script's exit status isn't looked at: a failed run shows up when its output doesn't parse,
  // and the message then carries r.errors.
  const test::ProgramResult r =
      test::runProgram("/usr/bin/python3", {test::sourceDir() + "/tests/engine/decode/mp4/mp4_box_reader.py", path});
  JsonValue facts;
  std::string error;
  EXPECT_TRUE(parseJson(r.output.data(), r.output.size(), facts, error)) << r.errors;
  return facts;
}

// Delay, kept frames and padding by the rules for an AAC track with an edit
// list, worked from the raw box values: the edit's duration in media units
// (rounded), no more than the media after the edit's start; padding is the
// rest of the packets' 1024 frames each.
struct Trim {
  int64_t delay, keep, padding;
};

// Example: with a movie scale of 1000, a media scale of 44100 and a segment of 1508, scaled is
// (66502800 + 500) / 1000 = 66503. With start 1024 and a media duration of 67507, only 66483
// frames follow the start, so keep is 66483. 66 packets hold 67584 frames, which leaves 67584 -
// 1024 - 66483 = 77 of padding.
Trim aacTrim(const JsonValue& facts) {
  const JsonValue& track = jsonMember(facts, "tracks")->items.at(0);
  const int64_t movieScale = static_cast<int64_t>(number(facts, "movieTimescale"));
  const int64_t mediaScale = static_cast<int64_t>(number(track, "mediaTimescale"));
  const int64_t mediaDuration = static_cast<int64_t>(number(track, "mediaDuration"));
  const JsonValue& edit = jsonMember(track, "edits")->items.at(0);
  // The two numbers of an edit use different clocks: the segment is in movie units and has to be
  // rescaled, while the start is already in media units.
  const int64_t segment = static_cast<int64_t>(edit.items[0].number);
  const int64_t start = static_cast<int64_t>(edit.items[1].number);
  // Adding half the divisor turns the truncating integer division into rounding to the nearest
  // frame.
  const int64_t scaled = (segment * mediaScale + movieScale / 2) / movieScale;
  const int64_t keep = std::min(scaled, mediaDuration - start);
  const int64_t packets = static_cast<int64_t>(jsonMember(track, "sampleSizes")->items.size());
  return {start, keep, packets * 1024 - start - keep};
}

// name becomes the test's suffix, so it must be unique in the suite and hold only letters, digits
// and underscores. bits is the depth of the source WAV, which the encoder takes over.
struct AlacCase {
  const char* name;
  int channels;
  int bits;
  bool caf;
};

class AlacDecode : public ::testing::TestWithParam<AlacCase> {};

TEST_P(AlacDecode, GivesTheSourceToTheBit) {
  const AlacCase& c = GetParam();
  ScratchDir dir;
  // 44877 frames are 10 full packets of 4096 and 3917 more, so the last packet is partial and a
  // reader that gives whole packets fails on the length.
  const size_t frames = 44100 + 777;
  const Audio signal = test::makeSignal(44100, c.channels, frames, 3);
  test::writeSourceWav(dir.path("src.wav"), signal, c.bits);
  const std::string encoded = dir.path(c.caf ? "a.caf" : "a.m4a");
  std::vector<std::string> args = {"-v", "error", "-y", "-i", dir.path("src.wav"), "-c:a", "alac"};
  // ffmpeg applies options to the output named after them, so the format goes in before the path
  // is pushed last.
  if (c.caf) args.insert(args.end(), {"-f", "caf"});
  args.push_back(encoded);
  ASSERT_TRUE(test::runTool("ffmpeg", args));

  const Decoded d = decode(encoded, dir.path("out.wav"));
  ASSERT_EQ(d.status, 0) << d.raw;
  EXPECT_EQ(text(d.line, "format"), "ALAC");
  EXPECT_EQ(text(d.line, "codec"), "Apple Lossless (ALAC)");
  EXPECT_EQ(jsonMember(d.line, "gapless")->kind, JsonValue::Null);
  EXPECT_EQ(number(d.line, "frames"), static_cast<double>(frames));
  EXPECT_EQ(number(d.line, "channels"), c.channels);
  // The reference is the WAV read back, not signal: writing it rounded the samples to 16 or 24
  // bits, and those rounded values are what the encoder saw.
  const Audio source = test::readWavFile(dir.path("src.wav"));
  const Audio ours = test::readWavFile(dir.path("out.wav"));
  ASSERT_EQ(ours.channels.size(), source.channels.size());
  for (size_t ch = 0; ch < source.channels.size(); ++ch) {
    ASSERT_EQ(ours.channels[ch].size(), frames);
    for (size_t i = 0; i < frames; ++i) {
      // A float's significand has 24 bits, enough for a 24-bit sample, so the cast doesn't blur
      // the comparison. ASSERT stops at the first wrong sample instead of printing tens of
      // thousands.
      ASSERT_EQ(static_cast<float>(ours.channels[ch][i]), static_cast<float>(source.channels[ch][i]))
          << "channel " << ch << " frame " << i;
    }
  }
}

// The six-channel cases also check the channel order, as each output channel is compared with the
// source channel of the same index.
INSTANTIATE_TEST_SUITE_P(Files, AlacDecode,
                         ::testing::Values(AlacCase{"m4a_mono_16", 1, 16, false}, AlacCase{"m4a_stereo_24", 2, 24, false},
                                           AlacCase{"m4a_51_16", 6, 16, false}, AlacCase{"m4a_51_24", 6, 24, false},
                                           AlacCase{"caf_mono_24", 1, 24, true}, AlacCase{"caf_stereo_16", 2, 16, true},
                                           AlacCase{"caf_51_24", 6, 24, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AacCase {
  const char* name;
  int rate;
  int channels;
};

class AacDecode : public ::testing::TestWithParam<AacCase> {};

TEST_P(AacDecode, M4aKeepsWhatItsEditListSaysAndAgreesWithFfmpeg) {
  const AacCase& c = GetParam();
  ScratchDir dir;
  // 66483 frames at 44100 Hz and 72333 at 48000 Hz. Neither is a multiple of 1024, so the last
  // packet has to be padded and the trim has something to remove.
  const size_t frames = static_cast<size_t>(c.rate) * 3 / 2 + 333;
  test::writeSourceWav(dir.path("src.wav"), test::makeSignal(c.rate, c.channels, frames, 5), 16);
  ASSERT_TRUE(test::runTool("ffmpeg", {"-v", "error", "-y", "-i", dir.path("src.wav"), "-c:a", "aac", "-b:a", "128k",
                                       dir.path("a.m4a")}));
  ASSERT_TRUE(test::runTool("ffmpeg", {"-v", "error", "-y", "-i", dir.path("a.m4a"), "-f", "f32le", dir.path("ff.raw")}));
  const Trim trim = aacTrim(boxFacts(dir.path("a.m4a")));

  const Decoded d = decode(dir.path("a.m4a"), dir.path("out.wav"));
  ASSERT_EQ(d.status, 0) << d.raw;
  EXPECT_EQ(text(d.line, "format"), "AAC");
  EXPECT_EQ(text(d.line, "codec"), "AAC");
  EXPECT_EQ(number(d.line, "rate"), c.rate);
  EXPECT_EQ(number(d.line, "frames"), static_cast<double>(trim.keep));
  const JsonValue* gapless = jsonMember(d.line, "gapless");
  // gapless is dereferenced below, so a missing or null member has to end the test here.
  ASSERT_TRUE(gapless && gapless->kind == JsonValue::Object) << d.raw;
  EXPECT_EQ(number(*gapless, "delay"), static_cast<double>(trim.delay));
  EXPECT_EQ(number(*gapless, "padding"), static_cast<double>(trim.padding));

  // The edit list gives back the encoder's input length to within one movie
  // tick (a millisecond in ffmpeg's files). ffmpeg skips the priming but
  // keeps the padding: ours are its first frames.
  const double tick = c.rate / number(boxFacts(dir.path("a.m4a")), "movieTimescale");
  // With a movie timescale of 1000 the tick is 44.1 frames at 44100 Hz and 48 at 48000 Hz.
  EXPECT_LT(std::abs(static_cast<double>(trim.keep) - static_cast<double>(frames)), tick);
  std::vector<std::vector<float>> theirs = test::readRawFloats(dir.path("ff.raw"), c.channels);
  // This must come before the resize, which would fill a reference that is too short with zeros
  // and blur what went wrong.
  ASSERT_GE(theirs[0].size(), static_cast<size_t>(trim.keep));
  for (auto& ch : theirs) ch.resize(static_cast<size_t>(trim.keep));
  const test::Difference diff = test::compareChannels(channelsOf(test::readWavFile(dir.path("out.wav"))), theirs);
  EXPECT_TRUE(diff.sameShape);
  EXPECT_LE(diff.largest, kAacTolerance);
}

// ADTS has no place for a trim, so priming and padding stay in the output and gapless is null. At
// 44100 Hz the 44200 source frames need at least 44 packets, and 44 packets already give 45056
// frames. The packet count comes from the tests' own ADTS reader.
TEST_P(AacDecode, AdtsKeepsEveryPacketsFrames) {
  const AacCase& c = GetParam();
  ScratchDir dir;
  const size_t frames = static_cast<size_t>(c.rate) + 100;
  test::writeSourceWav(dir.path("src.wav"), test::makeSignal(c.rate, c.channels, frames, 6), 16);
  ASSERT_TRUE(test::runTool("ffmpeg", {"-v", "error", "-y", "-i", dir.path("src.wav"), "-c:a", "aac", "-f", "adts",
                                       dir.path("a.aac")}));
  const test::AdtsStream adts = test::readAdts(dir.path("a.aac"));
  ASSERT_FALSE(adts.packets.empty());
  const Decoded d = decode(dir.path("a.aac"), dir.path("out.wav"));
  ASSERT_EQ(d.status, 0) << d.raw;
  EXPECT_EQ(text(d.line, "format"), "AAC");
  EXPECT_EQ(number(d.line, "frames"), static_cast<double>(adts.packets.size() * 1024));
  EXPECT_EQ(jsonMember(d.line, "gapless")->kind, JsonValue::Null);
}

// The ADTS packets are wrapped in a CAF whose packet table names the source length as valid frames
// and 1024 as priming. The reference is ffmpeg's decode of the ADTS file, not of the CAF, so it is
// still untrimmed and shows whether the engine cut at the right frame.
TEST_P(AacDecode, ACafIsTrimmedByItsPacketTable) {
  const AacCase& c = GetParam();
  ScratchDir dir;
  const size_t frames = static_cast<size_t>(c.rate) + 555;
  test::writeSourceWav(dir.path("src.wav"), test::makeSignal(c.rate, c.channels, frames, 7), 16);
  ASSERT_TRUE(test::runTool("ffmpeg", {"-v", "error", "-y", "-i", dir.path("src.wav"), "-c:a", "aac", "-f", "adts",
                                       dir.path("a.aac")}));
  ASSERT_TRUE(test::runTool("ffmpeg", {"-v", "error", "-y", "-i", dir.path("a.aac"), "-f", "f32le", dir.path("ff.raw")}));
  const test::AdtsStream adts = test::readAdts(dir.path("a.aac"));
  test::writeBytes(dir.path("a.caf"), test::aacCaf(adts, static_cast<int64_t>(frames), 1024));

  const Decoded d = decode(dir.path("a.caf"), dir.path("out.wav"));
  ASSERT_EQ(d.status, 0) << d.raw;
  EXPECT_EQ(text(d.line, "format"), "AAC");
  EXPECT_EQ(number(d.line, "frames"), static_cast<double>(frames));
  // Unlike the M4A case, the trim is applied but not reported: gapless stays null.
  EXPECT_EQ(jsonMember(d.line, "gapless")->kind, JsonValue::Null);
  // ffmpeg keeps every frame of the ADTS stream: ours are its frames after the priming.
  std::vector<std::vector<float>> theirs = test::readRawFloats(dir.path("ff.raw"), c.channels);
  // The 1024 here is the priming given to aacCaf above. The two must change together, or the
  // comparison runs on shifted samples. Each reference channel has to reach 1024 + frames, which
  // is 45679 at 44100 Hz.
  for (auto& ch : theirs) ch = std::vector<float>(ch.begin() + 1024, ch.begin() + 1024 + static_cast<ptrdiff_t>(frames));
  const test::Difference diff = test::compareChannels(channelsOf(test::readWavFile(dir.path("out.wav"))), theirs);
  EXPECT_TRUE(diff.sameShape);
  EXPECT_LE(diff.largest, kAacTolerance);
}

INSTANTIATE_TEST_SUITE_P(Files, AacDecode,
                         ::testing::Values(AacCase{"44100_mono", 44100, 1}, AacCase{"44100_stereo", 44100, 2},
                                           AacCase{"48000_mono", 48000, 1}, AacCase{"48000_stereo", 48000, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Refused files: the exact failure line, exit 1, and an existing output
// file left as it was.
struct Refusal {
  const char* name;
  const char* file;  // made in the scratch folder by make()
  const char* line;
};

class Refused : public ::testing::TestWithParam<Refusal> {};

// The source WAV is written for every name, then one branch makes the file; a name without a
// branch leaves no file to decode. A failed ASSERT leaves only this function, so the test is
// marked as failed but still runs on to its decode.
void make(const ScratchDir& dir, const std::string& name) {
  test::writeSourceWav(dir.path("src.wav"), test::makeSignal(44100, 2, 20000, 9), 16);
  const std::string src = dir.path("src.wav");
  if (name == "mp3.mp4") {
    // The container is sound and only its codec is foreign, so this case expects the "unsupported"
    // line rather than the "damaged" one.
    ASSERT_TRUE(test::runTool("ffmpeg", {"-v", "error", "-y", "-i", src, "-c:a", "libmp3lame", "-f", "mp4", dir.path(name)}));
  } else if (name == "cut.m4a" || name == "cut_alac.m4a") {
    const bool alac = name == "cut_alac.m4a";
    // faststart moves the tables ahead of the packets. Halving the file then takes away packet
    // data and leaves the tables describing bytes that are gone; without it the cut would remove
    // the tables themselves, which is the no_moov case.
    ASSERT_TRUE(test::runTool("ffmpeg", {"-v", "error", "-y", "-i", src, "-c:a", alac ? "alac" : "aac", "-movflags",
                                         "+faststart", dir.path("whole.m4a")}));
    std::vector<uint8_t> bytes = test::readBytes(dir.path("whole.m4a"));
    bytes.resize(bytes.size() / 2);
    test::writeBytes(dir.path(name), bytes);
  } else if (name == "no_moov.m4a") {
    test::writeBytes(dir.path(name), test::box("ftyp", test::text("M4A ")));
  } else if (name == "bad_cookie.caf") {
    ASSERT_TRUE(test::runTool("ffmpeg", {"-v", "error", "-y", "-i", src, "-c:a", "alac", "-f", "caf", dir.path("a.caf")}));
    std::vector<uint8_t> bytes = test::readBytes(dir.path("a.caf"));
    for (size_t i = 0; i + 4 < bytes.size(); ++i) {
      if (bytes[i] == 'k' && bytes[i + 1] == 'u' && bytes[i + 2] == 'k' && bytes[i + 3] == 'i') {
        // 12 skips the chunk's type and 64-bit size, 24 the two atoms, and 5 leads to the depth
        // inside the config, 41 bytes past the 'k'. ALAC has no 18-bit depth, so the cookie is
        // refused although the rest of the file is intact.
        bytes[i + 12 + 24 + 5] = 18;  // the bit depth behind the 'frma' and 'alac' atoms
        break;
      }
    }
    test::writeBytes(dir.path(name), bytes);
  } else if (name == "main_profile.aac") {
    ASSERT_TRUE(test::runTool("ffmpeg", {"-v", "error", "-y", "-i", src, "-c:a", "aac", "-f", "adts", dir.path("a.aac")}));
    std::vector<uint8_t> bytes = test::readBytes(dir.path("a.aac"));
    // The mask clears the two top bits of the third header byte and keeps the rest, the sample
    // rate index among them: 0x50 becomes 0x10. Only the first packet is changed.
    bytes[2] &= 0x3F;  // profile 0: AAC Main
    test::writeBytes(dir.path(name), bytes);
  }
}

TEST_P(Refused, PrintTheirLineAndTouchNothing) {
  ScratchDir dir;
  make(dir, GetParam().file);
  const std::vector<uint8_t> before = {'k', 'e', 'e', 'p'};
  // The output path is filled beforehand, so an engine that opens or truncates it before it has
  // accepted the input is caught by the last check.
  test::writeBytes(dir.path("out.wav"), before);
  const Decoded d = decode(dir.path(GetParam().file), dir.path("out.wav"));
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.raw, GetParam().line);
  EXPECT_EQ(test::readBytes(dir.path("out.wav")), before);
}

// These lines are compared as whole strings, so a change of wording, key order or spacing in the
// engine has to be repeated here.
constexpr const char* kNeither =
    "{\"ok\":false,\"error\":\"Rero Rodadu can't read the audio in this file: it is neither AAC nor Apple Lossless "
    "(ALAC). Convert it to WAV, FLAC or MP3.\",\"reason\":\"unsupported\"}";
constexpr const char* kDamagedMpeg4 =
    "{\"ok\":false,\"error\":\"This MPEG-4 file could not be read: it is damaged, or holds audio Rero Rodadu can't "
    "read.\",\"reason\":\"damaged\"}";

INSTANTIATE_TEST_SUITE_P(
    Files, Refused,
    ::testing::Values(
        Refusal{"mp3_in_mp4", "mp3.mp4", kNeither}, Refusal{"aac_main_in_adts", "main_profile.aac", kNeither},
        Refusal{"cut_aac", "cut.m4a", kDamagedMpeg4}, Refusal{"cut_alac", "cut_alac.m4a", kDamagedMpeg4},
        Refusal{"no_movie", "no_moov.m4a", kDamagedMpeg4},
        Refusal{"caf_cookie_depth_18", "bad_cookie.caf",
                "{\"ok\":false,\"error\":\"This CAF file could not be read: it is damaged, or holds audio Rero Rodadu "
                "can't read.\",\"reason\":\"damaged\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zent::engine::decode
