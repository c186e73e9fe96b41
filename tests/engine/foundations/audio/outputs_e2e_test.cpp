// The programs' outputs, end to end.
//
// Outputs are resolved once, where the commands check them: a path swapped
// for a link to the source while a program writes is replaced, never
// followed. Each writer runs on a 60 s source; the test stops the program
// (SIGSTOP) at a line it prints before writing, swaps the path as a person
// would (rm o/x.wav; ln -s ../src.wav o/x.wav), and lets it go on. The
// source must come out unchanged and the new file stand where the path
// pointed first. The same link placed before the start is refused.
//
// A file that cannot be opened, made or written is reported with the
// system's cause after the sentence.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/foundations/audio/wav_writer.h"
#include "shared/audio/audio_read.h"
#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/run_program.h"

namespace zent::engine {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kFrames = 48000 * 60;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// "{dir}" in each argument becomes the case's folder.
std::vector<std::string> inFolder(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> out;
  for (std::string a : args) {
    for (size_t at = a.find("{dir}"); at != std::string::npos; at = a.find("{dir}")) a.replace(at, 5, dir);
    out.push_back(a);
  }
  return out;
}

// The frames and channels of a WAV the engine's reader takes; -1 frames when
// it does not read.
struct WavShape {
  int64_t frames = -1;
  size_t channels = 0;
  int32_t rate = 0;
};
WavShape shapeOf(const std::string& path) {
  Audio audio;
  std::string error;
  if (!readAudioFile(path, audio, error)) return {};
  return {static_cast<int64_t>(audio.frames()), audio.channels.size(), audio.rate};
}

// A case's folder: src.wav (the 60 s source), a graph over it and one over
// its first second, a graph and a job whose input is missing, a deliveries
// list, a job and its blob, o/x.wav left by an earlier run and an empty
// folder tmp.
class CaseFolder {
 public:
  explicit CaseFolder(const std::string& source) : source_(source) {
    writeText(at("src.wav"), source);
    const std::string frames = std::to_string(kFrames);
    writeText(at("g.json"), R"({"version":3,"rate":48000,"frames":)" + frames +
                                R"(,"sources":["src.wav"],"tracks":[{"clips":[{"source":0,"length":)" + frames +
                                "}]}]}");
    writeText(at("short.json"), R"({"version":3,"rate":48000,"frames":48000,"sources":["src.wav"],"tracks":[)"
                                    R"({"clips":[{"source":0,"length":48000}]}]})");
    writeText(at("nope.json"), R"({"version":3,"rate":48000,"frames":48000,"sources":["nope.wav"],"tracks":[)"
                                   R"({"clips":[{"source":0,"length":48000}]}]})");
    writeText(at("nope-job.json"), R"({"kind":"measure","rate":48000,"inputs":[")" + at("nope.wav") + R"("]})");
    writeText(at("list.json"), R"({"deliveries":[{"out":")" + at("o/x.wav") + R"(","bits":24}]})");
    writeText(at("job.json"), R"({"kind":"src","rate":44100,"inputs":[")" + at("src.wav") +
                                  R"("],"params":{"from":48000,"to":44100}})");
    writeText(at("blob.bin"), "");
    fs::create_directories(at("o"));
    writeText(at("o/x.wav"), "an earlier file");
    fs::create_directories(at("tmp"));
  }
  std::string at(const std::string& name) const { return dir_.path(name); }
  std::string root() const {
    std::string folder = dir_.path("");
    folder.pop_back();
    return folder;
  }
  bool sourceUnchanged() const { return readText(at("src.wav")) == source_; }

 private:
  test::TempDir dir_;
  const std::string& source_;
};

