// The compressor's side-chain detector over a chunk of both channels: the
// magnitude and power of each sample itself, or of its analytic signal (the
// sample and a 24-tap Hilbert transformer around it, read kDelay samples
// back). It keeps the side chain's last 2 kDelay samples so that either form
// can follow the other from one chunk to the next; the chunk itself is worked
// on the caller's stack, which every instance shares, so that a mix of many
// compressors touches only their small histories.
//
// Holds no heap memory; everything is real-time safe.
#pragma once

#include <array>
#include <string>

namespace zent::dsp {

class CompDetector {
 public:
  static constexpr int kDelay = 23;
  static constexpr int kMaxChunk = 128;

  // False (with a sentence) when maxChunk is more than kMaxChunk.
  bool prepare(int maxChunk, std::string& error);
  // The heap bytes prepare(maxChunk) holds: none.
  static size_t bytesFor(int) { return 0; }
  // Zeros the history.
  void reset();
  // Asks the nearest cache for the history (no effect on the values).
  void prefetch() const;
  // Takes n side-chain samples (n up to the prepared chunk, at most kMaxChunk). With analytic,
  // t gets the envelope sqrt(h h + x x) and p half its square for the
  // sample kDelay back; without, t gets |x| and p x x. p may be null when
  // the powers are not wanted.
  void run(const double* left, const double* right, int n, bool analytic, double* tL, double* tR, double* pL,
           double* pR);

 private:
  static constexpr int kHistory = 2 * kDelay;
  std::array<double, 2 * kHistory> history_{};  // the last kHistory samples, channels interleaved
};

}  // namespace zent::dsp
