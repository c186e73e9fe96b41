// zent-engine decode end to end: files made by sox and ffmpeg from raw
// samples of our own, decoded and compared sample for sample.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <map>

#include "engine/foundations/resample/resample.h"
#include "shared/audio/audio_read.h"
#include "shared/json/json.h"
#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/run_program.h"

namespace zent::engine::decode {
namespace {

using test::appendLe;

// Checks the engine's decode command from outside: each test puts input files in its own temporary
// folder, runs the program through the fixture's decode or through decodePeakKiB, and judges what
// it prints, returns and writes. Raw streams hold both the bytes to encode and the floats expected
// back, so ffmpeg and sox write the containers while the expected PCM values don't depend on them.
// Companded streams are the exception, as their values come from ffmpeg. Other WAV inputs are
// built directly, through monoWav or ChunkFile.
constexpr int kRate = 44100;
constexpr int kChannels = 2;
// With two channels this makes 3000 samples, more than the 256 codes that companded has to run
// through.
constexpr size_t kFrames = 1500;

// Raw sample streams: a key, the ffmpeg name of the sample format, the bytes.
struct Raw {
  // Looks the stream up and names its file. It differs from the ffmpeg name where two streams
  // share a format: "f32le" and "f32le-any" are both read as f32le.
  const char* key;
  const char* name;
  std::vector<uint8_t> bytes;
  std::vector<float> interleaved;  // the values a decoder must give
};

Raw integers(const char* name, int bits, bool unsignedBytes, uint32_t seed) {
  Raw raw{name, name, {}, {}};
  for (int64_t v : test::randomIntegers(kFrames * kChannels, bits, seed)) {
    // Unsigned 8-bit audio has its zero at 128, so -128 is stored as 0 and 127 as 255. The cast to
    // an unsigned type keeps the two's complement pattern, of which the low bits / 8 bytes are
    // stored.
    appendLe(raw.bytes, static_cast<uint64_t>(unsignedBytes ? v + 128 : v), bits / 8);
    // Full scale is 2^(bits - 1): at 16 bits -32768 gives -1.0 and 16384 gives 0.5. A 32-bit value
    // can have more digits than a float holds and is rounded here, as the decoder is expected to
    // round it.
    raw.interleaved.push_back(static_cast<float>(std::ldexp(static_cast<double>(v), 1 - bits)));
  }
  return raw;
}

// Floats of 24 significant bits within full scale (sox carries them exactly),
// or of any bits up to twice full scale.
Raw floats(bool wide, bool anyBits) {
  const char* name = wide ? "f64le" : "f32le";
  Raw raw{anyBits ? (wide ? "f64le-any" : "f32le-any") : name, name, {}, {}};
  for (int64_t v : test::randomIntegers(kFrames * kChannels, anyBits ? 50 : 24, 7)) {
    // 24-bit integers scaled by 2^-23 stay within full scale and fit a float's 24-bit significand.
    // 50-bit integers scaled by 2^-48 reach twice full scale; they fit a double's 53 bits but in
    // general not a float.
    const double x = std::ldexp(static_cast<double>(v), anyBits ? -48 : -23);
    if (wide) {
      appendLe(raw.bytes, std::bit_cast<uint64_t>(x), 8);
    } else {
      appendLe(raw.bytes, std::bit_cast<uint32_t>(static_cast<float>(x)), 4);
    }
    // The decoded output is compared as floats, so a 64-bit input is expected back rounded to the
    // nearest float.
    raw.interleaved.push_back(static_cast<float>(x));
  }
  return raw;
}

std::vector<float> parseS16(const std::vector<uint8_t>& bytes) {
  std::vector<float> out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Low byte first. The cast to int16_t brings back the sign: the bytes 00 80 make 0x8000, which
    // becomes -32768 and then -1.0.
    out.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8) / 32768.0f);
  }
  return out;
}

