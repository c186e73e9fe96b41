// The "graph" command through zent-engine live on the paced null device:
// the reply's raw text, the refusals that leave the old graph playing, a
// swap to the same clip that leaves no seam in the capture (also across a
// loop end), and the crossfade between two constant sources against numpy's
// weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/foundations/audio/wav_writer.h"
#include "shared/audio/audio_read.h"
#include "tests/engine/live/session/live_e2e_fixture.h"
#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine {
namespace {

// Clip graphs and captured runs for the swap tests, on top of the folder, write and liveInPieces
// that LiveCommand brings. The clip and the graph last 480000 frames, ten seconds at 48000 Hz, so
// neither ends within a three-second capture.
class LiveGraph : public LiveCommand {
 protected:
  // A mono float WAV of `frames` samples made by `sample`.
  template <typename F>
  std::string source(const std::string& name, int frames, F sample) const {
    std::vector<double> samples(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) samples[static_cast<size_t>(i)] = sample(i);
    return writeFloatWav(name, samples);
  }

  // A one-track graph playing `file` from frame 0.
  std::string clipGraph(const std::string& file) const {
    // The path goes into the JSON as it is, without escaping, so it must hold no quote and no
    // backslash. The length is fixed and does not follow the source's.
    return "{\"version\":3,\"rate\":48000,\"frames\":480000,\"sources\":[\"" + file +
           "\"],\"tracks\":[{\"id\":\"t\",\"clips\":[{\"source\":0,\"at\":0,\"length\":480000}]}]}";
  }

  // A paced run with a capture; the pieces follow the "started" line.
  Audio captured(const std::string& graphFile, std::vector<test::InputPiece> pieces, std::vector<std::string> extra,
                 LiveRun& run) {
    // Repeated calls in one test write the same c.wav; each capture is read into memory before the
    // next run replaces it.
    const std::string capture = (folder / "c.wav").string();
    // The run ends by itself after five seconds, so callers send no "quit", and the capture's
    // three seconds (144000 frames) fit well inside it.
    std::vector<std::string> args = {"--graph", graphFile, "--play", "--capture", capture, "--capture-seconds",
                                     "3", "--seconds", "5"};
    args.insert(args.end(), extra.begin(), extra.end());
    run = liveInPieces(args, pieces, 5400, false);
    Audio audio;
    std::string error;
    // An ASSERT cannot stand in a function that returns a value, so after a failed read the test
    // goes on; both callers check frames() before they index a channel.
    EXPECT_TRUE(readAudioFile(capture, audio, error)) << error << run.output;
    return audio;
  }

