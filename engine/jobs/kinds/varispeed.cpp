// "varispeed": reads one input at a constant speed from an offset into an
// output of a given length, labelled with the job's rate.
#include <cmath>

#include "engine/foundations/memory/memory_limit.h"
#include "engine/foundations/resample/resample.h"
#include "engine/jobs/jobs.h"

namespace zent::engine::jobs {

namespace {

// The largest outLength accepted. A double holds it exactly, so the range check and the later cast
// to uint64_t lose nothing.
constexpr double kMaxFrames = 4294967295.0;

// Reads each channel on its own with the same ratio, length and offset, which keeps the channels
// aligned with each other. The first channel refused ends the render before out.audio is touched.
bool render(const Job& job, double ratio, uint64_t length, double offset, JobOutput& out, std::string& error) {
  const std::vector<std::vector<float>> channels = plainChannels(job.inputs[0]);
  std::vector<std::vector<float>> outputs(channels.size(), std::vector<float>(length, 0.0f));
  job.progress(0);
  for (size_t i = 0; i < channels.size(); ++i) {
    if (!src::resampleAt(channels[i].data(), channels[i].size(), length, outputs[i].data(), ratio, offset)) {
      error = "varispeed cannot play at this ratio and offset";
      return false;
    }
    job.progress(static_cast<double>(i + 1) / static_cast<double>(channels.size()));
  }
  moveToAudio(outputs, job.rate, out.audio);
  return true;
}

}  // namespace

bool runVarispeed(const Job& job, JobOutput& out, std::string& error) {
  if (job.inputs.size() != 1) {
    error = "varispeed takes one input";
    return false;
  }
  double ratio = 0;
  double length = 0;
  double offset = 0;
  if (!requiredNumberParam(job, "ratio", ratio, error) || !requiredNumberParam(job, "outLength", length, error) ||
      !numberParam(job, "offset", 0, offset, error))
    return false;
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. Zero
  // passes; 1.5 is refused because its floor is 1.
  if (!(length >= 0 && length <= kMaxFrames) || length != std::floor(length)) {
    error = "the job's outLength is not a whole number of samples a channel can hold";
    return false;
  }
  const char* memory = "there is not enough memory for this varispeed render";
  // The size is worked out in double, where a huge channel count times length cannot wrap round to
  // a small number, and before render allocates anything.
  if (!fitsInMemory(static_cast<double>(job.inputs[0].channels.size()) * length * kOutputSampleBytes)) {
    error = memory;
    return false;
  }
  if (!catchingMemory(memory, error, [&] { return render(job, ratio, static_cast<uint64_t>(length), offset, out, error); }))
    return false;
  job.progress(1);
  return true;
}

}  // namespace zent::engine::jobs
