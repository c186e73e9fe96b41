// An interleaved float queue between an input device's thread (the writer)
// and an output device's thread (the reader) whose clocks drift apart. The
// reader keeps the fill at a target it measures over its first second by
// resampling its reads (a 32-tap windowed-sinc interpolator) with a ratio
// within 1 +- 0.2 %.
//
// One writer and one reader. The writer publishes its written count with a
// release store; the reader publishes the oldest frame it may still read
// the same way. A write that would reach frames the reader may still read
// is dropped and raises an overflow request; the reader, and only the
// reader, then moves its position to the newest frames. So no frame is ever
// written while it may be read.
//
// setup and reset allocate or clear and run before either thread starts;
// write and read neither allocate, lock nor call the system.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace zent::engine::live {

class DriftFifo {
 public:
  // channels >= 1, target >= 33 frames, rate >= 1 Hz; the capacity is the
  // smallest power of two >= max(4 * target, maxFrames) + 64 frames.
  void setup(int channels, int maxFrames, int target, int rate);
  // Empties the queue and starts measuring again.
  void reset();

  // Writer thread: appends `count` interleaved frames received at `nowNs`.
  void write(const float* frames, int count, int64_t nowNs);
  // Reader thread: fills `count` interleaved frames due at `nowNs`; silence
  // until the queue holds its target and after an underflow.
  void read(float* frames, int count, int64_t nowNs);

  int channels() const { return channelCount; }
  int capacity() const { return static_cast<int>(capacityFrames); }
  int target() const { return configuredTarget; }
  // The reader's view; call on the reader thread or after both stopped.
  int64_t measuredTarget() const { return measured; }
  double ratio() const { return currentRatio; }
  bool adjusting() const { return isAdjusting; }
  double fill() const;
  // Any thread.
  uint64_t overflows() const { return overflowCount.load(std::memory_order_relaxed); }
  uint64_t underflows() const { return underflowCount.load(std::memory_order_relaxed); }

 private:
  void handleOverflowRequest();
  void startAt(int64_t written, int64_t target);
  void stopAdjusting();
  void checkJump(double estimate, int64_t nowNs, int count);
  void steer(double estimate, int count);
  void interpolate(float* frames, int count);
  void copy(float* frames, int count);
  void publishReadFloor();
  float stored(int64_t frame, int channel) const;

  static constexpr int kTaps = 32;
  static constexpr int kPhases = 512;

  int channelCount = 1;
  int configuredTarget = 33;
  int sampleRate = 1;
  int64_t capacityFrames = 0;
  std::vector<float> storage;  // frame f, channel c at ((f & (capacity - 1)) * channels + c)
  std::vector<float> table;    // (kPhases + 1) rows of kTaps

  // Writer to reader.
  alignas(64) std::atomic<int64_t> written{0};
  std::atomic<int64_t> lastWriteNs{-1};
  std::atomic<int32_t> largestWrite{0};
  std::atomic<uint64_t> overflowRequests{0};
  // Reader to writer: the oldest frame the reader may still read.
  alignas(64) std::atomic<int64_t> readFloor{0};
  std::atomic<uint64_t> overflowCount{0};
  std::atomic<uint64_t> underflowCount{0};

  // Reader only.
  alignas(64) double readPosition = 0.0;
  double currentRatio = 1.0;
  double integral = 0.0;
  int64_t measured = 0;
  bool started = false;
  bool measuring = true;
  bool estimates = true;
  bool isAdjusting = false;
  bool hasPrevious = false;
  double previousEstimate = 0.0;
  int64_t previousNs = 0;
  int previousCount = 0;
  double measureSum = 0.0;
  int64_t measureReads = 0;
  int64_t measureFrames = 0;
  double smoothedFill = 0.0;
  double deadband = 32.0;
  double secondsOutside = 0.0;
  int32_t largestRead = 0;
  uint64_t requestsSeen = 0;
};

}  // namespace zent::engine::live