  // The block at which the first accepted swap took over, or -1 when no swap succeeded. Refused
  // swaps are passed over, since their lines carry no "atBlock". Callers multiply the block by 64
  // for the capture's frame: block 100 is frame 6400.
  static int64_t atBlockOf(const LiveRun& run) {
    for (const std::string& line : run.lines) {
      const JsonValue v = parsed(line);
      if (textOf(v, "event") == "graph" && jsonMember(v, "ok")->boolean) return
          static_cast<int64_t>(jsonMember(v, "atBlock")->number);
    }
    return -1;
  }
};

// Used with regex_match, which must cover the whole line, so a member added, missing or in another
// place fails. Id, generation, loaded count and fade are exact; times are held only to their shape
// of two decimals, as they vary from run to run, and "tries" must be at least 1.
std::string replyPattern(int id, int generation, int loaded) {
  return "\\{\"ok\":true,\"event\":\"graph\",\"id\":" + std::to_string(id) +
         ",\"generation\":" + std::to_string(generation) +
         ",\"atBlock\":\\d+,\"preroll\":\\d+,\"catchUp\":\\d+,\"tries\":[1-9]\\d*,\"jumps\":\\d+,\"loaded\":" +
         std::to_string(loaded) +
         ",\"readMs\":\\d+\\.\\d\\d,\"loadMs\":\\d+\\.\\d\\d,\"snapshotMs\":\\d+\\.\\d\\d,\"prepareMs\":\\d+\\.\\d\\d,"
         "\"prerollMs\":\\d+\\.\\d\\d,\"armMs\":\\d+\\.\\d\\d,\"totalMs\":\\d+\\.\\d\\d,\"fade\":480,\"faded\":true\\}";
}

// The starting graph is generation 1, so the two swaps answer with 2 and 3. The first swaps in the
// file already playing, the second a graph with another source.
TEST_F(LiveGraph, TheReplyListsTheSwapMemberByMember) {
  const std::string a = source("a.wav", 48000, [](int) { return 0.5; });
  const std::string b = source("b.wav", 48000, [](int) { return 0.25; });
  const std::string first = write("a.json", clipGraph(a));
  const std::string second = write("b.json", clipGraph(b));
  // Each piece waits for the text in its third member, so the second swap is sent only after the
  // first has answered, and "quit" only after the second. The comma after the generation keeps 2
  // from matching 20.
  const LiveRun run = liveInPieces(
      {"--graph", first},
      {{0, "{\"cmd\":\"graph\",\"id\":1,\"file\":\"" + first + "\"}\n", "\"started\""},
       {0, "{\"cmd\":\"graph\",\"id\":2,\"file\":\"" + second + "\"}\n", "\"generation\":2,"},
       {0, "{\"cmd\":\"quit\"}\n", "\"generation\":3,"}},
      15000, false);
  EXPECT_EQ(run.status, 0) << run.output;
  std::vector<std::string> replies;
  for (const std::string& line : run.lines) {
    if (line.find("\"event\":\"graph\"") != std::string::npos) replies.push_back(line);
  }
  ASSERT_EQ(replies.size(), 2u) << run.output;
  // The kept source opens nothing; the new one opens one slot.
  EXPECT_TRUE(std::regex_match(replies[0], std::regex(replyPattern(1, 2, 0)))) << replies[0];
  EXPECT_TRUE(std::regex_match(replies[1], std::regex(replyPattern(2, 3, 1)))) << replies[1];
}

TEST_F(LiveGraph, RefusalsComeWithTheIdAndTheOldGraphPlaysOn) {
  const std::string other = write("other.json", "{\"version\":3,\"rate\":44100,\"tracks\":[{}]}");
  const std::string missing = (folder / "missing.json").string();
  struct Case {
    std::string command;
    std::string line;
  };
  // The ids show how the number is read: a missing one is answered as 0, 4.9 is cut to 4 and -6
  // stays. The second case has both members, but neither a number as the graph nor a number as the
  // file counts as given.
  const Case cases[] = {
      {R"({"cmd":"graph"})", R"({"ok":false,"event":"graph","id":0,"error":"graph takes a graph or a file"})"},
      {R"({"cmd":"graph","id":4.9,"graph":3,"file":7})",
       R"({"ok":false,"event":"graph","id":4,"error":"graph takes a graph or a file"})"},
      {R"({"cmd":"graph","id":5,"file":")" + other + "\"}",
       R"({"ok":false,"event":"graph","id":5,"error":"the graph is at 44100 Hz and the device at 48000 Hz"})"},
      {R"({"cmd":"graph","id":-6,"graph":{"version":3,"rate":48000,"tracks":[{}],"print":{"track":0}}})",
       R"({"ok":false,"event":"graph","id":-6,"error":"a print (graph \"print\") is a render's, not the live engine's"})"},
      {R"({"cmd":"graph","id":7,"file":")" + missing + "\"}",
       R"({"ok":false,"event":"graph","id":7,"error":"cannot open )" + missing + ": no such file or directory\"}"},
  };
  std::string input;
  for (const Case& c : cases) input += c.command + "\n";
  // The old graph plays on: the next swap still makes generation 2.
  input += "{\"cmd\":\"graph\",\"id\":8,\"file\":\"" + graph + "\"}\n";
  // The five bad commands and the good one go in together; "quit" waits for the reply with id 8,
  // the last one. Replies must come in the order of the commands, as they are compared by index.
  const LiveRun run = liveInPieces({}, {{0, input, "\"started\""}, {0, "{\"cmd\":\"quit\"}\n", "\"id\":8"}}, 15000);
  EXPECT_EQ(run.status, 0) << run.output;
  std::vector<std::string> replies;
  for (const std::string& line : run.lines) {
    if (line.find("\"event\":\"graph\"") != std::string::npos) replies.push_back(line);
  }
  ASSERT_EQ(replies.size(), std::size(cases) + 1) << run.output;
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(replies[i], cases[i].line);
  EXPECT_TRUE(std::regex_match(replies.back(), std::regex(replyPattern(8, 2, 0)))) << replies.back();
  // A failed "graph" prints no "midi-out" line; this graph has no routes
  // either, so none at all.
  EXPECT_EQ(run.output.find("midi-out"), std::string::npos);
}

