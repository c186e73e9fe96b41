// The trace ring file, read back by the outside reader (telemetry_reader.py)
// and by TraceRing::read.

#include <gtest/gtest.h>

#include <string>

#include "engine/live/engine/trace_ring.h"
#include "shared/realtime/steady_clock.h"
#include "tests/engine/live/engine/telemetry_reader.h"

namespace zent::engine::live {
namespace {

using test::at;
using test::number;
using test::readWithPython;

// The tests write events into a memory-mapped trace ring in a temporary folder, then check them
// two ways: through TraceRing::read, and through a separate Python process that parses the same
// file. Events enter either straight through the ring's write or through traceEvent, which goes to
// whichever ring is current and filters by its level. The current ring is shared state outside the
// fixture, so a test has to set it before calling traceEvent. The file can be read while the ring
// is still open.
class TraceRingTest : public testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so a pointer to this test's ring never
  // carries over into the next test.
  void TearDown() override { setCurrentTraceRing(nullptr); }
  std::string path() const { return dir.path("trace.bin"); }
  zent::test::TempDir dir;
  TraceRing ring;
  std::string error;
};

TEST_F(TraceRingTest, AFreshRingReadsItsHeaderAndNoRecord) {
  // Taken before create, so the header's own clock reading cannot be earlier.
  const int64_t before = steadyNowNs();
  ASSERT_TRUE(ring.create(path(), 3, error)) << error;
  const JsonValue file = readWithPython("trace", path());
  // 4096 records of 48 bytes are 196608, which leaves 64 bytes for the header.
  EXPECT_EQ(number(file, {"fileSize"}), 196672);
  EXPECT_EQ(at(file, {"magic"}).text, "ZENTTRC1");
  EXPECT_EQ(number(file, {"version"}), 1);
  EXPECT_EQ(number(file, {"records"}), 4096);
  EXPECT_EQ(number(file, {"recordSize"}), 48);
  EXPECT_EQ(number(file, {"level"}), 3);
  // Zero stands for no event at all: the field holds the newest sequence plus one, so a first
  // event with sequence 0 would make it 1.
  EXPECT_EQ(number(file, {"latest"}), 0);
  EXPECT_EQ(number(file, {"written"}), 0);
  EXPECT_TRUE(at(file, {"reservedZero"}).boolean);
  // JSON numbers arrive as doubles, so the earlier reading is rounded the same way; rounding keeps
  // the order of the two.
  EXPECT_GE(number(file, {"steadyNs"}), static_cast<double>(before));
  EXPECT_GT(number(file, {"wallMs"}), 1.7e12);  // after 2023
  TraceRecord r;
  // A zero-filled slot must not pass for the event with sequence 0.
  EXPECT_FALSE(ring.read(0, r));
}

TEST_F(TraceRingTest, TheEventAfter4096OverwritesSlotZero) {
  ASSERT_TRUE(ring.create(path(), 4, error)) << error;
  // 4097 writes, one more than the ring holds. The loop index equals the sequence and is stored in
  // a, b and c, so each record shows which write made it.
  for (int64_t i = 0; i <= 4096; ++i) ring.write(2, 11, kTraceDeviceThread, i, -i, 0.5 * static_cast<double>(i));
  TraceRecord r;
  // Slot 0 now holds sequence 4096 (4096 mod 4096 = 0), so asking for sequence 0 is refused
  // instead of answered with the newer event.
  EXPECT_FALSE(ring.read(0, r));
  ASSERT_TRUE(ring.read(4096, r));
  EXPECT_EQ(r.a, 4096);
  EXPECT_FALSE(ring.read(4097, r));  // not written yet
  // Sequence 1 is the oldest event left.
  ASSERT_TRUE(ring.read(1, r));
  EXPECT_EQ(r.b, -1);

  const JsonValue file = readWithPython("trace", path());
  EXPECT_EQ(number(file, {"latest"}), 4097);
  // Counts the slots that hold an event, so it stops at 4096 while latest goes on to 4097.
  EXPECT_EQ(number(file, {"written"}), 4096);
  const JsonValue& events = at(file, {"events"});
  ASSERT_EQ(events.items.size(), 4096u);
  const JsonValue& newest = events.items.back();
  // The last event listed sits in the first slot: the reader lists by sequence, not by place in
  // the file.
  EXPECT_EQ(number(newest, {"slot"}), 0);
  EXPECT_EQ(number(newest, {"sequence"}), 4096);
  EXPECT_EQ(number(newest, {"code"}), 11);
  EXPECT_EQ(number(newest, {"level"}), 2);
  EXPECT_EQ(number(newest, {"origin"}), 1);
  EXPECT_EQ(number(newest, {"zero"}), 0);
  EXPECT_EQ(number(newest, {"a"}), 4096);
  EXPECT_EQ(number(newest, {"b"}), -4096);
  EXPECT_EQ(number(newest, {"c"}), 2048.0);
  EXPECT_EQ(number(events.items.front(), {"sequence"}), 1);
  // Equal times are allowed, as two writes can fall on the same clock reading.
  EXPECT_LE(number(events.items.front(), {"time"}), number(newest, {"time"}));
}

TEST_F(TraceRingTest, LevelsDecideWhatTraceEventWrites) {
  ASSERT_TRUE(ring.create(path(), 0, error)) << error;
  setCurrentTraceRing(&ring);
  // Level 1 is the most urgent, yet a ring at level 0 takes nothing from traceEvent.
  traceEvent(1, 10, kTraceDeviceThread, 1, 0, 0.0);
  EXPECT_EQ(ring.written(), 0u);
  // A level change is written whatever the level.
  ring.write(3, 4, kTraceControl, 0, 0, 0.0);
  EXPECT_EQ(ring.written(), 1u);

  // At level 2 the two events of level 2 pass and the two of level 3 are dropped, so the count
  // goes from 1 to 3.
  ring.setLevel(2);
  traceEvent(2, 10, kTraceDeviceThread, 1, 7, 0.0);  // dropout
  traceEvent(2, 11, kTraceDeviceThread, 5, 2000000, 1333333.0);  // late block
  traceEvent(3, 1, kTraceControl, 48000, 64, 4.0);  // start: info
  traceEvent(3, 2, kTraceControl, 100, 0, 0.0);     // stop: info
  EXPECT_EQ(ring.written(), 3u);

  // Levels above 4 are held at 4, in the ring and in the file's header.
  ring.setLevel(9);
  EXPECT_EQ(ring.level(), 4);
  const JsonValue file = readWithPython("trace", path());
  EXPECT_EQ(number(file, {"level"}), 4);
  const JsonValue& events = at(file, {"events"});
  ASSERT_EQ(events.items.size(), 3u);
  EXPECT_EQ(number(events.items[0], {"code"}), 4);
  EXPECT_EQ(number(events.items[0], {"origin"}), 3);
  EXPECT_EQ(number(events.items[1], {"code"}), 10);
  EXPECT_EQ(number(events.items[2], {"code"}), 11);
  EXPECT_EQ(number(events.items[2], {"c"}), 1333333.0);
}

TEST_F(TraceRingTest, CloseAndCreateStopBeingCurrentOnlyForTheirOwnRing) {
  TraceRing other;
  ASSERT_TRUE(ring.create(path(), 3, error)) << error;
  ASSERT_TRUE(other.create(dir.path("other.bin"), 3, error)) << error;
  setCurrentTraceRing(&ring);
  other.close();  // not the current one
  EXPECT_EQ(currentTraceRing(), &ring);
  ASSERT_TRUE(other.create(dir.path("other.bin"), 3, error)) << error;
  EXPECT_EQ(currentTraceRing(), &ring);

  // Closing the current ring also clears the current pointer, so later traceEvent calls cannot
  // reach a closed ring.
  ring.close();
  EXPECT_EQ(currentTraceRing(), nullptr);
  EXPECT_EQ(ring.level(), 0);
  EXPECT_FALSE(ring.isOpen());
  ring.write(1, 10, kTraceDeviceThread, 1, 1, 0.0);  // nothing on a closed ring
  TraceRecord r;
  EXPECT_FALSE(ring.read(0, r));
  // The file stays after the close, and its header then reads level 0.
  EXPECT_EQ(number(readWithPython("trace", path()), {"level"}), 0);
  ring.close();  // twice is fine

  ASSERT_TRUE(ring.create(path(), 3, error)) << error;
  setCurrentTraceRing(&ring);
  ASSERT_TRUE(ring.create(path(), 2, error)) << error;  // a new ring is not current until made so
  EXPECT_EQ(currentTraceRing(), nullptr);
  EXPECT_EQ(ring.written(), 0u);
}

// Create does not make missing parent folders, and a failed create leaves the ring closed.
TEST_F(TraceRingTest, CreateFailuresNameThePath) {
  const std::string missing = dir.path("no/such/folder/trace.bin");
  EXPECT_FALSE(ring.create(missing, 3, error));
  EXPECT_EQ(error, "cannot make the trace file " + missing);
  EXPECT_FALSE(ring.isOpen());
}

TEST(TraceLevelText, ExactWordsAndDigitsOnly) {
  const struct {
    const char* text;
    int level;  // -1 refused
  } cases[] = {{"off", 0},  {"0", 0},     {"error", 1}, {"1", 1},  {"warn", 2},   {"2", 2},  {"info", 3},
               {"3", 3},    {"debug", 4}, {"4", 4},     {"Info", -1}, {"5", -1}, {" info", -1}, {"", -1},
               {"03", -1},  {"warning", -1}};
  for (const auto& c : cases) {
    // 77 is no valid level, so finding it unchanged shows that a refused text leaves the output
    // alone.
    uint8_t level = 77;
    EXPECT_EQ(parseTraceLevel(c.text, level), c.level >= 0) << c.text;
    EXPECT_EQ(level, c.level >= 0 ? c.level : 77) << c.text;
  }
}

}  // namespace
}  // namespace zent::engine::live
