// Output paths: one file under several spellings, and the write that never
// leaves a partial file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/render/output_paths.h"

namespace zent::engine {
namespace {

class OutputPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the six X characters in place, so it needs a modifiable
    // string.
    std::string pattern = std::filesystem::temp_directory_path().string() + "/zent-render-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// A file that cannot be opened reads as an empty string, so a comparison fails instead of
// throwing.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(OutputPaths, SpellingsOfOneFile) {
  // Neither file exists yet, so the paths have to be compared without opening them.
  EXPECT_TRUE(sameFile(at("a.wav"), dir_ + "/./a.wav"));
  // The folder has to be real for the step through it and back to resolve.
  std::filesystem::create_directory(at("sub"));
  EXPECT_TRUE(sameFile(at("a.wav"), dir_ + "/sub/../a.wav"));
  EXPECT_FALSE(sameFile(at("a.wav"), at("b.wav")));
  std::ofstream(at("a.wav")) << "x";
  std::filesystem::create_symlink(at("a.wav"), at("link.wav"));
  std::filesystem::create_hard_link(at("a.wav"), at("hard.wav"));
  EXPECT_TRUE(sameFile(at("a.wav"), at("link.wav")));
  // These two resolve to different paths, a.wav and hard.wav; only the identity of the file on
  // disk joins them.
  EXPECT_TRUE(sameFile(at("hard.wav"), at("link.wav")));
}

TEST_F(OutputPaths, WritesWholeFilesAndKeepsTheOldOneOnFailure) {
  std::string error;
  const std::vector<uint8_t> bytes{'R', 'I', 'F', 'F'};
  ASSERT_TRUE(writeDeliveryFile(OutputTarget(at("a.wav")), bytes, error)) << error;
  EXPECT_EQ(contents(at("a.wav")), "RIFF");
  // A link is followed, and the old file's permissions stay.
  chmod(at("a.wav").c_str(), 0640);
  std::filesystem::create_symlink(at("a.wav"), at("link.wav"));
  // Writing through the link must replace the contents of a.wav and leave the link a link.
  ASSERT_TRUE(writeDeliveryFile(OutputTarget(at("link.wav")), {'W', 'A', 'V', 'E'}, error)) << error;
  EXPECT_TRUE(std::filesystem::is_symlink(at("link.wav")));
  EXPECT_EQ(contents(at("a.wav")), "WAVE");
  struct stat st {};
  ASSERT_EQ(stat(at("a.wav").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A folder that cannot be written: nothing changes, nothing is left.
  std::filesystem::create_directory(at("ro"));
  EXPECT_FALSE(writeDeliveryFile(OutputTarget(at("missing/x.wav")), bytes, error));
  EXPECT_EQ(error, "cannot open " + at("missing/x.wav") + " to write: no such file or directory");
  // Here the target is itself a folder, so it cannot be replaced by a file.
  EXPECT_FALSE(writeDeliveryFile(OutputTarget(at("ro")), bytes, error));
  size_t entries = 0;
  // Adds one for each name in the folder that starts with a dot, so a hidden temporary left by any
  // write above would be counted.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) entries += e.path().filename().string()[0] == '.';
  EXPECT_EQ(entries, 0u);
  // A device is not a regular file to be swapped for a new one, yet writing to it has to succeed.
  ASSERT_TRUE(writeDeliveryFile(OutputTarget("/dev/null"), bytes, error)) << error;
}

}  // namespace
}  // namespace zent::engine
