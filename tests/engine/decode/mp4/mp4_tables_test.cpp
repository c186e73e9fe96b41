// MP4 sample tables, the movie-box loader and CAF packet tables, on files
// built box by box: every refusal sentence, in the order the tables are
// checked, and the layouts that must be read.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "engine/decode/caf_packet_table.h"
#include "engine/decode/mp4_boxes.h"
#include "engine/decode/mp4_sample_table.h"
#include "tests/engine/decode/mp4/mp4_test_files.h"
#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine::decode {
namespace {

using test::be;
using test::box;
using test::ByteVector;
using test::cat;
using test::TrackSpec;

// The valid starting point that each refusal case spoils in one place. All three packets lie in
// one chunk at 1000, so their offsets are 1000, 1100 and 1300. The codec and the timescale are
// left at the TrackSpec defaults, which the tests below read back as "alac" and 44100.
TrackSpec goodTrack() {
  TrackSpec t;
  t.codecBox = test::alacBox(test::alacConfig(4096, 16, 2, 44100));
  t.sizes = {100, 200, 300};
  t.stsc = {{1, 3, 1}};
  t.chunkOffsets = {1000};
  return t;
}

// Overwrites the 32-bit value `before` bytes ahead of the first `type` in the bytes.
void patchBefore(ByteVector& bytes, const char* type, int before, uint32_t value) {
  // The search compares raw bytes and knows nothing of box structure, so the first match in file
  // order wins. For "alac" that is the sample entry, which precedes the configuration box of the
  // same name inside it.
  for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
    if (std::memcmp(bytes.data() + i, type, 4) == 0) {
      const ByteVector v = be(value, 4);
      // With `before` = 4 the value lands on the box's size field. A negative `before` writes
      // behind the type: -8 skips the type and the version and flags, and reaches the entry count
      // of a table. The target must lie within the bytes.
      std::copy(v.begin(), v.end(), bytes.begin() + static_cast<ptrdiff_t>(i) - before);
      return;
    }
  }
  // FAIL returns from this function only; the calling test carries on with unpatched bytes but is
  // already marked as failed.
  FAIL() << "no " << type;
}

// Turns a box into one of unknown type while its size stays valid, so a reader can still step over
// it to the boxes behind. Only the first match changes, and a name that does not occur passes
// silently.
void rename(ByteVector& bytes, const char* from, const char* to) {
  for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
    if (std::memcmp(bytes.data() + i, from, 4) == 0) {
      std::memcpy(bytes.data() + i, to, 4);
      return;
    }
  }
}

// Bundles all that one read gives back, so a test can print the error when `ok` is not what it
// expects.
struct TableRead {
  bool ok;
  Mp4SampleTable table;
  std::string error;
};

TableRead readTable(const ByteVector& movie) {
  TableRead r;
  r.ok = readMp4SampleTable(movie.data(), movie.size(), r.table, r.error);
  return r;
}

ByteVector movieOf(const TrackSpec& track) { return test::moviePayload(1000, 0, {test::trackBox(track)}); }

// The movie is a function so that its bytes are built inside the running test, where a failed
// patch is charged to that case. `name` becomes part of the gtest name, so it must be unique and
// hold only letters, digits and underscores.
struct RefusalCase {
  const char* name;
  std::function<ByteVector()> movie;
  const char* sentence;
};

class SampleTableRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SampleTableRefusals, GiveTheFirstSentenceAndAnEmptyTable) {
  const TableRead r = readTable(GetParam().movie());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, GetParam().sentence);
  // A refused read must leave nothing half filled, even when the fault sits in the last table
  // checked.
  EXPECT_TRUE(r.table.codec.empty() && r.table.sizes.empty() && r.table.offsets.empty());
}

// For faults that a TrackSpec can express; faults in the bytes themselves go through patchBefore
// or renamedBox.
ByteVector mutated(const std::function<void(TrackSpec&)>& change) {
  TrackSpec t = goodTrack();
  change(t);
  return movieOf(t);
}

ByteVector renamedBox(const char* from) {
  ByteVector m = movieOf(goodTrack());
  rename(m, from, "xxxx");
  return m;
}