class OutputSwaps : public ::testing::Test {
 protected:
  // The 60 s stereo source, made once: a 440 Hz tone at -10 dBFS.
  static void SetUpTestSuite() {
    test::TempDir scratch;
    Audio tone;
    tone.rate = 48000;
    tone.channels.assign(2, std::vector<double>(kFrames));
    for (int32_t i = 0; i < kFrames; ++i) tone.channels[0][i] = tone.channels[1][i] = 0.3 * std::sin(i * 0.0576);
    std::string error;
    ASSERT_TRUE(writeWav(scratch.path("src.wav"), tone, kWavInt16, kNoDither, 0, error)) << error;
    source_ = new std::string(readText(scratch.path("src.wav")));
  }
  static void TearDownTestSuite() {
    delete source_;
    source_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(source_, nullptr); }

  static std::string* source_;
};

std::string* OutputSwaps::source_ = nullptr;

const std::string kLive = "--midi-out none --no-realtime --graph {dir}/g.json";

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string recordCommand(const std::string& project, const std::string& name) {
  return R"({"cmd":"record","project":")" + project + R"(","session":"session-0001","files":[{"id":"take-0001",)"
         R"("name":")" + name + R"(","trackId":"t","trackName":"T","description":"d","channels":1,"input":0}]})" "\n";
}

// One writer's run: its arguments, the input written once `startAfter`
// appears, the line it is stopped at for the swap, its result line (which
// must not have come before the swap), the input written after the swap
// (each piece once the text before it appears), what is swapped, and what
// must hold afterwards besides an unchanged source.
struct SwapCase {
  const char* writer;
  std::string args;
  std::string startInput;
  std::string startAfter;
  std::string holdAt;
  std::string result;
  std::vector<std::pair<std::string, std::string>> later;  // {after, text}
  std::function<void(const CaseFolder&)> swap;
  std::function<void(const CaseFolder&, const std::string& output)> check;
};

