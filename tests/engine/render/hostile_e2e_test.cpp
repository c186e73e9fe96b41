// render and decode fed special files, run under file-size and memory limits,
// and asked to write where they must not: every run ends with one JSON
// failure line, nothing on standard error, no temporary beside the output and
// an existing output byte for byte as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/engine/render/render_fixture.h"
#include "tests/support/run_program.h"

namespace zent::engine::test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// Runs zent-engine as a separate process under conditions that should make it fail, and judges it
// by its exit status, its output and the folder it leaves behind. Where an old output is at stake,
// a test writes its inputs, puts known bytes at out.wav, takes a listing, runs the engine, and
// hands the results to cleanFailure and expectOutputsUntouched. The listing has to come after the
// files are set up, because the whole folder is compared with it. One test expects success
// instead, for the longest file names. This flag lets the memory test skip itself.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// These bytes are not a WAV file, so even a valid new output at the same path shows up as a
// change.
const std::vector<uint8_t> kOldOutput = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};

// Writes `text` into a FIFO each time a reader opens it, until stopped.
class FifoWriter {
 public:
  FifoWriter(std::string path, std::string text) : path_(std::move(path)), text_(std::move(text)) {
    // Started in the body, once path_, text_ and stop_ are initialised, since run() uses them at
    // once.
    thread_ = std::thread([this] { run(); });
  }
  // The flag must be set before the join, or run() would not end. Without the join, destroying a
  // running std::thread would terminate the test program.
  ~FifoWriter() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Each pass serves one opening: the descriptor goes back to blocking mode so the write can wait
  // for room in the pipe, and closing it lets the reader reach the end of the file.
  void run() {
    while (!stop_) {
      // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody reads it; a blocking
      // open would wait there and never see stop_, hanging the destructor. O_CLOEXEC keeps the
      // write end out of engine processes started meanwhile, where it would hold off the reader's
      // end of file.
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {  // no reader yet
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      ::fcntl(fd, F_SETFL, 0);
      (void)!::write(fd, text_.data(), text_.size());
      ::close(fd);
    }
  }
  std::string path_, text_;
  // Set by the test's thread and read by the writer's, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Hostile : public RenderFixture {
 protected:
  // Runs zent-engine; with `limits` ("ulimit -f 64") through the shell, so
  // the limit holds for the engine's process alone.
  zent::test::ProgramResult engine(const std::vector<std::string>& args, const std::string& limits = {}) const {
    const std::string program = zent::test::programPath("zent-engine");
    if (limits.empty()) return zent::test::runProgram(program, args);
    // The first argument after the script becomes $0, here the program, and the rest become "$@",
    // so paths with spaces need no quoting. The && keeps the engine from running without its limit
    // if ulimit fails, and exec puts the engine in the shell's place, so the exit status is its
    // own.
    std::vector<std::string> shellArgs = {"-c", limits + " && exec \"$0\" \"$@\"", program};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return zent::test::runProgram("/bin/sh", shellArgs);
  }

  // Names only, in a set, so the order in which the folder is read does not matter. A leftover
  // temporary appears as an extra name.
  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.insert(entry.path().filename());
    return names;
  }

  // The one failure line of a run that must fail cleanly; its "error".
  std::string cleanFailure(const zent::test::ProgramResult& result, const std::string& what) const {
    // Exactly 1: a run that is killed by a signal does not pass as a reported failure.
    EXPECT_EQ(result.exitStatus, 1) << what;
    EXPECT_EQ(result.errors, "") << what;
    EXPECT_EQ(result.lines.size(), 1u) << what << ": " << result.output;
    // Without this return, lines[0] below could be read from an empty list.
    if (result.lines.size() != 1) return {};
    JsonValue line;
    std::string reason;
    EXPECT_TRUE(parseJson(result.lines[0].data(), result.lines[0].size(), line, reason)) << result.lines[0];
    const JsonValue* ok = jsonMember(line, "ok");
    EXPECT_TRUE(ok && ok->kind == JsonValue::Bool && !ok->boolean) << what;
    return text(line, "error");
  }

