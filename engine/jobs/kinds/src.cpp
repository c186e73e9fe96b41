// "src": converts one input from its own rate to the job's.

#include "engine/foundations/memory/memory_limit.h"
#include "engine/foundations/resample/resample.h"
#include "engine/jobs/jobs.h"

namespace zent::engine::jobs {

namespace {

// The amount handed to each converter step. Progress is reported between steps, so a larger value
// means fewer reports.
constexpr double kStepFrames = 65536;
// The largest 32-bit unsigned number, 2^32 - 1. A conversion making exactly this many frames still
// passes.
constexpr uint64_t kMaxFrames = 4294967295u;
constexpr const char* kMemory = "there is not enough memory for this conversion";

bool convert(const Job& job, double from, double to, JobOutput& out, std::string& error) {
  std::vector<std::vector<float>> channels = plainChannels(job.inputs[0]);
  std::vector<src::FloatSpan> spans;
  // The spans only point into `channels`, so those vectors must stay alive and unchanged until the
  // last step is done.
  for (const std::vector<float>& channel : channels) spans.push_back({channel.data(), channel.size()});
  const uint64_t frames = channels.empty() ? 0 : channels[0].size();
  const uint64_t made = src::outputFrames(frames, from, to);
  if (made > kMaxFrames) {
    error = "the conversion would make more samples than a channel holds";
    return false;
  }
  // Asked before the converter is built, so an output that is too large is refused before its
  // buffers are allocated.
  if (!fitsInMemory(static_cast<double>(channels.size()) * static_cast<double>(made) * kOutputSampleBytes)) {
    error = kMemory;
    return false;
  }
  src::Converter converter(spans, from, to);
  if (!converter.ok) {
    // The converter also gives up when its outputs cannot be allocated.
    const bool usable = from == to || src::bankFor(from, to) != nullptr;
    // Equal rates need no filter bank. For other pairs a null bank means the rates are the cause,
    // and otherwise the failure is put down to memory.
    error = usable ? kMemory : "Zent SRC cannot convert between these rates";
    return false;
  }
  job.progress(0);
  while (!converter.step(kStepFrames)) job.progress(converter.progress());
  // Swapping with an empty vector gives the input's memory back, which clear() need not do. The
  // spans dangle from here on, so the converter must not step again.
  std::vector<std::vector<float>>().swap(channels);
  moveToAudio(converter.outputs, job.rate, out.audio);
  return true;
}

}  // namespace

// Both rates must be given and must match the input and the job exactly, so a job cannot relabel
// audio by naming a wrong rate.
bool runSrc(const Job& job, JobOutput& out, std::string& error) {
  if (job.inputs.size() != 1) {
    error = "a rate conversion takes one input";
    return false;
  }
  double from = 0;
  double to = 0;
  if (!requiredNumberParam(job, "from", from, error) || !requiredNumberParam(job, "to", to, error)) return false;
  if (from != job.inputs[0].rate) {
    error = "the input is at " + std::to_string(job.inputs[0].rate) + " Hz, not the rate the job converts from";
    return false;
  }
  if (to != job.rate) {
    error = "the job converts to another rate than its own";
    return false;
  }
  if (!catchingMemory(kMemory, error, [&] { return convert(job, from, to, out, error); })) return false;
  job.progress(1);
  return true;
}

}  // namespace zent::engine::jobs
