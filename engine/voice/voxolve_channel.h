// One channel of the Voxolve network at 48 kHz: 960-sample frames every 480
// samples (frame i starts at sample (i - 1) * 480), features with running
// means, segments of at most 512 frames through the encoder, the embedding
// GRU and the two decoders (the ERB decoder on a thread of its own), then
// band gains, the 5-tap deep filter over bins 0..95, the background mix and
// overlap-add. A Channel serves one channel once; nothing passes from one
// channel to the next.
//
// Failures leave as exceptions (memory exhaustion, a pool body's); the ERB
// decoder's thread is joined before any leaves, and when it cannot be
// started the decoder runs on the calling thread after the DF decoder.
#pragma once

#include <complex>
#include <cstddef>
#include <functional>
#include <vector>

#include "engine/voice/voxolve_decoders.h"
#include "engine/voice/voxolve_encoder.h"
#include "engine/voice/voxolve_fft.h"
#include "engine/voice/voxolve_model.h"
#include "engine/voice/voxolve_pool.h"

namespace zent::engine::jobs::voxolve {

inline constexpr int kFrameHop = 480;
inline constexpr int kBins = 481;
inline constexpr int kSegmentFrames = 512;

struct ChannelThreads {
  Pool jobPool;                  // encoder, embedding, spectra
  int decoderThreads = 1;        // per segment's decoder pool
  ThreadStart start = nullptr;   // the ERB decoder's thread and the pools' workers
};

class Channel {
 public:
  Channel(const VoxolveModel& model, const Twiddles& twiddles, const ChannelThreads& threads);

  // Writes count voice samples of the count input samples; reports progress
  // from p0 to p1 after each segment when progress is set.
  void isolate(const float* samples, size_t count, float* voice, const std::function<void(double)>* progress,
               float gain, double p0, double p1);

  // Sets spectraBase to first and fills spectra with frames first ..
  // first + n - 1 (frames outside the channel stay zero), on the job pool.
  void specFrames(int first, int n);

  const std::vector<std::complex<float>>& spectra() const { return spectra_; }
  int frames() const { return frames_; }

 private:
  void segment(int first, int end, float gain, float* buffer);
  void computeFeatures(int first, int end);
  void featureRow(int frame, float* erbRow, float* specRow, std::complex<double>* x, std::complex<double>* X);
  void frameSpectrum(int frame, std::complex<double>* x, std::complex<double>* X, std::complex<float>* bins) const;
  void decoders(int first, int n, const std::vector<float>& C, const EncoderMaps& maps,
                std::vector<float>& gains, std::vector<float>& coefficients);

  const VoxolveModel* model_;
  const Twiddles* twiddles_;
  ChannelThreads threads_;
  const float* samples_ = nullptr;
  size_t count_ = 0;
  int frames_ = 0;
  std::vector<float> window_;
  std::vector<float> erbNorm_;
  std::vector<float> unitNorm_;
  std::vector<float> erbFeatures_;
  std::vector<float> specFeatures_;
  int featureBase_ = 0;
  int featureNext_ = 0;
  std::vector<std::complex<float>> spectra_;
  int spectraBase_ = 0;
  std::vector<float> embState_ = std::vector<float>(256, 0.0f);
  GruStates erbDecStates_;
  GruStates dfStates_;
  std::vector<float> convHistory_;
  std::vector<float> overlap_ = std::vector<float>(kFrameHop, 0.0f);
};

// What a Channel holds to isolate `count` samples: the voice's frame
// buffer, and per segment the features, the encoder's maps, the embedding,
// the decoders' states and outputs and the segment's spectra.
double channelBytes(size_t count);

// The analysis and synthesis window: sin(pi/2 sin^2(pi (i + 0.5) / 960)).
std::vector<float> voxolveWindow();

}  // namespace zent::engine::jobs::voxolve
