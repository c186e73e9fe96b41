// CAF to M4A remux: the header's layout read back by the tests' own box
// reader, and files made from header + packets that ffprobe accepts and
// that ffmpeg and our readers decode like the CAF they came from.
#include "engine/decode/m4a_remux.h"

#include <gtest/gtest.h>

#include "engine/decode/compressed_readers.h"
#include "shared/audio/byte_order.h"
#include "shared/json/json.h"
#include "tests/engine/decode/formats/codec_tools.h"
#include "tests/engine/decode/mp4/aac_test_files.h"
#include "tests/support/run_program.h"

namespace zent::engine::decode {
namespace {

using test::ByteVector;
using test::ScratchDir;

struct Remuxed {
  bool ok = false;
  M4aRemux remux;
  std::string error;
};

// wideData is the threshold for the 64-bit forms of the header. Passing 1 makes even a tiny CAF
// take them, so that branch can be tested without a file of several gigabytes. The result
// describes the packets by offset and length only; their bytes stay in caf.
Remuxed remux(const ByteVector& caf, uint64_t wideData = kM4aWideData) {
  MemoryBytes source(caf.data(), caf.size());
  RangeReader reader(source);
  Remuxed r;
  r.ok = remuxCafToM4a(reader, r.remux, r.error, wideData);
  return r;
}

// The M4A: the header, then the CAF's packet bytes unchanged.
ByteVector m4aOf(const ByteVector& caf, const M4aRemux& r) {
  // r must come from this same caf, as its offset and length are used as iterator bounds without a
  // check.
  ByteVector out = r.header;
  out.insert(out.end(), caf.begin() + static_cast<ptrdiff_t>(r.dataOffset),
             caf.begin() + static_cast<ptrdiff_t>(r.dataOffset + r.dataBytes));
  return out;
}

JsonValue boxFacts(const std::string& path) {
  const test::ProgramResult r =
      test::runProgram("/usr/bin/python3", {test::sourceDir() + "/tests/engine/decode/mp4/mp4_box_reader.py", path});
  JsonValue facts;
  std::string error;
  EXPECT_TRUE(parseJson(r.output.data(), r.output.size(), facts, error)) << r.errors;
  return facts;
}

double number(const JsonValue& v, const char* name) {
  const JsonValue* m = jsonMember(v, name);
  return m && m->kind == JsonValue::Number ? m->number : -1;
}

// The reference points into facts, so facts has to be a named value that outlives it.
const JsonValue& track(const JsonValue& facts) { return jsonMember(facts, "tracks")->items.at(0); }

// A box of the tree by its path of types.
const JsonValue* boxAt(const JsonValue& facts, std::vector<std::string> path) {
  // Each type in the path goes down one level, and the first box of that type wins, so a second
  // track can't be reached. A type that isn't found ends the walk with null; the pointer returned
  // otherwise belongs to facts.
  const JsonValue* level = jsonMember(facts, "boxes");
  const JsonValue* found = nullptr;
  for (const std::string& type : path) {
    found = nullptr;
    for (const JsonValue& b : level->items) {
      if (jsonMember(b, "type")->text == type) {
        found = &b;
        break;
      }
    }
    if (!found) return nullptr;
    level = jsonMember(*found, "children");
  }
  return found;
}

// 32-bit field of a box at `at` bytes after its header.
uint32_t field(const ByteVector& bytes, const JsonValue* box, size_t at) {
  // The box reader's offset is where the box starts and header is the size of its header, so `at`
  // counts from the payload, version and flags included. box must not be null.
  return bytes::be32(bytes.data() + static_cast<size_t>(number(*box, "offset") + number(*box, "header")) + at);
}

bool ffprobeAccepts(const std::string& path) {
  return test::runProgram("/usr/bin/ffprobe", {"-v", "error", "-show_streams", path}).exitStatus == 0;
}

// Each call overwrites the same s32.raw, but the bytes are returned, so two calls can stand in one
// comparison.
ByteVector ffmpegS32(const ScratchDir& dir, const std::string& path) {
  const std::string out = dir.path("s32.raw");
  EXPECT_TRUE(test::runTool("ffmpeg", {"-v", "error", "-y", "-i", path, "-f", "s32le", out}));
  return test::readBytes(out);
}

TEST(M4aRemux, AnAlacCafBecomesAnM4aThatDecodesLikeIt) {
  ScratchDir dir;
  // 40,000 frames: 10 packets of 4096, the last one partial.
  test::writeSourceWav(dir.path("src.wav"), test::makeSignal(44100, 2, 40000, 11), 24);
  ASSERT_TRUE(test::runTool("ffmpeg", {"-v", "error", "-y", "-i", dir.path("src.wav"), "-c:a", "alac", "-f", "caf",
                                       dir.path("a.caf")}));
  const ByteVector caf = test::readBytes(dir.path("a.caf"));
  // The second pass forces the 64-bit layout; the expectations that depend on it branch on wide ==
  // 1, and the rest must hold for both.
  for (const uint64_t wide : {kM4aWideData, uint64_t{1}}) {
    const Remuxed r = remux(caf, wide);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.remux.format, "alac");
    EXPECT_TRUE(r.remux.gapless.found);
    // -1 means that the CAF gave no length to keep, which is also why no edit is expected below.
    EXPECT_EQ(r.remux.gapless.length, -1);
    EXPECT_EQ(r.remux.gapless.packets, 10);
    EXPECT_EQ(r.remux.gapless.entryRate, 44100);
    const ByteVector m4a = m4aOf(caf, r.remux);
    test::writeBytes(dir.path("a.m4a"), m4a);
    ASSERT_TRUE(ffprobeAccepts(dir.path("a.m4a")));

    const JsonValue facts = boxFacts(dir.path("a.m4a"));
    EXPECT_EQ(number(facts, "movieTimescale"), 44100);
    // The header counts whole packets: 10 * 4096 = 40960, not the 40000 source frames. The real
    // length comes back in the decode, where the last packet yields only 3136 frames.
    EXPECT_EQ(number(facts, "movieDuration"), 40960);
    EXPECT_EQ(number(track(facts), "mediaTimescale"), 44100);
    EXPECT_EQ(number(track(facts), "mediaDuration"), 40960);
    // 20 bytes into a version 0 tkhd, after version and flags, two times, the track ID and a
    // reserved word, lies the duration.
    EXPECT_EQ(field(m4a, boxAt(facts, {"moov", "trak", "tkhd"}), 20), 40960u);
    EXPECT_EQ(jsonMember(track(facts), "sampleSizes")->items.size(), 10u);
    EXPECT_EQ(jsonMember(track(facts), "edits")->items.size(), 0u);
    EXPECT_EQ(jsonMember(track(facts), "entryType")->text, "alac");
    EXPECT_EQ(number(track(facts), "entrySampleSize"), 24);
    EXPECT_EQ(jsonMember(track(facts), "chunkOffsetBox")->text, wide == 1 ? "co64" : "stco");
    // The packets are appended straight after the header, so the first chunk has to start exactly
    // at the header's length.
    EXPECT_EQ(jsonMember(track(facts), "chunkOffsets")->items.at(0).number, static_cast<double>(r.remux.header.size()));
    const JsonValue* mdat = boxAt(facts, {"mdat"});
    ASSERT_NE(mdat, nullptr);
    // The wide form adds a 64-bit size after the usual size and type, 8 bytes more, and the box's
    // size includes its own header.
    EXPECT_EQ(number(*mdat, "header"), wide == 1 ? 16 : 8);
    EXPECT_EQ(number(*mdat, "size"), static_cast<double>(r.remux.dataBytes) + (wide == 1 ? 16 : 8));

    // 32-bit output holds the 24-bit samples without loss, so equal bytes mean equal decodes.
    EXPECT_EQ(ffmpegS32(dir, dir.path("a.m4a")), ffmpegS32(dir, dir.path("a.caf")));
    const test::ReadOutcome fromM4a = test::readFileWith(readMp4File, dir.path("a.m4a"));
    const test::ReadOutcome fromCaf = test::readFileWith(readMp4File, dir.path("a.caf"));
    ASSERT_TRUE(fromM4a.ok && fromCaf.ok) << fromM4a.error;
    EXPECT_EQ(fromM4a.audio.channels, fromCaf.audio.channels);
    EXPECT_EQ(fromM4a.audio.channels[0].size(), 40000u);
  }
}

TEST(M4aRemux, AnAacCafKeepsItsTrimInAnEditList) {
  ScratchDir dir;
  const size_t frames = 30000;
  test::writeSourceWav(dir.path("src.wav"), test::makeSignal(48000, 2, frames, 12), 16);
  ASSERT_TRUE(test::runTool("ffmpeg", {"-v", "error", "-y", "-i", dir.path("src.wav"), "-c:a", "aac", "-f", "adts",
                                       dir.path("a.aac")}));
  const ByteVector caf = test::aacCaf(test::readAdts(dir.path("a.aac")), static_cast<int64_t>(frames), 1024);
  test::writeBytes(dir.path("a.caf"), caf);
  const Remuxed r = remux(caf);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.remux.format, "aac ");
  EXPECT_EQ(r.remux.gapless.delay, 1024);
  EXPECT_EQ(r.remux.gapless.length, static_cast<int64_t>(frames));
  EXPECT_EQ(r.remux.gapless.timescale, 0);
  test::writeBytes(dir.path("a.m4a"), m4aOf(caf, r.remux));
  ASSERT_TRUE(ffprobeAccepts(dir.path("a.m4a")));
  const JsonValue facts = boxFacts(dir.path("a.m4a"));
  const JsonValue& edit = jsonMember(track(facts), "edits")->items.at(0);
  // A segment equal to the frame count shows that the movie clock runs at the sample rate, so the
  // trim is exact to the frame, without the millisecond rounding of ffmpeg's own files.
  EXPECT_EQ(edit.items[0].number, static_cast<double>(frames));
  EXPECT_EQ(edit.items[1].number, 1024);
  EXPECT_EQ(jsonMember(track(facts), "entryType")->text, "mp4a");
  EXPECT_EQ(number(track(facts), "entrySampleSize"), 16);

