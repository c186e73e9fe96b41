// Files written by sox and ffmpeg from a known signal read back to the exact
// samples.
#include <gtest/gtest.h>

#include <cstring>

#include "shared/audio/audio_read.h"
#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine {
namespace {

using test::appendLe;

// What the raw input of a tool holds.
enum class Raw { S8, S16, S24, S32, F32, F64, Alaw, Mulaw };

// One row gives what both tools need to read the same raw samples: the -e encoding and -b width
// for sox, the -f format name for ffmpeg. bits also sets the sample size of the integer signals in
// makeSignal.
struct RawFormat {
  Raw raw;
  const char* soxEncoding;
  int bits;
  const char* ffmpegFormat;
};
constexpr RawFormat kRawFormats[] = {
    {Raw::S8, "signed-integer", 8, "s8"},         {Raw::S16, "signed-integer", 16, "s16le"},
    {Raw::S24, "signed-integer", 24, "s24le"},    {Raw::S32, "signed-integer", 32, "s32le"},
    {Raw::F32, "floating-point", 32, "f32le"},    {Raw::F64, "floating-point", 64, "f64le"},
    {Raw::Alaw, "a-law", 8, "alaw"},              {Raw::Mulaw, "mu-law", 8, "mulaw"},
};

// The lookup goes by enumerator, so the order of the table does not matter. A new Raw value needs
// its own row, since a value that is not found gets the first row, S8.
const RawFormat& rawFormat(Raw raw) {
  for (const auto& f : kRawFormats) {
    if (f.raw == raw) return f;
  }
  return kRawFormats[0];
}

// The odd frame count gives odd data sizes where a frame has an odd number of bytes: mono 8-bit is
// 1001 bytes, mono 24-bit is 3003. RIFF and AIFF pad such chunks to an even length.
constexpr int kFrames = 1001;
constexpr int kRate = 48000;

// Interleaved raw bytes of a known signal and, for linear formats, the
// samples they stand for.
struct Signal {
  std::vector<uint8_t> bytes;
  std::vector<double> samples;  // empty for companded input
};

// sox works in 32-bit integers and clips at full scale, so its float signals
// keep 32 bits of precision and stay inside full scale.
Signal makeSignal(Raw raw, int channels, bool viaSox = false) {
  Signal s;
  const size_t count = static_cast<size_t>(kFrames) * channels;
  const RawFormat& f = rawFormat(raw);
  if (raw == Raw::Alaw || raw == Raw::Mulaw) {
    // 7 has no factor in common with 256, so 256 values in a row pass through every byte once, and
    // the 1001 or more values here cover all the codes of the companded format.
    for (size_t i = 0; i < count; ++i) s.bytes.push_back(static_cast<uint8_t>(i * 7 % 256));
    return s;
  }
  if (raw == Raw::F32 || raw == Raw::F64) {
    // The signal gets no more bits than its way to the file can hold: 24 for a float, 53 for a
    // double, 32 for a double through sox. More would be rounded on the way and break the exact
    // comparison.
    const int mantissa = raw == Raw::F32 ? 24 : viaSox ? 32 : 53;
    const auto ints = test::randomIntegers(count, mantissa, 11);
    for (size_t i = 0; i < count; ++i) {
      // Dividing by a power of two is exact. With 24 bits the divisor is 8388608, so the integer
      // -4194304 becomes -0.5.
      double v = static_cast<double>(ints[i]) / static_cast<double>(int64_t{1} << (mantissa - 1));
      if (i == 2 && !viaSox) v = 1.5;  // beyond full scale survives in float files
      if (i == 3 && !viaSox) v = -2.25;
      s.samples.push_back(v);
      if (raw == Raw::F32) {
        // This cast loses nothing, since the value has at most 24 significant bits, as do 1.5 and
        // -2.25. The double in samples therefore equals the float in the file.
        const float single = static_cast<float>(v);
        uint32_t word;
        std::memcpy(&word, &single, 4);
        appendLe(s.bytes, word, 4);
      } else {
        uint64_t word;
        std::memcpy(&word, &v, 8);
        appendLe(s.bytes, word, 8);
      }
    }
    return s;
  }
  const auto ints = test::randomIntegers(count, f.bits, 7);
  for (int64_t v : ints) {
    // The cast turns a negative value into two's complement, of which the sample's own bytes are
    // asked for: -2 at 16 bits ends in 0xFFFE, written FE FF.
    appendLe(s.bytes, static_cast<uint64_t>(v), f.bits / 8);
    // Full scale is 2^(bits-1): at 16 bits, 16384 over 32768 gives 0.5. A double holds this
    // exactly even at 32 bits.
    s.samples.push_back(static_cast<double>(v) / static_cast<double>(int64_t{1} << (f.bits - 1)));
  }
  return s;
}

// One conversion and what the reader must report about its result. The fields down to layout drive
// the tool, the rest are expectations. In the table, kind 0 goes with integer samples, 1 with
// floating point, 2 with A-law and 3 with mu-law.
struct ToolCase {
  const char* name;
  const char* tool;  // "sox" or "ffmpeg"
  Raw raw;
  int channels;
  std::vector<std::string> outArgs;  // between the input and the output file
  const char* extension;
  const char* layout;  // ffmpeg channel layout, or null
  // Expected header.
  int32_t kind;
  // This is the width in the written file, which also sets the expected frame size.
  int32_t bytesPerSample;
  // The container does not settle this: FfmpegAifcSowt expects little-endian samples in a FORM
  // file.
  bool bigEndian;
  uint32_t mask;
  const char* magic;  // first four bytes
};

// Raw input has no header, so its encoding, rate and channel count must be given before the input
// name. Options after that name apply to the output, which is why outArgs goes between the two
// files.
std::vector<std::string> toolArgs(const ToolCase& c, const std::string& in, const std::string& out) {
  const RawFormat& f = rawFormat(c.raw);
  std::vector<std::string> args;
  if (std::string(c.tool) == "sox") {
    // -D turns off dither, which would otherwise add noise when sox reduces the bit depth and
    // spoil the exact samples.
    args = {"-D", "-t", "raw", "-e", f.soxEncoding, "-b", std::to_string(f.bits), "-c", std::to_string(c.channels),
            "-r", std::to_string(kRate), "-L", in};
  } else {
    args = {"-v", "error", "-y", "-f", f.ffmpegFormat, "-ar", std::to_string(kRate)};
    // A named layout fixes the channel count too, so -ac is used just when there is none. The
    // layout must agree with channels: "5.1" goes with 6.
    if (c.layout) {
      args.insert(args.end(), {"-ch_layout", c.layout});
    } else {
      args.insert(args.end(), {"-ac", std::to_string(c.channels)});
    }
    args.insert(args.end(), {"-i", in});
  }
  args.insert(args.end(), c.outArgs.begin(), c.outArgs.end());
  args.push_back(out);
  return args;
}

// The tool's own decoding of a file to interleaved 16-bit values.
std::vector<double> referenceDecode(const std::string& tool, const std::string& file, const test::TempDir& dir) {
  const std::string raw = dir.path("reference.raw");
  std::vector<std::string> args;
  if (tool == "sox") {
    args = {"-D", file, "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", raw};
  } else {
    args = {"-v", "error", "-y", "-i", file, "-f", "s16le", "-c:a", "pcm_s16le", raw};
  }
  std::vector<double> values;
  // An empty result stands for a failed tool; the caller's check of the sample count then fails.
  if (!test::runTool(test::toolPath(tool), args)) return values;
  const auto bytes = test::readFile(raw);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The low byte comes first, and the cast to int16_t brings back the sign: 00 C0 makes 0xC000,
    // which is -16384 and gives -0.5.
    values.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8) / 32768.0);
  }
  return values;
}

