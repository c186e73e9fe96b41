// The session's command methods on a started session whose device never
// runs a period (the "stall" fault from the start), so the records they push
// wait in the engine's ring for the test to read: their fields, their
// refusals with the exact texts, and the output-stage and talkback words.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/live/engine/command_payloads.h"
#include "engine/live/session/command_rows.h"
#include "engine/live/session/session.h"
#include "engine/live/session/session_host.h"

namespace zent::engine::live {
namespace {

// Queues commands through a session's methods and compares what reaches the engine's ring, or the
// refusal text, with exact values. The shared fixture starts a session on a three-track graph. A
// test then calls the command methods and drains the ring with waiting(), which takes the
// session's mutex. Because no period consumes records, the ring's order and count are exactly what
// the calls produced. Speaker, talkback and reference settings bypass that ring and are read
// straight from the session's host or its reference ring. Two tests build their own sessions: one
// never started, and one with test MIDI outputs that really send.
class SessionCommands : public testing::Test {
 protected:
  void SetUp() override {
    Graph graph;
    graph.rate = 48000;
    graph.tracks.resize(3);
    graph.tracks[0].id = "keys";
    graph.tracks[0].instrument.hasKeys = true;
    graph.tracks[1].id = "gtr";
    // Slot "a" stands at indices 0 and 2, so a lookup by name has to choose; the record test
    // expects index 2.
    graph.tracks[1].slots = {Slot{"a", 0, 0}, Slot{"b", 0, 0}, Slot{"a", 0, 0}};
    // This track shares its id with track 0 and also takes keys. A MIDI command for "keys" must
    // therefore resolve to one of the two, and the tests expect track 0.
    graph.tracks[2].id = "keys";
    graph.tracks[2].instrument.hasKeys = true;
    SessionOptions options;
    options.paced = false;
    options.realtime = false;
    options.midiOut = "none";
    options.faults.stallMs = 0;  // no period ever runs
    std::string error;
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use an engine
    // that never started.
    ASSERT_TRUE(session.start(std::move(graph), options, error, nullptr)) << error;
  }

  // The records waiting in the engine's ring, taken out.
  std::vector<LiveCommand> waiting() {
    // The engine pointer is fetched and its ring drained under the session's mutex. std::mutex is
    // not recursive, so a caller must not already hold it. Draining empties the ring: a second
    // call returns just the records queued since the first.
    std::lock_guard<std::mutex> lock(session.mutex);
    std::vector<LiveCommand> records;
    LiveCommand record;
    while (session.currentEngine()->commands.pop(record)) records.push_back(record);
    return records;
  }

