// Building jobs for tests: Job records for handlers run in process, and job
// files, blobs and inputs for the job command run end to end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/jobs/jobs.h"
#include "shared/audio/audio.h"
#include "shared/json/json.h"

namespace zent::engine::jobs::test {

// A named blob array: its element type ("f32", "f64", "i32", "u8") and values.
struct TestArray {
  std::string name;
  std::string type;
  std::vector<double> values;
};

// An input: the audio a handler sees, and optionally the file it came from
// (the 16-bit correction reads the file again).
struct TestInput {
  Audio audio;
  std::string path;
};

// Every fraction the job reported, in order.
struct ProgressLog {
  std::vector<double> values;
};

// A parsed job as the command would hand it to the handler: params is JSON
// object text ("" for none). With `log`, progress is recorded there.
Job makeJob(const std::string& kind, int32_t rate, const std::string& params = "",
            const std::vector<TestArray>& arrays = {}, const std::vector<TestInput>& inputs = {},
            ProgressLog* log = nullptr);

// Runs the kind's handler from the job table.
bool runHandler(const Job& job, JobOutput& out, std::string& error);

// An Audio of `channels` equal channels filled by f(channel, frame).
template <typename F>
Audio makeAudio(int32_t rate, int32_t channels, size_t frames, F f) {
  Audio audio;
  audio.rate = rate;
  audio.channels.assign(channels, std::vector<double>(frames));
  for (int32_t c = 0; c < channels; ++c)
    for (size_t i = 0; i < frames; ++i) audio.channels[c][i] = f(c, i);
  return audio;
}

// The job file text for a kind, rate, params (object text, "" for none),
// arrays (laid out by layoutBlob) and input paths.
std::string jobText(const std::string& kind, int32_t rate, const std::string& params,
                    const std::vector<TestArray>& arrays, const std::vector<std::string>& inputs);

// The blob holding the arrays back to back, each at an offset aligned to 8.
std::vector<uint8_t> layoutBlob(const std::vector<TestArray>& arrays);

// The command's run: exit status, every line parsed, the raw output.
struct CommandRun {
  int status = -1;
  std::vector<JsonValue> lines;
  std::string output;
  const JsonValue& last() const { return lines.back(); }
};

// Runs `zent-engine job` with these arguments (after "job"); extra
// environment entries as "NAME=value".
CommandRun runJobCommand(const std::vector<std::string>& args, const std::vector<std::string>& environment = {});

// Writes job.json and blob.bin into `dir` and runs the command with out.wav
// there (plus `options`, and `environment` as for runJobCommand).
CommandRun runJobFiles(const std::string& dir, const std::string& kind, int32_t rate, const std::string& params,
                       const std::vector<TestArray>& arrays, const std::vector<std::string>& inputs,
                       const std::vector<std::string>& options = {}, const std::vector<std::string>& environment = {});

}  // namespace zent::engine::jobs::test
