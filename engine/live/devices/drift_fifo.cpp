/*
 * Carries audio between two clocks by watching how full the queue is and reading slightly faster
 * or slower when the fill strays. A write stores its frames and then publishes the new count. A
 * read first answers any overflow request, waits for the target fill, estimates the true fill from
 * the time of the last write, and averages that estimate for a second before steering by it. It
 * then copies whole frames, or interpolates while adjusting, and last of all publishes how far
 * back it may still look. setup must come first, as it sizes the storage and builds the filter
 * table.
 */
#include "engine/live/devices/drift_fifo.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/foundations/maths/bessel.h"

namespace zent::engine::live {

namespace {

constexpr int kHalfWidth = 16;
constexpr double kBeta = 8.0;
constexpr int kCentreTap = 15;    // the tap of the frame at floor(position)
constexpr int kMargin = 64;       // frames kept free between writer and reader
constexpr int kTailFrames = 17;   // taps reaching past the last output frame
// The largest departure of the ratio from 1: at 48000 Hz, 96 frames gained or lost per second.
constexpr double kMaxStep = 0.002;

double kaiserSinc(double x) {
  // Leaving here at the edge also keeps the square root below from getting a negative argument.
  if (std::abs(x) >= kHalfWidth) return 0.0;
  const double r = x / kHalfWidth;
  const double window = zent::maths::besselI0(kBeta * std::sqrt(1.0 - r * r)) / zent::maths::besselI0(kBeta);
  const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
  return window * sinc;
}

}  // namespace

void DriftFifo::setup(int channels, int maxFrames, int target, int rate) {
  channelCount = std::max(channels, 1);
  sampleRate = std::max(rate, 1);
  configuredTarget = std::max(target, 33);
  // With a target of 512 and maxFrames of 1024 this is 2048 + 64 = 2112, and the capacity becomes
  // 4096. A power of two lets a bit mask wrap frame numbers, including the negative ones the
  // filter reaches just after the start.
  const int64_t needed = std::max<int64_t>(4 * static_cast<int64_t>(configuredTarget), maxFrames) + kMargin;
  capacityFrames = 1;
  while (capacityFrames < needed) capacityFrames *= 2;
  storage.assign(static_cast<size_t>(capacityFrames * channelCount), 0.0f);

  // One row more than there are phases, so that the last phase also has a row above it to blend
  // with.
  table.assign(static_cast<size_t>(kPhases + 1) * kTaps, 0.0f);
  for (int i = 0; i <= kPhases; ++i) {
    float* row = table.data() + static_cast<size_t>(i) * kTaps;
    double taps[kTaps];
    double sum = 0.0;
    for (int t = 0; t < kTaps; ++t) {
      // Row i holds the taps for a position i / 512 of a frame past its floor. In row 256 taps 15
      // and 16 lie at -0.5 and +0.5 and weigh the same.
      taps[t] = kaiserSinc((t - kCentreTap) - static_cast<double>(i) / kPhases);
      sum += taps[t];
    }
    // Dividing by the sum gives every row a gain of 1 for a constant signal, so the level does not
    // waver as the phase moves.
    for (int t = 0; t < kTaps; ++t) row[t] = static_cast<float>(taps[t] / sum);
  }
  // The first and last rows are set to exact unit pulses, free of the sine's rounding, so a whole
  // position returns the stored frame unchanged. The last row stands for the next frame, hence its
  // pulse one tap later.
  std::fill_n(table.begin(), kTaps, 0.0f);
  table[kCentreTap] = 1.0f;
  std::fill_n(table.begin() + static_cast<size_t>(kPhases) * kTaps, kTaps, 0.0f);
  table[static_cast<size_t>(kPhases) * kTaps + kCentreTap + 1] = 1.0f;
  reset();
}

void DriftFifo::reset() {
  std::fill(storage.begin(), storage.end(), 0.0f);
  written.store(0, std::memory_order_relaxed);
  lastWriteNs.store(-1, std::memory_order_relaxed);
  largestWrite.store(0, std::memory_order_relaxed);
  overflowRequests.store(0, std::memory_order_relaxed);
  overflowCount.store(0, std::memory_order_relaxed);
  underflowCount.store(0, std::memory_order_relaxed);
  readPosition = 0.0;
  // Must follow the new readPosition, from which it is worked out: position 0 publishes -16.
  publishReadFloor();
  currentRatio = 1.0;
  integral = 0.0;
  measured = 0;
  started = false;
  measuring = true;
  estimates = true;
  isAdjusting = false;
  hasPrevious = false;
  previousEstimate = 0.0;
  previousNs = 0;
  previousCount = 0;
  measureSum = 0.0;
  measureReads = 0;
  measureFrames = 0;
  smoothedFill = 0.0;
  deadband = 32.0;
  secondsOutside = 0.0;
  largestRead = 0;
  requestsSeen = 0;
}

double DriftFifo::fill() const { return static_cast<double>(written.load(std::memory_order_acquire)) - readPosition; }

void DriftFifo::write(const float* frames, int count, int64_t nowNs) {
  if (count < 1) return;
  // A plain load and store is enough, since the writer is the only thread that raises this while
  // both run.
  if (count > largestWrite.load(std::memory_order_relaxed)) largestWrite.store(count, std::memory_order_relaxed);
  const int64_t at = written.load(std::memory_order_relaxed);
  const int64_t oldest = readFloor.load(std::memory_order_acquire);
  // With a capacity of 4096 the limit is 4032: at 5000 written and a floor of 1000, 32 frames
  // still fit and 33 are dropped whole.
  if (at + count - oldest > capacityFrames - kMargin) {
    // The reader may still read the slots this write would take.
    overflowRequests.fetch_add(1, std::memory_order_release);
    lastWriteNs.store(nowNs, std::memory_order_relaxed);
    return;
  }
  const int64_t mask = capacityFrames - 1;
  for (int i = 0; i < count; ++i) {
    float* slot = storage.data() + static_cast<size_t>(((at + i) & mask) * channelCount);
    std::copy_n(frames + static_cast<size_t>(i) * channelCount, channelCount, slot);
  }
  lastWriteNs.store(nowNs, std::memory_order_relaxed);
  // Published last, so a reader that sees the new count also sees the frames and a write time at
  // least as new.
  written.store(at + count, std::memory_order_release);
}

float DriftFifo::stored(int64_t frame, int channel) const {
  return storage[static_cast<size_t>((frame & (capacityFrames - 1)) * channelCount + channel)];
}

void DriftFifo::publishReadFloor() {
  // interpolate looks back 15 frames from the floor of the position; one more is kept as a spare.
  // The release order lets the writer reuse slots only after the reads from them are done.
  readFloor.store(static_cast<int64_t>(std::floor(readPosition)) - kCentreTap - 1, std::memory_order_release);
}

void DriftFifo::startAt(int64_t at, int64_t target) {
  readPosition = static_cast<double>(at - target);
  started = true;
}

void DriftFifo::stopAdjusting() {
  isAdjusting = false;
  currentRatio = 1.0;
  integral = 0.0;
  // copy works on whole frames, so the fraction left by resampling is dropped here.
  readPosition = std::round(readPosition);
}

void DriftFifo::handleOverflowRequest() {
  const uint64_t requests = overflowRequests.load(std::memory_order_acquire);
  // Requests are a running count compared with the last one seen, so several dropped writes
  // between two reads make one overflow.
  if (requests == requestsSeen) return;
  requestsSeen = requests;
  if (started) overflowCount.fetch_add(1, std::memory_order_relaxed);
  const int64_t target = measured > 0 ? measured : configuredTarget;
  // The request may be older than reads made since; never move back.
  const double newest = static_cast<double>(written.load(std::memory_order_acquire) - target);
  if (newest <= readPosition) return;
  readPosition = isAdjusting ? std::round(newest) : newest;
  // The jump forward is deliberate, so the smoothed fill is set to match and the history cleared;
  // otherwise checkJump would take the move for a clock fault.
  smoothedFill = static_cast<double>(target);
  hasPrevious = false;
}

// Tests whether the time-based estimate can be believed. The prediction is the last estimate, less
// the frames read then, plus those due since: 1000 - 480 + 480 after 10 ms at 48000 Hz. With a
// largest write of 480 the limit is 240, so 1240 or 760 counts as a jump. After one jump the
// estimate stays off until reset.
void DriftFifo::checkJump(double estimate, int64_t nowNs, int count) {
  if (!estimates) return;
  if (hasPrevious) {
    const double predicted =
        previousEstimate - previousCount + sampleRate * static_cast<double>(nowNs - previousNs) / 1e9;
    const double limit = std::max(32.0, largestWrite.load(std::memory_order_relaxed) / 2.0);
    if (std::abs(estimate - predicted) >= limit) {
      estimates = false;
      if (measuring) {
        measureSum = 0.0;
        measureReads = 0;
        measureFrames = 0;
      } else {
        // The plain fill swings by whole blocks, so the band must be wider than the larger one:
        // blocks of 480 and 512 give 528.
        deadband = std::max(largestWrite.load(std::memory_order_relaxed), largestRead) + 16.0;
        if (isAdjusting) stopAdjusting();
        smoothedFill = fill();
      }
      hasPrevious = false;
      return;
    }
  }
  previousEstimate = estimate;
  previousNs = nowNs;
  previousCount = count;
  hasPrevious = true;
}

void DriftFifo::steer(double estimate, int count) {
  // Smooths over about half a second whatever the block size: 480 frames at 48000 Hz move it by
  // 0.02 of the difference.
  smoothedFill += (estimate - smoothedFill) * std::min(count / (0.5 * sampleRate), 1.0);
  const double error = smoothedFill - static_cast<double>(measured);
  if (std::abs(error) > deadband) {
    secondsOutside += static_cast<double>(count) / sampleRate;
    // Only an unbroken 2 seconds outside the band starts an adjustment. Once started it goes on
    // inside the band too, until stopAdjusting ends it.
    if (secondsOutside >= 2.0 && !isAdjusting) {
      isAdjusting = true;
      integral = 0.0;
    }
  } else {
    secondsOutside = 0.0;
  }
  if (!isAdjusting) return;
  integral += error * count / sampleRate;
  // Too full a queue gives a ratio above 1, so the reader uses up more frames. An error of 48
  // frames at 48000 Hz adds 0.0002; the integral term slowly takes over the steady drift.
  currentRatio = std::clamp(1.0 + 0.2 * error / sampleRate + 0.01 * integral / sampleRate, 1.0 - kMaxStep,
                            1.0 + kMaxStep);
}

void DriftFifo::interpolate(float* frames, int count) {
  for (int j = 0; j < count; ++j) {
    const double base = std::floor(readPosition);
    // A fraction of 0.3 gives phase 153.6: row 153 blended 0.6 of the way to row 154.
    const double phase = (readPosition - base) * kPhases;
    const int row = std::min(static_cast<int>(phase), kPhases - 1);
    const float blend = static_cast<float>(phase - row);
    const float* lower = table.data() + static_cast<size_t>(row) * kTaps;
    const float* upper = lower + kTaps;
    const int64_t first = static_cast<int64_t>(base) - kCentreTap;
    for (int c = 0; c < channelCount; ++c) {
      float sum = 0.0f;
      for (int t = 0; t < kTaps; ++t) {
        const float coefficient = lower[t] + (upper[t] - lower[t]) * blend;
        sum += coefficient * stored(first + t, c);
      }
      frames[static_cast<size_t>(j) * channelCount + c] = sum;
    }
    readPosition += currentRatio;
  }
}

void DriftFifo::copy(float* frames, int count) {
  const int64_t first = static_cast<int64_t>(std::floor(readPosition));
  for (int j = 0; j < count; ++j) {
    for (int c = 0; c < channelCount; ++c) frames[static_cast<size_t>(j) * channelCount + c] = stored(first + j, c);
  }
  readPosition = static_cast<double>(first + count);
}

void DriftFifo::read(float* frames, int count, int64_t nowNs) {
  if (count < 1) return;
  largestRead = std::max(largestRead, count);
  handleOverflowRequest();
  // The count is loaded once, so the start, the estimate and the underflow test all judge the same
  // fill.
  const int64_t at = written.load(std::memory_order_acquire);
  const auto silence = [&] { std::fill_n(frames, static_cast<size_t>(count) * channelCount, 0.0f); };

  if (!started) {
    const int64_t target = measuring ? configuredTarget : measured;
    if (static_cast<double>(at) - readPosition < static_cast<double>(target)) {
      silence();
      return;
    }
    startAt(at, target);
  }

  const double plainFill = static_cast<double>(at) - readPosition;
  double estimate = plainFill;
  const int64_t writeNs = lastWriteNs.load(std::memory_order_relaxed);
  if (estimates && writeNs >= 0) {
    const double since = sampleRate * static_cast<double>(nowNs - writeNs) / 1e9;
    // Adds the frames the input device should have gathered since its last write, 240 after 5 ms
    // at 48000 Hz, which evens out the steps between writes. The cap at the largest write keeps a
    // stalled input from looking ever fuller.
    estimate += std::clamp(since, 0.0, static_cast<double>(largestWrite.load(std::memory_order_relaxed)));
  }
  checkJump(estimate, nowNs, count);
  if (measuring) {
    measureSum += estimate;
    ++measureReads;
    measureFrames += count;
    if (measureFrames >= sampleRate) {
      // After a second's worth of frames the average becomes the target, so steering holds the
      // fill these two devices settled at.
      measured = std::llround(measureSum / static_cast<double>(measureReads));
      deadband = estimates ? 32.0 : std::max(largestWrite.load(std::memory_order_relaxed), largestRead) + 16.0;
      smoothedFill = static_cast<double>(measured);
      measuring = false;
    }
  } else {
    steer(estimate, count);
  }

  // The filter reaches past the last frame, so 480 frames at a ratio of 1.002 need a fill of
  // 497.96.
  if (isAdjusting && plainFill >= count * currentRatio + kTailFrames) {
    interpolate(frames, count);
  } else if (!isAdjusting && plainFill >= count) {
    copy(frames, count);
  } else {
    underflowCount.fetch_add(1, std::memory_order_relaxed);
    silence();
    // A short queue yields a whole block of silence, and reading resumes only once the target fill
    // is back, instead of breaking up on every block.
    started = false;
    if (isAdjusting) stopAdjusting();
    secondsOutside = 0.0;
  }
  publishReadFloor();
}

}  // namespace zent::engine::live