class ToolFiles : public testing::TestWithParam<ToolCase> {};

TEST_P(ToolFiles, ReadToTheExactSamples) {
  const ToolCase& c = GetParam();
  const std::string tool = test::toolPath(c.tool);
  // A missing tool skips the case instead of failing it, so the suite also runs on machines
  // without sox or ffmpeg.
  if (tool.empty()) GTEST_SKIP() << c.tool << " is not installed";
  test::TempDir dir;
  const Signal signal = makeSignal(c.raw, c.channels, std::string(c.tool) == "sox");
  const std::string in = dir.path("in.raw");
  const std::string out = dir.path(std::string("out.") + c.extension);
  test::writeFile(in, signal.bytes);
  std::string log;
  ASSERT_TRUE(test::runTool(tool, toolArgs(c, in, out), &log)) << log;

  const auto image = test::readFile(out);
  // The size must be known before the first four bytes are taken. 12 bytes hold the container's
  // id, size and form type.
  ASSERT_GE(image.size(), 12u);
  EXPECT_EQ(std::string(image.begin(), image.begin() + 4), c.magic);

  FileBytes source;
  ASSERT_TRUE(source.open(out));
  AudioFileHeader header;
  std::string error;
  ASSERT_TRUE(readAudioHeader(source, header, error)) << error;
  EXPECT_EQ(header.kind, c.kind);
  EXPECT_EQ(header.bytesPerSample, c.bytesPerSample);
  EXPECT_EQ(header.bigEndian, c.bigEndian);
  EXPECT_EQ(header.channelMask, c.mask);

  Audio audio;
  AudioDataInfo info;
  ASSERT_TRUE(readAudioFile(out, audio, error, &info)) << error;
  EXPECT_EQ(audio.rate, kRate);
  // The decoded audio is expected to carry no mask even where the header has one, as in the 0x33
  // and 0x3F cases.
  EXPECT_EQ(audio.channelMask, 0u);
  ASSERT_EQ(audio.channels.size(), static_cast<size_t>(c.channels));
  ASSERT_EQ(audio.frames(), static_cast<size_t>(kFrames));
  EXPECT_EQ(info.frameBytes, static_cast<uint64_t>(c.channels * c.bytesPerSample));

  std::vector<double> expected = signal.samples;
  // Companded signals have no computed samples, so the tool that wrote the file also decodes it.
  // A-law and mu-law expand to values that fit in 16 bits, so that decoding is exact.
  if (expected.empty()) expected = referenceDecode(c.tool, out, dir);
  ASSERT_EQ(expected.size(), static_cast<size_t>(kFrames) * c.channels);
  // Reporting stops after five differences, so that a wholly wrong decoding does not flood the
  // log.
  int mismatches = 0;
  for (size_t i = 0; i < expected.size() && mismatches < 5; ++i) {
    // Expected values are interleaved, the audio is held by channel: in stereo, i = 5 is channel
    // 1, frame 2.
    const double got = audio.channels[i % c.channels][i / c.channels];
    if (got != expected[i]) {
      ADD_FAILURE() << "sample " << i << ": " << got << " instead of " << expected[i];
      ++mismatches;
    }
  }

  // The in-memory reader agrees with the file reader.
  Audio fromMemory;
  ASSERT_TRUE(readAudioMemory(image.data(), image.size(), fromMemory, error)) << error;
  EXPECT_EQ(fromMemory.channels, audio.channels);
}

