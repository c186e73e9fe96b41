// Decoding through a sink, block by block, gives what the whole-file decode
// gives: the same samples, the same facts (gapless trims, cut-short files),
// for every reader; a sink that refuses stops the decode; the limits are
// checked before the first block reaches the sink; a whole file that does
// not fit in the memory left is refused, while its blocks stream.
#include <gtest/gtest.h>

#include "engine/decode/open_by_content.h"
#include "engine/foundations/memory/memory_limit.h"
#include "tests/engine/decode/formats/codec_tools.h"

namespace zent::engine::decode {
namespace {

using test::ScratchDir;

// Collects what it takes; refuses from block `refuseAt` on (counted from 0).
class CollectingSink : public AudioSink {
 public:
  explicit CollectingSink(int refuseAt = -1) : refuseAt_(refuseAt) {}
  bool take(DecodedAudio& audio, uint64_t frames) override {
    if (blocks == refuseAt_) return false;
    ++blocks;
    rate = audio.rate;
    channels.resize(audio.channels.size());
    for (size_t c = 0; c < channels.size(); ++c)
      channels[c].insert(channels[c].end(), audio.channels[c].begin(), audio.channels[c].begin() + frames);
    return true;
  }
  int blocks = 0;
  int32_t rate = 0;
  std::vector<std::vector<float>> channels;

