/*
 * Plays one synthesizer voice: the start methods turn a note, drum or click into scheduled
 * parameter events and source times, and render then produces it in 128-frame blocks. mode picks
 * the signal path: 0 is two oscillators through a filter, 1 a lone sine, 2 filtered noise; the
 * envelope and optional panning follow. The envelope's key times and levels are also kept in
 * fields, because release and an earlier cut have to undo a scheduled cut and rebuild what it
 * removed. A start method must run before the others.
 */
#include "engine/instruments/synth/synth.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace zent::instruments {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kFloor = 0.0001;  // the envelope's silence

// Values written into a param are limited to its float range.
float paramValue(double x) {
  const double top = wa::kFloatMax;
  return static_cast<float>(x < -top ? -top : (x > top ? top : x));
}

// In each row decay is shorter than stopDelay, so the envelope reaches its floor before the source
// stops. Mode 2 doesn't read endPitch.
struct DrumKind {
  uint8_t mode;
  double startPitch;  // mode 1: hertz; mode 2: the highpass frequency
  double endPitch;
  double decay;       // seconds to 0.0001
  double stopDelay;   // seconds until the source stops
};

// Kinds 1 to 6: kick, snare, tom, hat, perc, clap.
constexpr DrumKind kDrums[] = {
    {1, 150.0, 42.0, 0.28, 0.3}, {1, 190.0, 42.0, 0.18, 0.3}, {1, 140.0, 70.0, 0.18, 0.3},
    {2, 5000.0, 0.0, 0.05, 0.18}, {2, 5000.0, 0.0, 0.16, 0.18}, {2, 900.0, 0.0, 0.16, 0.2},
};

constexpr double kGlide = 0.12;

}  // namespace

Synth::Synth() = default;

void Synth::commonStart(double time, double rate_, bool placed, double pan, bool click) {
  rate = rate_;
  // Rounds down to the block holding the start: 0.01 s at 48000 is frame 480, in the block at 384.
  // A lastBlock of -1 matches no block, so the first render isn't taken for a repeat.
  startBlock = frameOf(time, rate_) / 128 * 128;
  lastBlock = -1;
  done = 0;
  oscA.frequencyFactor = 1.0f;
  oscB.frequencyFactor = 1.0f;
  if (!click) {
    startTime = time;
    cutTime = kInfinity;
    releaseTime = kInfinity;
  }
  panned = placed ? 1 : 0;
  if (panned) {
    double gains[2];
    wa::panGains(gains, static_cast<float>(pan < -1.0 ? -1.0 : (pan > 1.0 ? 1.0 : pan)));
    panLeft = gains[0];
    panRight = gains[1];
  }
  envelope.reset(1.0f, -wa::kFloatMax, wa::kFloatMax, 1.0f, 1);
}

void Synth::stopSources(double time) {
  // A stop time of -1 means no stop, so negative times are raised to 0.
  const double stop = std::max(time, 0.0);
  if (mode == 2) {
    player.stopTime = stop;
    return;
  }
  oscA.stopTime = stop;
  if (mode == 0) oscB.stopTime = stop;
}

