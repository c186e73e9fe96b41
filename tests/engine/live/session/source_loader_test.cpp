// The source loader over a slot vector of its own, with files written by the
// tests: budgets and whole loads, sample widths, folds, planning triggers,
// eviction around pinned chunks, the reader cap, late answers and waits.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "engine/foundations/memory/memory_limit.h"
#include "engine/live/session/source_loader.h"
#include "tests/engine/mix/wav_files.h"
#include "tests/support/waits.h"

namespace zent::engine::live {
namespace {

using test::SampleFormat;

using zent::test::waitUntil;

// A ramp that every format holds exactly enough to tell frames apart.
std::vector<double> ramp(int64_t frames, int32_t channels) {
  std::vector<double> v(static_cast<size_t>(frames * channels));
  for (int64_t i = 0; i < frames; ++i) {
    for (int32_t c = 0; c < channels; ++c) {
      // Seven is coprime to 2000, so a channel's values repeat only after 2000 frames, and the
      // right channel sits 3/1024 off the left. A chunk is 8192 frames, which is no multiple of
      // 2000, so audio taken from a neighbouring chunk shows as wrong values. Frame 0 on the left
      // is -1000/1024 + 1/65536. That last term is half a 16-bit step, so I16 has to round it
      // while I24 holds it exactly.
      v[static_cast<size_t>(i * channels + c)] = ((i * 7 + c * 3) % 2000 - 1000) / 1024.0 + 1.0 / 65536.0;
    }
  }
  return v;
}

// Fixture that drives one loader through a playhead held in atomics. The loader's thread calls the
// plan callback given in configure(), so a test moves the transport by storing to position,
// playing or looping and then waits on the loader's counters. Tests that need a fresh budget or
// fresh counters for each case build their own loader instead.
class SourceLoaderTest : public testing::Test {
 protected:
  // Slots run from 0 to 4095; a request for slot 4096 is refused with "no such slot".
  SourceLoaderTest() : sources(4096), loader(sources) {}

  // The budget is in bytes, and 0 makes files that hold frames stream unless they are marked
  // whole. The hook stays empty except in the late-answer test, where it sleeps to delay the
  // loader's answer.
  void configure(int64_t budget, std::function<void()> hook = {}) {
    loader.configure(budget, std::move(hook), [this](TransportPlan& plan) {
      plan.position = position.load();
      plan.playing = playing.load();
      plan.looping = looping.load();
      plan.loopStart = loopStart;
      plan.loopEnd = loopEnd;
      return true;
    });
  }

  // Frames [0, frames) of the slot against the file's own values.
  void expectFrames(int32_t slot, const std::vector<double>& file, int32_t channels, SampleFormat format,
                    int64_t frames) {
    std::vector<double> left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames));
    EXPECT_EQ(sources[static_cast<size_t>(slot)].read(0, static_cast<int32_t>(frames), left.data(), right.data()), 0);
    for (int64_t i = 0; i < frames; ++i) {
      const double l = test::quantised(format, file[static_cast<size_t>(i * channels)]);
      const double r = test::quantised(format, file[static_cast<size_t>(i * channels + channels - 1)]);
      ASSERT_EQ(left[static_cast<size_t>(i)], l) << "frame " << i;
      ASSERT_EQ(right[static_cast<size_t>(i)], r) << "frame " << i;
    }
  }

  // True once no chunk is pending and the plan has settled.
  bool settled() {
    // chunksWaiting is also 0 before the first plan is made, so without the check on passes() this
    // would be true too early.
    const LoaderStats s = loader.stats();
    return loader.passes() > 0 && s.chunksWaiting == 0;
  }

  // The loader is built over this vector, so the vector is declared first: it is constructed
  // before the loader and destroyed after it.
  std::vector<Source> sources;
  SourceLoader loader;
  std::atomic<int64_t> position{0};
  std::atomic<uint8_t> playing{0}, looping{0};
  int64_t loopStart = 0, loopEnd = 0;
};

struct BudgetCase {
  const char* name;
  int64_t budget;
  bool wantWhole;
  bool resident;
};

