// Clips played by zent-engine live from files that sox makes: the capture
// equals numpy's mix of the clips sample for sample, whether the sources
// load whole or stream, on a free-running or a paced device; sources that
// cannot play refuse the start; sources cut short are named.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/live/session/live_e2e_fixture.h"
#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine {
namespace {

// Each test writes a graph beside generated audio files, runs the engine on it as a child process
// and judges the exit status, the printed lines or the captured WAV. SetUp makes the 48 kHz files
// that the mix tests share, and tests that need unusual files make their own. play() runs a graph
// with no commands, while the tests that send commands give them as pieces of input tied to
// earlier output. Captures go to a Python script that gets the same clips as text, so a graph and
// its clip list must change together.
class LiveSources : public LiveCommand {
 protected:
  // The base SetUp comes first because sox() writes into its folder. The lengths bound what clips
  // may read: at 48 kHz, 2.5 s is 120000 frames, 0.7 s is 33600 and 0.6 s is 28800.
  void SetUp() override {
    LiveCommand::SetUp();
    sox("st.wav", {"-c", "2", "-b", "24"}, {"synth", "2.5", "sine", "440", "sine", "660", "gain", "-6"});
    sox("mo.wav", {"-c", "1", "-b", "16"}, {"synth", "0.7", "sine", "300", "gain", "-8"});
    sox("q.wav", {"-c", "4", "-b", "16"},
        {"synth", "0.6", "sine", "200", "sine", "300", "sine", "400", "sine", "500", "gain", "-12"});
  }

  // The order of the arguments matters to sox: "-n" stands for the input, the format options apply
  // to the output named after them, and the effects come last. ASSERT_TRUE returns from this
  // helper only, so a test body that calls it runs on after a failure, though the test is marked
  // failed.
  void sox(const std::string& name, std::vector<std::string> format, const std::vector<std::string>& effects,
           const std::string& rate = "48000") const {
    std::vector<std::string> args = {"-n", "-r", rate};
    args.insert(args.end(), format.begin(), format.end());
    args.push_back((folder / name).string());
    args.insert(args.end(), effects.begin(), effects.end());
    ASSERT_TRUE(test::runTool(test::toolPath("sox"), args)) << name;
  }

  // Runs live on a graph of the given sources and tracks' clips.
  test::ProgramResult play(const std::string& sources, const std::string& tracks, std::vector<std::string> args,
                           const std::vector<std::string>& environment, int holdMs = 0) const {
    // Source names stay relative here and are found in the test's folder, as the full paths in the
    // refusal messages show. The timeline is 96000 frames, two seconds at 48 kHz.
    const std::string g = write("clips.json", "{\"version\":3,\"rate\":48000,\"frames\":96000,\"sources\":[" +
                                                  sources + "],\"tracks\":[" + tracks + "]}");
    // The subcommand has to precede its options, so the fixed arguments go in front of the
    // caller's.
    args.insert(args.begin(), {"live", "--graph", g, "--midi-out", "none", "--no-realtime"});
    return test::runProgram(test::programPath("zent-engine"), args, "", environment, holdMs);
  }
};

struct PlayCase {
  const char* name;
  std::vector<std::string> environment;
  // Chooses between "--free" and a run timed with "--seconds", which also needs a hold time.
  bool paced;
};

TEST_F(LiveSources, TheCaptureIsTheMixOfTheClips) {
  // The four-channel file is listed twice, so sources 2 and 3 are the same data under different
  // folds.
  const std::string sources =
      R"("st.wav","mo.wav",{"path":"q.wav","fold":"mono"},{"path":"q.wav","fold":"stereo"})";
  // The clips overlap across tracks and leave a gap within one. Frames 20000 to 25000 sum the
  // first stereo clip and both folds, while the first track is silent from 40100 to 41000. Each
  // clip stays inside its file: the last reads up to 3000 + 25000 = 28000 of 28800 frames.
  const std::string tracks =
      R"({"clips":[{"source":0,"at":100,"from":500,"length":40000},{"source":0,"at":41000,"from":70000,"length":30000}]},
         {"clips":[{"source":1,"at":30000,"from":0,"length":20000}]},
         {"clips":[{"source":2,"at":5000,"from":1000,"length":20000}]},
         {"clips":[{"source":3,"at":20000,"from":3000,"length":25000}]})";
  const auto clip = [this](const std::string& entry) { return (folder / entry).string(); };
  // The same clips in the script's form: path, at, from, length and, where there is one, the fold.
  // "st.wav,100,500,40000" puts the file's frame 500 at frame 100 of the timeline.
  const std::vector<std::string> clips = {clip("st.wav,100,500,40000"), clip("st.wav,41000,70000,30000"),
                                          clip("mo.wav,30000,0,20000"), clip("q.wav,5000,1000,20000,mono"),
                                          clip("q.wav,20000,3000,25000,stereo")};
  const PlayCase cases[] = {
      {"the default budget", {}, false},
      {"every source streams", {"ZENT_ENGINE_SOURCE_MEMORY=0"}, false},
      {"streaming on a paced device", {"ZENT_ENGINE_SOURCE_MEMORY=0"}, true},
  };
  for (const PlayCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string capture = (folder / "c.wav").string();
    std::vector<std::string> args = {"--play", "--capture", capture, "--capture-seconds", "1"};
    if (!c.paced) args.push_back("--free");
    // The paced run lasts 0.6 s longer than the one second captured, which leaves room for the
    // capture to fill.
    if (c.paced) args.insert(args.end(), {"--seconds", "1.6"});
    // The hold of 1800 ms outlasts the 1.6 s run, so the run ends by its own limit.
    const test::ProgramResult run = play(sources, tracks, args, c.environment, c.paced ? 1800 : 0);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    std::vector<std::string> reference = {test::sourceDir() + "/tests/engine/live/session/clip_mix_reference.py",
                                          capture};
    reference.insert(reference.end(), clips.begin(), clips.end());
    const test::ProgramResult mix = test::runProgram(test::toolPath("python3"), reference);
    // The whole text is compared, so a script that fails or prints nothing fails the case too.
    // 48000 is the captured second in frames.
    EXPECT_EQ(mix.output, "48000 0.0\n") << mix.errors;
  }
}

