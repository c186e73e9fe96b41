// The printer of an engine's automation passes and reports, over a stub
// engine whose tracks' automation rings the test fills by hand.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/live/engine/live_engine.h"
#include "engine/live/session/transport_printer.h"

namespace zent::engine::live {
namespace {

class StubEngine final : public LiveEngine {
 public:
  struct Track {
    std::string id;
    int64_t planValue = 0;
    std::unique_ptr<AutomationState> state = std::make_unique<AutomationState>();
  };

  explicit StubEngine(std::vector<std::string> ids) {
    for (std::string& id : ids) {
      tracks.push_back(Track{std::move(id), 0, std::make_unique<AutomationState>()});
      resetAutomation(*tracks.back().state, automationRead);
    }
  }

  bool prepare(const Graph&, const std::vector<Source>*, const std::vector<LiveTrackSetup>&,
               const LiveEngineOptions&, std::string&) override {
    return true;
  }
  bool start(std::string&) override { return true; }
  void stop() override {}
  void process(const double* const*, double*, double*) override {}
  int32_t outputCount() const override { return 0; }
  int32_t threadCount() const override { return 1; }
  int32_t parameterIndexByName(int32_t, int32_t, const std::string&, int32_t) const override { return -1; }
  dsp::Processor* processorAt(int32_t, int32_t, int32_t) override { return nullptr; }
  std::string trackId(int32_t t) const override { return valid(t) ? tracks[static_cast<size_t>(t)].id : ""; }
  std::vector<int32_t> trackSplitInserts() const override { return {}; }
  std::vector<std::vector<float>> insertPeakCosts() const override { return {}; }
  TransportState transportAt() const override { return {}; }
  bool planPending() const override { return false; }
  AutomationState* trackState(int32_t t) override { return valid(t) ? tracks[static_cast<size_t>(t)].state.get() : nullptr; }
  int64_t trackPlanValue(int32_t t) const override { return valid(t) ? tracks[static_cast<size_t>(t)].planValue : 0; }

  void point(int32_t track, int32_t lane, double time, double value) {
    ASSERT_TRUE(ring(track).push(AutomationPoint{0, lane, time, value}));
  }
  void end(int32_t track, int32_t lane) { ASSERT_TRUE(ring(track).push(AutomationPoint{1, lane, 0, 0})); }
  CommandRing<AutomationPoint>& ring(int32_t track) { return tracks.at(static_cast<size_t>(track)).state->events; }

  std::vector<Track> tracks;

