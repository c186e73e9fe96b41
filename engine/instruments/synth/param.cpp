/*
 * Turns a short list of timed events into the values each audio block reads. The list is edited by
 * inserting and cancelling; valuesFor then walks it, treating an event and its successor as one
 * segment and carrying a running value v along. The block reads pass in the value left by the
 * previous block, so blocks have to be read in order. Reading also edits the list: late events are
 * moved, cut ramps get their held value and passed events are dropped.
 */
#include "engine/instruments/synth/param.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zent::instruments {

// Snapping to 1/1024 frame first keeps rounding noise from pushing a time into the next frame. At
// 1.0001 frames x is about 1024.1, snaps to 1024 and gives frame 1; at 1.001 frames it is about
// 1025.02, snaps to 1025 and gives frame 2.
int64_t frameOf(double time, double rate) {
  const double x = time * rate * 1024.0;
  const double rounded = std::trunc(x + std::copysign(0.49999999999999994, x));
  const double frame = std::ceil(rounded / 1024.0);
  // Far outside any timeline: keep the conversion defined.
  if (!(frame > -9.0e18)) return frame != frame ? 0 : std::numeric_limits<int64_t>::min();
  if (frame > 9.0e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(frame);
}

namespace wa {

namespace {

bool isRamp(uint8_t type) { return type == ParamEvent::kLinearRamp || type == ParamEvent::kExponentialRamp; }

// e^-10: a target is reached once it is this close relative to the value.
constexpr float kTargetEpsilon = 4.539993e-05f;

// Ten time constants settle it whatever the values are, so a time constant of 0 counts as reached
// at once. A target of 0 needs an absolute limit, because the relative test can't hold there.
bool targetConverged(float target, float v, double elapsed, float timeConstant) {
  if (elapsed >= 10.0 * static_cast<double>(timeConstant)) return true;
  if (target == 0.0f) return std::fabs(v) < 1e-20f;
  return std::fabs(target - v) < kTargetEpsilon * std::fabs(v);
}

void fill(float* values, int from, int to, float x) {
  for (int j = from; j < to; ++j) values[j] = x;
}

// The segment that starts at a target event: runs from frame index w to
// fillTo, starting from v.
void fillTarget(const ParamEvent& e, int64_t startFrame, int w, int fillTo, float* values, float& v,
                double sampleRate, double controlRate) {
  const float target = e.value;
  const float tau = static_cast<float>(e.timeConstant);
  // The share of the remaining distance covered per step. With tau 0.004 s it is about 0.0052 per
  // frame at 48000, and about 0.49 per block at 48000 / 128 = 375.
  const float k = static_cast<float>(1.0 - std::exp(-1.0 / (controlRate * tau)));
  const double fc = static_cast<double>(startFrame + w);
  const double startPosition = e.time * sampleRate;
  const double elapsed = fc / sampleRate - e.time;
  // On the event's first frame v is still the value from before it, so the exact curve covers the
  // fraction of a frame since the event. Later, v is the last value written and needs one more
  // step.
  if (startPosition <= fc && fc < startPosition + 1.0) {
    v = static_cast<float>(target + (v - target) * std::exp(-elapsed / tau));
  } else {
    v = v + (target - v) * k;
  }
  if (targetConverged(target, v, elapsed, tau)) {
    if (fillTo > w) {
      fill(values, w, fillTo, target);
      v = target;
    }
    return;
  }
  for (int j = w; j < fillTo; ++j) {
    values[j] = v;
    // No step follows the last frame: the next block starts from the value written there and takes
    // that step itself.
    if (j + 1 < fillTo) v = v + (target - v) * k;
  }
}

}  // namespace

ParamEvent ParamEvent::set(float value, double time) {
  ParamEvent e;
  e.type = kSet;
  e.value = value;
  e.time = time;
  return e;
}

ParamEvent ParamEvent::linearRamp(float value, double time, float initialValue) {
  ParamEvent e = set(value, time);
  e.type = kLinearRamp;
  e.initialValue = initialValue;
  return e;
}

ParamEvent ParamEvent::exponentialRamp(float value, double time, float initialValue) {
  ParamEvent e = linearRamp(value, time, initialValue);
  e.type = kExponentialRamp;
  return e;
}

ParamEvent ParamEvent::target(float value, double time, double timeConstant) {
  ParamEvent e = set(value, time);
  e.type = kTarget;
  e.timeConstant = timeConstant;
  return e;
}

void Param::reset(float defaultValue_, float min_, float max_, float value_, uint8_t noClamp_) {
  defaultValue = defaultValue_;
  min = min_;
  max = max_;
  value = value_;
  noClamp = noClamp_;
  count = 0;
}

void Param::insertEvent(const ParamEvent& e) {
  if (count == 0 && isRamp(e.type)) insertEvent(ParamEvent::set(e.initialValue, e.callTime));
  for (int i = 0; i < count; ++i) {
    if (events[i].type == e.type && events[i].time == e.time) {
      events[i] = e;
      return;
    }
  }
  if (count >= kMaxEvents) return;
  int at = count;
  for (int i = 0; i < count; ++i) {
    // The strict comparison puts a new event after those with the same time, so a set and a ramp
    // at one time keep their call order.
    if (events[i].time > e.time) {
      at = i;
      break;
    }
  }
  for (int i = count; i > at; --i) events[i] = events[i - 1];
  events[at] = e;
  ++count;
}

void Param::cancelFrom(double t) {
  for (int i = 0; i < count; ++i) {
    if (t <= events[i].time) {
      count = i;
      return;
    }
  }
}

// If the first event after t is a ramp, the value at t depends on where that ramp started, so a
// hold takes its place and stores the ramp's end for valuesFor to work out. A dropped set or
// target has had no effect yet and needs no hold.
void Param::cancelAndHold(double t) {
  int first = -1;
  for (int i = 0; i < count; ++i) {
    if (events[i].time > t) {
      first = i;
      break;
    }
  }
  if (first < 0) return;
  const ParamEvent removed = events[first];
  count = first;
  if (!isRamp(removed.type)) return;
  ParamEvent hold;
  hold.type = ParamEvent::kHold;
  hold.value = 0.0f;
  hold.time = t;
  hold.needsClamp = 1;
  hold.hasSavedRamp = 1;
  hold.savedType = removed.type;
  hold.savedValue = removed.value;
  hold.savedTime = removed.time;
  hold.heldComputed = 0;
  for (int i = 0; i < count; ++i) {
    if (events[i].type == ParamEvent::kHold && events[i].time == t) {
      events[i] = hold;
      return;
    }
  }
  // No capacity test is needed: the removed event sat at this index or later, so a slot is free.
  events[count++] = hold;
}

float Param::valuesFor(int64_t startFrame, int64_t endFrame, float* values, int n, float defaultValue_,
                       double sampleRate, double controlRate) {
  const double now = static_cast<double>(startFrame) / sampleRate;
  float v = defaultValue_;
  if (count == 0 || events[0].time >= static_cast<double>(endFrame) / sampleRate) {
    fill(values, 0, n, defaultValue_);
    return defaultValue_;
  }
  for (int i = 0; i < count; ++i) {
    ParamEvent& e = events[i];
    if (e.needsClamp == 0) continue;
    if (noClamp == 0 && now > e.time) e.time = now;
    e.needsClamp = 0;
  }

  // A timeline whose last event lies well behind: one value for the block.
  const ParamEvent& last = events[count - 1];
  // 192 frames are one and a half blocks, 4 ms at 48000. By then a ramp has ended and the carried
  // value is its result, so the last event alone is kept. A target still approaching goes on to
  // the full walk.
  if (now > last.time + 192.0 / sampleRate) {
    const bool running = last.type == ParamEvent::kTarget &&
                         !targetConverged(last.value, defaultValue_, now - last.time,
                                          static_cast<float>(last.timeConstant));
    if (!running) {
      const float x = last.type == ParamEvent::kTarget ? last.value : defaultValue_;
      events[0] = last;
      count = 1;
      fill(values, 0, n, x);
      return x;
    }
  }

  int w = 0;  // next frame index to write
  if (now < events[0].time) {
    const double firstFrame = std::ceil(events[0].time * sampleRate);
    const double until = std::min(firstFrame, static_cast<double>(endFrame)) - static_cast<double>(startFrame);
    w = static_cast<int>(std::min(until, static_cast<double>(n)));
    fill(values, 0, w, defaultValue_);
  }

  int lastSkipped = -1;
  for (int i = 0; i < count && w < n; ++i) {
    ParamEvent& e = events[i];
    const bool isLast = i + 1 == count;
    const double fc = static_cast<double>(startFrame + w);
    const double t1 = e.time;
    const float v1 = e.value;
    const double t2 = isLast ? std::numeric_limits<double>::infinity() : events[i + 1].time;
    if (t2 < fc / sampleRate) {
      const double position = t1 * sampleRate;
      // A set less than a frame old is still processed, even if it fills no frame, so that v takes
      // its value. With a set at 100.2 frames, a target at 100.6 and w at frame 101, the approach
      // starts from the set's value.
      if (!(e.type == ParamEvent::kSet && position <= fc && fc < position + 1.0)) {
        lastSkipped = i;
        continue;
      }
    }
    int fillTo = n;
    if (!isLast) {
      const double end = std::min(std::ceil(t2 * sampleRate), static_cast<double>(endFrame)) -
                         static_cast<double>(startFrame);
      fillTo = static_cast<int>(std::min(end, static_cast<double>(n)));
      if (fillTo < w) fillTo = w;
    }

    // A ramp is stored by its end, so the next event's type decides how this segment moves.
    uint8_t rampType = isLast ? static_cast<uint8_t>(ParamEvent::kSet) : events[i + 1].type;
    if (!isLast) {
      ParamEvent& next = events[i + 1];
      // The segment up to a hold follows the cut ramp. A linear ramp from 0 to 1 over 1 s, cut at
      // 0.25 s, holds 0.25; an exponential one from 1 to 0.01, cut at 0.5 s, holds 0.1. After a
      // target the approach runs on and the hold keeps what v has reached.
      if (next.type == ParamEvent::kHold && next.hasSavedRamp && e.type != ParamEvent::kTarget) {
        rampType = next.savedType;
        if (next.heldComputed == 0) {
          const double span = next.savedTime - t1;
          double held = v1;
          if (rampType == ParamEvent::kLinearRamp) {
            held = v1 + (t2 - t1) * (next.savedValue - v1) / span;
          } else if (v1 != 0.0f && (v1 > 0.0f) == (next.savedValue > 0.0f)) {
            held = v1 * std::pow(static_cast<double>(next.savedValue) / v1, (t2 - t1) / span);
          }
          next.value = static_cast<float>(held);
          next.heldComputed = 1;
        }
      }
    }
    const float v2 = isLast ? 0.0f : events[i + 1].value;

    if (rampType == ParamEvent::kLinearRamp) {
      const double k = t2 - t1 > kSmallestNormal ? 1.0 / (t2 - t1) : 0.0;
      for (int j = w; j < fillTo; ++j) {
        const double f = static_cast<double>(startFrame + j);
        const float q = static_cast<float>((f / sampleRate - t1) * k);
        values[j] = v1 + (v2 - v1) * q;
        v = values[j];
      }
    } else if (rampType == ParamEvent::kExponentialRamp) {
      // An exponential curve can't reach or cross 0, so the start value stands until the ramp's
      // end time.
      if (static_cast<double>(v1) * v2 <= 0.0 || t2 <= t1) {
        fill(values, w, fillTo, v1);
        v = v1;
      } else {
        const double ratio = static_cast<double>(v2) / v1;
        const double r = std::pow(ratio, 1.0 / (sampleRate * (t2 - t1)));
        double x = v1 * std::pow(ratio, (fc / sampleRate - t1) / (t2 - t1));
        for (int j = w; j < fillTo; ++j) {
          values[j] = static_cast<float>(x);
          v = values[j];
          x *= r;
        }
        if (static_cast<double>(startFrame + fillTo) > t2 * sampleRate - 0.5) v = v2;
      }
    } else if (e.type == ParamEvent::kHold) {
      if (e.heldComputed) v = e.value;
      fill(values, w, fillTo, v);
    } else if (e.type == ParamEvent::kTarget) {
      fillTarget(e, startFrame, w, fillTo, values, v, sampleRate, controlRate);
    } else {
      v = v1;
      fill(values, w, fillTo, v1);
    }
    w = fillTo;
  }

  if (lastSkipped >= 0 && count >= 2) {
    // The last two skipped events stay: with lastSkipped 5, events 0 to 3 go and event 4 becomes
    // the first.
    const int remove = std::min(lastSkipped - 1, count - 1);
    if (remove > 0) {
      for (int i = remove; i < count; ++i) events[i - remove] = events[i];
      count -= remove;
    }
  }
  fill(values, w, n, v);
  return values[n - 1];
}

// With two or more events this is true unless the first is a set or target beyond the block. A
// single past event that isn't a target means a constant value.
bool Param::isAudioRate(int64_t blockFrame, double rate) const {
  if (count == 0) return false;
  const ParamEvent& first = events[0];
  const double blockStart = static_cast<double>(blockFrame) / rate;
  const double blockEnd = static_cast<double>(blockFrame + 128) / rate;
  if (first.time > blockEnd && (first.type == ParamEvent::kSet || first.type == ParamEvent::kTarget)) return false;
  if (count == 1) {
    if (first.type != ParamEvent::kTarget && first.time < blockStart) return false;
    if (first.type == ParamEvent::kTarget && first.time > blockEnd) return false;
  }
  return true;
}

float Param::readBlockValue(int64_t blockFrame, double rate) {
  float x = value;
  if (count > 0 && events[0].time <= static_cast<double>(blockFrame) / rate) {
    float one = 0.0f;
    // At rate / 128 one step of a target covers a whole block.
    x = valuesFor(blockFrame, blockFrame + 1, &one, 1, value, rate, rate / 128.0);
  }
  value = clamp(x);
  return x;
}

void Param::readBlockValues(int64_t blockFrame, double rate, float* values) {
  const float last = valuesFor(blockFrame, blockFrame + 128, values, 128, value, rate, rate);
  for (int j = 0; j < 128; ++j) values[j] = clamp(values[j]);
  value = clamp(last);
}

}  // namespace wa
}  // namespace zent::instruments