// gtest makes a new object for each test, so dir_ belongs to one test alone, while the tool paths
// are static and looked up once for the suite.
class DecodeProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ffmpeg_ = test::toolPath("ffmpeg");
    sox_ = test::toolPath("sox");
  }

  void SetUp() override {
    // Without both tools the whole suite is skipped, even the tests that build their own files.
    if (ffmpeg_.empty() || sox_.empty()) GTEST_SKIP() << "sox and ffmpeg are needed";
  }

  // The result or failure line, parsed; every earlier line must parse too.
  JsonValue decode(const std::vector<std::string>& args, int expectedStatus, test::ProgramResult* out = nullptr) {
    std::vector<std::string> full = {"decode"};
    full.insert(full.end(), args.begin(), args.end());
    test::ProgramResult result = test::runProgram(test::programPath("zent-engine"), full);
    EXPECT_EQ(result.exitStatus, expectedStatus) << result.output;
    JsonValue value;
    for (const std::string& line : result.lines) {
      std::string error;
      EXPECT_TRUE(parseJson(line.data(), line.size(), value, error)) << line << ": " << error;
    }
    // Moved out last, because the loop above still reads the lines.
    if (out) *out = std::move(result);
    return value;
  }

  static std::string text(const JsonValue& v, const char* name) {
    const JsonValue* m = jsonMember(v, name);
    // A missing or non-string member reads as "(absent)", which matches no expected text and shows
    // up in the failure message.
    return m && m->kind == JsonValue::String ? m->text : std::string("(absent)");
  }
  static double number(const JsonValue& v, const char* name) {
    const JsonValue* m = jsonMember(v, name);
    // -1 stands for a missing or non-number member. The rates and counts tested are positive, so
    // it can't match them.
    return m && m->kind == JsonValue::Number ? m->number : -1;
  }

  // Interleaved float samples of a decoded output file.
  std::vector<float> readOutput(const std::string& path, int& rate, size_t& channels) {
    Audio audio;
    std::string error;
    EXPECT_TRUE(readAudioFile(path, audio, error)) << error;
    rate = audio.rate;
    channels = audio.channels.size();
    std::vector<float> out;
    for (size_t i = 0; i < audio.frames(); ++i) {
      // Goes through the channels frame by frame, the order of Raw::interleaved, so that the two
      // can be compared index by index.
      for (const auto& channel : audio.channels) out.push_back(static_cast<float>(channel[i]));
    }
    return out;
  }

  std::string writeRaw(const Raw& raw) {
    // Named by key and not by format name, or "f32le-any" would overwrite "f32le". A stream used
    // by several cases is written again with the same bytes.
    const std::string path = dir_.path(std::string(raw.key) + ".raw");
    test::writeFile(path, raw.bytes);
    return path;
  }

  static std::string ffmpeg_;
  static std::string sox_;
  test::TempDir dir_;
};

std::string DecodeProgram::ffmpeg_;
std::string DecodeProgram::sox_;

// A G.711 stream of every code, with ffmpeg's 16-bit reading as the values.
Raw companded(const char* name, const std::string& ffmpeg, const test::TempDir& dir) {
  Raw raw{name, name, {}, {}};
  // 7 and 256 share no factor, so i * 7 cut to a byte passes through every value once in each 256
  // samples: 0, 7, 14 and so on to 252, then 3.
  for (size_t i = 0; i < kFrames * kChannels; ++i) raw.bytes.push_back(static_cast<uint8_t>(i * 7));
  const std::string in = dir.path(std::string(name) + ".codes"), out = dir.path(std::string(name) + ".s16");
  test::writeFile(in, raw.bytes);
  EXPECT_TRUE(test::runTool(ffmpeg, {"-v", "error", "-y", "-f", name, "-ar", "44100", "-ac", "2", "-i", in, "-f",
                                     "s16le", out}));
  raw.interleaved = parseS16(test::readFile(out));
  return raw;
}

