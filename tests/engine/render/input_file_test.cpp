// Whole-file inputs: size bounds for regular files and streams, what memory
// holds, memory running out, and the sentences for each.
#include "engine/render/input_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/foundations/memory/memory_limit.h"

#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine {
namespace {

class InputFile : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return dir_.path(name); }
  test::TempDir dir_;
};

TEST_F(InputFile, RegularFilesPastTheBoundAreRefusedFromTheirSize) {
  // Sparse files: nothing is read, so the refusal costs no memory.
  for (const uint64_t size : {kLargestInput + 1, uint64_t{1} << 40}) {
    std::ofstream(at("big.json")).close();
    std::filesystem::resize_file(at("big.json"), size);
    std::string text = "kept?", error;
    zent::test::FailLargeAllocations limit(1 << 20);
    EXPECT_FALSE(readInputFile(at("big.json"), "the tags " + at("big.json"), text, error));
    EXPECT_EQ(error, "the tags " + at("big.json") + " is larger than 256 MiB");
  }
  std::ofstream(at("small.json")) << "{\"a\":1}";
  std::string text, error;
  ASSERT_TRUE(readInputFile(at("small.json"), at("small.json"), text, error)) << error;
  EXPECT_EQ(text, "{\"a\":1}");
}

TEST_F(InputFile, MemoryRunningOutIsASentence) {
  {
    std::ofstream out(at("long.json"));
    out << "[" << std::string(3 << 20, ' ') << "0]";
  }
  std::string text, error;
  {
    zent::test::FailLargeAllocations limit(1 << 20);
    EXPECT_FALSE(readInputFile(at("long.json"), at("long.json"), text, error));
  }
  EXPECT_EQ(error, "not enough memory to read " + at("long.json"));
  EXPECT_TRUE(text.empty());

  // The text fits; the parsed tree of 100000 values does not.
  {
    std::ofstream out(at("many.json"));
    out << "[0";
    for (int i = 1; i < 100000; ++i) out << ",0";
    out << "]";
  }
  JsonValue root;
  {
    zent::test::FailLargeAllocations limit(1 << 20);
    EXPECT_FALSE(readJsonFile(at("many.json"), root, error));
  }
  EXPECT_EQ(error, "not enough memory to read " + at("many.json"));
  std::ofstream(at("bad.json")) << "{";
  EXPECT_FALSE(readJsonFile(at("bad.json"), root, error));
  EXPECT_EQ(error.rfind(at("bad.json") + ": ", 0), 0u) << error;
}

TEST_F(InputFile, RegularFilesAreReadAtTheirSizeWhenMemoryHoldsThem) {
  std::ofstream(at("blob.bin")) << std::string(4096, 'b');
  std::string bytes = "kept?";
  int cause = 0;
  setMemoryRoomOverride(4095);
  {
    zent::test::FailLargeAllocations limit(1024);
    EXPECT_EQ(readInput(at("blob.bin"), kHeldRegularFile, bytes, cause), InputFailure::Memory);
  }
  EXPECT_TRUE(bytes.empty());
  setMemoryRoomOverride(4096);
  EXPECT_EQ(readInput(at("blob.bin"), kHeldRegularFile, bytes, cause), InputFailure::None);
  setMemoryRoomOverride(0);
  EXPECT_EQ(bytes, std::string(4096, 'b'));
}

TEST_F(InputFile, StreamsAreReadToTheirBound) {
  std::string bytes;
  int cause = 0;
  // A device that never ends, and a system file that states no size.
  EXPECT_EQ(readInput("/dev/zero", {kLargestInput, uint64_t{3} << 20}, bytes, cause), InputFailure::TooLarge);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(readInput("/proc/self/status", kHeldRegularFile, bytes, cause), InputFailure::None);
  EXPECT_NE(bytes.find("VmPeak:"), std::string::npos);
  // A pipe holding exactly its bound, and one byte more.
  for (const size_t extra : {0, 1}) {
    std::filesystem::remove(at("fifo"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(at("fifo"), std::ios::binary) << std::string(5000 + extra, 'p'); });
    const InputFailure failure = readInput(at("fifo"), {kLargestInput, 5000}, bytes, cause);
    writer.join();
    EXPECT_EQ(failure, extra ? InputFailure::TooLarge : InputFailure::None);
    EXPECT_EQ(bytes.size(), extra ? 0u : 5000u);
  }
  // A 2 MiB pipe: each 1 MiB piece and then the joined text must fit in the
  // memory left. A refused read leaves the writer to a closed pipe.
  std::signal(SIGPIPE, SIG_IGN);
  for (const auto& [room, expected] : {std::pair{uint64_t{4095}, InputFailure::Memory},
                                       std::pair{uint64_t{3} << 19, InputFailure::Memory},
                                       std::pair{uint64_t{2} << 20, InputFailure::None}}) {
    SCOPED_TRACE(room);
    std::filesystem::remove(at("fifo"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(at("fifo"), std::ios::binary) << std::string(2 << 20, 'p'); });
    setMemoryRoomOverride(room);
    const InputFailure failure = readInput(at("fifo"), {kLargestInput, 3 << 20}, bytes, cause);
    setMemoryRoomOverride(0);
    writer.join();
    EXPECT_EQ(failure, expected);
    EXPECT_EQ(bytes.size(), expected == InputFailure::None ? size_t{2} << 20 : 0u);
  }
  EXPECT_EQ(readInput(at("none"), kHeldRegularFile, bytes, cause), InputFailure::Open);
  EXPECT_EQ(readInput(at(""), kHeldRegularFile, bytes, cause), InputFailure::Read);
  EXPECT_EQ(cause, EISDIR);
}

}  // namespace
}  // namespace zent::engine