TEST_F(SourceLoaderTest, TheBudgetDecidesWhatLoadsWhole) {
  // The file takes 30000 frames * 2 channels * 4 bytes = 240,000 bytes as floats. A budget of
  // exactly that is enough and 239,999 is not. Marking a source whole overrides even a budget of
  // 0.
  const BudgetCase cases[] = {
      {"budget 0 streams", 0, false, false},
      {"budget 0 marked whole", 0, true, true},
      {"room for it", 1 << 20, false, true},
      {"one byte short", 30000 * 2 * 4 - 1, false, false},
      {"exactly its bytes", 30000 * 2 * 4, false, true},
  };
  const std::vector<double> file = ramp(30000, 2);
  const std::string path = test::writeWav("budget", SampleFormat::I16, 48000, 2, file);
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new loader for each case starts the chunk and source counters at zero, which the exact
    // counts below rely on.
    std::vector<Source> slots(4096);
    SourceLoader own(slots);
    own.configure(c.budget, {}, [](TransportPlan& plan) {
      plan = TransportPlan{};
      return true;
    });
    std::string error;
    ASSERT_TRUE(own.request(3, path, error, 0)) << error;
    if (c.wantWhole) {
      // The first call marks the source and returns true; the second finds it already marked and
      // returns false.
      EXPECT_TRUE(own.wantWhole(3));
      EXPECT_FALSE(own.wantWhole(3));
    }
    own.setUses(1, {ClipUse{3, 0, 30000, 0, 0.0, 0.0}});
    own.waitReady({3}, {}, 60000, 60000);
    if (c.resident) {
      EXPECT_TRUE(waitUntil([&] { return own.resident(3); }));
      EXPECT_NE(slots[3].data(), nullptr);
    } else {
      // 30000 frames at 8192 a chunk make 3.66, so four chunks. With the playhead at 0 they are
      // wanted together, and the count stops at 4.
      EXPECT_TRUE(waitUntil([&] { return own.stats().chunksWaiting == 0 && own.stats().chunksLoaded == 4; }));
      // That no whole load happens can only be seen by giving one the time to appear.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_FALSE(own.resident(3));
      EXPECT_EQ(slots[3].data(), nullptr);
      // The last chunk holds just 5424 frames of the file but is counted at full size: 4 * 2 *
      // 8192 * 4 = 262,144 bytes, more than the 240,000 of a whole load.
      EXPECT_EQ(own.stats().chunkBytes, 4 * 2 * 8192 * 4);
    }
    std::vector<double> left(30000), right(30000);
    // read() returns the number of frames it had to fill with silence, so 0 means that everything
    // was in memory. The call is the same for whole and streamed sources.
    EXPECT_EQ(slots[3].read(0, 30000, left.data(), right.data()), 0);
    for (int i = 0; i < 30000; i += 997) EXPECT_EQ(left[i], test::quantised(SampleFormat::I16, file[2 * i]));
    const LoaderStats s = own.stats();
    EXPECT_EQ(s.budgetBytes, c.budget);
    // The one source is counted either as whole or as streamed, never as both.
    EXPECT_EQ(s.wholeSources + s.streamedSources, 1u);
  }
}

// The room the process has left, read as a source is admitted, decides
// with the budget (here 1 GiB) what loads whole: two sources of 240,000
// bytes as floats, opened while the session holds whole loads off, then let
// go with what the session still has to make.
struct RoomCase {
  const char* name;
  // Bytes handed to the room override. "No room" is written as 1 because 0 switches the override
  // off.
  uint64_t room;
  // Bytes taken off the room before a source is weighed: 300000 - 60000 leaves exactly the 240,000
  // one source needs, and 60001 leaves 239,999.
  int64_t stillToMake;
  bool wanted;    // the first source is marked to load whole
  bool whole[2];  // each source ends held whole
};

// Restores the room the process reads when a case ends.
struct RoomOverride {
  // The override lasts beyond this object's scope unless it is reset, so the destructor puts it
  // back to 0 even when an ASSERT leaves the test early.
  explicit RoomOverride(uint64_t bytes) { setMemoryRoomOverride(bytes); }
  ~RoomOverride() { setMemoryRoomOverride(0); }
};