using S = std::vector<std::string>;
// The WAV masks have one bit per speaker, so their set bits match the channel count: 0x4 is the
// front centre alone, 0x3 front left and right, 0x33 adds the back pair, 0x3F has six. The AIFF
// cases expect 0.
const ToolCase kToolCases[] = {
    {"SoxWav8", "sox", Raw::S8, 1, S{"-e", "unsigned-integer", "-b", "8"}, "wav", nullptr, 0, 1, false, 0, "RIFF"},
    {"SoxWav16", "sox", Raw::S16, 2, S{}, "wav", nullptr, 0, 2, false, 0, "RIFF"},
    {"SoxWav24Extensible", "sox", Raw::S24, 2, S{"-b", "24"}, "wav", nullptr, 0, 3, false, 0x3, "RIFF"},
    {"SoxWav32", "sox", Raw::S32, 1, S{"-b", "32"}, "wav", nullptr, 0, 4, false, 0x4, "RIFF"},
    {"SoxWavFloat32", "sox", Raw::F32, 2, S{"-e", "floating-point", "-b", "32"}, "wav", nullptr, 1, 4, false, 0,
     "RIFF"},
    {"SoxWavFloat64", "sox", Raw::F64, 1, S{"-e", "floating-point", "-b", "64"}, "wav", nullptr, 1, 8, false, 0,
     "RIFF"},
    {"SoxWavAlaw", "sox", Raw::Alaw, 1, S{"-e", "a-law"}, "wav", nullptr, 2, 1, false, 0, "RIFF"},
    {"SoxWavMulaw", "sox", Raw::Mulaw, 2, S{"-e", "mu-law"}, "wav", nullptr, 3, 1, false, 0, "RIFF"},
    {"SoxWavQuad", "sox", Raw::S16, 4, S{}, "wav", nullptr, 0, 2, false, 0x33, "RIFF"},
    {"SoxAiff8", "sox", Raw::S8, 1, S{}, "aiff", nullptr, 0, 1, true, 0, "FORM"},
    {"SoxAiff16", "sox", Raw::S16, 2, S{}, "aiff", nullptr, 0, 2, true, 0, "FORM"},
    {"SoxAiff24", "sox", Raw::S24, 3, S{}, "aiff", nullptr, 0, 3, true, 0, "FORM"},
    {"SoxAiff32", "sox", Raw::S32, 1, S{}, "aiff", nullptr, 0, 4, true, 0, "FORM"},
    {"SoxAifc16", "sox", Raw::S16, 2, S{}, "aifc", nullptr, 0, 2, true, 0, "FORM"},
    {"SoxAifcFloat32", "sox", Raw::F32, 2, S{}, "aifc", nullptr, 1, 4, true, 0, "FORM"},
    {"FfmpegWav16Surround", "ffmpeg", Raw::S16, 6, S{"-c:a", "pcm_s16le"}, "wav", "5.1", 0, 2, false, 0x3F, "RIFF"},
    {"FfmpegWav24Quad", "ffmpeg", Raw::S24, 4, S{"-c:a", "pcm_s24le"}, "wav", "quad", 0, 3, false, 0x33, "RIFF"},
    {"FfmpegWav32", "ffmpeg", Raw::S32, 2, S{"-c:a", "pcm_s32le"}, "wav", nullptr, 0, 4, false, 0x3, "RIFF"},
    {"FfmpegWavFloat64", "ffmpeg", Raw::F64, 2, S{"-c:a", "pcm_f64le"}, "wav", nullptr, 1, 8, false, 0x3, "RIFF"},
    {"FfmpegWavAlaw", "ffmpeg", Raw::Alaw, 1, S{"-c:a", "pcm_alaw"}, "wav", nullptr, 2, 1, false, 0, "RIFF"},
    {"FfmpegWavMulaw", "ffmpeg", Raw::Mulaw, 1, S{"-c:a", "pcm_mulaw"}, "wav", nullptr, 3, 1, false, 0, "RIFF"},
    {"FfmpegRf64Pcm24", "ffmpeg", Raw::S24, 2, S{"-c:a", "pcm_s24le", "-rf64", "always"}, "wav", nullptr, 0, 3,
     false, 0x3, "RF64"},
    {"FfmpegRf64Float32", "ffmpeg", Raw::F32, 1, S{"-c:a", "pcm_f32le", "-rf64", "always"}, "wav", nullptr, 1, 4,
     false, 0x4, "RF64"},
    {"FfmpegAiff16", "ffmpeg", Raw::S16, 2, S{"-c:a", "pcm_s16be", "-f", "aiff"}, "aif", nullptr, 0, 2, true, 0,
     "FORM"},
    {"FfmpegAiff24", "ffmpeg", Raw::S24, 1, S{"-c:a", "pcm_s24be", "-f", "aiff"}, "aif", nullptr, 0, 3, true, 0,
     "FORM"},
    {"FfmpegAifcSowt", "ffmpeg", Raw::S16, 2, S{"-c:a", "pcm_s16le", "-f", "aiff"}, "aif", nullptr, 0, 2, false, 0,
     "FORM"},
    {"FfmpegAifcFloat32", "ffmpeg", Raw::F32, 2, S{"-c:a", "pcm_f32be", "-f", "aiff"}, "aif", nullptr, 1, 4, true, 0,
     "FORM"},
    {"FfmpegAifcFloat64", "ffmpeg", Raw::F64, 1, S{"-c:a", "pcm_f64be", "-f", "aiff"}, "aif", nullptr, 1, 8, true, 0,
     "FORM"},
};

