// The ALAC reader on files built packet by packet from verbatim elements
// written bit by bit, so every sample that must come out is known: channel
// order, partial frames, the element walk's refusals, cookie bounds, rates
// and the MP4 trim.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/decode/compressed_readers.h"
#include "engine/decode/open_by_content.h"
#include "tests/engine/decode/formats/codec_tools.h"
#include "tests/engine/decode/mp4/mp4_test_files.h"

namespace zent::engine::decode {
namespace {

using test::AlacElement;
using test::ByteVector;
using test::ReadOutcome;

std::vector<int32_t> constant(int32_t value, size_t frames) { return std::vector<int32_t>(frames, value); }

// A ramp that differs per channel, within 16 bits.
std::vector<int32_t> ramp(int channel, size_t frames, int32_t step = 37) {
  std::vector<int32_t> out(frames);
  // The default step suits short ramps only: at 4096 frames the last sample of channel 0 would be
  // 1000 + 4095 * 37 - 16000 = 136515, past 16 bits, so long ramps pass a step of 1.
  for (size_t i = 0; i < frames; ++i) out[i] = static_cast<int32_t>((channel + 1) * 1000 + static_cast<int32_t>(i) * step) - 16000;
  return out;
}

// Tag 0 is a single channel; the 5.1 test passes 3 to write the same one-channel element as an
// LFE.
AlacElement single(std::vector<int32_t> s, int tag = 0) { return AlacElement{tag, {std::move(s)}}; }
AlacElement pair(std::vector<int32_t> l, std::vector<int32_t> r) { return AlacElement{1, {std::move(l), std::move(r)}}; }

// A CAF of the packets with the configuration.
ByteVector alacCaf(const ByteVector& config, const std::vector<ByteVector>& packets, double rate = 44100,
                   uint32_t framesPerPacket = 16) {
  test::CafSpec s;
  s.rate = rate;
  // Must match the frame length inside the configuration; both default to 16 in these tests, and
  // the 4096-frame stream sets both.
  s.framesPerPacket = framesPerPacket;
  // Byte 9 of the configuration is its channel count, so container and cookie agree, and the
  // configuration needs at least ten bytes.
  s.channels = config[9];
  s.cookie = config;
  for (const ByteVector& p : packets) {
    s.sizes.push_back(static_cast<uint32_t>(p.size()));
    s.data.insert(s.data.end(), p.begin(), p.end());
  }
  return test::cafFile(s);
}

// An M4A of the packets: media timescale, duration and edits as given.
ByteVector alacM4a(const ByteVector& config, const std::vector<ByteVector>& packets, uint32_t timescale = 44100,
                   uint64_t duration = 0, std::vector<std::pair<uint64_t, uint64_t>> edits = {}) {
  test::TrackSpec t;
  t.codecBox = test::alacBox(config);
  t.timescale = timescale;
  t.duration = duration;
  t.edits = std::move(edits);
  ByteVector mdat;
  for (const ByteVector& p : packets) {
    t.sizes.push_back(static_cast<uint32_t>(p.size()));
    mdat.insert(mdat.end(), p.begin(), p.end());
  }
  // One packet to a chunk, so every packet needs an offset of its own, which is why the offsets
  // are worked out from all the sizes.
  t.stsc = {{1, 1, 1}};
  t.chunkOffsets = test::backToBack(t.sizes);
  return test::mp4File(mdat, test::moviePayload(1000, 0, {test::trackBox(t)}));
}

ReadOutcome read(const ByteVector& file) { return test::readImageWith(readMp4Bytes, file); }

// What each damaged file must give: the class alone, with no sentence, because the opening step
// words it. The format and codec are named even when the container itself is broken, and no
// samples of earlier packets may be left behind.
void expectDamaged(const ReadOutcome& r) {
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, kDamaged);
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.audio.channels.empty());
  EXPECT_EQ(r.info.format, "ALAC");
  EXPECT_EQ(r.info.codec, "Apple Lossless (ALAC)");
}