// Each case breaks one rule, unless its name joins two faults. A count of 16777217 is 2^24 + 1; a
// count of 4 over three stored sizes claims an entry that is not there; clearing a list writes a
// table whose count is 0; and {1, 2, 1} places two of the three packets in the only chunk, leaving
// one without a home.
INSTANTIATE_TEST_SUITE_P(
    Tables, SampleTableRefusals,
    ::testing::Values(
        RefusalCase{"only_video", [] { return mutated([](TrackSpec& t) { t.handler = "vide"; }); },
                    "the file has no audio track"},
        RefusalCase{"timescale_zero", [] { return mutated([](TrackSpec& t) { t.timescale = 0; }); },
                    "the audio track's media header is missing or broken"},
        RefusalCase{"timescale_zero_and_no_sizes",
                    [] {
                      // Two faults at once: the media header is checked before the sample sizes,
                      // so its sentence is the one reported.
                      return mutated([](TrackSpec& t) {
                        t.timescale = 0;
                        t.sizes.clear();
                      });
                    },
                    "the audio track's media header is missing or broken"},
        RefusalCase{"no_mdhd", [] { return renamedBox("mdhd"); }, "the audio track's media header is missing or broken"},
        RefusalCase{"no_stbl", [] { return renamedBox("stbl"); }, "the audio track's sample table is missing"},
        RefusalCase{"no_stsd", [] { return renamedBox("stsd"); }, "the audio track's sample table is missing"},
        RefusalCase{"no_stsz", [] { return renamedBox("stsz"); }, "the audio track's sample table is missing"},
        RefusalCase{"no_stsc", [] { return renamedBox("stsc"); }, "the audio track's sample table is missing"},
        RefusalCase{"no_chunk_offsets", [] { return renamedBox("stco"); }, "the audio track's chunk offsets are missing"},
        RefusalCase{"entry_runs_past_stsd",
                    [] {
                      ByteVector m = movieOf(goodTrack());
                      // The entry now claims about 2 GiB, far past the end of the stsd that holds
                      // it.
                      patchBefore(m, "alac", 4, 0x7FFFFFFF);
                      return m;
                    },
                    "the audio track has no sample description"},
        RefusalCase{"entry_below_its_header",
                    [] {
                      ByteVector m = movieOf(goodTrack());
                      // A box header alone takes 8 bytes, so a size of 4 cannot be valid.
                      patchBefore(m, "alac", 4, 4);
                      return m;
                    },
                    "the audio track has no sample description"},
        RefusalCase{"sample_count_zero", [] { return mutated([](TrackSpec& t) { t.count = 0, t.sizes.clear(), t.fixedSize = 9; }); },
                    "the audio track's sample sizes are broken"},
        RefusalCase{"sample_count_above_2_24",
                    [] { return mutated([](TrackSpec& t) { t.fixedSize = 10, t.count = 16777217; }); },
                    "the audio track's sample sizes are broken"},
        RefusalCase{"sizes_past_stsz", [] { return mutated([](TrackSpec& t) { t.count = 4; }); },
                    "the audio track's sample sizes are broken"},
        RefusalCase{"chunk_count_zero", [] { return mutated([](TrackSpec& t) { t.chunkOffsets.clear(); }); },
                    "the audio track's chunk offsets are broken"},
        RefusalCase{"chunk_count_past_stco",
                    [] {
                      ByteVector m = movieOf(goodTrack());
                      // The count sits 8 bytes behind the start of the type. It now promises two
                      // offsets where one is stored.
                      patchBefore(m, "stco", -8, 2);
                      return m;
                    },
                    "the audio track's chunk offsets are broken"},
        RefusalCase{"stsc_count_zero", [] { return mutated([](TrackSpec& t) { t.stsc.clear(); }); },
                    "the audio track's samples per chunk are broken"},
        RefusalCase{"stsc_first_chunk_zero", [] { return mutated([](TrackSpec& t) { t.stsc = {{0, 3, 1}}; }); },
                    "the audio track's samples per chunk are broken"},
        RefusalCase{"stsc_same_first_chunk_twice",
                    [] {
                      return mutated([](TrackSpec& t) {
                        // First chunks must rise strictly. The packets would add up, 2 in chunk 1
                        // and 2 in chunk 2, so only the order can be at fault.
                        t.stsc = {{1, 1, 1}, {1, 2, 1}};
                        t.chunkOffsets = {1000, 2000};
                      });
                    },
                    "the audio track's samples per chunk are broken"},
        RefusalCase{"stsc_past_last_chunk",
                    [] {
                      return mutated([](TrackSpec& t) {
                        // The second entry starts at chunk 3 while the file has one chunk.
                        t.stsc = {{1, 1, 1}, {3, 2, 1}};
                        t.chunkOffsets = {1000};
                      });
                    },
                    "the audio track's samples per chunk are broken"},
        RefusalCase{"zero_samples_per_chunk", [] { return mutated([](TrackSpec& t) { t.stsc = {{1, 0, 1}}; }); },
                    "the audio track's samples per chunk are broken"},
        RefusalCase{"fewer_packets_than_sizes", [] { return mutated([](TrackSpec& t) { t.stsc = {{1, 2, 1}}; }); },
                    "the audio track's chunks hold fewer packets than its sample sizes"}),
    [](const auto& info) { return std::string(info.param.name); });

