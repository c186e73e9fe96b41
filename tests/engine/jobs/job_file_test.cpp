// The job file's rules and the arrays cut from the blob.
#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "engine/foundations/memory/memory_limit.h"
#include "engine/jobs/jobs.h"

namespace zent::engine::jobs {
namespace {

// One row of the table: the job's text, its blob's size and the exact sentence parseJob must give.
// The rows test where arrays may lie, not what they hold, so the blob's bytes stay zero.
struct FileCase {
  const char* text;
  size_t blobBytes;  // a blob of this many zero bytes
  const char* error;  // null: parses
};

// One byte longer than the 64 an array's name may have, for the refusal at the end of
// InputsUpTo64ArraysUpTo64.
const std::string kArrayName(65, 'a');

// GoogleTest finds this by argument-dependent lookup, so it has to stay in FileCase's own
// namespace. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.text; }

class JobFileRules : public ::testing::TestWithParam<FileCase> {};

TEST_P(JobFileRules, GiveTheirMessage) {
  const FileCase& c = GetParam();
  Job job;
  std::vector<std::string> paths;
  std::string error;
  const bool ok = parseJob(c.text, std::vector<uint8_t>(c.blobBytes), job, paths, error);
  if (c.error) {
    EXPECT_FALSE(ok) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  } else {
    EXPECT_TRUE(ok) << c.text << ": " << error;
  }
}

// Byte positions count from zero: the first text is 24 bytes and ends without its brace, so the
// error is at byte 24; in the second the stray 1 follows 25 bytes and a space. A null for a known
// member is refused and not taken as absent, while unknown members and nulls inside params pass.
// In a 16-byte blob two f32 from offset 8 end at 8 + 2 * 4 = 16 and fit, three end at 20 and do
// not. An empty array may start at 16, the end, but not at 20.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobFileRules,
    ::testing::Values(
        FileCase{R"({"kind":"x","rate":48000)", 0, "an object that does not end at byte 24"},
        FileCase{R"({"kind":"x","rate":48000} 1)", 0, "text after the value at byte 26"},
        FileCase{"[]", 0, "the job is not an object"},
        FileCase{R"({"kind":"","rate":48000})", 0, "the job names no kind"},
        FileCase{R"({"kind":7,"rate":48000})", 0, "the job names no kind"},
        FileCase{R"({"kind":null,"rate":48000})", 0, "the job names no kind"},
        FileCase{R"({"rate":48000})", 0, "the job names no kind"},
        FileCase{R"({"kind":"x","rate":3000})", 0, nullptr},
        FileCase{R"({"kind":"x","rate":768000})", 0, nullptr},
        FileCase{R"({"kind":"x","rate":2999})", 0, "the job's rate is not a whole number from 3000 to 768000"},
        FileCase{R"({"kind":"x","rate":768001})", 0, "the job's rate is not a whole number from 3000 to 768000"},
        FileCase{R"({"kind":"x","rate":44100.5})", 0, "the job's rate is not a whole number from 3000 to 768000"},
        FileCase{R"({"kind":"x","rate":"44100"})", 0, "the job's rate is not a whole number from 3000 to 768000"},
        FileCase{R"({"kind":"x","rate":null})", 0, "the job's rate is not a whole number from 3000 to 768000"},
        FileCase{R"({"kind":"x"})", 0, "the job's rate is not a whole number from 3000 to 768000"},
        FileCase{R"({"kind":"x","rate":1e999})", 0, "the job's rate is not a whole number from 3000 to 768000"},
        FileCase{R"({"kind":"x","rate":48000,"inputs":null})", 0, "the job's inputs are not a list of at most 64 files"},
        FileCase{R"({"kind":"x","rate":48000,"inputs":"a.wav"})", 0,
                 "the job's inputs are not a list of at most 64 files"},
        FileCase{R"({"kind":"x","rate":48000,"inputs":["a.wav",""]})", 0, "an input of the job is not a file's path"},
        FileCase{R"({"kind":"x","rate":48000,"inputs":[3]})", 0, "an input of the job is not a file's path"},
        FileCase{R"({"kind":"x","rate":48000,"inputs":[]})", 0, nullptr},
        FileCase{R"({"kind":"x","rate":48000,"params":null})", 0, "the job's params are not an object"},
        FileCase{R"({"kind":"x","rate":48000,"params":[]})", 0, "the job's params are not an object"},
        FileCase{R"({"kind":"x","rate":48000,"arrays":null})", 0,
                 "the job's arrays are not an object of at most 64 arrays"},
        FileCase{R"({"kind":"x","rate":48000,"arrays":{"":{"type":"u8","offset":0,"length":0}}})", 0,
                 "the job's array \"\" is not named and described"},
        FileCase{R"({"kind":"x","rate":48000,"arrays":{"a":3}})", 0, "the job's array \"a\" is not named and described"},
        FileCase{R"({"kind":"x","rate":48000,"arrays":{"a":{"type":"f16","offset":0,"length":0}}})", 0,
                 "the job's array \"a\" is not of type f32, f64, i32 or u8"},
        FileCase{R"({"kind":"x","rate":48000,"arrays":{"a":{"type":null,"offset":0,"length":0}}})", 0,
                 "the job's array \"a\" is not of type f32, f64, i32 or u8"},
        FileCase{R"({"kind":"x","rate":48000,"arrays":{"a":{"type":"f32","offset":-4,"length":0}}})", 16,
                 "the job's array \"a\" has no whole offset and length"},
        FileCase{R"({"kind":"x","rate":48000,"arrays":{"a":{"type":"f32","offset":1.5,"length":0}}})", 16,
                 "the job's array \"a\" has no whole offset and length"},
        FileCase{R"({"kind":"x","rate":48000,"arrays":{"a":{"type":"f32","offset":1e300,"length":0}}})", 16,
                 "the job's array \"a\" has no whole offset and length"},
        FileCase{R"({"kind":"x","rate":48000,"arrays":{"a":{"type":"f32","offset":0}}})", 16,
                 "the job's array \"a\" has no whole offset and length"},
        FileCase{R"({"kind":"x","rate":48000,"arrays":{"a":{"type":"f32","offset":0,"length":null}}})", 16,
                 "the job's array \"a\" has no whole offset and length"},
        FileCase{R"({"kind":"x","rate":48000,"arrays":{"a":{"type":"f64","offset":4,"length":1}}})", 16,
                 "the job's array \"a\" starts at an offset that is not a multiple of its element's size"},
        FileCase{R"({"kind":"x","rate":48000,"arrays":{"a":{"type":"u8","offset":3,"length":1}}})", 16, nullptr},
        FileCase{R"({"kind":"x","rate":48000,"arrays":{"a":{"type":"f32","offset":8,"length":2}}})", 16, nullptr},
        FileCase{R"({"kind":"x","rate":48000,"arrays":{"a":{"type":"f32","offset":8,"length":3}}})", 16,
                 "the job's array \"a\" runs past the end of the blob"},
        FileCase{R"({"kind":"x","rate":48000,"arrays":{"a":{"type":"f32","offset":20,"length":0}}})", 16,
                 "the job's array \"a\" runs past the end of the blob"},
        FileCase{R"({"kind":"x","rate":48000,"arrays":{"a":{"type":"f32","offset":16,"length":0}}})", 16, nullptr},
        FileCase{R"({"kind":"x","rate":48000,"arrays":{"a":{"type":"u8","offset":0,"length":9007199254740992}}})",
                 16, "the job's array \"a\" runs past the end of the blob"},
        FileCase{R"({"kind":"x","rate":48000,"arrays":{"curve":{"type":"u8","offset":0,"length":1},)"
                 R"("curve":{"type":"u8","offset":1,"length":1}}})",
                 16, "the job's array \"curve\" is named twice"},
        FileCase{R"({"kind":"x","rate":48000,"extra":null,"params":{"a":null}})", 0, nullptr}));

TEST(JobFile, InputsUpTo64ArraysUpTo64) {
  auto list = [](int n, const char* item) {
    std::string text;
    for (int i = 0; i < n; ++i) text += std::string(i ? "," : "") + item;
    return text;
  };
  // Names run a0, a1, a2 and so on because a repeated name is an error of its own. Each array is
  // empty at offset 0, so it fits the empty blob these jobs are parsed with.
  auto arrays = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i)
      text += (i ? ",\"a" : "\"a") + std::to_string(i) + "\":{\"type\":\"u8\",\"offset\":0,\"length\":0}";
    return text;
  };
  // 64 is the last count taken and 65 the first refused, for inputs and arrays alike. Both texts
  // go through the same job, paths and error, so at 65 the second parse must replace the sentence
  // the first one left.
  for (const int n : {64, 65}) {
    Job job;
    std::vector<std::string> paths;
    std::string error;
    const std::string inputs = R"({"kind":"x","rate":48000,"inputs":[)" + list(n, "\"a.wav\"") + "]}";
    EXPECT_EQ(parseJob(inputs, {}, job, paths, error), n == 64) << error;
    if (n == 64) {
      EXPECT_EQ(paths.size(), 64u);
    } else {
      EXPECT_EQ(error, "the job's inputs are not a list of at most 64 files");
    }
    const std::string named = R"({"kind":"x","rate":48000,"arrays":{)" + arrays(n) + "}}";
    EXPECT_EQ(parseJob(named, {}, job, paths, error), n == 64) << error;
    if (n == 65) {
      EXPECT_EQ(error, "the job's arrays are not an object of at most 64 arrays");
    }
  }
  Job job;
  std::vector<std::string> paths;
  std::string error;
  const std::string longName = R"({"kind":"x","rate":48000,"arrays":{")" + kArrayName + R"(":{"type":"u8","offset":0,"length":0}}})";
  EXPECT_FALSE(parseJob(longName, {}, job, paths, error));
  EXPECT_EQ(error, "the job's array \"" + kArrayName + "\" is not named and described");
}