TEST_F(LiveSources, OutputWithoutTheMixDucksTheProgrammeToSilence) {
  const std::string capture = (folder / "c.wav").string();
  // The clip covers the full two seconds and its file is longer still, so silence within the
  // captured second cannot come from the clip running out.
  const std::string g = write("duck.json", R"({"version":3,"rate":48000,"frames":96000,"sources":["st.wav"],
      "tracks":[{"clips":[{"source":0,"at":0,"from":0,"length":96000}]}]})");
  const std::vector<std::string> args = {"live", "--graph", g, "--midi-out", "none", "--no-realtime", "--play",
                                         "--capture", capture, "--capture-seconds", "1", "--seconds", "1.6"};
  const test::ProgramResult run = test::runProgramInPieces(
      test::programPath("zent-engine"), args, {{600, "{\"cmd\":\"output\",\"mix\":false}\n", "\"started\""}}, 1800);
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  const std::string reference = test::sourceDir() + "/tests/engine/live/session/clip_mix_reference.py";
  const std::string clip = (folder / "st.wav,0,0,96000").string();
  // The clip plays as it is until the command; 3840 frames later (80 ms at
  // 48 kHz) the programme is exactly silent.
  const test::ProgramResult check =
      test::runProgram(test::toolPath("python3"), {reference, capture, "--ducked", clip});
  std::istringstream words(check.output);
  // Both start at values that fail the checks below: if the script prints nothing, the extractions
  // leave them at -1.
  int64_t first = -1;
  double after = -1.0;
  words >> first >> after;
  EXPECT_GT(first, 0) << check.output << check.errors;
  // The change must come before frame 44096, so that the 3840-frame fade and a further 64 frames
  // fit in the capture and some silence is left to measure.
  EXPECT_LT(first, 48000 - 3840 - 64);
  EXPECT_EQ(after, 0.0) << check.output;
}

// The output is compared whole, so the refusal must be the sole line, with no "started" before it.
// Three channels are refused here without a fold, whereas the mix test plays four channels with
// one.
TEST_F(LiveSources, SourcesThatCannotPlayRefuseTheStart) {
  sox("r44.wav", {"-c", "1", "-b", "16"}, {"synth", "0.1", "sine", "300"}, "44100");
  sox("three.wav", {"-c", "3", "-b", "16"}, {"synth", "0.1", "sine", "300"});
  const std::string at = folder.string() + "/";
  const struct {
    std::string source;
    std::string error;
  } cases[] = {
      {"r44.wav", at + "r44.wav is at 44100 Hz, the graph at 48000 Hz"},
      {"three.wav", at + "three.wav has more than two channels"},
      {"missing.wav", "cannot open " + at + "missing.wav: no such file or directory"},
  };
  for (const auto& c : cases) {
    const test::ProgramResult run = play("\"" + c.source + "\"", R"({"clips":[{"source":0,"length":100}]})",
                                         {"--free"}, {});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, "{\"ok\":false,\"error\":\"" + c.error + "\",\"code\":\"session\"}\n");
  }
}