// The video track comes first and has its own timescale of 90000, so reading 44100 shows that the
// values come from the track with the sound handler. The cookie is the bare 24-byte configuration,
// without the 12 bytes of header, version and flags that alacBox puts in front.
TEST(SampleTable, TheAudioTrackAfterAVideoTrack) {
  TrackSpec video = goodTrack();
  video.handler = "vide";
  video.codec = "avc1";
  video.timescale = 90000;
  const ByteVector movie = test::moviePayload(1000, 0, {test::trackBox(video), test::trackBox(goodTrack())});
  const TableRead r = readTable(movie);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.table.codec, "alac");
  EXPECT_EQ(r.table.timescale, 44100u);
  EXPECT_EQ(r.table.cookie, test::alacConfig(4096, 16, 2, 44100));
  EXPECT_EQ(r.table.sizes, (std::vector<uint32_t>{100, 200, 300}));
  EXPECT_EQ(r.table.offsets, (std::vector<uint64_t>{1000, 1100, 1300}));
}

// An stsc entry holds until the next one starts: chunks 1 and 2 take two packets each, chunks 3
// and 4 one each, 2 + 2 + 1 + 1 = 6. Within a chunk the packets lie back to back, so the second
// packet of chunk 2 starts at 200 + 12 = 212.
TEST(SampleTable, SixPacketsInFourChunksByTwoStscEntries) {
  TrackSpec t = goodTrack();
  t.sizes = {10, 11, 12, 13, 14, 15};
  t.stsc = {{1, 2, 1}, {3, 1, 1}};
  t.chunkOffsets = {100, 200, 300, 400};
  const TableRead r = readTable(movieOf(t));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.table.offsets, (std::vector<uint64_t>{100, 110, 200, 212, 300, 400}));
}

// With a fixed size trackBox writes no size list, so the reader has to fill in the three sizes
// itself and step by 1024 from the chunk's start at 1000.
TEST(SampleTable, AFixedSampleSizeGivesEveryPacketThatSize) {
  TrackSpec t = goodTrack();
  t.fixedSize = 1024;
  t.count = 3;
  t.sizes.clear();
  const TableRead r = readTable(movieOf(t));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.table.sizes, (std::vector<uint32_t>{1024, 1024, 1024}));
  EXPECT_EQ(r.table.offsets, (std::vector<uint64_t>{1000, 2024, 3048}));
}

TEST(SampleTable, Co64OnlyWithoutStco) {
  TrackSpec t = goodTrack();
  t.wideOffsets = true;
  // This offset needs more than 32 bits; cut to the low four bytes it would come back as
  // 0x3456789A.
  t.chunkOffsets = {0x123456789AULL};
  const TableRead wide = readTable(movieOf(t));
  ASSERT_TRUE(wide.ok) << wide.error;
  EXPECT_EQ(wide.table.offsets[0], 0x123456789AULL);

  // Both present: stco (placed after co64 here) is the one used.
  TrackSpec both = goodTrack();
  ByteVector narrow = test::trackBox(both);
  const ByteVector extraCo64 = test::fullBox("co64", 0, cat({be(1, 4), be(77777, 8)}));
  ByteVector stbl;
  for (size_t i = 0; i + 4 <= narrow.size(); ++i) {
    if (std::memcmp(narrow.data() + i, "stsd", 4) == 0) {
      // The match is on the type, so the box begins 4 bytes earlier, at its size field. The new
      // co64 goes in front of stsd and is therefore met before stco.
      narrow.insert(narrow.begin() + static_cast<ptrdiff_t>(i) - 4, extraCo64.begin(), extraCo64.end());
      break;
    }
  }
  // The insertion made all four containers longer than their size fields say. A size of 0 means up
  // to the end of the parent, which is exact here because each of the four is the last box in its
  // parent.
  for (const char* container : {"trak", "mdia", "minf", "stbl"}) patchBefore(narrow, container, 4, 0);  // runs to the end
  const TableRead r = readTable(test::moviePayload(1000, 0, {narrow}));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.table.offsets[0], 1000u);
}

