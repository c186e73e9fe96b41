// Temporary files under drawn names: numbered in turn, private to the user,
// removed by their holder, and never made through a name someone planted.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundations/audio/temp_file.h"

namespace zent::engine {
namespace {

constexpr const char* kPrefix = "zent-engine-transcode-";

class TempNames : public ::testing::Test {
 protected:
  // The system's temporary directory may come with or without a trailing slash, so one is added
  // only where missing and names can be appended directly.
  static std::string folder() {
    std::string f = std::filesystem::temp_directory_path().string();
    return f.back() == '/' ? f : f + "/";
  }
  // Cuts the drawn number out of a path by dropping the stem in front and the extension behind:
  // with process id 4711, a name ending in "4711-8.aac" gives 8.
  static long numberOf(const std::string& path, const std::string& extension) {
    const std::string stem = folder() + kPrefix + std::to_string(::getpid()) + "-";
    EXPECT_EQ(path.rfind(stem, 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - extension.size()), extension);
    return std::stol(path.substr(stem.size(), path.size() - stem.size() - extension.size()));
  }
  static bool make(const std::vector<uint8_t>& bytes, const std::string& extension, std::string& path) {
    return createTempFile(kPrefix, extension, bytes.data(), bytes.size(), path) == TempFileResult::kWritten;
  }
};

TEST_F(TempNames, DrawnInTurnPrivateAndRemoved) {
  const std::vector<uint8_t> bytes{1, 2, 3};
  std::string first, second;
  {
    // Both holders live only inside this block, so their destructors have run before the existence
    // checks after it; the paths are copied out first.
    TempFile a, b;
    ASSERT_TRUE(make(bytes, ".aac", a.path));
    ASSERT_TRUE(make(bytes, ".m4a", b.path));
    first = a.path;
    second = b.path;
    // Names with different extensions still draw from one count, so the second number is exactly
    // one higher.
    EXPECT_EQ(numberOf(second, ".m4a"), numberOf(first, ".aac") + 1);
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 3);
  }
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_FALSE(std::filesystem::exists(second));
}

TEST_F(TempNames, PlantedLinkIsNotFollowed) {
  const std::vector<uint8_t> bytes{9, 9, 9, 9};
  long n = 0;
  {
    // The probe only reveals where the count stands. Its file goes at the end of the block, but
    // its number is not drawn again.
    TempFile probe;
    ASSERT_TRUE(make(bytes, ".aac", probe.path));
    n = numberOf(probe.path, ".aac");
  }
  // Someone plants a link at the next name, pointing at a file of theirs.
  const std::string victim = folder() + "zent-temp-victim-" + std::to_string(::getpid());
  std::ofstream(victim) << "keep me";
  // Must equal the next drawn name in full, process id and extension included, or the link would
  // never be met.
  const std::string planted = folder() + kPrefix + std::to_string(::getpid()) + "-" + std::to_string(n + 1) + ".aac";
  ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
  {
    TempFile t;
    ASSERT_TRUE(make(bytes, ".aac", t.path));
    // The link occupies n + 1, so the draw moves on to n + 2. Following the link instead would
    // have overwritten the text checked below.
    EXPECT_EQ(numberOf(t.path, ".aac"), n + 2);
  }
  std::ifstream in(victim);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(planted));  // not ours: left alone
  ::unlink(planted.c_str());
  ::unlink(victim.c_str());
}

}  // namespace
}  // namespace zent::engine