TEST_F(DecodeProgram, EveryPcmEncodingDecodesExactly) {
  const std::vector<Raw> raws = {
      integers("u8", 8, true, 1),  integers("s8", 8, false, 2),   integers("s16le", 16, false, 3),
      integers("s24le", 24, false, 4), integers("s32le", 32, false, 5), floats(false, false),
      floats(true, false),         floats(false, true),           floats(true, true),
      companded("alaw", ffmpeg_, dir_), companded("mulaw", ffmpeg_, dir_),
  };
  auto rawNamed = [&](const std::string& name) -> const Raw& {
    // Each raw word in the cases must be one of the keys above, since the result of find_if is
    // dereferenced directly.
    return *std::find_if(raws.begin(), raws.end(), [&](const Raw& r) { return name == r.key; });
  };
  struct Case {
    const char* tool;     // "ffmpeg" or "sox"
    const char* raw;      // raw stream
    const char* encoder;  // ffmpeg codec, or sox "-e" and "-b" words
    const char* muxer;    // ffmpeg muxer, or sox file type
    const char* format;
    const char* codec;
  };
  const std::vector<Case> cases = {
      {"ffmpeg", "u8", "pcm_u8", "wav", "WAV", "PCM"},
      {"ffmpeg", "s16le", "pcm_s16le", "wav", "WAV", "PCM"},
      {"ffmpeg", "s24le", "pcm_s24le", "wav", "WAV", "PCM"},
      {"ffmpeg", "s32le", "pcm_s32le", "wav", "WAV", "PCM"},
      {"ffmpeg", "f32le-any", "pcm_f32le", "wav", "WAV", "PCM float"},
      {"ffmpeg", "f64le-any", "pcm_f64le", "wav", "WAV", "PCM float"},
      {"ffmpeg", "alaw", "pcm_alaw", "wav", "WAV", "A-law"},
      {"ffmpeg", "mulaw", "pcm_mulaw", "wav", "WAV", "mu-law"},
      {"ffmpeg", "s24le", "pcm_s24le", "rf64", "WAV", "PCM"},
      {"ffmpeg", "f32le", "pcm_f32le", "bw64", "WAV", "PCM float"},
      {"ffmpeg", "s8", "pcm_s8", "aiff", "AIFF", "PCM"},
      {"ffmpeg", "s16le", "pcm_s16be", "aiff", "AIFF", "PCM"},
      {"ffmpeg", "s24le", "pcm_s24be", "aiff", "AIFF", "PCM"},
      {"ffmpeg", "s32le", "pcm_s32be", "aiff", "AIFF", "PCM"},
      {"ffmpeg", "s16le", "pcm_s16le", "aiff", "AIFF", "PCM"},
      {"ffmpeg", "f32le", "pcm_f32be", "aiff", "AIFF", "PCM float"},
      {"ffmpeg", "f64le", "pcm_f64be", "aiff", "AIFF", "PCM float"},
      {"ffmpeg", "u8", "pcm_u8", "w64", "W64", "PCM"},
      {"ffmpeg", "s16le", "pcm_s16le", "w64", "W64", "PCM"},
      {"ffmpeg", "s24le", "pcm_s24le", "w64", "W64", "PCM"},
      {"ffmpeg", "s32le", "pcm_s32le", "w64", "W64", "PCM"},
      {"ffmpeg", "f32le-any", "pcm_f32le", "w64", "W64", "PCM float"},
      {"ffmpeg", "f64le-any", "pcm_f64le", "w64", "W64", "PCM float"},
      {"ffmpeg", "s8", "pcm_s8", "caf", "CAF", "PCM"},
      {"ffmpeg", "s16le", "pcm_s16be", "caf", "CAF", "PCM"},
      {"ffmpeg", "s16le", "pcm_s16le", "caf", "CAF", "PCM"},
      {"ffmpeg", "s24le", "pcm_s24be", "caf", "CAF", "PCM"},
      {"ffmpeg", "s24le", "pcm_s24le", "caf", "CAF", "PCM"},
      {"ffmpeg", "s32le", "pcm_s32be", "caf", "CAF", "PCM"},
      {"ffmpeg", "s32le", "pcm_s32le", "caf", "CAF", "PCM"},
      {"ffmpeg", "f32le", "pcm_f32be", "caf", "CAF", "PCM float"},
      {"ffmpeg", "f32le-any", "pcm_f32le", "caf", "CAF", "PCM float"},
      {"ffmpeg", "f64le-any", "pcm_f64be", "caf", "CAF", "PCM float"},
      {"ffmpeg", "f64le", "pcm_f64le", "caf", "CAF", "PCM float"},
      {"sox", "u8", "unsigned-integer 8", "wav", "WAV", "PCM"},
      {"sox", "s16le", "signed-integer 16", "wav", "WAV", "PCM"},
      {"sox", "s24le", "signed-integer 24", "wav", "WAV", "PCM"},
      {"sox", "s32le", "signed-integer 32", "wav", "WAV", "PCM"},
      {"sox", "f32le", "floating-point 32", "wav", "WAV", "PCM float"},
      {"sox", "f64le", "floating-point 64", "wav", "WAV", "PCM float"},
      {"sox", "alaw", "a-law 8", "wav", "WAV", "A-law"},
      {"sox", "mulaw", "u-law 8", "wav", "WAV", "mu-law"},
      {"sox", "s8", "signed-integer 8", "aiff", "AIFF", "PCM"},
      {"sox", "s16le", "signed-integer 16", "aiff", "AIFF", "PCM"},
      {"sox", "s24le", "signed-integer 24", "aiff", "AIFF", "PCM"},
      {"sox", "s32le", "signed-integer 32", "aiff", "AIFF", "PCM"},
      {"sox", "f32le", "floating-point 32", "aifc", "AIFF", "PCM float"},
  };
  // Files are named by number, without a telling extension: content decides.
  // ffmpeg makes every file of one raw stream in one run.
  std::map<std::string, std::vector<std::string>> ffmpegRuns;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Raw& raw = rawNamed(c.raw);
    const std::string rawPath = writeRaw(raw);
    const std::string file = dir_.path("in" + std::to_string(i));
    if (std::string(c.tool) == "ffmpeg") {
      // One argument list for each raw stream: the first case adds the input, and each case adds
      // its codec, muxer and file as one more output of the same run.
      std::vector<std::string>& args = ffmpegRuns[c.raw];
      if (args.empty()) args = {"-v", "error", "-y", "-f", raw.name, "-ar", "44100", "-ac", "2", "-i", rawPath};
      args.insert(args.end(), {"-c:a", c.encoder});
      const std::string muxer = c.muxer;
      // Both names go to ffmpeg's wav muxer with RF64 forced, since files this small would
      // otherwise be plain RIFF. The BW64 file is made from an RF64 one further down.
      if (muxer == "rf64" || muxer == "bw64") {
        args.insert(args.end(), {"-rf64", "always", "-f", "wav"});
      } else {
        args.insert(args.end(), {"-f", c.muxer});
      }
      args.push_back(file);
    } else {
      const std::string words = c.encoder;
      // "signed-integer 16" splits at its space into the word for -e and the word for -b.
      const std::string encoding = words.substr(0, words.find(' ')), bits = words.substr(words.find(' ') + 1);
      // -D turns off dither, whose noise would change samples, and -L says that the raw bytes are
      // little-endian whatever the machine.
      ASSERT_TRUE(test::runTool(sox_, {"-D", "-t", "raw", "-r", "44100", "-c", "2", "-e", encoding, "-b", bits, "-L",
                                       rawPath, "-t", c.muxer, file}))
          << c.encoder;
    }
  }
  // The runs wait until their lists are complete, and must be done before the next loop reads the
  // files.
  for (const auto& run : ffmpegRuns) ASSERT_TRUE(test::runTool(ffmpeg_, run.second)) << run.first;

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string label = std::string(c.tool) + " " + c.raw + " " + c.encoder + " " + c.muxer;
    const Raw& raw = rawNamed(c.raw);
    const bool bw64 = std::string(c.muxer) == "bw64";
    const std::string file = dir_.path("in" + std::to_string(i));
    if (bw64) {
      std::vector<uint8_t> bytes = test::readFile(file);
      // Makes sure that ffmpeg did write RF64 and not plain RIFF before the four-letter id is
      // changed; the rest of the file stays as it was.
      ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RF64") << label;
      std::copy_n("BW64", 4, bytes.begin());
      test::writeFile(file, bytes);
    }
    const std::string out = dir_.path("out.wav");
    const JsonValue result = decode({file, out}, 0);
    EXPECT_EQ(text(result, "format"), c.format) << label;
    EXPECT_EQ(text(result, "codec"), c.codec) << label;
    EXPECT_EQ(number(result, "nativeRate"), kRate) << label;
    EXPECT_EQ(number(result, "rate"), kRate) << label;
    EXPECT_EQ(number(result, "channels"), kChannels) << label;
    EXPECT_EQ(number(result, "frames"), kFrames) << label;
    EXPECT_EQ(jsonMember(result, "cutShort"), nullptr) << label;
    int rate = 0;
    size_t channels = 0;
    const std::vector<float> samples = readOutput(out, rate, channels);
    EXPECT_EQ(rate, kRate) << label;
    EXPECT_EQ(channels, 2u) << label;
    // ASSERT, because the loop below uses one index for both.
    ASSERT_EQ(samples.size(), raw.interleaved.size()) << label;
    size_t differing = 0;
    // Comparing the bits tells 0.0 from -0.0, which == would not. Counting the differences gives
    // one message for a file instead of up to 3000.
    for (size_t i = 0; i < samples.size(); ++i) differing += std::bit_cast<uint32_t>(samples[i]) != std::bit_cast<uint32_t>(raw.interleaved[i]);
    EXPECT_EQ(differing, 0u) << label;
  }
}

