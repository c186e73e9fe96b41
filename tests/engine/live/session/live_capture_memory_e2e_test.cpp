// The --capture buffers of a live session in a memory control group: a
// capture the group cannot hold is refused before "started" with the
// sentence that names its need and the room (it once got the session killed
// by the kernel with no line), and one that fits is written whole at the
// end, straight from its buffers (a copy of them, and the file made whole in
// memory, once failed the write and lost the capture). A capture whose
// folder does not exist is refused at the start, not after the session.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>

#include "shared/json/json.h"
#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/memory_group.h"
#include "tests/support/run_program.h"

namespace zent::engine {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kFloatHeader = 56;  // RIFF, fmt of 16 bytes, fact, data

struct CaptureCase {
  const char* name;
  uint64_t group;  // the memory group, bytes
  int tracks;      // --synthetic
  int seconds;     // --capture-seconds
  int channels;    // --capture-channels
  bool fits;       // else refused before "started"
};

const CaptureCase kCaptureCases[] = {
    // 460.8 MB: more than either group holds.
    {"600 s of 2 channels in 256 MiB", 256 * kMiB, 1, 600, 2, false},
    {"600 s of 2 channels in 512 MiB, 4 tracks", 512 * kMiB, 4, 600, 2, false},
    // 61.44 MB each: the buffers fit, and a copy besides them and the file
    // made whole in memory did not.
    {"10 s of 16 channels in 256 MiB", 256 * kMiB, 1, 10, 16, true},
    {"80 s of 2 channels in 256 MiB", 256 * kMiB, 1, 80, 2, true},
};

uint32_t le32At(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

std::string textOf(const std::string& line, const char* name) {
  JsonValue value;
  std::string error;
  if (!parseJson(line.data(), line.size(), value, error)) return {};
  const JsonValue* member = jsonMember(value, name, std::char_traits<char>::length(name));
  return member && member->kind == JsonValue::String ? member->text : std::string();
}

TEST(LiveCaptureMemory, ACaptureThatDoesNotFitIsRefusedOneThatFitsIsWrittenWhole) {
  test::TempDir dir;
  for (const CaptureCase& c : kCaptureCases) {
    SCOPED_TRACE(c.name);
    const std::string capture = dir.path("c.wav");
    std::filesystem::remove(capture);
    test::MemoryGroup group(c.group);
    if (!group.made()) GTEST_SKIP() << group.why();
    const char* procs = group.procs().c_str();
    const test::ProgramResult r = test::runProgramPrepared(
        test::programPath("zent-engine"),
        {"live", "--device", "null", "--synthetic", std::to_string(c.tracks), "--free", "--threads", "1", "--midi-out",
         "none", "--capture", capture, "--capture-seconds", std::to_string(c.seconds), "--capture-channels",
         std::to_string(c.channels)},
        [procs] { return test::joinGroup(procs); }, {}, {}, 0);
    ASSERT_FALSE(r.lines.empty()) << "no line; status " << r.exitStatus << "; " << r.errors;
    const uint64_t bytes = 48000ull * c.seconds * c.channels * 8;
    if (!c.fits) {
      EXPECT_EQ(r.exitStatus, 1);
      ASSERT_EQ(r.lines.size(), 1u) << r.output;
      const std::string need = std::to_string(static_cast<uint64_t>(std::ceil(bytes / 1e6)));
      std::smatch room;
      const std::string said = textOf(r.lines[0], "error");
      EXPECT_TRUE(std::regex_match(
          said, room, std::regex("the capture \\(--capture-seconds\\) needs " + need + " MB; there are (\\d+) MB")))
          << said;
      if (!room.empty()) {
        EXPECT_LT(std::stod(room[1]) * 1e6, static_cast<double>(c.group));
      }
      EXPECT_EQ(textOf(r.lines[0], "code"), "session");
      EXPECT_FALSE(std::filesystem::exists(capture));
      continue;
    }
    EXPECT_EQ(r.exitStatus, 0) << r.output << r.errors;
    EXPECT_EQ(r.lines.back().rfind(R"({"ok":true,"event":"stopped")", 0), 0u) << r.lines.back();
    const std::vector<uint8_t> file = test::readFile(capture);
    ASSERT_EQ(file.size(), kFloatHeader + bytes);
    EXPECT_EQ(file[22], c.channels);                            // channels
    EXPECT_EQ(le32At(file, 24), 48000u);                        // rate
    EXPECT_EQ(le32At(file, 44), 48000u * c.seconds);            // fact: every frame of the capture
    EXPECT_EQ(le32At(file, 52), static_cast<uint32_t>(bytes));  // data
  }
}

TEST(LiveCaptureMemory, ACaptureWithoutItsFolderIsRefusedAtTheStart) {
  test::TempDir dir;
  const std::string capture = dir.path("nofolder/c.wav");
  const test::ProgramResult r =
      test::runProgram(test::programPath("zent-engine"), {"live", "--synthetic", "1", "--free", "--midi-out", "none",
                                                          "--capture", capture, "--capture-seconds", "1"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.lines, std::vector<std::string>{R"({"ok":false,"error":"cannot open )" + capture +
                                              R"( to write: no such file or directory","code":"session"})"});
}

}  // namespace
}  // namespace zent::engine
