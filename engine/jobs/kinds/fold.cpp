// "fold": folds one input of more than two channels to mono or stereo with the
// fold that clip sources use.
#include "engine/graph/fold.h"
#include "engine/jobs/jobs.h"

namespace zent::engine::jobs {

bool runFold(const Job& job, JobOutput& out, std::string& error) {
  if (job.inputs.size() != 1) {
    error = "a fold takes one input";
    return false;
  }
  std::string fold;
  if (!stringParam(job, "fold", std::string(), fold, error)) return false;
  if (fold != "mono" && fold != "stereo") {
    error = "a fold is to mono or to stereo";
    return false;
  }
  const int32_t targets = fold == "mono" ? 1 : 2;
  const Audio& input = job.inputs[0];
  if (input.rate != job.rate) {
    error = "the input is at " + std::to_string(input.rate) + " Hz, not the job's rate";
    return false;
  }
  if (input.channels.size() <= 2) {
    error = "only audio of more than two channels is folded";
    return false;
  }
  job.progress(0);
  std::vector<std::vector<float>> channels = inputChannels(job, 0);
  const int32_t count = static_cast<int32_t>(channels.size());
  const size_t frames = channels[0].size();
  // The fold reads every channel of quad and 5.1, otherwise the first one or two.
  const size_t passed = count == 4 || count == 6 ? channels.size() : static_cast<size_t>(targets);
  std::vector<const float*> in;
  for (size_t c = 0; c < passed; ++c) in.push_back(channels[c].data());
  std::vector<std::vector<float>> folded(targets, std::vector<float>(frames, 0.0f));
  float* to[2] = {folded[0].data(), targets == 2 ? folded[1].data() : nullptr};
  foldChannels(targets, in.data(), count, static_cast<int64_t>(frames), to);
  moveToAudio(folded, job.rate, out.audio);
  job.progress(1);
  return true;
}

}  // namespace zent::engine::jobs
