/*
 * Derives onsets and tempo from a recording in a single spectral pass. The channels are mixed to
 * mono, and runFramePass turns each frame's rise in level into a value of the onset curve; for
 * long enough input it also fills a TempoFrames that makeTempoFrames has sized beforehand. The
 * curve then feeds the transients and the quick tempo, and the transients go with the frames into
 * the full reading, so the order of the steps in analyseTempo is fixed. Progress runs through all
 * of it as one scale from 0 to 1.
 */
#include "engine/analysis/onset_frames.h"

#include <cmath>
#include <utility>

#include "engine/analysis/base/es_math.h"
#include "engine/analysis/base/progress.h"
#include "engine/analysis/quick_tempo.h"
#include "engine/analysis/tempo_reading.h"
#include "engine/analysis/transients.h"
#include "engine/foundations/fft/fft.h"
#include "engine/foundations/maths/maths.h"
#include "shared/audio/audio.h"

namespace zent::engine::analysis {
namespace {

// progress mapped onto from..to; empty when progress is.
std::function<void(double)> share(const std::function<void(double)>& progress, double from, double to) {
  // An empty function must stay empty, because the callee tests it before calling.
  if (!progress) return {};
  return [progress, from, to](double x) { progress((to - from) * x + from); };
}

// At least 8 seconds: 352800 samples at 44100 Hz.
bool makesTempoFrames(size_t samples, double rate) { return static_cast<double>(samples) >= 8 * rate; }

// Band sums of one frame, kept while the pass is inside TempoFrames.
struct FrameSums {
  // Summed in double and narrowed to float once, in store. Slot 0 collects the bins from 4000 to
  // 5000 Hz, which belong to no band, and is not stored.
  double flux[4] = {0.0, 0.0, 0.0, 0.0};  // by band; band 0 is no band
  double lowEnergy = 0.0;
  double energy = 0.0;

