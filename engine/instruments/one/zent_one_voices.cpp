// Voices: start, the control update every 16 frames, and the per-frame
// oscillators, drive, filter and envelopes.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/instruments/one/zent_one.h"

namespace zent::instruments {

namespace {

// A 32-bit state as a value in [-1, 1).
double bipolar(uint32_t s) { return static_cast<double>(s) * 0x1p-31 - 1.0; }

// Floor rather than truncation keeps negative input in range: -0.25 gives 0.75. The phase
// modulation in renderVoice relies on this, since oscillator B can push A's phase below zero.
double fraction(double x) { return x - std::floor(x); }

// One topology-preserving state-variable stage: band and low outputs.
struct StageOut {
  double band, low;
};
inline StageOut svf(ZentOneVoice::FilterStage& st, double x, double c1, double c2, double c3) {
  // Both outputs are worked out from the old states before either state is overwritten. Each new
  // state is then twice the output minus the old state, the trapezoidal integrator update, so
  // moving an update up would feed the new value into the same frame.
  const double t = x - st.s2;
  const double band = c1 * st.s1 + c2 * t;
  const double low = st.s2 + c2 * st.s1 + c3 * t;
  st.s1 = 2.0 * band - st.s1;
  st.s2 = 2.0 * low - st.s2;
  return {band, low};
}

// The first stage runs for every type, but only type 1 advances the second, which makes it a
// four-pole low-pass. The default case subtracts band and low from the input and so leaves the
// high-pass. Type 4 does not get here because renderVoice skips the call.
inline double filterFrame(int type, ZentOneVoice::FilterStage& first, ZentOneVoice::FilterStage& second, double x,
                          double a1, double a2, double a3, double b1, double b2, double b3, double k) {
  const StageOut o = svf(first, x, a1, a2, a3);
  switch (type) {
    case 0:
      return o.low;
    case 1:
      return svf(second, o.low, b1, b2, b3).low;
    case 2:
      return k * o.band;
    default:
      return x - k * o.band - o.low;
  }
}

// A rational approximation of tanh. At y = 3 it gives 3 * 36 / 108 = 1, so the clamp joins without
// a step. Dividing by sqrtC balances loudness: with c = 7, quiet signals rise by about 2.65 while
// the ceiling falls to about 0.38.
inline double driveFrame(double s, double c, double sqrtC) {
  double y = s * c;
  if (y > 3.0) {
    y = 1.0;
  } else if (y < -3.0) {
    y = -1.0;
  } else {
    y = y * (y * y + 27.0) / (9.0 * y * y + 27.0);
  }
  return y / sqrtC;
}

}  // namespace

// Only the stages change. The levels fall from wherever they stand in renderVoice, which frees the
// slot once the amp level is below 1e-5.
void ZentOne::releaseVoice(ZentOneVoice& voice) {
  voice.released = 1;
  voice.amp.stage = 2;
  voice.filterEnv.stage = 2;
}

// Takes the first inactive slot. With none left it counts the overflow and returns -1 without
// touching a voice or the layer's last pitch.
int ZentOne::startVoice(int layerIndex, int key, int64_t noteId, double pitch, double velocity) {
  int slot = 0;
  while (slot < kVoices && voices[static_cast<size_t>(slot)].active != 0) ++slot;
  if (slot == kVoices) {
    ++overflowCount;
    return -1;
  }
  const ZentOneLayer& L = layers[static_cast<size_t>(layerIndex)];
  ZentOneVoice& v = voices[static_cast<size_t>(slot)];
  v = ZentOneVoice{};
  v.active = 1;
  v.layer = layerIndex;
  v.key = key;
  v.noteId = noteId;
  v.startStamp = ++startCounter;
  v.velocity = velocity;
  // At velamp 0 the gain is 1 for every velocity. At velamp 1 a velocity of 0.25 gives 0.125.
  v.velocityGain = 1.0 - L.velamp + L.velamp * std::pow(velocity, 1.5);
  v.targetPitch = pitch;
  double& last = lastPitch[static_cast<size_t>(layerIndex)];
  // The previous pitch must be read before the next line overwrites it. A negative last pitch
  // means there is nothing to glide from, so the note starts on its own pitch.
  v.pitch = L.glideCoefficient < 1.0 && last >= 0.0 ? last : pitch;
  last = pitch;
  // Fixed, spread-out start phases keep the unison pairs from starting aligned, and repeat for
  // each note. All the slots are filled whatever the layer's unison count; pair 0 keeps its
  // initial phase.
  for (int k = 1; k < 8; ++k) {
    v.phaseA[static_cast<size_t>(k)] = fraction(0.618034 * k + 0.13);
    v.phaseB[static_cast<size_t>(k)] = fraction(0.414214 * k + 0.37);
  }
  // The seed depends only on note id and layer, so the same pair repeats the same random sequence.
  // Zero is replaced because a xorshift generator never leaves it.
  uint32_t s = (static_cast<uint32_t>(static_cast<uint64_t>(noteId)) * 0x9e3779b1u) ^
               (static_cast<uint32_t>(layerIndex + 1) * 0x9e37u) ^ 0x9e3779b9u;
  if (s == 0) s = 1;
  v.random = s;
  v.randomValue = static_cast<double>((s * 0x2c9277b5u) >> 8) * 0x1p-23 - 1.0;
  // Fills increments, gains and filter coefficients before the first frame is rendered. Passing
  // false leaves glide and LFO where they start; the first real tick comes 16 frames later.
  updateVoice(v, false);
  v.tickCounter = 0;
  return slot;
}

void ZentOne::updateVoice(ZentOneVoice& v, bool tick) {
  const ZentOneLayer& L = layers[static_cast<size_t>(v.layer)];
  // The matrix is summed before the LFO moves because M[12] sets the LFO's speed. An LFO source
  // therefore reads the value of the previous update, and the envelope sources read the level of
  // the last rendered frame.
  double M[14] = {};
  for (const ZentOneModSlot& slot : globals.slots) {
    if (slot.source == 0 || slot.destination == 0 || slot.destination > 13) continue;
    double source = 0.0;
    switch (slot.source) {
      case 1: source = v.lfoValue; break;
      case 2: source = v.filterEnv.level; break;
      case 3: source = v.amp.level; break;
      case 4: source = v.velocity; break;
      // Key 60 gives 0, key 90 gives 0.5, and keys from 120 up stay at 1.
      case 5: source = std::clamp((v.key - 60) / 60.0, -1.0, 1.0); break;
      case 6: source = modWheel; break;
      case 7: case 8: case 9: case 10: source = globals.macros[static_cast<size_t>(slot.source - 7)]; break;
      case 11: source = v.randomValue; break;
      case 12: source = v.notePressure; break;
      case 13: source = 2.0 * v.noteTimbre - 1.0; break;
      default: break;
    }
    // Slots aimed at the same destination add up; limits are applied only where each sum is used.
    M[slot.destination] += source * slot.amount;
  }
  if (tick) {
    // A counted glide moves in equal steps and sets the target itself on the last one, so rounding
    // cannot leave it slightly off. Without a count the pitch closes a fixed share of the gap per
    // tick, and a coefficient of 1 arrives at once.
    if (v.glideTicksLeft > 0) {
      --v.glideTicksLeft;
      if (v.glideTicksLeft == 0) {
        v.pitch = v.targetPitch;
      } else {
        v.pitch += v.glideStep;
      }
    } else {
      v.pitch += (v.targetPitch - v.pitch) * L.glideCoefficient;
    }
    const double before = v.lfoPhase;
    const double speed = M[12] != 0.0 ? std::exp2(2.0 * M[12]) : 1.0;  // 4^M
    v.lfoPhase = fraction(v.lfoPhase + speed * L.lfoRate * 16.0 / rate);
    // A phase lower than before means the cycle wrapped, which is when sample-and-hold draws its
    // next value.
    if (v.lfoPhase < before) {
      v.random = one::xorshift(v.random);
      v.sampleHold = bipolar(v.random);
    }
    v.lfoElapsed += 16.0 / rate;
  }
  const double p = v.lfoPhase;
  double lfo = 0.0;
  switch (L.lfoShape) {
    case 0: lfo = one::sine(p); break;
    case 1: lfo = 1.0 - 4.0 * std::abs(p - 0.5); break;
    case 2: lfo = p < 0.5 ? 1.0 : -1.0; break;
    case 3: lfo = 1.0 - 2.0 * p; break;
    default: lfo = v.sampleHold; break;
  }
  // Fades the LFO in linearly: 0.125 s into a 0.5 s delay it has a quarter of its depth. The test
  // also avoids dividing by zero.
  if (L.lfoDelay > 0.0) lfo *= std::min(v.lfoElapsed / L.lfoDelay, 1.0);
  v.lfoValue = lfo;

  // Everything here is in semitones. M[1] spans an octave per unit, while M[13] adds LFO depth on
  // top of the layer's own.
  const double P = v.pitch + v.notePitch + smoothedBend + L.lfoPitch * lfo + 12.0 * M[1] + M[13] * lfo;
  const int n = L.unison;
  // Only the wavetable engine reads the levels; a switch to it refreshes
  // them at once (refreshTableLevels).
  const bool tables = globals.engine >= 2;
  const double fA = 440.0 * std::exp2((P + L.pitchOffsetA - 69.0) / 12.0);
  const double fB = 440.0 * std::exp2((P + L.pitchOffsetB - 69.0) / 12.0);
  for (int k = 0; k < n; ++k) {
    const size_t u = static_cast<size_t>(k);
    // The cap of 0.45 cycles per frame also guarantees that one subtraction is enough to wrap a
    // phase in renderVoice.
    v.incrementA[u] = std::min(L.detuneRatio[u] * fA / rate, 0.45);
    v.incrementB[u] = std::min(L.detuneRatio[u] * fB / rate, 0.45);
    if (tables) {
      v.levelA[u] = one::tableLevel(v.incrementA[u]);
      v.levelB[u] = one::tableLevel(v.incrementB[u]);
    }
  }
  v.pulseWidthA = std::clamp(L.pwA + L.lfoPw * lfo + 0.45 * M[6], 0.02, 0.98);
  v.pulseWidthB = std::clamp(L.pwB + L.lfoPw * lfo + 0.45 * M[6], 0.02, 0.98);
  v.subIncrement = std::min(0.5 * fA / rate, 0.45);

  // The LFO factor only turns the level down: at lfo = 1 it is 1, and at lfo = -1 with lfoAmp 0.4
  // it is 0.6. Full pressure with mpePress 1 multiplies the gain by 1.4125.
  v.ampModGain = std::clamp(1.0 + M[4], 0.0, 2.0) * (1.0 - (0.5 - 0.5 * lfo) * L.lfoAmp) *
                 (0.4125 * globals.mpePress * v.notePressure + 1.0);
  v.fm = std::clamp(L.fm + M[7], 0.0, 1.0);
  v.levelB2 = std::clamp(L.levelB + M[8], 0.0, 1.0);
  v.sub = std::clamp(L.sub + M[9], 0.0, 1.0);
  v.noise = std::clamp(L.noise + M[10], 0.0, 1.0);
  v.drive = std::clamp(L.drive + M[11], 0.0, 1.0);
  // Must stay the root of driveC in renderVoice, or the drive's level compensation no longer fits.
  // It is kept here to avoid a square root per run.
  v.driveSqrt = std::sqrt(1.0 + 6.0 * v.drive);
  const double pan = std::clamp(M[5], -1.0, 1.0);
  // A balance control: only the far side is lowered. Pan 0.5 gives left 0.5 and right 1, and the
  // centre leaves both at 1.
  v.modPanLeft = pan > 0.0 ? 1.0 - pan : 1.0;
  v.modPanRight = pan < 0.0 ? 1.0 + pan : 1.0;

  // The exponent counts octaves, so M[2] at 0.25 doubles the cutoff. Velocity can only lower it
  // when velfilter is positive, and full velocity leaves it unchanged.
  double fc = L.cutoff * std::exp2(4.0 * M[2] + (v.velocity - 1.0) * 3.0 * L.velfilter + lfo * L.lfoFilter +
                                   L.fenv * v.filterEnv.level + L.keytrack * (v.pitch - 60.0) / 12.0 +
                                   (v.noteTimbre - 0.5) * 4.0 * globals.mpeTimbre +
                                   3.0 * globals.mpePress * v.notePressure);
  // The tangent below grows without bound towards half the sample rate; stopping at 0.45 of the
  // rate keeps g at about 6.3 or less.
  fc = std::min(std::max(fc, 16.0), 0.45 * rate);
  const double g = std::tan(std::numbers::pi * fc / rate);
  // Less damping means more resonance. The floor of 0.03 keeps damping positive, so the filter
  // does not ring forever.
  v.k = std::clamp(L.damping - 1.97 * M[3], 0.03, 2.0);
  v.a1 = 1.0 / (1.0 + g * (g + v.k));
  v.a2 = g * v.a1;
  v.a3 = g * v.a2;
  // The second stage shares g but has a fixed damping of the square root of 2, so resonance comes
  // from the first stage alone.
  v.b1 = 1.0 / (1.0 + g * (g + 1.41421356237));
  v.b2 = g * v.b1;
  v.b3 = g * v.b2;
}

// Works from the stored increments, so pitch and modulation are not recomputed. It covers all
// unison slots, not just those in use.
void ZentOne::refreshTableLevels() {
  for (ZentOneVoice& v : voices) {
    if (v.active == 0) continue;
    for (size_t u = 0; u < v.levelA.size(); ++u) {
      v.levelA[u] = one::tableLevel(v.incrementA[u]);
      v.levelB[u] = one::tableLevel(v.incrementB[u]);
    }
  }
}

// One voice for `frames` frames, in runs up to its next control update: the
// oscillators of the run first, then the frame loop. The state that loop
// changes is held in locals: the output arrays are doubles too, and writes
// through them would otherwise reload every field each frame.
template <int Engine>
void ZentOne::renderVoice(ZentOneVoice& v, double* left, double* right, int frames) {
  const ZentOneLayer& L = layers[static_cast<size_t>(v.layer)];
  const float* saw = waveSet != nullptr ? waveSet->saw.data() : nullptr;
  const float* triangle = waveSet != nullptr ? waveSet->triangle.data() : nullptr;
  const int n = L.unison;
  const int waveA = L.waveA, waveB = L.waveB, filter = L.filter;
  const double noiseSpread = n == 1 ? 1.0 : 0.7071;
  const double levelA = L.levelA, unisonGain = L.unisonGain;
  // Sub and noise take the pan gains of pair 0 and are added after unisonGain, so the number of
  // pairs does not scale them down.
  const double noiseLeft = noiseSpread * L.leftGain[0], noiseRight = noiseSpread * L.rightGain[0];
  int i = 0;
  while (i < frames) {
    // The counter lives in the voice, so control updates keep their spacing across calls. A block
    // of 100 frames entered at 10 splits into runs of 6, five times 16, and 14.
    if (v.tickCounter == 16) {
      updateVoice(v, true);
      v.tickCounter = 0;
    }
    const int run = std::min(frames - i, 16 - v.tickCounter);
    const double fm = v.fm, levelB = v.levelB2, sub = v.sub, noise = v.noise, drive = v.drive;
    const double pwA = v.pulseWidthA, pwB = v.pulseWidthB;
    const double c1 = v.a1, c2 = v.a2, c3 = v.a3, d1 = v.b1, d2 = v.b2, d3 = v.b3, k = v.k;
    const double driveC = 1.0 + 6.0 * drive, driveSqrt = v.driveSqrt;
    const double voiceGain = v.velocityGain * v.ampModGain * L.gainFactor;
    const double panLeft = v.modPanLeft, panRight = v.modPanRight;
    const double subIncrement = v.subIncrement;
    double subPhase = v.subPhase;
    // Copied after updateVoice, which may have advanced the same generator for sample-and-hold. An
    // earlier copy would undo that draw when written back.
    uint32_t random = v.random;
    ZentOneVoice::FilterStage fl = v.firstLeft, sl2 = v.secondLeft, fr = v.firstRight, sr2 = v.secondRight;
    ZentOneEnvelope amp = v.amp, fe = v.filterEnv;
    const bool stolen = v.stolen != 0;
    bool freed = false;
    int f = 0;
    // The oscillators first, pair by pair over the run, each frame's sum
    // taken in pair order.
    double sumLeft[16] = {}, sumRight[16] = {};
    for (int u = 0; u < n; ++u) {
      const size_t w = static_cast<size_t>(u);
      double phaseA = v.phaseA[w], phaseB = v.phaseB[w];
      const double incrementA = v.incrementA[w], incrementB = v.incrementB[w];
      const double gainLeft = L.leftGain[w], gainRight = L.rightGain[w];
      const one::TableLevel ta = v.levelA[w], tb = v.levelB[w];
      for (int g = 0; g < run; ++g) {
        double b, a;
        double pa = phaseA;
        // B comes first because it bends A's reading phase, by up to 1.5 cycles. The offset goes
        // into pa and not phaseA, so it does not build up from frame to frame.
        if constexpr (Engine == 1) {
          b = one::directWave(waveB, phaseB, incrementB, pwB);
          if (fm > 0.0) pa = fraction(pa + 1.5 * fm * b);
          a = one::directWave(waveA, pa, incrementA, pwA);
        } else {
          b = one::readWave(saw, triangle, waveB, tb.level, phaseB, tb.fraction, pwB);
          if (fm > 0.0) pa = fraction(pa + 1.5 * fm * b);
          a = one::readWave(saw, triangle, waveA, ta.level, pa, ta.fraction, pwA);
        }
        phaseA += incrementA;
        if (phaseA >= 1.0) phaseA -= 1.0;
        phaseB += incrementB;
        if (phaseB >= 1.0) phaseB -= 1.0;
        const double s = a * levelA + b * levelB;
        sumLeft[g] += s * gainLeft;
        sumRight[g] += s * gainRight;
      }
      v.phaseA[w] = phaseA;
      v.phaseB[w] = phaseB;
    }
    for (; f < run; ++f) {
      double sl = sumLeft[f], sr = sumRight[f];
      sl *= unisonGain;
      sr *= unisonGain;
      if (sub > 0.0 || noise > 0.0) {
        double x = sub > 0.0 ? sub * one::sine(subPhase) : 0.0;
        if (noise > 0.0) {
          random = one::xorshift(random);
          x += noise * bipolar(random);
        }
        sl += x * noiseLeft;
        sr += x * noiseRight;
      }
      // Advances even while the sub is silent, so raising its level later does not restart the
      // phase.
      subPhase += subIncrement;
      if (subPhase >= 1.0) subPhase -= 1.0;
      if (drive > 0.0) {
        sl = driveFrame(sl, driveC, driveSqrt);
        sr = driveFrame(sr, driveC, driveSqrt);
      }
      if (filter != 4) {
        sl = filterFrame(filter, fl, sl2, sl, c1, c2, c3, d1, d2, d3, k);
        sr = filterFrame(filter, fr, sr2, sr, c1, c2, c3, d1, d2, d3, k);
      }
      // Stealing overrides the amp stage, so the voice fades by stolenCoefficient even during its
      // attack.
      if (stolen) {
        amp.level *= stolenCoefficient;
      } else if (amp.stage == 0) {
        amp.level += L.attackStep;
        if (amp.level >= 1.0) {
          amp.level = 1.0;
          amp.stage = 1;
        }
      } else if (amp.stage == 1) {
        // Stage 1 is decay and sustain in one: the level closes in on the sustain value and stays
        // there until release, following it if the layer changes.
        amp.level = (amp.level - L.sustain) * L.decayCoefficient + L.sustain;
      } else {
        amp.level *= L.releaseCoefficient;
      }
      if (fe.stage == 0) {
        fe.level += L.fAttackStep;
        if (fe.level >= 1.0) {
          fe.level = 1.0;
          fe.stage = 1;
        }
      } else if (fe.stage == 1) {
        fe.level = (fe.level - L.fSustain) * L.fDecayCoefficient + L.fSustain;
      } else if (fe.stage == 2) {
        fe.level *= L.fReleaseCoefficient;
      }
      const double gain = amp.level * voiceGain;
      left[i + f] += sl * gain * panLeft;
      right[i + f] += sr * gain * panRight;
      // Only released or stolen voices are freed, so a note held at sustain 0 keeps its slot. The
      // increment before the break counts this frame, which has already been written.
      if ((stolen || amp.stage == 2) && amp.level < 1e-5) {
        freed = true;
        ++f;
        break;
      }
    }
    v.subPhase = subPhase;
    v.random = random;
    v.firstLeft = fl;
    v.secondLeft = sl2;
    v.firstRight = fr;
    v.secondRight = sr2;
    v.amp = amp;
    v.filterEnv = fe;
    v.tickCounter += f;
    i += f;
    if (freed) {
      v.active = 0;
      return;
    }
  }
}

// Voices add to the buffers and do not clear them. The engine is chosen once per block, which
// keeps that branch out of the sample loop.
void ZentOne::renderVoices(double* left, double* right, int frames) {
  const bool tables = globals.engine >= 2;
  for (ZentOneVoice& voice : voices) {
    if (voice.active == 0) continue;
    if (tables) {
      renderVoice<2>(voice, left, right, frames);
    } else {
      renderVoice<1>(voice, left, right, frames);
    }
  }
}

}  // namespace zent::instruments