  void expectOutputsUntouched(const std::set<std::string>& before, const std::string& what) const {
    EXPECT_EQ(listing(), before) << what;
    std::ifstream in(at("out.wav"), std::ios::binary);
    // A missing out.wav reads as no bytes, which differs from kOldOutput and so fails too.
    const std::vector<uint8_t> now{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(now, kOldOutput) << what;
  }

  // Call this before listing(), so that out.wav is among the names expected afterwards.
  void writeOldOutput() const {
    std::ofstream(at("out.wav"), std::ios::binary).write(reinterpret_cast<const char*>(kOldOutput.data()),
                                                        static_cast<std::streamsize>(kOldOutput.size()));
  }
};

std::string substitute(std::string text, const std::string& special, const std::string& folder) {
  // Searches from the start after each replacement, so a replacement that contained its own marker
  // would loop forever. 8 and 4 are the lengths of the two markers.
  for (size_t at; (at = text.find("@SPECIAL")) != std::string::npos;) text.replace(at, 8, special);
  for (size_t at; (at = text.find("@DIR")) != std::string::npos;) text.replace(at, 4, folder);
  return text;
}

TEST_F(Hostile, SpecialFilesAsEveryInput) {
  writeText("g.json", stereoGraph(4800));
  writeSource("in.wav", 1, 4800);
  std::filesystem::create_directory(at("folder"));
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  // Lives until the test ends, so each role that opens the FIFO finds a writer.
  FifoWriter writer(at("fifo"), "this is not JSON, nor audio");
  writeOldOutput();
  const std::set<std::string> before = listing();

  struct Special {
    const char* name;
    std::string path;
  } specials[] = {
      {"/dev/zero", "/dev/zero"}, {"folder", at("folder")}, {"fifo", at("fifo")}, {"missing", at("missing")}};
  // Each input's failure for each special file, in the order above.
  struct Role {
    const char* name;
    std::vector<std::string> args;
    std::string errors[4];
  } roles[] = {
      {"graph",
       {"render", "@SPECIAL", "@DIR/out.wav"},
       {"@SPECIAL is larger than 256 MiB", "cannot read @SPECIAL: is a directory", "@SPECIAL: an unknown word at byte 0",
        "cannot open @SPECIAL: no such file or directory"}},
      {"deliveries list",
       {"render", "@DIR/g.json", "--deliveries", "@SPECIAL"},
       {"@SPECIAL is larger than 256 MiB", "cannot read @SPECIAL: is a directory", "@SPECIAL: an unknown word at byte 0",
        "cannot open @SPECIAL: no such file or directory"}},
      {"tags",
       {"render", "@DIR/g.json", "@DIR/out.wav", "--tags", "@SPECIAL"},
       {"the tags @SPECIAL is larger than 256 MiB", "cannot read the tags @SPECIAL: is a directory",
        "@SPECIAL: an unknown word at byte 0", "cannot open the tags @SPECIAL: no such file or directory"}},
      {"decoded file",
       {"decode", "@SPECIAL", "@DIR/out.wav"},
       {"Rero Rodadu can't read this file", "The file could not be opened.", "Rero Rodadu can't read this file",
        "The file could not be opened."}},
  };
  for (const Role& role : roles) {
    // k picks both the special file and its expected sentence, so the errors of a role must keep
    // the order of specials. Four roles by four files make 16 runs.
    for (size_t k = 0; k < 4; ++k) {
      const std::string what = std::string(role.name) + " from " + specials[k].name;
      std::vector<std::string> args;
      for (const std::string& a : role.args) args.push_back(substitute(a, specials[k].path, dir_));
      const std::string error = cleanFailure(engine(args), what);
      const std::string expected = substitute(role.errors[k], specials[k].path, dir_);
      // Compares only as much of the error as the table gives, leaving the message free to go on
      // after it.
      EXPECT_EQ(error.substr(0, expected.size()), expected) << what;
      expectOutputsUntouched(before, what);
    }
  }
}

TEST_F(Hostile, FileSizeLimitFailsTheWriteAndKeepsTheOldFile) {
  writeText("g.json", stereoGraph(48000));
  writeSource("in.wav", 2, 48000);
  writeOldOutput();
  const std::set<std::string> before = listing();
  // 64 blocks are at most 64 KiB; each output is over 300 KB.
  const std::vector<std::string> runs[] = {
      {"render", at("g.json"), at("out.wav")},
      {"render", at("g.json"), at("out.wav"), "--format", "flac", "--bits", "24"},
      {"decode", at("in.wav"), at("out.wav")},
  };
  for (const auto& args : runs) {
    const std::string error = cleanFailure(engine(args, "ulimit -f 64"), args[0] + " " + args.back());
    // Passing the limit raises SIGXFSZ, which by default kills the process; reaching this sentence
    // with status 1 means the engine outlived it and reported the failed write.
    EXPECT_EQ(error, "cannot write " + at("out.wav") + ": file too large");
    expectOutputsUntouched(before, args[0]);
  }
}

// /dev/full opens normally and fails each write for lack of space, so the error comes from writing
// and not from opening.
TEST_F(Hostile, FullDeviceNamesItsCause) {
  writeText("g.json", stereoGraph(4800));
  writeSource("in.wav", 1, 4800);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"render", at("g.json"), "/dev/full"},
                                               std::vector<std::string>{"decode", at("in.wav"), "/dev/full"}}) {
    const std::string error = cleanFailure(engine(args), args[0]);
    EXPECT_EQ(error, "cannot write /dev/full: no space left on device");
  }
}