// Description version 1 puts 16 more bytes in front of the child boxes and wraps the configuration
// in a wave box. The cookie must come out the same as from the plain layout.
TEST(SampleTable, QuickTimeEntryWithTheCookieInsideWave) {
  TrackSpec t = goodTrack();
  t.descriptionVersion = 1;
  const TableRead r = readTable(movieOf(t));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.table.cookie, test::alacConfig(4096, 16, 2, 44100));
}

TEST(SampleTable, AnMp4aEntryKeepsItsEsds) {
  TrackSpec t = goodTrack();
  t.codec = "mp4a";
  const ByteVector es = test::esDescriptor(0x40, {0x12, 0x10});
  t.codecBox = test::fullBox("esds", 0, es);
  const TableRead r = readTable(movieOf(t));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.table.codec, "mp4a");
  EXPECT_TRUE(r.table.cookie.empty());
  // Unlike the ALAC cookie, the esds payload keeps its four bytes of version and flags.
  EXPECT_EQ(r.table.esds, cat({be(0, 4), es}));
}

// readMoovPayload over whole files.
bool loadMovie(const ByteVector& file, ByteVector& payload) {
  // The input here is a whole file with its top-level boxes; the payload that comes out is the
  // inside of moov without its header, the form moviePayload builds.
  MemoryBytes source(file.data(), file.size());
  RangeReader reader(source);
  return readMoovPayload(reader, payload);
}

// Covers the special size values: 1 puts a 64-bit size behind the type, and 0 lets the box run to
// the end of the file. The same payload vector serves both reads, so the second must replace the
// first result and not add to it.
TEST(MovieBox, WideSizesAndRunToTheEnd) {
  const ByteVector ftyp = box("ftyp", test::text("M4A "));
  const ByteVector body = {1, 2, 3, 4, 5};
  ByteVector payload;
  ASSERT_TRUE(loadMovie(cat({ftyp, test::wideBox("moov", body)}), payload));
  EXPECT_EQ(payload, body);
  ASSERT_TRUE(loadMovie(cat({ftyp, be(0, 4), test::text("moov"), body}), payload));
  EXPECT_EQ(payload, body);
  // The box has 8 + 5 = 13 bytes, not 100.
  EXPECT_FALSE(loadMovie(cat({ftyp, be(100, 4), test::text("moov"), body}), payload));  // past the end
  EXPECT_FALSE(loadMovie(cat({ftyp, be(4, 4), test::text("moov"), body}), payload));    // below a header
}

// The limit counts the moov itself: behind 4095 fillers it is box 4096 and is found, behind 4096
// it would be box 4097 and is not reached. The fillers are empty 8-byte boxes.
TEST(MovieBox, At4096TopLevelBoxesTheWalkEnds) {
  const ByteVector filler = box("free", {});
  auto fileWith = [&](int boxesBefore) {
    ByteVector file;
    for (int i = 0; i < boxesBefore; ++i) file.insert(file.end(), filler.begin(), filler.end());
    return cat({file, box("moov", {9})});
  };
  ByteVector payload;
  EXPECT_TRUE(loadMovie(fileWith(4095), payload));
  EXPECT_FALSE(loadMovie(fileWith(4096), payload));
}

TEST(MovieBox, AMovieOver64MiBIsRefusedUnread) {
  // The size field covers the 8-byte header and a payload of 64 MiB + 1, one byte over the limit.
  // The source's length has room for all of it, so the refusal comes from the limit and not from a
  // box that runs past the end.
  ByteVector head = cat({box("ftyp", test::text("M4A ")), be(67108864 + 9, 4), test::text("moov")});
  test::HeaderThenZeros source(head, head.size() + 67108864 + 1);
  RangeReader reader(source);
  ByteVector payload;
  EXPECT_FALSE(readMoovPayload(reader, payload));
}

// CAF packet tables.
test::CafSpec goodCaf() {
  // The sizes add up to the data exactly, 5 + 128 + 7 = 140, so one byte less is already too
  // short. The 128 is the smallest size that takes two bytes in the packet table.
  test::CafSpec s;
  s.cookie = test::alacConfig(4096, 16, 2, 44100);
  s.sizes = {5, 128, 7};
  s.data = ByteVector(140, 0x11);
  s.validFrames = 12000;
  s.priming = 0;
  return s;
}

