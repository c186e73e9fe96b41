// "stretch": changes the timing of one input along anchor pairs, optionally
// shifting its pitch, through the stretch engine.
#include <algorithm>
#include <cmath>

#include "engine/foundations/memory/memory_limit.h"
#include "engine/jobs/jobs.h"
#include "engine/jobs/stretch/stretch_engine.h"

namespace zent::engine::jobs {

namespace {

// The largest 32-bit unsigned value, and the longest output accepted.
constexpr double kMaxFrames = 4294967295.0;

bool stretch(const Job& job, const JobArray& anchors, double outLength, double pitch, bool rhythmic,
             JobOutput& out, std::string& error) {
  const Audio& input = job.inputs[0];
  StretchRequest request;
  request.sampleRate = job.rate;
  request.outLength = outLength;
  request.pitch = pitch;
  request.rhythmic = rhythmic;
  // The anchors lie flat as source, output, source, output: 0, 0, 48000, 96000 gives the pairs (0,
  // 0) and (48000, 96000). The caller has checked that the count is even.
  const size_t pairs = arrayLength(anchors) / 2;
  request.anchors.reserve(pairs);
  for (size_t i = 0; i < pairs; ++i)
    request.anchors.emplace_back(arrayValue(anchors, 2 * i), arrayValue(anchors, 2 * i + 1));
  // Transients are optional, and without them the list stays empty.
  if (const JobArray* transients = findArray(job, "transients")) {
    for (size_t i = 0; i < arrayLength(*transients); ++i) request.transients.push_back(arrayValue(*transients, i));
  }
  // At most two channels are passed on; the memory check in runStretch counts with the same limit.
  for (size_t c = 0; c < input.channels.size() && c < 2; ++c)
    request.channels.emplace_back(input.channels[c].begin(), input.channels[c].end());

  job.progress(0);
  std::vector<std::vector<float>> channels;
  if (!stretchAudio(request, channels, job.progress, error)) return false;
  moveToAudio(channels, job.rate, out.audio);
  return true;
}

}  // namespace

bool runStretch(const Job& job, JobOutput& out, std::string& error) {
  if (job.inputs.size() != 1) {
    error = "a stretch takes one input";
    return false;
  }
  if (job.inputs[0].channels.empty()) {
    error = "a stretch needs a channel of audio";
    return false;
  }
  double sampleRate = 0;
  double outLength = 0;
  double pitch = 1;
  std::string mode;
  // The NaN fallbacks cannot slip through: NaN is unequal to any rate and lies outside any range,
  // so the two checks below refuse it.
  if (!numberParam(job, "sampleRate", NAN, sampleRate, error) || !numberParam(job, "outLength", NAN, outLength, error) ||
      !numberParam(job, "pitch", 1, pitch, error) || !stringParam(job, "mode", "poly", mode, error))
    return false;
  if (sampleRate != job.rate || job.inputs[0].rate != job.rate) {
    error = "the stretch's sample rate is not its input's and its job's";
    return false;
  }
  // The range is tested in negated form to catch NaN. Zero is a valid length.
  if (!(outLength >= 0 && outLength <= kMaxFrames) || outLength != std::floor(outLength)) {
    error = "the job's outLength is not a whole number of samples a channel can hold";
    return false;
  }
  const JobArray* anchors = findArray(job, "anchors");
  // An empty array passes as zero pairs, while a missing one is an error.
  if (anchors == nullptr || arrayLength(*anchors) % 2 != 0) {
    error = "the stretch's anchors are not pairs of source and output frames";
    return false;
  }
  const char* memory = "there is not enough memory for this stretch";
  const double channels = std::min<double>(2, static_cast<double>(job.inputs[0].channels.size()));
  // The output length comes from the job and not from the input's size, so a short input can ask
  // for a huge output. It is refused before any work starts.
  if (!fitsInMemory(channels * outLength * kOutputSampleBytes)) {
    error = memory;
    return false;
  }
  // The mode is not checked against a list: every word but "rhythmic" gives the same result as
  // "poly".
  if (!catchingMemory(memory, error, [&] {
        return stretch(job, *anchors, outLength, pitch, mode == "rhythmic", out, error);
      }))
    return false;
  job.progress(1);
  return true;
}

}  // namespace zent::engine::jobs