TEST_F(SourceLoaderTest, TheRoomLeftDecidesWhatLoadsWholeWhateverTheBudget) {
  // With 400,000 bytes the first source leaves 160,000, too few for the second. The budget of 1
  // GiB is far above both sources together, so it is the room that decides in these cases.
  const RoomCase cases[] = {
      {"room for both", 1 << 20, 0, false, {true, true}},
      {"room for one: the second streams", 400000, 0, false, {true, false}},
      {"exactly one beside what the session still makes", 300000, 60000, false, {true, false}},
      {"one byte short beside what the session still makes", 300000, 60001, false, {false, false}},
      {"no room at all", 1, 0, false, {false, false}},
      // Marked whole it is admitted, then the last look before its pages are
      // taken gives it up: it streams rather than filling memory that is not there.
      {"marked whole without room", 1, 0, true, {false, false}},
  };
  const std::vector<double> file = ramp(30000, 2);
  const std::string one = test::writeWav("room-one", SampleFormat::I16, 48000, 2, file);
  const std::string two = test::writeWav("room-two", SampleFormat::I16, 48000, 2, file);
  for (const RoomCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Source> slots(4096);
    SourceLoader own(slots);
    own.configure(int64_t{1} << 30, {}, [](TransportPlan& plan) {
      plan = TransportPlan{};
      return true;
    });
    // Set before the sources are requested, and lifted at the end of the case before the loader is
    // destroyed.
    RoomOverride room(c.room);
    // While held, sources stream even when they would fit, so waitReady below is satisfied by
    // chunks and wholeBytes stays 0.
    own.setStillToMake(SourceLoader::kHold);
    std::string error;
    // Slot 2 is requested before slot 1, yet the cases with room for one expect slot 1 to be held
    // whole: the order of requests does not decide who gets the room.
    ASSERT_TRUE(own.request(2, two, error, 0)) << error;
    ASSERT_TRUE(own.request(1, one, error, 0)) << error;
    own.setUses(1, {ClipUse{1, 0, 30000, 0, 0.0, 0.0}, ClipUse{2, 0, 30000, 0, 0.0, 0.0}});
    own.waitReady({1, 2}, {}, 60000, 60000);
    EXPECT_EQ(own.stats().wholeBytes, 0);  // held off
    // Slot 1 is listed twice but counted once, and slot 7 has no source and adds nothing, which
    // leaves 480,000 bytes.
    EXPECT_EQ(own.wholeBytesToLoad({1, 2, 1, 7}), 2 * 240000);
    if (c.wanted) {
      EXPECT_TRUE(own.wantWhole(1));
    }
    // Ends the hold. From here the sources are weighed against the room less this amount.
    own.setStillToMake(c.stillToMake);
    own.waitReady({1, 2}, {}, 60000, 60000);
    for (int32_t slot : {1, 2}) {
      if (c.whole[slot - 1]) {
        EXPECT_TRUE(waitUntil([&] { return own.resident(slot); })) << "slot " << slot;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(own.resident(slot)) << "slot " << slot;
      }
    }
    // No whole load is still under way: each source has been loaded, left to stream or given up.
    EXPECT_EQ(own.wholeBytesToRead(), 0);
    // Left to load: what streams, less a load given up, which holds nothing.
    const int64_t first = c.whole[0] || c.wanted ? 0 : 240000;
    // In the marked case slot 1 counts as 0 although it is not resident, so the sum is 240,000;
    // with no room and no mark it is 480,000.
    EXPECT_EQ(own.wholeBytesToLoad({1, 2}), first + (c.whole[1] ? 0 : 240000));
    std::vector<double> left(30000), right(30000);
    for (int32_t slot : {1, 2}) {
      // A source that streams must have its chunks in before the read, or read() would return
      // counted silence.
      EXPECT_TRUE(waitUntil([&] { return own.stats().chunksWaiting == 0; }));
      EXPECT_EQ(slots[static_cast<size_t>(slot)].read(0, 30000, left.data(), right.data()), 0);
      for (int i = 0; i < 30000; i += 997) EXPECT_EQ(left[i], test::quantised(SampleFormat::I16, file[2 * i]));
    }
  }
}

TEST(SourceLoaderBudget, TheDefaultIsAtMostTheRoomAtTheStart) {
  RoomOverride room(12345);
  EXPECT_EQ(defaultSourceBudget(), 12345);
  std::vector<Source> slots(4096);
  SourceLoader own(slots);
  // A negative budget asks for the default, which the override has brought down to 12345.
  own.configure(-1, {}, [](TransportPlan&) { return false; });
  EXPECT_EQ(own.stats().budgetBytes, 12345);
}

struct WidthCase {
  SampleFormat format;
  uint8_t kind;  // 1: held in doubles
};

