// Parameters, blob arrays and result numbers as handlers read and write them.
#include <cmath>
#include <string>

#include "engine/jobs/jobs.h"
#include "shared/json/json_write.h"

namespace zent::engine::jobs {

namespace {

// The member of params with the JSON kind of T: absent gives the fallback,
// another kind (null included) fails with "the job's <name> <phrase>".
template <typename T>
bool readParam(const Job& job, const char* name, const T& fallback, T& out, std::string& error,
               JsonValue::Kind kind, const char* phrase, T JsonValue::*field) {
  // One lookup serves the three typed accessors; each passes the JSON kind to insist on and a
  // pointer to the JsonValue field that holds its value.
  const JsonValue* value = jsonMember(job.params, name);
  if (!value) {
    out = fallback;
    return true;
  }
  if (value->kind != kind) {
    error = std::string("the job's ") + name + phrase;
    return false;
  }
  out = value->*field;
  return true;
}

}  // namespace

bool numberParam(const Job& job, const char* name, double fallback, double& out, std::string& error) {
  return readParam(job, name, fallback, out, error, JsonValue::Number, " is not a number", &JsonValue::number);
}

bool boolParam(const Job& job, const char* name, bool fallback, bool& out, std::string& error) {
  return readParam(job, name, fallback, out, error, JsonValue::Bool, " is not true or false", &JsonValue::boolean);
}

bool stringParam(const Job& job, const char* name, const std::string& fallback, std::string& out,
                 std::string& error) {
  return readParam(job, name, fallback, out, error, JsonValue::String, " is not a string", &JsonValue::text);
}

// JSON has no way to write NaN, so the NaN fallback can only mean that the member is absent. In
// that case `out` is left as NaN; after a wrong type it keeps its old value.
bool requiredNumberParam(const Job& job, const char* name, double& out, std::string& error) {
  if (!numberParam(job, name, NAN, out, error)) return false;
  if (std::isnan(out)) {
    error = std::string("the job has no ") + name;
    return false;
  }
  return true;
}

bool rangedParam(const Job& job, const char* prefix, const char* name, double fallback, double lo, double hi,
                 double& out, std::string& error) {
  // Read into a local so that `out` stays unchanged when the range test fails.
  double value = fallback;
  if (!numberParam(job, name, fallback, value, error)) return false;
  // Both bounds are allowed. The fallback takes the same test, so one outside [lo, hi] makes an
  // absent parameter fail.
  if (!(std::isfinite(value) && value >= lo && value <= hi)) {
    error = std::string(prefix) + name + " is from " + jsonNumber(lo) + " to " + jsonNumber(hi);
    return false;
  }
  out = value;
  return true;
}

// Points into job.arrays, so it is valid as long as the job keeps that entry; null when the name
// is absent.
const JobArray* findArray(const Job& job, const std::string& name) {
  const auto found = job.arrays.find(name);
  return found == job.arrays.end() ? nullptr : &found->second;
}

// Counts elements, not bytes. A type outside 0 to 3 gives 0, so a loop over the length does not
// run.
size_t arrayLength(const JobArray& array) {
  switch (array.type) {
    case 0: return array.f32.size();
    case 1: return array.f64.size();
    case 2: return array.i32.size();
    case 3: return array.u8.size();
    default: return 0;
  }
}

// The index is not checked. Each of the element types converts to a double without loss.
double arrayValue(const JobArray& array, size_t i) {
  switch (array.type) {
    case 0: return array.f32[i];
    case 1: return array.f64[i];
    case 2: return array.i32[i];
    case 3: return array.u8[i];
    default: return 0;
  }
}

// An empty list gives "[]"; the comma goes before each element but the first.
std::string writeNumberArray(const std::vector<double>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += jsonNumber(values[i]);
  }
  out.push_back(']');
  return out;
}

// `index` must be below job.inputs.size(), as no check is made here; the same holds for
// inputRateMismatch.
std::string audioRateMismatch(const Job& job, size_t index) {
  return "the audio is at " + std::to_string(job.inputs[index].rate) + " Hz, not the job's rate";
}

// `oneInput` and `channels` are whole error sentences, not counts. The number of inputs is tested
// first because the later checks read inputs[0].
bool checkMonoOrStereoInput(const Job& job, const char* oneInput, const char* channels, std::string& error) {
  if (job.inputs.size() != 1) {
    error = oneInput;
    return false;
  }
  if (job.inputs[0].rate != job.rate) {
    error = audioRateMismatch(job, 0);
    return false;
  }
  // An input with no channels at all is refused here too, so a caller may read the first channel
  // after success.
  const size_t count = job.inputs[0].channels.size();
  if (count != 1 && count != 2) {
    error = channels;
    return false;
  }
  return true;
}

std::string inputRateMismatch(const Job& job, size_t index) {
  return "the input is at " + std::to_string(job.inputs[index].rate) + " Hz, the job at " + std::to_string(job.rate) +
         " Hz";
}

}  // namespace zent::engine::jobs