  const test::ReadOutcome fromM4a = test::readFileWith(readWithAudioToolbox, dir.path("a.m4a"));
  const test::ReadOutcome fromCaf = test::readFileWith(readWithAudioToolbox, dir.path("a.caf"));
  ASSERT_TRUE(fromM4a.ok && fromCaf.ok) << fromM4a.error << fromCaf.error;
  // Both containers hold the same packets and trim, so our two decodes must be identical; a
  // tolerance is used only against ffmpeg below.
  EXPECT_EQ(fromM4a.audio.channels, fromCaf.audio.channels);
  EXPECT_EQ(fromM4a.audio.channels[0].size(), frames);
  EXPECT_TRUE(fromM4a.info.gapless);
  EXPECT_EQ(fromM4a.info.delay, 1024);

  // ffmpeg skips the edit's priming too; it keeps the padding after our frames.
  ASSERT_TRUE(test::runTool("ffmpeg", {"-v", "error", "-y", "-i", dir.path("a.m4a"), "-f", "f32le", dir.path("ff.raw")}));
  std::vector<std::vector<float>> theirs = test::readRawFloats(dir.path("ff.raw"), 2);
  // Checked before the resize, which would otherwise pad a short reference with zeros.
  ASSERT_GE(theirs[0].size(), frames);
  for (auto& ch : theirs) ch.resize(frames);
  const test::Difference diff = test::compareChannels(fromM4a.audio.channels, theirs);
  EXPECT_TRUE(diff.sameShape);
  EXPECT_LE(diff.largest, 1e-6);
}