// The name becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Formats, ToolFiles, testing::ValuesIn(kToolCases),
                         [](const testing::TestParamInfo<ToolCase>& info) { return std::string(info.param.name); });

// The same encodings are read from WAV files in the cases above; in AIFF-C the reader must refuse
// them and name the file and the compression type.
TEST(ToolFiles, CompressedAifcIsRefusedByName) {
  const std::string ffmpeg = test::toolPath("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  test::TempDir dir;
  const std::string in = dir.path("in.raw");
  test::writeFile(in, makeSignal(Raw::S16, 1).bytes);
  for (const char* codec : {"pcm_alaw", "pcm_mulaw"}) {
    const std::string out = dir.path(std::string(codec) + ".aif");
    ASSERT_TRUE(test::runTool(ffmpeg, {"-v", "error", "-y", "-f", "s16le", "-ar", "48000", "-ac", "1", "-i", in,
                                       "-c:a", codec, "-f", "aiff", out}));
    Audio audio;
    std::string error;
    EXPECT_FALSE(readAudioFile(out, audio, error));
    // The message carries the type stored in the file, not ffmpeg's codec name: pcm_mulaw appears
    // as 'ulaw'.
    const std::string type = std::string(codec) == "pcm_alaw" ? "alaw" : "ulaw";
    EXPECT_EQ(error, out + ": compressed audio in an AIFF-C file ('" + type + "')");
  }
}

}  // namespace
}  // namespace zent::engine
