// The separation engine's network segments: 512 frames of the two channels'
// magnitudes (bins 0..1023) as one network input, and the networks of a
// segment run on a small pool of threads that share that input and report
// progress one at a time.
#pragma once

#include <atomic>
#include <complex>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "engine/jobs/jobs.h"
#include "engine/jobs/separation/spectral_frames.h"
#include "engine/separation/network_eval.h"

namespace zent::engine::jobs {

inline constexpr int kSegmentFrames = 512;

// Segments over frames 0..last: with overlap 0, 512-frame segments from
// frame 0; otherwise segments every 512 - overlap frames from frame -overlap,
// ending with the one whose successor would start beyond last.
uint64_t segmentCount(uint64_t last, int overlap);

// What the workers of one segment share.
struct NetworkWork {
  std::atomic<int32_t> next{0};
  int32_t count = 0;
  const std::vector<SeparatorNetwork>* networks = nullptr;
  const Tensor* input = nullptr;
  std::vector<Tensor>* outputs = nullptr;
  std::atomic<int32_t> done{0};
  std::mutex* mutex = nullptr;  // held around each progress report
  const Job* job = nullptr;
  uint64_t segment = 0;
  uint64_t segments = 0;
  double share = 0.0;  // 0: direct path's progress; else the blended path's share
  bool blended = false;
  // The first exception a worker met; the others stop taking networks.
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex failureMutex;
};

// Takes networks until none is left: runs them (raw for indices 4 and 5 on
// the blended path) and reports progress under the mutex.
void networkWorker(NetworkWork& work);

// Runs work.count networks on min(threads, count) threads, the calling one
// included, and joins them. An exception in any worker (or a thread that
// cannot be started) is rethrown here after every started thread is joined.
void runSegmentNetworks(NetworkWork& work, int32_t threads);

// Fills the network input from frames start .. start + 511 (only those in
// 0..L; other rows zero). kept (direct path, 512 x 2 x 2049 values) receives
// each frame's spectrum; largest (blended path) the largest magnitude.
void fillSegment(SpectralFrames& frames, int64_t start, Tensor& input, std::vector<std::complex<double>>* kept,
                 double* largest);

// Splits output 3 between stems 3 and 4 by the logistic of the difference of
// the raw outputs 5 and 4.
void combineFifthStem(std::vector<Tensor>& outputs);

}  // namespace zent::engine::jobs