void Synth::startLayers(const engine::InstrumentVoice& v, const engine::SynthSettings& s, const wa::Waves& w,
                        double time, double paramTime, double rate_) {
  using wa::ParamEvent;
  mode = 0;
  waitTail = 1;
  oscA.init(&w.sawtooth, rate_);
  oscB.init(&w.triangle, rate_);
  filter.init(wa::Biquad::kLowpass, rate_);
  oscBGain.reset(1.0f, -wa::kFloatMax, wa::kFloatMax, 1.0f, 1);

  oscA.frequency.insertEvent(ParamEvent::set(paramValue(v.freq), time));
  // The factor 1.005 is about 8.6 cents up and the detune takes 7 back, leaving this layer about
  // 1.6 cents above oscA for a slow beat.
  oscB.frequency.insertEvent(ParamEvent::set(paramValue(v.freq * 1.005), time));
  oscB.detune.value = oscB.detune.clamp(-7.0f);
  oscB.detune.insertEvent(ParamEvent::set(-7.0f, paramTime));

  filter.frequency.insertEvent(ParamEvent::set(paramValue(s.cutoff), time));
  filter.q.value = filter.q.clamp(paramValue(s.resonance));
  filter.q.insertEvent(ParamEvent::set(paramValue(s.resonance), paramTime));

  const double k = v.wide && v.placed ? std::sqrt(2.0) : 1.0;
  peak = std::max(v.velocity, 0.02) * 0.22 * k;
  attackEnd = time + std::max(s.attack, 0.005);
  decayEnd = time + s.attack + s.decay;
  // An exponential ramp to 0 would stay at the peak, so a sustain of 0 becomes kFloor. The
  // envelope starts at kFloor for the same reason: a ramp from 0 would not rise.
  sustainLevel = std::max(peak * s.sustain, kFloor);
  releaseLength = s.release;

  envelope.insertEvent(ParamEvent::set(static_cast<float>(kFloor), time));
  envelope.insertEvent(ParamEvent::exponentialRamp(paramValue(peak), attackEnd, envelope.value));
  envelope.insertEvent(ParamEvent::exponentialRamp(paramValue(sustainLevel), decayEnd, envelope.value));

  oscBGain.value = oscBGain.clamp(paramValue(s.oscMix));
  oscBGain.insertEvent(ParamEvent::set(paramValue(s.oscMix), paramTime));

  // start passes a paramTime of 0, which raises a negative time to 0; startHeld passes the note's
  // own time for both.
  const double begin = std::max(time, paramTime);
  oscA.startTime = begin;
  oscB.startTime = begin;
  oscA.state = wa::kScheduled;
  oscB.state = wa::kScheduled;
}

void Synth::start(const engine::InstrumentVoice& v, const engine::SynthSettings& s, const wa::Waves& w,
                  const std::vector<float>& noise, double level, double time, double cutAt, double rate_) {
  using wa::ParamEvent;
  commonStart(time, rate_, v.placed != 0, v.pan, false);
  held = 0;
  if (v.kind == 0) {
    startLayers(v, s, w, time, 0.0, rate_);
    envelopeEnd = time + v.duration + s.release;
    sourceEnd = time + v.duration + 0.4;
    // A ramp runs from the event before it, so in a note that outlasts its decay the level falls
    // from decayEnd all the way to envelopeEnd and doesn't stand at the sustain level.
    envelope.insertEvent(ParamEvent::exponentialRamp(static_cast<float>(kFloor), envelopeEnd, envelope.value));
    oscA.stopTime = std::max(sourceEnd, 0.0);
    oscB.stopTime = std::max(sourceEnd, 0.0);
  } else if (v.kind >= 1 && v.kind <= 6) {
    const DrumKind& drum = kDrums[v.kind - 1];
    const double k = v.wide && v.placed ? std::sqrt(2.0) : 1.0;
    const float peakLevel = paramValue(level * v.velocity * 0.25 * k);
    mode = drum.mode;
    if (mode == 1) {
      waitTail = 0;
      oscA.init(&w.sine, rate_);
      oscA.frequency.insertEvent(ParamEvent::set(static_cast<float>(drum.startPitch), time));
      oscA.frequency.insertEvent(
          ParamEvent::exponentialRamp(static_cast<float>(drum.endPitch), time + kGlide, oscA.frequency.value));
      oscA.startTime = std::max(time, 0.0);
      oscA.stopTime = std::max(time + drum.stopDelay, 0.0);
      oscA.state = wa::kScheduled;
    } else {
      waitTail = 1;
      // The player reads the caller's buffer, so noise must stay alive and unresized while the
      // voice plays.
      player.data = noise.data();
      player.length = static_cast<int64_t>(noise.size());
      player.rate = rate_;
      player.position = 0.0;
      filter.init(wa::Biquad::kHighpass, rate_);
      filter.frequency.value = filter.frequency.clamp(static_cast<float>(drum.startPitch));
      filter.frequency.insertEvent(ParamEvent::set(filter.frequency.value, 0.0));
      player.startTime = std::max(time, 0.0);
      player.stopTime = std::max(time + drum.stopDelay, 0.0);
      player.state = wa::kScheduled;
    }
    envelopeEnd = time + drum.decay;
    sourceEnd = time + drum.stopDelay;
    envelope.insertEvent(ParamEvent::set(peakLevel, time));
    envelope.insertEvent(ParamEvent::exponentialRamp(static_cast<float>(kFloor), envelopeEnd, envelope.value));
  } else {
    // Notes belong to note engines: nothing to play.
    mode = 1;
    waitTail = 0;
    oscA.init(&w.sine, rate_);
    // render returns silence for a finished voice before it touches a source.
    done = 1;
  }
  if (cutAt >= 0.0) cut(cutAt);
}

