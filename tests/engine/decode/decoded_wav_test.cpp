/*
 * Tests how decoded audio becomes a 32-bit float WAV file. The header tests read fields at fixed
 * offsets out of `decodedWavHeader`. The whole-file tests pass a `DecodedAudio` to
 * `writeDecodedWav`, then check the error sentence, the file's bytes and what is left in the
 * folder. The streaming tests call open, write and finish on `DecodedWavWriter` and compare the
 * result with the file written whole, so `writeDecodedWav` serves as their reference.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "engine/decode/decoded_wav.h"
#include "shared/audio/audio_read.h"
#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine::decode {
namespace {

// Reads a little-endian number by starting at its highest byte and shifting down to the lowest,
// for up to 8 bytes. There is no bounds check, so the tests assert the header's size before
// reading fields from it.
uint64_t le(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}

std::string tag(const std::vector<uint8_t>& b, size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

// Both channels hold values a float represents exactly at the lengths used here, so the tests can
// compare with plain equality. The channels differ in sign and scale, which exposes a swap, and
// they run far beyond 1.0, which exposes clipping.
DecodedAudio stereo(size_t frames) {
  DecodedAudio audio;
  audio.rate = 44100;
  audio.channels = {std::vector<float>(frames), std::vector<float>(frames)};
  for (size_t i = 0; i < frames; ++i) {
    audio.channels[0][i] = static_cast<float>(i) / 1024.0f;
    audio.channels[1][i] = -static_cast<float>(i);
  }
  return audio;
}

// Files in a folder, temporaries included.
std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DecodedWavHeader, RiffBelowTheLimitRf64From) {
  const std::vector<uint8_t> riff = decodedWavHeader(2, 1000, 48000);
  ASSERT_EQ(riff.size(), 56u);
  EXPECT_EQ(tag(riff, 0), "RIFF");
  // 1000 frames of 2 channels at 4 bytes are 8000 bytes of data; 48 is the 56-byte header less its
  // first 8 bytes, which the RIFF size leaves out.
  EXPECT_EQ(le(riff, 4, 4), 8000u + 48);
  EXPECT_EQ(tag(riff, 8), "WAVE");
  EXPECT_EQ(tag(riff, 12), "fmt ");
  EXPECT_EQ(le(riff, 16, 4), 16u);
  EXPECT_EQ(le(riff, 20, 2), 3u);
  EXPECT_EQ(le(riff, 22, 2), 2u);
  EXPECT_EQ(le(riff, 24, 4), 48000u);
  EXPECT_EQ(le(riff, 28, 4), 48000u * 8);
  EXPECT_EQ(le(riff, 32, 2), 8u);
  EXPECT_EQ(le(riff, 34, 2), 32u);
  EXPECT_EQ(tag(riff, 36), "fact");
  EXPECT_EQ(le(riff, 40, 4), 4u);
  EXPECT_EQ(le(riff, 44, 4), 1000u);
  EXPECT_EQ(tag(riff, 48), "data");
  EXPECT_EQ(le(riff, 52, 4), 8000u);

  // One channel: data of 2^32 - 88 bytes stays RIFF, 2^32 - 84 is RF64.
  const uint64_t lastRiffFrames = ((uint64_t{1} << 32) - 88) / 4;
  // The switch is measured with the longer RF64 header: data plus 84 has to fit in 32 bits. Here
  // that sum is 2^32 - 4; one more 4-byte frame makes it exactly 2^32.
  EXPECT_EQ(tag(decodedWavHeader(1, lastRiffFrames, 48000), 0), "RIFF");
  const uint64_t frames = lastRiffFrames + 1;
  const std::vector<uint8_t> rf64 = decodedWavHeader(1, frames, 48000);
  // The RF64 header is the 56-byte one plus a ds64 chunk of 36 bytes, 8 of chunk header and 28 of
  // body.
  ASSERT_EQ(rf64.size(), 92u);
  EXPECT_EQ(tag(rf64, 0), "RF64");
  // All ones in a 32-bit size field sends the reader to the 64-bit value in ds64; the data size at
  // offset 88 works the same way.
  EXPECT_EQ(le(rf64, 4, 4), 0xFFFFFFFFu);
  EXPECT_EQ(tag(rf64, 12), "ds64");
  EXPECT_EQ(le(rf64, 16, 4), 28u);
  EXPECT_EQ(le(rf64, 20, 8), frames * 4 + 84);
  EXPECT_EQ(le(rf64, 28, 8), frames * 4);
  EXPECT_EQ(le(rf64, 36, 8), frames);
  // The last ds64 field counts entries in a table of further chunk sizes, and there are none.
  EXPECT_EQ(le(rf64, 44, 4), 0u);
  EXPECT_EQ(tag(rf64, 48), "fmt ");
  // The fact chunk has only 32 bits for the frame count, so it holds the low half; the full count
  // is in ds64 at offset 36.
  EXPECT_EQ(le(rf64, 80, 4), frames & 0xFFFFFFFF);
  EXPECT_EQ(tag(rf64, 84), "data");
  EXPECT_EQ(le(rf64, 88, 4), 0xFFFFFFFFu);
}

// Three or more channels with a layout take the 40-byte extensible format
// chunk (IEEE float sub-format); mono, stereo and unknown layouts keep the
// 16-byte one.
TEST(DecodedWavHeader, ExtensibleWithALayoutOfThreeOrMoreChannels) {
  const struct {
    uint32_t channels;
    uint32_t mask;
    bool extensible;
  } cases[] = {{6, 0x60F, true}, {3, 0x7, true}, {8, 0x63F, true}, {6, 0, false}, {2, 0x3, false}, {1, 0x4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    const std::vector<uint8_t> h = decodedWavHeader(c.channels, 1000, 48000, c.mask);
    const uint64_t data = 1000 * c.channels * 4;
    if (!c.extensible) {
      // The mask has to vanish completely in these cases: the header equals the one built without
      // a mask, byte for byte.
      EXPECT_EQ(h, decodedWavHeader(c.channels, 1000, 48000));
      continue;
    }
    ASSERT_EQ(h.size(), 80u);
    // 72 is the 80-byte header less 8; the extension adds 24 bytes to the plain 56.
    EXPECT_EQ(le(h, 4, 4), data + 72);
    EXPECT_EQ(tag(h, 12), "fmt ");
    EXPECT_EQ(le(h, 16, 4), 40u);
    EXPECT_EQ(le(h, 20, 2), 0xFFFEu);
    EXPECT_EQ(le(h, 22, 2), c.channels);
    EXPECT_EQ(le(h, 28, 4), 48000u * c.channels * 4);
    EXPECT_EQ(le(h, 32, 2), c.channels * 4);
    EXPECT_EQ(le(h, 34, 2), 32u);
    EXPECT_EQ(le(h, 36, 2), 22u);
    EXPECT_EQ(le(h, 38, 2), 32u);
    EXPECT_EQ(le(h, 40, 4), c.mask);
    const std::vector<uint8_t> floatGuid = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    EXPECT_EQ(std::vector<uint8_t>(h.begin() + 44, h.begin() + 60), floatGuid);
    EXPECT_EQ(tag(h, 60), "fact");
    EXPECT_EQ(le(h, 68, 4), 1000u);
    EXPECT_EQ(tag(h, 72), "data");
    EXPECT_EQ(le(h, 76, 4), data);
    // The common reader sees float samples and the mask.
    std::vector<uint8_t> file = h;
    // Zero samples fill the file up to the length its header announces, so the reader finds the
    // whole data chunk.
    file.resize(h.size() + data, 0);
    WavView view;
    std::string error;
    ASSERT_TRUE(readWavView(file.data(), file.size(), view, error)) << error;
    // The header's own tag is 0xFFFE; the reader reports 3 because it resolves the sub-format.
    EXPECT_EQ(view.formatTag, 3);
    EXPECT_EQ(view.channelMask, c.mask);
    EXPECT_EQ(view.frames, 1000u);
  }
  // The extension's 24 bytes count toward the RIFF limit.
  const uint64_t lastRiffFrames = ((uint64_t{1} << 32) - 84 - 24 - 1) / 24;
  // A frame is 24 bytes. The division rounds down to 178956966 frames, or 4294967184 bytes; adding
  // 108 leaves the sum 4 short of 2^32, so one more frame passes the limit.
  EXPECT_EQ(tag(decodedWavHeader(6, lastRiffFrames, 48000, 0x60F), 0), "RIFF");
  const std::vector<uint8_t> rf64 = decodedWavHeader(6, lastRiffFrames + 1, 48000, 0x60F);
  ASSERT_EQ(rf64.size(), 116u);
  EXPECT_EQ(tag(rf64, 0), "RF64");
  EXPECT_EQ(le(rf64, 20, 8), (lastRiffFrames + 1) * 24 + 108);
  EXPECT_EQ(le(rf64, 52, 4), 40u);
  EXPECT_EQ(le(rf64, 76, 4), 0x60Fu);
  EXPECT_EQ(tag(rf64, 108), "data");
}

TEST(WriteDecodedWav, WritesSamplesAsHeldWithProgress) {
  test::TempDir dir;
  const DecodedAudio audio = stereo(300000);  // more than one 1 MiB block
  std::vector<double> seen;
  std::string error;
  ASSERT_TRUE(writeDecodedWav(OutputTarget(dir.path("o.wav")), audio, error, [&](double f) { seen.push_back(f); }));
  // At least two calls prove that progress is reported along the way and not just at the end.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  Audio back;
  ASSERT_TRUE(readAudioFile(dir.path("o.wav"), back, error)) << error;
  ASSERT_EQ(back.channels.size(), 2u);
  ASSERT_EQ(back.frames(), 300000u);
  for (size_t c = 0; c < 2; ++c) {
    // Every 997th frame is compared, about 300 per channel, which keeps the test quick yet reaches
    // into each block.
    for (size_t i = 0; i < back.frames(); i += 997) ASSERT_EQ(back.channels[c][i], audio.channels[c][i]);
  }
  // The listing must match exactly, so a temporary file left beside the result fails the test.
  EXPECT_EQ(listing(dir.path("")), std::vector<std::string>{"o.wav"});
}

TEST(WriteDecodedWav, RefusesBeforeTouchingAnyFile) {
  test::TempDir dir;
  struct Case {
    const char* name;
    DecodedAudio audio;
    std::string sentence;
  };
  std::vector<Case> cases;
  cases.push_back({"no channels", DecodedAudio{}, "no audio to write"});
  DecodedAudio noRate = stereo(4);
  noRate.rate = 0;
  cases.push_back({"rate 0", std::move(noRate), "no audio to write"});
  DecodedAudio many;
  many.rate = 48000;
  many.channels.resize(33, std::vector<float>(2));
  cases.push_back({"33 channels", std::move(many), "no audio to write"});
  DecodedAudio ragged = stereo(4);
  // Channel 1 now has 3 samples against 4 in channel 0.
  ragged.channels[1].pop_back();
  cases.push_back({"ragged", std::move(ragged), "channels of different lengths"});
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(writeDecodedWav(OutputTarget(dir.path("o.wav")), c.audio, error, {})) << c.name;
    EXPECT_EQ(error, c.sentence) << c.name;
  }
  // All cases aim at the same path, so an empty folder at the end shows that no refusal created
  // the file or a temporary.
  EXPECT_TRUE(listing(dir.path("")).empty());
}

TEST(WriteDecodedWav, UnwritablePlacesLeaveNothing) {
  test::TempDir dir;
  std::string error;
  const std::string missing = dir.path("none/o.wav");
  EXPECT_FALSE(writeDecodedWav(OutputTarget(missing), stereo(8), error, {}));
  EXPECT_EQ(error, "cannot open " + missing + " to write: no such file or directory");
  std::filesystem::create_directory(dir.path("folder"));
  EXPECT_FALSE(writeDecodedWav(OutputTarget(dir.path("folder")), stereo(8), error, {}));
  EXPECT_EQ(error, "cannot open " + dir.path("folder") + " to write: is a directory");
  // Only the folder made by the test may remain; the next check looks inside it, where a temporary
  // could also have been left.
  EXPECT_EQ(listing(dir.path("")), std::vector<std::string>{"folder"});
  EXPECT_TRUE(listing(dir.path("folder")).empty());
}

TEST(WriteDecodedWav, FullDiskKeepsTheOldFile) {
  // A file size limit stands in for a full disk: writes past it fail.
  test::TempDir dir;
  const std::string path = dir.path("o.wav");
  test::writeFile(path, {'o', 'l', 'd'});
  // The mode is set explicitly, free of the umask, so the last part of the test can tell whether
  // it survived the replacement.
  chmod(path.c_str(), 0640);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Crossing the limit raises SIGXFSZ, which by default ends the process. With the signal ignored,
  // the write fails with an error that the code under test can report.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered, since a process may raise that again up to the hard limit. The
  // audio needs 800056 bytes, so the write is cut off at 100000.
  small.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  // The result is kept and checked only after the limit and the signal handler are back, because
  // both apply to the whole process and would affect whatever runs next.
  const bool ok = writeDecodedWav(OutputTarget(path), stereo(100000), error, {});
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "cannot write " + path + ": file too large");
  // The old bytes are intact, so a failed write must not have truncated or overwritten the target.
  EXPECT_EQ(test::readFile(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(listing(dir.path("")), std::vector<std::string>{"o.wav"});

  // The same write without the limit replaces the file and keeps its mode.
  ASSERT_TRUE(writeDecodedWav(OutputTarget(path), stereo(100000), error, {}));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 56 + 100000 * 8);
}

TEST(WriteDecodedWav, FollowsLinksAndWritesDevicesInPlace) {
  test::TempDir dir;
  const std::string real = dir.path("real.wav");
  test::writeFile(real, {1});
  std::filesystem::create_symlink(real, dir.path("link.wav"));
  std::string error;
  ASSERT_TRUE(writeDecodedWav(OutputTarget(dir.path("link.wav")), stereo(10), error, {}));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path("link.wav")));
  // The target of the link received the audio: 56 bytes of header and 10 frames of 8 bytes. The
  // link itself is still a link, not replaced by a regular file.
  EXPECT_EQ(std::filesystem::file_size(real), 56u + 80);
  // On Linux this device opens normally and fails each write for lack of space, hence "cannot
  // write" and not "cannot open" in the error.
  EXPECT_FALSE(writeDecodedWav(OutputTarget("/dev/full"), stereo(10), error, {}));
  EXPECT_EQ(error, "cannot write /dev/full: no space left on device");
}

// Written block by block with a wrong expectation, the file still ends up
// exactly as when the length is known: an RF64 header expected for a short
// file moves the samples down, a RIFF header expected for more frames than
// announced leaves them in place.
TEST(DecodedWavWriter, LengthKnownOnlyAtTheEnd) {
  test::TempDir dir;
  for (const size_t frames : {size_t{1}, size_t{1000}, size_t{300000}}) {
    SCOPED_TRACE(frames);
    const DecodedAudio audio = stereo(frames);
    std::string error;
    ASSERT_TRUE(writeDecodedWav(OutputTarget(dir.path("known.wav")), audio, error, {}));
    const std::vector<uint8_t> known = test::readFile(dir.path("known.wav"));
    // 0 and 7 frames lead to a RIFF header at the start, while 2^31 frames of 8 bytes are 2^34
    // bytes and call for RF64. With a single real frame, 7 is also an expectation that is too
    // high.
    for (const uint64_t expected : {uint64_t{0}, uint64_t{7}, uint64_t{1} << 31}) {
      SCOPED_TRACE(expected);
      DecodedWavWriter writer;
      ASSERT_TRUE(writer.open(OutputTarget(dir.path("streamed.wav")), 2, 44100, 0, expected, error));
      for (size_t at = 0; at < frames;) {
        // 300000 frames go out as four blocks of 70001 and a last one of 19996; the shorter
        // lengths fit in one block.
        const size_t n = std::min<size_t>(frames - at, 70001);
        const float* planes[2] = {audio.channels[0].data() + at, audio.channels[1].data() + at};
        ASSERT_TRUE(writer.write(planes, n));
        at += n;
      }
      EXPECT_EQ(writer.frames(), frames);
      ASSERT_TRUE(writer.finish(error)) << error;
      // Comparing all bytes also covers the file's end: when the samples move down by 36 bytes,
      // the leftover tail has to be cut off.
      EXPECT_EQ(test::readFile(dir.path("streamed.wav")), known);
    }
  }
}

// The streamed file of a layout is the file written whole, its header
// grown or moved the same way.
TEST(DecodedWavWriter, KeepsTheLayoutWhenTheLengthChanges) {
  test::TempDir dir;
  DecodedAudio audio;
  audio.rate = 48000;
  audio.channelMask = 0x60F;
  // Each channel holds its own constant, from 0 to about 0.5, so channels written in the wrong
  // order would change the file.
  for (int c = 0; c < 6; ++c) audio.channels.push_back(std::vector<float>(5000, 0.1f * static_cast<float>(c)));
  std::string error;
  ASSERT_TRUE(writeDecodedWav(OutputTarget(dir.path("known.wav")), audio, error, {}));
  const std::vector<uint8_t> known = test::readFile(dir.path("known.wav"));
  EXPECT_EQ(known.size(), 80u + 5000 * 6 * 4);
  // With 0 expected the 80-byte header is right from the start; 2^31 frames call for the 116-byte
  // RF64 one, so finishing has to bring the samples back to offset 80.
  for (const uint64_t expected : {uint64_t{0}, uint64_t{1} << 31}) {
    DecodedWavWriter writer;
    ASSERT_TRUE(writer.open(OutputTarget(dir.path("streamed.wav")), 6, 48000, 0x60F, expected, error));
    const float* planes[6];
    for (int c = 0; c < 6; ++c) planes[c] = audio.channels[c].data();
    ASSERT_TRUE(writer.write(planes, 5000));
    ASSERT_TRUE(writer.finish(error)) << error;
    EXPECT_EQ(test::readFile(dir.path("streamed.wav")), known) << expected;
  }
}

TEST(DecodedWavWriter, FailuresLeaveNothing) {
  test::TempDir dir;
  std::string error;
  // One writer takes all three refused opens in turn, so a failed open must leave it able to
  // report the next failure correctly.
  DecodedWavWriter writer;
  EXPECT_FALSE(writer.open(OutputTarget(dir.path("a.wav")), 0, 44100, 0, 10, error));
  EXPECT_EQ(error, "no audio to write");
  EXPECT_FALSE(writer.open(OutputTarget(dir.path("a.wav")), 33, 44100, 0, 10, error));
  EXPECT_FALSE(writer.open(OutputTarget(dir.path("missing/a.wav")), 2, 44100, 0, 10, error));
  EXPECT_EQ(error, "cannot open " + dir.path("missing/a.wav") + " to write: no such file or directory");
  {
    // The inner scope destroys the writer after a successful write but without `finish`. The
    // folder is listed after that, so the destructor has to have removed whatever `open` created,
    // and b.wav must not appear.
    DecodedWavWriter unfinished;
    ASSERT_TRUE(unfinished.open(OutputTarget(dir.path("b.wav")), 1, 44100, 0, 10, error));
    const float sample = 0.5f;
    const float* plane = &sample;
    ASSERT_TRUE(unfinished.write(&plane, 1));
  }
  EXPECT_TRUE(listing(dir.path("")).empty());
}

}  // namespace
}  // namespace zent::engine::decode
