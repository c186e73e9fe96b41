// The session's source slots: keys shared across generations, the graph
// rewritten to slot numbers, refusals, and slots given back on release.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundations/memory/memory_limit.h"
#include "engine/live/session/session.h"
#include "tests/engine/mix/wav_files.h"

namespace zent::engine::live {
namespace {

using test::SampleFormat;

// Fixture with a fresh Session for each test, whose slot tables the tests read and write directly.
// Files a and b match the graph's 48000 Hz, while c does not and serves for a refusal. Graphs go
// through admit(), which turns source numbers into slot numbers and takes a hold on each slot;
// releaseSources() gives the holds back.
class SourceSlotsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The vectors hold interleaved samples: 200 stereo values are 100 frames, as many as the 100
    // mono values of b.
    a = test::writeWav("slot-a", SampleFormat::I16, 48000, 2, std::vector<double>(200, 0.25));
    b = test::writeWav("slot-b", SampleFormat::I16, 48000, 1, std::vector<double>(100, 0.5));
    c = test::writeWav("slot-c", SampleFormat::I16, 44100, 1, std::vector<double>(100, 0.5));
  }

  static Graph graphOf(std::vector<std::string> files, std::vector<int32_t> folds = {}) {
    Graph g;
    g.rate = 48000;
    g.sources = std::move(files);
    g.folds = std::move(folds);
    g.tracks.resize(1);
    // Clip i plays source i, so after admission the clips' source numbers show which slot each
    // file was given.
    for (size_t i = 0; i < g.sources.size(); ++i) {
      Clip clip;
      clip.source = static_cast<int32_t>(i);
      clip.length = 10;
      g.tracks[0].clips.push_back(clip);
    }
    return g;
  }

  bool admit(Graph& g, std::vector<int32_t>& slots, std::vector<int32_t>& opened, std::string& error) {
    int32_t count = 0;
    const bool ok = session.admitSources(g, slots, opened, count, error);
    // Checked on refusals as well: the count has to match the list of opened slots even when
    // admission fails.
    EXPECT_EQ(count, static_cast<int32_t>(opened.size()));
    return ok;
  }

  Session session;
  std::string a, b, c;
};

