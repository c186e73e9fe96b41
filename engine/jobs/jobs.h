// Offline audio jobs: `zent-engine job <job.json> <blob.bin> <out.wav> [--progress]`.
//
// One process runs one job. The job file (JSON) names the kind, the rate, the
// input audio files, the parameters and named arrays cut from the blob file.
// Both are read whole through the bounded reader (input_file.h): the job file
// up to 256 MiB, the blob at its size when it is a regular file that memory
// holds, or up to 256 MiB from a device or pipe. The command parses both,
// looks the kind up in the constant table of kinds (job_table.cpp), refuses
// an output path that names a file the job reads, reads every input, runs the
// kind's handler on the main thread, writes the audio the handler made
// (32-bit float WAV) and prints one final line:
//   {"ok":true,"kind":K,"frames":F,"rate":R,"channels":C[,"result":<raw JSON>]}
//   {"ok":false,"error":M}
// With --progress it prints {"progress":P,"stage":"job"} at each new whole
// percent the handler reports. The exit status is 0 on success, 1 otherwise.
//
// Adding a kind is one source file under engine/jobs/kinds/ with its handler
// and its row in job_table.cpp; every row has a handler.
//
// Handler contract: a handler gets the parsed Job (read only), an empty
// JobOutput and an empty error string. It checks its own inputs (count, then
// each input's rate against the job's, then its parameters; the first failing
// check decides the message), reports progress 0 after the checks and 1 at the
// end through job.progress (always installed), and returns false with one
// plain lower-case sentence to fail. It may fill out.channels (float audio;
// then out.audio.rate is their rate), or out.audio, or neither, and may set
// out.result. Handlers that start worker threads take their count from
// jobThreadCount() and join them before returning.
//
// Job file rules (parseJob): a present member must have its type, JSON null
// included as a wrong type. Sentences, prefixed by the command with the job
// file's path and ": ":
//   the JSON reader's message (ending " at byte N")
//   "the job is not an object"
//   "the job names no kind"
//   "the job's rate is not a whole number from 3000 to 768000"
//   "the job's inputs are not a list of at most 64 files"
//   "an input of the job is not a file's path"   also one holding a NUL byte
//   "the job's params are not an object"
//   "the job's arrays are not an object of at most 64 arrays"
//   M " is not named and described"            M = the job's array "<name>"
//   M " is not of type f32, f64, i32 or u8"
//   M " has no whole offset and length"
//   M " starts at an offset that is not a multiple of its element's size"
//   M " runs past the end of the blob"
//   M " is named twice"
//
// Command sentences, in the order they can occur:
//   "usage: zent-engine job <job.json> <blob.bin> <out.wav> [--progress]"
//   "unknown option " <argument>
//   "cannot open " <path>                       job or blob file
//   <path> " is larger than 256 MiB"            job file; a blob from a device or pipe
//   "there is not enough memory to read " <path>   a blob file larger than the memory left
//   <job path> ": " <parseJob sentence>
//   "this engine runs no job of the kind " <kind as a JSON string>
//   <out> " would overwrite the " W " " <path> ": write the job's audio to another file"
//       W "job file", "blob file" or "input": the output names a file the job
//       reads (by device and inode, so links count), for every kind; the
//       output is resolved there, once, and written where it pointed then
//   the audio file reader's sentence            an input cannot be read, or its
//                                               samples (held as doubles) do not
//                                               fit in the memory left
//   the handler's sentence, or "the job failed"
//   "the job made channels of different lengths"
//   "the job made more than 32 channels"
//   "the job made audio at a rate no file takes"
//   "the job made more audio than a WAV file holds"
//   "could not write the job's audio: " <cause> float output (the system's cause)
//   the WAV writer's sentence                   double output
//   "there is not enough memory for this job"   memory ran out (or requireRoom refused)
//                                               outside a handler's own checks
//   "the job failed: " <text>                   any other exception left a handler
// The output file is written under a temporary name and renamed into place
// only when complete, so a failed job never leaves a partial file or touches
// a file already at the output path. Not for the audio thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundations/audio/output_target.h"
#include "engine/foundations/maths/nan_order.h"
#include "shared/audio/audio.h"
#include "shared/environment/environment.h"
#include "shared/json/json.h"

