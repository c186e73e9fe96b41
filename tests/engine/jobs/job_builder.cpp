/*
 * Builds small jobs for tests and runs them either in process or through the zent-engine program.
 * Both routes share one job text and one binary blob, so the offsets written in the text must
 * match the padding used in the blob. In process, the text is parsed and decoded audio is attached
 * afterwards; through the program, text and blob go to files and each non-empty output line is
 * parsed as JSON. Problems are reported as non-fatal test failures, so the helpers still return
 * something usable.
 */
#include "tests/engine/jobs/job_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "shared/json/json_write.h"
#include "tests/support/run_program.h"

namespace zent::engine::jobs::test {

namespace {

// Must agree with the width appendArray writes, or later offsets point into the wrong array.
size_t elementSize(const std::string& type) { return type == "f64" ? 8 : type == "u8" ? 1 : 4; }

// Copies each value's bytes in the host's byte order. Values must fit T, because converting an
// out-of-range double to an integer is undefined.
template <typename T>
void appendAs(std::vector<uint8_t>& out, const std::vector<double>& values) {
  for (const double v : values) {
    const T x = static_cast<T>(v);
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &x, sizeof(T));
    out.insert(out.end(), bytes, bytes + sizeof(T));
  }
}

void appendArray(std::vector<uint8_t>& out, const TestArray& array) {
  if (array.type == "f32") appendAs<float>(out, array.values);
  else if (array.type == "f64") appendAs<double>(out, array.values);
  else if (array.type == "i32") appendAs<int32_t>(out, array.values);
  else appendAs<uint8_t>(out, array.values);
}

// Offsets of the arrays in layoutBlob's order.
std::vector<size_t> offsets(const std::vector<TestArray>& arrays) {
  std::vector<size_t> at;
  size_t next = 0;
  for (const TestArray& array : arrays) {
    at.push_back(next);
    // Rounds up to a multiple of 8: three f32 values take 12 bytes, so the next array starts at
    // 16.
    next += (array.values.size() * elementSize(array.type) + 7) / 8 * 8;
  }
  return at;
}

// The temporary stream closes at the end of the statement, so the file is complete before the
// program starts.
void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

std::vector<uint8_t> layoutBlob(const std::vector<TestArray>& arrays) {
  std::vector<uint8_t> blob;
  for (const TestArray& array : arrays) {
    appendArray(blob, array);
    blob.resize((blob.size() + 7) / 8 * 8);
  }
  return blob;
}

// params is inserted as raw JSON and must be a valid value already, while names and paths are
// quoted here. Empty parts are left out altogether.
std::string jobText(const std::string& kind, int32_t rate, const std::string& params,
                    const std::vector<TestArray>& arrays, const std::vector<std::string>& inputs) {
  std::string text = "{\"kind\":" + jsonQuote(kind) + ",\"rate\":" + std::to_string(rate);
  if (!inputs.empty()) text += ",\"inputs\":" + jsonStringArray(inputs);
  if (!params.empty()) text += ",\"params\":" + params;
  if (!arrays.empty()) {
    const std::vector<size_t> at = offsets(arrays);
    text += ",\"arrays\":{";
    for (size_t i = 0; i < arrays.size(); ++i) {
      if (i > 0) text += ",";
      // The offset counts bytes, the length counts elements.
      text += jsonQuote(arrays[i].name) + ":{\"type\":" + jsonQuote(arrays[i].type) +
              ",\"offset\":" + std::to_string(at[i]) + ",\"length\":" + std::to_string(arrays[i].values.size()) + "}";
    }
    text += "}";
  }
  return text + "}";
}

// The text names no inputs; audio and paths are added together after parsing, so their indexes
// match. A log is held by pointer and must outlive the job.
Job makeJob(const std::string& kind, int32_t rate, const std::string& params, const std::vector<TestArray>& arrays,
            const std::vector<TestInput>& inputs, ProgressLog* log) {
  Job job;
  std::vector<std::string> paths;
  std::string error;
  EXPECT_TRUE(parseJob(jobText(kind, rate, params, arrays, {}), layoutBlob(arrays), job, paths, error)) << error;
  for (const TestInput& input : inputs) {
    job.inputs.push_back(input.audio);
    job.inputPaths.push_back(input.path);
  }
  if (log) job.progress = [log](double p) { log->values.push_back(p); };
  else job.progress = [](double) {};
  return job;
}

bool runHandler(const Job& job, JobOutput& out, std::string& error) {
  const JobKind* kind = findJobKind(job.kind);
  EXPECT_TRUE(kind && kind->handler) << job.kind;
  // EXPECT_TRUE does not stop the function, so the pointers are tested again before the call.
  return kind && kind->handler && kind->handler(job, out, error);
}

CommandRun runJobCommand(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
  std::vector<std::string> full{"job"};
  full.insert(full.end(), args.begin(), args.end());
  const zent::test::ProgramResult result =
      zent::test::runProgram(zent::test::programPath("zent-engine"), full, {}, environment);
  CommandRun run;
  run.status = result.exitStatus;
  run.output = result.output;
  for (const std::string& line : result.lines) {
    if (line.empty()) continue;
    JsonValue value;
    std::string error;
    EXPECT_TRUE(parseJson(line.data(), line.size(), value, error)) << line << ": " << error;
    EXPECT_EQ(value.kind, JsonValue::Object) << line;
    run.lines.push_back(std::move(value));
  }
  EXPECT_FALSE(run.lines.empty()) << result.errors;
  // Gives callers one default value, so reading the first or last line stays valid after the
  // failure is recorded.
  if (run.lines.empty()) run.lines.emplace_back();
  return run;
}

CommandRun runJobFiles(const std::string& dir, const std::string& kind, int32_t rate, const std::string& params,
                       const std::vector<TestArray>& arrays, const std::vector<std::string>& inputs,
                       const std::vector<std::string>& options, const std::vector<std::string>& environment) {
  writeBytes(dir + "/job.json", jobText(kind, rate, params, arrays, inputs));
  const std::vector<uint8_t> blob = layoutBlob(arrays);
  writeBytes(dir + "/blob.bin", std::string(blob.begin(), blob.end()));
  // Options follow the three paths: job, blob and output.
  std::vector<std::string> args{dir + "/job.json", dir + "/blob.bin", dir + "/out.wav"};
  args.insert(args.end(), options.begin(), options.end());
  return runJobCommand(args, environment);
}

}  // namespace zent::engine::jobs::test