TEST_F(SourceSlotsTest, OneFileWithOneFoldTakesOneSlot) {
  Graph g = graphOf({a, b, a, a, a}, {0, 0, 0, 1, 2});
  std::vector<int32_t> slots, opened;
  std::string error;
  ASSERT_TRUE(admit(g, slots, opened, error)) << error;
  // Source 2 is the same file and fold as source 0 and shares its slot, so five sources give four
  // slots, each listed once.
  EXPECT_EQ(slots, (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(opened, slots);
  std::vector<int32_t> clipSources;
  for (const Clip& clip : g.tracks[0].clips) clipSources.push_back(clip.source);
  EXPECT_EQ(clipSources, (std::vector<int32_t>{0, 1, 0, 2, 3}));
  // An unfolded source's key is its bare path. A fold adds the byte 0x1f and a text, so the same
  // file with another fold is a different key and gets its own slot.
  EXPECT_EQ(session.sourceKeys[2], a + "\x1f" "old:mono");
  EXPECT_EQ(session.sourceKeys[3], a + "\x1f" "old:stereo");
  // Slot 0 serves two sources of this graph but counts one user: a graph holds a slot once,
  // however often it names it.
  for (int32_t s : slots) EXPECT_EQ(session.sourceUsers[static_cast<size_t>(s)], 1);
  EXPECT_EQ(session.sources[1].channels, 1);
}

TEST_F(SourceSlotsTest, EverySourceReferenceOfTheGraphIsRewritten) {
  // Slot 0 already holds b, so a lands in slot 1.
  Graph first = graphOf({b});
  std::vector<int32_t> slots, opened;
  std::string error;
  ASSERT_TRUE(admit(first, slots, opened, error)) << error;
  // Here source 0 becomes slot 1 and source 1 becomes slot 0. A reference that was missed keeps
  // its old number, and one rewritten twice swaps back to it, so either mistake shows.
  Graph g = graphOf({a, b});
  g.reference.source = 0;
  g.tracks[0].instrument.samples.resize(1);
  g.tracks[0].instrument.samples[0].source = 1;
  g.tracks[0].slots.push_back(Slot{"s", 0, 0});
  ASSERT_TRUE(admit(g, slots, opened, error)) << error;
  EXPECT_EQ(g.tracks[0].clips[0].source, 1);
  EXPECT_EQ(g.tracks[0].clips[1].source, 0);
  EXPECT_EQ(g.reference.source, 1);
  EXPECT_EQ(g.tracks[0].instrument.samples[0].source, 0);
  EXPECT_EQ(g.tracks[0].slots[0].source, 1);
  // b was already in its slot, so a is the only file opened.
  EXPECT_EQ(opened, std::vector<int32_t>{1});
  EXPECT_EQ(session.sourceUsers[0], 2);
}

TEST_F(SourceSlotsTest, GenerationsShareSlotsAndReleaseOnlyTheirOwn) {
  Graph one = graphOf({a, b});
  Graph two = graphOf({b, a});
  std::vector<int32_t> slotsOne, slotsTwo, opened;
  std::string error;
  ASSERT_TRUE(admit(one, slotsOne, opened, error)) << error;
  ASSERT_TRUE(admit(two, slotsTwo, opened, error)) << error;
  // The vector still held the first admission's slots, so this also shows that admitSources clears
  // it.
  EXPECT_TRUE(opened.empty());  // nothing reopened
  EXPECT_EQ(session.sourceUsers[0], 2);
  EXPECT_EQ(session.sourceUsers[1], 2);
  Graph three = graphOf({b});
  std::vector<int32_t> slotsThree;
  ASSERT_TRUE(admit(three, slotsThree, opened, error)) << error;
  // Takes one user off each listed slot: a goes from 2 to 1 and b from 3 to 2.
  session.releaseSources(slotsOne);
  EXPECT_EQ(session.sourceUsers[0], 1);
  EXPECT_EQ(session.sourceUsers[1], 2);
  session.releaseSources(slotsTwo);
  EXPECT_EQ(session.sourceUsers[0], 0);  // only the first generations held a
  // At zero users the key, the index entry and the source itself are cleared together. A leftover
  // index entry would lead a later graph to an empty slot.
  EXPECT_TRUE(session.sourceKeys[0].empty());
  EXPECT_EQ(session.sources[0].rate, 0);
  EXPECT_EQ(session.sourceIndex.count(a), 0u);
  EXPECT_EQ(session.sourceUsers[1], 1);
  EXPECT_EQ(session.sources[1].rate, 48000);
  // The freed slot is the lowest free one again.
  Graph four = graphOf({a});
  std::vector<int32_t> slotsFour;
  ASSERT_TRUE(admit(four, slotsFour, opened, error)) << error;
  EXPECT_EQ(slotsFour, std::vector<int32_t>{0});
}

TEST_F(SourceSlotsTest, TheLastFreeSlotIsTakenAndTheNextSourceRefused) {
  // Marks slots 0 to 4094 as held without opening files, which leaves 4095 as the one free slot.
  for (size_t s = 0; s < 4095; ++s) {
    session.sourceUsers[s] = 1;
    session.sourceKeys[s] = "held " + std::to_string(s);
  }
  Graph g = graphOf({a, b});
  std::vector<int32_t> slots, opened;
  std::string error;
  EXPECT_FALSE(admit(g, slots, opened, error));
  EXPECT_EQ(error, "the session holds too many audio files");
  // a had been opened before b was refused. It keeps its key in the slot, but the refused graph
  // holds no user on it.
  EXPECT_EQ(session.sourceKeys[4095], a);
  EXPECT_EQ(session.sourceUsers[4095], 0);
  // A later admission naming a takes the slot by its key without reopening.
  Graph again = graphOf({a});
  ASSERT_TRUE(admit(again, slots, opened, error)) << error;
  EXPECT_EQ(slots, std::vector<int32_t>{4095});
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(session.sourceUsers[4095], 1);
}

TEST_F(SourceSlotsTest, RefusalsCarryTheirSentences) {
  struct Case {
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {c, c + " is at 44100 Hz, the graph at 48000 Hz"},
      {"/nonexistent/z.wav", "cannot open /nonexistent/z.wav: no such file or directory"},
  };
  // Both cases share one session: the second can start at slot 0 again because the first refusal
  // left it empty.
  for (const Case& k : cases) {
    Graph g = graphOf({k.file});
    std::vector<int32_t> slots, opened;
    std::string error;
    EXPECT_FALSE(admit(g, slots, opened, error));
    EXPECT_EQ(error, k.error);
    EXPECT_EQ(session.sources[0].rate, 0);  // the slot was given back
    EXPECT_TRUE(session.sourceKeys[0].empty());
  }
}

// Instrument samples must be held whole: their sum (a: 100 stereo frames,
// b: 100 mono, 1,200 bytes as floats) is weighed against the smaller of the
// machine's room and the process's before any is loaded; a sample a
// generation already holds needs nothing more.
TEST_F(SourceSlotsTest, SamplesThatMustBeWholeAreSummedFirst) {
  struct Case {
    const char* name;
    uint64_t machine, room;
    bool again;  // a second generation with the same samples
    const char* error;
  };
  // a takes 100 * 2 * 4 = 800 bytes and b 100 * 4 = 400. The third sample names a again and is not
  // added twice, so 1200 is enough and 1199 is not. In the message the need is rounded up to 1 MB
  // and the room down to 0.
  const Case cases[] = {
      {"both fit", 1200, 1200, false, nullptr},
      {"the machine is short", 1199, 1 << 20, false, "the graph's sources need 1 MB held whole; there are 0 MB"},
      {"the process is short", 1 << 20, 1199, false, "the graph's sources need 1 MB held whole; there are 0 MB"},
      {"held already", 1, 1, true, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Session own;
    Graph g = graphOf({a, b});
    g.tracks[0].instrument.samples.resize(3);
    g.tracks[0].instrument.samples[0].source = 0;
    g.tracks[0].instrument.samples[1].source = 1;
    g.tracks[0].instrument.samples[2].source = 0;
    Generation first, second;
    std::vector<int32_t> slots, opened;
    std::string error;
    int32_t count = 0;
    ASSERT_TRUE(own.admitSources(g, slots, opened, count, error)) << error;
    if (k.again) {
      // The first generation loads the samples while no override is set, so that the second finds
      // them resident.
      ASSERT_TRUE(own.registerSourceUses(first, g, opened, error)) << error;
      ASSERT_TRUE(own.loader.resident(0) && own.loader.resident(1));
      Graph h = graphOf({a, b});
      // These samples already carry slot numbers. They are also right as source numbers of h,
      // because a and b are its sources 0 and 1 and sit in slots 0 and 1.
      h.tracks[0].instrument.samples = g.tracks[0].instrument.samples;
      ASSERT_TRUE(own.admitSources(h, slots, opened, count, error)) << error;
      g = h;
    }
    // Set after admission, so that the limits apply to the registration alone.
    setMachineRoomOverride(k.machine);
    setMemoryRoomOverride(k.room);
    const bool ok = own.registerSourceUses(k.again ? second : first, g, opened, error);
    // Put back right after the call, before the checks, so that the next case opens its files with
    // the real room.
    setMachineRoomOverride(0);
    setMemoryRoomOverride(0);
    EXPECT_EQ(ok, k.error == nullptr);
    if (k.error) {
      EXPECT_EQ(error, k.error);
      // Either sample would fit in 1199 bytes by itself, but the sum is refused before one of them
      // is loaded.
      EXPECT_FALSE(own.loader.resident(0) || own.loader.resident(1));
    } else {
      // There is no wait here: registerSourceUses returns true once the samples are in memory.
      EXPECT_TRUE(own.loader.resident(0) && own.loader.resident(1));
    }
  }
}

TEST_F(SourceSlotsTest, AGraphWithoutSourcesStillTakesALoaderKey) {
  Generation first, second;
  Graph g = graphOf({});
  std::vector<int32_t> slots, opened;
  std::string error;
  ASSERT_TRUE(admit(g, slots, opened, error)) << error;
  EXPECT_TRUE(slots.empty());
  EXPECT_TRUE(session.registerSourceUses(first, g, opened, error));
  EXPECT_TRUE(session.registerSourceUses(second, g, opened, error));
  // Each registration takes the next number, starting at 1, even when it has no uses to hand over,
  // so two generations never share a key.
  EXPECT_EQ(first.loaderToken, 1);
  EXPECT_EQ(second.loaderToken, 2);
  EXPECT_EQ(session.loaderRequests, 2);
}

}  // namespace
}  // namespace zent::engine::live