TEST_F(SourceLoaderTest, SamplesAreHeldInDoublesOnlyWhenFloatsWouldLoseThem) {
  // A float has 24 significant bits, so 16-bit and 24-bit integers and floats fit without loss.
  // 32-bit integers and doubles may need more, so they are held in doubles.
  const WidthCase cases[] = {{SampleFormat::I16, 0}, {SampleFormat::I24, 0}, {SampleFormat::I32, 1},
                             {SampleFormat::F32, 0}, {SampleFormat::F64, 1}};
  const std::vector<double> file = ramp(20000, 2);
  // The first budget takes the whole load and the second the chunks; both paths must give the same
  // samples.
  for (int64_t budget : {int64_t{1} << 30, int64_t{0}}) {
    for (const WidthCase& c : cases) {
      SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(c.format) << " budget " << budget);
      std::vector<Source> slots(4096);
      SourceLoader own(slots);
      own.configure(budget, {}, [](TransportPlan& plan) {
        plan = TransportPlan{};
        return true;
      });
      const std::string path = test::writeWav("width", c.format, 48000, 2, file);
      std::string error;
      ASSERT_TRUE(own.request(0, path, error, 0)) << error;
      // The sample kind is known as soon as request() returns, before any audio has been waited
      // for.
      EXPECT_EQ(slots[0].sampleKind, c.kind);
      own.setUses(1, {ClipUse{0, 0, 20000, 0, 0.0, 0.0}});
      // 20000 frames at 8192 a chunk make three chunks.
      ASSERT_TRUE(waitUntil([&] { return budget == 0 ? own.stats().chunksLoaded == 3 : own.resident(0); }));
      std::vector<double> left(20000), right(20000);
      EXPECT_EQ(slots[0].read(0, 20000, left.data(), right.data()), 0);
      for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(left[i], test::quantised(c.format, file[2 * i]));
        ASSERT_EQ(right[i], test::quantised(c.format, file[2 * i + 1]));
      }
    }
  }
}

TEST_F(SourceLoaderTest, FilesOfThreeChannelsNeedAFold) {
  configure(1 << 30);
  // Unfolded, an I32 file is held in doubles, so the sample kind of 0 expected below comes from
  // the fold and not from the file's width.
  const std::string path = test::writeWav("three", SampleFormat::I32, 48000, 3, ramp(100, 3));
  std::string error;
  // The last argument is the fold: 0 keeps the file's channels, 1 gives one channel and 2 gives
  // two. A refused request leaves the slot's rate at 0, which marks it empty.
  EXPECT_FALSE(loader.request(0, path, error, 0));
  EXPECT_EQ(error, path + " has more than two channels");
  EXPECT_EQ(sources[0].rate, 0);
  ASSERT_TRUE(loader.request(1, path, error, 1)) << error;
  EXPECT_EQ(sources[1].channels, 1);
  EXPECT_EQ(sources[1].sampleKind, 0);  // folded audio is held in floats
  ASSERT_TRUE(loader.request(2, path, error, 2)) << error;
  EXPECT_EQ(sources[2].channels, 2);
  EXPECT_EQ(sources[2].sampleKind, 0);
  EXPECT_FALSE(loader.request(3, "/nonexistent/x.wav", error, 0));
  EXPECT_EQ(error, "cannot open /nonexistent/x.wav: no such file or directory");
  // The two numbers just outside the valid range of 0 to 4095.
  for (int32_t slot : {-1, 4096}) {
    EXPECT_FALSE(loader.request(slot, path, error, 0));
    EXPECT_EQ(error, "no such slot");
    EXPECT_FALSE(loader.wantWhole(slot));
  }
  EXPECT_FALSE(loader.wantWhole(7));  // no entry
}

TEST_F(SourceLoaderTest, AFileOfNoFramesBecomesResidentOnABudgetOfZero) {
  configure(0);
  const std::string path = test::writeWav("empty", SampleFormat::I16, 48000, 2, {});
  std::string error;
  ASSERT_TRUE(loader.request(5, path, error, 0)) << error;
  EXPECT_EQ(sources[5].frames, 0);
  // The file needs 0 bytes, which fits a budget of 0, so it is held whole and does not wait for
  // chunks that will never exist.
  EXPECT_TRUE(waitUntil([&] { return loader.resident(5); }));
  EXPECT_EQ(loader.stats().wholeSources, 1u);
}

struct MoveCase {
  const char* name;
  bool loop;
  int64_t from, to;
  bool replans;
};

