// The telemetry file, written by TelemetryFile and read back by the outside
// reader (telemetry_reader.py, from the file layout) and by the file's own
// readers.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/live/engine/telemetry_file.h"
#include "tests/engine/live/engine/telemetry_reader.h"

namespace zent::engine::live {
namespace {

using test::at;
using test::number;
using test::readWithPython;

// The engine side of the meter section, with its published counts.
struct Board {
  // The vectors hold the sources and tuners a test resizes and fills. Their sizes become the
  // published counts, so resizing one is enough to add an entry.
  std::vector<MeterSource> sources;
  std::vector<TunerTap> tuners;
  // All kSignalTaps taps exist from the start, whatever tapCount says. A test can fill any of
  // them, but only the first tapCount are handed to the file.
  std::unique_ptr<SignalTap[]> taps{new SignalTap[kSignalTaps]};
  int32_t tapCount = 0;
  // These four arrays carry the publishing state from one publish to the next, so they must live
  // as long as the board. They begin at zero, which matches a file that has had nothing published.
  uint64_t sourcesPublished[kMeterSources] = {};
  uint64_t tunersPublished[kTunerTaps] = {};
  uint64_t tapsPublished[kSignalTaps] = {};
  uint32_t tapConfigurations[kSignalTaps] = {};

  // The MeterLayout is built again on each call because resizing a vector may move its storage and
  // leave older pointers dangling. Pass true for `layout` when the set of sources, tuners or taps
  // is new, as on the first publish, and false when only records or samples were added. The 3 is
  // the generation that the reader finds in the meters section.
  void publish(TelemetryFile& file, bool layout) {
    MeterLayout m{sources.data(), static_cast<int32_t>(sources.size()), tuners.data(),
                  static_cast<int32_t>(tuners.size()), taps.get(), tapCount};
    file.publishMeters(m, 3, layout, sourcesPublished, tunersPublished, tapsPublished, tapConfigurations);
  }
};

// A record of source s numbered n: 3 values, the rest NaN.
void addRecord(MeterSource& source, double s) {
  // The slot is the record number modulo the records kept. With 8 kept, record 11 goes to slot 3
  // and replaces record 3.
  double* slot = source.slots[source.count % kMeterRecordsKept];
  for (int32_t v = 0; v < kMeterValues; ++v) slot[v] = std::nan("");
  // Record 11 of source 0 becomes 11.0, 11.25 and 11.5. Steps of a quarter are exact in binary, so
  // the tests can compare with EXPECT_EQ.
  for (int32_t v = 0; v < 3; ++v) slot[v] = s * 1000.0 + static_cast<double>(source.count) + 0.25 * v;
  // The count goes up after the slot is filled, so it is both the number of records written and
  // the number of the next one.
  ++source.count;
}

// Each test gets its own directory and a newly created file. `dir` is declared before `file`, so
// the file object is destroyed first, while its directory still exists.
class TelemetryFileTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can take an open file for
  // granted.
  void SetUp() override { ASSERT_TRUE(file.create(path(), error)) << error; }
  std::string path() const { return dir.path("telemetry.bin"); }
  zent::test::TempDir dir;
  TelemetryFile file;
  std::string error;
};

TEST_F(TelemetryFileTest, AFreshFileHasItsHeaderAndNothingElse) {
  const JsonValue f = readWithPython("telemetry", path());
  // The real size of the file and the size its header claims must agree. As literals, they make
  // this test fail when the size of the layout changes.
  EXPECT_EQ(number(f, {"fileSize"}), 10916928);
  EXPECT_EQ(at(f, {"magic"}).text, "ZENTTEL1");
  EXPECT_EQ(number(f, {"version"}), 6);
  EXPECT_EQ(number(f, {"size"}), 10916928);
  // A section counter of 0 means nothing was published there yet. The later tests see it go up by
  // 2 with each publish of the load section.
  for (const char* counter : {"load", "preview", "meters", "profile", "loudness"}) {
    EXPECT_EQ(number(f, {counter, "counter"}), 0) << counter;
  }
  EXPECT_EQ(number(f, {"heartbeat", "count"}), 0);
  EXPECT_EQ(number(f, {"loader", "flag"}), 0);

  LoadSnapshot load;
  EXPECT_FALSE(file.readLoad(load));
  uint32_t u = 0;
  uint64_t w = 0;
  float values[kProfileValues];
  double meter[kMeterValues];
  PreviewVoiceStatus voice;
  SourceLoaderStats stats;
  MeterSourceInfo source;
  bool on = true;
  float sample = 0.0f;
  // With nothing published, even index 0 must be refused, so a reader cannot mistake the zeros of
  // a new file for measurements.
  EXPECT_FALSE(file.readAnalyserEntry(0, u, values));
  EXPECT_FALSE(file.readPreviewVoice(0, voice));
  EXPECT_FALSE(file.readSessionInfo(stats));
  EXPECT_EQ(file.heartbeatCount(), 0u);
  EXPECT_FALSE(file.readMeterSource(0, source));
  EXPECT_FALSE(file.readMeterRecord(0, 0, meter));
  EXPECT_FALSE(file.readTunerSample(0, 0, sample));
  // Tap information is the exception: it can be read from a fresh file and gives configuration 0,
  // switched off. `on` starts as true above, so the false seen here must come from the call.
  EXPECT_TRUE(file.readTapInfo(0, u, on));
  EXPECT_EQ(u, 0u);
  EXPECT_FALSE(on);
  EXPECT_FALSE(file.readTapSample(0, 0, 0, 0, sample));
  EXPECT_FALSE(file.readProfileEntry(0, u, w, values));
  EXPECT_FALSE(file.readLoudnessEntry(0, u, w, values));
}

TEST_F(TelemetryFileTest, LoadSectionLandsAtItsOffsetsWithAtMost64Threads) {
  auto s = std::make_unique<LoadSnapshot>();
  // More threads than the file has room for. The file must hold 64, both in the stored count and
  // in the entries.
  s->threads = 80;
  s->blocks = 1001;
  s->dropouts = 2;
  s->late = 3;
  s->misses = 4;
  s->skipped = 5;
  s->load = 0.5;
  s->loadAvg = 0.25;
  s->loadPeak = 0.75;
  s->cpu = 0.125;
  // A negative position shows that the sign survives the trip through the file.
  s->position = -64;
  s->playing = 1;
  s->rate = 48000;
  s->block = 64;
  s->ahead = 4;
  s->timeNs = 123456789;
  // Each field grows at its own rate, so a swapped field or a wrong stride shows. Entry 63 becomes
  // 31.5, 15.75, 126 and 73.
  for (int32_t i = 0; i < kTelemetryThreads; ++i) s->threadLoads[i] = {0.5 * i, 0.25 * i, 2.0 * i, 10u + i};
  const float summary[16] = {0.5f, 0.25f, 0.1f, 0.2f, 0.9f, 0.8f, 0.4f, 0.3f,
                             1.5f, 1.25f, 1.1f, 1.2f, 1.9f, 1.8f, 1.4f, 1.3f};
  // The snapshot only points at the summary: two entries of 8 floats, one after the other. The
  // second entry starts at summary[8], which is 1.5.
  s->analysers = summary;
  s->analyserCount = 2;
  s->analyserStep = 2400;
  s->generation = 7;
  s->layout[0] = 12;
  s->layout[1] = 3;
  s->layout[2] = 1;
  s->layout[3] = 2;
  s->analyserSteps = 99;
  file.publishLoad(*s);

  const JsonValue f = readWithPython("telemetry", path());
  // One publish moves the counter by 2. It is odd while the section is being written and even
  // again once it is whole.
  EXPECT_EQ(number(f, {"load", "counter"}), 2);
  EXPECT_EQ(number(f, {"load", "threads"}), 64);
  const double expected[][2] = {{1001, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}};
  const char* names[] = {"blocks", "dropouts", "late", "misses", "skipped"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(number(f, {"load", names[i]}), expected[i][0]) << names[i];
  EXPECT_EQ(number(f, {"load", "load"}), 0.5);
  EXPECT_EQ(number(f, {"load", "loadAvg"}), 0.25);
  EXPECT_EQ(number(f, {"load", "loadPeak"}), 0.75);
  EXPECT_EQ(number(f, {"load", "cpu"}), 0.125);
  EXPECT_EQ(number(f, {"load", "position"}), -64);
  EXPECT_EQ(number(f, {"load", "playing"}), 1);
  EXPECT_EQ(number(f, {"load", "rate"}), 48000);
  EXPECT_EQ(number(f, {"load", "block"}), 64);
  EXPECT_EQ(number(f, {"load", "ahead"}), 4);
  EXPECT_EQ(number(f, {"load", "time"}), 123456789);
  const JsonValue& threads = at(f, {"load", "threadEntries"});
  ASSERT_EQ(threads.items.size(), 64u);
  EXPECT_EQ(threads.items[63].items[0].number, 31.5);
  EXPECT_EQ(threads.items[63].items[2].number, 126.0);
  EXPECT_EQ(threads.items[63].items[3].number, 73);
  EXPECT_EQ(number(f, {"analyser", "count"}), 2);
  EXPECT_EQ(number(f, {"analyser", "generation"}), 7);
  EXPECT_EQ(number(f, {"analyser", "steps"}), 99);
  EXPECT_EQ(number(f, {"analyser", "step"}), 2400);
  EXPECT_EQ(at(f, {"analyser", "layout"}).items[0].number, 12);
  EXPECT_EQ(at(f, {"analyser", "layout"}).items[3].number, 2);
  // The reader widens the stored float to a double, so the expected value has to be the float
  // 1.3f. The double 1.3 is a slightly different number and would not compare equal.
  EXPECT_EQ(at(f, {"analyser", "entries"}).items[1].items[7].number, 1.3f);

  LoadSnapshot back;
  ASSERT_TRUE(file.readLoad(back));
  EXPECT_EQ(back.threads, 64);
  // A snapshot read back carries no pointer to the analyser entries. They are fetched one at a
  // time with readAnalyserEntry.
  EXPECT_EQ(back.analysers, nullptr);
  EXPECT_EQ(back.threadLoads[10].nodes, 20u);
  uint32_t generation = 0;
  float values[8];
  ASSERT_TRUE(file.readAnalyserEntry(1, generation, values));
  EXPECT_EQ(values[0], 1.5f);
  // Two entries were published, so 1 is the last valid index and 2 is refused.
  EXPECT_FALSE(file.readAnalyserEntry(2, generation, values));

  // A later block without a new analyser block keeps the entries.
  s->analysers = nullptr;
  s->blocks = 1002;
  // The load fields are written again with a null analyser pointer. The counter moves on to 4
  // while the analyser count stays at 2.
  file.publishLoad(*s);
  const JsonValue g = readWithPython("telemetry", path());
  EXPECT_EQ(number(g, {"load", "counter"}), 4);
  EXPECT_EQ(number(g, {"analyser", "count"}), 2);
}

TEST_F(TelemetryFileTest, MeterRecordsKeepTheLastEightPerSource) {
  Board board;
  // The three sources differ in which key parts are negative. The file keeps the key as unsigned
  // 32-bit numbers, so -1 reads back as 4294967295, -2 as 4294967294.
  board.sources.resize(3);
  board.sources[0] = {};
  board.sources[0].track = 0;
  board.sources[0].insert = 1;
  board.sources[0].sub = -1;
  board.sources[1].track = 2;
  board.sources[1].insert = -2;
  board.sources[2].track = -1;
  board.sources[2].insert = -3;
  board.sources[2].sub = 1;
  addRecord(board.sources[0], 0);
  board.publish(file, true);
  // Source 0 now has 12 records, of which one was published. Of the 11 new ones its ring still
  // holds just the last 8, so the publish must skip the lost ones and give records 4 to 11.
  for (int i = 0; i < 11; ++i) addRecord(board.sources[0], 0);  // more than 8 since the last publish
  for (int i = 0; i < 3; ++i) addRecord(board.sources[1], 1);
  board.publish(file, false);

  const JsonValue f = readWithPython("telemetry", path());
  // Two publishes, but a counter of 2: only the one with a new layout moved it. Adding records
  // leaves it alone.
  EXPECT_EQ(number(f, {"meters", "counter"}), 2);
  EXPECT_EQ(number(f, {"meters", "generation"}), 3);
  EXPECT_EQ(number(f, {"meters", "sources"}), 3);
  EXPECT_EQ(number(f, {"meters", "values"}), 32);
  EXPECT_EQ(number(f, {"meters", "kept"}), 8);
  EXPECT_EQ(number(f, {"meters", "ring"}), 16384);
  const JsonValue& list = at(f, {"meters", "sourceList"});
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_EQ(list.items[0].members[0].value.items[2].number, 4294967295.0);  // the shell
  EXPECT_EQ(list.items[1].members[0].value.items[1].number, 4294967294.0);  // the input stage
  EXPECT_EQ(list.items[2].members[0].value.items[0].number, 4294967295.0);  // an output stage
  EXPECT_EQ(number(list.items[0], {"written"}), 12);
  const JsonValue& records = at(list.items[0], {"records"});
  ASSERT_EQ(records.items.size(), 8u);
  for (size_t k = 0; k < 8; ++k) {
    // The list runs from the oldest kept record to the newest. k = 0 is record 4 in slot 4, and k
    // = 4 is record 8, which has wrapped to slot 0.
    const double n = 4.0 + static_cast<double>(k);
    EXPECT_EQ(number(records.items[k], {"n"}), n);
    EXPECT_EQ(number(records.items[k], {"slot"}), std::fmod(n, 8.0));
    const JsonValue& values = at(records.items[k], {"values"});
    EXPECT_EQ(values.items[0].number, n);
    EXPECT_EQ(values.items[2].number, n + 0.5);
    // JSON has no NaN, so the outside reader gives null for a value that was not measured.
    EXPECT_EQ(values.items[3].kind, JsonValue::Null);  // NaN past the third value
    EXPECT_EQ(values.items[31].kind, JsonValue::Null);
  }
  EXPECT_EQ(at(list.items[1], {"records"}).items.size(), 3u);
  EXPECT_EQ(number(list.items[2], {"written"}), 0);

  double values[kMeterValues];
  EXPECT_FALSE(file.readMeterRecord(0, 3, values));  // overwritten
  // Record 11 is the newest of the 12 and sits in slot 3, where record 3 was. Asking for 3 must
  // fail rather than return the values of 11.
  ASSERT_TRUE(file.readMeterRecord(0, 11, values));
  EXPECT_EQ(values[1], 11.25);
  EXPECT_TRUE(std::isnan(values[3]));
  EXPECT_FALSE(file.readMeterRecord(0, 12, values));  // not written
  MeterSourceInfo info;
  ASSERT_TRUE(file.readMeterSource(1, info));
  EXPECT_EQ(info.written, 3u);
  // The insert of source 1 is -2, seen here as its unsigned 32-bit form.
  EXPECT_EQ(info.key[1], 0xFFFFFFFEu);
  EXPECT_FALSE(file.readMeterSource(3, info));

  // A new layout restarts every count.
  board.publish(file, true);
  EXPECT_EQ(number(readWithPython("telemetry", path()), {"meters", "counter"}), 4);
  // The records are still in the source's ring, so they are copied afresh after the restart and
  // record 11 can be read again.
  EXPECT_TRUE(file.readMeterRecord(0, 11, values));
}

TEST_F(TelemetryFileTest, TunerRingsCopyOnlyNewSamples) {
  Board board;
  board.tuners.resize(1);
  board.tuners[0].track = 4;
  board.tuners[0].insert = 2;
  LoadSnapshot load;
  // The block size reaches the file through the load section, so this is published before the
  // samples. The reader refuses samples within one block of the oldest end, as checked below.
  load.block = 64;
  file.publishLoad(load);
  for (uint64_t n = 0; n < 20000; ++n) {
    // Each sample holds its own number, so a value found at a wrong place gives itself away.
    // Numbers up to 20000 are exact in a float.
    board.tuners[0].ring[n % kTunerRing] = static_cast<float>(n);
  }
  board.tuners[0].written = 20000;
  board.publish(file, true);
  const JsonValue f = readWithPython("telemetry", path());
  EXPECT_EQ(number(f, {"meters", "tuners"}), 1);
  const JsonValue& tuner = at(f, {"meters", "tunerList"}).items.at(0);
  EXPECT_EQ(tuner.members[0].value.items[0].number, 4);
  EXPECT_EQ(number(tuner, {"written"}), 20000);
  const JsonValue& samples = at(tuner, {"samples"});
  const double first = number(tuner, {"first"});
  // Whatever sample the reader starts from, the rest must follow without a gap or a repeat, even
  // where the ring wraps.
  for (size_t i = 0; i < samples.items.size(); ++i) ASSERT_EQ(samples.items[i].number, first + i);
  float v = 0.0f;
  // With the 16384 samples that the meters section reports as the ring, the oldest one kept is
  // 3616. So 3615 is gone, 3626 is too near the point the writer overwrites next, 3680 is a full
  // block away and is accepted, and 20000 is not written yet.
  EXPECT_FALSE(file.readTunerSample(0, 20000 - kTunerRing - 1, v));  // overwritten
  EXPECT_FALSE(file.readTunerSample(0, 20000 - kTunerRing + 10, v));  // within one block of the writer
  ASSERT_TRUE(file.readTunerSample(0, 20000 - kTunerRing + 64, v));
  EXPECT_EQ(v, static_cast<float>(20000 - kTunerRing + 64));
  EXPECT_FALSE(file.readTunerSample(0, 20000, v));
}

TEST_F(TelemetryFileTest, ASignalTapThatMovesRestartsItsCount) {
  Board board;
  board.tapCount = 2;
  // Only the second tap is filled. The first stays empty, which shows below that the two do not
  // mix in the file.
  SignalTap& tap = board.taps[1];
  tap.on = true;
  tap.track = 1;
  tap.insert = 0;
  tap.configuration = 1;
  for (uint64_t n = 0; n < 100; ++n) {
    // The channel shows in the thousands: sample 50 of channel 3 is 3050 and sample 99 of channel
    // 2 is 2099.
    for (int32_t c = 0; c < kSignalTapChannels; ++c) tap.rings[c][n] = static_cast<float>(c * 1000 + n);
  }
  tap.written = 100;
  LoadSnapshot load;
  load.block = 10;
  file.publishLoad(load);
  board.publish(file, true);
  float v = 0.0f;
  // The arguments are tap, channel, sample number and the configuration the caller expects. The
  // read succeeds only if that configuration is still the current one.
  ASSERT_TRUE(file.readTapSample(1, 3, 50, 1, v));
  EXPECT_EQ(v, 3050.0f);
  JsonValue f = readWithPython("telemetry", path());
  const JsonValue& taps = at(f, {"taps"});
  EXPECT_EQ(number(taps.items[1], {"written"}), 100);
  EXPECT_EQ(number(taps.items[1], {"on"}), 1);
  EXPECT_EQ(at(taps.items[1], {"channels"}).items[2].items[99].number, 2099);
  EXPECT_EQ(number(taps.items[0], {"written"}), 0);

  // Moved: configuration 2, its capture starts again.
  tap.configuration = 2;
  tap.insert = 3;
  // The count falls from 100 to 0. The changed configuration is what tells publishMeters that this
  // is a new capture, since tapConfigurations still holds the old one.
  tap.written = 0;
  board.publish(file, false);
  f = readWithPython("telemetry", path());
  EXPECT_EQ(number(at(f, {"taps"}).items[1], {"written"}), 0);
  EXPECT_EQ(number(at(f, {"taps"}).items[1], {"configuration"}), 2);
  EXPECT_EQ(number(at(f, {"taps"}).items[1], {"insert"}), 3);
  EXPECT_FALSE(file.readTapSample(1, 3, 50, 1, v));  // the old configuration
  // Negative values tell the new capture from the old: sample 20 of channel 0 was 20 and is now
  // -20.
  for (uint64_t n = 0; n < 40; ++n) tap.rings[0][n] = -static_cast<float>(n);
  tap.written = 40;
  board.publish(file, false);
  // The same sample is refused under configuration 1 and given under 2, so a caller that has not
  // noticed the move never gets samples of the other place.
  EXPECT_FALSE(file.readTapSample(1, 0, 20, 1, v));
  ASSERT_TRUE(file.readTapSample(1, 0, 20, 2, v));
  EXPECT_EQ(v, -20.0f);
  uint32_t configuration = 0;
  bool on = false;
  ASSERT_TRUE(file.readTapInfo(1, configuration, on));
  EXPECT_EQ(configuration, 2u);
  EXPECT_TRUE(on);

  // Without the tap arrays the signal taps are skipped.
  tap.written = 80;
  MeterLayout m{nullptr, 0, nullptr, 0, board.taps.get(), 2};
  // The tap has 80 samples, but null published arrays leave its part of the file untouched, so the
  // count stays at 40.
  file.publishMeters(m, 3, false, board.sourcesPublished, board.tunersPublished, nullptr, nullptr);
  EXPECT_EQ(number(at(readWithPython("telemetry", path()), {"taps"}).items[1], {"written"}), 40);
}

TEST_F(TelemetryFileTest, LoudnessAndProfileClampTo1024Entries) {
  // 2000 entries of 3 floats, where value v of entry i is 3 * i + v. That is more than the 1024
  // entries the file holds.
  std::vector<float> loudness(3 * 2000);
  for (size_t i = 0; i < loudness.size(); ++i) loudness[i] = static_cast<float>(i);
  std::vector<float> profile(18 * 6);
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = 0.5f * static_cast<float>(i);
  LoadSnapshot s;
  s.generation = 5;
  s.loudness = loudness.data();
  // This is the index of the final entry and not a count, so 2000 entries give 1999. profileLast
  // below works the same way.
  s.loudnessLast = 1999;
  s.momentaryFrames = 19200;
  s.shortTermFrames = 144000;
  s.loudnessStep = 480;
  s.loudnessSteps = 77;
  s.profile = profile.data();
  s.profileLast = 5;  // 5 tracks and the rest of the engine
  s.profileBlocks = 38;
  s.profilePeriodNs = 1333333;
  s.profileNumber = 1;
  file.publishLoad(s);

  const JsonValue f = readWithPython("telemetry", path());
  EXPECT_EQ(number(f, {"loudness", "counter"}), 2);
  EXPECT_EQ(number(f, {"loudness", "last"}), 1023);
  EXPECT_EQ(number(f, {"loudness", "values"}), 3);
  EXPECT_EQ(number(f, {"loudness", "generation"}), 5);
  EXPECT_EQ(number(f, {"loudness", "steps"}), 77);
  EXPECT_EQ(number(f, {"loudness", "momentary"}), 19200);
  EXPECT_EQ(number(f, {"loudness", "shortTerm"}), 144000);
  EXPECT_EQ(number(f, {"loudness", "step"}), 480);
  const JsonValue& entries = at(f, {"loudness", "entries"});
  ASSERT_EQ(entries.items.size(), 1024u);
  // Entries 0 to 1022 keep their places. Entries 1023 to 1998 are dropped, and entry 1999 moves
  // into slot 1023, whose first value is therefore 5997.
  EXPECT_EQ(entries.items[1022].items[2].number, 3 * 1022 + 2);
  EXPECT_EQ(entries.items[1023].items[0].number, 3 * 1999);  // the final entry in the last slot
  EXPECT_EQ(entries.items[1023].items[2].number, 3 * 1999 + 2);

  EXPECT_EQ(number(f, {"profile", "last"}), 5);
  EXPECT_EQ(number(f, {"profile", "values"}), 18);
  EXPECT_EQ(number(f, {"profile", "blocks"}), 38);
  EXPECT_EQ(number(f, {"profile", "period"}), 1333333);
  EXPECT_EQ(number(f, {"profile", "number"}), 1);
  ASSERT_EQ(at(f, {"profile", "entries"}).items.size(), 6u);
  EXPECT_EQ(at(f, {"profile", "entries"}).items[5].items[17].number, 0.5 * (18 * 5 + 17));

  uint32_t last = 0;
  uint64_t steps = 0;
  float values[kProfileValues];
  ASSERT_TRUE(file.readLoudnessEntry(1023, last, steps, values));
  EXPECT_EQ(values[1], 3 * 1999 + 1);
  ASSERT_TRUE(file.readProfileEntry(5, last, steps, values));
  EXPECT_EQ(last, 5u);
  // Index 5 is the last profile entry, so 6 is refused although the section has room for more.
  EXPECT_FALSE(file.readProfileEntry(6, last, steps, values));
}

TEST_F(TelemetryFileTest, PreviewVoicesHeartbeatAndLoaderStatistics) {
  PreviewVoiceStatus voices[9];
  // Two voices more than the file keeps. Voice 6 is the last one that fits: id 106, state 6 % 5 =
  // 1, position 9.0, 46 periods and peak 0.75.
  for (uint32_t v = 0; v < 9; ++v) voices[v] = {100 + v, v % 5, 1.5 * v, 40u + v, 0.125f * static_cast<float>(v)};
  file.publishPreviewVoices(voices, 9);
  file.publishSessionValue(5555);
  // The second value replaces the first, while the count goes on to 2. A reader can tell from the
  // count that the engine is still publishing.
  file.publishSessionValue(6666);
  // The statistics are numbered 1 to 11 in member order, so the name at index i must read i + 1
  // and any two swapped fields show.
  SourceLoaderStats stats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  file.publishSessionInfo(stats);

  const JsonValue f = readWithPython("telemetry", path());
  EXPECT_EQ(number(f, {"preview", "count"}), 7);
  const JsonValue& list = at(f, {"preview", "voices"});
  ASSERT_EQ(list.items.size(), 7u);
  EXPECT_EQ(number(list.items[6], {"id"}), 106);
  EXPECT_EQ(number(list.items[6], {"state"}), 1);
  EXPECT_EQ(number(list.items[6], {"position"}), 9.0);
  EXPECT_EQ(number(list.items[6], {"periods"}), 46);
  EXPECT_EQ(number(list.items[6], {"peak"}), 0.75);
  EXPECT_EQ(number(list.items[6], {"zero"}), 0);
  EXPECT_EQ(number(f, {"heartbeat", "time"}), 6666);
  EXPECT_EQ(number(f, {"heartbeat", "count"}), 2);
  const char* names[] = {"missingFrames", "misses", "wholeBytes", "chunkBytes", "budgetBytes", "wholeSources",
                         "streamedSources", "chunksWaiting", "chunksLoaded", "bytesRead", "readNs"};
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(number(f, {"loader", names[i]}), static_cast<double>(i + 1)) << names[i];
  // The flag turns from 0 to 1 with the first statistics published. On a fresh file it is 0 and
  // readSessionInfo returns false.
  EXPECT_EQ(number(f, {"loader", "flag"}), 1);

  PreviewVoiceStatus back;
  ASSERT_TRUE(file.readPreviewVoice(3, back));
  EXPECT_EQ(back.id, 103u);
  EXPECT_FALSE(file.readPreviewVoice(7, back));
  SourceLoaderStats s;
  ASSERT_TRUE(file.readSessionInfo(s));
  EXPECT_EQ(s.readNs, 11u);
  EXPECT_EQ(file.heartbeatCount(), 2u);
}

TEST_F(TelemetryFileTest, AReaderGivesUpOnACounterThatStaysOdd) {
  LoadSnapshot s;
  s.blocks = 1;
  file.publishLoad(s);
  LoadSnapshot back;
  ASSERT_TRUE(file.readLoad(back));
  // Another process holds the load section half written.
  const int fd = ::open(path().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // MAP_SHARED makes the store below reach the file itself. A private mapping would change a copy
  // that the TelemetryFile never sees.
  void* m = ::mmap(nullptr, kTelemetryFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(m, MAP_FAILED);
  // The publish above left the counter at 2, so 3 looks like a write that has begun and not ended.
  // The counter of the load section is at offset 0x10.
  uint32_t odd = 3;
  std::memcpy(static_cast<uint8_t*>(m) + 0x10, &odd, 4);
  // No writer will ever make the counter even again, so the read has to return false after a
  // limited wait and not spin forever.
  EXPECT_FALSE(file.readLoad(back));
  ::munmap(m, kTelemetryFileBytes);
  ::close(fd);
}

TEST_F(TelemetryFileTest, ClosedFileAndCreateFailures) {
  file.close();
  EXPECT_FALSE(file.isOpen());
  LoadSnapshot s;
  s.blocks = 9;
  file.publishLoad(s);  // nothing, no crash
  file.publishSessionValue(1);
  EXPECT_FALSE(file.readLoad(s));
  EXPECT_EQ(file.heartbeatCount(), 0u);
  // Closing a file that is already closed must do nothing.
  file.close();
  // The directory "missing" was never made, so the file cannot be created in it. The error text
  // has to name the path.
  const std::string missing = dir.path("missing/telemetry.bin");
  EXPECT_FALSE(file.create(missing, error));
  EXPECT_EQ(error, "cannot make the telemetry file " + missing);

  // A second create starts from zero again.
  ASSERT_TRUE(file.create(path(), error)) << error;
  file.publishSessionValue(1);
  // The path now holds a file with one heartbeat. Creating it again must not carry that count
  // over.
  ASSERT_TRUE(file.create(path(), error)) << error;
  EXPECT_EQ(file.heartbeatCount(), 0u);
}

}  // namespace
}  // namespace zent::engine::live
