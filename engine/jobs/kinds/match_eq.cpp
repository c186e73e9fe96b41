// "match-eq": the tonal balance of a mix against a reference on twelfth-octave
// centres, as the difference with the mean level difference taken out.
#include <cmath>

#include "engine/jobs/analysis/band_spectrum.h"
#include "engine/jobs/jobs.h"
#include "shared/json/json_write.h"

namespace zent::engine::jobs {

bool runMatchEq(const Job& job, JobOutput& out, std::string& error) {
  if (job.inputs.size() != 2) {
    error = "a match EQ takes two inputs, the mix and the reference";
    return false;
  }
  // Both inputs must be at the job's rate, since that one rate is passed to both spectrum
  // measurements.
  for (size_t i = 0; i < 2; ++i) {
    if (job.inputs[i].rate != job.rate) {
      error = "an input is at " + std::to_string(job.inputs[i].rate) + " Hz, the job at " +
              std::to_string(job.rate) + " Hz";
      return false;
    }
  }
  double fraction = 0;
  // There is no default width: a missing fraction becomes NaN, which fails the test below and is
  // refused with the same sentence as 0 or infinity.
  if (!numberParam(job, "fraction", std::nan(""), fraction, error)) return false;
  if (!(fraction > 0 && fraction < HUGE_VAL)) {
    error = "the job's fraction is not a width above 0";
    return false;
  }
  job.progress(0);
  // The mix reports the first half of the progress and the reference the second. Both use the same
  // size and rate, so that their levels can be compared band by band.
  const PowerSpectrum mixSpectrum = measurePowerSpectrum(
      channelPointers(job.inputs[0].channels), 16384, [&](double p) { job.progress(0.5 * p); }, job.rate);
  const PowerSpectrum referenceSpectrum =
      measurePowerSpectrum(channelPointers(job.inputs[1].channels), 16384,
                           [&](double p) { job.progress(0.5 + 0.5 * p); }, job.rate);
  const std::vector<double> grid = bandCentres(25, 18000, 12);
  const std::vector<double> mix = bandLevelsDb(mixSpectrum, grid, fraction);
  const std::vector<double> reference = bandLevelsDb(referenceSpectrum, grid, fraction);
  std::vector<double> diff(grid.size());
  // Positive where the reference is louder: a mix band at -30 dB against a reference band at -24
  // dB gives +6.
  for (size_t i = 0; i < grid.size(); ++i) diff[i] = reference[i] - mix[i];
  // The offset is taken from the range 60 to 12000 but subtracted from every band. A reference 6
  // dB louder throughout gives an offset of 6 and a diff of 0, leaving only the difference in
  // balance.
  const double offset = meanOverRange(diff, grid, 60, 12000);
  for (double& d : diff) d -= offset;
  out.result = "{\"freqs\":" + writeNumberArray(grid) + ",\"mix\":" + writeNumberArray(mix) +
               ",\"reference\":" + writeNumberArray(reference) + ",\"diff\":" + writeNumberArray(diff) +
               ",\"offset\":" + jsonNumber(offset) + "}";
  job.progress(1);
  return true;
}

}  // namespace zent::engine::jobs
