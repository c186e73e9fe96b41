// The preview queue with its loader thread, the test standing in for the
// device thread: it reads the commands the queue posts and hands buffer
// numbers back. Refusals, superseded loads, starts that wait for their
// load, failed loads, the buffer and play limits and a full ring.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/live/session/preview_queue.h"
#include "tests/engine/mix/wav_files.h"

namespace zent::engine::live {
namespace {

using test::SampleFormat;

// Runs a real queue with its loader thread but no device thread. The queue posts into the mixer's
// command ring, where posted() picks the commands up, and tests push buffer numbers into the
// release ring to say that a play has ended. Nothing is rendered, so a started play counts as
// active until the test releases it. The mixer is declared before the queue that refers to it, and
// so is also destroyed after it.
class PreviewQueueTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(queue.startLoader(48000, {})); }

  // Events until `count` have come (or 5 s have passed).
  std::vector<PreviewEvent> events(size_t count) {
    std::vector<PreviewEvent> all;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls because loads finish on another thread. One batch can bring more events than asked
    // for, and a timeout brings fewer, so callers check the size before they index.
    while (all.size() < count && std::chrono::steady_clock::now() < until) {
      for (PreviewEvent& e : queue.takeEvents()) all.push_back(std::move(e));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return all;
  }
  std::vector<PreviewCommand> posted() {
    // Reading also removes the commands, which makes room in the ring for later posts.
    std::vector<PreviewCommand> out;
    PreviewCommand c;
    while (mixer.commands.pop(c)) out.push_back(c);
    return out;
  }
  static std::string file(const std::string& name, int64_t frames, int32_t channels = 1, int32_t rate = 48000) {
    return test::writeWav(name, SampleFormat::I16, rate, channels,
                          std::vector<double>(static_cast<size_t>(frames * channels), 0.25));
  }
  // With an empty path the start depends on its key being loaded already; with a path the start
  // can bring its own load.
  static PreviewRequest request(int32_t voice, uint32_t id, const std::string& key, const std::string& path = {}) {
    PreviewRequest r;
    r.voice = voice;
    r.id = id;
    r.key = key;
    r.file = path;
    return r;
  }

  PreviewMixer mixer;
  PreviewQueue queue{mixer};
};

TEST_F(PreviewQueueTest, RefusalsCarryTheirSentences) {
  std::string error;
  EXPECT_FALSE(queue.load("", "a.wav", error));
  EXPECT_EQ(error, "a preview's load takes a key and a file");
  EXPECT_FALSE(queue.load("k", "", error));
  EXPECT_EQ(error, "a preview's load takes a key and a file");
  const struct {
    PreviewRequest request;
    std::string error;
  } starts[] = {
      {request(7, 1, "k"), "a preview's voice is 0 to 5"},
      {request(-1, 1, "k"), "a preview's voice is 0 to 5"},
      {request(0, 0, "k"), "a preview's start takes an id and a key"},
      {request(0, 1, ""), "a preview's start takes an id and a key"},
      {request(0, 1, "never"), "preview never is not loaded"},
  };
  for (const auto& s : starts) {
    EXPECT_FALSE(queue.start(s.request, error));
    EXPECT_EQ(error, s.error);
  }
  EXPECT_FALSE(queue.stop(7, 0, error, 0.0));
  EXPECT_EQ(error, "a preview's voice is 0 to 5");
  EXPECT_FALSE(queue.seek(6, 0, error));  // the strip does not seek
  EXPECT_EQ(error, "a preview's voice is 0 to 5");
  // A refused request must leave nothing in the ring, not even a hold.
  EXPECT_TRUE(posted().empty());
}

TEST_F(PreviewQueueTest, ALaterLoadOfTheKeySupersedesTheFirst) {
  PreviewMixer own;
  PreviewQueue held(own);
  std::atomic<bool> go{false};
  // The hook keeps the loader waiting until go is set, so all three loads are requested before the
  // first can finish. Without it the first file might load early and report an event of its own.
  ASSERT_TRUE(held.startLoader(48000, [&go] {
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  const std::string a = file("sup-a", 100), b = file("sup-b", 300);
  std::string error;
  ASSERT_TRUE(held.load("k", a, error));
  ASSERT_TRUE(held.load("k", a, error));  // on its way already
  ASSERT_TRUE(held.load("k", b, error));
  go = true;
  std::vector<PreviewEvent> got;
  for (int i = 0; i < 2000 && got.empty(); ++i) {
    got = held.takeEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Gives a superseded load time to report wrongly; the single event expected below would then
  // become two.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (PreviewEvent& e : held.takeEvents()) got.push_back(e);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].key, "k");
  ASSERT_TRUE(held.start(request(0, 5, "k"), error)) << error;
  PreviewCommand c;
  ASSERT_TRUE(own.commands.pop(c));
  // 300 frames identify the second file, since the first has only 100.
  EXPECT_EQ(c.frames, 300);
  // Loading the loaded file again answers at once.
  ASSERT_TRUE(held.load("k", b, error));
  // Read without polling: the file is already in memory, so the event is there as soon as load()
  // returns.
  ASSERT_EQ(held.takeEvents().size(), 1u);
}

TEST_F(PreviewQueueTest, AStartWaitsForItsLoadAndAFailedLoadReportsTheStart) {
  const std::string mono = file("wait", 480);
  std::string error;
  // The id is above INT32_MAX, so it would come back changed if it passed through a signed 32-bit
  // field.
  PreviewRequest r = request(2, 3000000000u, "w", mono);
  r.duck = true;
  r.from = 100;
  // 100 + 1000 reaches past the file's 480 frames, so the end is cut to 480. The loop start of 500
  // is cut to the same place, which leaves an empty loop, and the negative fade becomes 0.
  r.length = 1000;
  r.loopFrom = 500;
  r.loop = true;
  r.fade = -3;
  ASSERT_TRUE(queue.start(r, error)) << error;
  const std::vector<PreviewEvent> loaded = events(1);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(loaded[0].ok);
  // A load that succeeds reports id 0 even though a start was waiting for it; only a failure
  // carries the start's id.
  EXPECT_EQ(loaded[0].id, 0u);
  const std::vector<PreviewCommand> sent = posted();
  // The hold goes out while the file is still loading, so that the duck can begin early; the start
  // follows once the samples are there.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, kPreviewHold);
  EXPECT_EQ(sent[0].id, 3000000000u);
  EXPECT_TRUE(sent[0].duck);
  EXPECT_EQ(sent[1].type, kPreviewStart);
  EXPECT_EQ(sent[1].voice, 2);
  EXPECT_EQ(sent[1].id, 3000000000u);
  EXPECT_EQ(sent[1].right, sent[1].left);  // a mono file feeds both outputs
  EXPECT_EQ(sent[1].from, 100);
  EXPECT_EQ(sent[1].end, 480);
  EXPECT_EQ(sent[1].loopFrom, 480);
  EXPECT_FALSE(sent[1].loop);  // nothing left to loop
  EXPECT_EQ(sent[1].fade, 0);
  EXPECT_EQ(queue.activePlays(), 1);

  const std::string missing = "/nonexistent/p.wav";
  const std::string other = file("rate", 100, 1, 44100), wide = file("wide", 100, 3);
  const struct {
    std::string path;
    std::string error;
  } failures[] = {
      {missing, "cannot open " + missing + ": no such file or directory"},
      {other, "at another sample rate (44100 Hz, the session at 48000 Hz)"},
      {wide, "has more than two channels"},
  };
  uint32_t id = 4000000000u;
  for (const auto& f : failures) {
    // A new id also makes a new key, so no case can meet the state that an earlier failure left
    // behind.
    ++id;
    ASSERT_TRUE(queue.start(request(1, id, "bad" + std::to_string(id), f.path), error));
    const std::vector<PreviewEvent> failed = events(1);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_FALSE(failed[0].ok);
    EXPECT_EQ(failed[0].id, id);
    EXPECT_EQ(failed[0].error, f.error);
    const std::vector<PreviewCommand> held = posted();
    ASSERT_EQ(held.size(), 2u);
    // The hold already sent has to be undone, or the voice would wait and duck for a play that
    // cannot come. The stop names the same id, so it does not touch another play.
    EXPECT_EQ(held[1].type, kPreviewStop);
    EXPECT_EQ(held[1].id, id);
    EXPECT_EQ(held[1].fade, 0);
  }
  // A failed load no start waited for reports id 0.
  ASSERT_TRUE(queue.load("lone", missing, error));
  const std::vector<PreviewEvent> lone = events(1);
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0].id, 0u);
}

TEST_F(PreviewQueueTest, TheMemoryLimitRefusesLongFilesBeforeReadingThem) {
  PreviewMixer own;
  // The limit is in bytes of decoded samples at four bytes each: 400 stereo frames need 3200 and
  // are refused outright, while 500 mono frames need 2000 and fit.
  PreviewQueue small(own, 3000);
  ASSERT_TRUE(small.startLoader(48000, {}));
  std::string error;
  // Does the fixture's polling for this test's own queue, but returns with the first batch. It
  // comes back empty after 5000 tries.
  auto next = [&small] {
    std::vector<PreviewEvent> got;
    for (int i = 0; i < 5000 && got.empty(); ++i) {
      got = small.takeEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
  };
  ASSERT_TRUE(small.load("long", file("long", 400, 2), error));  // 3200 bytes
  std::vector<PreviewEvent> got = next();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, "too long to preview");
  ASSERT_TRUE(small.load("a", file("fits-a", 500), error));  // 2000 bytes
  ASSERT_EQ(next().size(), 1u);
  ASSERT_TRUE(small.start(request(0, 1, "a"), error)) << error;
  // Together the two files need 4000 bytes, and the first cannot be dropped while its play is
  // active. That gives the second error text, which tells a passing shortage from a file that can
  // never fit.
  ASSERT_TRUE(small.load("b", file("fits-b", 500), error));
  got = next();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, "too long to preview while other previews play");
  // Number 0 is the first file's buffer; the refused long file did not use up a number.
  int32_t b = 0;
  ASSERT_TRUE(own.releases.push(b));  // the play ends: a may go
  ASSERT_TRUE(small.load("b", file("fits-b", 500), error));
  got = next();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ok);
}

TEST_F(PreviewQueueTest, SixteenBuffersPlayingRefuseTheSeventeenth) {
  std::string error;
  for (int k = 0; k < 16; ++k) {
    ASSERT_TRUE(queue.load("k" + std::to_string(k), file("b" + std::to_string(k), 10), error));
  }
  ASSERT_EQ(events(16).size(), 16u);
  // Voices repeat after six, but a later start does not end the earlier play in the queue's count.
  // Only a release does, so all 16 buffers stay in use.
  for (int k = 0; k < 16; ++k) ASSERT_TRUE(queue.start(request(k % 6, 1, "k" + std::to_string(k)), error)) << error;
  ASSERT_EQ(posted().size(), 16u);
  ASSERT_TRUE(queue.load("k16", file("b16", 10), error));
  std::vector<PreviewEvent> got = events(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ok);
  EXPECT_EQ(got[0].error, "too many previews play at once");
  // Once buffer 3's play ends, the least recently used idle buffer makes room.
  ASSERT_TRUE(mixer.releases.push(3));
  ASSERT_TRUE(queue.load("k16", file("b16", 10), error));
  got = events(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(queue.playsOf(3), 0);
}

TEST_F(PreviewQueueTest, TheHundredAndNinetyThirdPlayIsRefused) {
  std::string error;
  ASSERT_TRUE(queue.load("k", file("many", 10), error));
  ASSERT_EQ(events(1).size(), 1u);
  for (int n = 0; n < 192; ++n) {
    ASSERT_TRUE(queue.start(request(n % 6, static_cast<uint32_t>(n + 1), "k"), error)) << n << error;
    // The ring holds 64 commands, so it is emptied after every 60 starts. Otherwise the full ring
    // would refuse a start before the limit of 192 plays is reached.
    if (n % 60 == 59) posted();
  }
  EXPECT_FALSE(queue.start(request(0, 999, "k"), error));
  EXPECT_EQ(error, "too many previews at once");
  EXPECT_EQ(queue.activePlays(), 192);
  // A single release of the shared buffer ends one play, not all of them, and makes room for
  // exactly one more start.
  ASSERT_TRUE(mixer.releases.push(0));
  EXPECT_TRUE(queue.start(request(0, 999, "k"), error)) << error;
}

TEST_F(PreviewQueueTest, AFullRingRefusesAndUndoesTheCount) {
  std::string error;
  ASSERT_TRUE(queue.load("k", file("full", 10), error));
  ASSERT_EQ(events(1).size(), 1u);
  // 63 seeks and the first duck fill all 64 places. Seeks are accepted here although nothing plays
  // on the voice.
  for (int n = 0; n < 63; ++n) ASSERT_TRUE(queue.seek(0, n, error));
  EXPECT_TRUE(queue.duck(true));
  EXPECT_FALSE(queue.duck(false));
  EXPECT_FALSE(queue.start(request(0, 1, "k"), error));
  EXPECT_EQ(error, "the queue is full");
  // The start has to count its play against the buffer, so a refused post must take that back; a
  // leftover count would keep the buffer in use with no release to come.
  EXPECT_EQ(queue.playsOf(0), 0);
  EXPECT_EQ(queue.activePlays(), 0);
  EXPECT_FALSE(queue.stop(0, 10, error, 0.0));
  EXPECT_EQ(error, "the queue is full");
  const std::vector<PreviewCommand> sent = posted();
  ASSERT_EQ(sent.size(), 64u);
  // The last place still holds the accepted duck, so the refused commands have overwritten
  // nothing.
  EXPECT_EQ(sent[63].type, kPreviewDuck);
  EXPECT_TRUE(sent[63].duckOn);
}

}  // namespace
}  // namespace zent::engine::live
