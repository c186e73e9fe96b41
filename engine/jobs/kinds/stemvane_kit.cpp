// "stemvane-kit": a drum recording split into kick, snare, hats and the rest
// by eight built-in drum templates fitted to its band spectrogram, then soft
// masks. No model file; the output does not depend on the thread count.
#include <algorithm>
#include <system_error>
#include <vector>

#include "engine/jobs/jobs.h"
#include "engine/jobs/kit/kit_factorise.h"
#include "engine/jobs/kit/kit_geometry.h"
#include "engine/jobs/kit/kit_parallel.h"
#include "engine/jobs/kit/kit_resynthesis.h"
#include "engine/jobs/kit/kit_templates.h"

namespace zent::engine::jobs {
namespace {

// What the split holds besides the input and its floats, at the most: the
// band magnitudes V with the factorisation's ratios and activations, then the
// three pieces over the padded input with the four chunks' accumulators, or
// with the four groups of output floats (which the command writes as they are).
double kitBytes(const KitGeometry& g) {
  const double frames = static_cast<double>(g.frames), bands = static_cast<double>(g.bands.size());
  const double activations = 8 * frames * sizeof(double);
  const double factorising = 2 * frames * bands * sizeof(float) + 3 * activations;
  const double pieces = 3.0 * g.channels * static_cast<double>(g.padded) * sizeof(float);
  // Rounding up splits the frames the same way as splitKit does: 10 frames give d = 3 and chunks
  // of 3, 3, 3 and 1 frames.
  const size_t d = (g.frames + 3) / 4;
  double chunks = 0;
  for (size_t a = 0; a < 4; ++a) {
    const size_t first = a * d, end = std::min(first + d, g.frames);
    // With few frames the last chunks are empty: 5 frames give d = 2, and the fourth chunk would
    // run from 6 to 5. The test also keeps the unsigned subtraction below from wrapping.
    if (first < end)
      chunks += 3.0 * g.channels * static_cast<double>((end - first - 1) * g.hop + g.frameSize) * sizeof(float);
  }
  const double output = 4.0 * g.channels * static_cast<double>(g.length) * sizeof(float);
  // The larger phase counts, not the sum, because splitKit frees V before it makes the pieces and
  // frees each chunk before it makes the output. Keeping either alive longer would make this
  // estimate too low.
  return std::max(factorising, activations + pieces + std::max(chunks, output));
}

bool splitKit(const Job& job, JobOutput& out, std::string& error) {
  const std::vector<std::vector<float>> input = inputChannels(job, 0);
  if (input.empty() || input.size() > 2) {
    error = "a drum kit split takes audio of one or two channels";
    return false;
  }
  job.progress(0.0);
  const int channels = static_cast<int>(input.size());
  // The work is cut into four chunks whatever this number is, so more than four threads would have
  // nothing to take.
  const unsigned threads = static_cast<unsigned>(std::clamp(jobThreadCount(), 1, 4));
  const KitGeometry g = makeKitGeometry(job.rate, channels, input[0].size(), threads);
  const size_t frames = g.frames, bands = g.bands.size();
  requireRoom(kitBytes(g));

  std::vector<float> v(frames * bands);
  kitParallelFor(frames, threads, [&](size_t from, size_t to) { analyseKitFrames(g, input, from, to, v); });
  job.progress(0.1);

  std::vector<double> w0, onset, h;
  prepareKitTemplates(g, w0, onset);
  std::vector<double> w = w0;
  initialKitActivations(v, frames, bands, onset, h);
  factoriseKit(v, frames, bands, static_cast<size_t>(g.slots), w, w0, h, threads, job);
  // Assigning a new vector gives the memory back, which clear() would not do; kitBytes relies on V
  // being gone from here on.
  v = std::vector<float>();

  const KitBinMap map = buildKitBinMap(g);
  std::vector<std::vector<float>> pieces = zeroChannels<float>(3 * channels, g.padded);
  std::vector<std::vector<std::vector<float>>> chunks(4);
  kitChunkBatches(threads, [&](int a) { resynthesiseKitChunk(a, g, input, w, h, map, chunks[a]); });
  const size_t d = (frames + 3) / 4;
  // The chunks overlap where their frames do, so they are added after all are finished and in a
  // fixed order. Float sums depend on their order, and adding from the workers would let thread
  // timing change the output.
  for (size_t a = 0; a < 4; ++a) {
    if (a * d >= frames) continue;
    const size_t start = a * d * g.hop;
    for (size_t i = 0; i < chunks[a].size(); ++i) {
      const std::vector<float>& from = chunks[a][i];
      std::vector<float>& to = pieces[i];
      // The count stops at the end of the padded signal, and the inner min keeps the subtraction
      // from wrapping when a chunk starts beyond it.
      const size_t count = std::min(from.size(), g.padded - std::min(start, g.padded));
      for (size_t n = 0; n < count; ++n) to[start + n] += from[n];
    }
    chunks[a] = {};
  }
  job.progress(0.95);

  out.audio.rate = job.rate;
  // Channels are grouped by piece: in stereo, piece 1 takes channels 2 and 3, and the rest takes 6
  // and 7.
  out.channels = zeroChannels<float>(4 * channels, g.length);
  const size_t n = g.frameSize, hop = g.hop;
  for (size_t j = 0; j < g.length; ++j) {
    const size_t p = j + n;
    double s = 0.0;
    // These are the frames whose window covers p, so the index p - i * hop stays within 0 to n -
    // 1. With n = 4, hop = 1 and j = 0, p is 4 and frames 1 to 4 read window values 3 down to 0.
    for (size_t i = j / hop + 1; i <= std::min(frames - 1, p / hop); ++i) {
      const double wv = g.window[p - i * hop];
      s += wv * wv;
    }
    for (int c = 0; c < channels; ++c) {
      // Dividing by the summed squared window undoes the overlap gain. Where almost no window
      // reaches, the division would blow up, so the three pieces stay zero and the rest carries
      // the input.
      if (s > 1e-9) {
        double sum = 0.0;
        for (int piece = 0; piece < 3; ++piece) {
          const float value = static_cast<float>(pieces[piece * channels + c][p] / s);
          out.channels[piece * channels + c][j] = value;
          // The sum takes the values already rounded to float, so the rest makes up for what is
          // really written.
          sum += value;
        }
        out.channels[3 * channels + c][j] = static_cast<float>(static_cast<double>(input[c][j]) - sum);
      } else {
        out.channels[3 * channels + c][j] = input[c][j];
      }
    }
  }
  job.progress(1.0);
  return true;
}

}  // namespace

bool runStemvaneKit(const Job& job, JobOutput& out, std::string& error) {
  if (job.inputs.size() != 1) {
    error = "a drum kit split takes one input";
    return false;
  }
  std::string separator;
  if (!stringParam(job, "separator", "zent-kit-1", separator, error)) return false;
  if (separator != "zent-kit-1") {
    error = "this version of Doru Vivido does not have the drum kit separator " + separator;
    return false;
  }
  if (job.inputs[0].rate != job.rate || job.rate < 8000) {
    error = "the input is not at the job's rate";
    return false;
  }
  try {
    return catchingMemory("there is not enough memory for this drum kit split", error,
                          [&] { return splitKit(job, out, error); });
  } catch (const std::system_error&) {
    error = "the drum kit split could not start its worker threads";
    return false;
  }
}

}  // namespace zent::engine::jobs
