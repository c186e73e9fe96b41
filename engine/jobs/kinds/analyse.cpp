// "analyse": the transients, the quick tempo and, from 8 seconds on, the
// tempo reading of one input, as the result text.
#include <new>
#include <stdexcept>

#include "engine/analysis/onset_frames.h"
#include "engine/analysis/tempo_json.h"
#include "engine/jobs/jobs.h"

namespace zent::engine::jobs {

bool runAnalyse(const Job& job, JobOutput& out, std::string& error) {
  if (job.inputs.size() != 1) {
    error = "an analysis takes one input";
    return false;
  }
  if (job.inputs[0].rate != job.rate) {
    error = audioRateMismatch(job, 0);
    return false;
  }
  try {
    analysis::TempoAnalysis reading;
    {
      const std::vector<std::vector<float>> channels = inputChannels(job, 0);
      reading = analysis::analyseTempo(channels, job.progress, static_cast<double>(job.rate));
    }
    out.result = analysis::writeTempoJson(reading);
  } catch (const std::bad_alloc&) {
    error = "there is not enough memory for this analysis";
    return false;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

}  // namespace zent::engine::jobs