TEST(AlacReader, FivePointOneComesOutInWaveOrder) {
  // Elements C, L R, Ls Rs, LFE, each channel a constant of its own.
  const size_t n = 16;
  const ByteVector packet = test::alacPacket(
      16, {single(constant(300, n)), pair(constant(100, n), constant(200, n)), pair(constant(500, n), constant(600, n)),
           single(constant(400, n), 3)});
  const ReadOutcome r = read(alacCaf(test::alacConfig(16, 16, 6, 48000), {packet, packet}));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.audio.channels.size(), 6u);
  // The packet's first element (300) must land in channel 2 and its last, the LFE (400), in
  // channel 3. The packet is sent twice, so the 2 * n frames also show that a second packet is
  // appended in the same order.
  const float expected[6] = {100, 200, 300, 400, 500, 600};  // L R C LFE Ls Rs
  for (int c = 0; c < 6; ++c) {
    ASSERT_EQ(r.audio.channels[c].size(), 2 * n);
    EXPECT_EQ(r.audio.channels[c][5], expected[c] / 32768.0f) << "channel " << c;
  }
  EXPECT_EQ(r.audio.rate, 48000);
}

TEST(AlacReader, SamplesScaleByTheirBitDepth) {
  const size_t n = 16;
  struct Depth {
    int bits;
    int32_t value;
    double scale;  // the value's weight
  };
  // The lowest values, -32768 at 16 bits and -8388608 at 24, both come out as exactly -1. The
  // 32-bit value needs more digits than a float holds, so its expected result is the product in
  // double, rounded once by the cast.
  for (const Depth d : {Depth{16, -32768, 0x1p-15}, Depth{16, 12345, 0x1p-15}, Depth{24, -8388608, 0x1p-23},
                        Depth{24, 4567891, 0x1p-23}, Depth{20, 300001, 0x1p-19}, Depth{32, 1234567890, 0x1p-31}}) {
    const ByteVector packet = test::alacPacket(d.bits, {single(constant(d.value, n))});
    const ReadOutcome r = read(alacCaf(test::alacConfig(16, static_cast<uint8_t>(d.bits), 1, 44100), {packet}));
    ASSERT_TRUE(r.ok) << d.bits << " bits";
    ASSERT_EQ(r.audio.channels[0].size(), n);
    // 20-bit samples arrive left-aligned in 24 bits: value x 2^-19 = (value << 4) x 2^-23.
    EXPECT_EQ(r.audio.channels[0][3], static_cast<float>(d.value * d.scale)) << d.bits << " bits";
  }
}

TEST(AlacReader, APartialFinalPacketAddsItsFrames) {
  const ByteVector full = test::alacPacket(16, {pair(ramp(0, 16), ramp(1, 16))});
  // 100 % 16 + 4 is 8, half a frame length. The partial flag makes the element carry its own frame
  // count; without it the reader would take a full 16 frames.
  AlacElement last = pair(ramp(0, 100 % 16 + 4), ramp(1, 100 % 16 + 4));
  last.partial = true;
  const ByteVector tail = test::alacPacket(16, {last});
  const ReadOutcome r = read(alacCaf(test::alacConfig(16, 16, 2, 44100), {full, full, tail}));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.audio.channels[0].size(), 32u + 8u);
  // Frame 33 is index 1 of the tail, after two full packets of 16: 2000 + 37 - 16000 = -13963,
  // over 32768.
  EXPECT_EQ(r.audio.channels[1][33], static_cast<float>(ramp(1, 8)[1] / 32768.0));

  // The Part's figure: 100 frames in a 4096-frame stream.
  AlacElement hundred = single(ramp(0, 100));
  // The count of a partial element may be any size up to the frame length: 4096 + 100 gives the
  // 4196 frames expected below.
  hundred.partial = true;
  const ReadOutcome h = read(alacCaf(test::alacConfig(4096, 16, 1, 44100),
                                     {test::alacPacket(16, {single(ramp(0, 4096, 1))}), test::alacPacket(16, {hundred})},
                                     44100, 4096));
  ASSERT_TRUE(h.ok) << h.error;
  EXPECT_EQ(h.audio.channels[0].size(), 4196u);
}

TEST(AlacReader, FillAndDataStreamElementsBetweenChannelsAreSkipped) {
  AlacElement fill{6, {}};
  fill.payloadBytes = 3;
  AlacElement stream{4, {}};
  stream.payloadBytes = 5;
  // Both skipped elements stand between the two channels, so the walk has to step over exactly
  // their 3 and 5 payload bytes to find the next tag. It must also not count them as channels: the
  // 9 belongs in channel 1.
  const ByteVector packet = test::alacPacket(16, {single(constant(7, 16)), fill, stream, single(constant(9, 16))});
  const ReadOutcome r = read(alacCaf(test::alacConfig(16, 16, 2, 44100), {packet}));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.audio.channels[0][0], 7 / 32768.0f);
  EXPECT_EQ(r.audio.channels[1][0], 9 / 32768.0f);
}