TEST(JobFile, FillsTheRecordWithLittleEndianArraysOrderedByName) {
  std::vector<uint8_t> blob;
  // Appends a value's bytes as they lie in memory, so the blob is little-endian when the test runs
  // on a little-endian machine.
  auto put = [&blob](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    blob.insert(blob.end(), b, b + n);
  };
  const float f[2] = {0.5f, -2.0f};
  const double d = 1.0 / 3.0;
  const int32_t i = -7;
  // The order of these calls fixes the offsets written in the text below: the floats at 0, the
  // double at 8, the int32 at 16 and the single byte at 20. Each start is a multiple of its
  // element's size without padding; with the integer before the double, the double would start at
  // 12 and be refused.
  put(f, sizeof f);
  put(&d, sizeof d);
  put(&i, sizeof i);
  blob.push_back(255);
  // The arrays are listed as z, b, a, i, e so that the sorted order expected below cannot come
  // from the file. The empty e shares offset 16 with i, which is allowed, as 16 is also a multiple
  // of 8.
  const std::string text = R"({"kind":"levels","rate":44100,"inputs":["a.wav","b.aif"],"params":{"x":1,"y":[true]},)"
                           R"("arrays":{"z":{"type":"u8","offset":20,"length":1},"b":{"type":"f64","offset":8,"length":1},)"
                           R"("a":{"type":"f32","offset":0,"length":2},"i":{"type":"i32","offset":16,"length":1},)"
                           R"("e":{"type":"f64","offset":16,"length":0}}})";
  Job job;
  std::vector<std::string> paths;
  std::string error;
  ASSERT_TRUE(parseJob(text, blob, job, paths, error)) << error;
  EXPECT_EQ(job.kind, "levels");
  EXPECT_EQ(job.rate, 44100);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.wav", "b.aif"}));
  ASSERT_EQ(job.params.kind, JsonValue::Object);
  EXPECT_EQ(job.params.members.size(), 2u);
  std::vector<std::string> names;
  for (const auto& [name, array] : job.arrays) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "e", "i", "z"}));
  EXPECT_EQ(job.arrays["a"].f32, (std::vector<float>{0.5f, -2.0f}));
  EXPECT_EQ(job.arrays["b"].f64, (std::vector<double>{1.0 / 3.0}));
  EXPECT_EQ(job.arrays["i"].i32, (std::vector<int32_t>{-7}));
  EXPECT_EQ(job.arrays["z"].u8, (std::vector<uint8_t>{255}));
  // An array without elements still carries its type, here 1 for f64.
  EXPECT_EQ(job.arrays["e"].type, 1);
  EXPECT_TRUE(job.arrays["e"].f64.empty());
  EXPECT_TRUE(job.arrays["a"].f64.empty() && job.arrays["a"].i32.empty() && job.arrays["a"].u8.empty());
}

