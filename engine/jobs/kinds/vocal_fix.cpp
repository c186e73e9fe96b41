// "vocal-fix": clipped peaks, clicks, mouth noise, plosives and breaths of a
// voice recording, each switched on by its parameter, counted in the result.
#include <algorithm>
#include <string>

#include "engine/jobs/jobs.h"
#include "engine/jobs/vocal_fix/vocal_fix.h"

namespace zent::engine::jobs {

bool runVocalFix(const Job& job, JobOutput& out, std::string& error) {
  if (!checkMonoOrStereoInput(job, "a vocal fix takes one input",
                              "a vocal fix takes one or two channels", error)) {
    return false;
  }
  constexpr const char* kPrefix = "a vocal fix's ";
  vocal_fix::VocalFixSettings s;
  if (!boolParam(job, "declip", false, s.declip, error) || !boolParam(job, "clicks", false, s.clicks, error) ||
      !boolParam(job, "mouth", false, s.mouth, error) ||
      !rangedParam(job, kPrefix, "sensitivity", 50, 0, 100, s.sensitivity, error) ||
      !boolParam(job, "plosives", false, s.plosives, error) || !boolParam(job, "breaths", false, s.breaths, error) ||
      !rangedParam(job, kPrefix, "breathDb", 10, 3, 30, s.breathDb, error)) {
    return false;
  }
  return catchingMemory("there is not enough memory for this vocal fix", error, [&] {
    // The channels in double, beside which the phases' work or, at the end,
    // the floats the command writes from them.
    const Audio& take = job.inputs[0];
    const double samples = double(take.channels.size()) * double(take.frames());
    requireRoom(samples * sizeof(double) +
                std::max(vocal_fix::fixVocalBytes(s, int64_t(take.frames()), job.rate), samples * sizeof(float)));
    job.progress(0);
    Audio audio;
    audio.rate = job.rate;
    audio.channels = inputDoubles(job, 0);
    vocal_fix::VocalFixCounts counts;
    vocal_fix::fixVocal(counts, audio.channels, s, job.progress, job.rate);
    out.audio = std::move(audio);
    out.result = "{\"clipped\":" + std::to_string(counts.clipped) + ",\"clicks\":" + std::to_string(counts.clicks) +
                 ",\"mouth\":" + std::to_string(counts.mouth) + ",\"plosives\":" + std::to_string(counts.plosives) +
                 ",\"breaths\":" + std::to_string(counts.breaths) + "}";
    job.progress(1);
    return true;
  });
}

}  // namespace zent::engine::jobs
