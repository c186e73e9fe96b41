/*
 * Turns the decimated mono signal into one record per analysis frame (voiced flag, period,
 * clarity, sound class) and finds those records again by time. analysisFrame loads the newest
 * window into fftInput before pitchSearch reads it, so that order must hold. With voice type 5
 * each frame also feeds autoVoiceType, which can move the lag limits the next pitchSearch uses.
 * Records sit in rings indexed by frame number, and readFrameAt compares the stored number before
 * it uses a slot.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/foundations/maths/maths.h"
#include "engine/tune/first/zent_tune1.h"
#include "engine/tune/kernel/latency.h"
#include "engine/tune/kernel/tables.h"
#include "engine/tune/processor/nsdf_peaks.h"

namespace zent::tune::first {

namespace {

constexpr double kLevelFloor = 1e-3;
const double kSemitone = maths::powEs(2, 1.0 / 12);
// About 0.251 in amplitude, 12 dB down.
const double kBreathRatio = maths::powEs(10, -0.6);

}  // namespace

void ZentTune1::analysisFrame() {
  const double frame = st[kFramesWritten] + 1;
  st[kFramesWritten] = frame;
  at(frameNumber, frame) = frame;

  const int span = static_cast<int>(st[kAnalysisSpan]);
  const double first = st[kDecimatedCount] - span;
  double sum = 0;
  for (int j = 0; j < span; ++j) {
    const double x = at(decimatedRing, first + j);
    fftInput[static_cast<size_t>(j)] = x;
    sum += x * x;
  }
  const double level = std::sqrt(sum / span);

  double period = 0, clarity = 0;
  const bool candidate = level >= kLevelFloor && pitchSearch(period, clarity);

  // Voicing with hysteresis: two voiced frames start a segment, two unvoiced
  // frames end it, one unvoiced frame inside is bridged.
  bool voiced = false;
  double lag = 0;
  if (candidate && period > 0 && clarity >= st[kVoicingThreshold]) {
    st[kVoicedRun] = std::min(st[kVoicedRun] + 1, 8.0);
    st[kUnvoicedRun] = 0;
    // Stored even before the segment is confirmed, so the octave guard in pitchSearch already has
    // a reference on the second frame.
    st[kLastLag] = period;
    st[kLastPickFrame] = frame;
    if (st[kVoicedState] == 0 && st[kVoicedRun] >= 2) st[kVoicedState] = 1;
    voiced = st[kVoicedState] == 1;
    lag = period;
  } else {
    st[kUnvoicedRun] = std::min(st[kUnvoicedRun] + 1, 8.0);
    st[kVoicedRun] = 0;
    if (st[kVoicedState] == 1 && st[kUnvoicedRun] >= 2) {
      st[kVoicedState] = 0;
    } else if (st[kVoicedState] == 1 && st[kLastLag] > 0) {
      voiced = true;
      lag = st[kLastLag];
    }
  }
  at(frameVoiced, frame) = voiced ? 1 : 0;
  // Converts analysis samples to input samples: a lag of 50 at decimation 4 is stored as 200.
  at(framePeriod, frame) = voiced ? lag * decimation : 0;
  at(frameClarity, frame) = clarity;

  // Brightness: the mean frequency of the frame's input from its first
  // difference.
  const double last = st[kInputClock] - 1;
  const int n = static_cast<int>(32 * decimation);
  double d = 0, e = 0;
  double previous = at(inputRingMid, last - n);
  for (int k = 0; k < n; ++k) {
    const double x = at(inputRingMid, last - n + 1 + k);
    d += (x - previous) * (x - previous);
    e += x * x;
    previous = x;
  }
  // For a sine of angular frequency w, d / e is 4 sin^2(w / 2), so the arcsine of the root gives
  // back w / 2: b = 0.5 means a quarter of the sample rate. The cap at 1 is needed because d
  // includes the step from the sample before the window, whose energy is not in e.
  const double b = e > 0 ? d / (4 * e) : 0;
  const double meanFrequency = rate / std::numbers::pi * maths::asin(std::sqrt(std::min(b, 1.0)));

  st[kVoicedEnvelope] *= st[kEnvelopeDecay];
  if (voiced && level > st[kVoicedEnvelope]) st[kVoicedEnvelope] = level;
  uint8_t cls = 0;
  if (!voiced && level >= kLevelFloor) {
    // Brightness is tested first, so a quiet hiss becomes 1 and not 2, the class whose gain
    // follows the breath setting. Class 0 covers both voiced frames and frames under the level
    // floor.
    if (meanFrequency >= 3500) {
      cls = 1;
    } else if (level <= st[kVoicedEnvelope] * kBreathRatio) {
      cls = 2;
    } else {
      cls = 3;
    }
  }
  at(frameClass, frame) = cls;
  if (st[kVoiceType] == 5) autoVoiceType(level, voiced, lag);
}

// Takes the first listed peak within 12 % of the largest, not the strongest one. On false, both
// outputs keep the caller's values.
bool ZentTune1::pitchSearch(double& period, double& clarity) {
  const int span = static_cast<int>(st[kAnalysisSpan]);
  const NsdfBuffers buffers{fftInput.data(), spectrumRe.data(), spectrumIm.data(),
                            autocorr.data(), nsdf.data(),       energy.data()};
  double largest = 0;
  const int count =
      nsdfPeaks(*currentFft, span, st[kMinLag], st[kMaxLag], buffers, peakLag.data(), peakValue.data(), 24, largest);
  if (count == 0) return false;
  const double tMax = std::max(0.0, largest);
  int chosen = 0;
  while (chosen < count && !(peakValue[static_cast<size_t>(chosen)] >= 0.88 * tMax)) ++chosen;
  if (chosen == count) return false;

  // Octave guard: a jump to a multiple of the last period is refused for up
  // to three frames in a row when a strong candidate near it exists.
  const double lastLag = st[kLastLag];
  if (lastLag > 0 && st[kFramesWritten] - st[kLastPickFrame] <= 8) {
    double ratio = peakLag[static_cast<size_t>(chosen)] / lastLag;
    // Folding ratios below 1 makes the guard catch jumps to a half or a third of the lag too. A
    // last lag of 50 and a pick of 101 give 2.02, so k = 2 and 1.01 lies inside the 8 % band; a
    // peak at lag 51 is then held if its value reaches 0.75 tMax.
    if (ratio <= 1) ratio = 1 / ratio;
    const double k = roundHalfUp(ratio);
    int held = -1;
    if (k >= 2 && k <= 4 && ratio / k > 0.92 && ratio / k < 1.08) {
      for (int c = 0; c < count; ++c) {
        const double near = peakLag[static_cast<size_t>(c)] / lastLag;
        const double v = peakValue[static_cast<size_t>(c)];
        if (near > 0.88 && near < 1.12 && v >= 0.75 * tMax && (held < 0 || v > peakValue[static_cast<size_t>(held)])) {
          held = c;
        }
      }
    }
    if (held >= 0 && st[kOctaveHolds] + 1 < 4) {
      st[kOctaveHolds] += 1;
      chosen = held;
    } else {
      st[kOctaveHolds] = 0;
    }
  }
  period = peakLag[static_cast<size_t>(chosen)];
  clarity = peakValue[static_cast<size_t>(chosen)];
  return true;
}

// Counts on every call but decides only on each 128th, from the 10th and 90th percentiles of the
// pitches in a 1536-entry ring. The resulting row of voiceTypes bounds pitchSearch, while the
// analysis span stays as decodeParameters set it.
void ZentTune1::autoVoiceType(double level, bool counted, double lag) {
  st[kAutoFrames] += 1;
  st[kFramesSinceClassChange] += 1;
  if (level >= kLevelFloor) st[kActiveFrames] += 1;
  if (counted && lag > 0) {
    st[kVoicedFrames] += 1;
    pitchHistory[static_cast<size_t>(st[kHistoryWrite])] =
        static_cast<float>(12 * maths::log2(analysisRate / lag / 440) + 69);
    st[kHistoryWrite] = std::fmod(st[kHistoryWrite] + 1, 1536);
    st[kHistoryFill] = std::min(st[kHistoryFill] + 1, 1536.0);
  }
  if (st[kAutoFrames] < 128) return;
  const bool mostlyUnvoiced = st[kActiveFrames] >= 32 && st[kActiveFrames] / 2 > st[kVoicedFrames];
  st[kAutoFrames] = st[kActiveFrames] = st[kVoicedFrames] = 0;
  const double g = st[kAutoClass];
  double n = g;
  const double fill = st[kHistoryFill];
  if (fill >= 375) {
    histogram.fill(0);
    for (int i = 0; i < static_cast<int>(fill); ++i) {
      // Bin 0 is note 33 (55 Hz); notes outside 33 to 96 land in the end bins.
      const double bin = std::clamp(roundHalfUp(pitchHistory[static_cast<size_t>(i)]) - 33, 0.0, 63.0);
      histogram[static_cast<size_t>(bin)] += 1;
    }
    double running = 0;
    int b10 = -1, b90 = -1;
    for (int b = 0; b < 64 && b90 < 0; ++b) {
      running += histogram[static_cast<size_t>(b)];
      if (b10 < 0 && running >= 0.1 * fill) b10 = b;
      if (running >= 0.9 * fill) b90 = b;
    }
    if (b10 < 0) b10 = 63;
    if (b90 < 0) b90 = 63;
    const double f10 = 440 * maths::powEs(2, (b10 + 33 - 69) / 12.0);
    const double f90 = 440 * maths::powEs(2, (b90 + 33 - 69) / 12.0);
    // The edges shift by a semitone in favour of the current class, so a voice near one does not
    // flip back and forth. With f10 at 110 Hz, class 2 stays below its edge of 116.5 Hz, while
    // class 1 has its edge at 103.8 Hz and is not pulled down.
    const double lowEdge = g == 2 ? 110 * kSemitone : 110 / kSemitone;
    if (lowEdge > f10) {
      n = f90 > 600 / kSemitone ? 1 : 2;
    } else {
      const double highEdge = g == 0 ? 175 / kSemitone : 175 * kSemitone;
      if (f10 >= highEdge) {
        n = 0;
      } else {
        n = f90 > 1000 / kSemitone ? 0 : 1;
      }
    }
  }
  // The undecided class 5 may change at once; a settled class must have lasted 750 frames.
  if (n != g && (g == 5 || st[kFramesSinceClassChange] >= 750)) {
    st[kAutoClass] = n;
    st[kFramesSinceClassChange] = 0;
  }
  const double a = mostlyUnvoiced ? 5 : st[kAutoClass];
  const VoiceType& row = voiceTypes[static_cast<size_t>(a)];
  const double newMax = std::ceil(analysisRate / row.low) + 2;
  const double newMin = std::max(2.0, std::floor(analysisRate / row.high) - 1);
  // During a voiced segment the limits move only if the current lag fits them, since pitchSearch
  // could otherwise no longer find the period being tracked.
  if (st[kVoicedState] == 0 || (newMin <= st[kLastLag] && st[kLastLag] <= newMax)) {
    st[kMaxLag] = newMax;
    st[kMinLag] = newMin;
  }
}

void ZentTune1::readFrameAt() {
  const double time = st[kLookupTime];
  // Gives the frame whose window centre is nearest the lookup time. With span 400, decimation 4,
  // filterDelay 7 and time 1272: 200 + 320 - 0.5 = 519.5, over 32 less 1 is 15.23, so frame 15.
  const double c = (st[kAnalysisSpan] / 2 + (time + 1 + filterDelay) / decimation - 0.5) / 32 - 1;
  double f = roundHalfUp(c);
  if (f > st[kFramesWritten]) {
    st[kFrameReady] = 0;
    // The input clock at which frame f will be complete. It must be computed before f falls back
    // to the newest frame.
    st[kNextFrameTime] = decimation * 32 * (f + 1);
    f = st[kFramesWritten];
  } else {
    st[kFrameReady] = 1;
  }
  // A mismatch means the slot was never filled, was reused by a later frame, or belongs to a frame
  // runIdle skipped; the lookup then reports unvoiced, class 0.
  if (f < 0 || at(frameNumber, f) != f) {
    st[kFrameVoicedAt] = st[kFramePeriodAt] = st[kFrameClarityAt] = st[kFrameClassAt] = 0;
    return;
  }
  st[kFrameVoicedAt] = at(frameVoiced, f);
  st[kFramePeriodAt] = at(framePeriod, f);
  st[kFrameClarityAt] = at(frameClarity, f);
  st[kFrameClassAt] = at(frameClass, f);
}

}  // namespace zent::tune::first