 private:
  int refuseAt_;
};

struct Made {
  const char* name;
  const char* tool;  // empty: the source WAV itself
  std::vector<std::string> args;  // "IN" and "OUT" stand for the paths
  bool cut;                       // keep two thirds of the bytes
  const char* memory = "This file is too long to read in the memory there is.";  // the reader's sentence
};

class Streaming : public ::testing::TestWithParam<Made> {};

TEST_P(Streaming, SinkTakesWhatTheWholeFileHolds) {
  const Made& m = GetParam();
  ScratchDir dir;
  const std::string source = dir.path("source.wav");
  test::writeSourceWav(source, test::makeSignal(48000, 2, 400000, 3), 16);  // PCM: beyond one 1 MiB read
  std::string in = source;
  if (*m.tool) {
    in = dir.path("encoded");
    std::vector<std::string> args;
    for (const std::string& a : m.args) args.push_back(a == "IN" ? source : a == "OUT" ? in : a);
    ASSERT_TRUE(test::runTool(m.tool, args));
  }
  if (m.cut) {
    std::vector<uint8_t> bytes = test::readBytes(in);
    bytes.resize(bytes.size() * 2 / 3);
    test::writeBytes(in, bytes);
  }

  DecodedAudio whole;
  DecodedFileInfo wholeInfo;
  DecodeReason reason = kNone;
  std::string error;
  ASSERT_TRUE(decodeAudioFile(in, whole, wholeInfo, reason, error)) << error;

  CollectingSink sink;
  DecodedAudio audio;
  audio.sink = &sink;
  DecodedFileInfo info;
  ASSERT_TRUE(decodeAudioFile(in, audio, info, reason, error)) << error;
  EXPECT_GT(sink.blocks, 1);
  EXPECT_EQ(sink.rate, whole.rate);
  EXPECT_EQ(sink.channels, whole.channels);
  for (const auto& channel : audio.channels) EXPECT_TRUE(channel.empty());
  EXPECT_EQ(audio.passed, whole.channels[0].size());
  EXPECT_EQ(info.format, wholeInfo.format);
  EXPECT_EQ(info.codec, wholeInfo.codec);
  EXPECT_EQ(info.frames, wholeInfo.frames);
  EXPECT_EQ(info.nativeRate, wholeInfo.nativeRate);
  EXPECT_EQ(info.gapless, wholeInfo.gapless);
  EXPECT_EQ(info.delay, wholeInfo.delay);
  EXPECT_EQ(info.padding, wholeInfo.padding);
  EXPECT_EQ(info.cutShort, wholeInfo.cutShort);
  EXPECT_EQ(info.declaredFrames, wholeInfo.declaredFrames);
  EXPECT_EQ(info.cutShort, m.cut && std::string(m.name) != "cutFlac");

  // A sink that refuses its second block stops the decode.
  CollectingSink refusing(1);
  DecodedAudio stopped;
  stopped.sink = &refusing;
  EXPECT_FALSE(decodeAudioFile(in, stopped, info, reason, error));
  EXPECT_EQ(refusing.blocks, 1);

  // With 1 MiB left, the whole file's floats (3.2 MB) are refused with the
  // reader's memory sentence before they are reserved, while a sink's two
  // blocks (0.5 MB) fit.
  setMemoryRoomOverride(uint64_t{1} << 20);
  DecodedAudio refused;
  std::string refusal;
  const bool held = decodeAudioFile(in, refused, info, reason, refusal);
  CollectingSink streamed;
  DecodedAudio passed;
  passed.sink = &streamed;
  const bool passedOn = decodeAudioFile(in, passed, info, reason, error);
  setMemoryRoomOverride(0);
  EXPECT_FALSE(held);
  EXPECT_EQ(refusal, m.memory);
  EXPECT_TRUE(refused.channels.empty());
  EXPECT_TRUE(passedOn) << error;
  EXPECT_EQ(streamed.channels, whole.channels);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Streaming,
    ::testing::Values(
        Made{"wav", "", {}, false}, Made{"cutWav", "", {}, true},
        Made{"w64", "sox", {"IN", "-t", "w64", "OUT"}, false},
        Made{"flac", "flac", {"-s", "-f", "-o", "OUT", "IN"}, false,
             "This FLAC file is too large to read: there is not enough memory."},
        Made{"mp3", "lame", {"--quiet", "-b", "192", "IN", "OUT"}, false,
             "This MP3 file is too long to read in the memory there is."},
        Made{"cutMp3", "lame", {"--quiet", "-b", "192", "IN", "OUT"}, true,
             "This MP3 file is too long to read in the memory there is."},
        Made{"opus", "opusenc", {"--quiet", "IN", "OUT"}, false,
             "This Ogg Opus file is too long to read in the memory there is."},
        Made{"vorbis", "oggenc", {"-Q", "-o", "OUT", "IN"}, false,
             "This Ogg Vorbis file is too long to read in the memory there is."},
        Made{"alac", "ffmpeg", {"-v", "error", "-i", "IN", "-c:a", "alac", "-f", "ipod", "OUT"}, false},
        Made{"aac", "ffmpeg", {"-v", "error", "-i", "IN", "-c:a", "aac", "-f", "ipod", "OUT"}, false},
        Made{"adts", "ffmpeg", {"-v", "error", "-i", "IN", "-c:a", "aac", "-f", "adts", "OUT"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The limits come before the sink sees anything: a WAV of 33 channels and
// one at 2,000 Hz are refused with the dispatcher's sentences.
TEST(Streaming, LimitsComeBeforeTheFirstBlock) {
  ScratchDir dir;
  struct Case {
    int channels;
    int32_t rate;
    const char* error;
  };
  for (const Case& c : {Case{33, 48000, "This file has 33 channels; Rero Rodadu reads files of up to 32."},
                        Case{1, 2000,
                             "This file's sample rate (2000 Hz) is outside what Rero Rodadu reads (3 kHz to "
                             "768 kHz)."}}) {
    SCOPED_TRACE(c.channels);
    const std::string in = dir.path("odd.wav");
    ASSERT_TRUE(test::runTool("sox", {"-n", "-r", std::to_string(c.rate), "-c", std::to_string(c.channels), "-b",
                                      "16", in, "synth", "20", "sine", "300"}));
    CollectingSink sink;
    DecodedAudio audio;
    audio.sink = &sink;
    DecodedFileInfo info;
    DecodeReason reason = kNone;
    std::string error;
    EXPECT_FALSE(decodeAudioFile(in, audio, info, reason, error));
    EXPECT_EQ(reason, kUnsupported);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(sink.blocks, 0);
  }
}

}  // namespace
}  // namespace zent::engine::decode