namespace zent::engine::jobs {

// One named array of the blob. Only the vector of `type` holds elements.
struct JobArray {
  int32_t type = 0;  // 0 f32, 1 f64, 2 i32, 3 u8
  std::vector<float> f32;
  std::vector<double> f64;
  std::vector<int32_t> i32;
  std::vector<uint8_t> u8;
};

struct Job {
  std::string kind;
  int32_t rate = 0;                       // Hz, 3000..768000
  std::vector<Audio> inputs;              // one per input path, read by the command
  std::vector<std::string> inputPaths;
  JsonValue params;                       // always an object
  std::map<std::string, JobArray> arrays;  // by name, in byte order
  std::function<void(double)> progress;   // fraction 0..1
};

// What a handler returns. Float channels, when present, are the job's audio
// (at audio.rate) and audio.channels is ignored.
struct JobOutput {
  Audio audio;
  std::string result;  // raw JSON spliced into the success line; empty for none
  std::vector<std::vector<float>> channels;
};

using JobHandler = bool (*)(const Job& job, JobOutput& out, std::string& error);

struct JobKind {
  const char* name;
  JobHandler handler;  // never null
  // The kind measures loudness: the command gives each input its file's
  // channel mask, a 7.1 or 7.1.4 file's pairs in the record's order
  // (shared/audio/audio.h). Other kinds get every input as its file holds
  // it, without a mask; no kind's output takes a mask from an input.
  bool layouts = false;
};

// The kinds of job_table.cpp in table order (a copy made once, thread-safe).
const std::vector<JobKind>& jobKinds();
std::vector<std::string> jobKindNames();
// The row whose name equals `kind` exactly, or null.
const JobKind* findJobKind(const std::string& kind);

// zent-engine job ...: argc/argv exactly as main got them; returns the exit status.
int jobCommand(int argc, char** argv);

// The job usage text, as its failure line and --help give it.
const char* jobUsage();

// Parses a job file's text and cuts its arrays from the blob; see the rules
// above. inputPaths receives the "inputs" in order.
bool parseJob(const std::string& text, std::span<const uint8_t> blob, Job& job,
              std::vector<std::string>& inputPaths, std::string& error);

// Prints {"ok":false,"error":<message>}.
void printJobError(const std::string& message);

// The job's progress callback: with `enabled`, prints {"progress":P,"stage":"job"}
// (P with two decimals) for each whole percent above the last printed one,
// p clamped to 0..1; non-finite fractions print nothing. Each line is flushed.
std::function<void(double)> makeProgressPrinter(bool enabled);

// Interleaved 32-bit float WAV: RIFF, "fmt " (16 bytes, format 3), "fact",
// "data" - a 56-byte header - written in blocks of 32768 frames through a
// temporary file renamed into place. Fails with "the job made more audio than
// a WAV file holds" at 4,294,967,232 data bytes or more (before any file is
// touched) and with "could not write the job's audio: <the system's cause>"
// ("no space left on device", "no such file or directory", ...).
bool writeJobWav(const OutputTarget& target, const std::vector<std::vector<float>>& channels, int32_t rate,
                 std::string& error);

// Runs body(error) and turns what escapes it into a sentence: memory
// exhaustion "there is not enough memory for this job", another exception
// "the job failed: " + its text ("the job failed" without one).
bool runGuarded(const std::function<bool(std::string&)>& body, std::string& error);

// Checks a handler's output and writes it to the target (resolved when the
// command checked it, output_target.h) when it holds audio.
// frames/rate/channels receive what the success line reports.
bool writeJobOutput(const OutputTarget& target, const Job& job, const JobOutput& out, uint64_t& frames, int32_t& rate,
                    size_t& channels, std::string& error);

// ---- Accessors for handlers ----

// A params member of the accessor's JSON type gives its value; an absent one
// the fallback. Any other type, null included, fails with "the job's <name>
// is not a number" / "... is not true or false" / "... is not a string" and
// leaves out unchanged.
bool numberParam(const Job& job, const char* name, double fallback, double& out, std::string& error);
bool boolParam(const Job& job, const char* name, bool fallback, bool& out, std::string& error);
bool stringParam(const Job& job, const char* name, const std::string& fallback, std::string& out,
                 std::string& error);

// A number that must lie in [lo, hi]: numberParam with the fallback, then a
// range test that no NaN or infinity passes. Out of range fails with
// prefix + name + " is from " + lo + " to " + hi (bounds as jsonNumber writes
// them), e.g. "a repair's reduction is from 0 to 40". Arguments in the order
// job, message prefix, name, fallback, lo, hi, out, error (the prefix comes
// second, the fallback before the range, unlike numberParam's order).
bool rangedParam(const Job& job, const char* prefix, const char* name, double fallback, double lo, double hi,
                 double& out, std::string& error);

// Ascending order with NaN after +infinity (nan_order.h).
using maths::nanLastLess;

// A required number: numberParam with a NaN fallback, "the job has no <name>"
// when absent.
bool requiredNumberParam(const Job& job, const char* name, double& out, std::string& error);

const JobArray* findArray(const Job& job, const std::string& name);
size_t arrayLength(const JobArray& array);
// Element i as a double; i must be below arrayLength.
double arrayValue(const JobArray& array, size_t i);

// The helpers that make whole channels below throw std::bad_alloc when the
// channels would not fit in the memory left (requireRoom), and otherwise
// never fail.

// The input's channels as floats. A 16-bit integer PCM WAV (RIFF, 1 or 2
// channels, at the job's rate, whole data chunk after its only format chunk)
// is corrected so that +32767 reads 1.0: positive samples are scaled by
// 32768/32767 (in single precision). Only chunk headers are read again, at most
// 512 of them; any doubt leaves the samples as decoded.
std::vector<std::vector<float>> inputChannels(const Job& job, size_t index);

// The input's channels as inputChannels makes them, each float widened to a
// double (exactly), without a float copy in between: all of them, or one.
std::vector<std::vector<double>> inputDoubles(const Job& job, size_t index);
std::vector<double> inputChannelDoubles(const Job& job, size_t index, size_t channel);

// One channel of an input: "left" the first, "right" the second (the first of
// a mono input), anything else the mean of all channels.
std::vector<float> inputSide(const Job& job, size_t index, const std::string& side);

// The input's channels as floats with plain rounding, no correction.
std::vector<std::vector<float>> plainChannels(const Audio& audio);

// Float channels widened into an Audio at `rate` (each vector freed as it is
// copied; room is required for all the doubles).
void moveToAudio(std::vector<std::vector<float>>& channels, int32_t rate, Audio& audio);

// `count` channels of `frames` zeros, each made on its own: filled from one
// prototype, a vector of vectors would hold the prototype beside them.
template <typename T>
std::vector<std::vector<T>> zeroChannels(size_t count, size_t frames) {
  std::vector<std::vector<T>> channels(count);
  for (std::vector<T>& channel : channels) channel.assign(frames, T{});
  return channels;
}

// "[a,b,...]" with jsonNumber's writing (NaN null, infinities 1e999, -1e999).
std::string writeNumberArray(const std::vector<double>& values);

// The most a job holds for each sample of audio it makes and hands over: the
// float while made, then the double of the output's Audio and the 4 bytes of
// the WAV file the command encodes from it. Handlers whose output length
// comes from their parameters compare channels x frames x this (and their
// working buffers) with fitsInMemory (memory_limit.h) before allocating,
// since an overcommitting system does not refuse the allocation itself.
constexpr double kOutputSampleBytes = 12;

// Throws std::bad_alloc, as a refused allocation would, when `bytes` do not
// fit in the memory left (fitsInMemory). Called before a large buffer is
// made, so that the handler's memory sentence reports what the kernel would
// otherwise answer by killing the process as the buffer fills. The helpers
// below that make whole channels call it.
void requireRoom(double bytes);

// Runs body(); memory exhaustion inside it fails with `sentence`.
template <typename Body>
bool catchingMemory(const char* sentence, std::string& error, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  error = sentence;
  return false;
}

// The opening check of the repair, spectral and vocal fix jobs: exactly one
// input (else `oneInput`), at the job's rate (else audioRateMismatch's
// sentence), of one or two channels (else `channels`).
bool checkMonoOrStereoInput(const Job& job, const char* oneInput, const char* channels, std::string& error);

// "the input is at <input rate> Hz, the job at <job rate> Hz"
std::string inputRateMismatch(const Job& job, size_t index);

// "the audio is at <input rate> Hz, not the job's rate" (the analyses' form)
std::string audioRateMismatch(const Job& job, size_t index);

// Worker threads a job may use: the usable cores of this process, unless the
// environment variable ZENT_ENGINE_JOB_THREADS holds a whole number from 1 to
// 1024, unless a test set an override. Each job caps it further. Any thread.
int32_t jobThreadCount();
// 0 removes the override.
void setJobThreadOverride(int32_t threads);
// ZENT_ENGINE_JOB_THREADS as the job command checks it.
extern const EnvironmentVariable kJobThreadsVariable;

// Starts a job's worker thread. Throws std::system_error when the thread
// cannot be started, as std::thread does, and always while a test has set
// setJobThreadStartFailure(true).
std::thread startJobThread(std::function<void()> body);
void setJobThreadStartFailure(bool fail);

}  // namespace zent::engine::jobs
