// "voxolve": the voice of one recording (one or two channels), the part
// removed from it, or both, with the Voxolve network whose weights file the
// "model" param names. An optional second input, the audio before, is what
// "removed" is taken from.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/jobs/jobs.h"
#include "engine/voice/voxolve_run.h"

namespace zent::engine::jobs {

namespace {

using voxolve::Channels;

struct VoxolveParams {
  std::string model;
  std::string output = "voice";
  double background = 100.0;
};

bool readParams(const Job& job, VoxolveParams& params, std::string& error) {
  if (!stringParam(job, "model", "", params.model, error) ||
      !stringParam(job, "output", "voice", params.output, error) ||
      !numberParam(job, "background", 100.0, params.background, error))
    return false;
  if (params.output != "voice" && params.output != "removed" && params.output != "both") {
    error = "Voxolve's output is voice, removed or both";
    return false;
  }
  if (!(params.background >= 0.0 && params.background <= 100.0)) {
    error = "Voxolve's background is 0 to 100 dB";
    return false;
  }
  if (params.model.empty()) {
    error = "Voxolve's model is not downloaded on this computer";
    return false;
  }
  return true;
}

}  // namespace

bool runVoxolve(const Job& job, JobOutput& out, std::string& error) {
  if (job.inputs.empty() || job.inputs.size() > 2) {
    error = "Voxolve takes the audio, and at most the audio it was before";
    return false;
  }
  Channels input = inputChannels(job, 0);
  if (input.size() != 1 && input.size() != 2) {
    error = "Voxolve takes one or two channels";
    return false;
  }
  const size_t frames = input[0].size();
  Channels before;
  if (job.inputs.size() == 2) {
    before = inputChannels(job, 1);
    if (before.size() != input.size() || before[0].size() != frames) {
      error = "Voxolve's audio before is not the shape of its audio";
      return false;
    }
  }
  if (job.inputs[0].rate != job.rate || (job.inputs.size() == 2 && job.inputs[1].rate != job.inputs[0].rate)) {
    error = "Voxolve's audio is not at the job's rate";
    return false;
  }
  VoxolveParams params;
  if (!readParams(job, params, error)) return false;

  voxolve::VoxolveModel model;
  if (!voxolve::readVoxolveModel(params.model, model, error)) return false;

  voxolve::IsolationSettings settings;
  settings.rate = job.rate;
  settings.gain = voxolve::backgroundGain(params.background);
  settings.hardwareThreads = jobThreadCount();
  settings.start = startJobThread;
  settings.progress = job.progress;
  // The isolation and, for "removed" and "both", the removed part: asked
  // for before the network runs; memory exhaustion leaves as the command's
  // sentence.
  const double removedBytes = params.output == "voice" ? 0 : static_cast<double>(input.size() * frames) * sizeof(float);
  requireRoom(std::max(voxolve::isolationBytes(frames, input.size(), job.rate, settings.gain),
                       static_cast<double>(input.size() * frames) * sizeof(float) + removedBytes));
  Channels voice;
  if (!voxolve::isolateVoice(model, input, settings, voice, error)) return false;
  model = voxolve::VoxolveModel();

  Channels removed;
  if (params.output != "voice") removed = voxolve::channelDifference(before.empty() ? input : before, voice);
  input = Channels();
  before = Channels();

  out.audio.rate = job.rate;
  if (params.output != "removed")
    for (std::vector<float>& channel : voice) out.channels.push_back(std::move(channel));
  for (std::vector<float>& channel : removed) out.channels.push_back(std::move(channel));
  out.result = "{\"model\":\"" + std::string(voxolve::kVoxolveModelId) + "\"}";
  return true;
}

}  // namespace zent::engine::jobs
