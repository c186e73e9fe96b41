// libFuzzer target: a job file and its blob through parseJob and the
// accessors handlers read them with. The input is the job file's text, then
// one NUL byte and the blob (no NUL: the whole input is the text and the
// blob is empty). A parsed job must keep the record's rules: a kind, a rate
// from 3000 to 768000, at most 64 non-empty input paths, params an object,
// and at most 64 arrays, each holding elements only in the vector of its
// type and cut from inside the blob at a multiple of its element's size.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "engine/jobs/jobs.h"

namespace {

using zent::JsonValue;
using zent::engine::jobs::Job;
using zent::engine::jobs::JobArray;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "job_file_fuzz: %s\n", what);
    std::abort();
  }
}

size_t elementSize(int32_t type) {
  switch (type) {
    case 0: return 4;
    case 1: return 8;
    case 2: return 4;
    case 3: return 1;
    default: return 0;
  }
}

// The array's elements are the blob's bytes at the offset its description
// in the job file gives.
bool cutFromBlob(const JobArray& array, const JsonValue& described, std::span<const uint8_t> blob) {
  const JsonValue* offsetValue = zent::jsonMember(described, "offset");
  if (offsetValue == nullptr || offsetValue->kind != JsonValue::Number) return false;
  const size_t size = elementSize(array.type);
  const size_t bytes = zent::engine::jobs::arrayLength(array) * size;
  const double offset = offsetValue->number;
  if (!(offset >= 0 && offset <= static_cast<double>(blob.size()))) return false;
  const size_t at = static_cast<size_t>(offset);
  if (at % size != 0 || bytes > blob.size() - at) return false;
  const void* elements = array.type == 0   ? static_cast<const void*>(array.f32.data())
                         : array.type == 1 ? static_cast<const void*>(array.f64.data())
                         : array.type == 2 ? static_cast<const void*>(array.i32.data())
                                           : static_cast<const void*>(array.u8.data());
  return bytes == 0 || std::memcmp(blob.data() + at, elements, bytes) == 0;
}

// Each params member through the three typed readers: exactly the reader of
// its kind takes it, the others fail with a sentence and leave `out` alone.
void readEveryParam(const Job& job) {
  for (const zent::JsonMember& member : job.params.members) {
    const char* name = member.name.c_str();
    if (std::strlen(name) != member.name.size()) continue;  // the readers take C names
    const JsonValue* first = zent::jsonMember(job.params, name);
    check(first != nullptr, "a params member is not found by its name");
    std::string error;
    double number = 1.5;
    const bool isNumber = zent::engine::jobs::numberParam(job, name, 0.0, number, error);
    check(isNumber == (first->kind == JsonValue::Number), "numberParam took a member of another kind");
    check(isNumber ? error.empty() : (!error.empty() && number == 1.5), "numberParam's failure is not clean");
    error.clear();
    bool flag = true;
    const bool isBool = zent::engine::jobs::boolParam(job, name, false, flag, error);
    check(isBool == (first->kind == JsonValue::Bool), "boolParam took a member of another kind");
    check(isBool || (!error.empty() && flag), "boolParam's failure is not clean");
    error.clear();
    std::string text = "kept";
    const bool isString = zent::engine::jobs::stringParam(job, name, "", text, error);
    check(isString == (first->kind == JsonValue::String), "stringParam took a member of another kind");
    check(isString || (!error.empty() && text == "kept"), "stringParam's failure is not clean");
    error.clear();
    double ranged = 2.5;
    if (zent::engine::jobs::rangedParam(job, "a job's ", name, 0.0, -1.0, 1.0, ranged, error)) {
      check(std::isfinite(ranged) && ranged >= -1.0 && ranged <= 1.0, "rangedParam let a value out of its range");
    } else {
      check(!error.empty() && ranged == 2.5, "rangedParam's failure is not clean");
    }
    error.clear();
    double required = 0.0;
    if (zent::engine::jobs::requiredNumberParam(job, name, required, error)) {
      check(isNumber && !std::isnan(required), "requiredNumberParam took what numberParam does not");
    } else {
      check(!error.empty(), "requiredNumberParam failed without a sentence");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const void* nul = std::memchr(data, 0, size);
  const size_t textSize = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
  const std::string text(reinterpret_cast<const char*>(data), textSize);
  const std::span<const uint8_t> blob = nul ? std::span<const uint8_t>(data + textSize + 1, size - textSize - 1)
                                            : std::span<const uint8_t>();
  Job job;
  std::vector<std::string> inputPaths;
  std::string error;
  if (!zent::engine::jobs::parseJob(text, blob, job, inputPaths, error)) {
    check(!error.empty(), "parseJob failed without a sentence");
    return 0;
  }
  check(error.empty(), "parseJob succeeded with a sentence");
  check(!job.kind.empty(), "a parsed job has no kind");
  check(job.rate >= 3000 && job.rate <= 768000, "a parsed job's rate is out of range");
  check(inputPaths.size() <= 64, "a parsed job has more than 64 inputs");
  for (const std::string& path : inputPaths) check(!path.empty(), "a parsed job has an empty input path");
  check(job.params.kind == JsonValue::Object, "a parsed job's params are not an object");
  check(job.arrays.size() <= 64, "a parsed job has more than 64 arrays");
  JsonValue root;
  std::string again;
  check(zent::parseJson(text.data(), text.size(), root, again), "a parsed job's text does not parse");
  const JsonValue* arrays = zent::jsonMember(root, "arrays");
  check(job.arrays.empty() || (arrays != nullptr && arrays->members.size() == job.arrays.size()),
        "the job's arrays are not those of its file");
  for (const auto& [name, array] : job.arrays) {
    check(!name.empty() && name.size() <= 64, "an array's name is empty or too long");
    check(array.type >= 0 && array.type <= 3, "an array has no type");
    const size_t held = (array.type == 0 ? 0 : array.f32.size()) + (array.type == 1 ? 0 : array.f64.size()) +
                        (array.type == 2 ? 0 : array.i32.size()) + (array.type == 3 ? 0 : array.u8.size());
    check(held == 0, "an array holds elements in another type's vector");
    const JsonValue* described = zent::jsonMember(*arrays, name.data(), name.size());
    check(described != nullptr && cutFromBlob(array, *described, blob), "an array's elements are not the blob's");
    check(zent::engine::jobs::findArray(job, name) == &array, "findArray does not find an array by its name");
    double sum = 0.0;
    const size_t length = zent::engine::jobs::arrayLength(array);
    for (size_t i = 0; i < length; ++i) sum += zent::engine::jobs::arrayValue(array, i);
    (void)sum;
  }
  readEveryParam(job);
  return 0;
}