TEST_F(OutputSwaps, APathSwappedDuringTheWriteIsReplacedNotFollowed) {
  const std::string journal = "project/ProjectData/Recovery/takes/session-0001.json";
  auto linkOutput = [](const CaseFolder& t) {
    fs::remove(t.at("o/x.wav"));
    fs::create_symlink("../src.wav", t.at("o/x.wav"));
  };
  auto outputIs = [](int64_t frames, int32_t rate) {
    return [frames, rate](const CaseFolder& t, const std::string& output) {
      EXPECT_FALSE(isLink(t.at("o/x.wav"))) << output;
      const WavShape shape = shapeOf(t.at("o/x.wav"));
      EXPECT_EQ(shape.frames, frames) << output;
      EXPECT_EQ(shape.channels, 2u);
      EXPECT_EQ(shape.rate, rate);
    };
  };
  const SwapCase cases[] = {
      {"render", "render {dir}/g.json {dir}/o/x.wav --progress", "", "", R"("stage":"write")", R"({"ok":)", {},
       linkOutput, outputIs(kFrames, 48000)},
      {"deliveries", "render {dir}/g.json --deliveries {dir}/list.json --progress", "", "", R"("stage":"write")",
       R"("event":"file")", {}, linkOutput, outputIs(kFrames, 48000)},
      {"job", "job {dir}/job.json {dir}/blob.bin {dir}/o/x.wav --progress", "", "", R"("stage":"job")", R"({"ok":)",
       {}, linkOutput, outputIs(44100 * 60, 44100)},
      {"decode", "decode {dir}/src.wav {dir}/o/x.wav --progress", "", "", R"("stage":"decode")", R"({"ok":)", {},
       linkOutput, outputIs(kFrames, 48000)},
      {"capture", "live --play --capture {dir}/o/x.wav --capture-seconds 1 " + kLive, "", "",
       R"("event":"started")", R"("event":"stopped")", {{"", "{\"cmd\":\"quit\"}\n"}}, linkOutput,
       [](const CaseFolder& t, const std::string& output) {
         EXPECT_FALSE(isLink(t.at("o/x.wav"))) << output;
         const WavShape shape = shapeOf(t.at("o/x.wav"));
         EXPECT_GT(shape.frames, 0) << output;
         EXPECT_EQ(shape.channels, 2u);
       }},
      // The journal is written again when the take ends.
      {"journal", "live --play --inputs 1 --input-signal counter " + kLive, recordCommand("{dir}/project", "Take 1"),
       R"("event":"started")", R"("event":"take-piece")", R"("event":"take-finished")",
       {{"", "{\"cmd\":\"record-stop\"}\n"}, {R"("event":"take-finished")", "{\"cmd\":\"quit\"}\n"}},
       [journal](const CaseFolder& t) {
         fs::remove(t.at(journal));
         fs::create_symlink(t.at("src.wav"), t.at(journal));
       },
       [journal](const CaseFolder& t, const std::string& output) {
         EXPECT_FALSE(isLink(t.at(journal))) << output;
         const std::string text = readText(t.at(journal));
         EXPECT_EQ(text.rfind(R"({"format":"zent-take-journal",)", 0), 0u) << text;
         EXPECT_NE(text.find(R"("state":"finished")"), std::string::npos) << text;
       }},
      // A take made while stopped keeps no file: it is removed from the
      // folder it was made in, not through a link put at the folder's path.
      {"take", "live --inputs 1 " + kLive, recordCommand("{dir}/project", "src"), R"("event":"started")",
       R"({"ok":true,"event":"record"})", R"("event":"take-finished")",
       {{"", "{\"cmd\":\"record-stop\"}\n"}, {R"("event":"take-finished")", "{\"cmd\":\"quit\"}\n"}},
       [](const CaseFolder& t) {
         ASSERT_TRUE(fs::exists(t.at("project/Recordings/src.wav")));
         fs::rename(t.at("project/Recordings"), t.at("project/first"));
         fs::create_directory_symlink("..", t.at("project/Recordings"));
       },
       [](const CaseFolder& t, const std::string& output) {
         EXPECT_NE(output.find(R"("files":[])"), std::string::npos) << output;
         EXPECT_TRUE(fs::exists(t.at("project/first")));
         EXPECT_FALSE(fs::exists(t.at("project/first/src.wav")));
       }},
  };
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.writer);
    const CaseFolder folder(*source_);
    const std::string dir = folder.root();
    bool swapped = false;
    std::vector<test::InputPiece> pieces;
    auto withFolder = [&dir](std::string text) {
      for (size_t p = text.find("{dir}"); p != std::string::npos; p = text.find("{dir}")) text.replace(p, 5, dir);
      return text;
    };
    if (!c.startInput.empty()) pieces.push_back({0, withFolder(c.startInput), c.startAfter});
    test::InputPiece hold{0, "", c.holdAt};
    hold.held = [&](const std::string& output) {
      ASSERT_EQ(output.find(c.result), std::string::npos) << "the result came before the swap:\n" << output;
      c.swap(folder);
      swapped = true;
    };
    pieces.push_back(hold);
    for (const auto& [after, text] : c.later) pieces.push_back({0, text, after});
    const bool live = std::string(c.writer) == "capture" || std::string(c.writer) == "journal" ||
                      std::string(c.writer) == "take";
    const test::ProgramResult run = test::runProgramInPieces(test::programPath("zent-engine"),
                                                             inFolder(words(c.args), dir), pieces, live ? 20000 : 0);
    ASSERT_TRUE(swapped) << run.output;
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    EXPECT_NE(run.output.find(c.result), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("\"ok\":false"), std::string::npos) << run.output;
    EXPECT_TRUE(folder.sourceUnchanged());
    c.check(folder, run.output);
  }
}