TEST_F(DecodeProgram, RefusedEncodingsGiveTheirSentences) {
  const Raw s16 = integers("s16le", 16, false, 9);
  const Raw alaw = companded("alaw", ffmpeg_, dir_);
  const std::string s16Path = writeRaw(s16), alawPath = writeRaw(alaw);
  struct Case {
    std::vector<std::string> args;  // tool arguments before the output path
    bool sox;
    std::string sentence;
    // "unsupported" goes with the sentences that identify the encoding, "damaged" with the general
    // one, as for A-law in Wave64.
    std::string reason;
  };
  // The muxer comes last, so that the output path is the one thing still to be appended.
  auto ff = [&](const std::string& raw, const std::string& in, const std::string& codec, const std::string& muxer) {
    return std::vector<std::string>{"-v", "error", "-y", "-f", raw, "-ar", "44100", "-ac", "2", "-i", in,
                                    "-c:a", codec, "-f", muxer};
  };
  const std::string wavAdvice = ". Convert it to WAV of 16 or 24-bit integers or 32-bit floats.";
  // The two numbers in the WAV sentences are the format tag and the bits per sample: tag 2 is MS
  // ADPCM and 17 is IMA ADPCM, both with 4 bits.
  const std::vector<Case> cases = {
      {ff("s16le", s16Path, "adpcm_ms", "wav"), false,
       "Rero Rodadu can't read the audio in this WAV file (2, 4 bits)" + wavAdvice, "unsupported"},
      {{"-t", "raw", "-r", "44100", "-c", "2", "-e", "signed-integer", "-b", "16", "-L", s16Path, "-e", "ima-adpcm",
        "-t", "wav"},
       true, "Rero Rodadu can't read the audio in this WAV file (17, 4 bits)" + wavAdvice, "unsupported"},
      {ff("alaw", alawPath, "pcm_alaw", "aiff"), false,
       "Rero Rodadu can't read A-law audio in AIFF files yet. Convert it to WAV, AIFF or FLAC.", "unsupported"},
      {ff("s16le", s16Path, "adpcm_ima_qt", "aiff"), false,
       "Rero Rodadu can't read IMA ADPCM audio in AIFF files yet. Convert it to WAV, AIFF or FLAC.", "unsupported"},
      {ff("s16le", s16Path, "pcm_mulaw", "caf"), false,
       "Rero Rodadu can't read \xC2\xB5-law audio in CAF files yet. Convert it to WAV, AIFF or FLAC.",
       "unsupported"},
      {ff("s16le", s16Path, "adpcm_ima_qt", "caf"), false,
       "Rero Rodadu can't read IMA ADPCM audio in CAF files yet. Convert it to WAV, AIFF or FLAC.", "unsupported"},
      {ff("alaw", alawPath, "pcm_alaw", "w64"), false,
       "This Wave64 file could not be read: it is damaged, or holds audio Rero Rodadu can't read.", "damaged"},
  };
  for (const Case& c : cases) {
    const std::string file = dir_.path("refused.audio");
    std::vector<std::string> args = c.args;
    args.push_back(file);
    // The same file name serves each case in turn, as the tools overwrite what the case before
    // left there.
    ASSERT_TRUE(test::runTool(c.sox ? sox_ : ffmpeg_, args)) << c.sentence;
    const JsonValue line = decode({file, dir_.path("never.wav")}, 1);
    EXPECT_EQ(text(line, "error"), c.sentence);
    EXPECT_EQ(text(line, "reason"), c.reason) << c.sentence;
    // A refusal must leave no output behind, not even an empty file.
    EXPECT_FALSE(std::filesystem::exists(dir_.path("never.wav"))) << c.sentence;
  }
}

