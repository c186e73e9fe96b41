// zent-engine live on the null device, driven through its standard input:
// the queued commands' refusals and silent acceptances, the transport they
// move as the engine reports it, a mute heard in the capture with the
// sends it leaves playing, and a full command ring.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/audio/audio_read.h"
#include "tests/engine/live/session/live_e2e_fixture.h"

namespace zent::engine {
namespace {

std::string commandError(const std::string& text) {
  return "{\"ok\":false,\"event\":\"command\",\"error\":\"" + text + "\"}";
}

// The line of a command the engine's queue refused, with its cmd and reason.
std::string queueRefusal(const std::string& cmd, const std::string& reason) {
  return R"({"ok":false,"event":"command","error":"refused or the queue is full","cmd":")" + cmd + R"(","reason":")" +
         reason + "\"}";
}

// The lines of one event kind, in order.
std::vector<std::string> eventLines(const LiveRun& run, const std::string& event) {
  std::vector<std::string> lines;
  const std::string key = "\"event\":\"" + event + "\"";
  for (const std::string& line : run.lines) {
    if (line.find(key) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// A silent acceptance shows as the next line's reply coming next: the
// replies are exactly the refusals, in input order.
TEST_F(LiveCommand, QueuedCommandsAreRefusedWithTheirTextsAndAcceptedSilently) {
  const std::string side = "pan's side is left or right";
  const std::string axis = "pan's axis is x, y, z, width, centre or lfe";
  const std::string mode = "mode is off, read, touch, latch or write (a lane's: from 0 to 63, or track)";
  const std::string tap = "tap takes a slot from 0 to 15";
  const std::string shortLoop = queueRefusal("loop", "the loop is shorter than a block (64 frames)");
  const std::string loopBeforeZero = queueRefusal("loop", "the loop starts before frame 0");
  const std::string locateBeforeZero = queueRefusal("locate", "the position is before frame 0");
  // Past the last frame the transport holds, 2^62.
  const std::string locateBeyond = queueRefusal("locate", "the position is beyond frame 4611686018427387904");
  const std::string loopBeyond = queueRefusal("loop", "the loop reaches beyond frame 4611686018427387904");
  const std::string stopAtBeyond = queueRefusal("stop-at", "the stop point is beyond frame 4611686018427387904");
  const std::string windowBeyond = queueRefusal("window", "the window reaches beyond frame 4611686018427387904");
  struct Case {
    std::string line;
    std::string error;  // the error text, or a whole line; empty: accepted without a reply
  };
  const Case cases[] = {
      {R"({"cmd":"pan","track":0,"side":"centre"})", side},
      {R"({"cmd":"pan","track":0,"axis":"lfe","side":"left","value":0.5})", ""},
      {R"({"cmd":"pan","track":0,"axis":"depth"})", axis},
      {R"({"cmd":"mode","track":0,"value":"track"})", mode},
      {R"({"cmd":"mode","track":0,"lane":3,"value":"track"})", ""},
      {R"({"cmd":"mode","track":0,"lane":64,"value":"read"})", mode},
      {R"({"cmd":"tap","track":0})", tap},
      {R"({"cmd":"tap","track":0,"slot":16})", tap},
      {R"({"cmd":"tap","track":0,"slot":1,"generation":7})", ""},
      {R"({"cmd":"tap","track":0,"slot":1,"generation":1})", ""},
      {R"({"cmd":"stage","track":0,"stage":0,"part":-1,"name":"gain"})", "part is 0 or more"},
      {R"({"cmd":"loop","on":true,"start":0,"end":63})", shortLoop},
      {R"({"cmd":"loop","on":true,"start":0,"end":10})", shortLoop},
      {R"({"cmd":"loop","on":true,"start":500,"end":100})", shortLoop},
      {R"({"cmd":"loop","on":true,"start":-1,"end":4800})", loopBeforeZero},
      {R"({"cmd":"loop","on":true,"start":100,"end":164})", ""},
      {R"({"cmd":"loop","on":false,"start":-5,"end":-9})", ""},
      {R"({"cmd":"locate","frame":-1})", locateBeforeZero},
      {R"({"cmd":"locate","frame":-5})", locateBeforeZero},
      {R"({"cmd":"locate"})", ""},
      {R"({"cmd":"locate","frame":1e300})", locateBeyond},
      {R"({"cmd":"locate","frame":9.3e18})", locateBeyond},
      {R"({"cmd":"locate","frame":"96000"})", ""},
      {R"({"cmd":"loop","on":true,"start":1e300,"end":1e301})", loopBeyond},
      {R"({"cmd":"stop-at","frame":1e300})", stopAtBeyond},
      {R"({"cmd":"window","from":0,"to":1e300})", windowBeyond},
      {R"({"cmd":"mute","track":0})", ""},
      {R"({"cmd":"mute","track":0,"value":false})", ""},
      {R"({"cmd":"fader","track":1e999,"value":0.5})", ""},
      {R"({"cmd":"fader","track":0,"value":0.5})", ""},
      {R"({"cmd":"window","from":-1e999,"to":-1e999})", ""},
      {R"({"cmd":"stop-at"})", ""},
      {R"({"cmd":"Stop"})", "unknown command Stop"},
  };
  std::string input;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    input += c.line + "\n";
    if (!c.error.empty()) expected.push_back(c.error.front() == '{' ? c.error : commandError(c.error));
  }
  const LiveRun run = live({"--free"}, input, 300);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(eventLines(run, "command"), expected) << run.output;
  // Nothing played and no locate went beyond: the transport shows stopped
  // at frame 0.
  for (const std::string& line : eventLines(run, "transport")) {
    EXPECT_NE(line.find("\"position\":0,\"playing\":false}"), std::string::npos) << line;
  }
}

// Set a stop point and play, then locate, play and stop, each once the line
// of the one before has come (the input closes after 3 s): the engine's
// transport lines follow. The stop point goes first: a free-running device
// may pass frame 24000 between two lines read after the play.
TEST_F(LiveCommand, TransportCommandsShowInTheEnginesTransportLines) {
  const LiveRun run =
      liveInPieces({"--free"},
                   {{0, "{\"cmd\":\"stop-at\",\"frame\":24000}\n{\"cmd\":\"play\"}\n", "\"event\":\"started\""},
                    {0, "{\"cmd\":\"locate\",\"frame\":96000}\n", "\"position\":24000,\"playing\":false}"},
                    {0, "{\"cmd\":\"play\"}\n", "\"position\":96000,\"playing\":false}"},
                    {0, "{\"cmd\":\"stop\"}\n", "\"position\":96000,\"playing\":true}"}},
                   3000);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(eventLines(run, "stop-at"),
            std::vector<std::string>{R"({"event":"stop-at","frame":24000,"position":24000})"});
  // Each change in order; a command applied in a block of its own (the
  // stop point after the play) adds a line that keeps the playing state.
  struct Want {
    bool playing;
    int64_t position;  // -1: past 96000
  };
  const Want wants[] = {{true, 0}, {false, 24000}, {false, 96000}, {true, 96000}, {false, -1}};
  size_t matched = 0;
  bool playingNow = false;
  for (const std::string& text : eventLines(run, "transport")) {
    const JsonValue line = parsed(text);
    const JsonValue* playing = jsonMember(line, "playing");
    const JsonValue* position = jsonMember(line, "position");
    ASSERT_TRUE(playing && position) << text;
    const bool matches = matched < std::size(wants) && playing->boolean == wants[matched].playing &&
                         (wants[matched].position >= 0 ? position->number == static_cast<double>(wants[matched].position)
                                                       : position->number > 96000.0);
    if (matches) {
      playingNow = wants[matched++].playing;
    } else {
      // Before the play, the stop point drained on its own shows the stopped start.
      const bool stoppedStart = matched == 0 && !playing->boolean && position->number == 0.0;
      EXPECT_TRUE(stoppedStart || (matched > 0 && playing->boolean == playingNow)) << text << "\n" << run.output;
    }
  }
  EXPECT_EQ(matched, std::size(wants)) << run.output;
}

// A mute sent once the session has started, on a paced device: the capture
// plays as the graph does until the mute, glides for at most 10 ms (480
// frames) and from then on is, bit for bit, the capture of the same graph
// with the track's "audible" 0. With another track playing, and with the
// muted track alone, whose capture is then exactly 0.
TEST_F(LiveCommand, AMutedTrackPlaysAsWithAudibleZero) {
  writeFloatWav("a.wav", floatNoise(96000, 5));
  writeFloatWav("b.wav", floatNoise(96000, 6));
  auto capture = [this](const std::string& tracks, bool mute, int32_t muted) {
    const std::string g = write("m.json", R"({"version":3,"rate":48000,"frames":96000,"sources":["a.wav","b.wav"],)"
                                          R"("tracks":[)" + tracks + "]}");
    const std::string path = (folder / "c.wav").string();
    std::vector<test::InputPiece> input;
    if (mute) input.push_back({0, R"({"cmd":"mute","track":)" + std::to_string(muted) + "}\n", "\"started\""});
    const LiveRun run = liveInPieces(
        {"--graph", g, "--play", "--capture", path, "--capture-seconds", "1", "--seconds", "1.5"}, input, 2500, false);
    EXPECT_EQ(run.status, 0) << run.output;
    Audio audio;
    std::string error;
    EXPECT_TRUE(readAudioFile(path, audio, error)) << error;
    return audio;
  };
  auto track = [](int source, const char* audible) {
    return R"({"clips":[{"source":)" + std::to_string(source) + R"(,"at":0,"length":96000}],"audible":)" + audible +
           "}";
  };
  struct Case {
    const char* name;
    std::string plain, silent;  // the graph's tracks, and with the muted one's "audible" 0
    int32_t muted;
  };
  const Case cases[] = {
      {"beside another track", track(0, "1") + "," + track(1, "1"), track(0, "1") + "," + track(1, "0"), 1},
      {"alone", track(1, "1"), track(1, "0"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Audio plain = capture(c.plain, false, c.muted);
    const Audio silent = capture(c.silent, false, c.muted);
    const Audio muted = capture(c.plain, true, c.muted);
    const size_t frames = 48000;
    for (const Audio* a : {&plain, &silent, &muted}) ASSERT_TRUE(a->channels.size() == 2 && a->frames() == frames);
    auto same = [](const Audio& a, const Audio& b, size_t i) {
      return a.channels[0][i] == b.channels[0][i] && a.channels[1][i] == b.channels[1][i];
    };
    size_t glide = 0;  // the first frame the mute changed
    while (glide < frames && same(muted, plain, glide)) ++glide;
    size_t silenced = frames;  // from here on the capture is the silent graph's
    while (silenced > 0 && same(muted, silent, silenced - 1)) --silenced;
    EXPECT_GT(glide, 0u);
    EXPECT_LT(glide, frames - 4800) << "the mute came too late to be heard";
    EXPECT_LE(silenced, glide + 480);
    EXPECT_GT(silenced, glide);
    if (c.muted == 0) {
      for (size_t i = silenced; i < frames; ++i) ASSERT_TRUE(muted.channels[0][i] == 0.0 && muted.channels[1][i] == 0.0) << i;
    }
  }
}

// A muted track's sends go on playing into their return unless a
// post-fader send follows the track. The send's path (the panned signal at
// unity, a return at unity) is the track's own: unmuted the mix is twice the
// track's, so once the mute has glided, the capture is exactly half the
// unmuted one where the send plays on, and silence where it follows.
TEST_F(LiveCommand, AMutedTracksSendsPlayOnUnlessTheyFollow) {
  writeFloatWav("a.wav", floatNoise(48000, 7));
  auto capture = [this](const std::string& send, bool mute) {
    const std::string g = write("s.json", R"({"version":3,"rate":48000,"frames":48000,"buses":1,"sources":["a.wav"],)"
                                          R"("tracks":[{"clips":[{"source":0,"at":0,"length":48000}],"sends":[)" +
                                              send + R"(]},{"inputs":[0]}]})");
    const std::string path = (folder / "c.wav").string();
    const LiveRun run =
        liveInPieces({"--graph", g, "--play", "--capture", path, "--capture-seconds", "0.5", "--seconds", "0.6"},
                     {{0, mute ? "{\"cmd\":\"mute\",\"track\":0}\n" : "", "\"started\""}}, 2500, false);
    EXPECT_EQ(run.status, 0) << run.output;
    Audio audio;
    std::string error;
    EXPECT_TRUE(readAudioFile(path, audio, error)) << error;
    return audio;
  };
  const Audio plain = capture(R"({"bus":0})", false);
  const struct {
    const char* name;
    std::string send;
    bool playsOn;
  } cases[] = {
      {"post-fader", R"({"bus":0})", true},
      {"pre-fader", R"({"bus":0,"pre":true})", true},
      {"post-fader with follow", R"({"bus":0,"follow":true})", false},
  };
  const size_t frames = 24000;
  ASSERT_TRUE(plain.channels.size() == 2 && plain.frames() == frames);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Audio muted = capture(c.send, true);
    ASSERT_TRUE(muted.channels.size() == 2 && muted.frames() == frames);
    // The mute is sent at the start; the last 0.25 s are long past its glide.
    for (size_t ch = 0; ch < 2; ++ch) {
      for (size_t i = frames / 2; i < frames; ++i) {
        ASSERT_EQ(muted.channels[ch][i], c.playsOn ? plain.channels[ch][i] / 2 : 0.0) << ch << " " << i;
      }
    }
  }
}

// With the device stalled from the start nothing drains the ring: 256
// records wait, and the 257th and every command after it that the ring
// would carry are refused, each naming itself and the full queue.
TEST_F(LiveCommand, TheQueuedCommandAfter256WaitingIsRefused) {
  graph = write("g.json", R"({"version":3,"rate":48000,"frames":48000,"tracks":[{"fader":{"value":1},)"
                          R"("inserts":[{"processor":"zent-comp"}]}]})");
  std::string input;
  for (int i = 0; i < 257; ++i) input += "{\"cmd\":\"fader\",\"track\":0,\"value\":0.5}\n";
  input += R"({"cmd":"loudness","reset":true})" "\n"
           R"({"cmd":"stage","track":0,"stage":0,"name":"thresh","value":-20})" "\n"
           R"({"cmd":"play","tag":"last"})" "\n";
  const LiveRun run = live({"--free", "--fault", "stall:0"}, input, 300);
  const std::string full = "the queue is full";
  EXPECT_EQ(eventLines(run, "command"),
            (std::vector<std::string>{queueRefusal("fader", full), queueRefusal("loudness", full),
                                      queueRefusal("stage", full),
                                      R"({"ok":false,"event":"command","error":"refused or the queue is full",)"
                                      R"("cmd":"play","reason":"the queue is full","tag":"last"})"}))
      << run.output;
}

// The replies that the lines with their own handlers produce, in order.
std::vector<std::string> replyLines(const LiveRun& run) {
  std::vector<std::string> lines;
  for (const std::string& line : run.lines) {
    if (line.find("\"event\":\"command\"") != std::string::npos ||
        line.find("\"event\":\"speakers\"") != std::string::npos ||
        line.find("\"event\":\"trace\"") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST_F(LiveCommand, SessionCommandsReplyOrFailWithTheirTexts) {
  const std::string talkback =
      "talkback takes on (true or false), an input from 0 to 63, a level from 0 to 4, a dim and a room from 0 to 1";
  const std::string reference = "reference takes on (true or false), a gain from 0 to 16 and a time constant up to 10 s";
  const std::string slot = "slot takes a track id, a slot id (or null: none) and a delay in frames";
  const std::string midi =
      "midi takes a track id, a message (status | data1 << 8 | data2 << 16), a note's length in frames, or none, and "
      "with a length its pitch in whole semitones (-24 to 24), or none";
  const std::string repeat =
      "repeat takes a track id, a note-on (velocity 0 lets go), its hits a beat (to 64) and a swing, or no track to "
      "let every key go";
  const std::string speakersMap = R"({"ok":false,"event":"speakers","error":"speakers takes a map: a whole number per channel"})";
  std::string seventeen = "[0";
  for (int i = 1; i < 17; ++i) seventeen += "," + std::to_string(i);
  seventeen += "]";
  struct Case {
    std::string line;
    std::string reply;  // the whole line; empty: none
  };
  const Case cases[] = {
      {R"({"cmd":"output","mute":true,"dim":1,"mix":false})", ""},
      {R"({"cmd":"output"})", ""},
      {R"({"cmd":"talkback","on":true})", ""},
      {R"({"cmd":"talkback","on":true,"input":2.5})", commandError(talkback)},
      {R"({"cmd":"talkback","on":"yes"})", commandError(talkback)},
      {R"({"cmd":"talkback","level":4.5})", commandError(talkback)},
      {R"({"cmd":"talkback","dim":1e999})", commandError(talkback)},
      {R"({"cmd":"talkback","input":63,"level":4,"dim":0,"room":0})", ""},
      {R"({"cmd":"speakers","map":[]})", R"({"ok":true,"event":"speakers","fit":0})"},
      {R"({"cmd":"speakers","map":[1,0]})", R"({"ok":true,"event":"speakers","fit":0})"},
      {R"({"cmd":"speakers","map":[0,0]})",
       R"({"ok":false,"event":"speakers","error":"speakers: two channels on output 1"})"},
      {R"({"cmd":"speakers","map":[70]})",
       R"({"ok":false,"event":"speakers","error":"speakers: each channel's output is 0 to 63"})"},
      {R"({"cmd":"speakers","map":)" + seventeen + "}",
       R"({"ok":false,"event":"speakers","error":"speakers: at most 16 channels"})"},
      {R"({"cmd":"speakers","map":[1.5]})", speakersMap},
      {R"({"cmd":"speakers","map":["1"]})", speakersMap},
      {R"({"cmd":"speakers"})", speakersMap},
      {R"({"cmd":"reference","on":true,"gain":1})", ""},
      {R"({"cmd":"reference","on":false,"gain":0,"seconds":10})", ""},
      {R"({"cmd":"reference","on":true,"gain":1,"seconds":0})", commandError(reference)},
      {R"({"cmd":"reference","on":true,"gain":1,"seconds":10.5})", commandError(reference)},
      {R"({"cmd":"reference","on":true,"gain":16.5})", commandError(reference)},
      {R"({"cmd":"reference","gain":1})", commandError(reference)},
      {R"({"cmd":"slot","track":"nope","slot":null})", ""},
      {R"({"cmd":"slot","track":"nope"})", ""},
      {R"({"cmd":"slot","track":"nope","slot":"a"})", commandError("no track nope plays")},
      {R"({"cmd":"slot","track":"gtr","slot":"a"})", commandError("track gtr has no slot a in the graph that plays")},
      {R"({"cmd":"slot","track":3})", commandError(slot)},
      {R"({"cmd":"slot","track":"gtr","delay":1.5})", commandError(slot)},
      {R"({"cmd":"slot","track":"gtr","slot":1})", commandError(slot)},
      {R"({"cmd":"trace","level":"3"})", commandError("the engine was started without a trace (--trace)")},
      {R"({"cmd":"trace","level":"loud"})", commandError("trace takes a level: off, error, warn, info or debug")},
      {R"({"cmd":"loudness","reset":true})", ""},
      {R"({"cmd":"loudness","reset":true})", ""},
      {R"({"cmd":"loudness","reset":1})", commandError("loudness takes reset: true")},
      {R"({"cmd":"midi","track":"gtr","midi":144,"pitch":2})", commandError(midi)},
      {R"({"cmd":"midi","track":"gtr","midi":33554432})", commandError(midi)},
      {R"({"cmd":"midi","track":"gtr","midi":144,"length":-1})", commandError(midi)},
      {R"({"cmd":"midi","track":"gtr","midi":144,"length":10,"pitch":25})", commandError(midi)},
      {R"({"cmd":"midi","track":"gtr","midi":144,"length":10,"pitch":-24})", commandError("no track takes keys as gtr")},
      {R"({"cmd":"repeat"})", ""},
      {R"({"cmd":"repeat","track":"gtr","midi":4209808,"per":4})", commandError("no track takes keys as gtr")},
      {R"({"cmd":"repeat","track":"gtr","midi":128,"per":4})", commandError(repeat)},
      {R"({"cmd":"repeat","track":"gtr","midi":144,"per":0})", commandError(repeat)},
      {R"({"cmd":"repeat","track":"gtr","midi":144,"per":4,"swing":"x"})", commandError(repeat)},
      {R"({"cmd":"stage","track":0,"stage":-1})", commandError("stage takes a name")},
      {R"({"cmd":"stage","track":0,"stage":-1,"name":"nope"})", commandError("no such stage parameter")},
  };
  graph = write("g.json",
                R"({"version":3,"rate":48000,"frames":48000,"tracks":[{"id":"gtr","fader":{"value":1}}]})");
  std::string input;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    input += c.line + "\n";
    if (!c.reply.empty()) expected.push_back(c.reply);
  }
  const LiveRun run = live({"--free"}, input, 300);
  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> replies = replyLines(run);
  ASSERT_EQ(replies.size(), expected.size()) << run.output;
  for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i], expected[i]) << i;
}

TEST_F(LiveCommand, TraceLevelIsEchoedAsSent) {
  const std::string trace = (folder / "t.trace").string();
  const LiveRun run = live({"--free", "--trace", trace},
                           "{\"cmd\":\"trace\",\"level\":\"3\"}\n{\"cmd\":\"trace\",\"level\":\"debug\"}\n", 300);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(replyLines(run), (std::vector<std::string>{R"({"ok":true,"event":"trace","level":"3"})",
                                                        R"({"ok":true,"event":"trace","level":"debug"})"}))
      << run.output;
}

// With the test MIDI system the graph's outputs are opened at the start and
// reported in one "midi-out" line right after "started".
TEST_F(LiveCommand, MidiOutLineListsTheRoutesOpened) {
  graph = write("g.json",
                R"({"version":3,"rate":48000,"frames":48000,"tracks":[{"id":"a","fader":{"value":1},)"
                R"("midiOut":{"port":"Zent Test MIDI Out","channel":2}}],)"
                R"("sync":{"clock":["Zent Test MIDI Out 2","nope"]}})");
  midiOut = "test";
  const LiveRun run = live({"--free", "--midi-out", "test"}, "", 200);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(eventLines(run, "midi-out"),
            std::vector<std::string>{
                R"({"event":"midi-out","generation":1,"backend":"test","tracks":[)"
                R"({"track":"a","port":"Zent Test MIDI Out","ok":true},)"
                R"({"track":"","sync":"clock","port":"Zent Test MIDI Out 2","ok":true},)"
                R"({"track":"","sync":"clock","port":"nope","ok":false,"error":"no MIDI output is called \"nope\""}]})"})
      << run.output;
  // Right after the "started" line.
  for (size_t i = 0; i + 1 < run.lines.size(); ++i) {
    if (run.lines[i].find("\"event\":\"started\"") != std::string::npos) {
      EXPECT_NE(run.lines[i + 1].find("\"event\":\"midi-out\""), std::string::npos);
    }
  }
}

// A "midi" note-on to a track that takes keys and has a MIDI out route goes
// straight out with the route's channel (2) put in: 0x403C90 -> 0x403C92.
TEST_F(LiveCommand, MidiToATrackWithARouteGoesOutOnItsChannel) {
  graph = write("g.json",
                R"({"version":5,"rate":48000,"frames":48000,"tracks":[{"id":"a","fader":{"value":1},)"
                R"("instrument":{"keys":{"id":"k"}},"midiOut":{"port":"Zent Test MIDI Out","channel":2}}]})");
  midiOut = "test";
  const LiveRun run = live({"--free", "--midi-out", "test"}, "{\"cmd\":\"midi\",\"track\":\"a\",\"midi\":4209808}\n", 300);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(eventLines(run, "command").empty()) << run.output;
  size_t sent = 0;
  for (const std::string& line : eventLines(run, "midi-sent")) {
    if (line.find("\"port\":0,\"midi\":4209810,") != std::string::npos) ++sent;
  }
  EXPECT_EQ(sent, 1u) << run.output;
}

}  // namespace
}  // namespace zent::engine
