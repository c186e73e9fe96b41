// The job sub-command: arguments, files, the kind's handler, the output and
// the final line.
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "engine/foundations/audio/output_target.h"
#include "engine/foundations/command_line/command_line.h"
#include "engine/foundations/memory/memory_limit.h"
#include "engine/foundations/output/output.h"
#include "engine/foundations/output/output_gate.h"
#include "engine/jobs/jobs.h"
#include "engine/render/input_file.h"
#include "shared/audio/audio_file_reader.h"
#include "shared/audio/audio_read.h"
#include "shared/audio/error_cause.h"
#include "shared/json/json_write.h"

namespace zent::engine::jobs {

namespace {

constexpr const char* kUsage = "usage: zent-engine job <job.json> <blob.bin> <out.wav> [--progress]";

struct Arguments {
  std::string jobPath;
  std::string blobPath;
  std::string outPath;
  OutputTarget out;  // resolved when it is checked against what the job reads
  bool progress = false;
};

bool readArguments(int argc, char** argv, Arguments& arguments, std::string& error) {
  if (argc < 5) {
    error = kUsage;
    return false;
  }
  for (int i = 5; i < argc; ++i) {
    if (std::strcmp(argv[i], "--progress") != 0) {
      error = unknownOption(argv[i]);
      return false;
    }
    arguments.progress = true;
  }
  arguments.jobPath = argv[2];
  arguments.blobPath = argv[3];
  arguments.outPath = argv[4];
  return true;
}

// Reads the job file or the blob file whole: "cannot open <path>: <cause>"
// when it cannot be read at all.
bool readJobInput(const std::string& path, const InputBounds& bounds, std::string& bytes, std::string& error) {
  int cause = 0;
  switch (readInput(path, bounds, bytes, cause)) {
    case InputFailure::None: return true;
    case InputFailure::Open:
    case InputFailure::Read: error = "cannot open " + path + causeSuffix(cause); break;
    case InputFailure::TooLarge: error = path + " is larger than 256 MiB"; break;
    case InputFailure::Memory: error = "there is not enough memory to read " + path; break;
  }
  return false;
}

// Resolves the output, once: what is checked here is where it is written.
// The output may not replace a file the job reads, named by whatever path.
// Only a regular file is replaced: a device such as /dev/null may stand for
// the blob and the output at once.
bool checkOutput(Arguments& arguments, const std::vector<std::string>& inputs, std::string& error) {
  arguments.out.resolve(arguments.outPath);
  if (arguments.out.existed() && !arguments.out.regular()) return true;
  auto clash = [&](const char* what, const std::string& path) {
    if (!arguments.out.sameFileAs(path)) return false;
    error = arguments.outPath + " would overwrite the " + what + " " + path + ": write the job's audio to another file";
    return true;
  };
  if (clash("job file", arguments.jobPath) || clash("blob file", arguments.blobPath)) return false;
  for (const std::string& input : inputs)
    if (clash("input", input)) return false;
  return true;
}

// What the inputs take held whole as doubles, summed from their headers;
// false when a header cannot be read (reading them then says so).
bool inputBytes(const std::vector<std::string>& paths, double& bytes) {
  bytes = 0;
  AudioFileReader reader;
  std::string error;
  for (const std::string& path : paths) {
    if (!reader.open(path, error)) return false;
    bytes += static_cast<double>(reader.channels()) * static_cast<double>(reader.frames()) * sizeof(double);
  }
  return true;
}

// Reads, parses and looks up the job, reads its inputs and installs the
// progress printer; the handler is left in `handler`, and the inputs whose
// data ends before their header says in `cutShort` (the objects of the
// result line's list, empty when there is none).
bool prepareJob(Arguments& arguments, Job& job, JobHandler& handler, std::string& cutShort, std::string& error) {
  std::string text;
  if (!readJobInput(arguments.jobPath, InputBounds{}, text, error)) return false;
  std::string blob;
  if (!readJobInput(arguments.blobPath, kHeldRegularFile, blob, error)) return false;
  std::vector<std::string> paths;
  if (!parseJob(text, {reinterpret_cast<const uint8_t*>(blob.data()), blob.size()}, job, paths, error)) {
    error = arguments.jobPath + ": " + error;
    return false;
  }
  std::string().swap(blob);
  std::string().swap(text);
  const JobKind* kind = findJobKind(job.kind);
  if (!kind) {
    error = "this engine runs no job of the kind " + jsonQuote(job.kind);
    return false;
  }
  if (!checkOutput(arguments, paths, error)) return false;
  handler = kind->handler;
  job.inputPaths = std::move(paths);
  if (double need = 0;
      inputBytes(job.inputPaths, need) && !wholeNeedFits(need, machineRoom(), "the job's inputs", error)) {
    return false;
  }
  job.inputs.resize(job.inputPaths.size());
  for (size_t i = 0; i < job.inputPaths.size(); ++i) {
    AudioDataInfo info;
    // Each input is held as doubles, whatever its width in the file.
    if (!readAudioFile(job.inputPaths[i], job.inputs[i], error, &info, memoryRoom())) return false;
    if (kind->layouts) {
      job.inputs[i].channelMask = info.channelMask;
      swapSurroundPairs(job.inputs[i].channels, info.channelMask);
    }
    const CutShort cut = cutShortOf(info);
    if (!cut.cut) continue;
    if (!cutShort.empty()) cutShort += ",";
    cutShort += "{\"input\":" + std::to_string(i) + "," + cutShortMembers(cut.declaredFrames, cut.frames) + "}";
  }
  job.progress = makeProgressPrinter(arguments.progress);
  return true;
}

bool runJob(Arguments& arguments, std::string& line, std::string& error) {
  Job job;
  JobHandler handler = nullptr;
  std::string cutShort;
  if (!prepareJob(arguments, job, handler, cutShort, error)) return false;
  JobOutput out;
  if (!handler(job, out, error)) {
    if (error.empty()) error = "the job failed";
    return false;
  }
  // The heap keeps what the handler freed (see jobCommand), charged to the
  // process until it is handed back: the writer's room would count it.
  malloc_trim(0);
  uint64_t frames = 0;
  int32_t rate = 0;
  size_t channels = 0;
  if (!writeJobOutput(arguments.out, job, out, frames, rate, channels, error)) return false;
  line = "{\"ok\":true,\"kind\":" + jsonQuote(job.kind) + ",\"frames\":" + std::to_string(frames) +
         ",\"rate\":" + std::to_string(rate) + ",\"channels\":" + std::to_string(channels);
  if (!out.result.empty()) line += ",\"result\":" + out.result;
  if (!cutShort.empty()) line += ",\"cutShort\":[" + cutShort + "]";
  line += "}";
  return true;
}

}  // namespace

void printJobError(const std::string& message) { printLine(failureLine(message)); }

std::function<void(double)> makeProgressPrinter(bool enabled) {
  return [enabled, last = -1](double fraction) mutable {
    if (!enabled || !std::isfinite(fraction)) return;
    const int percent = static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100.0));
    if (percent <= last) return;
    last = percent;
    char line[48];
    std::snprintf(line, sizeof line, "{\"progress\":%.2f,\"stage\":\"job\"}", percent / 100.0);
    printLine(line);
  };
}