struct CafRead {
  bool ok;
  CafPacketTable table;
  std::string error;
};

// Source and reader live only for this call; the results are handed back by value.
CafRead readCaf(const ByteVector& file) {
  MemoryBytes source(file.data(), file.size());
  RangeReader reader(source);
  CafRead r;
  r.ok = readCafPacketTable(reader, r.table, r.error);
  return r;
}

struct CafRefusal {
  const char* name;
  std::function<ByteVector()> file;
  const char* sentence;
};

ByteVector cafWith(const std::function<void(test::CafSpec&)>& change) {
  test::CafSpec s = goodCaf();
  change(s);
  return test::cafFile(s);
}

// A packet table whose one size is the raw bytes given.
ByteVector cafWithRawSize(const ByteVector& raw) {
  // Starts from a single packet of size 1, whose entry is exactly one byte, so that one byte can
  // be swapped for the raw ones. This reaches encodings that cafVarint does not produce.
  ByteVector file = cafWith([](test::CafSpec& s) { s.sizes = {1}; });
  for (size_t i = 0; i + 4 <= file.size(); ++i) {
    if (std::memcmp(file.data() + i, "pakt", 4) == 0) {
      // Behind the type come the 8-byte chunk size and the table's 24-byte header, then the first
      // packet size.
      const size_t sizeAt = i + 4 + 8 + 24;
      file.erase(file.begin() + static_cast<ptrdiff_t>(sizeAt));
      file.insert(file.begin() + static_cast<ptrdiff_t>(sizeAt), raw.begin(), raw.end());
      // The chunk size has to follow the new length, or the chunks behind would be looked for at
      // the wrong place and another refusal would hide the intended one.
      const ByteVector length = be(24 + raw.size(), 8);
      std::copy(length.begin(), length.end(), file.begin() + static_cast<ptrdiff_t>(i) + 4);
      break;
    }
  }
  return file;
}

class CafRefusals : public ::testing::TestWithParam<CafRefusal> {};

// As with the MP4 tables, the sentence must be the expected one and no format or sizes may remain
// from a failed read.
TEST_P(CafRefusals, GiveTheirSentenceAndAnEmptyTable) {
  const CafRead r = readCaf(GetParam().file());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, GetParam().sentence);
  EXPECT_TRUE(r.table.format.empty() && r.table.sizes.empty());
}

// One sentence covers several faults, so these cases do not show which check refused the file.
constexpr const char* kCafMissing = "the CAF's description, packet table or audio is missing or broken";