  void store(TempoFrames& frames, size_t i) const {
    frames.lowFlux[i] = static_cast<float>(flux[1]);
    frames.midFlux[i] = static_cast<float>(flux[2]);
    frames.highFlux[i] = static_cast<float>(flux[3]);
    frames.lowEnergy[i] = static_cast<float>(lowEnergy);
    frames.energy[i] = static_cast<float>(energy);
  }
};

}  // namespace

// Both sizes double together, so the frame rate stays in a similar range: 172 per second at 44100
// Hz, 187.5 at 96000 Hz.
OnsetFrameSize onsetFrameSize(double rate) { return rate > 70000 ? OnsetFrameSize{2048, 512} : OnsetFrameSize{1024, 256}; }

// Bin 0 keeps band 0 and pitch class -1, as the loop starts at 1. At 44100 Hz with N = 1024 the
// bins are 43.07 Hz apart, so lowBins is 4 and lowCount is 4 (bins 1 to 3 lie below 150 Hz).
BinBands buildBinBands(int N, double rate) {
  BinBands b;
  const int half = N / 2;
  b.band.assign(static_cast<size_t>(half + 1), 0);
  b.pitchClass.assign(static_cast<size_t>(half + 1), -1);
  const double spacing = rate / N;
  for (int k = 1; k <= half; ++k) {
    const double f = spacing * k;
    if (f < 200) {
      b.band[k] = 1;
      ++b.lowBins;
    } else if (f < 4000) {
      b.band[k] = 2;
      ++b.midBins;
    } else if (f > 5000) {
      b.band[k] = 3;
      ++b.highBins;
    }
    if (f < 150) b.lowCount = k + 1;
    if (f >= 100 && f <= 2500) {
      const double v = esRound(12 * maths::log2(f / 440));
      // The remainder keeps its sign in C++, hence the correction on the next line: 110 Hz gives v
      // = -24, then -15 % 12 = -3, then 9, which is A.
      const long pc = (static_cast<long>(v) + 9) % 12;
      b.pitchClass[k] = static_cast<int8_t>(pc < 0 ? pc + 12 : pc);
    }
  }
  return b;
}

TempoFrames makeTempoFrames(size_t samples, double rate) {
  const OnsetFrameSize g = onsetFrameSize(rate);
  TempoFrames f;
  const double all = std::floor(static_cast<double>(samples) / g.hop) + 1;
  // Holds the stored frames to the first 600 seconds, which bounds the memory; the onset curve
  // still covers the whole signal.
  const double most = std::ceil(600 * (rate / g.hop));
  f.frameCount = static_cast<int32_t>(std::min(all, most));
  f.hop = g.hop;
  f.frameRate = rate / g.hop;
  const size_t count = static_cast<size_t>(f.frameCount);
  for (std::vector<float>* v : {&f.lowFlux, &f.midFlux, &f.highFlux, &f.lowEnergy, &f.energy}) v->assign(count, 0.0f);
  f.chroma.assign(12 * count, 0.0f);
  const BinBands bands = buildBinBands(g.size, rate);
  f.lowBins = bands.lowBins;
  f.midBins = bands.midBins;
  f.highBins = bands.highBins;
  return f;
}

// Frame i is centred on sample i * hop, so the first one starts half a frame before the signal and
// is padded with zeros. Each level is compared with the frame before, which is why the frames must
// run in order.
std::vector<double> runFramePass(const std::vector<float>& mono, double rate, TempoFrames* frames,
                                 const std::function<void(double)>& progress) {
  const OnsetFrameSize g = onsetFrameSize(rate);
  const long N = g.size;
  const long half = N / 2;
  const long hop = g.hop;
  const long S = static_cast<long>(mono.size());
  const long H = S / hop;
  std::vector<double> onsetCurve(static_cast<size_t>(H + 1), 0.0);

  const dsp::Fft fft(static_cast<int>(N));
  const std::vector<double> window = dsp::periodicHann(static_cast<int>(N));
  dsp::AlignedDoubles re(static_cast<size_t>(N)), im(static_cast<size_t>(N));
  std::vector<double> previous(static_cast<size_t>(half + 1), 0.0), current(static_cast<size_t>(half + 1), 0.0);
  BinBands bands;
  if (frames) bands = buildBinBands(static_cast<int>(N), rate);
  const long F = frames ? frames->frameCount : 0;
  const double scale = 1000.0 / static_cast<double>(N);

  for (long i = 0; i <= H; ++i) {
    const long start = i * hop - half;
    // Stops at the first frame that would pass the end; the values left stay 0. For 44100 samples
    // at hop 256, frames 171 and 172 are not computed. Frame 0 is computed however short the
    // signal is.
    if (i > 0 && start > S - N) break;
    for (long j = 0; j < N; ++j) {
      const long at = start + j;
      re[j] = at >= 0 && at < S ? static_cast<double>(mono[at]) * window[j] : 0.0;
      im[j] = 0.0;
    }
    fft.forward(re.data(), im.data());
    const bool inFrames = i < F;
    FrameSums sums;
    float* chroma = inFrames ? frames->chroma.data() + 12 * i : nullptr;
    double flux = 0.0;
    for (long k = 1; k <= half; ++k) {
      const double magnitude = std::sqrt(re[k] * re[k] + im[k] * im[k]);
      // The logarithm compresses loud bins, so a rise in a quiet one still counts.
      const double level = maths::log1p(magnitude * scale);
      current[k] = level;
      // Compares with the largest of three neighbouring bins, so a partial that drifts by one bin
      // is not taken for an onset. previous[0] is always 0, and the top bin has no upper
      // neighbour.
      const double ref = esMax(esMax(previous[k - 1], previous[k]), k < half ? previous[k + 1] : 0.0);
      if (level > ref) flux += level - ref;
      // Keeps a magnitude that is not finite out of the band sums, the energies and the chroma.
      if (!inFrames || !std::isfinite(magnitude)) continue;
      if (level > ref) sums.flux[bands.band[k]] += level - ref;
      const double power = magnitude * magnitude;
      if (k < bands.lowCount) sums.lowEnergy += power;
      sums.energy += power;
      const int pc = bands.pitchClass[k];
      // Added in double but rounded to float at every bin, so the order of the bins affects the
      // last bits.
      if (pc >= 0) chroma[pc] = static_cast<float>(static_cast<double>(chroma[pc]) + level);
    }
    if (inFrames) sums.store(*frames, static_cast<size_t>(i));
    onsetCurve[i] = flux / static_cast<double>(half);
    if (i % 1024 == 1023 && progress) progress(static_cast<double>(i) / static_cast<double>(H + 1));
    // The next frame overwrites bins 1 to half, so the swapped-in array needs no clearing.
    std::swap(previous, current);
  }
  return onsetCurve;
}

TempoAnalysis analyseTempo(const std::vector<std::vector<float>>& channels,
                           const std::function<void(double)>& progress, double rate) {
  TempoAnalysis analysis;
  std::vector<float> mono = meanOfChannels(channels);
  report(progress, 0.04);
  // Too short to analyse: returns the analysis with its default values.
  if (mono.size() < 64) return analysis;

  const OnsetFrameSize g = onsetFrameSize(rate);
  const bool reading = makesTempoFrames(mono.size(), rate);
  TempoFrames frames;
  if (reading) frames = makeTempoFrames(mono.size(), rate);
  const std::vector<double> onsetCurve =
      runFramePass(mono, rate, reading ? &frames : nullptr, share(progress, 0.04, 0.78));
  report(progress, 0.78);

  analysis.transients = pickTransients(onsetCurve, mono, rate, g.hop, g.size);
  report(progress, 0.86);
  const QuickTempo quick = autocorrelationTempo(onsetCurve, rate, g.hop);
  analysis.bpm = quick.bpm;
  analysis.bpmConfidence = quick.confidence;
  report(progress, 0.88);

  // Shorter input keeps the quick tempo and the transients but gets no full reading.
  if (reading) {
    analysis.hasReading = true;
    analysis.reading = readTempo(frames, analysis.transients, rate, mono, share(progress, 0.88, 1.0));
  }
  report(progress, 1.0);
  return analysis;
}

}  // namespace zent::engine::analysis
