// The ADM BWF writer: layout, ids, chunk offsets, channel order, XML, refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/render/adm_writer.h"
#include "shared/audio/audio_read.h"
#include "tests/engine/render/test_wav.h"

namespace zent::engine {
namespace {

// The top byte is cast before its shift because a uint8_t promotes to int, and 0x80 or more
// shifted by 24 does not fit a signed int. Indexing is unchecked, so at + 4 must not pass the end.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
std::string id(const std::vector<uint8_t>& b, size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

LoudnessReport report(double integrated, double truePeak) {
  LoudnessReport r;
  r.integrated = integrated;
  r.truePeak = truePeak;
  return r;
}

// Twelve channels split into a bed of eight, which share one pack format, and four objects, each
// with its own. The numbers are hexadecimal and count from 1: channel 7 is the bed's eighth
// channel format (1008), channel 11 is the fourth object (1004) with track UID 0000000C.
TEST(AdmChannelIds, BedAndObjects) {
  const std::vector<AdmChannel> layout = admLayout(12);
  ASSERT_EQ(layout.size(), 12u);
  const struct {
    int32_t channel;
    const char *pack, *channelFormat, *track, *uid;
  } cases[] = {
      {0, "AP_00011001", "AC_00011001", "AT_00011001_01", "ATU_00000001"},
      {7, "AP_00011001", "AC_00011008", "AT_00011008_01", "ATU_00000008"},
      {8, "AP_00031001", "AC_00031001", "AT_00031001_01", "ATU_00000009"},
      {11, "AP_00031004", "AC_00031004", "AT_00031004_01", "ATU_0000000C"},
  };
  for (const auto& c : cases) {
    const AdmChannelIds ids = admChannelIds(layout, c.channel);
    EXPECT_EQ(ids.packFormat, c.pack);
    EXPECT_EQ(ids.channelFormat, c.channelFormat);
    EXPECT_EQ(ids.trackFormat, c.track);
    EXPECT_EQ(ids.trackUid, c.uid);
  }
  // Index 4 is labelled by layout: Ls in a bed of six, Lss in one of eight. A count without a
  // layout, such as 7, gives an empty vector.
  EXPECT_STREQ(admLayout(6)[4].label, "RC_Ls");
  EXPECT_STREQ(admLayout(8)[4].label, "RC_Lss");
  EXPECT_TRUE(admLayout(7).empty());
}

// The chunks are checked at fixed offsets: the header ends at 12, JUNK takes 36 bytes up to 48,
// fmt takes 24 up to 72, and chna runs from there to the data chunk at 324. A change in the size
// of an early chunk moves every later offset here.
TEST(WriteAdmBwf, FiveOneLayout) {
  const std::vector<uint8_t> wav = encoded(6, 4801, kWavInt24, 48000, 0x60F);
  std::vector<uint8_t> out;
  std::string error;
  ASSERT_TRUE(writeAdmBwf(wav, report(-20.5, -3.25), TagSet{}, out, error)) << error;
  EXPECT_EQ(id(out, 0), "RIFF");
  EXPECT_EQ(le32(out, 4), out.size() - 8);
  EXPECT_EQ(id(out, 12), "JUNK");
  EXPECT_EQ(id(out, 48), "fmt ");
  // The format tag is the low half of this word and the channel count the high half, hence the
  // mask.
  EXPECT_EQ(le32(out, 56) & 0xFFFF, 1u);
  // 48000 frames * 6 channels * 3 bytes = 864000.
  EXPECT_EQ(le32(out, 64), 864000u);                  // byte rate
  EXPECT_EQ(out[68], 18);                              // block align
  EXPECT_EQ(id(out, 72), "chna");
  // The chna body is 4 bytes of counts and then 40 bytes for each of the 6 channels: 4 + 240 =
  // 244. The first entry starts at 84 with a 2-byte track index, so its UID is at 86.
  EXPECT_EQ(le32(out, 76), 244u);
  EXPECT_EQ(std::string(out.begin() + 86, out.begin() + 98), "ATU_00000001");
  const size_t data = 84 + 240;
  EXPECT_EQ(id(out, data), "data");
  // 6 * 3 * 4801 = 86418 is even, so axml follows the samples without a pad byte.
  const uint32_t d = 6 * 3 * 4801;
  EXPECT_EQ(le32(out, data + 4), d);
  EXPECT_EQ(id(out, data + 8 + d), "axml");
  const uint32_t x = le32(out, data + 12 + d);
  // The axml size field leaves out the pad byte that an odd-length XML needs, so the file may be
  // one byte longer than the sizes add up to.
  EXPECT_EQ(out.size(), data + 16 + d + x + x % 2);
  const std::string xml(out.begin() + data + 16 + d, out.begin() + data + 16 + d + x);
  EXPECT_NE(xml.find("audioProgrammeName=\"Master\""), std::string::npos);
  // 4801 / 48000 = 0.1000208 s, shown with five decimals.
  EXPECT_NE(xml.find("end=\"00:00:00.10002\""), std::string::npos);
  EXPECT_NE(xml.find("audioPackFormatName=\"Bed 5.1\""), std::string::npos);
  EXPECT_NE(xml.find("<integratedLoudness>-20.500000</integratedLoudness>"), std::string::npos);
  EXPECT_NE(xml.find("<maxTruePeak>-3.250000</maxTruePeak>"), std::string::npos);
  EXPECT_EQ(xml.find("AO_1002"), std::string::npos);
  EXPECT_EQ(xml.find("rtime"), std::string::npos);
  // Samples in their own order.
  WavView view;
  ASSERT_TRUE(readWavView(wav.data(), wav.size(), view, error));
  EXPECT_TRUE(std::equal(view.data, view.data + d, out.begin() + data + 8));
}

TEST(WriteAdmBwf, MaskedSevenOnePutsTheSidePairFirst) {
  for (const uint32_t mask : {0x63Fu, 0u}) {
    const std::vector<uint8_t> wav = encoded(8, 10, kWavInt24, 96000, mask);
    std::vector<uint8_t> out;
    std::string error;
    ASSERT_TRUE(writeAdmBwf(wav, LoudnessReport{}, TagSet{}, out, error)) << error;
    Audio file, source;
    ASSERT_TRUE(readAudioMemory(out.data(), out.size(), file, error)) << error;
    ASSERT_TRUE(readAudioMemory(wav.data(), wav.size(), source, error));
    // With mask 0x63F the WAV holds the back pair at 4 and 5 and the side pair at 6 and 7, so
    // output channel 4 comes from source channel 6. With mask 0 the order is kept.
    const int map[] = {0, 1, 2, 3, 6, 7, 4, 5};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(file.channels[i], source.channels[mask ? map[i] : i]) << i;
  }
}

TEST(AdmXml, ProgrammeNameLoudnessAndObjects) {
  TagSet tags;
  // The five XML special characters must come out escaped and the control character, which XML 1.0
  // does not allow, must vanish: the closing quote follows the last &apos; directly.
  tags.title = "A & <B> \"q\" 'a'\x01";
  std::string xml;
  admXml(xml, 12, 96000, 480000, report(-INFINITY, -1.0), tags);
  EXPECT_NE(xml.find("audioProgrammeName=\"A &amp; &lt;B&gt; &quot;q&quot; &apos;a&apos;\""), std::string::npos);
  EXPECT_NE(xml.find("end=\"00:00:05.00000\""), std::string::npos);
  // A loudness that is not finite is left out by itself, while the finite true peak beside it
  // stays.
  EXPECT_EQ(xml.find("integratedLoudness"), std::string::npos);
  EXPECT_NE(xml.find("<maxTruePeak>-1.000000</maxTruePeak>"), std::string::npos);
  EXPECT_NE(xml.find("sampleRate=\"96000\""), std::string::npos);
  EXPECT_NE(xml.find("<audioObject audioObjectID=\"AO_100C\" audioObjectName=\"TopRearRight\""), std::string::npos);
  EXPECT_NE(xml.find("audioPackFormatName=\"Bed 7.1\""), std::string::npos);
  // With neither value usable the whole loudness element goes. One frame at 48 kHz lasts 0.0000208
  // s, which shows as .00002.
  admXml(xml, 6, 48000, 1, report(NAN, NAN), TagSet{});
  EXPECT_EQ(xml.find("loudnessMetadata"), std::string::npos);
  EXPECT_NE(xml.find("end=\"00:00:00.00002\""), std::string::npos);
}

TEST(WriteAdmBwf, Bw64AndRefusals) {
  const std::vector<uint8_t> wav = encoded(6, 10, kWavInt24);
  std::vector<uint8_t> out, riff;
  std::string error;
  ASSERT_TRUE(writeAdmBwf(wav, LoudnessReport{}, TagSet{}, riff, error));
  // A limit of 100 bytes forces the large-file form on a tiny file, so it can be tested without
  // gigabytes of audio.
  ASSERT_TRUE(writeAdmBwfWithLimit(wav, LoudnessReport{}, TagSet{}, out, error, 100));
  // ds64 stands at offset 12, where the RIFF form has JUNK, so switching forms must not change the
  // length or move a chunk.
  ASSERT_EQ(out.size(), riff.size());
  EXPECT_EQ(id(out, 0), "BW64");
  EXPECT_EQ(le32(out, 4), 0xFFFFFFFFu);
  EXPECT_EQ(id(out, 12), "ds64");
  // The ds64 fields are 64 bits wide and these checks read their low halves: the RIFF size, the
  // data size (6 * 3 * 10 = 180) and the frame count. The 32-bit size fields they replace hold
  // 0xFFFFFFFF.
  EXPECT_EQ(le32(out, 20), out.size() - 8);
  EXPECT_EQ(le32(out, 28), 180u);
  EXPECT_EQ(le32(out, 36), 10u);
  EXPECT_EQ(le32(out, 84 + 240 + 4), 0xFFFFFFFFu);

  // After the first row, each WAV departs from an accepted one in a single property, so the
  // message shows which check refused it. Mask 0x60F names six speakers, too few for eight
  // channels.
  const struct {
    std::vector<uint8_t> wav;
    std::string error;
  } cases[] = {
      {{1}, "not a WAV file"},
      {encoded(2, 10, kWavInt24), "an ADM BWF holds an immersive bed (5.1, 7.1 or 7.1.4): this mix has 2 channels"},
      {encoded(6, 10, kWavInt16), "an ADM BWF is written as 24-bit PCM"},
      {encoded(6, 10, kWavFloat32), "an ADM BWF is written as 24-bit PCM"},
      {encoded(6, 10, kWavInt24, 44100), "an ADM BWF is written at 48 or 96 kHz (this file is at 44100 Hz)"},
      {encoded(8, 10, kWavInt24, 48000, 0x60F), "the WAV's channel mask is not the bed's"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(writeAdmBwf(c.wav, LoudnessReport{}, TagSet{}, out, error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace zent::engine