bool runGuarded(const std::function<bool(std::string&)>& body, std::string& error) {
  try {
    return body(error);
  } catch (const std::bad_alloc&) {
    error = "there is not enough memory for this job";
  } catch (const std::length_error&) {
    error = "there is not enough memory for this job";
  } catch (const std::exception& e) {
    error = *e.what() ? std::string("the job failed: ") + e.what() : std::string("the job failed");
  } catch (...) {
    error = "the job failed";
  }
  return false;
}

const char* jobUsage() { return kUsage; }

int jobCommand(int argc, char** argv) {
  // Handlers make and free large work buffers over and over (network
  // tensors, render chunks). glibc would hand each back to the system and
  // the next would fault its pages in again; this process runs one job, so
  // it keeps what it frees.
  mallopt(M_MMAP_THRESHOLD, 128 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // Every thread allocates from the one heap, so that what a worker thread
  // frees serves the next buffer of any thread; with an arena per thread it
  // would stay charged to the process beside the buffers made after it.
  mallopt(M_ARENA_MAX, 1);

  Arguments arguments;
  std::string error;
  std::string line;
  AnnouncedOutput announcing;  // a stop by signal comes after the result line (output_gate.h)
  if (!readArguments(argc, argv, arguments, error) ||
      !runGuarded([&](std::string& e) { return runJob(arguments, line, e); }, error)) {
    printJobError(error);
    return 1;
  }
  printLine(line);
  return 0;
}

}  // namespace zent::engine::jobs