void Synth::startHeld(const engine::InstrumentVoice& v, const engine::SynthSettings& s, const wa::Waves& w,
                      const std::vector<float>& noise, double level, double time, double rate_) {
  if (v.kind != 0) {
    start(v, s, w, noise, level, time, -1.0, rate_);
    return;
  }
  commonStart(time, rate_, v.placed != 0, v.pan, false);
  held = 1;
  startLayers(v, s, w, time, time, rate_);
}

void Synth::cut(double x) {
  using wa::ParamEvent;
  if (x >= cutTime) return;
  // The earliest cut wins. To move it forward, the old hold and fade are removed and the envelope
  // restored first, so the new cut acts on the uncut curve.
  if (std::isfinite(cutTime)) {
    const double c = cutTime;
    cutTime = kInfinity;
    envelope.cancelFrom(c);
    rebuildEnvelope(c);
  }
  cutTime = x;
  // On a level stretch there is no event near x, and the fade would run from the last one. With
  // decayEnd at 0.5 s and a cut at 2 s it would last 1.5 s, so a set at x pins the level and the
  // fade takes 5 ms.
  if (held) {
    if (x > releaseTime && x >= releaseTime + releaseLength) {
      envelope.insertEvent(ParamEvent::set(static_cast<float>(kFloor), x));
    }
    if (x <= releaseTime && x >= decayEnd) envelope.insertEvent(ParamEvent::set(paramValue(sustainLevel), x));
  }
  envelope.cancelAndHold(x);
  envelope.insertEvent(ParamEvent::linearRamp(0.0f, x + 0.005, envelope.value));
  stopSources(x + 0.005);
}

void Synth::release(double x) {
  if (!held || releaseTime != kInfinity) return;
  const double r = std::max(startTime, x);
  // The voice is already fading. The release time is still recorded, because a later call with an
  // earlier cut rebuilds the envelope from it.
  if (cutTime <= r) {
    releaseTime = r;
    return;
  }
  // A later cut is lifted, the release scheduled and the cut applied again, so that it cuts the
  // release curve. releaseTime is set after the rebuild, which must still see an unreleased note.
  double c = kInfinity;
  if (std::isfinite(cutTime)) {
    c = cutTime;
    cutTime = kInfinity;
    envelope.cancelFrom(c);
    rebuildEnvelope(c);
  }
  releaseTime = r;
  scheduleRelease();
  if (std::isfinite(c)) cut(c);
}

void Synth::scheduleRelease() {
  using wa::ParamEvent;
  const double r = releaseTime;
  // Past the decay the level is flat, so a set pins it at r. Before that, cancelAndHold catches
  // the ramp midway.
  if (decayEnd <= r) envelope.insertEvent(ParamEvent::set(paramValue(sustainLevel), r));
  envelope.cancelAndHold(r);
  envelope.insertEvent(ParamEvent::exponentialRamp(static_cast<float>(kFloor), r + releaseLength, envelope.value));
  stopSources(r + 0.4);
}

// Puts back what a cut at x removed, after cancelFrom(x). Ramps ending before x are still in the
// list, so those ending at x or later are inserted again; the tests include x itself because
// cancelFrom does. Source stop times go back to their uncut values too.
void Synth::rebuildEnvelope(double x) {
  using wa::ParamEvent;
  const auto attackAndDecay = [&] {
    if (x <= attackEnd) envelope.insertEvent(ParamEvent::exponentialRamp(paramValue(peak), attackEnd, envelope.value));
    if (x <= decayEnd) {
      envelope.insertEvent(ParamEvent::exponentialRamp(paramValue(sustainLevel), decayEnd, envelope.value));
    }
  };
  if (held) {
    if (x > releaseTime) {
      if (x <= releaseTime + releaseLength) {
        envelope.insertEvent(
            ParamEvent::exponentialRamp(static_cast<float>(kFloor), releaseTime + releaseLength, envelope.value));
      }
      stopSources(releaseTime + 0.4);
      return;
    }
    attackAndDecay();
    if (releaseTime == kInfinity) {
      // An unreleased note has no end yet; stopSources can't write -1, so a far-off time stands in
      // for no stop.
      stopSources(1e9);
    } else {
      scheduleRelease();
    }
    return;
  }
  if (mode == 0) attackAndDecay();
  if (x <= envelopeEnd) {
    envelope.insertEvent(ParamEvent::exponentialRamp(static_cast<float>(kFloor), envelopeEnd, envelope.value));
  }
  stopSources(sourceEnd);
}