TEST_F(SourceLoaderTest, OnlyBackwardMovesAndLongJumpsPlanAgain) {
  // The threshold is one chunk, 8192 frames forward. In the loop [0, 48000) the move from 47000 to
  // 1000 is 2000 frames forward round the wrap, so the plan stands. From 30000 to 20000 would be
  // 38000 that way, so it plans again.
  const MoveCase cases[] = {
      {"forward 8191", false, 100000, 108191, false},
      {"forward 8192", false, 100000, 108192, true},
      {"back 1", false, 100000, 99999, true},
      {"a loop's wrap", true, 47000, 1000, false},
      {"back inside a loop", true, 30000, 20000, true},
  };
  configure(0);
  const std::string path = test::writeWav("move", SampleFormat::I16, 48000, 1, ramp(1000, 1));
  std::string error;
  ASSERT_TRUE(loader.request(0, path, error, 0)) << error;
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    loopStart = 0;
    loopEnd = 48000;
    looping = c.loop ? 1 : 0;
    playing = 1;
    position = c.from;
    // Read before setUses, so that the wait below sees the pass which setUses causes.
    const uint64_t planned = loader.passes();
    loader.setUses(1, {});  // plans anew at `from`
    ASSERT_TRUE(waitUntil([&] { return loader.passes() > planned && settled(); }));
    // The move to `from` and the call to setUses may each cause a pass. The pause lets both
    // finish, so that `before` is not overtaken by a pass that belongs to the setup.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const uint64_t before = loader.passes();
    position = c.to;
    if (c.replans) {
      EXPECT_TRUE(waitUntil([&] { return loader.passes() > before; }));
    } else {
      // Several times longer than a pass should need, since a missing pass can only be shown by
      // waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      EXPECT_EQ(loader.passes(), before);
    }
  }
}

TEST_F(SourceLoaderTest, ChunksPinnedByAReaderSurviveEviction) {
  // At 8 kHz the window is [P - 8000, P + 16000) and a clip's head one chunk.
  configure(0);
  const std::vector<double> file = ramp(40000, 1);
  const std::string path = test::writeWav("pin", SampleFormat::F32, 8000, 1, file);
  std::string error;
  ASSERT_TRUE(loader.request(0, path, error, 0)) << error;
  // The window is [12000, 36000), which touches chunks 1 to 4. Chunk 0 is kept as the clip's head,
  // so all five load.
  position = 20000;
  loader.setUses(1, {ClipUse{0, 0, 40000, 0, 0.0, 0.0}});
  ASSERT_TRUE(waitUntil([&] { return settled() && loader.stats().chunksLoaded == 5; }));
  const SourceChunk* table = sources[0].chunks();
  // A loaded chunk's state is negative, and each reader adds one to kLoaded, so the sign still
  // says loaded while readers hold the chunk.
  auto loaded = [&](int c) { return table[c].state.load() < 0; };
  for (int c = 0; c < 5; ++c) EXPECT_TRUE(loaded(c)) << c;
  // A reader holds chunk 2 while the playhead leaves the clip.
  auto& pinned = const_cast<SourceChunk&>(table[2]).state;
  int32_t state = SourceChunk::kLoaded;
  // Succeeds only if the chunk is loaded and has no reader yet. It pins the chunk as a reader
  // would.
  ASSERT_TRUE(pinned.compare_exchange_strong(state, SourceChunk::kLoaded + 1));
  // Far past the clip's 40000 frames, so the window no longer covers a chunk of it.
  position = 1000000;
  ASSERT_TRUE(waitUntil([&] { return !loaded(1) && !loaded(3) && !loaded(4); }));
  EXPECT_TRUE(loaded(0));  // the clip's head stays
  EXPECT_TRUE(loaded(2));
  EXPECT_EQ(loader.stats().chunkBytes, 2 * 8192 * 4);
  pinned.fetch_sub(1);
  // The playhead is not moving, so a new set of uses asks for the pass that can evict chunk 2 now
  // that its reader has gone.
  loader.setUses(1, {ClipUse{0, 0, 40000, 0, 0.0, 0.0}});
  ASSERT_TRUE(waitUntil([&] { return !loaded(2); }));
  EXPECT_EQ(loader.stats().chunkBytes, 8192 * 4);
  std::vector<double> left(8192), right(8192);
  // Frames 16384 to 24575 are the evicted chunk 2. The one call counts as one miss and 8192
  // missing frames.
  EXPECT_EQ(sources[0].read(8192 * 2, 8192, left.data(), right.data()), 8192);  // silence, counted
  EXPECT_EQ(loader.stats().missingFrames, 8192u);
  EXPECT_EQ(loader.stats().misses, 1u);
}