// A 16-bit mono WAV of the given samples.
std::vector<uint8_t> monoWav(const std::vector<int16_t>& samples, uint32_t rate, int64_t dataSize = -1) {
  std::vector<uint8_t> data;
  for (int16_t v : samples) appendLe(data, static_cast<uint16_t>(v), 2);
  // dataSize is the size that the data chunk declares, in bytes. CutShortFile gives 2000 with
  // three samples of 2 bytes, so the header promises 1000 frames where the file holds 3.
  return test::ChunkFile::wav().chunk("fmt ", test::wavFormat(1, 1, rate, 16)).chunk("data", data, dataSize).bytes;
}

TEST_F(DecodeProgram, RateOption) {
  const std::string in = dir_.path("in.wav");
  test::writeFile(in, monoWav(std::vector<int16_t>(480, 1000), 48000));
  const std::string rateSentence = "--rate must be a whole number of hertz from 3000 to 768000";
  // Refused are the values just outside each bound, an empty one, a sign, and a fraction with a
  // suffix. "0048000" is refused too, although "048000" is accepted further down.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--rate", "0048000"}, {"--rate", "44.1k"}, {"--rate", "2999"},
                                             {"--rate", "768001"}, {"--rate", ""}, {"--rate", "-48000"}}) {
    std::vector<std::string> args = {in, dir_.path("o.wav")};
    args.insert(args.end(), bad.begin(), bad.end());
    const JsonValue line = decode(args, 1);
    EXPECT_EQ(text(line, "error"), rateSentence) << bad.back();
    // The reason tells why an input could not be decoded; a wrong option gives its sentence alone.
    EXPECT_EQ(jsonMember(line, "reason"), nullptr);
  }
  // Given last, it says what it takes.
  const JsonValue last = decode({in, dir_.path("o.wav"), "--progress", "--rate"}, 1);
  EXPECT_EQ(text(last, "error"), "--rate takes a whole number of hertz from 3000 to 768000");
  EXPECT_EQ(jsonMember(last, "reason"), nullptr);
  // Both bounds are accepted, and of two --rate options the later one counts, so 44100 must not
  // show in the result. stoi reads "048000" as decimal 48000, not as octal.
  for (const char* good : {"3000", "768000", "048000"}) {
    const JsonValue line = decode({in, dir_.path("o.wav"), "--rate", "44100", "--rate", good}, 0);
    EXPECT_EQ(number(line, "rate"), std::stoi(good)) << good;
    EXPECT_EQ(number(line, "nativeRate"), 48000) << good;
    // The file is at 48000 Hz, so the first two rates convert and the third leaves the samples as
    // they are.
    EXPECT_EQ(jsonMember(line, "converted")->boolean, std::stoi(good) != 48000) << good;
  }
  EXPECT_EQ(text(decode({in, dir_.path("o.wav"), "--fast"}, 1), "error"), "unknown option --fast");
  EXPECT_EQ(text(decode({in}, 1), "error"), "usage: zent-engine decode <in> <out.wav> [--rate <hz>] [--progress]");
}

