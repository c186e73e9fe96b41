// zent-engine render to MP3 and AAC: the delivered files against a 64f
// render of the same graph, read by ffprobe and decoded by ffmpeg; the
// gapless facts read from the files by our own parsers (the LAME tag here,
// the MP4 boxes by tests/engine/decode/mp4/mp4_box_reader.py); the refused
// command lines and lists; a build without LAME beside the engine.
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/foundations/audio/wav_writer.h"
#include "tests/engine/render/render_fixture.h"
#include "tests/support/run_program.h"

namespace zent::engine::test {
namespace {

// Fixture for renders to lossy files: it adds a generated test graph to the helpers of
// RenderFixture. The files of a graph are named by channel count and rate alone, so a second call
// with the same pair in one test replaces the first one's source and graph.
class LossyRender : public RenderFixture {
 public:
  // Tones and noise bursts of our own at `rate`, one or two channels, as a
  // one-clip graph; returns the graph's name.
  std::string graph(int32_t channels, int32_t rate, int32_t frames) const {
    Audio a;
    a.rate = rate;
    a.channels.assign(static_cast<size_t>(channels), std::vector<double>(static_cast<size_t>(frames)));
    // A fixed seed gives the same noise on every run, so the measured floors below stay
    // comparable. The generator relies on uint32_t wrapping modulo 2^32.
    uint32_t x = 99;
    for (int32_t i = 0; i < frames; ++i) {
      x = x * 1664525u + 1013904223u;
      // The position within the current second, so the burst comes back once a second.
      const int32_t inBurst = i % rate;
      // At 48000 Hz the burst covers positions 24001 to 26399 of a second, within -0.25 to 0.25. A
      // graph of 4800 frames ends before its first burst and holds tones only. With the tones at
      // 0.25 and 0.1 the sum stays within 0.6, clear of full scale.
      const double burst = inBurst > rate / 2 && inBurst < rate / 2 + rate / 20 ? 0.5 * (x / 4294967296.0 - 0.5) : 0.0;
      // Channel 0 carries 220 Hz and channel 1 carries 330 Hz, so swapped channels would spoil the
      // signal to error ratio. The 2500 Hz tone and the burst are common to both.
      for (int32_t c = 0; c < channels; ++c)
        a.channels[c][i] = 0.25 * std::sin(2 * M_PI * (220.0 + 110.0 * c) * i / rate) +
                           0.1 * std::sin(2 * M_PI * 2500.0 * i / rate) + burst;
    }
    const std::string source = "src" + std::to_string(channels) + "-" + std::to_string(rate) + ".wav";
    std::string error;
    // EXPECT, not ASSERT: gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns a string. After a failed write the graph is still written and its path
    // returned.
    EXPECT_TRUE(writeWav(at(source), a, kWavFloat32, kNoDither, 1, error)) << error;
    const std::string name = "g" + std::to_string(channels) + "-" + std::to_string(rate) + ".json";
    const std::string length = std::to_string(frames);
    // A mono graph prints its one mono track.
    const bool mono = channels == 1;
    // The clip and the graph have the same length, so the render holds exactly `frames` frames.
    // For mono, both the track's format and the print entry have to be given; the fader at 0.8
    // applies to the reference and the lossy render alike.
    writeText(name, R"({"version":3,"rate":)" + std::to_string(rate) + R"(,"frames":)" + length +
                        R"(,"sources":[")" + source + R"("],"tracks":[{)" +
                        (mono ? R"("format":"mono","law":"mono",)" : "") + R"("clips":[{"source":0,"length":)" +
                        length + R"(}],"fader":{"value":0.8}}])" +
                        (mono ? R"(,"print":{"track":0,"channels":1})" : "") + "}");
    return at(name);
  }
};

// ffmpeg's float decode of a file, channel by channel.
std::vector<std::vector<float>> ffmpegDecode(const std::string& path, int channels) {
  // The samples arrive as raw interleaved 32-bit floats on standard output. Messages are dropped,
  // so a failed decode shows up as too few frames, which the callers' length checks catch.
  const std::string raw = shell("ffmpeg -v error -i '" + path + "' -f f32le -acodec pcm_f32le - 2>/dev/null");
  // The division drops an incomplete last frame.
  const size_t frames = raw.size() / (sizeof(float) * static_cast<size_t>(channels));
  std::vector<std::vector<float>> out(static_cast<size_t>(channels), std::vector<float>(frames));
  // Sample c of frame i starts at byte (i * channels + c) * 4: in stereo, frame 3 of channel 1 is
  // at byte 28. memcpy avoids reading floats through a char pointer of unknown alignment.
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      std::memcpy(&out[c][i], raw.data() + (i * channels + c) * sizeof(float), sizeof(float));
  return out;
}

// Takes the text after the first "key=" up to the end of its line, or an empty string when ffprobe
// does not print the key. Tags are printed with a prefix, so their key is "TAG:title" while the
// entry asked for is "format_tags=title".
std::string probeField(const std::string& path, const std::string& entries, const std::string& key) {
  const std::string out =
      shell("ffprobe -v error -show_entries " + entries + " -of default=noprint_wrappers=1 '" + path + "' 2>&1");
  const size_t at = out.find(key + "=");
  if (at == std::string::npos) return {};
  const size_t end = out.find('\n', at);
  // For "sample_rate=48000" and a newline, `at` is 0 and `end` is 17, which leaves 17 - 0 - 11 - 1
  // = 5 characters from position 12. Without a newline `end` is npos, the count stays huge, and
  // substr stops at the end of the text.
  return out.substr(at + key.size() + 1, end - at - key.size() - 1);
}

// The lag in -64..64 at which the decode best matches the reference (channel 0).
int bestLag(const std::vector<double>& ref, const std::vector<float>& dec) {
  // Low enough that the first lag is taken even when its sum is negative.
  double best = -1e300;
  int lag = 0;
  const int64_t n = static_cast<int64_t>(std::min(ref.size(), dec.size()));
  // A positive lag means that the decode comes late. The comparison is strict, so of equal sums
  // the lowest lag wins.
  for (int j = -64; j <= 64; ++j) {
    double sum = 0;
    // The margin of 64 at both ends keeps k + j inside the decode: k = 64 with j = -64 reads
    // sample 0, and k = n - 65 with j = 64 reads sample n - 1. It also gives all lags the same
    // reference samples. With 128 frames or fewer nothing is summed and the answer is -64, so the
    // material must be longer.
    for (int64_t k = 64; k + 64 < n; ++k) sum += ref[k] * dec[k + j];
    if (sum > best) {
      best = sum;
      lag = j;
    }
  }
  return lag;
}

// Signal to error ratio of the decode against the reference, in dB.
double snrDb(const std::vector<std::vector<double>>& ref, const std::vector<std::vector<float>>& dec) {
  // Energies are added up over all channels, giving one ratio for the file and not one per
  // channel.
  double signal = 0, noise = 0;
  // The loops follow the reference's sizes, so the decode needs at least as many channels and
  // frames; the caller asserts the length first.
  for (size_t c = 0; c < ref.size(); ++c)
    for (size_t i = 0; i < ref[c].size(); ++i) {
      signal += ref[c][i] * ref[c][i];
      const double e = dec[c][i] - ref[c][i];
      noise += e * e;
    }
  // These are energies, hence the factor 10: an error with a hundredth of the signal's energy
  // gives 20 dB. An exact match divides by zero and gives infinity, which passes any floor.
  return 10 * std::log10(signal / noise);
}

// Delay and padding are counted in sample frames, in 12 bits each, so neither can exceed 4095.
struct LameTag {
  bool found = false;
  int delay = 0, padding = 0;
};
// Skips an ID3 tag if there is one, looks for the text "LAME" near the start of the audio, and
// reads the two counts at fixed offsets from that text.
LameTag lameTag(const std::vector<char>& b) {
  LameTag t;
  size_t at = 0;
  // The ID3 length has four groups of 7 bits and leaves out the 10-byte header: length bytes 0, 0,
  // 2, 1 mean 2 * 128 + 1 = 257, so the audio starts at 267. The casts to uint8_t matter where
  // char is signed.
  if (b.size() > 10 && std::memcmp(b.data(), "ID3", 3) == 0)
    at = 10 + (size_t(uint8_t(b[6])) << 21 | size_t(uint8_t(b[7])) << 14 | size_t(uint8_t(b[8])) << 7 | uint8_t(b[9]));
  // Only the first 400 bytes are searched, so the same text further into the audio is not taken
  // for the tag.
  const std::string head(b.begin() + at, b.begin() + std::min(b.size(), at + 400));
  const size_t lame = head.find("LAME");
  if (lame == std::string::npos) return t;
  const auto* p = reinterpret_cast<const uint8_t*>(b.data() + at + lame);
  t.found = true;
  // Three bytes hold two 12-bit numbers. For 24 04 50 in hex the delay is 0x240 = 576 and the
  // padding is 0x450 = 1104.
  t.delay = p[21] << 4 | p[22] >> 4;
  t.padding = (p[22] & 0x0F) << 8 | p[23];
  return t;
}

// A file that cannot be opened gives an empty vector, for which lameTag reports nothing found.
std::vector<char> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// mvhd, mdhd and the single edit of the sound track, by our own box reader.
struct Mp4Facts {
  // -1 stands for a value that was not read, which no correct file can match.
  int64_t movieDuration = -1, mediaDuration = -1, segment = -1, mediaTime = -1;
};
Mp4Facts mp4Facts(const std::string& path) {
  const std::string json =
      shell("python3 '" + zent::test::sourceDir() + "/tests/engine/decode/mp4/mp4_box_reader.py' '" + path + "'");
  JsonValue v;
  std::string error;
  Mp4Facts f;
  // If the reader printed no valid JSON, all four values stay at -1.
  if (!parseJson(json.data(), json.size(), v, error)) return f;
  f.movieDuration = static_cast<int64_t>(jsonMember(v, "movieDuration")->number);
  const JsonValue& track = jsonMember(v, "tracks")->items.at(0);
  f.mediaDuration = static_cast<int64_t>(jsonMember(track, "mediaDuration")->number);
  const JsonValue& edits = *jsonMember(track, "edits");
  // The edit is read only when it is the sole one; with none or several, segment and mediaTime
  // stay at -1. An edit is listed as its duration followed by its start in the media.
  if (edits.items.size() == 1) {
    f.segment = static_cast<int64_t>(edits.items[0].items.at(0).number);
    f.mediaTime = static_cast<int64_t>(edits.items[0].items.at(1).number);
  }
  return f;
}

// Renders one graph twice per case, to a 64-bit float WAV and to the lossy format. The fader and
// the source are the same in both, so the difference between the two is the codec's doing.
TEST_F(LossyRender, DeliveriesMatchThe64fRender) {
  writeText("tags.json", R"({"release":{"title":"Night Drive","track":"3/12"}})");
  struct Case {
    const char* format;
    int32_t channels, rate;
    const char* kbps;  // empty: default
    const char* vbr;   // empty: none
    int32_t reportedKbps;
    double floorDb;  // the decode's signal to error ratio stays above it
  };
  // Floors: the measured ratio on this material less 2 to 3 dB (the noise
  // bursts cost most); a shift is the lag test's to catch.
  const Case cases[] = {
      {"mp3", 2, 48000, "320", "", 320, 21}, {"mp3", 2, 44100, "128", "", 128, 16},
      {"mp3", 1, 32000, "128", "", 128, 20}, {"mp3", 2, 44100, "", "2", -1, 19},
      {"mp3", 1, 48000, "", "", 320, 21},    {"aac", 2, 44100, "", "", 256, 23},
      {"aac", 1, 48000, "", "", 256, 22},    {"aac", 2, 48000, "128", "", 128, 16},
      {"aac", 1, 44100, "192", "", 192, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " " << c.channels << " ch " << c.rate << " Hz " << c.kbps
                                    << c.vbr);
    // The odd 321 frames keep the length off a multiple of 1024 (AAC) and 1152 (MP3) at all the
    // rates used, so the encoders have to pad and the exact length can only come from the gapless
    // facts.
    const int32_t frames = c.rate * 3 + 321;
    const std::string g = graph(c.channels, c.rate, frames);
    const std::string reference = at("ref.wav");
    ASSERT_EQ(render({g, reference, "--bits", "64f"}).status, 0);
    const Audio ref = readFile(reference);
    const bool mp3 = std::string(c.format) == "mp3";
    const std::string out = at(std::string("out.") + (mp3 ? "mp3" : "m4a"));
    std::vector<std::string> args{g, out, "--format", c.format, "--tags", at("tags.json"), "--progress"};
    // An empty entry leaves the option out, which tests the defaults: 320 kb/s for MP3 and 256
    // kb/s for AAC, as the table expects.
    if (c.kbps[0]) args.insert(args.end(), {"--kbps", c.kbps});
    if (c.vbr[0]) args.insert(args.end(), {"--vbr", c.vbr});
    const RenderRun run = render(args);
    ASSERT_EQ(run.status, 0) << text(run.last(), "error");
    const JsonValue& line = run.last();
    // The checks below count back from the end, and with fewer than three lines size() - 3 would
    // wrap around. The result is the last line, preceded by the "check" and "write" stages.
    ASSERT_GE(run.lines.size(), 3u);
    EXPECT_EQ(text(run.lines[run.lines.size() - 3], "stage"), "write");
    EXPECT_EQ(number(run.lines[run.lines.size() - 3], "progress"), 0.9);
    EXPECT_EQ(text(run.lines[run.lines.size() - 2], "stage"), "check");
    EXPECT_EQ(number(run.lines[run.lines.size() - 2], "progress"), 0.98);
    EXPECT_EQ(number(line, "frames"), frames);
    EXPECT_EQ(text(line, "format"), c.format);
    const JsonValue* codec = jsonMember(line, "codec");
    ASSERT_TRUE(codec);
    const int64_t delay = static_cast<int64_t>(number(*codec, "delay"));
    // A reported rate of -1 marks the VBR case. Its kb/s depends on the material, so it only gets
    // a lower bound.
    if (c.reportedKbps > 0) {
      EXPECT_EQ(number(*codec, "kbps"), c.reportedKbps);
      EXPECT_EQ(jsonMember(*codec, "vbr")->kind, JsonValue::Null);
    } else {
      EXPECT_EQ(number(*codec, "vbr"), 2);
      EXPECT_GT(number(*codec, "kbps"), 64);
    }

    // ffprobe: codec, rate, channels (a mono AAC is stated as two), tags.
    EXPECT_EQ(probeField(out, "stream=codec_name", "codec_name"), mp3 ? "mp3" : "aac");
    EXPECT_EQ(probeField(out, "stream=sample_rate", "sample_rate"), std::to_string(c.rate));
    const int fileChannels = mp3 ? c.channels : 2;
    EXPECT_EQ(probeField(out, "stream=channels", "channels"), std::to_string(fileChannels));
    EXPECT_EQ(probeField(out, "format_tags=title", "TAG:title"), "Night Drive");
    EXPECT_EQ(probeField(out, "format_tags=track", "TAG:track"), "3/12");

    std::vector<std::vector<float>> dec = ffmpegDecode(out, fileChannels);
    if (mp3) {
      // ffmpeg trims through the LAME tag: exactly the rendered length.
      EXPECT_EQ(static_cast<int64_t>(dec[0].size()), frames);
      const LameTag tag = lameTag(fileBytes(out));
      ASSERT_TRUE(tag.found);
      EXPECT_EQ(tag.delay, delay);
    } else {
      // The edit list states the priming and the length; ffmpeg skips the
      // priming and keeps the padding, so its first `segment` frames are the
      // delivery.
      const Mp4Facts f = mp4Facts(out);
      EXPECT_EQ(f.segment, frames);
      EXPECT_EQ(f.mediaTime, delay);
      // The movie duration equals the frame count, so the movie header has to count in sample
      // frames and not in a coarser unit.
      EXPECT_EQ(f.movieDuration, frames);
      EXPECT_EQ(f.mediaDuration % 1024, 0);
      // Priming, audio and padding fill whole packets of 1024. For example, 144321 frames with a
      // delay of 1024 need 145345, so the media holds 142 packets or 145408 frames, 63 of them
      // padding.
      EXPECT_GE(f.mediaDuration, frames + delay);
      // In the same example ffmpeg returns 145408 - 1024 = 144384 frames, and the resize below
      // cuts off the last 63.
      EXPECT_EQ(static_cast<int64_t>(dec[0].size()), f.mediaDuration - f.mediaTime);
      for (auto& channel : dec) channel.resize(static_cast<size_t>(f.segment));
      char smpb[120];
      // The fields are zero, the delay, the padding and the frame count, all in hex. With their
      // leading spaces they take 1 + 8 + 1 + 8 + 1 + 8 + 1 + 16 = 44 characters, the part of the
      // tag compared below.
      std::snprintf(smpb, sizeof smpb, " 00000000 %08X %08X %016llX", static_cast<unsigned>(delay),
                    static_cast<unsigned>(f.mediaDuration - frames - delay), static_cast<unsigned long long>(frames));
      EXPECT_EQ(probeField(out, "format_tags=iTunSMPB", "TAG:iTunSMPB").substr(0, 44), smpb);
      if (c.channels == 1) dec.resize(1);
    }
    // Has to be an ASSERT: snrDb indexes the decode by the reference's length.
    ASSERT_EQ(dec[0].size(), ref.frames());
    EXPECT_EQ(bestLag(ref.channels[0], dec[0]), 0);
    EXPECT_GT(snrDb(ref.channels, dec), c.floorDb);
  }
}

// The after-report of a lossy delivery is the measurement of its read-back.
TEST_F(LossyRender, NormalizedDeliveryReportsItsReadBack) {
  const std::string g = graph(2, 48000, 48000 * 4);
  for (const char* format : {"mp3", "aac"}) {
    const RenderRun run = render({g, at(std::string("n.") + format), "--format", format, "--normalize", "lufs",
                                  "--target", "-18", "--measure"});
    ASSERT_EQ(run.status, 0) << text(run.last(), "error");
    const JsonValue* measured = jsonMember(run.last(), "measured");
    const JsonValue* codec = jsonMember(run.last(), "codec");
    ASSERT_TRUE(measured && codec);
    const JsonValue* after = jsonMember(*measured, "after");
    ASSERT_TRUE(after);
    // Compared exactly, since both places must report one and the same measurement. The distance
    // to the target below gets a tolerance because encoding shifts the loudness.
    EXPECT_EQ(number(*after, "integrated"), number(*codec, "integrated")) << format;
    EXPECT_EQ(number(*after, "truePeak"), number(*codec, "truePeak")) << format;
    EXPECT_NEAR(number(*codec, "integrated"), -18, 0.3) << format;
  }
}

// The example song at -14 LUFS: where each lossy file lands, as
// docs/deliveries.md gives it, and the status that follows.
TEST_F(LossyRender, ExampleSongLandsWhereTheDocsSay) {
  // The order matters: the deliveries are written in this order, and a result's "index" is used to
  // look up its row.
  const struct {
    const char* format;
    int kbps;
    double under;  // LU under the target
    const char* status;
  } cases[] = {{"mp3", 128, 0.59, "missed"},
               {"mp3", 192, 0.37, "missed"},
               {"mp3", 320, 0.07, "reached"},
               {"aac", 128, 0.13, "missed"},
               {"aac", 256, 0.03, "reached"}};
  std::string list = R"({"deliveries":[)";
  // A list that still ends in its opening bracket has no entry yet, so no comma goes before the
  // first one.
  for (const auto& c : cases)
    list += std::string(list.back() == '[' ? "" : ",") + R"({"out":")" + at(c.format + std::to_string(c.kbps)) +
            R"(","format":")" + c.format + R"(","kbps":)" + std::to_string(c.kbps) +
            R"(,"normalize":"lufs","target":-14})";
  writeText("list.json", list + "]}");
  const RenderRun run = render({zent::test::sourceDir() + "/examples/song.json", "--deliveries", at("list.json")});
  ASSERT_EQ(run.status, 0) << text(run.last(), "error");
  for (const JsonValue& line : run.lines) {
    // Only lines with an index are delivery results; the others are passed over.
    if (!has(line, "index")) continue;
    const auto& c = cases[static_cast<size_t>(number(line, "index"))];
    const JsonValue* codec = jsonMember(line, "codec");
    const JsonValue* target = jsonMember(*jsonMember(line, "delivery"), "target");
    ASSERT_TRUE(codec && target);
    // A file measured at -14.59 LUFS gives 0.59. The tolerance is half a unit of the table's last
    // digit, so a change in the encoders or the song means new figures here and in the docs.
    EXPECT_NEAR(-14 - number(*codec, "integrated"), c.under, 0.005) << c.format << " " << c.kbps;
    // By this table, 0.07 LU under the target still counts as reached and 0.13 as missed.
    EXPECT_EQ(text(*target, "status"), c.status) << c.format << " " << c.kbps;
  }
}

