// The compressor's side-chain detector over a chunk of both channels: the
// magnitude and power of each sample itself, or of its analytic signal (the
// sample and a 24-tap Hilbert transformer around it, read kDelay samples
// back). It keeps the side chain's last 2 kDelay samples so that either form
// can follow the other from one chunk to the next.
//
// prepare allocates (memory exhaustion becomes a sentence); the rest is
// real-time safe.
#pragma once

#include <string>
#include <vector>

namespace zent::dsp {

class CompDetector {
 public:
  static constexpr int kDelay = 23;

  bool prepare(int maxChunk, std::string& error);
  // The heap bytes prepare(maxChunk) holds.
  static size_t bytesFor(int maxChunk);
  // Zeros the history.
  void reset();
  // Takes n side-chain samples (n up to the prepared chunk). With analytic,
  // t gets the envelope sqrt(h h + x x) and p half its square for the
  // sample kDelay back; without, t gets |x| and p x x. p may be null when
  // the powers are not wanted.
  void run(const double* left, const double* right, int n, bool analytic, double* tL, double* tR, double* pL,
           double* pR);

 private:
  std::vector<double> line_;  // history then the chunk, channels interleaved
};

}  // namespace zent::dsp