TEST_F(Hostile, OutputNamesOfTheLongestLegalLength) {
  writeText("g.json", stereoGraph(4800));
  writeSource("in.wav", 1, 4800);
  for (const char* command : {"render", "decode"}) {
    // With a NAME_MAX of 255 this is 251 letters and ".wav", a full-length name. A temporary named
    // by adding to it would be too long to create.
    const std::string name = std::string(NAME_MAX - 4, command[0]) + ".wav";
    const std::string out = at(name);
    const auto result = engine({command, at(command[0] == 'r' ? "g.json" : "in.wav"), out});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_EQ(result.errors, "");
    // A plain WAV header takes 44 bytes, so a larger file holds more than the header.
    EXPECT_GT(std::filesystem::file_size(out), 44u);
  }
  EXPECT_EQ(listing(), (std::set<std::string>{"g.json", "in.wav", "tone.wav", std::string(NAME_MAX - 4, 'r') + ".wav",
                                              std::string(NAME_MAX - 4, 'd') + ".wav"}));
}

TEST_F(Hostile, MemoryRunningOutIsReportedAsSuch) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under ulimit -v";
  // Three million small objects: 24 MB of text, far more as a parsed tree.
  {
    std::ofstream graph(at("big.json"), std::ios::binary);
    graph << R"({"version":3,"x":[)";
    // Eight bytes an object with its comma, far below the 256 MiB bound, so the refusal has to
    // come from memory and not from size.
    for (int i = 0; i < 3000000; ++i) graph << (i ? ",{\"a\":1}" : "{\"a\":1}");
    graph << "]}";
  }
  writeOldOutput();
  const std::set<std::string> before = listing();
  // The unit is KiB, so this allows about 780 MiB of address space: room for an input of 256 MiB,
  // but not for the parsed tree.
  const std::string limit = "ulimit -v 800000";
  EXPECT_EQ(cleanFailure(engine({"render", at("big.json"), at("out.wav")}, limit), "big graph"),
            "not enough memory to read " + at("big.json"));
  // A device is read to the bound and refused past it.
  EXPECT_EQ(cleanFailure(engine({"render", "/dev/urandom", at("out.wav")}, limit), "random graph"),
            "/dev/urandom is larger than 256 MiB");
  expectOutputsUntouched(before, "graphs");

  // A conversion whose filter bank (2.1 GB) cannot be had in this memory.
  writeSource("high.wav", 1, 4800, 768000);
  // Taken again because high.wav is new; the earlier listing would no longer match.
  const std::set<std::string> withSource = listing();
  // 768000 and 3001 have no common factor, so the ratio between the rates cannot be reduced to
  // smaller numbers.
  EXPECT_EQ(cleanFailure(engine({"decode", at("high.wav"), at("out.wav"), "--rate", "3001"}, limit), "convert"),
            "not enough memory to convert 768000 Hz to 3001 Hz");
  expectOutputsUntouched(withSource, "convert");
}

}  // namespace
}  // namespace zent::engine::test
