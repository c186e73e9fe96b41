/*
 * Runs one audio channel through a neural voice filter, in segments of at most kSegmentFrames
 * frames so that the working maps and spectra stay small. isolate walks the segments; segment
 * builds normalised features, passes them through the encoder, the embedding layers and two
 * decoders, then applies the band gains and filter taps to the spectra and overlap-adds the
 * result. Running means, recurrent states, convolution history and the overlap tail are members
 * handed from one segment to the next, so segments must run in ascending order. isolate does not
 * reset them, so a Channel serves one recording.
 */
#include "engine/voice/voxolve_channel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>

#include "engine/voice/voxolve_encoder.h"
#include "engine/voice/voxolve_gru.h"
#include "engine/voice/voxolve_linear.h"

namespace zent::engine::jobs::voxolve {

namespace {

constexpr double kPi = 3.14159265358979323846;
// The forward transform carries the whole scale, so the inverse in segment applies none.
constexpr float kSpectrumScale = 1.0f / 960.0f;
constexpr float kMeanKeep = 0.99f;
// Written as a difference because in float it is not quite 0.01f; this way the two weights add up
// to one.
constexpr float kMeanTake = 1.0f - 0.99f;
constexpr int kSpecFeatures = 2 * kDfBins;
constexpr int kC0Row = kDfBins * kMapChannels;

}  // namespace

// Estimates the memory isolate needs for `count` samples. It computes in double so that long
// recordings cannot overflow an integer.
double channelBytes(size_t count) {
  const double frames = std::floor((static_cast<double>(count) + 960) / 480);
  const double rows = kSegmentFrames + 2;
  // Floats per segment frame: the maps e0..e3, c0 and the embedding input;
  // the embedding's A, B and C; the band gains and filter taps; the
  // decoders' two pairs of 256; the spectra (complex) of frames around it.
  const double maps = (kErbBands + 16 + 8 + 8 + kDfBins) * kMapChannels + 512;
  const double perFrame = maps + 1024 + kErbBands + kDfValues + 4 * 256 + 2 * kBins;
  // Twice the rows, because computeFeatures holds the old and new feature buffers together while
  // it copies.
  const double features = 2 * rows * (kErbBands + kSpecFeatures);
  return (frames * kFrameHop + (kSegmentFrames + 4) * perFrame + features) * sizeof(float);
}

// The squares of two window values half a frame apart add up to one. Applying the window both
// before the transform and after the inverse therefore restores the signal without a further
// divisor.
std::vector<float> voxolveWindow() {
  std::vector<float> window(kFftSize);
  for (int i = 0; i < kFftSize; ++i) {
    const double a = ((i + 0.5) * (kPi / 2)) / 480;
    const double t = std::sin(a);
    window[i] = static_cast<float>(std::sin((t * (kPi / 2)) * t));
  }
  return window;
}

// The model and twiddles are kept as pointers and must outlive the channel. The running means
// start on straight lines, from -60 dB at band 0 to -90 at band 31 and from 0.001 at bin 0 to
// 0.0001 at bin 95; the latter must be above zero because featureRow divides by their roots.
Channel::Channel(const VoxolveModel& model, const Twiddles& twiddles, const ChannelThreads& threads)
    : model_(&model), twiddles_(&twiddles), threads_(threads), window_(voxolveWindow()) {
  erbNorm_.resize(kErbBands);
  const float erbStep = (-90.0f - -60.0f) / 31.0f;
  for (int b = 0; b < kErbBands; ++b) erbNorm_[b] = -60.0f + static_cast<float>(b) * erbStep;
  unitNorm_.resize(kDfBins);
  const float unitStep = (0.0001f - 0.001f) / 95.0f;
  for (int k = 0; k < kDfBins; ++k) unitNorm_[k] = 0.001f + static_cast<float>(k) * unitStep;
}

// The windowed frame's spectrum, bins 0..480, scaled by 1/960 in float.
void Channel::frameSpectrum(int frame, std::complex<double>* x, std::complex<double>* X,
                            std::complex<float>* bins) const {
  // Frame 0 starts one hop before the recording, so its second half meets the first samples.
  // Positions outside the recording read as zero.
  const int64_t start = static_cast<int64_t>(frame - 1) * kFrameHop;
  for (int k = 0; k < kFftSize; ++k) {
    const int64_t j = start + k;
    const float v = j >= 0 && static_cast<uint64_t>(j) < count_ ? samples_[j] : 0.0f;
    x[k] = {static_cast<double>(v * window_[k]), 0.0};
  }
  mixedRadixFft(*twiddles_, x, X, kFftSize, 1, 0);
  for (int b = 0; b < kBins; ++b)
    bins[b] = {static_cast<float>(X[b].real()) * kSpectrumScale, static_cast<float>(X[b].imag()) * kSpectrumScale};
}

// Advances the running means, so it must be called once per frame and in frame order.
// frameSpectrum changes no member, which is why specFrames can call it from several threads.
void Channel::featureRow(int frame, float* erbRow, float* specRow, std::complex<double>* x,
                         std::complex<double>* X) {
  std::complex<float> bins[kBins];
  frameSpectrum(frame, x, X, bins);
  int bin = 0;
  for (int b = 0; b < kErbBands; ++b) {
    const int width = model_->erbWidths[b];
    // A band without bins keeps this energy and reads as -100 dB.
    float energy = 1e-10f;
    if (width >= 1) {
      const float share = 1.0f / static_cast<float>(width);
      float sum = 0.0f;
      for (int i = 0; i < width; ++i, ++bin) {
        const float re = bins[bin].real(), im = bins[bin].imag();
        sum += (re * re + im * im) * share;
      }
      energy = sum + 1e-10f;
    }
    const float level = 10.0f * std::log10(energy);
    // The mean takes in the new level before it is subtracted: a level of -40 on a mean of -60
    // moves the mean to -59.8 and gives 19.8 / 40 = 0.495.
    erbNorm_[b] = erbNorm_[b] * kMeanKeep + level * kMeanTake;
    erbRow[b] = (level - erbNorm_[b]) / 40.0f;
  }
  for (int k = 0; k < kDfBins; ++k) {
    const float re = bins[k].real(), im = bins[k].imag();
    const float magnitude = std::hypot(re, im);
    unitNorm_[k] = unitNorm_[k] * kMeanKeep + magnitude * kMeanTake;
    const float root = std::sqrt(unitNorm_[k]);
    // The real parts of all bins come first, then the imaginary parts.
    specRow[k] = re / root;
    specRow[kDfBins + k] = im / root;
  }
}

// Rows for frames first .. end + 1; those computed by the previous segment
// are carried over, the rest computed in frame order.
void Channel::computeFeatures(int first, int end) {
  const int rows = end - first + 2;
  std::vector<float> erb(static_cast<size_t>(rows) * kErbBands, 0.0f);
  std::vector<float> complexFeatures(static_cast<size_t>(rows) * kSpecFeatures, 0.0f);
  // The previous segment computed two rows past its end, so featureNext_ is now first + 2 and two
  // rows are copied. Computing them again would advance the running means twice.
  for (int i = first; i < featureNext_; ++i) {
    std::copy_n(erbFeatures_.data() + static_cast<size_t>(i - featureBase_) * kErbBands, kErbBands,
                erb.data() + static_cast<size_t>(i - first) * kErbBands);
    std::copy_n(specFeatures_.data() + static_cast<size_t>(i - featureBase_) * kSpecFeatures, kSpecFeatures,
                complexFeatures.data() + static_cast<size_t>(i - first) * kSpecFeatures);
  }
  erbFeatures_ = std::move(erb);
  specFeatures_ = std::move(complexFeatures);
  featureBase_ = first;
  std::vector<std::complex<double>> x(kFftSize), X(kFftSize);
  for (int i = featureNext_; i <= end + 1; ++i) {
    // Rows past the last frame stay zero and leave the running means alone.
    if (i < frames_)
      featureRow(i, erbFeatures_.data() + static_cast<size_t>(i - first) * kErbBands,
                 specFeatures_.data() + static_cast<size_t>(i - first) * kSpecFeatures, x.data(), X.data());
    featureNext_ = i + 1;
  }
}

void Channel::specFrames(int first, int n) {
  spectraBase_ = first;
  spectra_.assign(static_cast<size_t>(n) * kBins, std::complex<float>());
  // Each job has its own scratch vectors and writes only its own rows, so no locking is needed.
  // Frames outside the recording stay at zero.
  threads_.jobPool(n, [this, first](int begin, int end) {
    std::vector<std::complex<double>> x(kFftSize), X(kFftSize);
    for (int i = begin; i < end; ++i) {
      const int g = first + i;
      if (g < 0 || g >= frames_) continue;
      frameSpectrum(g, x.data(), X.data(), spectra_.data() + static_cast<size_t>(i) * kBins);
    }
  });
}

// The ERB decoder on a thread of its own beside the DF decoder on this one;
// without a thread it runs here afterwards. Its exception, if any, is
// rethrown after the join.
void Channel::decoders(int first, int n, const std::vector<float>& C, const EncoderMaps& maps,
                       std::vector<float>& gains, std::vector<float>& coefficients) {
  const Pool decoderPool = makePool(threads_.decoderThreads, threads_.start);
  std::exception_ptr erbFailure;
  // An exception leaving a thread's function would end the program, so it is stored here and
  // rethrown by the caller's thread.
  const auto runErb = [&] {
    try {
      erbDecoder(*model_, n, C, maps.e3, maps.e2, maps.e1, maps.e0, gains, erbDecStates_, decoderPool);
    } catch (...) {
      erbFailure = std::current_exception();
    }
  };
  std::thread erbThread;
  try {
    erbThread = threads_.start ? threads_.start(runErb) : std::thread(runErb);
  } catch (...) {
    // Runs below, after the DF decoder.
  }
  std::exception_ptr dfFailure;
  // A DF failure must not unwind past this point while the other thread runs: it uses locals of
  // this function, and destroying a joinable std::thread terminates the program.
  try {
    dfDecoder(*model_, n, first, C, maps.c0, convHistory_, coefficients, dfStates_, decoderPool);
  } catch (...) {
    dfFailure = std::current_exception();
  }
  // Not joinable means the start failed, so the ERB decoder runs now. If both decoders fail, the
  // DF exception is the one rethrown.
  if (erbThread.joinable()) erbThread.join();
  else runErb();
  if (dfFailure) std::rethrow_exception(dfFailure);
  if (erbFailure) std::rethrow_exception(erbFailure);
}

void Channel::segment(int first, int end, float gain, float* buffer) {
  const int n = end - first;
  computeFeatures(first, end);

  EncoderMaps maps;
  maps.resize(n);
  const EncoderInput input{first, frames_, &erbFeatures_, &specFeatures_};
  threads_.jobPool(n, encoderRows(*model_, input, maps));
  std::vector<float> A(static_cast<size_t>(n) * 256), B(static_cast<size_t>(n) * 256),
      C(static_cast<size_t>(n) * 512);
  threads_.jobPool(n, linearRows(model_->embLinearIn, maps.emb, A));
  gru(A.data(), n, model_->embGru, embState_, B.data(), threads_.jobPool);
  threads_.jobPool(n, linearRows(model_->embLinearOut, B, C));
  // Assigning an empty vector releases the storage, which clear() would not, before the decoders
  // allocate theirs.
  A = std::vector<float>();
  B = std::vector<float>();

  std::vector<float> gains(static_cast<size_t>(n) * kErbBands), coefficients(static_cast<size_t>(n) * kDfValues);
  decoders(first, n, C, maps, gains, coefficients);
  const int kept = std::min(n, 4);
  // Keeps the last rows of c0, up to four, for the next segment's DF decoder. This must follow
  // decoders, which still reads the old history, and come before the maps are released.
  convHistory_.assign(maps.c0.end() - static_cast<ptrdiff_t>(kept) * kC0Row, maps.c0.end());
  maps = EncoderMaps();

  // The five-tap filter reaches two frames back and two ahead, so two extra spectra are needed on
  // each side. Row k + 2 is therefore the spectrum of frame k itself.
  specFrames(first - 2, n + 4);
  std::vector<std::complex<float>> Y(kBins);
  std::vector<std::complex<double>> u(kFftSize), o(kFftSize);
  const float keep = 1.0f - gain;
  for (int k = 0; k < n; ++k) {
    const int f = first + k;
    const std::complex<float>* X = spectra_.data() + static_cast<size_t>(k + 2) * kBins;
    const float* D = gains.data() + static_cast<size_t>(k) * kErbBands;
    // Bins beyond the sum of the band widths get no gain and stay silent.
    std::fill(Y.begin(), Y.end(), std::complex<float>());
    int bin = 0;
    for (int b = 0; b < kErbBands; ++b) {
      const int width = model_->erbWidths[b];
      for (int i = 0; i < width; ++i, ++bin) Y[bin] = X[bin] * D[b];
    }
    const float* E = coefficients.data() + static_cast<size_t>(k) * kDfValues;
    // The lowest kDfBins bins are replaced, not refined: the filter sums the input spectra of
    // frames f - 2 to f + 2, and the band gains set above are lost there. Each bin has ten floats,
    // five taps as real and imaginary pairs.
    for (int m = 0; m < kDfBins; ++m) {
      std::complex<float> sum;
      for (int t = 0; t < 5; ++t) {
        const std::complex<float> tap(E[m * 10 + 2 * t], E[m * 10 + 2 * t + 1]);
        sum += tap * spectra_[static_cast<size_t>(k + t) * kBins + m];
      }
      Y[m] = sum;
    }
    // Mixes the untouched input back in: a gain of 0.1 gives 0.9 of the filtered spectrum plus 0.1
    // of the original.
    if (gain > 0.0f)
      for (int b = 0; b < kBins; ++b) Y[b] = Y[b] * keep + X[b] * gain;

    u[0] = {Y[0].real(), 0.0};
    u[480] = {Y[480].real(), 0.0};
    // Feeding the conjugated spectrum to the forward transform gives the inverse, so no second set
    // of twiddles is needed. The mirrored half and the dropped imaginary parts at bins 0 and 480
    // make the output real.
    for (int m = 1; m < 480; ++m) {
      u[m] = std::conj(std::complex<double>(Y[m]));
      u[kFftSize - m] = std::complex<double>(Y[m]);
    }
    mixedRadixFft(*twiddles_, u.data(), o.data(), kFftSize, 1, 0);
    float* out = buffer + static_cast<size_t>(f) * kFrameHop;
    for (int j = 0; j < kFrameHop; ++j) {
      // The first half is finished by adding the previous frame's tail; the second half becomes
      // the tail for the next frame.
      out[j] = static_cast<float>(o[j].real()) * window_[j] + overlap_[j];
      overlap_[j] = static_cast<float>(o[kFrameHop + j].real()) * window_[kFrameHop + j];
    }
  }
}

void Channel::isolate(const float* samples, size_t count, float* voice, const std::function<void(double)>* progress,
                      float gain, double p0, double p1) {
  samples_ = samples;
  count_ = count;
  // Two frames more than the whole hops in `count`, enough to complete the last sample: 1000
  // samples give 4 frames, and the 3 hops after the first cover 1440.
  frames_ = static_cast<int>((static_cast<uint64_t>(count) + 960) / 480);
  std::vector<float> buffer(static_cast<size_t>(frames_) * kFrameHop, 0.0f);
  for (int first = 0; first < frames_; first += kSegmentFrames) {
    const int end = std::min(first + kSegmentFrames, frames_);
    segment(first, end, gain, buffer.data());
    if (progress && *progress) (*progress)(p0 + end * (p1 - p0) / frames_);
  }
  // The buffer's first hop lies before the recording and is skipped. `voice` needs room for
  // `count` floats and is written only here, after `samples` has been read to the end.
  if (count > 0) std::memcpy(voice, buffer.data() + kFrameHop, count * sizeof(float));
}

}  // namespace zent::engine::jobs::voxolve