// The packet is held as a function, so it is built when its test runs and not while the test
// tables are set up.
struct BadPacket {
  const char* name;
  std::function<ByteVector()> packet;
};

class AlacBadPackets : public ::testing::TestWithParam<BadPacket> {};

TEST_P(AlacBadPackets, AreDamaged) {
  const ByteVector good = test::alacPacket(16, {pair(ramp(0, 16), ramp(1, 16))});
  // A good packet goes first, so the refusal must also drop the samples already decoded from it.
  // The same pair is read from both containers, since each finds its packets through tables of its
  // own.
  expectDamaged(read(alacCaf(test::alacConfig(16, 16, 2, 44100), {good, GetParam().packet()})));
  expectDamaged(read(alacM4a(test::alacConfig(16, 16, 2, 44100), {good, GetParam().packet()})));
}

// The length must be below the packet's own, as resize would otherwise pad with zeros. In
// bits_run_out two channels of 16 frames at 16 bits need 64 bytes for the samples alone, so 36
// bytes cannot hold the second.
ByteVector cut(ByteVector p, size_t bytes) {
  p.resize(bytes);
  return p;
}

// The names become part of the gtest test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Elements, AlacBadPackets,
    ::testing::Values(
        BadPacket{"second_element_other_count",
                  [] {
                    // Each element is valid alone, with 10 and 12 frames; the packet is refused
                    // because all its channels must have the same number of frames.
                    AlacElement a = single(ramp(0, 10));
                    a.partial = true;
                    AlacElement b = single(ramp(1, 12));
                    b.partial = true;
                    return test::alacPacket(16, {a, b});
                  }},
        BadPacket{"bits_run_out", [] { return cut(test::alacPacket(16, {single(ramp(0, 16)), single(ramp(1, 16))}), 36); }},
        BadPacket{"end_before_all_channels", [] { return test::alacPacket(16, {single(ramp(0, 16))}); }},
        BadPacket{"channel_pair_past_the_count",
                  [] { return test::alacPacket(16, {single(ramp(0, 16)), pair(ramp(1, 16), ramp(2, 16))}); }},
        BadPacket{"unused_bits_set",
                  [] {
                    AlacElement e = pair(ramp(0, 16), ramp(1, 16));
                    // The samples stay valid; a single set bit in the header field that must be
                    // zero is enough for a refusal.
                    e.unused = 1;
                    return test::alacPacket(16, {e});
                  }},
        BadPacket{"shift_of_three",
                  [] {
                    AlacElement e = pair(ramp(0, 16), ramp(1, 16));
                    e.shift = 3;
                    return test::alacPacket(16, {e});
                  }},
        BadPacket{"shift_of_the_whole_depth",
                  [] {
                    AlacElement e = pair(ramp(0, 16), ramp(1, 16));
                    // The shift counts whole bytes kept apart from the coded samples: 2 * 8 = 16
                    // bits would leave nothing of a 16-bit sample to code.
                    e.shift = 2;
                    return test::alacPacket(16, {e});
                  }},
        BadPacket{"partial_count_zero",
                  [] {
                    AlacElement e = pair(ramp(0, 16), ramp(1, 16));
                    e.partial = true;
                    e.declaredFrames = 0x10000000;
                    return test::alacPacket(16, {e});
                  }},
        BadPacket{"partial_count_above_frame_length",
                  [] {
                    // The element really holds the 17 frames it declares, so the bits do not run
                    // out; only the limit of 16 frames set by the cookie refuses it.
                    AlacElement e = pair(ramp(0, 17), ramp(1, 17));
                    e.partial = true;
                    return test::alacPacket(16, {e});
                  }},
        BadPacket{"tag_two", [] { return test::alacPacket(16, {AlacElement{2, {}}, pair(ramp(0, 16), ramp(1, 16))}); }},
        BadPacket{"tag_five", [] { return test::alacPacket(16, {AlacElement{5, {}}, pair(ramp(0, 16), ramp(1, 16))}); }},
        BadPacket{"fill_past_the_end",
                  [] {
                    AlacElement fill{6, {}};
                    // The element announces 14 bytes but the whole packet is cut to 8, so skipping
                    // by the announced length would run past the end.
                    fill.payloadBytes = 14;
                    return cut(test::alacPacket(16, {fill}), 8);
                  }},
        BadPacket{"empty", [] { return ByteVector{}; }},
        BadPacket{"too_large", [] { return ByteVector(2 * 4 * 16 + 4097, 0); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCookie {
  const char* name;
  int offset;
  uint8_t value;
};

class AlacBadCookies : public ::testing::TestWithParam<BadCookie> {};

TEST_P(AlacBadCookies, AreDamaged) {
  ByteVector config = test::alacConfig(16, 16, 2, 44100);
  // One byte of a valid configuration is replaced and the packet stays as it was, so each case
  // tests a single cookie field. A negative offset would leave the configuration unchanged.
  if (GetParam().offset >= 0) config[static_cast<size_t>(GetParam().offset)] = GetParam().value;
  const ByteVector packet = test::alacPacket(16, {pair(ramp(0, 16), ramp(1, 16))});
  expectDamaged(read(alacM4a(config, {packet})));
}

// Offsets count into the big-endian cookie, whose first four bytes are the frame length, 16 here.
// A 2 at offset 1 makes it 0x00020010 = 131088, above 65536, and a 0 at offset 3 makes it zero.
INSTANTIATE_TEST_SUITE_P(Cookies, AlacBadCookies,
                         ::testing::Values(BadCookie{"frame_length_zero", 3, 0}, BadCookie{"frame_length_above_65536", 1, 2},
                                           BadCookie{"version_one", 4, 1}, BadCookie{"depth_18", 5, 18},
                                           BadCookie{"rice_limit_zero", 8, 0}, BadCookie{"rice_limit_32", 8, 32},
                                           BadCookie{"no_channels", 9, 0}, BadCookie{"nine_channels", 9, 9}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AlacReader, AShortOrMissingCookieIsDamaged) {
  ByteVector m4a = alacM4a(test::alacConfig(16, 16, 2, 44100), {test::alacPacket(16, {pair(ramp(0, 16), ramp(1, 16))})});
  test::TrackSpec t;
  // Twenty bytes are too few for the ALAC configuration, which takes 24, so the reader must check
  // the length before it reads any field.
  t.codecBox = test::fullBox("alac", 0, ByteVector(20, 1));
  t.sizes = {10};
  t.stsc = {{1, 1, 1}};
  t.chunkOffsets = {28};
  expectDamaged(read(test::mp4File(ByteVector(10, 0), test::moviePayload(1000, 0, {test::trackBox(t)}))));
  // Now the sample entry has no configuration box at all, which must end in the same refusal.
  t.codecBox.clear();
  expectDamaged(read(test::mp4File(ByteVector(10, 0), test::moviePayload(1000, 0, {test::trackBox(t)}))));
}

TEST(AlacReader, RatesFromTheCookieOrTheContainer) {
  const ByteVector packet = test::alacPacket(16, {single(ramp(0, 16))});
  // A cookie rate of 0 means the rate is not given there, so the media timescale stands in for it.
  const ReadOutcome fromTimescale = read(alacM4a(test::alacConfig(16, 16, 1, 0), {packet}, 44100));
  ASSERT_TRUE(fromTimescale.ok);
  EXPECT_EQ(fromTimescale.audio.rate, 44100);

  const ReadOutcome capped = read(alacM4a(test::alacConfig(16, 16, 1, 800000), {packet}, 44100));
  ASSERT_TRUE(capped.ok);
  // A rate above the limit comes back as 768001, one past the highest allowed, so it still fails
  // the range check of the opening step. That is why the sentence below names 768001 Hz and not
  // the 800000 of the cookie.
  EXPECT_EQ(capped.audio.rate, 768001);

  test::ScratchDir dir;
  test::writeBytes(dir.path("fast.m4a"), alacM4a(test::alacConfig(16, 16, 1, 800000), {packet}, 44100));
  DecodedAudio audio;
  DecodedFileInfo info;
  DecodeReason reason = kNone;
  std::string error;
  EXPECT_FALSE(decodeAudioFile(dir.path("fast.m4a"), audio, info, reason, error));
  EXPECT_EQ(reason, kUnsupported);
  EXPECT_EQ(error, "This file's sample rate (768001 Hz) is outside what Rero Rodadu reads (3 kHz to 768 kHz).");

  // In a CAF the fallback is the rate of the file header, a floating-point number, and 44100.4 has
  // to become a whole rate.
  const ReadOutcome fromCaf = read(alacCaf(test::alacConfig(16, 16, 1, 0), {packet}, 44100.4));
  ASSERT_TRUE(fromCaf.ok);
  EXPECT_EQ(fromCaf.audio.rate, 44100);
}

TEST(AlacReader, AnAacCafOrMp4IsNotAlac) {
  test::CafSpec s;
  s.format = "aac ";
  s.framesPerPacket = 1024;
  s.cookie = test::esDescriptor(0x40, {0x12, 0x10});
  s.sizes = {4};
  s.data = ByteVector(4, 0);
  // Called directly, this reader takes ALAC only and reports other audio as damaged, not as
  // unsupported.
  expectDamaged(read(test::cafFile(s)));
}

TEST(AlacReader, AnM4aIsCutToItsMediaDurationLessTheEditStart) {
  std::vector<ByteVector> packets;
  for (int i = 0; i < 4; ++i) packets.push_back(test::alacPacket(16, {single(ramp(i, 1024, 1))}));
  // The four packets hold 4096 frames, but the media duration is 1000 and the edit starts at frame
  // 2, so 998 are left and the first one out is index 2 of the first ramp. This trim counts
  // neither as gapless data nor as a file cut short.
  const ReadOutcome r = read(alacM4a(test::alacConfig(1024, 16, 1, 44100), packets, 44100, 1000, {{1000, 2}}));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.audio.channels[0].size(), 998u);
  EXPECT_EQ(r.audio.channels[0][0], static_cast<float>(ramp(0, 1024, 1)[2] / 32768.0));
  EXPECT_FALSE(r.info.gapless);
  EXPECT_FALSE(r.info.cutShort);
}

TEST(AlacReader, PacketsOutsideTheFileAreDamaged) {
  test::TrackSpec t;
  t.codecBox = test::alacBox(test::alacConfig(16, 16, 1, 44100));
  t.sizes = {40};
  t.stsc = {{1, 1, 1}};
  // An offset of 1 GiB in a file of a few hundred bytes: the packet's place must be checked
  // against the file's length before its bytes are read.
  t.chunkOffsets = {1u << 30};
  expectDamaged(read(test::mp4File(ByteVector(40, 0), test::moviePayload(1000, 0, {test::trackBox(t)}))));
}

// 2^24 packets of 65,536 frames declared; the first packet is broken. The
// reader must refuse it as damaged, not run out of memory reserving for
// the declared length first.
TEST(AlacReader, AForgedPacketCountReservesNothingItCannotFill) {
  test::TrackSpec t;
  t.codecBox = test::alacBox(test::alacConfig(65536, 32, 8, 44100));
  t.fixedSize = 100;
  // 2^24 packets of 2^16 frames are 2^40 frames; with 8 channels of 4-byte floats that would be
  // 2^45 bytes, or 32 TiB. The one fixed size keeps the file tiny, as no size has to be listed for
  // each packet.
  t.count = 16777216;
  t.stsc = {{1, 16777216, 1}};
  t.chunkOffsets = {28};
  const ReadOutcome r = read(test::mp4File(ByteVector(100, 0), test::moviePayload(1000, 0, {test::trackBox(t)})));
  expectDamaged(r);
}

TEST(AlacReader, MissingFilesAndBrokenTables) {
  // Only the reader that takes a path can meet a missing file, and it words that refusal itself,
  // unlike the damaged class.
  const ReadOutcome missing = test::readFileWith(readMp4File, "/nonexistent/file.m4a");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.reason, kMissingFile);
  EXPECT_EQ(missing.error, "The file could not be opened. /nonexistent/file.m4a: no such file or directory.");
  expectDamaged(read(test::mp4File({}, {})));
  // The text has the CAF mark but no chunk after its eight bytes, so there is neither a
  // description nor a packet to find.
  expectDamaged(read(test::text("caff0000")));
}

}  // namespace
}  // namespace zent::engine::decode