  // gtest builds a new fixture object for every TEST_F, so running figures such as the count of
  // loudness resets start from zero in each test.
  Session session;
};

// A loop that is on needs a start of at least 0 and a length of at least one 64-frame block: 0 to
// 63 is refused, 100 to 164 is exactly 64 and passes. The start is judged first, so -1 to 20,
// which is also too short, gets the reason about frame 0. With an end of INT64_MIN, end minus
// start would overflow and could wrap to a huge positive length, so that row guards the
// comparison. A loop that is off is not checked.
TEST_F(SessionCommands, LoopsShorterThanABlockAndNegativeLocatesAreRefused) {
  const std::string shorter = "the loop is shorter than a block (64 frames)";
  const struct {
    LiveCommand command;
    std::string reason;  // empty: queued
  } cases[] = {
      {makeLoop({true, 0, 63}), shorter},
      {makeLoop({true, -1, 4800}), "the loop starts before frame 0"},
      {makeLoop({true, -1, 20}), "the loop starts before frame 0"},
      {makeLoop({true, 100, 50}), shorter},
      {makeLoop({true, 100, INT64_MIN}), shorter},
      {makeLoop({true, 100, 164}), ""},
      {makeLoop({false, -5, -9}), ""},
      {makeLocate({-1}), "the position is before frame 0"},
      {makeLocate({INT64_MIN}), "the position is before frame 0"},
      {makeLocate({0}), ""},
      {makeStopAt({-1}), ""},
  };
  // Counts the accepted rows, four in this table. Comparing that with the ring's size shows that a
  // refused command leaves no record behind.
  size_t queued = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The string is new for each row, so an accepted command must leave it empty and no text can
    // linger from the row before.
    std::string reason;
    EXPECT_EQ(session.queueCommand(cases[i].command, reason), cases[i].reason.empty()) << i;
    EXPECT_EQ(reason, cases[i].reason) << i;
    queued += cases[i].reason.empty() ? 1 : 0;
  }
  EXPECT_EQ(waiting().size(), queued);
}

// Frames as a command line gives them, past the last the transport holds
// (2^62 = 4611686018427387904; the double after it is 2^62 + 1024): refused
// with the command's reason, where a negative one is refused or means none.
// A frame given as a string counts as missing.
TEST_F(SessionCommands, FramesBeyondTheTransportAreRefused) {
  // The limit is 2^62, well inside int64. So 9e18, which an int64 can still hold, is refused just
  // like 9.3e18, which it cannot. The rows also fix the order of the checks: a loop from -1 to
  // 1e300 breaks both rules and gets the reason about frame 0. A loop that is off is queued
  // whatever its frames, and its start of 1e300 arrives as INT64_MAX.
  const std::string position = "the position is beyond frame 4611686018427387904";
  const std::string loop = "the loop reaches beyond frame 4611686018427387904";
  const std::string stopPoint = "the stop point is beyond frame 4611686018427387904";
  const std::string window = "the window reaches beyond frame 4611686018427387904";
  const struct {
    const char* line;
    std::string reason;  // empty: queued
    int64_t frame;       // the queued record's first frame
  } cases[] = {
      {R"({"cmd":"locate","frame":1e300})", position, 0},
      {R"({"cmd":"locate","frame":9.3e18})", position, 0},
      {R"({"cmd":"locate","frame":9e18})", position, 0},
      {R"({"cmd":"locate","frame":4611686018427388928})", position, 0},
      {R"({"cmd":"locate","frame":4611686018427387904})", "", int64_t{1} << 62},
      {R"({"cmd":"locate","frame":-1e300})", "the position is before frame 0", 0},
      {R"({"cmd":"locate","frame":"1e300"})", "", 0},
      {R"({"cmd":"locate","frame":"96000"})", "", 0},
      {R"({"cmd":"loop","on":true,"start":1e300,"end":1e301})", loop, 0},
      {R"({"cmd":"loop","on":true,"start":0,"end":1e300})", loop, 0},
      {R"({"cmd":"loop","on":true,"start":0,"end":4611686018427387904})", "", 0},
      {R"({"cmd":"loop","on":true,"start":-1,"end":1e300})", "the loop starts before frame 0", 0},
      {R"({"cmd":"loop","on":false,"start":1e300,"end":1e301})", "", INT64_MAX},
      {R"({"cmd":"stop-at","frame":1e300})", stopPoint, 0},
      {R"({"cmd":"stop-at","frame":4611686018427387904})", "", int64_t{1} << 62},
      {R"({"cmd":"stop-at","frame":-1e300})", "", -1},
      {R"({"cmd":"stop-at","frame":"384000"})", "", -1},
      {R"({"cmd":"window","from":1e300})", window, 0},
      {R"({"cmd":"window","from":0,"to":9.3e18})", window, 0},
      {R"({"cmd":"window","from":-1e300,"to":-5})", "", -1},
      {R"({"cmd":"window","from":"48000","to":96000})", "", -1},
  };
  std::vector<int64_t> frames;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    JsonValue command;
    std::string error;
    ASSERT_TRUE(parseJson(c.line, std::strlen(c.line), command, error)) << error;
    // The 3 is the length of the key "cmd". The result is dereferenced unchecked, which holds
    // because every line in the table has that member.
    const SessionCommand* row = sessionCommandOf(jsonMember(command, "cmd", 3)->text);
    ASSERT_NE(row, nullptr);
    LiveCommand record;
    // Filling the record succeeds for each row, even 1e300; the range is judged afterwards by
    // queueCommand. The conversion must therefore leave an oversized frame above the limit, as
    // INT64_MAX is, or the refusal could not happen.
    ASSERT_TRUE(row->fill({command, -1, 0}, record, error)) << error;
    std::string reason;
    EXPECT_EQ(session.queueCommand(record, reason), c.reason.empty());
    EXPECT_EQ(reason, c.reason);
    // Expected frames are gathered in the order of acceptance, which is also the order in which
    // the ring gives the records back.
    if (c.reason.empty()) frames.push_back(c.frame);
  }
  const std::vector<LiveCommand> queued = waiting();
  ASSERT_EQ(queued.size(), frames.size());
  // One field serves four commands: locate, loop, stop-at and window all carry their first frame
  // in start, so a single comparison covers the whole list.
  for (size_t i = 0; i < queued.size(); ++i) EXPECT_EQ(queued[i].start, frames[i]) << i;
  // The window kept for the next graph is the last one queued, not a refused one.
  EXPECT_EQ(readWindow(session.lastWindow), (WindowCommand{-1, 96000}));
}

