// Outputs resolved once: what happens at the path between the check and the
// write is replaced or bypassed, never followed; and which paths name the
// file an output would replace.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/foundations/audio/output_target.h"
#include "engine/foundations/audio/wav_writer.h"
#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine {
namespace {

namespace fs = std::filesystem;

// Checks that an OutputTarget keeps to the place it resolved when it was constructed, and that it
// recognises other paths to the same file. The first test runs a table of cases, each in a fresh
// folder: setup, construct the target, change the path, write "NEW" through the target, then
// compare the error and the files left behind. The second test writes nothing through its targets
// and only asks sameFileAs about pairs of paths. The small helpers read and write whole files as
// text and tell a link from the file it points to.
std::string text(const std::string& path) {
  const std::vector<uint8_t> bytes = test::readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

void put(const std::string& path, const std::string& contents) {
  test::writeFile(path, std::vector<uint8_t>(contents.begin(), contents.end()));
}

// Uses lstat because stat would follow the link and describe its destination; a path that does not
// exist counts as no link.
bool isLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The output is resolved after `setup`, `between` runs, then "NEW" is
// written through the target: the error (empty for success) and what
// `check` reads afterwards. Every case has other.wav holding "OTHER".
struct Between {
  const char* name;
  std::string output;  // in the case's folder
  std::function<void(const test::TempDir&)> setup;
  std::function<void(const test::TempDir&)> between;
  std::string error;  // "{out}" is the output's path
  std::function<void(const test::TempDir&)> check;
};

TEST(OutputTarget, WhatIsPlacedAtThePathLaterIsReplacedNotFollowed) {
  auto nothing = [](const test::TempDir&) {};
  auto oldFile = [](const test::TempDir& d) { put(d.path("x.wav"), "OLD"); };
  auto written = [](const std::string& name) {
    return [name](const test::TempDir& d) {
      EXPECT_FALSE(isLink(d.path(name)));
      EXPECT_EQ(text(d.path(name)), "NEW");
    };
  };
  // Builds 25 x 201 + 5 = 5030 bytes. Each folder name is 200 bytes, within the usual 255-byte
  // limit for a name, so it is the whole path that exceeds Linux's 4096-byte limit.
  std::string tooLong;
  for (int i = 0; i < 25; ++i) tooLong.append(200, 'd').push_back('/');
  tooLong += "x.wav";
  const Between cases[] = {
      {"a link to another file", "x.wav", oldFile,
       [](const test::TempDir& d) {
         fs::remove(d.path("x.wav"));
         fs::create_symlink(d.path("other.wav"), d.path("x.wav"));
       },
       "", written("x.wav")},
      {"a hard link to another file", "x.wav", oldFile,
       [](const test::TempDir& d) {
         // Both names now share one inode, so writing into the existing file would also change
         // other.wav. isLink cannot see this; the "OTHER" check in the loop does.
         fs::remove(d.path("x.wav"));
         fs::create_hard_link(d.path("other.wav"), d.path("x.wav"));
       },
       "", written("x.wav")},
      {"a link in place of the folder", "o/x.wav", [](const test::TempDir& d) { fs::create_directory(d.path("o")); },
       [](const test::TempDir& d) {
         // The folder resolved first lives on under the name "first", while "o" now leads
         // elsewhere. The new file must land in the renamed folder, which shows that the target
         // holds on to the folder itself and not its path.
         fs::rename(d.path("o"), d.path("first"));
         fs::create_directory(d.path("elsewhere"));
         fs::create_directory_symlink(d.path("elsewhere"), d.path("o"));
       },
       "",
       [](const test::TempDir& d) {
         EXPECT_EQ(text(d.path("first/x.wav")), "NEW");
         EXPECT_FALSE(fs::exists(d.path("elsewhere/x.wav")));
       }},
      {"the folder removed", "o/x.wav", [](const test::TempDir& d) { fs::create_directory(d.path("o")); },
       [](const test::TempDir& d) { fs::remove_all(d.path("o")); },
       "cannot open {out} to write: no such file or directory",
       [](const test::TempDir& d) { EXPECT_FALSE(fs::exists(d.path("o"))); }},
      {"a folder in place of the file", "x.wav", oldFile,
       [](const test::TempDir& d) {
         fs::remove(d.path("x.wav"));
         // The write must fail without putting anything inside the new folder, which the check
         // confirms by finding it empty.
         fs::create_directory(d.path("x.wav"));
       },
       "cannot open {out} to write: is a directory",
       [](const test::TempDir& d) { EXPECT_TRUE(fs::is_empty(d.path("x.wav"))); }},
      {"a pipe replaced by a link to a file", "pipe",
       [](const test::TempDir& d) { ASSERT_EQ(mkfifo(d.path("pipe").c_str(), 0600), 0); },
       [](const test::TempDir& d) {
         // The target was resolved while a pipe stood here, yet the write must leave a regular
         // file at the path and not go through the new link.
         fs::remove(d.path("pipe"));
         fs::create_symlink(d.path("other.wav"), d.path("pipe"));
       },
       "", written("pipe")},
      // A link that stood there at the check is followed then, once.
      {"a link when checked", "link.wav",
       [](const test::TempDir& d) {
         put(d.path("real.wav"), "OLD");
         fs::create_symlink(d.path("real.wav"), d.path("link.wav"));
       },
       nothing, "",
       [](const test::TempDir& d) {
         // Following the link means the data goes to real.wav and the link itself survives, the
         // opposite of the cases where the link appears after the check.
         EXPECT_TRUE(isLink(d.path("link.wav")));
         EXPECT_EQ(text(d.path("real.wav")), "NEW");
       }},
      {"a missing folder", "missing/x.wav", nothing, nothing, "cannot open {out} to write: no such file or directory",
       [](const test::TempDir& d) { EXPECT_FALSE(fs::exists(d.path("missing"))); }},
      {"a 5000-byte path through missing folders", tooLong, nothing, nothing,
       "cannot open {out} to write: file name too long", nothing},
  };
  for (const Between& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    put(dir.path("other.wav"), "OTHER");
    c.setup(dir);
    const std::string path = dir.path(c.output);
    // Must stand between setup and between: constructing the target resolves the path, so a change
    // made earlier would be part of what it resolves and the case would test nothing.
    const OutputTarget target(path);
    c.between(dir);
    std::string error;
    const bool ok = writeFileBytes(target, {'N', 'E', 'W'}, error);
    std::string expected = c.error;
    // Fills in the full path, known only once the temporary folder exists; 5 is the length of
    // "{out}", which occurs at most once in an error.
    if (const size_t at = expected.find("{out}"); at != std::string::npos) expected.replace(at, 5, path);
    EXPECT_EQ(ok, c.error.empty()) << error;
    EXPECT_EQ(error, expected);
    // Holds for every case, including those where other.wav is the file that the swapped path
    // leads to.
    EXPECT_EQ(text(dir.path("other.wav")), "OTHER");
    c.check(dir);
    // No temporary is left anywhere in the folder.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path(""))) {
      // rfind with position 0 matches only at the start of the name, so this rejects names
      // beginning with ".zent-". It runs for failed writes as well as successful ones.
      EXPECT_EQ(entry.path().filename().string().rfind(".zent-", 0), std::string::npos) << entry.path();
    }
  }
}

TEST(OutputTarget, TheFileAnOutputWouldReplace) {
  test::TempDir dir;
  put(dir.path("a.wav"), "A");
  put(dir.path("b.wav"), "B");
  fs::create_symlink(dir.path("a.wav"), dir.path("link.wav"));
  fs::create_hard_link(dir.path("a.wav"), dir.path("hard.wav"));
  // The folder has to exist for "sub/.." to resolve, since the system looks up each part of a path
  // in turn.
  fs::create_directory(dir.path("sub"));
  const struct {
    std::string output, other;
    bool same;
  } cases[] = {
      {"a.wav", "a.wav", true},
      {"a.wav", "./sub/../a.wav", true},
      {"link.wav", "a.wav", true},
      {"a.wav", "hard.wav", true},
      {"a.wav", "b.wav", false},
      {"missing.wav", "sub/../missing.wav", true},  // neither exists: the same name in the same folder
      {"missing.wav", "other.wav", false},
      {"missing.wav", "a.wav", false},
      {"a.wav", "missing.wav", false},
  };
  // All cases can share one folder because nothing is written here. The links make a.wav reachable
  // by three names, while b.wav is a separate file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output + " / " + c.other);
    EXPECT_EQ(OutputTarget(dir.path(c.output)).sameFileAs(dir.path(c.other)), c.same);
  }
}

}  // namespace
}  // namespace zent::engine