void Synth::bend(double semitones, double t) {
  using wa::ParamEvent;
  if (!held) return;
  const double d = semitones * 100.0;
  const auto schedule = [&](wa::Param& detune, double cents) {
    // A bend at or before the start replaces the initial detune, so the note begins bent. A later
    // one glides with a 4 ms time constant. Two semitones give 200 cents for oscA and 193 for
    // oscB, which keeps their 7 cent offset.
    if (t <= startTime) {
      detune.insertEvent(ParamEvent::set(paramValue(cents), startTime));
    } else {
      detune.insertEvent(ParamEvent::target(paramValue(cents), t, 0.004));
    }
  };
  schedule(oscA.detune, d);
  schedule(oscB.detune, d - 7.0);
}

void Synth::startClick(bool accent, const wa::Waves& w, double time, double rate_) {
  using wa::ParamEvent;
  commonStart(time, rate_, false, 0.0, true);
  held = 0;
  mode = 1;
  waitTail = 0;
  oscA.init(&w.sine, rate_);
  oscA.frequency.value = oscA.frequency.clamp(accent ? 1760.0f : 1175.0f);
  oscA.frequency.insertEvent(ParamEvent::set(oscA.frequency.value, 0.0));
  envelope.insertEvent(ParamEvent::set(static_cast<float>(kFloor), time));
  envelope.insertEvent(ParamEvent::exponentialRamp(accent ? 0.18f : 0.1f, time + 0.005, envelope.value));
  envelope.insertEvent(ParamEvent::exponentialRamp(static_cast<float>(kFloor), time + 0.04, envelope.value));
  oscA.startTime = std::max(time, 0.0);
  oscA.stopTime = std::max(time + 0.05, 0.0);
  oscA.state = wa::kScheduled;
}

void Synth::render(int64_t a, SynthScratch& scratch) {
  // A repeated request finds the block still in out; rendering it again would advance the sources
  // twice.
  if (a == lastBlock) return;
  lastBlock = a;
  if (done || a < startBlock) {
    std::memset(out, 0, sizeof(out));
    std::memset(outRight, 0, sizeof(outRight));
    return;
  }
  bool ended = false;
  if (mode == 2) {
    const bool produced = player.process(a, scratch.a);
    filter.process(a, scratch.a, out, scratch.params, !produced);
    ended = player.state == wa::kFinished;
  } else if (mode == 1) {
    oscA.process(a, out, scratch.params);
    ended = oscA.state == wa::kFinished;
  } else {
    const bool pa = oscA.process(a, out, scratch.params);
    const bool pb = oscB.process(a, scratch.a, scratch.params);
    float* const layers[1] = {scratch.a};
    wa::applyGain(oscBGain, a, layers, 1, scratch.params, rate);
    for (int j = 0; j < 128; ++j) out[j] += scratch.a[j];
    filter.process(a, out, out, scratch.params, !(pa || pb));
    ended = oscA.state == wa::kFinished && oscB.state == wa::kFinished;
  }
  float* const voice[1] = {out};
  wa::applyGain(envelope, a, voice, 1, scratch.b, rate);
  float peakOut = 0.0f;
  for (int j = 0; j < 128; ++j) peakOut = std::max(peakOut, std::fabs(out[j]));
  if (panned) {
    // out is both the input and the left output, so the mono signal is copied first. Without
    // panning outRight is left unwritten.
    std::memcpy(scratch.a, out, sizeof(out));
    for (int j = 0; j < 128; ++j) {
      out[j] = static_cast<float>(scratch.a[j] * panLeft);
      outRight[j] = static_cast<float>(scratch.a[j] * panRight);
    }
  }
  // After the sources end, a filter can still ring, so voices with waitTail go on until a block's
  // peak, taken before panning, is below 1e-10. A lone sine has no filter and is done in the block
  // where it stops.
  done = ended && (peakOut < 1e-10f || waitTail == 0) ? 1 : 0;
}

}  // namespace zent::instruments