// With 256 records waiting, each of the five command paths tried here must report the same text
// and push nothing. The final size check would show a record that was overwritten or slipped in.
TEST_F(SessionCommands, TheRingHolds256Records) {
  std::string reason;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(session.queueCommand(makePlay(), reason)) << i;
  EXPECT_FALSE(session.queueCommand(makePlay(), reason));
  EXPECT_EQ(reason, "the queue is full");
  // Cleared because the next call expects the same text; otherwise a call that failed without
  // setting a reason would pass on the old one.
  reason.clear();
  EXPECT_FALSE(session.resetLoudness(reason));
  EXPECT_EQ(reason, "the queue is full");
  std::string error;
  EXPECT_FALSE(session.setSlot("gtr", "b", 0, error));
  EXPECT_EQ(error, "the queue is full");
  EXPECT_FALSE(session.sendMidi("keys", 0x90, error, 0, 0));
  EXPECT_EQ(error, "the queue is full");
  EXPECT_FALSE(session.setRepeat("", 0, error, 4, 0));
  EXPECT_EQ(error, "the queue is full");
  EXPECT_EQ(waiting().size(), 256u);
  // The reset that found the ring full was counted all the same.
  EXPECT_TRUE(session.resetLoudness(reason));
  // The drain above emptied the ring, so index 0 is the new reset's record. It carries 2: one for
  // the refused reset and one for this one.
  EXPECT_EQ(readLoudness(waiting()[0]).resets, 2.0);
}

// Nine calls yield seven records. The two missing ones are the setSlot calls with an empty slot
// name and a track id that is not found, which succeed without queueing. Naming a slot on an
// unknown track is refused instead, as the refusals test shows.
TEST_F(SessionCommands, RecordsOfSlotLoudnessMidiAndRepeat) {
  std::string error;
  // The record holds the running total of resets and not a step, so two calls give 1 and then 2.
  EXPECT_TRUE(session.resetLoudness(error));
  EXPECT_TRUE(session.resetLoudness(error));
  EXPECT_TRUE(session.setSlot("gtr", "a", -5, error));       // the last "a" wins; no negative delay
  EXPECT_TRUE(session.setSlot("gtr", "", 480, error));       // no slot
  EXPECT_TRUE(session.setSlot("nope", "", 0, error));        // nothing to do, nothing queued
  EXPECT_TRUE(session.setSlot("", "", 0, error));
  EXPECT_TRUE(session.sendMidi("keys", 0x1403c90, error, 48, -2));  // bit 24 kept, first "keys" track
  // An empty id is accepted here and becomes track -1, whereas sendMidi refuses an empty id.
  EXPECT_TRUE(session.setRepeat("", 0, error, 4, 0));
  EXPECT_TRUE(session.setRepeat("keys", 0x1643c90, error, 8, 0.25));  // bit 24 dropped
  const std::vector<LiveCommand> records = waiting();
  // Whole records: the fields a type leaves alone keep their defaults, and
  // with no MIDI out route nothing is echoed.
  const LiveCommand wants[] = {
      makeLoudness({1}),
      makeLoudness({2}),
      makeSlot({.track = 1, .slot = 2, .delay = 0}),
      makeSlot({.track = 1, .slot = -1, .delay = 480}),
      makeMidi({.track = 0, .message = 0x1403c90, .length = 48, .echo = false, .pitch = -2}),
      makeRepeat({.track = -1, .message = 0, .perBeat = 4, .swing = 0}),
      makeRepeat({.track = 0, .message = 0x643c90, .perBeat = 8, .swing = 0.25}),
  };
  // The sizes must match before the loop runs, since it indexes wants by the number of records
  // received.
  ASSERT_EQ(records.size(), std::size(wants));
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i], wants[i]) << i;
}

