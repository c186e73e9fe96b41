// The "repair" job: checks, then one of the modes hum, profile and clean.
//
// Checks (first failure decides): one input ("a repair takes one input"),
// its rate ("the audio is at R Hz, not the job's rate"), one or two channels
// ("a repair takes one or two channels"), the parameters in the order mode,
// noise, reduction, sensitivity, hum, humHarmonics, humWidth, humFrequency,
// learn, output, then the arrays "profile" (f64 of B values: "a noise profile
// at R Hz has B bins (f64)"; every value finite and >= 0: "a noise profile's
// powers are finite numbers of 0 or more") and "humStrengths" (f64: "a
// repair's humStrengths are f64"). Memory exhaustion after the checks: "there
// is not enough memory for this repair".
#include <algorithm>
#include <cmath>
#include <string>

#include "engine/jobs/jobs.h"
#include "engine/voice/repair.h"
#include "engine/voice/repair_frames.h"
#include "shared/json/json_write.h"

namespace zent::engine::jobs {

namespace {

constexpr const char* kPrefix = "a repair's ";

struct RepairSettings {
  std::string mode;
  RepairOptions options;
  bool learn = false;
  std::string output;
};

bool oneOf(const std::string& value, std::initializer_list<const char*> allowed) {
  for (const char* text : allowed) {
    if (value == text) return true;
  }
  return false;
}

// The parameters in their fixed order; the first failure is the message.
bool readSettings(const Job& job, RepairSettings& s, std::string& error) {
  RepairOptions& o = s.options;
  if (!stringParam(job, "mode", "clean", s.mode, error)) return false;
  if (!oneOf(s.mode, {"profile", "hum", "clean"})) {
    error = "a repair's mode is profile, hum or clean";
    return false;
  }
  double harmonics = 0;
  if (!boolParam(job, "noise", true, o.noise, error) ||
      !rangedParam(job, kPrefix, "reduction", 12, 0, 40, o.reduction, error) ||
      !rangedParam(job, kPrefix, "sensitivity", 0, -12, 12, o.sensitivity, error) ||
      !boolParam(job, "hum", false, o.hum, error) ||
      !rangedParam(job, kPrefix, "humHarmonics", 8, 1, 64, harmonics, error) ||
      !rangedParam(job, kPrefix, "humWidth", 1, 0.5, 8, o.humWidth, error) ||
      !numberParam(job, "humFrequency", 0, o.humFrequency, error))
    return false;
  if (harmonics != std::floor(harmonics)) {
    error = "a repair's humHarmonics is a whole number";
    return false;
  }
  o.humHarmonics = static_cast<int32_t>(harmonics);
  const double f = o.humFrequency;
  if (!(std::isfinite(f) && (f == 0 || (f >= 40 && f <= 70)))) {
    error = "a repair's humFrequency is 0 (found) or from 40 to 70";
    return false;
  }
  if (!boolParam(job, "learn", false, s.learn, error) || !stringParam(job, "output", "clean", s.output, error))
    return false;
  if (!oneOf(s.output, {"clean", "removed", "both"})) {
    error = "a repair's output is clean, removed or both";
    return false;
  }
  return true;
}

// The optional arrays: a profile of B finite powers of 0 or more, f64
// harmonic strengths of any length.
bool readArrays(const Job& job, const JobArray*& profile, const JobArray*& strengths, std::string& error) {
  const int32_t bins = repairFrameSize(job.rate) / 2 + 1;
  profile = findArray(job, "profile");
  if (profile) {
    if (profile->type != 1 || arrayLength(*profile) != static_cast<size_t>(bins)) {
      error = "a noise profile at " + std::to_string(job.rate) + " Hz has " + std::to_string(bins) + " bins (f64)";
      return false;
    }
    for (double p : profile->f64) {
      if (!(std::isfinite(p) && p >= 0)) {
        error = "a noise profile's powers are finite numbers of 0 or more";
        return false;
      }
    }
  }
  strengths = findArray(job, "humStrengths");
  if (strengths && strengths->type != 1) {
    error = "a repair's humStrengths are f64";
    return false;
  }
  return true;
}

std::string intArray(const std::vector<int32_t>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + std::to_string(values[i]);
  return text + "]";
}

// What a repair holds besides its input, at the most: in mode "hum" the
// input's floats and their mix with the hum spectrum; otherwise the working
// channels in double, and beside them the mono mix and the hum spectrum while
// the hum is looked for, the extensions of a channel while it is notched, or
// in the end the removed channels and the floats the command writes.
double repairBytes(const Job& job, const RepairSettings& s, bool searchesHum) {
  const Audio& input = job.inputs[0];
  const double channels = static_cast<double>(input.channels.size());
  const double frames = static_cast<double>(input.frames());
  const int64_t length = static_cast<int64_t>(input.frames());
  const double mix = channels > 1 ? frames * sizeof(float) : 0;
  const double spectrum = humSpectrumBytes(length, job.rate);
  if (s.mode == "hum") return channels * frames * sizeof(float) + mix + spectrum;
  const double work = channels * frames * sizeof(double);
  double beside = 0;
  if (searchesHum) beside = frames * sizeof(float) + spectrum;
  if (s.options.hum) beside = std::max(beside, humNotchBytes(job.rate, s.options.humWidth));
  if (s.mode == "clean") {
    // "both" keeps the removed channels beside the cleaned ones; "removed"
    // makes each in place of its cleaned channel.
    const bool both = s.output == "both";
    const double written = (both ? 2 : 1) * channels * frames * sizeof(float);
    const double removing = s.output == "removed" ? frames * sizeof(double) : 0;
    beside = std::max({beside, (both ? work : 0) + written, removing});
  }
  return work + beside;
}

bool humMode(const Job& job, const RepairOptions& options, JobOutput& out) {
  const std::vector<double> spectrum = humSpectrum(inputSide(job, 0, "mix"), job.rate);
  const HumReading reading = findHum(spectrum, options.humHarmonics, job.rate);
  out.result = "{\"frequency\":" + jsonNumber(reading.frequency) + ",\"strength\":" + jsonNumber(reading.strength) +
               ",\"harmonics\":" + writeNumberArray(reading.strengths) + "}";
  job.progress(1);
  return true;
}

// The cleaned channels, then (output "removed" or "both") the input as read
// minus them, made one channel at a time.
void cleanOutput(std::vector<std::vector<double>>& cleaned, const Job& job, const std::string& output, Audio& audio) {
  if (output != "clean") {
    const size_t count = cleaned.size();
    for (size_t c = 0; c < count; ++c) {
      std::vector<double> removed = inputChannelDoubles(job, 0, c);
      for (size_t i = 0; i < removed.size(); ++i) removed[i] -= cleaned[c][i];
      if (output == "removed") {
        cleaned[c] = std::move(removed);
      } else {
        cleaned.push_back(std::move(removed));
      }
    }
  }
  audio.channels = std::move(cleaned);
}

bool workMode(const Job& job, const RepairSettings& s, const JobArray* profileArray, const JobArray* strengthsArray,
              JobOutput& out) {
  const RepairOptions& options = s.options;
  // The input as inputChannels reads it, in double: the cleaning happens in
  // these channels, and the mono mix of the hum search is made from them
  // once, before any hum is removed.
  std::vector<std::vector<double>> work = inputDoubles(job, 0);
  std::vector<float> mono;
  const auto mix = [&]() -> const std::vector<float>& {
    if (mono.empty()) mono = meanOfChannels(work);
    return mono;
  };
  const HumPlan plan = planHum(mix, options, strengthsArray ? &strengthsArray->f64 : nullptr, job.rate);
  if (plan.frequency > 0 && !plan.harmonics.empty()) {
    const HumTrack track = trackHum(mix(), plan.harmonics, job.rate, plan.frequency);
    std::vector<float>().swap(mono);
    for (auto& channel : work) removeHum(channel, track, plan.harmonics, job.rate, options.humWidth);
  }
  std::vector<float>().swap(mono);
  job.progress(0.1);

  if (s.mode == "profile") {
    const NoiseProfile profile = learnNoiseProfile(work, s.learn, job.rate);
    out.result = "{\"bins\":" + std::to_string(profile.profile.size()) +
                 ",\"profile\":" + writeNumberArray(profile.profile) +
                 ",\"pauses\":" + (profile.pauses ? "true" : "false") + "}";
    job.progress(1);
    return true;
  }

  if (options.noise && options.reduction > 0) {
    const std::vector<double> profile =
        profileArray ? profileArray->f64 : learnNoiseProfile(work, false, job.rate).profile;
    reduceNoise(work, profile, job.progress, job.rate, options.reduction, options.sensitivity);
  }
  out.audio.rate = job.rate;
  cleanOutput(work, job, s.output, out.audio);
  out.result = "{\"hum\":" + jsonNumber(plan.frequency) + ",\"notched\":" + intArray(plan.harmonics) + "}";
  job.progress(1);
  return true;
}

}  // namespace

bool runRepair(const Job& job, JobOutput& out, std::string& error) {
  if (!checkMonoOrStereoInput(job, "a repair takes one input", "a repair takes one or two channels", error)) {
    return false;
  }
  RepairSettings settings;
  const JobArray* profile = nullptr;
  const JobArray* strengths = nullptr;
  if (!readSettings(job, settings, error) || !readArrays(job, profile, strengths, error)) return false;
  // The hum is looked for in the mix unless both its frequency and its
  // strengths are given.
  const bool searchesHum = settings.options.hum && !(strengths && settings.options.humFrequency > 0);
  return catchingMemory("there is not enough memory for this repair", error, [&] {
    requireRoom(repairBytes(job, settings, searchesHum));
    job.progress(0);
    if (settings.mode == "hum") return humMode(job, settings.options, out);
    return workMode(job, settings, profile, strengths, out);
  });
}

}  // namespace zent::engine::jobs