// The size cases are worked to the byte: 0x81 has its continuation bit set but nothing follows,
// ten such bytes and a last one make an encoding of eleven, 16777216 is 2^24, 139 data bytes are
// one short of the sizes' sum, and a cookie of 23 bytes is one short of an ALAC configuration.
INSTANTIATE_TEST_SUITE_P(
    Tables, CafRefusals,
    ::testing::Values(
        CafRefusal{"not_caf", [] { return test::text("RIFF0000WAVE"); }, "not a CAF file"},
        CafRefusal{"pcm", [] { return cafWith([](test::CafSpec& s) { s.format = "lpcm"; }); },
                   "the CAF holds neither ALAC nor AAC"},
        CafRefusal{"fixed_packet_bytes", [] { return cafWith([](test::CafSpec& s) { s.bytesPerPacket = 4; }); }, kCafMissing},
        CafRefusal{"no_frames_per_packet", [] { return cafWith([](test::CafSpec& s) { s.framesPerPacket = 0; }); },
                   kCafMissing},
        CafRefusal{"no_channels", [] { return cafWith([](test::CafSpec& s) { s.channels = 0; }); }, kCafMissing},
        CafRefusal{"256_channels", [] { return cafWith([](test::CafSpec& s) { s.channels = 256; }); }, kCafMissing},
        CafRefusal{"rate_2999", [] { return cafWith([](test::CafSpec& s) { s.rate = 2999; }); }, kCafMissing},
        CafRefusal{"rate_768001", [] { return cafWith([](test::CafSpec& s) { s.rate = 768001; }); }, kCafMissing},
        CafRefusal{"no_cookie", [] { return cafWith([](test::CafSpec& s) { s.cookie.clear(); }); }, kCafMissing},
        CafRefusal{"no_data",
                   [] {
                     ByteVector f = test::cafFile(goodCaf());
                     // The chunk stays in place under another type, so the file's layout is intact
                     // and only the audio is missing.
                     rename(f, "data", "free");
                     return f;
                   },
                   kCafMissing},
        CafRefusal{"no_packets", [] { return cafWith([](test::CafSpec& s) { s.sizes.clear(); }); },
                   "the CAF's packet table is broken"},
        CafRefusal{"count_past_table",
                   [] {
                     ByteVector f = test::cafFile(goodCaf());
                     // The 64-bit packet count starts 12 bytes behind the start of the type; at 16
                     // lies its low half. It now claims four packets where three sizes are stored.
                     patchBefore(f, "pakt", -16, 4);
                     return f;
                   },
                   "the CAF's packet table is broken"},
        CafRefusal{"size_zero", [] { return cafWithRawSize({0x00}); }, "the CAF's packet table is broken"},
        CafRefusal{"size_2_24", [] { return cafWithRawSize(test::cafVarint(16777216)); },
                   "the CAF's packet table is broken"},
        CafRefusal{"eleven_byte_size",
                   [] { return cafWithRawSize({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}); },
                   "the CAF's packet table is broken"},
        CafRefusal{"size_cut_by_the_table", [] { return cafWithRawSize({0x81}); }, "the CAF's packet table is broken"},
        CafRefusal{"audio_short", [] { return cafWith([](test::CafSpec& s) { s.data.resize(139); }); },
                   "the CAF's audio is shorter than its packet table says"},
        CafRefusal{"cookie_short", [] { return cafWith([](test::CafSpec& s) { s.cookie.resize(23); }); },
                   "the CAF's ALAC configuration is broken"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CafTable, ReadsSizesOffsetsAndFrames) {
  // Checks the helper first: 128 = 1 * 128 + 0, hence 0x81 with the continuation bit, then 0x00.
  EXPECT_EQ(test::cafVarint(128), (ByteVector{0x81, 0x00}));
  test::CafSpec s = goodCaf();
  s.priming = 2112;
  s.validFrames = 441000;
  const ByteVector file = test::cafFile(s);
  const CafRead r = readCaf(file);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.table.format, "alac");
  EXPECT_EQ(r.table.sizes, (std::vector<uint32_t>{5, 128, 7}));
  EXPECT_EQ(r.table.dataBytes, 140u);
  // The data chunk opens with a 4-byte edit count that is not audio: the offset points behind it,
  // and dataBytes is 140 although the chunk's size is 144.
  EXPECT_EQ(r.table.dataOffset, file.size() - 140);
  EXPECT_EQ(r.table.validFrames, 441000);
  EXPECT_EQ(r.table.primingFrames, 2112);
  EXPECT_EQ(r.table.framesPerPacket, 4096u);
  EXPECT_EQ(r.table.channelsPerFrame, 2u);
  EXPECT_DOUBLE_EQ(r.table.sampleRate, 44100.0);
}

TEST(CafTable, ADataChunkOfSizeMinusOneRunsToTheEnd) {
  // Even without a stated size, the four bytes of the edit count are left out of dataBytes.
  const CafRead r = readCaf(cafWith([](test::CafSpec& s) { s.dataSize = -1; }));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.table.dataBytes, 140u);
}

TEST(CafTable, TheAlacCookieBehindFrmaAndAlacAtoms) {
  const ByteVector config = test::alacConfig(4096, 24, 6, 48000);
  // The configuration sits behind a 12-byte frma box and the 12 leading bytes of the alac box, and
  // eight zero bytes follow it. The reader must return only the 24 bytes between.
  const ByteVector wrapped = cat({box("frma", test::text("alac")), test::fullBox("alac", 0, config), be(0, 8)});
  const CafRead r = readCaf(cafWith([&](test::CafSpec& s) { s.cookie = wrapped; }));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.table.cookie, config);
}

TEST(CafTable, AnAacCookieIsKeptWhole) {
  const ByteVector es = test::esDescriptor(0x40, {0x12, 0x10});
  const CafRead r = readCaf(cafWith([&](test::CafSpec& s) {
    // The trailing space belongs to the four-character code; without it the fields behind would
    // shift by one byte.
    s.format = "aac ";
    s.framesPerPacket = 1024;
    s.cookie = es;
  }));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.table.cookie, es);
}

}  // namespace
}  // namespace zent::engine::decode
