// "measure": the loudness report of one input, optionally with the meter's
// 100 ms block energies.
#include "engine/foundations/loudness/loudness.h"
#include "engine/jobs/jobs.h"
#include "engine/render/report_lines.h"

namespace zent::engine::jobs {

// Passes the input as it stands to the loudness measurement and wraps its report in a JSON object,
// once the input count, the rate and the energies flag have been checked.
bool runMeasure(const Job& job, JobOutput& out, std::string& error) {
  if (job.inputs.size() != 1) {
    error = "a measurement takes one input";
    return false;
  }
  if (job.inputs[0].rate != job.rate) {
    error = inputRateMismatch(job, 0);
    return false;
  }
  bool energies = false;
  if (!boolParam(job, "energies", false, energies, error)) return false;
  job.progress(0);
  std::vector<double> blocks;
  // The block energies come from the same call as the report; a null pointer tells it that they
  // are not wanted.
  const LoudnessReport report = measureLoudness(job.inputs[0], energies ? &blocks : nullptr);
  out.result = "{\"loudness\":" + loudnessReportJson(report);
  if (energies) out.result += ",\"energies\":" + writeNumberArray(blocks);
  out.result += "}";
  job.progress(1);
  return true;
}

}  // namespace zent::engine::jobs