TEST_F(DecodeProgram, ConversionLengthDelayAndSamples) {
  // Impulses at 0.1 s (left) and 0.2 s (right) of a 44100 Hz file land at
  // 0.1 s and 0.2 s of the 48000 Hz output: no delay.
  constexpr size_t kIn = 10007;
  std::vector<std::vector<float>> source(2, std::vector<float>(kIn, 0.0f));
  // 32767 / 32768 is the largest positive 16-bit sample; 1.0 would scale to 32768 and wrap round
  // to the most negative one. Frame 4410 at 44100 Hz is 0.1 s.
  source[0][4410] = 32767 / 32768.0f;
  source[1][8820] = -0.5f;
  std::vector<uint8_t> data;
  for (size_t i = 0; i < kIn; ++i) {
    // Each frame is written left, then right. Multiplying by 32768 undoes the scale, so -0.5
    // becomes exactly -16384.
    for (const auto& channel : source) appendLe(data, static_cast<uint16_t>(std::lround(channel[i] * 32768)), 2);
  }
  const std::string in = dir_.path("impulse.wav");
  test::writeFile(in, test::ChunkFile::wav().chunk("fmt ", test::wavFormat(1, 2, 44100, 16)).chunk("data", data).bytes);
  const std::string out = dir_.path("o.wav");
  const JsonValue line = decode({in, out, "--rate", "48000"}, 0);
  const uint64_t expectedFrames = src::outputFrames(kIn, 44100, 48000);
  // The quotient is 10891.97, so rounding down would lose the end of the sound.
  EXPECT_EQ(expectedFrames, 10892u);  // ceil(10007 * 48000 / 44100)
  EXPECT_EQ(number(line, "frames"), expectedFrames);
  EXPECT_TRUE(jsonMember(line, "converted")->boolean);
  int rate = 0;
  size_t channels = 0;
  const std::vector<float> converted = readOutput(out, rate, channels);
  EXPECT_EQ(rate, 48000);
  ASSERT_EQ(channels, 2u);
  ASSERT_EQ(converted.size(), 2 * expectedFrames);

  // Each channel is exactly the library converter's output, its peak in place.
  std::vector<std::vector<float>> reference;
  // The reference comes from the same converter, called here on the whole input at once, so exact
  // equality shows that nothing on the program's way from file to output changes a sample.
  ASSERT_TRUE(src::convertAll({src::FloatSpan{source[0].data(), kIn}, src::FloatSpan{source[1].data(), kIn}},
                              reference, 44100, 48000));
  ASSERT_EQ(reference.size(), 2u);
  // 0.1 s and 0.2 s counted in frames at 48000 Hz.
  const size_t peaks[2] = {4800, 9600};
  for (size_t c = 0; c < 2; ++c) {
    std::vector<float> channel;
    for (size_t i = c; i < converted.size(); i += 2) channel.push_back(converted[i]);
    EXPECT_EQ(channel, reference[c]) << c;
    // Searched by absolute value, because the right impulse is negative and a plain maximum would
    // miss it.
    const auto peak = std::max_element(channel.begin(), channel.end(),
                                       [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    EXPECT_EQ(static_cast<size_t>(peak - channel.begin()), peaks[c]) << c;
  }
}

// Progress of a file written as it is decoded: "decode" 0, then each new
// whole percent of the frames read ("convert" while converting), then
// "write" 1 once the file is in place. The WAV reader reads 1 MiB at a time.
TEST_F(DecodeProgram, ProgressLines) {
  const std::string in = dir_.path("in.wav");
  // 5,000,000 bytes take five reads of 1 MiB, of which the first four end at about 20, 41, 62 and
  // 83 percent. With the opening line, the write line and the result that makes the seven lines
  // asked for below.
  test::writeFile(in, monoWav(std::vector<int16_t>(2500000, 100), 48000));
  for (const char* rate : {"44100", "48000"}) {
    SCOPED_TRACE(rate);
    const std::string stage = std::string(rate) == "44100" ? "convert" : "decode";
    test::ProgramResult result;
    decode({in, dir_.path("o.wav"), "--progress", "--rate", rate}, 0, &result);
    ASSERT_GE(result.lines.size(), 7u);
    EXPECT_EQ(result.lines[0], "{\"progress\":0.0000,\"stage\":\"decode\"}");
    double last = 0;
    // Leaves out the opening line and the last two, which are the write line and the result.
    for (size_t i = 1; i + 2 < result.lines.size(); ++i) {
      JsonValue v;
      std::string error;
      ASSERT_TRUE(parseJson(result.lines[i].data(), result.lines[i].size(), v, error));
      const double p = number(v, "progress");
      EXPECT_EQ(text(v, "stage"), stage) << result.lines[i];
      // Strictly rising, so the same percent must not be printed twice.
      EXPECT_GT(p, last) << result.lines[i];
      EXPECT_LT(p, 1.0) << result.lines[i];
      EXPECT_EQ(p * 100, std::round(p * 100)) << result.lines[i];
      last = p;
    }
    EXPECT_EQ(result.lines[result.lines.size() - 2], "{\"progress\":1.0000,\"stage\":\"write\"}");
    EXPECT_NE(result.lines.back().find(std::string("\"converted\":") + (stage == "convert" ? "true" : "false")),
              std::string::npos);
  }
}

// Peak memory (KiB) of one decode, as /usr/bin/time reports it.
long decodePeakKiB(const std::vector<std::string>& args, const std::string& report) {
  // %M is the peak resident size in KiB. -o sends it to the report file, so that it doesn't mix
  // with the lines of the decode itself.
  std::vector<std::string> timed = {"-f", "%M", "-o", report, test::programPath("zent-engine"), "decode"};
  timed.insert(timed.end(), args.begin(), args.end());
  const test::ProgramResult run = test::runProgram("/usr/bin/time", timed);
  // time passes on the exit status of the command it ran, so this checks the decode.
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  const std::vector<uint8_t> text = test::readFile(report);
  // stol stops at the newline after the number; an empty report would make it throw.
  return std::stol(std::string(text.begin(), text.end()));
}

// A decode holds a few blocks, not the file: ten times the audio (115 MB
// more of float output) costs next to no more memory, converted or not.
TEST_F(DecodeProgram, MemoryDoesNotGrowWithTheFile) {
  // First the file's own rate, then one that needs a conversion.
  for (const char* rate : {"48000", "44100"}) {
    SCOPED_TRACE(rate);
    long peaks[2] = {};
    for (int i = 0; i < 2; ++i) {
      const std::string in = dir_.path("long.wav");
      test::writeFile(in, monoWav(std::vector<int16_t>(i == 0 ? 3000000 : 30000000, 100), 48000));
      peaks[i] = decodePeakKiB({in, dir_.path("o.wav"), "--rate", rate}, dir_.path("time.txt"));
    }
    // The second file has 27,000,000 samples more. Holding them even as 16-bit input would take 54
    // MB, well over the 16 MiB allowed here.
    EXPECT_LT(peaks[1], peaks[0] + 16384) << peaks[0] << " KiB, then " << peaks[1] << " KiB";
  }
}

// A device takes the WAV in one pass: the whole file is decoded, then
// converted, then written.
TEST_F(DecodeProgram, ProgressLinesOfAWholeFile) {
  const std::string in = dir_.path("in.wav");
  test::writeFile(in, monoWav(std::vector<int16_t>(48000, 100), 48000));
  test::ProgramResult result;
  decode({in, "/dev/null", "--progress", "--rate", "44100"}, 0, &result);
  ASSERT_GE(result.lines.size(), 5u);
  EXPECT_EQ(result.lines[0], "{\"progress\":0.0000,\"stage\":\"decode\"}");
  // When a conversion follows, decoding takes the first half of the scale, so converting starts at
  // 0.5.
  EXPECT_EQ(result.lines[1], "{\"progress\":0.5000,\"stage\":\"convert\"}");
  std::vector<std::string> stages;
  double last = -1;
  for (size_t i = 0; i + 1 < result.lines.size(); ++i) {
    JsonValue v;
    std::string error;
    ASSERT_TRUE(parseJson(result.lines[i].data(), result.lines[i].size(), v, error));
    const double p = number(v, "progress");
    // Equal figures are allowed here, unlike in ProgressLines, so a stage may open at the figure
    // where the one before it ended.
    EXPECT_GE(p, last) << result.lines[i];
    last = p;
    // Adds a stage when it differs from the one before, so a stage that came back later would be
    // listed twice and fail the comparison.
    if (stages.empty() || stages.back() != text(v, "stage")) stages.push_back(text(v, "stage"));
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"decode", "convert", "write"}));
  EXPECT_EQ(result.lines[result.lines.size() - 2], "{\"progress\":1.0000,\"stage\":\"write\"}");

  // The file's own rate asked for: nothing to convert.
  decode({in, "/dev/null", "--progress", "--rate", "48000"}, 0, &result);
  EXPECT_EQ(result.output.find("\"stage\":\"convert\""), std::string::npos);
  EXPECT_NE(result.lines.back().find("\"converted\":false"), std::string::npos);
}