// Two runs of one graph, one left alone and one swapped, must give the same samples. Noise makes a
// skipped or repeated frame visible, which a constant source would hide.
TEST_F(LiveGraph, ASwapToTheSameClipLeavesNoSeam) {
  const std::string noise = writeFloatWav("n.wav", floatNoise(480000, 12345));
  const std::string g = write("n.json", clipGraph(noise));
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  };
  // The loop is 24000 frames, half a second, so it wraps several times within the capture. Both
  // its ends are multiples of the 64-frame block (100 and 475 blocks).
  const Case cases[] = {{"playing on", {}}, {"across a loop end", {"--loop", "6400:30400"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRun plain, swapped;
    const Audio reference = captured(g, {{0, "", "\"started\""}}, c.extra, plain);
    // The swap to a file that does not exist goes first, so a refusal just ahead of the real swap
    // must leave no trace in the audio either.
    const Audio audio = captured(
        g,
        {{0, "{\"cmd\":\"graph\",\"id\":3,\"file\":\"/nonexistent\"}\n{\"cmd\":\"graph\",\"id\":1,\"file\":\"" + g + "\"}\n",
          "\"started\""}},
        c.extra, swapped);
    const int64_t at = atBlockOf(swapped);
    ASSERT_GT(at, 0) << swapped.output;
    // A loaded machine may run fewer periods than the run's seconds; the
    // frames both captures hold are compared.
    const size_t frames = std::min(reference.frames(), audio.frames());
    // The whole 480-frame fade has to lie in the compared frames, or equality would prove nothing
    // about it. With a take-over at block 100 the fade covers frames 6400 to 6879.
    ASSERT_LT(at * 64 + 480, static_cast<int64_t>(frames)) << "the take-over came too late to be captured";
    for (size_t ch = 0; ch < 2; ++ch) {
      size_t differing = 0;
      // The comparison is exact: mixing two equal samples in the fade must give back that sample.
      // Counting the differences gives one failure per channel instead of thousands.
      for (size_t i = 0; i < frames; ++i) differing += audio.channels[ch][i] != reference.channels[ch][i];
      EXPECT_EQ(differing, 0u) << "channel " << ch << ", take-over at frame " << at * 64;
    }
  }
}

// With constant sources, each captured sample in the fade shows directly how much of the old graph
// is left.
TEST_F(LiveGraph, TheCrossfadeWeighsTheOldGraphWithOneMinusSineSquared) {
  const std::string a = write("a.json", clipGraph(source("a.wav", 480000, [](int) { return 0.5; })));
  const std::string b = write("b.json", clipGraph(source("b.wav", 480000, [](int) { return 0.125; })));
  LiveRun run;
  const Audio audio = captured(a, {{0, "{\"cmd\":\"graph\",\"id\":1,\"file\":\"" + b + "\"}\n", "\"started\""}}, {},
                               run);
  const int64_t at = atBlockOf(run);
  ASSERT_GT(at, 0) << run.output;
  const int64_t first = at * 64;
  ASSERT_LT(first + 600, static_cast<int64_t>(audio.frames()));
  std::string weights;
  // Numpy computes the weights apart from the engine, taken at the middle of each frame: about
  // 0.999997 at frame 0, 0.5016 at frame 239 and 0.4984 at frame 240. repr prints enough digits
  // for the doubles to be read back unchanged.
  ASSERT_TRUE(test::runTool(test::toolPath("python3"),
                            {"-c",
                             "import numpy as np\n"
                             "x = np.minimum((np.arange(480) + 0.5) / 480, 1.0)\n"
                             "print(' '.join(repr(float(v)) for v in 1 - np.sin(x * np.pi / 2) ** 2))\n"},
                            &weights));
  for (size_t ch = 0; ch < 2; ++ch) {
    const std::vector<double>& c = audio.channels[ch];
    // The levels come from the capture on either side of the fade, not from 0.5 and 0.125, so a
    // constant gain on the way out does not matter.
    const double before = c[static_cast<size_t>(first - 1)];
    const double after = c[static_cast<size_t>(first + 480)];
    ASSERT_NE(before, after);
    // One block before the take-over and 119 frames after the fade's end, the levels must already
    // and still be the same. The index cannot be negative, because the block is above 0.
    EXPECT_EQ(c[static_cast<size_t>(first - 64)], before);
    EXPECT_EQ(c[static_cast<size_t>(first + 599)], after);
    // A new stream for each channel, so that both read the weights from the first one.
    std::istringstream w(weights);
    for (int i = 0; i < 480; ++i) {
      double weight = 0.0;
      w >> weight;
      const double expected = after + (before - after) * weight;
      ASSERT_NEAR(c[static_cast<size_t>(first + i)], expected, 1e-12) << "frame " << i << " of the crossfade";
    }
  }
}

}  // namespace
}  // namespace zent::engine
