// `zent-engine decode` output pinned byte for byte, in two tables.
//
// DecodeHashes: one small file of every format whose decoded samples depend
// only on its bytes, made here from our own signal by the codec tools (PCM
// and lossless files decode to the source whatever bytes the encoder chose)
// or kept in encoded/ (Vorbis: the library has no code chosen by the
// processor), decoded at its own rate and converted to 44.1 kHz (an exact
// bank), 96 kHz and 44,101 Hz (an interpolating bank). The FNV-1a hash of
// the written WAV followed by the result line must stay what the whole-file
// decode gave.
//
// LibraryDecodes: the lossy files whose decoder library picks its vector
// code by the processor (libmpg123, libopus, libavcodec), so that their
// samples may differ in the last bits from one machine to another while our
// code is the same. Each is kept in encoded/ (their encoders pick by the
// processor too), its samples must equal the library's own decoding tool's
// on this machine, bit for bit, its converted outputs must equal the
// conversion of that decode, and its result lines are pinned.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/engine/decode/formats/codec_tools.h"
#include "tests/support/run_program.h"

namespace zent::engine::decode {
namespace {

using test::ScratchDir;

constexpr size_t kFrames = 150000;  // beyond one 1 MiB write block of stereo floats

// Own rate, then the three conversions.
constexpr const char* kRates[4] = {nullptr, "44100", "96000", "44101"};

uint64_t fnv1a(const std::vector<uint8_t>& bytes, uint64_t hash = 14695981039346656037ull) {
  for (uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
  return hash;
}

uint64_t fnv1a(const std::string& text, uint64_t hash) {
  return fnv1a(std::vector<uint8_t>(text.begin(), text.end()), hash);
}

std::string hex(uint64_t hash) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string keptFile(const std::string& name) {
  return test::sourceDir() + "/tests/engine/decode/formats/encoded/" + name;
}

// Runs `decode in out [--rate rate]`; the result line, or "" after a failure.
std::string decodeTo(const std::string& in, const std::string& out, const char* rate) {
  std::vector<std::string> args = {"decode", in, out};
  if (rate) args.insert(args.end(), {"--rate", rate});
  const test::ProgramResult run = test::runProgram(test::programPath("zent-engine"), args);
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  return run.exitStatus == 0 && !run.lines.empty() ? run.lines.back() : std::string();
}

// A kept file, or two thirds of its bytes in `dir` for a name starting "cut".
std::string keptInput(const ScratchDir& dir, const std::string& name, const char* file) {
  const std::string kept = keptFile(file);
  if (name.rfind("cut", 0) != 0) return kept;
  std::vector<uint8_t> bytes = test::readBytes(kept);
  bytes.resize(bytes.size() * 2 / 3);
  const std::string cut = dir.path(std::string("cut-") + file);
  test::writeBytes(cut, bytes);
  return cut;
}

struct Made {
  const char* name;
  const char* tool;              // empty: the source WAV itself; "kept": the file args[0] in encoded/
  std::vector<std::string> args;  // "IN" and "OUT" stand for the paths
  int channels;
  int bits;  // of the source WAV
  uint64_t hashes[4];  // own rate, --rate 44100, 96000, 44101
};

void PrintTo(const Made& m, std::ostream* out) { *out << m.name; }

class DecodeHashes : public ::testing::TestWithParam<Made> {};

TEST_P(DecodeHashes, OutputStaysTheSame) {
  const Made& m = GetParam();
  ScratchDir dir;
  std::string in;
  if (std::string(m.tool) == "kept") {
    in = keptFile(m.args.at(0));
  } else {
    const std::string source = dir.path("source.wav");
    test::writeSourceWav(source, test::makeSignal(48000, m.channels, kFrames, 7), m.bits);
    in = source;
    if (*m.tool) {
      in = dir.path(std::string("encoded-") + m.name);
      std::vector<std::string> args;
      for (const std::string& a : m.args) args.push_back(a == "IN" ? source : a == "OUT" ? in : a);
      ASSERT_TRUE(test::runTool(m.tool, args));
    }
    if (std::string(m.name).rfind("cut", 0) == 0) {
      std::vector<uint8_t> bytes = test::readBytes(in);
      bytes.resize(bytes.size() * 2 / 3);
      test::writeBytes(in, bytes);
    }
  }
  for (int r = 0; r < 4; ++r) {
    const std::string out = dir.path("out.wav");
    const std::string line = decodeTo(in, out, kRates[r]);
    ASSERT_FALSE(line.empty());
    const uint64_t hash = fnv1a(line, fnv1a(test::readBytes(out)));
    EXPECT_EQ(hash, m.hashes[r]) << m.name << " rate " << (kRates[r] ? kRates[r] : "own") << ": " << hex(hash)
                                 << " " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DecodeHashes,
    ::testing::Values(
        Made{"wav24", "", {}, 2, 24, {0xc527beada40795f5ull, 0x70118abcc6bf871eull, 0xc5a6e66f978e8f84ull, 0x1e5a1f9a5d2d1ddfull}},
        Made{"wav16mono", "", {}, 1, 16, {0x5e3f30805b3a99e9ull, 0x2d810d3312ffaa29ull, 0x312a90855328edd2ull, 0x9ed9667141240bb6ull}},
        Made{"cutwav", "", {}, 2, 16, {0x736f624182b31285ull, 0x414f1245c926595aull, 0x5ab11b487eda56b5ull, 0x2ad503658a7edeb5ull}},
        Made{"aiff", "sox", {"IN", "-t", "aiff", "OUT"}, 2, 24, {0x7ab50659fdd75351ull, 0x938be5da25b726e6ull, 0xe1b722cb717db7ccull, 0x9ed5f9a2cecbdecdull}},
        Made{"w64", "sox", {"IN", "-t", "w64", "OUT"}, 2, 16, {0x17e7960eca95c584ull, 0x5818b7bb036b102eull, 0x202ddc377536dc2full, 0x0713f8a6347defb0ull}},
        Made{"flac", "flac", {"-s", "-f", "-o", "OUT", "IN"}, 2, 24, {0x995a3d093c7b044full, 0xc4379f9ecc3dff00ull, 0x941bf364691b998aull, 0x6c889532d46feab1ull}},
        Made{"flac51", "flac", {"-s", "-f", "-o", "OUT", "IN"}, 6, 16, {0xd638a1e71afd9b11ull, 0xbf3f03bab3f35f89ull, 0x3c7e689c3382800aull, 0xef9472625bb4e3baull}},
        Made{"vorbis", "kept", {"tones.ogg"}, 2, 16, {0x8b2786435a7e811dull, 0x51a2852d1753de43ull, 0x576032abbb406458ull, 0x9d4b12425fb5d850ull}},
        Made{"alacm4a", "ffmpeg", {"-v", "error", "-i", "IN", "-c:a", "alac", "-f", "ipod", "OUT"}, 2, 24, {0x927cb7d46ab191a4ull, 0x76d0adfda86cb975ull, 0xf41f968d43e78ccfull, 0xfd226bd6084708d2ull}},
        Made{"alaccaf", "ffmpeg", {"-v", "error", "-i", "IN", "-c:a", "alac", "-f", "caf", "OUT"}, 2, 16, {0x9acdd8614ab3fb58ull, 0xe4556c8c786d34d0ull, 0x12d2d8513a7763bfull, 0xe941a77e038a0202ull}}),
    [](const auto& info) { return std::string(info.param.name); });

struct Library {
  const char* name;  // a name starting "cut" keeps two thirds of the file
  const char* file;  // in encoded/
  const char* tool;  // the library's own decoder, writing a 32-bit float WAV
  std::vector<std::string> args;  // "IN" and "OUT" stand for the paths
  uint64_t lines;  // FNV-1a of the four result lines, own rate first
};

void PrintTo(const Library& l, std::ostream* out) { *out << l.name; }

class LibraryDecodes : public ::testing::TestWithParam<Library> {};

TEST_P(LibraryDecodes, OursIsTheLibrarysOwnDecode) {
  const Library& l = GetParam();
  ScratchDir dir;
  const std::string in = keptInput(dir, l.name, l.file);
  std::vector<std::string> args;
  for (const std::string& a : l.args) args.push_back(a == "IN" ? in : a == "OUT" ? dir.path("tool.wav") : a);
  ASSERT_TRUE(test::runTool(l.tool, args));

  const std::string own = dir.path("own.wav");
  std::string line = decodeTo(in, own, nullptr);
  ASSERT_FALSE(line.empty());
  uint64_t lines = fnv1a(line, 14695981039346656037ull);
  const Audio ours = test::readWavFile(own);
  const Audio theirs = test::readWavFile(dir.path("tool.wav"));
  ASSERT_EQ(ours.rate, theirs.rate);
  ASSERT_EQ(ours.channels.size(), theirs.channels.size());
  // The tool keeps the end padding of some files: the frames we keep are
  // its first ones.
  for (size_t c = 0; c < ours.channels.size(); ++c) {
    ASSERT_GE(theirs.channels[c].size(), ours.channels[c].size()) << "channel " << c;
    for (size_t i = 0; i < ours.channels[c].size(); ++i)
      ASSERT_EQ(ours.channels[c][i], theirs.channels[c][i]) << "channel " << c << " frame " << i;
  }

  for (int r = 1; r < 4; ++r) {
    const std::string converted = dir.path("converted.wav");
    const std::string fromOwn = dir.path("from-own.wav");
    line = decodeTo(in, converted, kRates[r]);
    ASSERT_FALSE(line.empty());
    lines = fnv1a(line, lines);
    ASSERT_FALSE(decodeTo(own, fromOwn, kRates[r]).empty());
    EXPECT_TRUE(test::readBytes(converted) == test::readBytes(fromOwn)) << l.name << " rate " << kRates[r];
  }
  EXPECT_EQ(lines, l.lines) << l.name << ": " << hex(lines) << " " << line;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LibraryDecodes,
    ::testing::Values(
        Library{"mp3", "tones.mp3", "mpg123", {"-q", "-e", "f32", "-w", "OUT", "IN"}, 0x3a889dab413af631ull},
        Library{"cutmp3", "tones.mp3", "mpg123", {"-q", "-e", "f32", "-w", "OUT", "IN"}, 0xcf75296dfee1f8f4ull},
        Library{"opus", "tones.opus", "opusdec", {"--quiet", "--float", "IN", "OUT"}, 0xf3d76c0afa78aa1full},
        Library{"aacm4a", "tones.m4a", "ffmpeg", {"-v", "error", "-i", "IN", "-c:a", "pcm_f32le", "OUT"}, 0x26a25441f2d6364bull},
        Library{"adts", "tones.aac", "ffmpeg", {"-v", "error", "-i", "IN", "-c:a", "pcm_f32le", "OUT"}, 0x46b526e250718d44ull}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zent::engine::decode
