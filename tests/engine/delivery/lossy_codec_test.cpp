// The lossy writer with its encoders in process: LAME's modes, tags and
// gapless frame; the AAC encoder's bit-rate rule, padding and priming; the
// loader's answers with LAME missing (in a child process of this binary
// copied away from the library).
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "engine/delivery/aac_encoder.h"
#include "engine/delivery/lame_library.h"
#include "engine/delivery/lossy.h"
#include "engine/delivery/lossy_branches.h"
#include "engine/delivery/read_back_check.h"
#include "engine/foundations/audio/temp_file.h"
#include "tests/support/run_program.h"

namespace zent::engine {
namespace {

// Tones and a noise burst, loud enough for the alignment test.
Audio music(int32_t channels, int32_t rate, int64_t frames) {
  Audio a;
  a.rate = rate;
  a.channels.assign(static_cast<size_t>(channels), std::vector<double>(static_cast<size_t>(frames)));
  uint32_t x = 7;
  for (int64_t i = 0; i < frames; ++i) {
    x = x * 1664525u + 1013904223u;
    const double burst = i > frames / 3 && i < frames / 3 + 3000 ? 0.3 * (x / 4294967296.0 - 0.5) : 0.0;
    for (int32_t c = 0; c < channels; ++c)
      a.channels[c][i] = 0.3 * std::sin(2 * M_PI * 330.0 * (c + 1) * i / rate) + burst;
  }
  return a;
}

// The LAME extension of the gapless frame: encoder delay and padding.
struct LameTag {
  bool found = false;
  int delay = 0, padding = 0;
};
LameTag lameTag(const std::vector<uint8_t>& b, size_t frameStart) {
  LameTag t;
  const std::string text(b.begin() + frameStart, b.begin() + std::min(b.size(), frameStart + 400));
  const size_t lame = text.find("LAME");
  if (lame == std::string::npos || frameStart + lame + 24 > b.size()) return t;
  const size_t p = frameStart + lame;
  t.found = true;
  t.delay = b[p + 21] << 4 | b[p + 22] >> 4;
  t.padding = (b[p + 22] & 0x0F) << 8 | b[p + 23];
  return t;
}

size_t id3Length(const std::vector<uint8_t>& b) {
  if (b.size() < 10 || b[0] != 'I' || b[1] != 'D' || b[2] != '3') return 0;
  return 10 + (size_t{b[6]} << 21 | size_t{b[7]} << 14 | size_t{b[8]} << 7 | b[9]);
}

TEST(Mp3Writer, ModesTagsAndGaplessFrame) {
  struct Case {
    int32_t channels, rate, kbps, vbr;
    bool title;
    int mode;  // MPEG channel mode: 3 mono, 1 joint stereo
  };
  const Case cases[] = {
      {1, 44100, 128, -1, false, 3},
      {2, 44100, 320, -1, true, 1},
      {2, 48000, 0, 2, false, 1},
      {1, 32000, 0, 2, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " ch " << c.rate << " Hz");
    const Audio a = music(c.channels, c.rate, c.rate * 2 + 123);
    TagSet tags;
    if (c.title) tags.title = "Night Drive";
    LossyFile f;
    std::string error;
    ASSERT_TRUE(writeLossy(a, kMp3, c.kbps, c.vbr, tags, "Rero Rodadu 1.0", f, error)) << error;
    const size_t L = id3Length(f.bytes);
    EXPECT_EQ(L > 0, c.title);
    ASSERT_GT(f.bytes.size(), L + 4);
    EXPECT_EQ(f.bytes[L], 0xFF);  // the gapless frame starts right after the tag
    EXPECT_EQ(f.bytes[L + 3] >> 6, c.mode);
    const LameTag t = lameTag(f.bytes, L);
    ASSERT_TRUE(t.found);
    EXPECT_EQ(t.delay, f.delay);
    EXPECT_GT(f.delay, 0);
    EXPECT_EQ(f.vbr, c.vbr);
    if (c.vbr < 0) {
      EXPECT_EQ(f.kbps, c.kbps);
    } else {
      // The audio stream's average over the audio's duration, tag excluded.
      const double seconds = static_cast<double>(a.frames()) / c.rate;
      EXPECT_EQ(f.kbps, std::lround((f.bytes.size() - L) * 8.0 / seconds / 1000.0));
      EXPECT_GT(f.kbps, 32);
    }
    EXPECT_TRUE(std::isfinite(f.integrated));
    EXPECT_EQ(f.truePeak, f.after.truePeak);
  }
}

TEST(LossyWriter, EntryRefusals) {
  struct Case {
    int32_t format, channels, rate;
    int64_t frames;
    const char* error;
  };
  const Case cases[] = {
      {kMp3, 3, 48000, 1000, "an MP3 file holds one or two channels of some length"},
      {kAac, 3, 48000, 1000, "an AAC file holds one or two channels of some length"},
      {kMp3, 1, 48000, 0, "an MP3 file holds one or two channels of some length"},
      {kMp3, 0, 48000, 0, "an MP3 file holds one or two channels of some length"},
      {kFlac, 2, 48000, 1000, "a flac file is not lossy"},
      {kMp3, 2, 22050, 1000, "MP3 is written at 32, 44.1 or 48 kHz: choose one of those rates"},
      {kAac, 2, 32000, 1000, "AAC is written at 44.1 or 48 kHz: choose one of those rates"},
  };
  for (const Case& c : cases) {
    const Audio a = music(c.channels, c.rate, c.frames);
    LossyFile f;
    f.kbps = 7;
    std::string error;
    EXPECT_FALSE(writeLossy(a, c.format, 128, -1, TagSet(), "", f, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(f.kbps, 0);  // reset first
  }
}

TEST(AacEncoder, BitRatesAndRates) {
  std::string error;
  EXPECT_TRUE(aacEncoderTakes(44100, 64, error)) << error;
  EXPECT_TRUE(aacEncoderTakes(48000, 320, error)) << error;
  EXPECT_FALSE(aacEncoderTakes(48000, 400, error));  // above the encoder's range: refused, not lowered
  EXPECT_EQ(error, "the platform's AAC encoder does not take 400 kb/s");
  EXPECT_FALSE(aacEncoderTakes(44100, 63, error));
  EXPECT_EQ(error, "the platform's AAC encoder does not take 63 kb/s");
  EXPECT_FALSE(aacEncoderTakes(32000, 128, error));
  EXPECT_EQ(error, "AAC is encoded at 44.1 or 48 kHz");
  EXPECT_TRUE(aacAvailable(error));
  EXPECT_EQ(aacBitRates(), (std::vector<int32_t>{64, 96, 128, 160, 192, 256, 320}));
  EXPECT_TRUE(lossyAvailable(kAac, error)) << error;
  EXPECT_EQ(lossyBitRate(kAac), 256);  // the largest offered rate up to 256 kb/s
}

TEST(AacEncoder, InputIsPaddedToWholePackets) {
  // 2500 frames: two whole packets from the planes, then the tail of 452
  // frames and 572 zeros.
  const std::vector<float> a(2500, 1.0f), b(2500, 2.0f), ta(1024, 3.0f), tb(1024, 4.0f);
  AacInput input{a.data(), b.data(), 3072, 0, 2048, ta.data(), tb.data()};
  const float* l = nullptr;
  const float* r = nullptr;
  EXPECT_EQ(supplyAacInput(input, 1024, l, r), 1024u);
  EXPECT_EQ(l, a.data());
  EXPECT_EQ(r, b.data());
  EXPECT_EQ(supplyAacInput(input, 4096, l, r), 1024u);  // never across the tail's start
  EXPECT_EQ(l, a.data() + 1024);
  EXPECT_EQ(supplyAacInput(input, 4096, l, r), 1024u);
  EXPECT_EQ(l, ta.data());
  EXPECT_EQ(r, tb.data());
  EXPECT_EQ(supplyAacInput(input, 1024, l, r), 0u);
  EXPECT_EQ(l, nullptr);
  // 1024 x n frames give no padding; one frame more gives another packet.
  const std::vector<float> plane(4097, 0.1f);
  AacPackets whole, more;
  std::string error;
  ASSERT_TRUE(encodeAac(plane.data(), plane.data(), 4096, 48000, 128, whole, error, true)) << error;
  ASSERT_TRUE(encodeAac(plane.data(), plane.data(), 4097, 48000, 128, more, error, true)) << error;
  EXPECT_EQ(more.size(), whole.size() + 1);
}

// The encoder's own statement of its priming, read from libavcodec directly.
int encoderInitialPadding(int32_t rate) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = rate;
  av_channel_layout_default(&c->ch_layout, 2);
  c->bit_rate = 128000;
  const int padding = avcodec_open2(c, codec, nullptr) == 0 ? c->initial_padding : -1;
  avcodec_free_context(&c);
  return padding;
}

TEST(AacEncoder, MeasuredPrimingIsRepeatableAndMatchesTheEncoder) {
  for (int32_t rate : {44100, 48000}) {
    int64_t first = -1, second = -1;
    std::string error;
    ASSERT_TRUE(measureAacPriming(rate, 256, first, error)) << error;
    ASSERT_TRUE(measureAacPriming(rate, 256, second, error)) << error;
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, encoderInitialPadding(rate));
  }
}

TEST(AacWriter, MonoAndStereoReadBack) {
  for (int32_t channels : {1, 2}) {
    const Audio a = music(channels, 44100, 44100 + 77);
    LossyFile f;
    std::string error;
    ASSERT_TRUE(writeLossy(a, kAac, 192, -1, TagSet(), "", f, error)) << error;
    EXPECT_EQ(f.kbps, 192);
    EXPECT_EQ(f.vbr, -1);
    EXPECT_GT(f.delay, 0);
    // The sample entry states two channels also for a mono delivery.
    const std::string text(f.bytes.begin(), f.bytes.end());
    const size_t entry = text.find("mp4a");
    ASSERT_NE(entry, std::string::npos);
    EXPECT_EQ(f.bytes[entry + 4 + 16] << 8 | f.bytes[entry + 4 + 17], 2);
  }
}

// The read-back decodes the file from memory: a temporary folder that is
// not one (TMPDIR naming a file) changes nothing, and nothing is made there.
TEST(LossyWriter, ReadBackNeedsNoTemporaryFolder) {
  struct Case {
    DeliveryFormat format;
    int32_t kbps;
  };
  const std::string notAFolder =
      std::filesystem::temp_directory_path().string() + "/zent-not-a-folder-" + std::to_string(::getpid());
  std::ofstream(notAFolder) << "a file";
  const char* before = std::getenv("TMPDIR");
  const std::string kept = before ? before : "";
  setenv("TMPDIR", notAFolder.c_str(), 1);
  for (const Case& c : {Case{kMp3, 192}, Case{kAac, 192}}) {
    SCOPED_TRACE(c.format);
    const Audio a = music(2, 48000, 48000 + 31);
    LossyFile f;
    std::string error;
    EXPECT_TRUE(writeLossy(a, c.format, c.kbps, -1, TagSet(), "", f, error)) << error;
    EXPECT_TRUE(std::isfinite(f.integrated));  // measured on what was read back
  }
  if (before) setenv("TMPDIR", kept.c_str(), 1);
  else unsetenv("TMPDIR");
  std::ifstream in(notAFolder);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a file");
  std::filesystem::remove(notAFolder);
}

// A stand-in encoder whose applicable rates are the single values 256,000
// and 320,000 b/s: 300 kb/s is set as 256,000, and the delivery reports 300.
TEST(AacWriter, RateBetweenRangesIsLoweredAndReportedAsAsked) {
  setAacRateRanges({{256000, 256000}, {320000, 320000}});
  const Audio a = music(2, 48000, 48000);
  LossyFile f;
  std::string error;
  const bool written = writeLossy(a, kAac, 300, -1, TagSet(), "", f, error);
  std::string refused;
  const bool low = aacEncoderTakes(48000, 200, refused);
  setAacRateRanges({{64000, 320000}});
  ASSERT_TRUE(written) << error;
  EXPECT_EQ(f.kbps, 300);
  EXPECT_FALSE(low);
  EXPECT_EQ(refused, "the platform's AAC encoder does not take 200 kb/s");
}

TEST(LameLoader, MissingOrForeignLibrary) {
  LameLibrary library;
  loadLameFrom("/nonexistent-zent-folder/", library);
  EXPECT_FALSE(library.loaded);
  EXPECT_EQ(library.reason, "LAME's library (libmp3lame.so.0) is not beside Doru Vivido or could not be opened");
  // A shared library that is not LAME under LAME's name.
  const std::string folder = std::filesystem::temp_directory_path().string() + "/zent-lame-" +
                             std::to_string(::getpid()) + "/";
  std::filesystem::create_directories(folder);
  std::string foreign;
  for (const char* candidate : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1"})
    if (std::filesystem::exists(candidate)) foreign = candidate;
  ASSERT_FALSE(foreign.empty());
  std::filesystem::create_symlink(foreign, folder + "libmp3lame.so.0");
  loadLameFrom(folder, library);
  std::filesystem::remove_all(folder);
  EXPECT_FALSE(library.loaded);
  EXPECT_EQ(library.reason, "the library beside Doru Vivido (libmp3lame.so.0) is not LAME 3.100 or later");
}

// Runs in a copy of this binary in a folder without LAME (see below).
TEST(LameMissing, InChild) {
  if (!std::getenv("ZENT_LOSSY_CHILD")) GTEST_SKIP() << "runs in the child process only";
  // A fresh process: its first two temporary names end in -0 and -1.
  for (const char* end : {"-0.aac", "-1.aac"}) {
    TempFile temp;
    const uint8_t byte = 1;
    ASSERT_EQ(createTempFile("zent-engine-transcode-", ".aac", &byte, 1, temp.path), TempFileResult::kWritten);
    EXPECT_EQ(temp.path.substr(temp.path.size() - std::strlen(end)), end);
  }
  const std::string reason = "LAME's library (libmp3lame.so.0) is not beside Doru Vivido or could not be opened";
  std::string why;
  EXPECT_FALSE(lameAvailable(why));
  EXPECT_EQ(why, reason);
  EXPECT_FALSE(lossyAvailable(kMp3, why));
  EXPECT_EQ(why, reason);
  LossyFile f;
  std::string error;
  EXPECT_FALSE(writeLossy(music(2, 22050, 1000), kMp3, 128, -1, TagSet(), "", f, error));
  EXPECT_EQ(error, "MP3 is written at 32, 44.1 or 48 kHz: choose one of those rates");
  EXPECT_FALSE(writeLossy(music(2, 48000, 1000), kMp3, 128, -1, TagSet(), "", f, error));
  EXPECT_EQ(error, reason);
  // Put in place later, the library stays unused for this process.
  const std::string beside = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() +
                             "/libmp3lame.so.0";
  std::filesystem::create_symlink(std::getenv("ZENT_LOSSY_CHILD"), beside);
  EXPECT_FALSE(lameAvailable(why));
  EXPECT_EQ(why, reason);
  EXPECT_FALSE(writeLossy(music(2, 48000, 1000), kMp3, 128, -1, TagSet(), "", f, error));
  EXPECT_EQ(error, reason);
}

TEST(LameMissing, WithoutTheLibraryBesideTheProgram) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::filesystem::path beside = self.parent_path() / "libmp3lame.so.0";
  ASSERT_TRUE(std::filesystem::exists(beside)) << "the build puts LAME beside the tests";
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("zent-lossy-child-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(self, folder / "child", std::filesystem::copy_options::overwrite_existing);
  const zent::test::ProgramResult run =
      zent::test::runProgram((folder / "child").string(), {"--gtest_filter=LameMissing.InChild"}, "",
                             {"ZENT_LOSSY_CHILD=" + std::filesystem::canonical(beside).string()});
  std::filesystem::remove_all(folder);
  EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace zent::engine
