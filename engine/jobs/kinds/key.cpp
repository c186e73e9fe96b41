// "key": pitch-class, bass and cue profiles and the tuning of one mono
// input, brought down to 22050..44100 Hz first.
#include <array>
#include <new>

#include "engine/analysis/key/decimate.h"
#include "engine/analysis/key/key_reading.h"
#include "engine/jobs/jobs.h"
#include "shared/json/json_write.h"

namespace zent::engine::jobs {
namespace {

std::string profile(const std::array<double, 12>& values) {
  return writeNumberArray(std::vector<double>(values.begin(), values.end()));
}

// The three frame lists are written only when asked for, so a reader tells a plain reading from a
// framed one by whether the frameAt member is present.
std::string keyResult(const analysis::KeyReading& r, bool frames) {
  std::string text = "{\"chroma\":" + profile(r.chroma) + ",\"bass\":" + profile(r.bass) + ",\"cue\":" +
                     profile(r.cue) + ",\"seconds\":" + jsonNumber(r.seconds) +
                     ",\"tuningCents\":" + jsonNumber(r.tuningCents) +
                     ",\"tuningStrength\":" + jsonNumber(r.tuningStrength);
  if (frames)
    text += ",\"frameAt\":" + writeNumberArray(r.frameAt) + ",\"frameChroma\":" + writeNumberArray(r.frameChroma) +
            ",\"frameBass\":" + writeNumberArray(r.frameBass);
  return text + "}";
}

}  // namespace

// Checks the input's shape and rate first, then brings the channel down in rate, reads the key and
// writes the result. A refusal returns false with a sentence in error, before any progress is
// reported.
bool runKey(const Job& job, JobOutput& out, std::string& error) {
  if (job.inputs.size() != 1 || job.inputs[0].channels.size() != 1) {
    error = "a key analysis takes one input of one channel";
    return false;
  }
  if (job.inputs[0].rate != job.rate) {
    error = audioRateMismatch(job, 0);
    return false;
  }
  double frames = 0;
  if (!numberParam(job, "frames", 0, frames, error)) return false;
  // A NaN is refused here too, because it compares unequal to both 0 and 1.
  if (frames != 0 && frames != 1) {
    error = "a key analysis's frames is 0 or 1";
    return false;
  }
  try {
    std::vector<float> x = std::move(inputChannels(job, 0)[0]);
    job.progress(0);
    const int factor = analysis::keyDecimationFactor(job.rate);
    if (factor > 1) x = analysis::decimateForKey(x, factor);
    // The analysis must be told the rate of the samples it is given, not the job's: at 88200 Hz
    // with a factor of 2 that is 44100. Dividing as double keeps the fraction when the factor does
    // not divide the rate.
    const analysis::KeyReading reading =
        analysis::readKey(x, frames == 1, static_cast<double>(job.rate) / factor);
    out.result = keyResult(reading, frames == 1);
  } catch (const std::bad_alloc&) {
    // Covers the channel copy, the decimated signal, the analysis and the result text alike, since
    // all of them are made inside the try block.
    error = "there is not enough memory for this key analysis";
    return false;
  }
  job.progress(1);
  return true;
}

}  // namespace zent::engine::jobs
