// Reading weights files: every failure with its sentence, the accepted edge
// cases, and the hostile shapes, offsets, values and paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "engine/separation/model_file.h"
#include "tests/support/weights_file.h"

namespace zent::engine::jobs {
namespace {

// Writes small weights files into a temporary folder, reads them back through readModelFile and
// compares the outcome and the exact error sentence with the messages built here. Most tests
// compose the bytes by hand from header and floats, so that one field at a time can be malformed;
// the lookup test has its file written from a tensor list and goes on to findTensor. The tests
// share one folder and keep apart by file name.
const std::string kName = "Stemvane's 4-stem model";
const std::string kId = "spleeter-4stems-1";
const std::string kDamaged = kName + " file is damaged (download it again)";
const std::string kOtherVersion = kName + " file is of another version (download it again)";
const std::string kMissing = kName + " is not on this computer (download it again)";

// The folder outlives the test that made it, and create_directories accepts one that is already
// there. A new test needs a file name of its own, since writing to a name in use replaces that
// file.
std::string scratch(const std::string& name) {
  const std::string dir = ::testing::TempDir() + "/zent-model-file";
  std::filesystem::create_directories(dir);
  return dir + "/" + name;
}

// Four zero bytes are the float 0.0, so these weights pass the finite check, and a damaged verdict
// must come from something else in the case.
std::string floats(size_t count) { return std::string(4 * count, '\0'); }

// count zero floats with the given values at the given places.
std::string floatsWith(size_t count, std::vector<std::pair<size_t, float>> values) {
  // Places count floats, not bytes, and must be below count: place 17 lands at byte 68. Copying
  // the bytes keeps the exact pattern of NaN and of -0.0f.
  std::string bytes = floats(count);
  for (const auto& [at, value] : values) std::memcpy(bytes.data() + 4 * at, &value, 4);
  return bytes;
}

// Takes the inside of the list, so an empty string gives an empty list. The model is fixed to kId;
// cases about another model or none spell out their JSON.
std::string header(const std::string& tensors) { return R"({"model":")" + kId + R"(","tensors":[)" + tensors + "]}"; }

// No expectation below is "cut short", so a read that ends with that sentence fails its test.
bool read(const std::string& path, ModelFile& file, std::string& error) {
  return readModelFile(file, path, kId, kName, "cut short", error);
}

// The weights are raw bytes rather than floats, which lets a case end partway through one, as the
// six-byte cases do.
struct Case {
  const char* what;
  std::string header;
  std::string weights;
  std::string message;  // empty: read
};

TEST(ModelFile, HeadersAndTensorLists) {
  // 5 * 5 * 2 * 16 is 800 floats from offset 0, so 799 is one too few and 800 fits exactly.
  const std::string kernel = R"({"name":"k","shape":[5,5,2,16],"offset":0})";
  // Offsets are in bytes: 16 lies beyond a four-byte weights block. A dimension must fit int32_t,
  // so 2147483647 passes and 2147483648 does not, even with a zero beside it. Three dimensions of
  // 2147483647 and a 5 multiply to far more than 64 bits hold, and a wrapped product could look
  // small enough to fit. The last case shows that elements without a usable name, shape or offset
  // do not fail the read.
  const std::vector<Case> cases = {
      {"H = 0", "", "", kDamaged},
      {"not JSON", "{\"model\":", "", kDamaged},
      {"not an object", "[1,2]", "", kDamaged},
      {"another model", R"({"model":"spleeter-4stems-2","tensors":[]})", "", kOtherVersion},
      {"no model", R"({"tensors":[]})", "", kOtherVersion},
      {"model a number", R"({"model":1,"tensors":[]})", "", kOtherVersion},
      {"version checked before the size", R"({"model":"x","tensors":[]})", std::string(6, '\0'), kOtherVersion},
      {"6 trailing bytes", header(""), std::string(6, '\0'), kDamaged},
      {"no tensors", R"({"model":")" + kId + R"("})", "", kDamaged},
      {"tensors an object", R"({"model":")" + kId + R"(","tensors":{}})", "", kDamaged},
      {"empty list, no weights", header(""), "", ""},
      {"empty tensor, no weights", header(R"({"name":"e","shape":[0],"offset":0})"), "", ""},
      {"799 weights", header(kernel), floats(799), kDamaged},
      {"800 weights", header(kernel), floats(800), ""},
      {"padded header", header(kernel) + "   \n\t ", floats(800), ""},
      {"a NaN weight", header(kernel), floatsWith(800, {{17, NAN}}), kDamaged},
      {"an infinite weight no tensor names", header(kernel), floatsWith(801, {{800, INFINITY}}), kDamaged},
      {"a negative infinite weight", header(kernel), floatsWith(800, {{0, -INFINITY}}), kDamaged},
      {"the largest and smallest finite weights", header(kernel),
       floatsWith(800, {{0, FLT_MAX}, {1, -FLT_MAX}, {2, FLT_TRUE_MIN}, {3, -0.0f}}), ""},
      {"offset -4", header(R"({"name":"k","shape":[1],"offset":-4})"), floats(4), kDamaged},
      {"offset -0.5 truncates to 0", header(R"({"name":"k","shape":[1],"offset":-0.5})"), floats(4), ""},
      {"offset 1e300", header(R"({"name":"k","shape":[1],"offset":1e300})"), floats(4), kDamaged},
      {"offset 2^64", header(R"({"name":"k","shape":[],"offset":18446744073709551616})"), floats(4), kDamaged},
      {"shape -1", header(R"({"name":"k","shape":[-1],"offset":0})"), floats(4), kDamaged},
      {"shape 2^31", header(R"({"name":"k","shape":[2147483648,0],"offset":0})"), floats(4), kDamaged},
      {"shape product past 2^64", header(R"({"name":"k","shape":[2147483647,2147483647,2147483647,5],"offset":0})"),
       floats(4), kDamaged},
      {"zero dimension after a huge one", header(R"({"name":"k","shape":[2147483647,0],"offset":0})"), floats(4), ""},
      {"offset past the weights", header(R"({"name":"k","shape":[1],"offset":16})"), floats(4), kDamaged},
      {"skipped elements", header(R"(1,{"name":2,"shape":[1],"offset":0},{"name":"a","shape":3,"offset":0},)"
                                  R"({"name":"b","shape":["x"],"offset":99},{"name":"c","shape":[1]})"),
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = scratch("case.bin");
    test::writeWeightsBytes(path, c.header, c.weights);
    ModelFile file;
    // A successful read must leave this text alone and a failed one must replace it, so both
    // branches below can tell.
    std::string error = "an earlier message";
    const bool ok = read(path, file, error);
    // Checked for both outcomes: the display name is set even when the read fails.
    EXPECT_EQ(file.displayName, kName);
    if (c.message.empty()) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(error, "an earlier message");
      // Counts the floats in the file, not those the tensors name: the shape [2147483647,0] holds
      // no elements, yet its file gives one weight.
      EXPECT_EQ(file.weights.size(), c.weights.size() / 4);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, c.message);
    }
  }
}

TEST(ModelFile, MagicLengthAndTheLargestHeader) {
  const std::string path = scratch("raw.bin");
  // Writes the bytes exactly as given, magic and length included. Success comes back as "read",
  // which no error sentence equals.
  auto raw = [&](const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    ModelFile file;
    std::string error;
    return read(path, file, error) ? std::string("read") : error;
  };
  // Eight bytes of magic and only three of the four length bytes. The explicit count matters, as a
  // string built from the literal alone would stop at its first zero.
  EXPECT_EQ(raw(std::string("RAVIVID1\0\0\0", 11)), kDamaged);
  // Length and header agree here (2 and "{}"), which leaves the magic's last digit as the fault.
  EXPECT_EQ(raw(std::string("RAVIVID2\2\0\0\0{}", 14)), kDamaged);
  // The length is little-endian: 01 00 00 01 is 1 + 2^24, one more than the largest header
  // accepted below.
  EXPECT_EQ(raw(std::string("RAVIVID1\x01\x00\x00\x01", 12) + header("")), kDamaged);  // H = 16777217

  std::string largest = header(R"({"name":"w","shape":[2],"offset":4})");
  // Spaces after the JSON bring the header to exactly 2^24 bytes, the limit itself, without
  // changing what it says.
  largest.resize(16777216, ' ');
  test::writeWeightsBytes(path, largest, floats(3));
  ModelFile file;
  std::string error;
  ASSERT_TRUE(read(path, file, error)) << error;
  ASSERT_EQ(file.tensors.size(), 1u);
  // The file gives the offset in bytes and the entry holds it in floats: 4 becomes 1.
  EXPECT_EQ(file.tensors[0].offset, 1u);
}

TEST(ModelFile, NotWholeNumbersTruncateTowardZero) {
  const std::string path = scratch("fractions.bin");
  // The shape becomes 2 by 1 and the offset 7 bytes, which is float 1 after dividing by four. Two
  // elements from float 1 end exactly at the third float.
  test::writeWeightsBytes(path, header(R"({"name":"w","shape":[2.9,1.5],"offset":7.9})"), floats(3));
  ModelFile file;
  std::string error;
  ASSERT_TRUE(read(path, file, error)) << error;
  ASSERT_EQ(file.tensors.size(), 1u);
  EXPECT_EQ(file.tensors[0].shape, (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(file.tensors[0].offset, 1u);
}

TEST(ModelFile, PathsThatAreNotRegularFiles) {
  ModelFile file;
  std::string error;
  EXPECT_FALSE(read(scratch("absent.bin"), file, error));
  EXPECT_EQ(error, kMissing);

  // The next message is the same sentence, so without clearing, a call that wrote nothing would
  // pass.
  error.clear();
  std::filesystem::create_directories(scratch("folder.bin"));
  EXPECT_FALSE(read(scratch("folder.bin"), file, error));
  EXPECT_EQ(error, kMissing);

  // Nothing ever writes to the FIFO: a blocking open would never return.
  const std::string fifo = scratch("fifo.bin");
  // A FIFO left by an earlier run would make mkfifo fail.
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The read runs on a thread of its own so that the wait below can time out, and it uses its own
  // file and error rather than sharing the test's.
  auto pending = std::async(std::launch::async, [&] {
    ModelFile f;
    std::string e;
    read(fifo, f, e);
    return e;
  });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pending.get(), kMissing);
}

TEST(ModelFile, FindTensorTakesTheFirstEntryOfAName) {
  const std::string path = scratch("lookup.bin");
  std::vector<test::WeightsTensor> tensors = {
      {"conv2d/bias", {8}, std::vector<float>(8, 1.0f)},
      {"conv2d/bias", {16}, std::vector<float>(16, 2.0f)},
      {"conv2d/kernel", {1, 2}, {3.0f, 4.0f}},
  };
  test::writeWeightsFile(path, kId, tensors);
  ModelFile file;
  std::string error;
  ASSERT_TRUE(read(path, file, error)) << error;

  const float* kernel = findTensor(file, "conv2d/kernel", {1, 2}, error);
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(kernel[0], 3.0f);
  EXPECT_EQ(kernel[1], 4.0f);
  ASSERT_NE(findTensor(file, "conv2d/bias", {8}, error), nullptr);
  EXPECT_EQ(error, "");

  // The second entry has this very shape, but only the first of the name is considered, and that
  // one has 8.
  EXPECT_EQ(findTensor(file, "conv2d/bias", {16}, error), nullptr);
  EXPECT_EQ(error, kName + " file lacks conv2d/bias (download it again)");
  // The element count matches; the order of the dimensions does not.
  EXPECT_EQ(findTensor(file, "conv2d/kernel", {2, 1}, error), nullptr);
  EXPECT_EQ(error, kName + " file lacks conv2d/bias (download it again)");  // the first message stays
  // findTensor keeps a message already there, so the next one shows only after clearing.
  error.clear();
  EXPECT_EQ(findTensor(file, "conv2d_1/kernel", {1, 2}, error), nullptr);
  EXPECT_EQ(error, kName + " file lacks conv2d_1/kernel (download it again)");
}

// Reading accepts such an element, and the fault surfaces only at the lookup, as a tensor the file
// lacks.
TEST(ModelFile, AnElementWithoutAnOffsetIsNotFound) {
  const std::string path = scratch("no-offset.bin");
  test::writeWeightsBytes(path, header(R"({"name":"b","shape":[1]})"), floats(1));
  ModelFile file;
  std::string error;
  ASSERT_TRUE(read(path, file, error)) << error;
  EXPECT_EQ(findTensor(file, "b", {1}, error), nullptr);
  EXPECT_EQ(error, kName + " file lacks b (download it again)");
}

}  // namespace
}  // namespace zent::engine::jobs