// A CAF of `packets` packets of 4 bytes each, without real audio.
ByteVector plainCaf(const char* format, double rate, uint32_t framesPerPacket, size_t packets, int64_t valid = 0,
                    uint32_t priming = 0) {
  test::CafSpec s;
  s.rate = rate;
  s.format = format;
  s.framesPerPacket = framesPerPacket;
  // Any format other than "alac" gets the AAC descriptor, so "aac " is the only other one that
  // makes sense here.
  s.cookie = std::string(format) == "alac" ? test::alacConfig(framesPerPacket, 16, 2, static_cast<uint32_t>(rate))
                                           : test::esDescriptor(0x40, {0x12, 0x10});
  // The sizes and the data must agree: `packets` entries of 4 need packets * 4 bytes. The bytes
  // are zeros, so these files serve for header checks, not for decoding.
  s.sizes.assign(packets, 4);
  s.data.assign(packets * 4, 0);
  s.validFrames = valid;
  s.priming = priming;
  return test::cafFile(s);
}

TEST(M4aRemux, LayoutFactsOfThePartsEdgeCases) {
  ScratchDir dir;
  // 433 packets hold 443392 frames, and 2112 + 441000 = 443112 fit inside them with 280 left as
  // padding.
  const Remuxed aac = remux(plainCaf("aac ", 44100, 1024, 433, 441000, 2112));
  ASSERT_TRUE(aac.ok);
  EXPECT_EQ(aac.remux.gapless.delay, 2112);
  EXPECT_EQ(aac.remux.gapless.length, 441000);
  EXPECT_EQ(aac.remux.gapless.timescale, 0);
  EXPECT_EQ(aac.remux.gapless.codec, "aac ");

  const Remuxed high = remux(plainCaf("alac", 96000, 4096, 3));
  ASSERT_TRUE(high.ok);
  // The header alone is enough here, as only its tables are read and no packet is decoded.
  test::writeBytes(dir.path("high.m4a"), high.remux.header);
  const JsonValue facts = boxFacts(dir.path("high.m4a"));
  EXPECT_EQ(number(facts, "movieTimescale"), 96000);
  EXPECT_EQ(number(track(facts), "mediaTimescale"), 96000);
  // The sample entry keeps its rate as 16.16 fixed point, which can't hold 96000, so 0 is written
  // and the timescales carry the rate.
  EXPECT_EQ(number(track(facts), "entryRate"), 0);

  // 3 packets of 2147483648 frames make 6442450944, more than 32 bits hold. The durations must
  // stop at 4294967295 rather than wrap round to 2147483648.
  const Remuxed huge = remux(plainCaf("alac", 44100, 0x80000000u, 3));
  ASSERT_TRUE(huge.ok);
  test::writeBytes(dir.path("huge.m4a"), huge.remux.header);
  const JsonValue hugeFacts = boxFacts(dir.path("huge.m4a"));
  EXPECT_EQ(number(hugeFacts, "movieDuration"), 4294967295.0);
  EXPECT_EQ(number(track(hugeFacts), "mediaDuration"), 4294967295.0);

  // The file has a cookie, a packet and data, so the format is what gets it refused. A refusal
  // must also leave the header empty, so that no half-built one can be used.
  test::CafSpec pcm;
  pcm.format = "lpcm";
  pcm.cookie = {1};
  pcm.sizes = {4};
  pcm.data = ByteVector(4, 0);
  const Remuxed refused = remux(test::cafFile(pcm));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "the CAF holds neither ALAC nor AAC");
  EXPECT_TRUE(refused.remux.header.empty());
}

}  // namespace
}  // namespace zent::engine::decode