 private:
  bool valid(int32_t t) const { return t >= 0 && static_cast<size_t>(t) < tracks.size(); }
};

std::string printed(TransportPrinter& printer, StubEngine& engine) {
  testing::internal::CaptureStdout();
  printer.printEvents(engine, static_cast<int32_t>(engine.tracks.size()));
  return testing::internal::GetCapturedStdout();
}

TEST(TransportPrinter, PassesPrintWhenTheyEndAndSpanCalls) {
  TransportPrinter printer;
  StubEngine engine({"", "vox"});
  engine.point(0, 3, 1.5, 0.25);
  engine.point(1, 3, 2.0, 1.0);  // the same lane on another track: its own pass
  EXPECT_EQ(printed(printer, engine), "");
  engine.point(0, 3, 1.75, -0.5);
  engine.end(0, 3);
  engine.end(0, 3);  // an end without points prints nothing
  engine.end(1, 3);
  EXPECT_EQ(printed(printer, engine),
            "{\"event\":\"automation\",\"track\":0,\"lane\":3,\"points\":[{\"time\":1.5,\"value\":0.25},"
            "{\"time\":1.75,\"value\":-0.5}]}\n"
            "{\"event\":\"automation\",\"track\":1,\"id\":\"vox\",\"lane\":3,\"points\":[{\"time\":2,\"value\":1}]}\n");
  // Tracks past the count given are left alone.
  engine.point(1, 0, 9.0, 0.0);
  engine.end(1, 0);
  testing::internal::CaptureStdout();
  printer.printEvents(engine, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(TransportPrinter, TracksSharingAnIdShareTheirPasses) {
  TransportPrinter printer;
  StubEngine engine({"gtr", "gtr"});
  engine.point(0, 1, 1.0, 0.1);
  engine.point(1, 1, 2.0, 0.2);
  engine.end(1, 1);  // from the second: cleared, not printed
  EXPECT_EQ(printed(printer, engine), "");
  engine.point(1, 1, 3.0, 0.3);
  EXPECT_EQ(printed(printer, engine), "");
  engine.point(0, 1, 4.0, 0.4);
  engine.end(0, 1);  // from the first: printed with both tracks' points
  EXPECT_EQ(printed(printer, engine),
            "{\"event\":\"automation\",\"track\":0,\"id\":\"gtr\",\"lane\":1,\"points\":[{\"time\":3,\"value\":0.3},"
            "{\"time\":4,\"value\":0.4}]}\n");
}

TEST(TransportPrinter, ReportsAfterThePasses) {
  TransportPrinter printer;
  StubEngine engine({""});
  MidiReport transport;
  transport.frame = 640;
  transport.position = 64;
  transport.playing = 1;
  MidiReport note;
  note.track = 0;
  note.message = 0x643C90;
  note.made = 1;
  ASSERT_TRUE(engine.reports.push(transport));
  ASSERT_TRUE(engine.reports.push(note));
  engine.point(0, 0, 0.5, 1.0);
  engine.end(0, 0);
  EXPECT_EQ(printed(printer, engine),
            "{\"event\":\"automation\",\"track\":0,\"lane\":0,\"points\":[{\"time\":0.5,\"value\":1}]}\n"
            "{\"event\":\"transport\",\"frame\":640,\"position\":64,\"playing\":true}\n"
            "{\"event\":\"midi\",\"track\":\"\",\"midi\":6569104,\"frame\":0,\"position\":0,\"playing\":false,"
            "\"made\":true}\n");
}

// A "midi" line names the track by the engine's MIDI label for it; a track
// without one, or past the engine's list, gets an empty label.
TEST(TransportPrinter, MidiLinesCarryTheEnginesLabelOfTheTrack) {
  TransportPrinter printer;
  StubEngine engine({"a", "b"});
  engine.midiAddressNames = {"Keys", ""};
  for (int32_t track : {0, 1, 2}) {
    MidiReport note;
    note.track = track;
    note.message = 0x643C90;
    ASSERT_TRUE(engine.reports.push(note));
  }
  EXPECT_EQ(printed(printer, engine),
            "{\"event\":\"midi\",\"track\":\"Keys\",\"midi\":6569104,\"frame\":0,\"position\":0,\"playing\":false}\n"
            "{\"event\":\"midi\",\"track\":\"\",\"midi\":6569104,\"frame\":0,\"position\":0,\"playing\":false}\n"
            "{\"event\":\"midi\",\"track\":\"\",\"midi\":6569104,\"frame\":0,\"position\":0,\"playing\":false}\n");
}

TEST(TransportPrinter, HandOverPrintsThePassesOfTracksWhoseTimingMovedOn) {
  TransportPrinter printer;
  StubEngine previous({"a", "", "b", ""});
  StubEngine next({"a", "", "b", "a", "c", "", ""});
  const int64_t before[] = {100, 100, 100, 100};
  const int64_t after[] = {200, 200, 100, 300, 300, 50, 900};
  for (size_t t = 0; t < previous.tracks.size(); ++t) previous.tracks[t].planValue = before[t];
  for (size_t t = 0; t < next.tracks.size(); ++t) next.tracks[t].planValue = after[t];
  previous.point(0, 2, 1.0, 0.5);  // "a": moved on (100 -> 200)
  previous.point(1, 2, 1.0, 0.6);  // index 1 without id: moved on
  previous.point(2, 2, 1.0, 0.7);  // "b": equal, kept
  previous.point(3, 2, 1.0, 0.8);  // index 3 without id: next has "a" there, so no value by index
  testing::internal::CaptureStdout();
  printer.handOver(previous, next, 4);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "{\"event\":\"automation\",\"track\":0,\"id\":\"a\",\"lane\":2,\"points\":[{\"time\":1,\"value\":0.5}]}\n"
            "{\"event\":\"automation\",\"track\":1,\"lane\":2,\"points\":[{\"time\":1,\"value\":0.6}]}\n");
  // The kept passes end later as usual.
  next.end(2, 2);
  next.end(3, 2);
  EXPECT_EQ(printed(printer, next),
            "{\"event\":\"automation\",\"track\":2,\"id\":\"b\",\"lane\":2,\"points\":[{\"time\":1,\"value\":0.7}]}\n");
}

// The wraps of a loop. The engine here is a stub: each call sets its block
// count and, for the engine that plays, the transport the session publishes.
std::string printedAt(TransportPrinter& printer, StubEngine& engine, int64_t blocksDone,
                      const TransportPlan* published) {
  engine.blocksDone.store(blocksDone);
  const TransportReader reader = [published](TransportPlan& plan) {
    plan = *published;
    return true;
  };
  testing::internal::CaptureStdout();
  printer.printEvents(engine, 0, published ? &reader : nullptr);
  return testing::internal::GetCapturedStdout();
}

std::string wrapLines(const std::vector<int64_t>& frames, int64_t start) {
  std::string lines;
  for (int64_t f : frames) {
    lines += "{\"event\":\"transport\",\"frame\":" + std::to_string(f) + ",\"position\":" + std::to_string(start) +
             ",\"playing\":true}\n";
  }
  return lines;
}

TransportPlan published(int64_t position, int64_t loopStart, int64_t loopEnd, int64_t stopAt = -1) {
  TransportPlan plan;
  plan.position = position;
  plan.playing = 1;
  plan.looping = 1;
  plan.loopStart = loopStart;
  plan.loopEnd = loopEnd;
  plan.stopAt = stopAt;
  return plan;
}

// Prepares the engine playing with the transport given, then prints its
// first call, with the copy published then.
std::string startLoop(TransportPrinter& printer, StubEngine& engine, const TransportState& prepared,
                      const TransportPlan& copy, int64_t blocksDone) {
  engine.preparedTransport = prepared;
  return printedAt(printer, engine, blocksDone, &copy);
}

// Playing from frame 0 over a loop of 0 to 640 in blocks of 64: a copy read
// at 5 blocks (position 320) is confirmed once block 5 has played, and from
// then on each wrap prints once the block holding it has played.
TEST(TransportPrinter, WrapsPrintOnceTheLoopIsConfirmed) {
  TransportPrinter printer;
  StubEngine engine({});
  const TransportPlan atFive = published(320, 0, 640);
  EXPECT_EQ(startLoop(printer, engine, {0, 0, 1, 1, 0, 640, -1}, atFive, 5), "");
  EXPECT_EQ(printedAt(printer, engine, 30, &atFive), wrapLines({640, 1280}, 0));  // before 30 * 64 = 1920
  EXPECT_EQ(printedAt(printer, engine, 41, &atFive), wrapLines({1920, 2560}, 0));
  EXPECT_EQ(printedAt(printer, engine, 41, &atFive), "");
}

// The loop's length in blocks and the stop point decide what wraps: a stop
// point inside the loop ends the play before the first wrap, one at or past
// the loop's end is never reached. A copy whose position does not follow
// from the stretch's start (another transport) teaches nothing.
TEST(TransportPrinter, WrapsFollowTheLoopAndTheStopPoint) {
  const struct {
    int64_t loopStart, loopEnd, stopAt, position;  // the copy, read at 10 blocks
    int64_t first, count;                          // the wraps before 20 blocks (1280), a loop apart
  } cases[] = {
      {0, 64, -1, 0, 64, 19},         // every block
      {100, 300, -1, 240, 300, 5},    // 640 = 300 + 200 + 140
      {0, 1000, 500, 500, 0, 0},      // stopped at 500
      {0, 1000, 1000, 640, 1000, 1},  // the stop point is never reached
      {0, 1000, -1, 641, 0, 0},       // 641 is no position of blocks 8 to 10
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.loopStart) + ":" + std::to_string(c.loopEnd) + " stop " + std::to_string(c.stopAt));
    TransportPrinter printer;
    StubEngine engine({});
    EXPECT_EQ(startLoop(printer, engine, {0, 0, 1, 1, c.loopStart, c.loopEnd, c.stopAt},
                        published(c.position, c.loopStart, c.loopEnd, c.stopAt), 10),
              "");
    std::vector<int64_t> wraps;
    for (int64_t k = 0; k < c.count; ++k) wraps.push_back(c.first + k * (c.loopEnd - c.loopStart));
    EXPECT_EQ(printedAt(printer, engine, 20, nullptr), wrapLines(wraps, c.loopStart));
  }
}

// A locate at block 9 (frame 576) and a copy read at 9 blocks: the copy may
// hold the transport from either side of the locate, so it is dropped, and
// the stretch from the locate waits for a copy of its own. The wraps before
// a change print before its line.
TEST(TransportPrinter, ACopyAcrossAChangeIsDropped) {
  TransportPrinter printer;
  StubEngine engine({});
  EXPECT_EQ(startLoop(printer, engine, {0, 0, 1, 1, 0, 128, -1}, published(64, 0, 128), 3), "");
  EXPECT_EQ(printedAt(printer, engine, 8, nullptr), wrapLines({128, 256, 384}, 0));
  ASSERT_TRUE(engine.reports.push(MidiReport{-1, 0, 576, 32, 1, 0}));
  const TransportPlan either = published(32, 0, 128);  // taken, it would wrap at 672
  EXPECT_EQ(printedAt(printer, engine, 9, &either),
            wrapLines({512}, 0) + "{\"event\":\"transport\",\"frame\":576,\"position\":32,\"playing\":true}\n");
  // The loop is now 0 to 1000: at 12 blocks the position is 32 + 3 * 64.
  const TransportPlan atTwelve = published(224, 0, 1000);
  EXPECT_EQ(printedAt(printer, engine, 12, &atTwelve), "");
  // The loop end is 968 frames after the locate: frame 1544.
  EXPECT_EQ(printedAt(printer, engine, 30, nullptr), wrapLines({1544}, 0));
}

// At a graph hand-over the previous engine prints the wraps before the
// block the next one plays from, though it ran on through a crossfade; the
// next one prints from there.
TEST(TransportPrinter, AHandOverSplitsTheWrapsAtItsBlock) {
  TransportPrinter printer;
  StubEngine previous({});
  EXPECT_EQ(startLoop(printer, previous, {0, 0, 1, 1, 0, 640, -1}, published(320, 0, 640), 5), "");
  EXPECT_EQ(printedAt(printer, previous, 12, nullptr), wrapLines({640}, 0));
  previous.blocksDone.store(40);
  previous.heard.store(false);
  EXPECT_EQ(printedAt(printer, previous, 40, nullptr), "");  // no longer heard: nothing past block 12
  StubEngine next({});
  next.preparedTransport = {25, 320, 1, 1, 0, 640, -1};  // prerolled from block 25 (1600 frames in)
  next.heardFrom = 31;
  testing::internal::CaptureStdout();
  printer.handOver(previous, next, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), wrapLines({1280, 1920}, 0));  // before 31 * 64 = 1984
  const TransportPlan later = published(0, 0, 640);                               // at block 40, frame 2560
  EXPECT_EQ(printedAt(printer, next, 40, &later), "");
  EXPECT_EQ(printedAt(printer, next, 45, nullptr), wrapLines({2560}, 0));  // 1920 was the previous engine's
}

}  // namespace
}  // namespace zent::engine::live
