/*
 * Turns preview commands into sound, one device period at a time. renderStrip runs first: it
 * drains the command ring and fills the strip feed. mix then scales the programme by the duck
 * gain, adds the voices and moves clock_ on, so both calls of a period see the same clock_.
 * Positions and fades follow from clock_ and stored start times. When a play stops reading its
 * buffer, the number goes to the release ring, and the samples must not be touched afterwards.
 */
#include "engine/live/session/preview_mixer.h"

#include <algorithm>
#include <cmath>

namespace zent::engine::live {

PreviewMixer::PreviewMixer() {
  commands.reset(64);
  releases.reset(256);
  // Needed although rate_ already holds this value: coefficient_ starts at 0, with which the duck
  // gain would not move until its snap.
  setRate(48000);
}

void PreviewMixer::setRate(int32_t rate) {
  rate_ = std::max(1, rate);
  coefficient_ = 1.0 - std::exp(-1.0 / (rate_ * 0.008));
  // 80 ms rounded up to a multiple of 128 frames: 48000 Hz gives exactly 30 * 128 = 3840, 44100 Hz
  // gives 27.56, so 28 * 128 = 3584. The 1e-9 keeps a rounding error from lifting an exact
  // multiple to the next one.
  settle_ = static_cast<int64_t>(std::ceil(rate_ * 0.08 / 128.0 - 1e-9)) * 128;
}

void PreviewMixer::setBlock(int32_t frames) {
  // Also the longest period renderStrip can render; for a longer one it leaves the feed empty.
  stripLeft_.assign(static_cast<size_t>(std::max(frames, 0)), 0.0f);
  stripRight_.assign(static_cast<size_t>(std::max(frames, 0)), 0.0f);
}

void PreviewMixer::release(int32_t buffer) {
  if (buffer >= 0) releases.push(buffer);  // dropped when the ring is full
}

void PreviewMixer::drain() {
  PreviewCommand c;
  while (commands.pop(c)) apply(c);
  // Tells mix that this period's commands are applied, so later arrivals wait for the next period.
  drained_ = true;
}

void PreviewMixer::apply(const PreviewCommand& c) {
  if (c.type == kPreviewDuck) {
    duckOn_ = c.duckOn;
    return;
  }
  // The strip's number equals kPreviewVoices, so it is handled before the range check would refuse
  // it. A seek has no effect on it.
  if (c.voice == kStripVoice) {
    if (c.type == kPreviewStart) startStrip(c);
    // The strip's current play sounds on during a hold; pending_ keeps renderStrip from
    // overwriting the state meanwhile.
    if (c.type == kPreviewHold) {
      pending_ = true;
      stripId_ = c.id;
      stripState_ = kScheduled;
    }
    if (c.type == kPreviewStop) stopStrip(c);
    return;
  }
  if (c.voice < 0 || c.voice >= kPreviewVoices) {
    // The sender counted a play for this buffer, so a refused start still has to give it back.
    if (c.type == kPreviewStart) release(c.buffer);
    return;
  }
  Voice& v = voices_[c.voice];
  const bool playing = v.state == kScheduled || v.state == kSounding;
  switch (c.type) {
    case kPreviewStart:
      startVoice(v, c);
      break;
    // A held voice falls silent at once, but as kScheduled it can already duck the programme.
    case kPreviewHold:
      release(v.buffer);
      v = Voice{};
      v.id = c.id;
      v.state = kScheduled;
      v.waiting = true;
      v.duck = c.duck;
      break;
    case kPreviewStop:
      if (playing && (c.id == 0 || c.id == v.id)) stopVoice(v, c);
      break;
    case kPreviewSeek:
      if (playing && !v.waiting) {
        // Position and anchor move together, so counting restarts at the sought frame. A delayed
        // voice still begins on time, at the new position.
        v.startPos = v.position = static_cast<double>(std::clamp<int64_t>(c.seekTo, 0, v.frames));
        v.anchor = std::max(v.startTime, clock_);
      }
      break;
    default:
      break;
  }
}

// The old timing is read after the release, which only hands over the number, and before the
// reset, which wipes what continuePlay needs.
void PreviewMixer::startVoice(Voice& v, const PreviewCommand& c) {
  const int64_t t = clock_;
  release(v.buffer);
  int64_t startTime = t + c.delay;
  int64_t anchor = startTime;
  double startPos = static_cast<double>(c.from);
  if (c.continuePlay && (v.state == kScheduled || v.state == kSounding) && !v.waiting) {
    // A play that has not begun hands on its timing whole, so the new delay and from are ignored.
    // One that has begun goes on from its position at t, without delay.
    if (t < v.startTime) {
      startTime = v.startTime;
      anchor = v.anchor;
      startPos = v.startPos;
    } else {
      double p = v.position;
      positionAt(v, t, p);
      startTime = anchor = t;
      startPos = p;
    }
  }
  v = Voice{};
  v.id = c.id;
  v.buffer = c.buffer;
  v.left = c.left;
  v.right = c.right != nullptr ? c.right : c.left;
  v.frames = c.frames;
  v.speed = c.speed;
  v.end = c.end;
  v.loopFrom = c.loopFrom;
  v.loop = c.loop;
  v.gain = c.gain;
  v.fade = c.fade;
  v.duck = c.duck;
  v.state = kScheduled;
  v.startTime = startTime;
  v.anchor = anchor;
  v.startPos = startPos;
  v.position = startPos;
}

// Ends at once when nothing sounds yet or no fade is asked for. A further stop with a fade leaves
// a running fade alone; one without cuts it off.
void PreviewMixer::stopVoice(Voice& v, const PreviewCommand& c) {
  if (v.waiting || c.fade < 1 || clock_ < v.startTime) {
    release(v.buffer);
    v.buffer = -1;
    v.state = kStopped;
    v.stopping = false;
  } else if (!v.stopping) {
    v.stopping = true;
    v.stopTime = clock_;
    v.stopFade = c.fade;
  }
}

// Works from the anchor instead of adding speed per frame, so rounding errors do not build up.
// With anchor 0, startPos 0, speed 1, loopFrom 400 and end 1000, t = 1700 wraps to 1300 mod 600 +
// 400 = 500. On false, p is at or past the end and must not index samples.
bool PreviewMixer::positionAt(const Voice& v, int64_t t, double& p) const {
  p = static_cast<double>(t - v.anchor) * v.speed + v.startPos;
  if (p < static_cast<double>(v.end)) return true;
  if (!v.loop || v.loopFrom >= v.end) return false;
  p = std::fmod(p - static_cast<double>(v.loopFrom), static_cast<double>(v.end - v.loopFrom)) +
      static_cast<double>(v.loopFrom);
  return true;
}

void PreviewMixer::renderVoice(Voice& v, double* left, double* right, int32_t frames) {
  v.peak = 0.0f;
  if ((v.state != kScheduled && v.state != kSounding) || v.waiting) return;
  auto over = [&] {
    v.position = static_cast<double>(v.end);
    release(v.buffer);
    v.buffer = -1;
    v.state = kEnded;
  };
  // First frame to write: clock_ 1000, startTime 1100 and 256 frames give 100. A start beyond the
  // period leaves the voice scheduled.
  int32_t i = static_cast<int32_t>(std::clamp<int64_t>(v.startTime - clock_, 0, frames));
  if (i >= frames) return;
  double p;
  if (!positionAt(v, clock_ + i, p)) {
    over();
    return;
  }
  v.state = kSounding;
  for (; i < frames; ++i) {
    const int64_t t = clock_ + i;
    const auto j = static_cast<int64_t>(p);
    const double f = p - static_cast<double>(j);
    float l = v.left[j];
    float r = v.right[j];
    if (f != 0.0) {
      // The buffer's last frame has no neighbour and is interpolated with itself.
      const int64_t k = j + 1 < v.frames ? j + 1 : j;
      l = static_cast<float>((1.0 - f) * v.left[j] + f * v.left[k]);
      r = static_cast<float>((1.0 - f) * v.right[j] + f * v.right[k]);
    }
    // The fades multiply, so a stop during the fade-in goes on from the gain reached. A stopFade
    // of 4 gives factors 1, 0.75, 0.5 and 0.25, then the voice ends.
    double g = v.gain;
    if (v.fade > 0 && t - v.startTime < v.fade) g *= static_cast<double>(t - v.startTime) / static_cast<double>(v.fade);
    if (v.stopping) g *= 1.0 - static_cast<double>(t - v.stopTime) / static_cast<double>(v.stopFade);
    const float gain = static_cast<float>(g);
    const float a = l * gain;
    const float b = r * gain;
    left[i] += a;
    right[i] += b;
    v.peak = std::max(v.peak, std::max(std::fabs(a), std::fabs(b)));
    const bool goesOn = positionAt(v, t + 1, p);  // p becomes the next frame's position
    // Tested before the end of the material, so a fade that finishes on the last frame reports
    // kStopped, not kEnded.
    if (v.stopping && t - v.stopTime + 1 >= v.stopFade) {
      v.position = goesOn ? p : static_cast<double>(v.end);
      release(v.buffer);
      v.buffer = -1;
      v.state = kStopped;
      v.stopping = false;
      return;
    }
    if (!goesOn) {
      over();
      return;
    }
    v.position = p;
  }
}

void PreviewMixer::duck(double* left, double* right, int32_t frames) {
  bool ducking = duckOn_;
  // Waiting voices count as well. A voice that ends later in this period lets the programme back
  // in from the next one.
  for (const Voice& v : voices_) ducking = ducking || (v.duck && (v.state == kScheduled || v.state == kSounding));
  const double target = ducking ? 0.0 : 1.0;
  if (target != target_) {
    // After 80 ms, ten time constants, about 0.00005 of the distance is left; the snap removes it
    // so that the target is met exactly.
    target_ = target;
    snapAt_ = clock_ + settle_;
  }
  if (gain_ == 1.0 && !ducking) return;
  for (int32_t i = 0; i < frames; ++i) {
    if (clock_ + i >= snapAt_) gain_ = target_;
    const double g = gain_;
    // A plain 0, because an infinite or NaN sample times 0 is not 0.
    left[i] = g == 0.0 ? 0.0 : left[i] * g;
    right[i] = g == 0.0 ? 0.0 : right[i] * g;
    for (int32_t k = 0; k < extraCount; ++k) {
      double* out = extraOutputs[k];
      if (out != nullptr) out[i] = g == 0.0 ? 0.0 : out[i] * g;
    }
    gain_ += (target_ - gain_) * coefficient_;
  }
  if (snapAt_ < clock_ + frames) gain_ = target_;
}

void PreviewMixer::mix(double* left, double* right, int32_t frames, int64_t stamp, PreviewStats* stats) {
  if (!drained_) drain();
  drained_ = false;
  frames = std::max(frames, 0);
  // Must come before the voices are added, or they would be ducked too.
  duck(left, right, frames);
  for (int32_t n = 0; n < kPreviewVoices; ++n) {
    Voice& v = voices_[n];
    renderVoice(v, left, right, frames);
    if (stats != nullptr) stats[n] = PreviewStats{v.id, static_cast<uint32_t>(v.state), v.position,
                                                  static_cast<uint64_t>(stamp), v.peak};
  }
  clock_ += frames;
}

// Strip ----------------------------------------------------------------------

int64_t PreviewMixer::stripPosition(const StripPlay& play, int64_t t) const {
  const int64_t q = t >= play.startTime ? t - play.startTime + play.startPos : play.startPos;
  if (q < play.end) return q;
  if (play.loop && play.loopFrom < play.end) return (q - play.loopFrom) % (play.end - play.loopFrom) + play.loopFrom;
  return play.end;
}

void PreviewMixer::fadeOut(StripPlay& play, double seconds) {
  // Starting from the gain rendered last avoids a jump when a fade-in is interrupted. fadeEnd lies
  // 2 ms after the ramp: at 48000 Hz with clock_ 48000 and 0.01 s, the ramp ends at 48480 and
  // fadeEnd is about 48576.
  play.gainBefore = play.gainFrom = play.gain;
  play.gainTo = 0.0f;
  play.fadeStart = clock_;
  play.fadeSeconds = seconds;
  play.fadingOut = true;
  const double end = (std::max(seconds, 0.0) + static_cast<double>(clock_) / rate_ + 0.002) * rate_;
  play.fadeEnd = static_cast<int64_t>(std::ceil(end));
  play.releaseAt = static_cast<int64_t>(std::floor(end)) / 128 * 128 + 128;
}

void PreviewMixer::startStrip(const PreviewCommand& c) {
  const int64_t t = clock_;
  // The two slots alternate, so the old play can fade out in one while the new play fades in in
  // the other.
  const int32_t next = current_ < 0 ? 0 : 1 - current_;
  StripPlay* previous = current_ >= 0 && plays_[current_].active && !plays_[current_].fadingOut ? &plays_[current_]
                                                                                                  : nullptr;
  int64_t startPos = c.from;
  if (c.continuePlay && previous != nullptr) {
    // Keeps the distance from the old loop start: position 1500, old loopFrom 1000 and c.from 200
    // give 700, at most 1 ms before the new buffer's end.
    const double s = std::min(static_cast<double>(stripPosition(*previous, t) - previous->loopFrom + c.from),
                              static_cast<double>(c.frames) - rate_ / 1000.0);
    startPos = std::llround(s);
  }
  startPos = std::clamp<int64_t>(startPos, 0, std::max<int64_t>(c.frames, 1) - 1);
  StripPlay& play = plays_[next];
  // An older play still fading in this slot is cut to make room.
  if (play.active) release(play.buffer);
  play = StripPlay{};
  play.active = true;
  play.id = c.id;
  play.buffer = c.buffer;
  play.left = c.left;
  play.right = c.channels > 1 && c.right != nullptr ? c.right : c.left;
  play.frames = c.frames;
  play.channels = c.channels;
  play.side = c.side;
  play.startTime = play.fadeStart = t + c.delay;
  play.startPos = startPos;
  play.loopFrom = c.loopFrom;
  play.end = c.end;
  play.loop = c.loop;
  play.gainBefore = 1.0f;
  play.gainFrom = 0.0f;
  play.gainTo = c.gain;
  play.fadeSeconds = c.fadeSeconds > 0.0 ? c.fadeSeconds : static_cast<double>(c.fade) / rate_;
  // The old play fades over the same time as the new one rises, starting now even if the new one
  // is delayed.
  if (previous != nullptr) {
    if (t < previous->startTime) {
      release(previous->buffer);
      previous->active = false;
    } else {
      fadeOut(*previous, play.fadeSeconds);
    }
  }
  current_ = next;
  stripId_ = c.id;
  pending_ = false;
  stripState_ = kScheduled;
}

void PreviewMixer::stopStrip(const PreviewCommand& c) {
  // stripId_ is the id last started or held, so a stop for an earlier one is ignored.
  if (c.id != 0 && c.id != stripId_) return;
  pending_ = false;
  const double seconds = c.fadeSeconds > 0.0 ? c.fadeSeconds : static_cast<double>(c.fade) / rate_;
  bool remains = false;
  for (StripPlay& play : plays_) {
    if (play.active && !play.fadingOut) {
      if (clock_ < play.startTime) {
        release(play.buffer);
        play.active = false;
      } else {
        fadeOut(play, seconds);
      }
    }
    remains = remains || play.active;
  }
  if (!remains) stripState_ = kStopped;
}

void PreviewMixer::renderPlay(StripPlay& play, int32_t frames) {
  const float* second = play.channels > 1 ? play.right : play.left;
  for (int32_t i = 0; i < frames; ++i) {
    const int64_t t = clock_ + i;
    if (t < play.startTime) continue;
    if (t >= play.fadeEnd) return;
    int64_t q = t - play.startTime + play.startPos;
    if (q >= play.end) {
      if (!play.loop || play.loopFrom >= play.end) {
        // Setting fadeEnd to this frame makes renderStrip release the buffer at the end of this
        // same period.
        play.fadingOut = true;
        play.fadeEnd = t;
        play.releaseAt = t / 128 * 128 + 128;
        return;
      }
      q = (q - play.loopFrom) % (play.end - play.loopFrom) + play.loopFrom;
    }
    double g = play.gainBefore;
    if (t >= play.fadeStart) {
      const double elapsed = static_cast<double>(t - play.fadeStart);
      g = play.fadeSeconds > 0.0 && elapsed < play.fadeSeconds * rate_
              ? play.gainFrom + (play.gainTo - play.gainFrom) * (elapsed / rate_ / play.fadeSeconds)
              : play.gainTo;
    }
    play.gain = static_cast<float>(g);
    // Side 2 sends the left channel to both outputs and side 3 the right; 0 and 1 are alike here.
    const float a = play.side == 3 ? second[q] : play.left[q];
    const float b = play.side == 2 ? play.left[q] : second[q];
    stripLeft_[i] += a * play.gain;
    stripRight_[i] += b * play.gain;
  }
}

void PreviewMixer::renderStrip(int32_t frames, int64_t stamp, PreviewStats* stats) {
  drain();
  feed.left = feed.right = nullptr;
  feed.channels = 0;
  stripPeak_ = 0.0f;
  const bool any = plays_[0].active || plays_[1].active;
  if (any && frames >= 0 && static_cast<size_t>(frames) <= stripLeft_.size()) {
    std::fill(stripLeft_.begin(), stripLeft_.begin() + frames, 0.0f);
    std::fill(stripRight_.begin(), stripRight_.begin() + frames, 0.0f);
    bool stereo = false;
    for (StripPlay& play : plays_) {
      if (!play.active) continue;
      renderPlay(play, frames);
      // Mono material or a single side puts the same samples in both buffers, so one channel is
      // enough unless a stereo play takes part.
      stereo = stereo || (play.channels == 2 && play.side <= 1);
    }
    feed.left = stripLeft_.data();
    feed.right = stripRight_.data();
    feed.channels = stereo ? 2 : 1;
    for (int32_t i = 0; i < frames; ++i) {
      stripPeak_ = std::max(stripPeak_, std::max(std::fabs(stripLeft_[i]), std::fabs(stripRight_[i])));
    }
    for (StripPlay& play : plays_) {
      if (play.active && play.fadeEnd <= clock_ + frames) {
        release(play.buffer);
        play.active = false;
      }
    }
  }
  // Looked up after the releases, so a play that ended in this period already reports kStopped.
  const StripPlay* current = current_ >= 0 && plays_[current_].active ? &plays_[current_] : nullptr;
  if (current != nullptr) {
    stripPos_ = static_cast<double>(stripPosition(*current, clock_ + std::max(frames, 0)));
    if (!pending_) stripState_ = kSounding;
  } else if (!pending_ && (stripState_ == kScheduled || stripState_ == kSounding)) {
    stripState_ = kStopped;
  }
  if (stats != nullptr) {
    *stats = PreviewStats{stripId_, static_cast<uint32_t>(stripState_), stripPos_, static_cast<uint64_t>(stamp),
                          stripPeak_};
  }
}

void PreviewMixer::resetStrip() {
  bool dropped = false;
  for (StripPlay& play : plays_) {
    if (!play.active) continue;
    release(play.buffer);
    play.active = false;
    dropped = true;
  }
  pending_ = false;
  current_ = -1;
  // With nothing dropped, the last reported state stays.
  if (dropped) stripState_ = kStopped;
}

}  // namespace zent::engine::live
