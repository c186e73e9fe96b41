// The FLAC writer and verifier on WAV bytes in memory.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/render/flac_writer.h"
#include "shared/audio/audio_read.h"
#include "tests/engine/render/test_wav.h"

namespace zent::engine {
namespace {

// Metadata block types in file order.
std::vector<int> blockTypes(const std::vector<uint8_t>& flac) {
  std::vector<int> types;
  // The blocks start after the 4-byte "fLaC" marker.
  size_t p = 4;
  for (bool last = false; !last && p + 4 <= flac.size();) {
    // The top bit of a block's first byte marks the last metadata block and the other seven hold
    // its type. Without that flag the walk would run on into the audio frames.
    last = flac[p] & 0x80;
    types.push_back(flac[p] & 0x7F);
    // The 24-bit big-endian length does not count the 4-byte block header.
    p += 4 + (flac[p + 1] << 16 | flac[p + 2] << 8 | flac[p + 3]);
  }
  return types;
}

bool holds(const std::vector<uint8_t>& bytes, const std::string& text) {
  const std::string all(bytes.begin(), bytes.end());
  return all.find(text) != std::string::npos;
}

// The rows cover one to eight channels, both bit depths and the highest accepted rate, 655350 Hz.
// A file without frames must have no SEEKTABLE but still carry its comments and padding. The
// channel mask becomes a comment only in the row that sets one.
TEST(WriteFlac, EncodesAndVerifies) {
  const struct {
    int32_t channels, frames, format, rate;
    uint32_t mask;
    std::vector<int> blocks;  // 0 STREAMINFO, 1 PADDING, 3 SEEKTABLE, 4 VORBIS_COMMENT
    const char* maskText;
  } cases[] = {
      {2, 10000, kWavInt16, 44100, 0, {0, 3, 4, 1}, nullptr},
      {1, 4097, kWavInt24, 96000, 0, {0, 3, 4, 1}, nullptr},
      {6, 500, kWavInt24, 48000, 0x3F, {0, 3, 4, 1}, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x003F"},
      {8, 300, kWavInt16, 655350, 0, {0, 3, 4, 1}, nullptr},
      {2, 0, kWavInt16, 48000, 0, {0, 4, 1}, nullptr},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> wav = encoded(c.channels, c.frames, c.format, c.rate, c.mask);
    std::vector<uint8_t> flac;
    std::string error;
    ASSERT_TRUE(writeFlac(wav, {{"TITLE", "Caf\xC3\xA9"}, {"ENCODER", "zent"}}, flac, error)) << error;
    EXPECT_EQ(std::string(flac.begin(), flac.begin() + 4), "fLaC");
    EXPECT_EQ(blockTypes(flac), c.blocks) << c.channels;
    EXPECT_TRUE(holds(flac, "TITLE=Caf\xC3\xA9"));
    EXPECT_TRUE(holds(flac, "ENCODER=zent"));
    if (c.maskText) {
      EXPECT_TRUE(holds(flac, c.maskText));
    } else {
      EXPECT_FALSE(holds(flac, "WAVEFORMATEXTENSIBLE"));
    }
    EXPECT_TRUE(verifyFlac(flac, wav, error)) << error;
  }
}

// After the first row each input breaks one rule, with 9 channels and 655351 Hz just past their
// limits. The byte 0xFF cannot occur in UTF-8, and the valid TITLE before it shows that the
// message names the comment that failed.
TEST(WriteFlac, Refusals) {
  const struct {
    std::vector<uint8_t> wav;
    VorbisComments comments;
    std::string error;
  } cases[] = {
      {{1, 2, 3}, {}, "not a WAV file"},
      {encoded(2, 10, kWavFloat32), {}, "FLAC holds 16 or 24-bit integers: choose 16 or 24-bit for a FLAC file"},
      {encoded(9, 10, kWavInt16), {}, "FLAC holds 1 to 8 channels at up to 655,350 Hz"},
      {encoded(1, 10, kWavInt16, 655351), {}, "FLAC holds 1 to 8 channels at up to 655,350 Hz"},
      {encoded(1, 10, kWavInt16),
       {{"TITLE", "ok"}, {"ARTIST", "bad \xFF"}},
       "the release's ARTIST could not be written as a Vorbis comment (not UTF-8?)"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> flac;
    std::string error;
    EXPECT_FALSE(writeFlac(c.wav, c.comments, flac, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(VerifyFlac, CatchesEveryDifference) {
  const std::vector<uint8_t> wav = encoded(2, 9000, kWavInt24);
  std::vector<uint8_t> flac;
  std::string error;
  ASSERT_TRUE(writeFlac(wav, {}, flac, error)) << error;

  // Cut short anywhere: never verifies.
  for (const size_t keep : {size_t{0}, size_t{40}, flac.size() / 2, flac.size() - 1}) {
    const std::vector<uint8_t> cut(flac.begin(), flac.begin() + keep);
    EXPECT_FALSE(verifyFlac(cut, wav, error)) << keep;
  }

  // Another bit depth than the WAV: its first frame.
  const std::vector<uint8_t> wav16 = encoded(2, 9000, kWavInt16);
  std::vector<uint8_t> flac16;
  ASSERT_TRUE(writeFlac(wav16, {}, flac16, error));
  EXPECT_FALSE(verifyFlac(flac16, wav, error));
  // rfind with position 0 matches only at the start, so this checks how the message begins and
  // leaves the rest open.
  EXPECT_EQ(error.rfind("a frame of 2 channels and 16 bits where the WAV has 2 and 24", 0), 0u) << error;

  // One changed sample: its frame, channel and both values.
  std::vector<uint8_t> changed = wav;
  WavView view;
  ASSERT_TRUE(readWavView(changed.data(), changed.size(), view, error));
  // The view points into changed, a vector that is not const, so writing through the cast is
  // allowed. Frame 5000, channel 1 of interleaved stereo is sample 10001, at byte 30003.
  uint8_t* sample = const_cast<uint8_t*>(view.data) + (5000 * 2 + 1) * 3;
  // The 24 bits are moved to the top of the word and shifted back down so that the sign is
  // extended: 0xFFFFFF becomes -1, not 16777215.
  const int32_t before = static_cast<int32_t>((sample[0] | sample[1] << 8 | sample[2] << 16) << 8) >> 8;
  // Flipping the lowest bit moves the sample by one step, the smallest difference possible. The
  // FLAC file still holds the old value, so the message gives before as read back and after as
  // written.
  sample[0] ^= 1;
  const int32_t after = static_cast<int32_t>((sample[0] | sample[1] << 8 | sample[2] << 16) << 8) >> 8;
  EXPECT_FALSE(verifyFlac(flac, changed, error));
  EXPECT_EQ(error, "frame 5000, channel 1: " + std::to_string(before) + " read back where " +
                       std::to_string(after) + " was written");

  // Fewer frames in the WAV than in the file.
  EXPECT_FALSE(verifyFlac(flac, encoded(2, 100, kWavInt24), error));
  EXPECT_EQ(error.rfind("a frame of ", 0), 0u) << error;
}

}  // namespace
}  // namespace zent::engine
