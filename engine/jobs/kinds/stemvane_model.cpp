// "stemvane-model": a mix separated into four or five stems and a residual
// by the neural separator, whose weights files the job names. Inputs longer
// than two parts are cut into parts joined with sine-squared cross-fades.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/jobs/jobs.h"
#include "engine/jobs/separation/separate_stems.h"
#include "engine/separation/model_file.h"
#include "engine/separation/separator_network.h"

namespace zent::engine::jobs {
namespace {

// Group 4 is missing from the table because it belongs to the residual. In stereo, stem 0 goes to
// group 2, which is channels 4 and 5, and stem 4 goes to group 5, channels 10 and 11.
constexpr int32_t kGroups[5] = {2, 0, 1, 3, 5};  // output group of stem k
constexpr int kResidual = 4;

const SeparatorKind* findSeparator(const std::string& name) {
  // The comparison below reads exactly 17 bytes, so a name of another length must be turned away
  // first.
  if (name.size() != 17) return nullptr;
  for (const SeparatorKind& kind : kSeparators)
    if (std::memcmp(name.data(), kind.name, 17) == 0) return &kind;
  return nullptr;
}

// Networks 0..3 of the 4-stem file; with five stems networks 1 and 4 of the
// 5-stem file. Each file is released once its networks are bound.
bool loadNetworks(const std::string& model, const std::string& keysModel, bool fiveStems,
                  std::vector<SeparatorNetwork>& networks, std::string& error) {
  networks.assign(fiveStems ? 6 : 4, SeparatorNetwork{});
  // Each network is asked for before it is bound beside its file.
  const auto build = [&](const ModelFile& file, int index, SeparatorNetwork& network) {
    // The file is still in memory while its networks are built, so room for each network is
    // checked on top of it.
    requireRoom(separatorNetworkBytes());
    return buildSeparatorNetwork(file, index, network, error);
  };
  {
    ModelFile file;
    if (!readModelFile(file, model, "spleeter-4stems-1", "Stemvane's 4-stem model", "cut short", error)) return false;
    for (int n = 0; n < 4; ++n)
      if (!build(file, n, networks[n])) return false;
  }
  if (!fiveStems) return true;
  ModelFile file;
  if (!readModelFile(file, keysModel, "spleeter-5stems-1", "Stemvane Zav's 5-stem model", "cut short", error))
    return false;
  return build(file, 1, networks[4]) && build(file, 4, networks[5]);
}

// What the split holds besides its input's doubles and floats and the
// networks: in one part the separation with its stems, then the residual;
// in parts the stems' output groups, beside which one part's copy and its
// separation, then the residual.
double splitBytes(uint64_t n, size_t channels, int32_t rate, uint64_t u, size_t networks, int32_t stems,
                  const SeparatorSettings& settings) {
  const double channel = static_cast<double>(n) * sizeof(float);
  const double residual = static_cast<double>(channels) * channel;
  // This limit and the part arithmetic below must stay the same as in runStemvaneModel and
  // separateInParts, or the room asked for would not be the room used.
  if (n <= 2 * u)
    return std::max(separationBytes(n, channels, rate, networks, stems, settings), (stems + 1) * residual);
  const uint64_t w = u / 15;
  const uint64_t parts = (n - w - 1 + (u - w)) / (u - w);
  const uint64_t length = (n + parts - 1 + (parts - 1) * w) / parts;
  const double part = static_cast<double>(channels) * static_cast<double>(length) * sizeof(float) +
                      separationBytes(length, channels, rate, networks, stems, settings);
  // The stems' groups are held throughout. The part buffers are gone by the time the residual is
  // made, so only the larger of those two is added.
  return stems * residual + std::max(part, residual);
}

// Cross-fade weight of sample i of a part of m samples with overlap w.
double partWeight(uint64_t i, uint64_t m, uint64_t w, bool fadeIn, bool fadeOut) {
  const double pi = 3.141592653589793;
  // Sample i of a fade-in meets sample i of the previous part's fade-out, and sine squared plus
  // cosine squared is 1, so the level holds across the join. With w = 10 and i = 0 the weights are
  // about 0.006 and 0.994. The half-sample offset makes the two curves mirror each other.
  if (fadeIn && i < w) {
    const double s = std::sin(((static_cast<double>(i) + 0.5) * pi) / (2.0 * static_cast<double>(w)));
    return s * s;
  }
  // A fade-out is asked for only when another part follows. Such a part has its full length,
  // longer than the overlap, so m - w does not wrap.
  if (fadeOut && i >= m - w) {
    const double c = std::cos((static_cast<double>(i - (m - w)) + 0.5) * pi / (2.0 * static_cast<double>(w)));
    return c * c;
  }
  return 1.0;
}

bool separateInParts(const Job& job, const std::vector<std::vector<float>>& input, uint64_t u,
                     std::vector<SeparatorNetwork>& networks, int32_t stems, bool fiveStems,
                     const SeparatorSettings& settings, JobOutput& out, std::string& error) {
  const size_t channels = input.size();
  const uint64_t n = input[0].size();
  // Neighbouring parts share a fifteenth of the longest allowed part.
  const uint64_t w = u / 15;
  // The smallest number of parts that covers the input with none longer than u; the length then
  // evens them out. With n = 400, u = 150 and w = 10 there are 3 parts of 140, starting at 0, 130
  // and 260, the last ending exactly at 400.
  const uint64_t parts = (n - w - 1 + (u - w)) / (u - w);
  const uint64_t length = (n + parts - 1 + (parts - 1) * w) / parts;
  // Zeros are needed because each part is added to what is already there.
  for (int k = 0; k < stems; ++k)
    for (size_t c = 0; c < channels; ++c) out.channels[kGroups[k] * channels + c].assign(n, 0.0f);
  // The loop has no bound of its own: it ends at the part that reaches n. The rounding up above
  // makes that the last of the counted parts.
  for (uint64_t k = 0;; ++k) {
    const uint64_t h = k * (length - w);
    const uint64_t e = std::min(h + length, n);
    const bool more = h + length < n;
    std::vector<std::vector<float>> part(channels);
    for (size_t c = 0; c < channels; ++c) part[c].assign(input[c].begin() + h, input[c].begin() + e);
    // The sub-job carries just the rate and a progress callback; the samples go in through part.
    Job sub;
    sub.rate = job.rate;
    // Each part gets an equal slice of the first 0.99 of the progress. With three parts the second
    // one reports from 0.33 to 0.66.
    const double lo = (static_cast<double>(k) * 0.99) / static_cast<double>(parts);
    const double hi = (static_cast<double>(k + 1) * 0.99) / static_cast<double>(parts);
    sub.progress = [&job, lo, hi](double x) { job.progress(lo + (hi - lo) * x); };
    std::vector<std::vector<std::vector<float>>> stemsOut;
    if (!separateStems(part, job.rate, networks, 0, stems, fiveStems ? 1 : 0, settings, stemsOut, sub, error))
      return false;
    const uint64_t m = e - h;
    for (int s = 0; s < stems; ++s)
      for (size_t c = 0; c < channels; ++c) {
        std::vector<float>& to = out.channels[kGroups[s] * channels + c];
        const std::vector<float>& from = stemsOut[s][c];
        // The outer edges of the recording are not faded: the first part has no fade-in and the
        // last no fade-out, so their weight there is 1.
        for (uint64_t i = 0; i < m; ++i)
          to[h + i] = static_cast<float>(static_cast<double>(from[i]) * partWeight(i, m, w, h > 0, more) +
                                         static_cast<double>(to[h + i]));
      }
    if (!more) return true;
  }
}

}  // namespace

// Parameters are checked before the input is copied or a model file is read, so a bad request
// fails cheaply. After that the order is networks, room check, separation, residual; the residual
// needs every other group finished.
bool runStemvaneModel(const Job& job, JobOutput& out, std::string& error) {
  if (job.inputs.size() != 1) {
    error = "a Stemvane split takes one input";
    return false;
  }
  std::string model, keysModel, separatorName;
  double partSeconds = 300;
  if (!stringParam(job, "model", "", model, error) || !stringParam(job, "keysModel", "", keysModel, error) ||
      !stringParam(job, "separator", "spleeter-4stems-1", separatorName, error) ||
      !numberParam(job, "partSeconds", 300, partSeconds, error))
    return false;
  // Written as a negated range so that NaN is refused too.
  if (!(partSeconds >= 3 && partSeconds <= 300)) {
    error = "a Stemvane split's parts are 3 to 300 seconds long";
    return false;
  }
  const SeparatorKind* kind = findSeparator(separatorName);
  if (!kind) {
    error = "this version of Doru Vivido does not have the separator " + separatorName;
    return false;
  }
  // The 4-stem file is needed for five stems as well, since loadNetworks takes four of the six
  // networks from it.
  if (model.empty()) {
    error = "Stemvane's 4-stem model is not on this computer";
    return false;
  }
  if (kind->fiveStems && keysModel.empty()) {
    error = "Stemvane Zav's 5-stem model is not on this computer";
    return false;
  }
  if (job.inputs[0].rate != job.rate) {
    error = "the input is not at the job's rate";
    return false;
  }
  return catchingMemory("there is not enough memory for this Stemvane split", error, [&] {
    const std::vector<std::vector<float>> input = inputChannels(job, 0);
    if (input.empty() || input.size() > 2) {
      error = "Stemvane splits audio of one or two channels";
      return false;
    }
    const size_t channels = input.size();
    const uint64_t n = input[0].size();
    job.progress(0.0);

    std::vector<SeparatorNetwork> networks;
    if (!loadNetworks(model, keysModel, kind->fiveStems, networks, error)) return false;
    const int32_t stems = kind->fiveStems ? 5 : 4;
    const SeparatorSettings settings{kind->overlapFrames, kind->wienerIterations, kind->maskExponent};

    out.audio.rate = job.rate;
    // The channels start empty. A whole-input split moves its stems in, and a split in parts sizes
    // them itself.
    out.channels.assign((5 + (kind->fiveStems ? 1 : 0)) * channels, std::vector<float>());
    // At 44100 Hz and 300 seconds u is 13230000 samples, so inputs of up to ten minutes are
    // separated in one piece.
    const uint64_t u = static_cast<uint64_t>(std::llround(static_cast<double>(job.rate) * partSeconds));
    // Asked after loading, when the networks already occupy their memory, which is why splitBytes
    // leaves them out.
    requireRoom(splitBytes(n, channels, job.rate, u, networks.size(), stems, settings));
    if (n <= 2 * u) {
      std::vector<std::vector<std::vector<float>>> stemsOut;
      if (!separateStems(input, job.rate, networks, 1, stems, kind->fiveStems ? 1 : 0, settings, stemsOut, job,
                         error))
        return false;
      // Moving hands over the buffers, so the stems do not exist twice.
      for (int k = 0; k < stems; ++k)
        for (size_t c = 0; c < channels; ++c) out.channels[kGroups[k] * channels + c] = std::move(stemsOut[k][c]);
    } else if (!separateInParts(job, input, u, networks, stems, kind->fiveStems, settings, out, error)) {
      return false;
    }

    const int groups = kind->fiveStems ? 6 : 5;
    for (size_t c = 0; c < channels; ++c) {
      std::vector<float>& residual = out.channels[kResidual * channels + c];
      residual.assign(n, 0.0f);
      for (uint64_t i = 0; i < n; ++i) {
        // Summed in double and rounded once at the end, so that all groups added together give
        // back the input up to float rounding. Group 0 starts the sum, and the residual's own
        // group is skipped.
        double sum = out.channels[c][i];
        for (int g = 1; g < groups; ++g)
          if (g != kResidual) sum += out.channels[g * channels + c][i];
        residual[i] = static_cast<float>(static_cast<double>(input[c][i]) - sum);
      }
    }
    // The networks are released before the job reports that it is finished.
    networks = std::vector<SeparatorNetwork>();
    job.progress(1.0);
    return true;
  });
}

}  // namespace zent::engine::jobs
