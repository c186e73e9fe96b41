/*
 * Prepares the shared input of a segment, runs the networks over it in parallel and merges the
 * extra outputs of the five-stem set. Workers claim networks through one atomic counter and each
 * writes only the output of its own index, so outputs need no lock. They may be read once
 * runSegmentNetworks has returned, because it joins the pool first.
 */
#include "engine/jobs/separation/network_segments.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace zent::engine::jobs {

uint64_t segmentCount(uint64_t last, int overlap) {
  // For last = 1000 and overlap 128 this is 1512 / 384 = 3: the starts are -128, 256 and 640, and
  // 1024 would lie beyond last. The overlap must stay below 512.
  return (last + kSegmentFrames) / static_cast<uint64_t>(kSegmentFrames - overlap);
}

void networkWorker(NetworkWork& work) {
  try {
    for (int32_t i = work.next.fetch_add(1); i < work.count && !work.failed.load(); i = work.next.fetch_add(1)) {
      const int raw = work.blended && i >= 4 ? 1 : 0;
      runNetwork((*work.networks)[i], *work.input, (*work.outputs)[i], raw);
      const int32_t d = work.done.fetch_add(1) + 1;
      const double runs = static_cast<double>(d) / work.count + static_cast<double>(work.segment);
      // With 4 networks and 10 segments, the first one done in segment 2 gives 2.25 runs: 0.19125
      // on the blended path with share 0.85, 0.21375 on the direct path.
      const double p = work.blended ? std::min(runs / static_cast<double>(work.segments), 1.0) * work.share
                                    : runs * 0.95 / static_cast<double>(work.segments);
      std::lock_guard<std::mutex> lock(*work.mutex);
      work.job->progress(p);
    }
  } catch (...) {
    // An exception that left a thread's function would end the process, so it is parked here for
    // the calling thread.
    std::lock_guard<std::mutex> lock(work.failureMutex);
    if (!work.failure) work.failure = std::current_exception();
    work.failed.store(true);
  }
}

void runSegmentNetworks(NetworkWork& work, int32_t threads) {
  work.next.store(0);
  work.done.store(0);
  const int32_t pool = std::min(threads, work.count);
  std::vector<std::thread> started;
  try {
    for (int32_t t = 1; t < pool; ++t) started.push_back(startJobThread([&work] { networkWorker(work); }));
  } catch (...) {
    // Caught rather than passed on, because the threads already started must still be joined;
    // destroying a joinable std::thread terminates the program.
    std::lock_guard<std::mutex> lock(work.failureMutex);
    if (!work.failure) work.failure = std::current_exception();
    work.failed.store(true);
  }
  if (!work.failed.load()) networkWorker(work);
  for (std::thread& t : started) t.join();
  if (work.failure) std::rethrow_exception(work.failure);
}

void fillSegment(SpectralFrames& frames, int64_t start, Tensor& input, std::vector<std::complex<double>>* kept,
                 double* largest) {
  // The tensor is reused between segments, so rows outside 0..last would otherwise keep old
  // magnitudes. kept is not cleared, and its rows for such frames must not be read.
  std::fill(input.data.begin(), input.data.end(), 0.0f);
  for (int t = 0; t < kSegmentFrames; ++t) {
    const int64_t g = start + t;
    if (g < 0 || g > static_cast<int64_t>(frames.last)) continue;
    for (int c = 0; c < 2; ++c) {
      forwardFrame(frames, static_cast<uint64_t>(g), c);
      float* row = input.data.data() + static_cast<size_t>(t) * kNetworkBins * 2 + c;
      std::complex<double>* spectrum =
          kept ? kept->data() + (static_cast<size_t>(t) * 2 + c) * kFrameBins : nullptr;
      for (int k = 0; k < kFrameBins; ++k) {
        const double m = std::hypot(frames.re[k], frames.im[k]);
        if (k < kNetworkBins) row[2 * k] = static_cast<float>(m);
        // The maximum covers all bins, including those above the range the networks see.
        if (largest && m > *largest) *largest = m;
        if (spectrum) spectrum[k] = {frames.re[k], frames.im[k]};
      }
    }
  }
}

void combineFifthStem(std::vector<Tensor>& outputs) {
  std::vector<float>& o3 = outputs[3].data;
  std::vector<float>& o4 = outputs[4].data;
  const std::vector<float>& o5 = outputs[5].data;
  for (size_t k = 0; k < o3.size(); ++k) {
    // Equal raw values give t = 1, so an o3 of 6 becomes 3 and 3. If t overflows to infinity, v is
    // 0 and stem 3 keeps everything.
    const double t = std::exp(static_cast<double>(o5[k]) - static_cast<double>(o4[k]));
    const double v = (1.0 / (t + 1.0)) * static_cast<double>(o3[k]);
    o4[k] = static_cast<float>(v);
    o3[k] = static_cast<float>(static_cast<double>(o3[k]) - v);
  }
}

}  // namespace zent::engine::jobs