// The same link placed before the start names the source: the commands
// that check their outputs refuse it, and nothing is written.
TEST_F(OutputSwaps, TheSameLinkBeforeTheStartIsRefused) {
  struct Refusal {
    const char* writer;
    std::string args;
    std::string error;
  };
  const CaseFolder folder(*source_);
  const std::string out = folder.at("o/x.wav"), src = folder.at("src.wav");
  const Refusal cases[] = {
      {"render", "render {dir}/g.json {dir}/o/x.wav",
       out + " would overwrite the source " + src + ": write the delivery to another file"},
      {"deliveries", "render {dir}/g.json --deliveries {dir}/list.json",
       "delivery 1: " + out + " would overwrite the source " + src + ": write the delivery to another file"},
      {"job", "job {dir}/job.json {dir}/blob.bin {dir}/o/x.wav",
       out + " would overwrite the input " + src + ": write the job's audio to another file"},
      {"decode", "decode {dir}/src.wav {dir}/o/x.wav",
       out + " would overwrite the input " + src + ": write the WAV to another file"},
  };
  fs::remove(out);
  fs::create_symlink("../src.wav", out);
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.writer);
    const test::ProgramResult run =
        test::runProgram(test::programPath("zent-engine"), inFolder(words(c.args), folder.root()));
    EXPECT_EQ(run.exitStatus, 1) << run.output;
    EXPECT_NE(run.output.find(R"("error":")" + c.error + "\""), std::string::npos) << run.output;
    EXPECT_TRUE(folder.sourceUnchanged());
    EXPECT_TRUE(isLink(out));
  }
}

// Each failure keeps its sentence and adds the system's cause after a
// colon. "{dir}" is the case's folder.
TEST_F(OutputSwaps, FailuresCarryTheSystemsCause) {
  std::string longPath = "{dir}";
  for (int i = 0; i < 25; ++i) longPath.append("/").append(200, 'd');
  longPath += "/x.wav";
  const std::string longName = "{dir}/o/" + std::string(300, 'n') + ".wav";
  struct CauseCase {
    const char* name;
    std::string args;
    std::string error;
    std::string holdAt = "";  // where the program is stopped for `during`, when not empty
    std::function<void(const CaseFolder&)> during = nullptr;
  };
  const CauseCase cases[] = {
      {"a missing output folder", "render {dir}/short.json {dir}/missing/x.wav",
       "cannot open {dir}/missing/x.wav to write: no such file or directory"},
      {"a folder removed mid-render", "render {dir}/g.json {dir}/o/x.wav --progress",
       "cannot open {dir}/o/x.wav to write: no such file or directory", R"("stage":"write")",
       [](const CaseFolder& t) { fs::remove_all(t.at("o")); }},
      {"a 5000-byte path through missing folders", "render {dir}/short.json " + longPath,
       "cannot open " + longPath + " to write: file name too long"},
      {"a 300-byte name", "render {dir}/short.json " + longName, "cannot write " + longName + ": file name too long"},
      {"a missing source", "render {dir}/nope.json {dir}/o/x.wav", "cannot open {dir}/nope.wav: no such file or directory"},
      {"a missing input", "job {dir}/nope-job.json {dir}/blob.bin {dir}/o/x.wav",
       "cannot open {dir}/nope.wav: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CaseFolder folder(*source_);
    const std::vector<std::string> args = inFolder(words(c.args), folder.root());
    test::ProgramResult run;
    if (c.during) {
      test::InputPiece hold{0, "", c.holdAt};
      hold.held = [&](const std::string& output) {
        ASSERT_EQ(output.find(R"({"ok":)"), std::string::npos) << "the result came before the change:\n" << output;
        c.during(folder);
      };
      run = test::runProgramInPieces(test::programPath("zent-engine"), args, {hold});
    } else {
      run = test::runProgram(test::programPath("zent-engine"), args);
    }
    EXPECT_EQ(run.exitStatus, 1) << run.output;
    const std::string error = inFolder({c.error}, folder.root())[0];
    EXPECT_NE(run.output.find("\"error\":\"" + error + "\""), std::string::npos) << run.output;
    EXPECT_TRUE(folder.sourceUnchanged());
  }
}

}  // namespace
}  // namespace zent::engine
