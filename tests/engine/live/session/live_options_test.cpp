// The live command line: every refusal with its sentence, and what the
// accepted options set.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/live/session/live_options.h"

namespace zent::engine::live {
namespace {

// Holds the live command line's parser to exact results, for refused and for accepted argument
// lists. The refusal table pairs each list with the full error text. One long accepted line is
// then read back member by member, a minimal one shows the defaults, and a second table gives each
// fault text a check of its own. The tests reach the parser through parse, which turns a list of
// words into the argv that a main function would pass on.
const char* kFaultError =
    "--fault takes start, start-missing, start-busy, start-block:<frames>, start-crash, input-denied, exit:<ms>, "
    "exit-played:<ms>, hang:<ms>, stall:<ms>, lose:<ms>, rate:<ms>:<hz>, default:<ms> or clock:<hz>";

// Takes the words by value because argv needs writable char pointers, which data() gives on the
// copies. Those pointers reach into words and live, which end with the call, so a pointer into
// argv kept in out would dangle once this returns. Unlike main's argv, the array has no null entry
// after the last word, so argc alone marks its end.
bool parse(std::vector<std::string> words, LiveArguments& out, std::string& error) {
  std::vector<char*> argv;
  std::string live = "live";
  // Fills index 0 as the program's own words would; the 1 passed below is the index of the first
  // word after it.
  argv.push_back(live.data());
  // By reference: a copy made per iteration would be gone before the parser reads its pointer.
  for (std::string& w : words) argv.push_back(w.data());
  return parseLiveArguments(static_cast<int>(argv.size()), argv.data(), 1, out, error);
}

TEST(LiveOptions, RefusalsWithTheirSentences) {
  // The error is the whole sentence and is compared for equality, so a change of wording in the
  // parser has to be made here too.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // A valid source for the cases about other options, so that they are refused for the option
  // under test and not for a missing source, which has its own sentence.
  const std::vector<std::string> g = {"--graph", "g.json"};
  // Puts the source in front, not behind: with({"--rate"}) becomes --graph g.json --rate, which
  // leaves the option last and without its value.
  auto with = [&g](std::vector<std::string> more) {
    more.insert(more.begin(), g.begin(), g.end());
    return more;
  };
  // Many numbers sit one step outside their range, such as 7999 Hz or 8193 frames. A loop is
  // measured against the block known when --loop is read: 0:40 followed by --block 32 is refused
  // because 40 is below the default 64, while WhatTheOptionsSet gives --block 32 first and has the
  // same loop accepted. The length of 1:-9223372036854775808 would be -2^63 - 1, which does not
  // fit in 64 bits, so subtracting before checking the ends would overflow.
  const Case cases[] = {
      {{}, "live takes --graph <graph.json> or --synthetic <tracks>"},
      {{"--graph", "g.json", "--synthetic", "4"}, "live takes --graph <graph.json> or --synthetic <tracks>"},
      {{"--graph", ""}, "live takes --graph <graph.json> or --synthetic <tracks>"},
      {with({"--bogus"}), "unknown option --bogus"},
      {with({"--mode", "Shared"}), "--mode takes exclusive or shared"},
      {with({"--rate", "7999"}), "--rate takes a rate in Hz"},
      {with({"--rate", "48000Hz"}), "--rate takes a rate in Hz"},
      {with({"--rate"}), "--rate takes a rate in Hz"},
      {{"--synthetic", "0"}, "--synthetic takes a track count"},
      {{"--synthetic", "4097"}, "--synthetic takes a track count"},
      {with({"--block", "0"}), "--block takes 1 to 8192 frames"},
      {with({"--block", "8193"}), "--block takes 1 to 8192 frames"},
      {with({"--threads", "65"}), "--threads takes 1 to 64"},
      {with({"--threads", "0"}), "--threads takes 1 to 64"},
      {with({"--ahead", "-1"}), "--ahead takes 0 to 64 blocks"},
      {with({"--cut", "sometimes"}), "--cut takes off, measured or always"},
      {with({"--precision", "48"}), "--precision takes 32 or 64"},
      {with({"--inputs", "65"}), "--inputs takes 0 to 64 channels"},
      {with({"--outputs", "1"}), "--outputs takes 2 to 64 channels"},
      {with({"--history", "601"}), "--history takes 0 to 600 seconds"},
      {with({"--history", "nan"}), "--history takes 0 to 600 seconds"},
      {with({"--history-inputs", "65"}), "--history-inputs takes 0 to 64 inputs, at most --inputs"},
      {with({"--test-undeclared-delay", "48001"}), "--test-undeclared-delay takes 0 to 48000 frames"},
      {with({"--monitor", "64"}),
       "--monitor takes 0 to 63 (1 mute, 2 dim, 4 mono, 8 fold to stereo, 16 headphones, 32 headphones dry)"},
      {with({"--live", "x"}), "--live takes <track> or <track>:<input>"},
      {with({"--live", "1048577"}), "--live takes <track> or <track>:<input>"},
      {with({"--live", "2:64"}), "--live takes <track> or <track>:<input>"},
      {with({"--live", "2:"}), "--live takes <track> or <track>:<input>"},
      {with({"--midi-out", "coremidi"}), "--midi-out takes system, test or none"},
      {with({"--trace-level", "verbose"}), "--trace-level takes off, error, warn, info or debug"},
      {with({"--trace-level", "5"}), "--trace-level takes off, error, warn, info or debug"},
      {with({"--at", "-1"}), "--at takes a frame"},
      {with({"--at", "1.5"}), "--at takes a frame"},
      {with({"--at", "4611686018427387905"}), "--at takes a frame"},  // past the transport's last frame, 2^62
      {with({"--loop", "0:4611686018427387905"}), "--loop takes <start>:<end>, at least a block long"},
      {with({"--loop", "0:40"}), "--loop takes <start>:<end>, at least a block long"},
      {with({"--loop", "0:40", "--block", "32"}), "--loop takes <start>:<end>, at least a block long"},
      {with({"--loop", "100"}), "--loop takes <start>:<end>, at least a block long"},
      {with({"--loop", "-64:0"}), "--loop takes <start>:<end>, at least a block long"},
      {with({"--loop", "1:-9223372036854775808"}), "--loop takes <start>:<end>, at least a block long"},
      {with({"--capture-seconds", "0"}), "--capture-seconds takes up to 600 s"},
      {with({"--capture-seconds", "600.5"}), "--capture-seconds takes up to 600 s"},
      {with({"--capture-channels", "17"}), "--capture-channels takes 2 to 16 channels"},
      {with({"--record-ring", "0.04"}), "--record-ring takes 0.05 to 60 seconds"},
      {with({"--record-ring", "61"}), "--record-ring takes 0.05 to 60 seconds"},
      {with({"--record-wait", "3"}), "--record-wait takes <piece>:<ms>"},
      {with({"--record-wait", "0:10"}), "--record-wait takes <piece>:<ms>"},
      {with({"--record-wait", "1:60001"}), "--record-wait takes <piece>:<ms>"},
      {with({"--input-signal", "noise"}), "--input-signal takes counter or loopback"},
      {with({"--seconds", "abc"}), "--seconds takes a number of seconds"},
      {with({"--seconds", "3s"}), "--seconds takes a number of seconds"},
      // An option given last without its value says what it takes.
      {with({"--seconds"}), "--seconds takes a number of seconds"},
      {with({"--name"}), "--name takes a device's id"},
      {with({"--graph"}), "--graph takes a graph file"},
      {with({"--capture"}), "--capture takes a WAV file"},
      {with({"--fault"}), "--fault takes a fault"},
      // The checks after the options, in their order.
      {with({"--input-signal", "loopback", "--device", "alsa"}), "--input-signal loopback is the null device's (tests)"},
      {with({"--test-undeclared-delay", "5"}),
       "--test-undeclared-delay is a test option of the null device's --input-signal loopback"},
      {with({"--history-inputs", "2"}), "--history-inputs takes 0 to 64 inputs, at most --inputs"},
      {with({"--history-inputs", "3", "--inputs", "2"}), "--history-inputs takes 0 to 64 inputs, at most --inputs"},
      {with({"--fault", "lose:10", "--device", "coreaudio"}), "--fault is for the null device (tests)"},
      // Fault texts.
      {with({"--fault", "start-block"}), kFaultError},
      {with({"--fault", "start-block:0"}), kFaultError},
      {with({"--fault", "start:1"}), kFaultError},
      {with({"--fault", "rate:10"}), kFaultError},
      {with({"--fault", "rate:10:7999"}), kFaultError},
      {with({"--fault", "rate:3600001:48000"}), kFaultError},
      {with({"--fault", "clock:900000"}), kFaultError},
      {with({"--fault", "exit:-1"}), kFaultError},
      {with({"--fault", "hang"}), kFaultError},
      {with({"--fault", "lose:3600001"}), kFaultError},
      {with({"--fault", "explode"}), kFaultError},
      // The first failure ends the parsing.
      {with({"--block", "0", "--bogus"}), "--block takes 1 to 8192 frames"},
  };
  for (const Case& c : cases) {
    // Fresh for every case, so that nothing one list sets or reports can reach the next.
    LiveArguments a;
    std::string error;
    std::string shown;
    // The words are joined for the failure message, the only thing that tells which row of the
    // table failed.
    for (const std::string& w : c.args) shown += w + ' ';
    EXPECT_FALSE(parse(c.args, a, error)) << shown;
    EXPECT_EQ(error, c.error) << shown;
  }
}

TEST(LiveOptions, WhatTheOptionsSet) {
  LiveArguments a;
  std::string error;
  // Order counts in this line: --block 32 stands before --loop 0:40, which the default block of 64
  // would refuse. The undeclared delay is accepted only because the loopback signal is asked for
  // as well.
  ASSERT_TRUE(parse({"--synthetic", "8", "--block", "32", "--loop", "0:40", "--at", "9000000000", "--live", "3",
                     "--live", "4:7", "--cut", "always", "--threads", "3", "--no-realtime", "--free", "--play",
                     "--capture", "c.wav", "--input-signal", "counter", "--input-signal", "loopback",
                     "--test-undeclared-delay", "100", "--trace-level", "debug", "--midi-out", "test", "--seconds",
                     "-2.5", "--record-wait", "2:0", "--device", "null", "--rate", "44100", "--rate", "96000"},
                    a, error))
      << error;
  const SessionOptions& s = a.session;
  EXPECT_EQ(a.synthetic, 8);
  EXPECT_EQ(s.block, 32);
  EXPECT_TRUE(a.loop);
  EXPECT_EQ(s.transport.looping, 1);
  EXPECT_EQ(s.transport.loopStart, 0);
  EXPECT_EQ(s.transport.loopEnd, 40);
  // Above 2^32, so a frame cut to 32 bits anywhere on the way would show, as 410065408.
  EXPECT_EQ(s.transport.anchorFrame, 9000000000);
  EXPECT_EQ(s.transport.playing, 1);
  ASSERT_EQ(a.live.size(), 2u);
  // -1 stands for an input that was not given; 0 could not, as it is a valid input.
  EXPECT_EQ(a.live[0], std::make_pair(3, -1));
  EXPECT_EQ(a.live[1], std::make_pair(4, 7));
  EXPECT_EQ(s.cut, 2);
  EXPECT_EQ(s.threads, 3);
  EXPECT_FALSE(s.realtime);
  EXPECT_FALSE(s.paced);
  EXPECT_EQ(s.captureSeconds, 60.0);  // --capture without --capture-seconds
  // A second --input-signal adds to the first, so both signals are on, whereas a second --rate
  // replaces the first.
  EXPECT_TRUE(s.counterInput);
  EXPECT_TRUE(s.loopbackInput);
  EXPECT_EQ(s.undeclaredDelay, 100);
  // The level is the name's place in off, error, warn, info, debug counted from 0; by that count
  // the default of 3 below is info.
  EXPECT_EQ(s.traceLevel, 4);
  EXPECT_EQ(s.midiOut, "test");
  EXPECT_EQ(a.seconds, -2.5);  // not above 0: no limit
  EXPECT_EQ(a.recordWaitPiece, 2);
  // A wait of 0 ms is accepted, while piece 0 is refused in the table above.
  EXPECT_EQ(a.recordWaitMs, 0);
  EXPECT_EQ(a.rate, 96000);  // the last of a repeated option

  // A second, untouched struct with nothing but the source given, so the values below are the
  // defaults.
  LiveArguments d;
  ASSERT_TRUE(parse({"--graph", "g.json"}, d, error)) << error;
  EXPECT_TRUE(d.session.realtime);
  EXPECT_TRUE(d.session.paced);
  EXPECT_GE(d.session.threads, 1);  // the performance cores
  EXPECT_EQ(d.session.block, 64);
  EXPECT_EQ(d.session.transport.looping, 0);
  EXPECT_EQ(d.session.captureSeconds, 0.0);
  EXPECT_EQ(d.session.traceLevel, 3);
  // -1 means that no such fault was asked for. It cannot be 0, since hang:0 is a valid text and
  // sets hangMs to 0.
  EXPECT_EQ(d.hangMs, -1);
  EXPECT_EQ(d.exitMs, -1);
}

TEST(LiveOptions, FaultTexts) {
  // The check is a plain function pointer, which the lambdas below convert to because they capture
  // nothing.
  struct Case {
    const char* text;
    void (*check)(const LiveArguments& a);
  };
  // Several values lie on the last accepted step: 8192 frames, 768000 Hz and 3600000 ms, where the
  // refusal table has 3600001.
  const Case cases[] = {
      {"start", [](const LiveArguments& a) { EXPECT_TRUE(a.session.faults.refuseStart); }},
      {"start-missing", [](const LiveArguments& a) { EXPECT_TRUE(a.session.faults.startMissing); }},
      {"start-busy", [](const LiveArguments& a) { EXPECT_TRUE(a.session.faults.startBusy); }},
      {"start-crash", [](const LiveArguments& a) { EXPECT_TRUE(a.startCrash); }},
      {"input-denied", [](const LiveArguments& a) { EXPECT_TRUE(a.session.faults.inputDenied); }},
      {"start-block:8192", [](const LiveArguments& a) { EXPECT_EQ(a.session.faults.startBlock, 8192); }},
      {"rate:0:768000",
       [](const LiveArguments& a) {
         EXPECT_EQ(a.session.faults.rateChangeMs, 0);
         EXPECT_EQ(a.session.faults.rateChangeHz, 768000);
       }},
      {"clock:44100", [](const LiveArguments& a) { EXPECT_EQ(a.session.faults.clockHz, 44100); }},
      {"exit:100", [](const LiveArguments& a) { EXPECT_EQ(a.exitMs, 100); }},
      {"exit-played:3600000", [](const LiveArguments& a) { EXPECT_EQ(a.exitPlayedMs, 3600000); }},
      {"hang:0", [](const LiveArguments& a) { EXPECT_EQ(a.hangMs, 0); }},
      {"stall:5", [](const LiveArguments& a) { EXPECT_EQ(a.session.faults.stallMs, 5); }},
      {"lose:6", [](const LiveArguments& a) { EXPECT_EQ(a.session.faults.loseMs, 6); }},
      {"default:7", [](const LiveArguments& a) { EXPECT_EQ(a.session.faults.defaultChangeMs, 7); }},
  };
  for (const Case& c : cases) {
    LiveArguments a;
    std::string error;
    // An assertion, since the check means nothing on a refused line; it ends the whole test at the
    // first refusal. No --device is named, and the faults are accepted without one, while
    // coreaudio is refused.
    ASSERT_TRUE(parse({"--graph", "g.json", "--fault", c.text}, a, error)) << c.text << ": " << error;
    c.check(a);
  }
}

}  // namespace
}  // namespace zent::engine::live