// A source whose data ends before its header says plays as far as it goes;
// a line names it (by its place in the graph) before the "started" line and
// before the reply of every swap to a graph that has it, kept slot or not.
TEST_F(LiveSources, CutShortSourcesAreNamedBeforeStartAndSwaps) {
  // The last two arguments are the frames the header declares and the frames present. The third
  // file has 4800 of both, so it must never be named.
  zent::test::writeFile((folder / "cut.wav").string(), zent::test::cutShortFile(false, 1, 48000, 16000));
  zent::test::writeFile((folder / "cut.aiff").string(), zent::test::cutShortFile(true, 2, 9600, 4801));
  zent::test::writeFile((folder / "whole.wav").string(), zent::test::cutShortFile(false, 1, 4800, 4800));
  // The only clip plays source 0, whatever else is listed. In the second graph both cut files are
  // therefore named although no clip uses them.
  const auto graphOf = [this](const std::string& name, const std::string& sources) {
    return write(name, R"({"version":3,"rate":48000,"frames":48000,"sources":[)" + sources +
                           R"(],"tracks":[{"clips":[{"source":0,"length":4800}]}]})");
  };
  const std::string first = graphOf("first.json", R"("cut.wav")");
  // The cut WAV moves from place 0 to place 2, so its line after the swap must carry the new
  // index.
  const std::string kept = graphOf("kept.json", R"("whole.wav","cut.aiff","cut.wav")");
  const std::string none = graphOf("none.json", R"("whole.wav")");
  const auto swap = [](int id, const std::string& file) {
    return "{\"cmd\":\"graph\",\"id\":" + std::to_string(id) + ",\"file\":\"" + file + "\"}\n";
  };
  // Each command waits for the answer to the one before, so the source lines printed in between
  // belong to one answer. The comma in "\"id\":1," keeps an id such as 10 from matching.
  const LiveRun run = liveInPieces({"--graph", first},
                                   {{0, swap(1, kept), "\"started\""},
                                    {0, swap(2, none), "\"id\":1,"},
                                    {0, "{\"cmd\":\"quit\"}\n", "\"id\":2,"}},
                                   15000, false);
  EXPECT_EQ(run.status, 0) << run.output;
  const std::string at = folder.string() + "/";
  const auto line = [&at](int source, const std::string& name, int declared, int frames) {
    return "{\"event\":\"source\",\"source\":" + std::to_string(source) + ",\"path\":\"" + at + name +
           "\",\"cutShort\":{\"declaredFrames\":" + std::to_string(declared) +
           ",\"frames\":" + std::to_string(frames) + "}}";
  };
  // The source lines between one answer and the next, keyed by the answer.
  std::vector<std::pair<std::string, std::vector<std::string>>> answers;
  // Holds the source lines seen since the last answer; each answer takes them and empties the
  // list.
  std::vector<std::string> sources;
  for (const std::string& l : run.lines) {
    if (l.rfind("{\"event\":\"source\"", 0) == 0) {
      sources.push_back(l);
    } else if (l.find("\"event\":\"started\"") != std::string::npos ||
               l.find("\"event\":\"graph\"") != std::string::npos) {
      answers.emplace_back(l, sources);
      sources.clear();
    }
  }
  // Three answers also mean at least three lines, so the indexing below stays in range.
  ASSERT_EQ(answers.size(), 3u) << run.output;
  EXPECT_EQ(run.lines[0], line(0, "cut.wav", 48000, 16000));
  EXPECT_NE(run.lines[1].find("\"event\":\"started\""), std::string::npos);
  EXPECT_EQ(answers[0].second, (std::vector<std::string>{line(0, "cut.wav", 48000, 16000)}));
  EXPECT_NE(answers[1].first.find("{\"ok\":true,\"event\":\"graph\",\"id\":1,"), std::string::npos);
  EXPECT_EQ(answers[1].second,
            (std::vector<std::string>{line(1, "cut.aiff", 9600, 4801), line(2, "cut.wav", 48000, 16000)}));
  EXPECT_NE(answers[2].first.find("{\"ok\":true,\"event\":\"graph\",\"id\":2,"), std::string::npos);
  // A graph without cut files gets no source lines, even though the graph it replaces had two.
  EXPECT_TRUE(answers[2].second.empty());
  // Nothing may be left over: a source line after the last answer would have come too late for its
  // swap.
  EXPECT_TRUE(sources.empty());
}

}  // namespace
}  // namespace zent::engine
