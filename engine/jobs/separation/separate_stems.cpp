/*
 * Splits audio into stems by masking its short-time spectrum with what the networks estimate.
 * separateStems brings the input to two channels at 44100 Hz, lets one of two paths add the frames
 * of every stem into that stem's accumulators, then normalises these, converts them back and fits
 * them to the input length. Both paths use the scratch buffers in SpectralFrames and one
 * NetworkWork, whose pool is joined before a segment's outputs are read. separationBytes restates
 * the path choice and buffer sizes as arithmetic, so a change to either has to be made in both
 * places.
 */
#include "engine/jobs/separation/separate_stems.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>

#include "engine/foundations/resample/resample.h"
#include "engine/jobs/separation/estimate_store.h"
#include "engine/jobs/separation/network_segments.h"
#include "engine/jobs/separation/spectral_frames.h"
#include "engine/jobs/separation/stem_masks.h"

namespace zent::engine::jobs {

// The first two entries take the blended path. The third has neither overlap nor iterations and
// takes the direct path, which squares the network values itself and does not receive the
// exponent.
const SeparatorKind kSeparators[3] = {
    {"spleeter-5stems-1", 128, 1, 1.0, true},
    {"spleeter-4stems-2", 128, 1, 1.0, false},
    {"spleeter-4stems-1", 0, 0, 2.0, false},
};

namespace {

constexpr double kWorkRate = 44100.0;
const char* const kRateFailure = "Zent SRC cannot convert this audio's rate for Stemvane";

using Accumulators = std::vector<std::array<std::vector<float>, 2>>;

// Handles one segment completely before the next, so memory for spectra and outputs does not grow
// with the length of the audio. work.blended stays false, which makes the workers report progress
// up to 0.95.
void directPath(SpectralFrames& frames, std::vector<SeparatorNetwork>& networks, int32_t stems, NetworkWork& work,
                int32_t threads, Accumulators& acc) {
  const uint64_t segments = segmentCount(frames.last, 0);
  Tensor input{kSegmentFrames, kNetworkBins, 2, std::vector<float>(kSegmentFrames * kNetworkBins * 2)};
  std::vector<Tensor> outputs(stems);
  std::vector<std::complex<double>> kept(static_cast<size_t>(kSegmentFrames) * 2 * kFrameBins);
  std::vector<double> powers(static_cast<size_t>(stems) * kNetworkBins);
  std::vector<double> masks(static_cast<size_t>(stems) * kFrameBins);
  zent::dsp::AlignedDoubles re(kFrameBins), im(kFrameBins);
  work.count = stems;
  work.networks = &networks;
  work.input = &input;
  work.outputs = &outputs;
  work.segments = segments;
  for (uint64_t s = 0; s < segments; ++s) {
    const uint64_t start = s * kSegmentFrames;
    fillSegment(frames, static_cast<int64_t>(start), input, &kept, nullptr);
    work.segment = s;
    runSegmentNetworks(work, threads);
    // The last segment usually runs past the final frame; its remaining rows hold zero input and
    // leftover spectra, so they are skipped.
    const uint64_t end = std::min(start + kSegmentFrames - 1, frames.last);
    for (uint64_t g = start; g <= end; ++g) {
      const size_t t = g - start;
      for (int c = 0; c < 2; ++c) {
        for (int j = 0; j < stems; ++j) {
          const Tensor& out = outputs[j];
          const float* row = out.data.data() + t * out.bins * out.channels;
          for (int k = 0; k < kNetworkBins; ++k) {
            const double m = row[k * out.channels + c];
            powers[j * kNetworkBins + k] = m * m;
          }
        }
        // The masks span all the bins of a frame although the powers cover only those the networks
        // see, so the upper bins are masked too.
        ratioMasks(stems, powers.data(), masks.data());
        const std::complex<double>* spectrum = kept.data() + (t * 2 + c) * kFrameBins;
        for (int j = 0; j < stems; ++j) {
          for (int k = 0; k < kFrameBins; ++k) {
            const double mask = masks[j * kFrameBins + k];
            // One real factor scales both parts, so each stem keeps the phase of the mixture.
            re[k] = mask * spectrum[k].real();
            im[k] = mask * spectrum[k].imag();
          }
          synthesiseFrame(frames, re.data(), im.data(), g, acc[j][c]);
        }
      }
    }
  }
}

// Runs all segments first and masks afterwards, because the scale depends on the largest magnitude
// of the whole stretch and the Wiener passes work on the finished store. Every frame's estimates
// are therefore held at once.
void blendedPath(SpectralFrames& frames, std::vector<SeparatorNetwork>& networks, int32_t freeNetworks,
                 int32_t stems, bool fiveStems, const SeparatorSettings& settings, NetworkWork& work, int32_t threads,
                 const Job& job, Accumulators& acc) {
  const int64_t hop = kSegmentFrames - settings.overlapFrames;
  const uint64_t segments = segmentCount(frames.last, settings.overlapFrames);
  EstimateStore store;
  prepareStore(store, stems, settings.overlapFrames, frames.last);
  Tensor input{kSegmentFrames, kNetworkBins, 2, std::vector<float>(kSegmentFrames * kNetworkBins * 2)};
  std::vector<Tensor> outputs(networks.size());
  double largest = 0.0;
  work.count = static_cast<int32_t>(networks.size());
  work.networks = &networks;
  work.input = &input;
  work.outputs = &outputs;
  work.segments = segments;
  work.share = 0.85;
  work.blended = true;
  for (uint64_t s = 0; s < segments; ++s) {
    // Signed arithmetic matters here: the first segment starts at -overlap, which puts frame 0
    // past the fade-in, at full weight for overlaps up to 256.
    const int64_t start = -static_cast<int64_t>(settings.overlapFrames) + static_cast<int64_t>(s) * hop;
    fillSegment(frames, start, input, nullptr, &largest);
    work.segment = s;
    runSegmentNetworks(work, threads);
    // Has to come before blending, which reads only the first stems outputs and would otherwise
    // take the raw output 4 as a stem.
    if (fiveStems) combineFifthStem(outputs);
    blendSegment(store, s, outputs);
  }
  // No worker runs after the loop, so the networks can go before the frame context and the Wiener
  // passes need memory.
  if (freeNetworks == 1) networks = std::vector<SeparatorNetwork>();
  const double quotient = largest / 10.0;
  FrameContext context;
  prepareFrameContext(context, frames, store, stems, settings.maskExponent);
  // A largest magnitude of 250 gives a scale of 25; anything up to 10 gives 1, so quiet audio is
  // not amplified.
  context.scale = std::isnan(quotient) ? 1.0 : std::max(quotient, 1.0);
  // Inputs and outputs of the networks are no longer needed.
  input = Tensor{};
  outputs = std::vector<Tensor>();

  const int32_t iterations = settings.wienerIterations;
  for (int i = 0; i < iterations; ++i) {
    wienerIteration(context, i);
    // Two iterations report 0.8875 and 0.925; the next report comes from laying out the stems.
    job.progress(0.85 + 0.075 * (i + 1) / std::max(1, iterations));
  }
  zent::dsp::AlignedDoubles re(kFrameBins), im(kFrameBins);
  for (uint64_t g = 0; g <= frames.last; ++g) {
    finalEstimates(context, g, iterations);
    for (int c = 0; c < 2; ++c)
      for (int j = 0; j < stems; ++j) {
        // y is laid out as [stem][bin][channel], so c picks the channel and k * 2 steps through
        // the bins.
        const std::complex<double>* y = context.y.data() + static_cast<size_t>(j) * kFrameBins * 2 + c;
        for (int k = 0; k < kFrameBins; ++k) {
          re[k] = y[k * 2].real() * context.scale;
          im[k] = y[k * 2].imag() * context.scale;
        }
        synthesiseFrame(frames, re.data(), im.data(), g, acc[j][c]);
      }
  }
}

}  // namespace

// Takes the largest of three stages that do not overlap in time: copying and converting the input,
// separating, and laying out the stems. The sums are done in double, so long audio cannot overflow
// an integer product.
double separationBytes(uint64_t frames, size_t channels, int32_t rate, size_t networks, int32_t stems,
                       const SeparatorSettings& settings) {
  constexpr double kFloat = sizeof(float);
  const double n = static_cast<double>(frames);
  const double work = rate == 44100 ? n : static_cast<double>(zent::engine::src::outputFrames(frames, rate, kWorkRate));
  // The two working channels, padded, and one stem's accumulators.
  const double padded = 2 * (work + 2 * kFrameSize) * kFloat;
  const double copies = 2 * n * kFloat + (rate == 44100 ? 0 : 2 * work * kFloat);
  const double tensor = static_cast<double>(kSegmentFrames) * kNetworkBins * 2 * kFloat;
  // Only networks running at the same moment need working memory, and runSegmentNetworks uses no
  // more threads than there are networks.
  const double running = static_cast<double>(std::min<size_t>(std::max(jobThreadCount(), 1), networks));
  // The direct path keeps each segment's spectra; the blended path every
  // frame's estimates (bfloat16) and a ring of 512 frames of them.
  double path = 0;
  // Must be the same test as in separateStems, or the estimate describes the wrong path.
  if (settings.overlapFrames == 0 && settings.wienerIterations == 0) {
    path = (1 + stems) * tensor + static_cast<double>(kSegmentFrames) * 2 * kFrameBins * sizeof(std::complex<double>);
  } else {
    // Mirrors the last frame index that prepareFrames computes from the padded length.
    const double last = std::floor((work + kFrameSize) / kFrameHop);
    const double frameValues = static_cast<double>(stems) * 2048;
    path = (1 + static_cast<double>(networks)) * tensor + (last + 1) * frameValues * sizeof(uint16_t) +
           kSegmentFrames * frameValues * kFloat;
  }
  const double separating = padded * (1 + stems) + path + running * kNetworkRunBytes;
  // Laying out the stems: the accumulators not yet laid out, the stems laid
  // out and one stem's two channels back at the job's rate.
  const double stem = static_cast<double>(channels) * n * kFloat;
  // After j stems, (stems - j) * padded + j * stem bytes are held. That is linear in j, so it
  // peaks at one end, hence the larger of the two; the final term covers the stem in transit.
  const double laying =
      2 * std::max(n, work) * kFloat + std::max(stems * padded, stems * stem) + std::max(padded, stem);
  return std::max({copies, separating, laying});
}

// Expects at least one channel. When it returns false from the conversion back, result may already
// hold the earlier stems.
bool separateStems(const std::vector<std::vector<float>>& channels, int32_t rate,
                   std::vector<SeparatorNetwork>& networks, int32_t freeNetworks, int32_t stems, int32_t fiveStems,
                   const SeparatorSettings& settings, std::vector<std::vector<std::vector<float>>>& result,
                   const Job& job, std::string& error) {
  const bool mono = channels.size() == 1;
  const size_t inputLength = channels[0].size();
  std::vector<std::vector<float>> working;
  {
    // The input is const and prepareFrames empties what it is given, so the work is done on
    // copies. Mono is doubled because the networks take two channels.
    std::vector<std::vector<float>> copies = {channels[0], mono ? channels[0] : channels[1]};
    if (rate == 44100) {
      working = std::move(copies);
    } else {
      const std::vector<zent::engine::src::FloatSpan> spans = {{copies[0].data(), copies[0].size()},
                                                               {copies[1].data(), copies[1].size()}};
      const bool converted = zent::engine::src::convertAll(spans, working, rate, kWorkRate);
      // The spans point into copies, so these can be released only after the conversion.
      copies = {};
      if (!converted) {
        error = kRateFailure;
        return false;
      }
    }
  }

  SpectralFrames frames;
  prepareFrames(frames, working);
  Accumulators acc(stems);
  // Synthesis adds into these, so they start at zero. The two extra frame sizes match the padded
  // input, which lets the first and last frames be written without bounds checks.
  for (auto& stem : acc)
    for (auto& channel : stem) channel.assign(frames.length + 2 * kFrameSize, 0.0f);

  const int32_t threads = jobThreadCount();
  std::mutex progressMutex;
  NetworkWork work;
  work.mutex = &progressMutex;
  work.job = &job;
  if (settings.overlapFrames == 0 && settings.wienerIterations == 0)
    directPath(frames, networks, stems, work, threads, acc);
  else
    blendedPath(frames, networks, freeNetworks, stems, fiveStems != 0, settings, work, threads, job, acc);
  // Normalising needs only the window, the length and the last index, so the padded input can go.
  frames.padded = {};

  result.assign(stems, std::vector<std::vector<float>>(channels.size()));
  for (int j = 0; j < stems; ++j) {
    std::vector<std::vector<float>> laid;
    // Has to precede the conversion, since the window sums are tied to sample positions at 44100
    // Hz.
    for (int c = 0; c < 2; ++c) normaliseFrames(frames, acc[j][c]);
    // Skips the leading padding, so index 0 is the first sample of the audio.
    const float* audio[2] = {acc[j][0].data() + kFrameSize, acc[j][1].data() + kFrameSize};
    if (rate == 44100) {
      laid = {std::vector<float>(audio[0], audio[0] + frames.length),
              std::vector<float>(audio[1], audio[1] + frames.length)};
    } else {
      const std::vector<zent::engine::src::FloatSpan> spans = {{audio[0], frames.length}, {audio[1], frames.length}};
      if (!zent::engine::src::convertAll(spans, laid, kWorkRate, rate)) {
        error = kRateFailure;
        return false;
      }
    }
    acc[j] = {};
    // Converting there and back may change the length by some samples; missing ones read as 0 and
    // surplus ones are dropped.
    auto sample = [&](int c, size_t n) { return n < laid[c].size() ? laid[c][n] : 0.0f; };
    for (size_t c = 0; c < channels.size(); ++c) {
      std::vector<float>& out = result[j][c];
      out.assign(inputLength, 0.0f);
      // Mono input averages the two separated channels: 0.2 and 0.4 become 0.3.
      for (size_t n = 0; n < inputLength; ++n)
        out[n] = mono ? (sample(0, n) + sample(1, n)) * 0.5f : sample(static_cast<int>(c), n);
    }
    // Four stems report 0.96, 0.97, 0.98 and 0.99.
    job.progress(0.95 + 0.04 * (j + 1) / stems);
  }
  return true;
}

}  // namespace zent::engine::jobs
