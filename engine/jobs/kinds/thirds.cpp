// "thirds": the third-octave spectrum of one input, optionally with its
// loudness report (weighed by the input's channel mask).
#include "engine/foundations/loudness/loudness.h"
#include "engine/jobs/analysis/band_spectrum.h"
#include "engine/jobs/jobs.h"
#include "engine/render/report_lines.h"

namespace zent::engine::jobs {

// The JSON is built up in order: centre frequencies, one level for each of them in the same order,
// then the loudness object if asked for.
bool runThirds(const Job& job, JobOutput& out, std::string& error) {
  if (job.inputs.size() != 1) {
    error = "a third-octave measurement takes one input";
    return false;
  }
  if (job.inputs[0].rate != job.rate) {
    error = inputRateMismatch(job, 0);
    return false;
  }
  bool loudness = false;
  if (!boolParam(job, "loudness", false, loudness, error)) return false;
  job.progress(0);
  const Audio& input = job.inputs[0];
  // With the loudness report on, the spectrum fills the first half of the progress, and the rest
  // comes in one step at the end.
  const double share = loudness ? 0.5 : 1.0;
  const PowerSpectrum spectrum = measurePowerSpectrum(
      channelPointers(input.channels, input.channelMask), 16384, [&](double p) { job.progress(share * p); },
      input.rate);
  const std::vector<double> centres = thirdOctaveCentres();
  // The bands are a third of an octave wide, matching the spacing of the centres.
  out.result = "{\"freqs\":" + writeNumberArray(centres) +
               ",\"db\":" + writeNumberArray(bandLevelsDb(spectrum, centres, 1.0 / 3));
  if (loudness) out.result += ",\"loudness\":" + loudnessReportJson(measureLoudness(input, nullptr));
  out.result += "}";
  job.progress(1);
  return true;
}

}  // namespace zent::engine::jobs