TEST_F(DecodeProgram, NonFiniteSamplesBecomeZero) {
  std::vector<uint8_t> data;
  // Four samples go through the replacement side by side, the rest one by one.
  for (float v : {0.5f, NAN, INFINITY, -INFINITY, -0.25f, -NAN}) appendLe(data, std::bit_cast<uint32_t>(v), 4);
  const std::string in = dir_.path("nan.wav");
  // Format tag 3 is IEEE float, here with one channel of 32 bits.
  test::writeFile(in, test::ChunkFile::wav().chunk("fmt ", test::wavFormat(3, 1, 48000, 32)).chunk("data", data).bytes);
  const std::string out = dir_.path("o.wav");
  test::ProgramResult result;
  decode({in, out}, 0, &result);
  // nonFinite counts the two NANs and the two infinities among the six samples; the file still
  // decodes with status 0.
  EXPECT_EQ(result.lines.back(),
            "{\"ok\":true,\"format\":\"WAV\",\"codec\":\"PCM float\",\"nativeRate\":48000,\"rate\":48000,"
            "\"channels\":1,\"frames\":6,\"converted\":false,\"gapless\":null,\"nonFinite\":4}");
  int rate = 0;
  size_t channels = 0;
  const std::vector<float> samples = readOutput(out, rate, channels);
  EXPECT_EQ(samples, (std::vector<float>{0.5f, 0.0f, 0.0f, 0.0f, -0.25f, 0.0f}));
  // The comparison above takes -0.0 as equal to 0.0. Samples 3 and 5 came from -INFINITY and -NAN,
  // so a sign left over from them would show here.
  EXPECT_FALSE(std::signbit(samples[3]));
  EXPECT_FALSE(std::signbit(samples[5]));
}

TEST_F(DecodeProgram, CutShortFile) {
  const std::string in = dir_.path("short.wav");
  test::writeFile(in, monoWav({1, 2, 3}, 48000, 2000));
  test::ProgramResult result;
  decode({in, dir_.path("o.wav"), "--rate", "96000"}, 0, &result);
  // A file that ends early still succeeds with what it holds. Three frames at 48000 Hz become 6 at
  // 96000, while cutShort counts in frames of the input: 3 of the 1000 declared.
  EXPECT_EQ(result.lines.back(),
            "{\"ok\":true,\"format\":\"WAV\",\"codec\":\"PCM\",\"nativeRate\":48000,\"rate\":96000,"
            "\"channels\":1,\"frames\":6,\"converted\":true,\"gapless\":null,"
            "\"cutShort\":{\"declaredFrames\":1000,\"frames\":3}}");
}