// The key lookups give the same text for a track that exists without keys ("gtr") and for an id
// that no track has ("nope"). An empty id is treated as one more unknown id, so its message ends
// in a blank.
TEST_F(SessionCommands, RefusalsOfSlotMidiRepeatAndStage) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; the session and the
    // error string come in as arguments.
    bool (*call)(Session&, std::string&);
    std::string error;
  };
  const Case cases[] = {
      {"slot unknown track", [](Session& s, std::string& e) { return s.setSlot("nope", "a", 0, e); },
       "no track nope plays"},
      {"slot unknown slot", [](Session& s, std::string& e) { return s.setSlot("gtr", "c", 0, e); },
       "track gtr has no slot c in the graph that plays"},
      {"midi no keys", [](Session& s, std::string& e) { return s.sendMidi("gtr", 0x90, e, 0, 0); },
       "no track takes keys as gtr"},
      {"midi empty id", [](Session& s, std::string& e) { return s.sendMidi("", 0x90, e, 0, 0); },
       "no track takes keys as "},
      {"repeat no keys", [](Session& s, std::string& e) { return s.setRepeat("nope", 0x90, e, 4, 0); },
       "no track takes keys as nope"},
      {"stage unknown", [](Session& s, std::string& e) { return s.setStageParameter(0, -1, "nope", e, 0, 1, 0, false); },
       "no such stage parameter"},
      {"stage no track", [](Session& s, std::string& e) { return s.setStageParameter(9, -1, "gain", e, 0, 1, 0, false); },
       "no such stage parameter"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(c.call(session, error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  EXPECT_TRUE(waiting().empty());
}

// Entries are output numbers counted from 0, while the duplicate message counts from 1: {5, 2, 9,
// 2} repeats entry 2 and is reported as output 3. In {1, 64, 1} the range error wins over the
// repeated 1.
TEST_F(SessionCommands, SpeakersSetOnlyTheChannelsTheyList) {
  // Copies the host's atomic words into a plain vector, so a whole map can be compared at once.
  auto speakers = [&] {
    std::vector<int32_t> map;
    for (auto& s : session.host->stage.speakers) map.push_back(s.load());
    return map;
  };
  std::vector<int32_t> identity;
  for (int32_t i = 0; i < 16; ++i) identity.push_back(i);
  std::string error;
  // An empty list is a valid request that changes nothing.
  EXPECT_TRUE(session.setSpeakers({}, error));
  EXPECT_EQ(speakers(), identity);
  const struct {
    std::vector<int32_t> map;
    std::string error;
  } refusals[] = {
      {std::vector<int32_t>(17, 0), "speakers: at most 16 channels"},
      {{0, 0}, "speakers: two channels on output 1"},
      {{5, 2, 9, 2}, "speakers: two channels on output 3"},
      {{70}, "speakers: each channel's output is 0 to 63"},
      {{-1}, "speakers: each channel's output is 0 to 63"},
      {{1, 64, 1}, "speakers: each channel's output is 0 to 63"},
  };
  for (const auto& r : refusals) {
    EXPECT_FALSE(session.setSpeakers(r.map, error));
    EXPECT_EQ(error, r.error);
    // A refused list must not be applied in part: the 5 that opens {5, 2, 9, 2} must not have
    // reached channel 0.
    EXPECT_EQ(speakers(), identity);
  }
  EXPECT_TRUE(session.setSpeakers({1, 0}, error));
  std::vector<int32_t> swapped = identity;
  std::swap(swapped[0], swapped[1]);
  EXPECT_EQ(speakers(), swapped);
  EXPECT_TRUE(session.setSpeakers({63}, error));
  // Channel 0 moves to output 63 and channel 1 keeps the 0 it got from the previous call, because
  // a list touches just as many channels as it has entries.
  swapped[0] = 63;
  EXPECT_EQ(speakers(), swapped);
  EXPECT_EQ(session.speakerFit(), 0);
}

TEST_F(SessionCommands, TalkbackIsClampedAndReferenceSwitchesAreQueued) {
  const Talkback& talk = session.host->talkback;
  EXPECT_EQ(talk.on.load(), 0);
  EXPECT_EQ(talk.level.load(), 1.0);
  EXPECT_EQ(talk.dim.load(), 0.25);
  EXPECT_EQ(talk.room.load(), 1.0);
  // The arguments are on, input, level, dim and room. The input -3 rises to 0, the level 9 falls
  // to 4, the dim -1 rises to 0 and the room 2 falls to 1.
  session.setTalkback(true, -3, 9, -1, 2);
  EXPECT_EQ(talk.on.load(), 1);
  EXPECT_EQ(talk.input.load(), 0);
  EXPECT_EQ(talk.level.load(), 4.0);
  EXPECT_EQ(talk.dim.load(), 0.0);
  EXPECT_EQ(talk.room.load(), 1.0);
  session.setTalkback(false, 5, 0.5, 0.5, 0.25);
  EXPECT_EQ(talk.on.load(), 0);
  EXPECT_EQ(talk.input.load(), 5);
  EXPECT_EQ(talk.room.load(), 0.25);

  EXPECT_TRUE(session.setReference(true, 2.0, 0.5));
  const ReferenceCommand& first = session.reference.commands[0];
  EXPECT_EQ(first.on, 1);
  EXPECT_EQ(first.gain, 2.0);
  EXPECT_EQ(first.seconds, 0.5);
  // Starts at 1 because the switch above already takes one place. With no period running nothing
  // empties the ring, so it is full after kRecords entries.
  for (uint64_t i = 1; i < ReferenceRing::kRecords; ++i) ASSERT_TRUE(session.setReference(false, 1, 0.008)) << i;
  EXPECT_FALSE(session.setReference(false, 1, 0.008));
  // The refused switch must not advance the write count, or a reader would take an unwritten entry
  // for a new one.
  EXPECT_EQ(session.reference.writeCount.load(), ReferenceRing::kRecords);
}

// Every call here must refuse cleanly while there is no engine to queue to.
TEST(SessionCommandsUnstarted, ReferenceAndQueuesRefuseBeforeTheStart) {
  Session session;
  EXPECT_FALSE(session.setReference(true, 1, 0.008));
  std::string error;
  EXPECT_FALSE(session.resetLoudness(error));
  EXPECT_EQ(error, "no graph plays");
  // Without an engine the reset is not counted, in contrast to the reset that meets a full ring,
  // which is.
  EXPECT_EQ(session.loudnessResets, 0.0);
  EXPECT_FALSE(session.setRepeat("", 0, error, 4, 0));
  EXPECT_EQ(error, "no graph plays");
  EXPECT_FALSE(session.sendMidi("keys", 0x90, error, 0, 0));
  EXPECT_EQ(error, "no graph plays");
  EXPECT_FALSE(session.setStageParameter(0, -1, "gain", error, 0, 1, 0, false));
  EXPECT_EQ(error, "no graph plays");
  EXPECT_FALSE(session.setSlot("gtr", "", 0, error));
  EXPECT_EQ(error, "no graph plays");
}

// MIDI outputs opened on the test system: a track's route, 40 clock
// outputs (all reported, the engine's list takes 32) and a time code output
// that does not exist; a "midi" message to the track goes straight out with
// the route's channel put in.
TEST(SessionMidiRoutes, RoutesOpenAndMidiGoesStraightOut) {
  Graph graph;
  graph.rate = 48000;
  graph.tracks.resize(2);
  graph.tracks[0].id = "keys";
  graph.tracks[0].instrument.hasKeys = true;
  graph.tracks[0].midiOut.on = true;
  graph.tracks[0].midiOut.port = "Zent Test MIDI Out";
  graph.tracks[0].midiOut.channel = 3;
  graph.sync.on = true;
  // All 40 entries name the same output, and they share output index 1 instead of opening 40 of
  // them.
  graph.sync.clock.assign(40, "Zent Test MIDI Out 2");
  graph.sync.mtc = {"nope"};
  // The callback can run on a thread other than the test's, so the list has its own lock. Both are
  // declared before the session and are therefore destroyed after it, which keeps the captured
  // references valid for as long as the session can call back.
  std::mutex sentMutex;
  std::vector<MidiTestSend> sent;
  SessionOptions options;
  options.paced = false;
  options.realtime = false;
  options.midiOut = "test";
  options.onMidiTestSend = [&](const MidiTestSend& send) {
    std::lock_guard<std::mutex> lock(sentMutex);
    if (!send.flush) sent.push_back(send);
  };
  Session session;
  std::string error;
  ASSERT_TRUE(session.start(std::move(graph), options, error, nullptr)) << error;
  {
    std::lock_guard<std::mutex> lock(session.midiRoutesMutex);
    // One track route, 40 clock routes and one time code route make 42. They are listed in that
    // order, so the clocks take indices 1 to 40 and the time code is at 41.
    ASSERT_EQ(session.midiRoutes.size(), 42u);
    EXPECT_EQ(session.midiRoutes[0].track, "keys");
    EXPECT_EQ(session.midiRoutes[0].output, 0);
    EXPECT_EQ(session.midiRoutes[1].sync, "clock");
    EXPECT_EQ(session.midiRoutes[40].output, 1);
    EXPECT_EQ(session.midiRoutes[41].sync, "mtc");
    // An output that cannot be found does not fail the start; its route stays listed with output
    // -1 and a reason.
    EXPECT_EQ(session.midiRoutes[41].output, -1);
    EXPECT_EQ(session.midiRoutes[41].error, "no MIDI output is called \"nope\"");
  }
  {
    std::lock_guard<std::mutex> lock(session.mutex);
    EXPECT_EQ(session.currentEngine()->midiOut.sync.clockPortCount, 32);
    EXPECT_EQ(session.currentEngine()->midiOut.sync.timeCodePortCount, 0);
    EXPECT_EQ(session.currentEngine()->midiOut.routes[0].port, 0);
  }
  ASSERT_TRUE(session.sendMidi("keys", 0x403c90, error, 0, 0)) << error;
  // Sending may finish after sendMidi returns, so the test polls. It stops at the first match, and
  // the five seconds pass in full only when the message never comes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard<std::mutex> lock(sentMutex);
      // The route's channel 3 replaces the low four bits of the status byte: 0x403c90 leaves as
      // 0x403c93. The inner block frees the lock before the sleep, so the callback can add to the
      // list.
      for (const MidiTestSend& send : sent) found = found || (send.port == 0 && send.midi == 0x403c93);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(found);
  session.stop();
}

}  // namespace
}  // namespace zent::engine::live
