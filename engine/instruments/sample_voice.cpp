/*
 * Plays one stretch of a stereo sample at variable speed and adds it to the caller's buffers.
 * start sets range, direction, speed and envelope and must come before render, which for each
 * frame moves the envelope, reads an interpolated value, shapes it, mixes it and steps the
 * position. Source frames pass through two small windows, one at the play position and one across
 * the loop seam, refilled when a read falls outside. Whatever ends playback clears active, and
 * render then returns at once.
 */
#include "engine/instruments/sample_voice.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/stream/source.h"

namespace zent::instruments {

namespace {

constexpr double kHalfPi = std::numbers::pi / 2.0;

void fill(SourceWindow& w, int64_t first, const engine::Source* source) {
  w.first = first;
  // Without a source the window is silent, so position and envelope still run as usual.
  if (source != nullptr) {
    source->read(first, SourceWindow::kFrames, w.left, w.right);
  } else {
    std::memset(w.left, 0, sizeof w.left);
    std::memset(w.right, 0, sizeof w.right);
  }
}

// Catmull-Rom through s[-1], s[0], s[1], s[2] at t in (0, 1).
inline double cubic(const double* s, double t) {
  return s[0] + t * (0.5 * (s[1] - s[-1]) +
                     t * ((s[-1] - 2.5 * s[0] + 2.0 * s[1] - 0.5 * s[2]) + t * (0.5 * (s[2] - s[-1]) + 1.5 * (s[0] - s[1]))));
}

// The frame at x, refilling the window around it when it does not hold
// frames floor(x) - 1 to floor(x) + 2.
inline void readAt(SourceWindow& w, double x, int32_t direction, const engine::Source* source, double& left,
                   double& right) {
  const double whole = std::floor(x);
  const auto i = static_cast<int64_t>(whole);
  if (!(w.first < i && i < w.first + SourceWindow::kFrames - 2)) {
    // The refill puts most of the window ahead of travel: frame i lands at index 2 going forward
    // and at kFrames − 3 going backward. Both leave the one frame before and two after that cubic
    // needs.
    fill(w, direction > 0 ? i - 2 : i - (SourceWindow::kFrames - 3), source);
  }
  const auto k = static_cast<size_t>(i - w.first);
  const double t = x - whole;
  if (t == 0.0) {
    left = w.left[k];
    right = w.right[k];
    return;
  }
  left = cubic(w.left + k, t);
  right = cubic(w.right + k, t);
}

// Brings a position that has left [low, low + span) back by whole spans in
// constant time; one subtraction or addition where one suffices.
inline double wrapForward(double position, double loopStart, double loopEnd, double span) {
  // For a loop from 100 to 200, position 203 becomes 103 by one subtraction, while 450 needs fmod
  // and becomes 150.
  if (position - span < loopEnd) return position - span;
  const double wrapped = loopStart + std::fmod(position - loopStart, span);
  return wrapped < loopEnd ? wrapped : loopStart;
}

inline double wrapBackward(double position, double loopStart, double loopEnd, double span) {
  if (position + span >= loopStart) return position + span;
  const double wrapped = loopEnd - std::fmod(loopEnd - position, span);
  // When the distance is a whole number of spans, fmod gives 0 and wrapped equals loopEnd, which
  // lies outside the loop, so loopStart is used.
  return wrapped >= loopStart && wrapped < loopEnd ? wrapped : loopStart;
}

}  // namespace

void SampleVoice::start(const EngineSample& s, bool reverse, const VoiceEnvelope& e, double speed, double startLevel,
                        double outputRate) {
  sample = s;
  envelope = e;
  rate = outputRate;
  step = std::max(speed, 0.0);
  gain = startLevel * s.gain;
  direction = reverse ? -1 : 1;
  // end is exclusive, so reverse playback begins at the frame before it.
  position = reverse ? static_cast<double>(s.end - 1) : static_cast<double>(s.start);
  rollStart = position;
  stage = Attack;
  level = 0.0;
  holdCount = 0.0;
  fade = 1.0;
  fadeStep = 0.0;
  rollLength = 0;
  rollCount = 0;
  // Both windows must be emptied, or frames cached from the previous sample could be played.
  window.first = SourceWindow::kEmpty;
  seamWindow.first = SourceWindow::kEmpty;
  active = s.start < s.end;
}

void SampleVoice::setReverse(bool reverse) { direction = reverse ? -1 : 1; }

void SampleVoice::setRoll(int64_t frames) {
  rollLength = std::max<int64_t>(frames, 0);
  rollCount = 0;
  rollStart = position;
}

void SampleVoice::release() {
  if (!active || stage == Release) return;
  stage = Release;
  // The step is taken from the current level, so a release begun halfway through the attack still
  // lasts the full release time.
  releaseStep = level / std::max(envelope.release * rate, 1.0);
}

void SampleVoice::fadeOut(double seconds) {
  if (!active) return;
  // The steeper step wins, so a second call can shorten a running fade but not stretch it.
  fadeStep = std::max(fadeStep, 1.0 / std::max(seconds * rate, 1.0));
}

void SampleVoice::copyStateFrom(const SampleVoice& other) {
  sample = other.sample;
  envelope = other.envelope;
  rate = other.rate;
  active = other.active;
  position = other.position;
  step = other.step;
  gain = other.gain;
  direction = other.direction;
  stage = other.stage;
  level = other.level;
  releaseStep = other.releaseStep;
  holdCount = other.holdCount;
  fade = other.fade;
  fadeStep = other.fadeStep;
  rollLength = other.rollLength;
  rollCount = other.rollCount;
  rollStart = other.rollStart;
  // The windows are not copied; the first read refills them from the source.
  window.first = SourceWindow::kEmpty;
  seamWindow.first = SourceWindow::kEmpty;
}

void SampleVoice::render(const engine::Source* sources, size_t count, float* left, float* right, int frames,
                         double gainLeft, double gainRight) {
  if (!active) return;
  const engine::Source* source =
      sample.source >= 0 && static_cast<size_t>(sample.source) < count ? sources + sample.source : nullptr;
  const double start = static_cast<double>(sample.start);
  const double end = static_cast<double>(sample.end);
  const bool looped = sample.looped != 0;
  const double loopStart = static_cast<double>(sample.loopStart);
  const double loopEnd = static_cast<double>(sample.loopEnd);
  const double span = loopEnd - loopStart;
  const double seam = static_cast<double>(sample.fade);
  // A quarter of the range, held within 1 to 64 frames: 100 frames give an edge of 25.
  const double edge = std::clamp((end - start) / 4.0, 1.0, 64.0);
  const double attackStep = 1.0 / std::max(envelope.attack * rate, 1.0);
  const double holdFrames = envelope.hold * rate;
  const double decayStep = (1.0 - envelope.sustain) / std::max(envelope.decay * rate, 1.0);

  for (int n = 0; n < frames; ++n) {
    switch (stage) {
      case Attack:
        level += attackStep;
        if (level >= 1.0) {
          level = 1.0;
          stage = Hold;
          holdCount = 0.0;
        }
        break;
      case Hold:
        holdCount += 1.0;
        if (holdCount >= holdFrames) stage = Decay;
        break;
      case Decay:
        level -= decayStep;
        if (level <= envelope.sustain) {
          level = envelope.sustain;
          stage = Sustain;
        }
        break;
      case Sustain:
        break;
      default:
        level -= releaseStep;
        break;
    }
    if (fadeStep > 0.0) fade -= fadeStep;
    // With a sustain of 0 the player ends itself here once Decay is done, which is how a grain
    // finishes. The current frame is not written.
    if ((stage != Attack && level <= 1e-20) || fade <= 0.0) {
      active = false;
      return;
    }

    double l = 0.0, r = 0.0;
    readAt(window, position, direction, source, l, r);
    double g = level * fade * gain;
    if (looped) {
      double u = -1.0, far = 0.0;
      if (seam > 0.0) {
        // Over the last seam frames before loopEnd, the audio leading up to loopStart fades in, so
        // the wrap lands where the blend has arrived. For a loop of 1000 to 2000 and a seam of
        // 100, position 1950 gives u = 0.5 and far = 950. Reverse mirrors this at loopStart.
        if (direction > 0 && position >= loopEnd - seam && position < loopEnd) {
          u = (position - (loopEnd - seam)) / seam;
          far = position - span;
        } else if (direction < 0 && position >= loopStart && position < loopStart + seam) {
          u = (loopStart + seam - position) / seam;
          far = position + span;
        }
      }
      if (u >= 0.0) {
        double sl = 0.0, sr = 0.0;
        // A second window is used because far lies a whole loop away; sharing one could force a
        // refill on every read.
        readAt(seamWindow, far, direction, source, sl, sr);
        const double in = std::sin(u * kHalfPi), out = std::cos(u * kHalfPi);
        l = sl * in + l * out;
        r = sr * in + r * out;
      }
    } else {
      // One-shots fade only towards the end they are travelling to: with an edge of 25 and 10
      // frames left, the factor is 0.4.
      g *= std::min(1.0, direction > 0 ? (end - position) / edge : (position - start + 1.0) / edge);
    }
    // Each repeat of a roll ramps over 32 frames at both ends; rolls under 128 frames get no ramp.
    if (rollLength >= 128) {
      g *= std::min(1.0, static_cast<double>(std::min(rollLength - rollCount, rollCount)) / 32.0);
    }
    left[n] = static_cast<float>(static_cast<double>(left[n]) + l * g * gainLeft);
    right[n] = static_cast<float>(static_cast<double>(right[n]) + r * g * gainRight);

    if (rollLength == 0 || rollCount + 1 < rollLength) {
      if (rollLength > 0) ++rollCount;
      position += direction * step;
      if (!std::isfinite(position)) {
        active = false;
        return;
      }
      // A looped sample whose span is not positive takes the branch below and stops at the range's
      // end, which also keeps a zero span out of fmod.
      if (looped && span > 0.0) {
        if (direction > 0 && position >= loopEnd) {
          position = wrapForward(position, loopStart, loopEnd, span);
        } else if (direction < 0 && position < loopStart) {
          position = wrapBackward(position, loopStart, loopEnd, span);
        }
      } else if (direction > 0 ? position >= end : position < start) {
        active = false;
      }
      if (!active) return;
    } else {
      // A roll jumps back to rollStart after rollLength frames, so a length of 4 counts 0, 1, 2, 3
      // and starts over.
      rollCount = 0;
      position = rollStart;
    }
  }
}

}  // namespace zent::instruments