TEST_F(LossyRender, RefusedRatesAndBitRates) {
  const std::string g = graph(2, 48000, 4800);
  // The second table uses the same type, with the delivery's JSON object as its single option.
  struct Case {
    std::vector<std::string> options;
    std::string error;
  };
  // Two checks are told apart here. 63 kb/s is within the general range of 32 to 320 and is
  // refused by AAC's own rule, while 400 already fails the general one. 300 is within the range
  // too, but is not an MP3 rate.
  const Case cases[] = {
      {{"--format", "mp3", "--kbps", "300"},
       "MP3 is written at 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256 or 320 kb/s"},
      {{"--format", "mp3", "--kbps", "31"}, "--kbps must be a whole number of kb/s from 32 to 320"},
      {{"--format", "mp3", "--kbps", "321"}, "--kbps must be a whole number of kb/s from 32 to 320"},
      {{"--format", "aac", "--kbps", "63"}, "AAC is written at 64 to 320 kb/s"},
      {{"--format", "aac", "--kbps", "400"}, "--kbps must be a whole number of kb/s from 32 to 320"},
      {{"--format", "mp3", "--vbr", "10"}, "--vbr must be a VBR quality from 0 to 9"},
      {{"--format", "mp3", "--vbr", "2", "--kbps", "128"}, "give an MP3 file --kbps or --vbr, not both"},
      {{"--format", "aac", "--vbr", "2"}, "--vbr is for MP3 files: give an AAC file its --kbps"},
      {{"--format", "wav", "--kbps", "128"}, "--kbps and --vbr are for MP3 and AAC files"},
      {{"--format", "mp3", "--rate", "22050"}, "MP3 is written at 32, 44.1 or 48 kHz: give --rate one of those"},
      {{"--format", "aac", "--rate", "32000"}, "AAC is written at 44.1 or 48 kHz: give --rate one of those"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{g, at("x.out")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RenderRun run = render(args);
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_EQ(text(run.last(), "error"), c.error);
    // A refused command must not leave an empty or partial file behind.
    EXPECT_FALSE(std::filesystem::exists(at("x.out")));
  }
  // The same rules in a deliveries list.
  const Case lists[] = {
      {{R"({"out":"a.mp3","format":"mp3","kbps":300})"},
       "delivery 1: MP3 is written at 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256 or 320 kb/s"},
      {{R"({"out":"a.m4a","format":"aac","kbps":63})"}, "delivery 1: AAC is written at 64 to 320 kb/s"},
      {{R"({"out":"a.m4a","format":"aac","kbps":400})"}, "delivery 1: kbps must be a whole number of kb/s from 32 to 320"},
      {{R"({"out":"a.mp3","format":"mp3","vbr":9.5})"}, "delivery 1: vbr must be a VBR quality from 0 to 9"},
      {{R"({"out":"a.mp3","format":"mp3","vbr":2,"kbps":128})"}, "delivery 1: give an MP3 file kbps or vbr, not both"},
      {{R"({"out":"a.m4a","format":"aac","vbr":2})"}, "delivery 1: vbr is for MP3 files: give an AAC file its kbps"},
      {{R"({"out":"a.mp3","format":"mp3","rate":22050})"},
       "delivery 1: MP3 is written at 32, 44.1 or 48 kHz: give rate one of those"},
      {{R"({"out":"a.m4a","format":"aac","rate":32000})"},
       "delivery 1: AAC is written at 44.1 or 48 kHz: give rate one of those"},
  };
  // The wording follows the list's keys, so "kbps" stands without dashes, and the prefix counts
  // deliveries from 1, unlike the "index" of a result line, which starts at 0.
  for (const Case& c : lists) {
    writeText("list.json", R"({"deliveries":[)" + c.options[0] + "]}");
    const RenderRun run = render({g, "--deliveries", at("list.json")});
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_EQ(text(run.last(), "error"), c.error);
  }
}

// --version lists the AAC bit rates a render takes: one listed rate renders
// at that rate, and one it does not list is refused.
TEST_F(LossyRender, VersionListsTheAacBitRatesARenderTakes) {
  const zent::test::ProgramResult version =
      zent::test::runProgram(zent::test::programPath("zent-engine"), {"--version"});
  JsonValue line;
  std::string error;
  ASSERT_TRUE(parseJson(version.output.data(), version.output.size(), line, error)) << error;
  const JsonValue* listed = jsonMember(line, "aacKbps");
  // A build without AAC leaves the member out, and there is then nothing to compare.
  if (!listed) GTEST_SKIP() << "this build writes no AAC";
  std::vector<int32_t> rates;
  for (const JsonValue& rate : listed->items) rates.push_back(static_cast<int32_t>(rate.number));
  EXPECT_EQ(rates, (std::vector<int32_t>{64, 96, 128, 160, 192, 256, 320}));
  const std::string g = graph(2, 44100, 4410);
  const RenderRun taken = render({g, at("listed.m4a"), "--format", "aac", "--kbps", "96"});
  ASSERT_EQ(taken.status, 0) << text(taken.last(), "error");
  const JsonValue* codec = jsonMember(taken.last(), "codec");
  ASSERT_TRUE(codec);
  EXPECT_EQ(number(*codec, "kbps"), 96);
  // 48 is accepted by the general --kbps range, so the refusal has to come from the AAC rule.
  const RenderRun refused = render({g, at("unlisted.m4a"), "--format", "aac", "--kbps", "48"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(text(refused.last(), "error"), "AAC is written at 64 to 320 kb/s");
  EXPECT_FALSE(std::filesystem::exists(at("unlisted.m4a")));
}

// Copies the engine alone into a folder of its own, where its search for LAME beside the program
// finds nothing.
TEST_F(LossyRender, WithoutLameBesideTheEngine) {
  const std::string lonely = at("alone/zent-engine");
  std::filesystem::create_directories(at("alone"));
  std::filesystem::copy_file(zent::test::programPath("zent-engine"), lonely);
  const zent::test::ProgramResult version = zent::test::runProgram(lonely, {"--version"});
  ASSERT_EQ(version.exitStatus, 0);
  // Only mp3 drops out of the list; AAC and its bit rates stay, as they do not depend on LAME's
  // library.
  EXPECT_NE(version.output.find(R"("formats":["wav","bwf","aiff","flac","aac","adm"])"), std::string::npos)
      << version.output;
  EXPECT_NE(version.output.find(R"("aacKbps":[64,96,128,160,192,256,320])"), std::string::npos) << version.output;
  const std::string g = graph(2, 48000, 4800);
  const zent::test::ProgramResult run =
      zent::test::runProgram(lonely, {"render", g, at("x.mp3"), "--format", "mp3"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.output.find("\"error\":\"this build cannot write mp3 files on this system\""), std::string::npos)
      << run.output;
  EXPECT_FALSE(std::filesystem::exists(at("x.mp3")));
  writeText("list.json", R"({"deliveries":[{"out":"a.mp3","format":"mp3"}]})");
  const zent::test::ProgramResult list =
      zent::test::runProgram(lonely, {"render", g, "--deliveries", at("list.json")});
  EXPECT_EQ(list.exitStatus, 1);
  EXPECT_NE(list.output.find("delivery 1: this build cannot write mp3 files on this system"), std::string::npos)
      << list.output;
  // With the library beside it, the same engine offers MP3.
  std::filesystem::create_symlink(
      std::filesystem::canonical(std::filesystem::path(zent::test::programPath("zent-engine")).parent_path() /
                                 "libmp3lame.so.0"),
      at("alone/libmp3lame.so.0"));
  // This has to be a new process: one that has failed to load LAME keeps that answer, even if the
  // library appears later.
  const zent::test::ProgramResult again = zent::test::runProgram(lonely, {"--version"});
  EXPECT_NE(again.output.find(R"("formats":["wav","bwf","aiff","flac","mp3","aac","adm"])"), std::string::npos)
      << again.output;
}

}  // namespace
}  // namespace zent::engine::test
