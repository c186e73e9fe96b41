// `zent-engine decode` output pinned byte for byte: one small file of every
// readable format, made here from our own signal by the codec tools, decoded
// at its own rate and converted to 44.1 kHz (an exact bank), 96 kHz and
// 44,101 Hz (an interpolating bank). The FNV-1a hash of the written WAV
// followed by the result line must stay what the whole-file decode gave.
// The encoders are the ones installed here; a new tool version can change
// the encoded file, and then these hashes are taken again from a known-good
// build.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/engine/decode/formats/codec_tools.h"
#include "tests/support/run_program.h"

namespace zent::engine::decode {
namespace {

using test::ScratchDir;

constexpr size_t kFrames = 150000;  // beyond one 1 MiB write block of stereo floats

uint64_t fnv1a(const std::vector<uint8_t>& bytes, uint64_t hash = 14695981039346656037ull) {
  for (uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
  return hash;
}

struct Made {
  const char* name;
  const char* tool;              // empty: the source WAV itself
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
  const std::string source = dir.path("source.wav");
  test::writeSourceWav(source, test::makeSignal(48000, m.channels, kFrames, 7), m.bits);
  std::string in = source;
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
  const char* rates[4] = {nullptr, "44100", "96000", "44101"};
  for (int r = 0; r < 4; ++r) {
    const std::string out = dir.path("out.wav");
    std::vector<std::string> args = {"decode", in, out};
    if (rates[r]) args.insert(args.end(), {"--rate", rates[r]});
    const test::ProgramResult run = test::runProgram(test::programPath("zent-engine"), args);
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    ASSERT_FALSE(run.lines.empty());
    const std::vector<uint8_t> line(run.lines.back().begin(), run.lines.back().end());
    const uint64_t hash = fnv1a(line, fnv1a(test::readBytes(out)));
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(hash));
    EXPECT_EQ(hash, m.hashes[r]) << m.name << " rate " << (rates[r] ? rates[r] : "own") << ": " << text << " "
                                 << run.lines.back();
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
        Made{"flac51", "flac", {"-s", "-f", "-o", "OUT", "IN"}, 6, 16, {0x25e9a05fbb1bd379ull, 0xba668f74f22df345ull, 0x73f635007c52269eull, 0x1edbe614f462f1deull}},
        Made{"mp3", "lame", {"--quiet", "-b", "192", "IN", "OUT"}, 2, 16, {0x7463083781afe223ull, 0xc7b6c907a349ff47ull, 0x25733083f05c0d6bull, 0xaaa57d64f91ad64aull}},
        Made{"cutmp3", "lame", {"--quiet", "-b", "128", "IN", "OUT"}, 2, 16, {0x91fd6a9d4dca87ceull, 0xfbde830584b480a9ull, 0x701f56a287cdcf1bull, 0xd29c809c7e03fe04ull}},
        Made{"opus", "opusenc", {"--quiet", "--serial", "7", "IN", "OUT"}, 2, 16, {0xe67db228b219e87eull, 0x611e429aed9ac007ull, 0xdbadceeeea071acfull, 0xeb961cd98578c980ull}},
        Made{"vorbis", "oggenc", {"-Q", "-s", "7", "-o", "OUT", "IN"}, 2, 16, {0xba3af8827d9023f8ull, 0xfbee3563d36cde42ull, 0x7ada7304f8c3f807ull, 0x3eab9f8d63f068f2ull}},
        Made{"alacm4a", "ffmpeg", {"-v", "error", "-i", "IN", "-c:a", "alac", "-f", "ipod", "OUT"}, 2, 24, {0x927cb7d46ab191a4ull, 0x76d0adfda86cb975ull, 0xf41f968d43e78ccfull, 0xfd226bd6084708d2ull}},
        Made{"alaccaf", "ffmpeg", {"-v", "error", "-i", "IN", "-c:a", "alac", "-f", "caf", "OUT"}, 2, 16, {0x9acdd8614ab3fb58ull, 0xe4556c8c786d34d0ull, 0x12d2d8513a7763bfull, 0xe941a77e038a0202ull}},
        Made{"aacm4a", "ffmpeg", {"-v", "error", "-i", "IN", "-c:a", "aac", "-b:a", "192k", "-f", "ipod", "OUT"}, 2,
             16, {0x422594b3859366aaull, 0x14c7c5b5dfa74893ull, 0xa7db2d44e790c2c6ull, 0xa0fafa074e5363aeull}},
        Made{"adts", "ffmpeg", {"-v", "error", "-i", "IN", "-c:a", "aac", "-f", "adts", "OUT"}, 2, 16, {0x5f85e94c95246119ull, 0xc7d3cc804262e833ull, 0xc74c15149acf2e2aull, 0x2c443e4dca1f07f4ull}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zent::engine::decode