TEST_F(SourceLoaderTest, ARequestNotAnsweredInTimeLeavesTheSlotEmpty) {
  configure(1 << 30, [] { std::this_thread::sleep_for(std::chrono::milliseconds(400)); });
  // Shorter than the hook's 400 ms, so request() gives up before the loader has answered.
  loader.answerWaitMs = 100;
  const std::string path = test::writeWav("late", SampleFormat::I16, 48000, 1, ramp(100, 1));
  std::string error;
  EXPECT_FALSE(loader.request(9, path, error, 0));
  EXPECT_EQ(error, path + " could not be read: the disk did not answer");
  // Waits until the late answer has come in. It must be dropped: the slot stays empty, no source
  // is counted and no reader is left open.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(sources[9].rate, 0);
  EXPECT_EQ(loader.stats().wholeSources + loader.stats().streamedSources, 0u);
  EXPECT_EQ(loader.openReaders(), 0);
}

TEST_F(SourceLoaderTest, RequestsAfterTheStopAreRefused) {
  configure(0);
  loader.stop();
  std::string error;
  // The file does not exist either, but the stop is checked first and gives the error.
  EXPECT_FALSE(loader.request(0, "x.wav", error, 0));
  EXPECT_EQ(error, "the session is stopping");
  EXPECT_LT(loader.waitReady({0}, {0}, 1000, 1000), 200.0);  // at once, well short of the limit
}

TEST_F(SourceLoaderTest, WaitsEndAtOnceWithNothingListedAndAtTheHardLimitForUnreadableChunks) {
  configure(0);
  EXPECT_LT(loader.waitReady({}, {}, 5000, 5000), 200.0);  // at once, well short of the limit
  const std::vector<double> file = ramp(30000, 1);
  const std::string path = test::writeWav("cut", SampleFormat::I16, 48000, 1, file);
  std::string error;
  // The request must come before the cut: the slot then expects 30000 frames whose chunks can no
  // longer be read.
  ASSERT_TRUE(loader.request(0, path, error, 0)) << error;
  std::filesystem::resize_file(path, 44);  // the header stays, the audio goes
  loader.setUses(1, {ClipUse{0, 0, 30000, 0, 0.0, 0.0}});
  // The wait passes the first limit of 100 because the chunks never arrive, and ends at the
  // second, 300. The upper bound of 2000 leaves slack for a slow machine.
  const double waited = loader.waitReady({0}, {}, 100, 300);
  EXPECT_GE(waited, 300.0);
  EXPECT_LT(waited, 2000.0);
}

// In a child: the soft and hard open-file limits lowered to 64, so the cap
// is 32. Returns 0 when 40 open sources never hold more than 32 readers.
int readersUnderALowLimit(const std::string& path) {
  rlimit limit{};
  // An unprivileged process cannot raise its hard limit again, so this must not run in the test
  // process itself. It comes before the loader is built so that the cap follows from it: 64 / 2 =
  // 32.
  limit.rlim_cur = limit.rlim_max = 64;
  // Each failing step returns its own number, so the child's exit status tells which one broke.
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  std::vector<Source> slots(4096);
  SourceLoader loader(slots);
  loader.configure(0, {}, {});
  if (loader.readerCap() != 32) return 3;
  std::string error;
  // From the 33rd source on, a reader must be closed to make room for the next, yet the request
  // still has to succeed.
  for (int32_t slot = 0; slot < 40; ++slot) {
    if (!loader.request(slot, path, error, 0)) return 4;
    if (loader.openReaders() > 32) return 5;
  }
  return loader.openReaders() == 32 ? 0 : 6;
}

TEST(SourceLoaderCap, ReadersStayWithinHalfTheOpenFileLimit) {
  // This style runs the test binary afresh for the child, which matters because the child starts a
  // loader thread of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = test::writeWav("cap", SampleFormat::I16, 48000, 1, ramp(100, 1));
  // _exit ends the child with the function's number and without running exit handlers.
  EXPECT_EXIT(_exit(readersUnderALowLimit(path)), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zent::engine::live