// Every array is copied out of the blob: the copies are asked for in the
// memory left at their width, as an allocation would (the job command turns
// the failure into its memory sentence). Two arrays over one 400-byte blob.
TEST(JobFile, ArrayCopiesNeedTheirRoom) {
  const std::string text =
      R"({"kind":"x","rate":48000,"arrays":{"a":{"type":"f32","offset":0,"length":100},)"
      R"("b":{"type":"f64","offset":0,"length":50}}})";
  const std::vector<uint8_t> blob(400);
  // Each copy needs 400 bytes, as 100 * 4 and as 50 * 8. A room of 400 is enough although the
  // copies take 800 together, so each is asked for on its own and not as a sum.
  for (const uint64_t room : {uint64_t{399}, uint64_t{400}}) {
    Job job;
    std::vector<std::string> paths;
    std::string error;
    setMemoryRoomOverride(room);
    bool parsed = false, refused = false;
    // A copy that does not fit leaves parseJob as std::bad_alloc, not as false with a sentence, so
    // the test has to catch it to get to the reset below.
    try {
      parsed = parseJob(text, blob, job, paths, error);
    } catch (const std::bad_alloc&) {
      refused = true;
    }
    // The override outlives the parse, so it is put back on both the refused and the parsed path.
    // Left in place it could reach the tests that run later.
    setMemoryRoomOverride(0);
    EXPECT_EQ(refused, room == 399) << room;
    EXPECT_EQ(parsed, room == 400) << error;
  }
}

TEST(JobFile, NoParamsGiveAnEmptyObject) {
  Job job;
  // The path already in the list has to be gone after the parse: parseJob replaces what its caller
  // passes in and does not append to it.
  std::vector<std::string> paths{"left over"};
  std::string error;
  ASSERT_TRUE(parseJob(R"({"kind":"x","rate":48000})", {}, job, paths, error));
  // With params left out the job still holds an object, so code that looks up a member needs no
  // separate case for it.
  EXPECT_EQ(job.params.kind, JsonValue::Object);
  EXPECT_TRUE(job.params.members.empty());
  EXPECT_TRUE(paths.empty());
}

}  // namespace
}  // namespace zent::engine::jobs