// A path with no file, or with a file that cannot be opened, says so and
// why; "damaged" stays for content that cannot be read.
TEST_F(DecodeProgram, AnInputThatCannotBeOpenedSaysWhy) {
  const std::string file = dir_.path("in.wav");
  test::writeFile(file, monoWav({1, 2}, 48000));
  std::filesystem::create_directory(dir_.path("folder"));
  // A link that points to itself never resolves, which makes the system answer with too many
  // levels of symbolic links.
  std::filesystem::create_symlink(dir_.path("loop"), dir_.path("loop"));
  // Begins as a FLAC file does, but without permissions it can't be opened, so its content plays
  // no part in the answer.
  test::writeFile(dir_.path("locked.flac"), {'f', 'L', 'a', 'C'});
  std::filesystem::permissions(dir_.path("locked.flac"), std::filesystem::perms::none);
  // A RIFF header with no chunk after it: the file opens and is known as WAV, but has neither a
  // format nor audio. Its size of 4 covers the word WAVE alone.
  test::writeFile(dir_.path("cut.wav"), {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'});
  // A path that runs through a regular file, such as in.wav/x.flac, counts as "missing" just like
  // a name that isn't there. "unreadable" is for something that is there but can't be opened as a
  // file.
  const struct {
    std::string path;
    const char* reason;
    std::string error;
  } cases[] = {
      {dir_.path("nothere.flac"), "missing", "The file could not be opened. " + dir_.path("nothere.flac") +
                                                 ": no such file or directory."},
      {file + "/x.flac", "missing", "The file could not be opened. " + file + "/x.flac: not a directory."},
      {dir_.path("folder"), "unreadable", "The file could not be opened. " + dir_.path("folder") + ": is a directory."},
      {dir_.path("loop"), "unreadable",
       "The file could not be opened. " + dir_.path("loop") + ": too many levels of symbolic links."},
      {dir_.path("locked.flac"), "unreadable",
       "The file could not be opened. " + dir_.path("locked.flac") + ": permission denied."},
      {dir_.path("cut.wav"), "damaged",
       "This WAV file could not be read: it is damaged, or holds audio Rero Rodadu can't read."},
  };
  for (const auto& c : cases) {
    // Permissions do not bind the superuser.
    if (c.path == dir_.path("locked.flac") && geteuid() == 0) continue;
    const JsonValue line = decode({c.path, dir_.path("out.wav")}, 1);
    EXPECT_EQ(text(line, "error"), c.error);
    EXPECT_EQ(text(line, "reason"), c.reason) << c.path;
    EXPECT_FALSE(std::filesystem::exists(dir_.path("out.wav"))) << c.path;
  }
}

TEST_F(DecodeProgram, RefusesAnOutputThatIsTheInput) {
  // A FLAC decoded onto itself would become a WAV still named .flac.
  const std::string path = dir_.path("same.flac");
  const std::vector<uint8_t> original = monoWav({-32768, 0, 16384}, 48000);
  test::writeFile(path, original);
  // The folder has to exist for sub/../same.flac to resolve.
  std::filesystem::create_directory(dir_.path("sub"));
  std::filesystem::create_symlink(path, dir_.path("link.wav"));
  std::filesystem::create_hard_link(path, dir_.path("hard.wav"));
  // Five names for one file. Tidying the path text would settle the second and third and following
  // links the fourth, but the hard link is an equal name, told apart from another file by device
  // and inode alone.
  for (const std::string& out : {path, dir_.path("./same.flac"), dir_.path("sub/../same.flac"), dir_.path("link.wav"),
                                 dir_.path("hard.wav")}) {
    const JsonValue line = decode({path, out}, 1);
    // The sentence repeats both paths as they were given, not in a resolved form.
    EXPECT_EQ(text(line, "error"), out + " would overwrite the input " + path + ": write the WAV to another file");
    // The refusal has to come before the output is opened, since opening it for writing in the
    // usual way would already empty the input.
    EXPECT_EQ(test::readFile(path), original) << out;
  }
  // The link has to survive as well: putting a new file in its place would leave the input whole
  // but lose the link.
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.path("link.wav")));
  // With a bad option the file is not touched either.
  decode({path, path, "--rate", "1"}, 1);
  EXPECT_EQ(test::readFile(path), original);
}

TEST_F(DecodeProgram, LinesStayJsonWhateverThePathHolds) {
  const std::string in = dir_.path("in.wav");
  test::writeFile(in, monoWav({1, 2}, 48000));
  // Two bytes that never occur in UTF-8, a quote, a backslash and a control character, each of
  // which would spoil a JSON string if printed as it is. The folder doesn't exist, so the open
  // fails and the path ends up in the message.
  const std::string badDir = dir_.path("\xFF\xFE\"\\\x01/o.wav");
  test::ProgramResult result;
  // The fixture's decode already fails the test if the line doesn't parse, which is the main check
  // here.
  const JsonValue line = decode({in, badDir}, 1, &result);
  EXPECT_EQ(text(line, "error").rfind("cannot open ", 0), 0u);
  EXPECT_NE(text(line, "error").find("\xEF\xBF\xBD"), std::string::npos);  // U+FFFD in place of the bad bytes
  // 0xC3 opens a two-byte UTF-8 character that never ends, so an option's name needs the same
  // replacement as a path.
  const JsonValue option = decode({in, dir_.path("o.wav"), "--\xC3"}, 1);
  EXPECT_EQ(text(option, "error"), "unknown option --\xEF\xBF\xBD");
  EXPECT_FALSE(std::filesystem::exists(dir_.path("o.wav")));
}

}  // namespace
}  // namespace zent::engine::decode
