/*
 * Each period, runOutputStage clears the outputs, turns the flags into target values and hands the
 * frames to a stereo or a multichannel path. Both paths glide the current values toward the
 * targets frame by frame, and fall back to plain copying once everything rests at its neutral
 * value. The speaker mask the stage leaves behind marks the outputs that runTalkback has to spare
 * and runRoomDim has to dim, so those two come after it, in that order. The prepare functions must
 * run first, because the period functions only index the matrices and ramps made there.
 */
#include "engine/live/session/output_stage.h"

#include <algorithm>
#include <cmath>

#include "engine/render/binaural_renderer.h"
#include "engine/render/downmix.h"

namespace zent::engine::live {

namespace {

constexpr int32_t kMatrixSize = OutputStage::kSpeakers * OutputStage::kSpeakers;
constexpr int32_t kLayouts = 4;  // per channel count: itself, 8, 6, 2

// The equality test comes first, so a layout played as itself takes slot 0 even when it has 8, 6
// or 2 channels.
int32_t layoutOf(int32_t mapped, int32_t played) {
  if (played == mapped) return 0;
  if (played == 8) return 1;
  if (played == 6) return 2;
  return 3;
}

// `mapped` runs from 2 to 16, and every slot has room for a full 16 x 16 matrix. For 12 channels
// played on 6 the offset is (10 * 4 + 2) * 256 = 10752.
const double* matrixOf(const OutputStage& stage, int32_t mapped, int32_t played) {
  return stage.matrices.data() + static_cast<size_t>(((mapped - 2) * kLayouts + layoutOf(mapped, played)) * kMatrixSize);
}

// The share of the remaining distance covered per frame, with `seconds` as the time constant. For
// 0.01 s at 48000 Hz it is about 0.00208, which covers some 63 % of the way in 480 frames.
double onePole(double seconds, int32_t rate) { return 1.0 - std::exp(-1.0 / (seconds * rate)); }

// A one-pole only creeps toward its target. Landing exactly on it is what lets the == tests that
// choose the copy paths and the early returns succeed.
void snap(double& value, double target) {
  if (std::abs(value - target) <= 1e-7) value = target;
}

struct Targets {
  double gain, mono, programme, fold, binaural;
};

// Mute wins over dim. Mono raises the fold as well, so that all channels reach the main pair
// before its two sides are averaged. The binaural target stays 0 here and is set by
// switchHeadphones.
Targets targetsOf(uint32_t flags, bool measuring) {
  Targets t;
  t.gain = (flags & kOutputMute) ? 0.0 : (flags & kOutputDim) ? 0.1 : 1.0;
  t.mono = (flags & kOutputMono) ? 1.0 : 0.0;
  t.programme = measuring ? 0.0 : 1.0;
  t.fold = (flags & (kOutputFold | kOutputMono)) ? 1.0 : 0.0;
  t.binaural = 0.0;
  return t;
}

// The headphones switch, once a period: the binaural target, and the
// renderer started afresh when it comes on (at full mix in the first period).
void switchHeadphones(OutputStage& s, uint32_t flags, Targets& t) {
  if (s.binaural != nullptr) {
    s.binaural->roomAmount = (flags & kOutputDry) ? 0.0 : 1.0;
    if (flags & kOutputPhones) {
      // binauralActive stays set until the fade out has ended, so switching back on during that
      // fade carries on from the current mix without a reset.
      if (!s.binauralActive) {
        s.binaural->reset();
        s.binauralActive = true;
        if (!s.binauralStarted) s.binauralMix = 1.0;
      }
      t.binaural = 1.0;
    }
  }
  // Set even when the headphones are off or there is no renderer, so only a switch that is on in
  // the very first period skips the fade in.
  s.binauralStarted = true;
}

// One frame's main pair blended toward the binaural pair of `raw`.
void blendBinaural(OutputStage& s, const Targets& t, const double* raw, int32_t channels, double& l, double& r) {
  // Once the fade out has ended the renderer is no longer run, which saves its cost on every
  // frame.
  if (!s.binauralActive) return;
  s.binauralMix += (t.binaural - s.binauralMix) * s.mixCoefficient;
  double bl = 0.0, br = 0.0;
  s.binaural->processFrame(raw, channels, bl, br);
  // The renderer is fed the programme before its fade, so the fade has to be applied to its result
  // to match the pair it is blended with.
  bl *= s.programme;
  br *= s.programme;
  // At full mix the pair is assigned, since l + (bl - l) can differ from bl by rounding.
  if (s.binauralMix == 1.0) {
    l = bl;
    r = br;
  } else {
    l += s.binauralMix * (bl - l);
    r += s.binauralMix * (br - r);
  }
}

void write(float* const* out, int32_t outCount, int32_t output, int32_t frame, double value) {
  if (output < outCount && out[output] != nullptr) out[output][frame] = static_cast<float>(value);
}

void copyTo(float* const* out, int32_t outCount, int32_t output, const double* from, int32_t frames) {
  if (output >= outCount || out[output] == nullptr) return;
  for (int32_t k = 0; k < frames; ++k) out[output][k] = static_cast<float>(from[k]);
}

// One frame's main pair through mono and the gain onto its two outputs.
void writePair(const OutputStage& s, float* const* out, int32_t outCount, int32_t left, int32_t right, int32_t k,
               double l, double r) {
  // `m` is the average of both sides scaled by the mono amount. With l = 0.8, r = 0.2 and mono at
  // 0.5 the pair becomes 0.65 and 0.35; at 1 both are 0.5.
  const double m = (l + r) * 0.5 * s.mono;
  write(out, outCount, left, k, (l * (1.0 - s.mono) + m) * s.gain);
  write(out, outCount, right, k, (r * (1.0 - s.mono) + m) * s.gain);
}

void snapAll(OutputStage& s, const Targets& t) {
  snap(s.gain, t.gain);
  snap(s.mono, t.mono);
  snap(s.programme, t.programme);
  snap(s.fold, t.fold);
  snap(s.binauralMix, t.binaural);
  // Both conditions are needed: a mix of 0 with a target of 1 is a fade about to start.
  if (t.binaural == 0.0 && s.binauralMix == 0.0) s.binauralActive = false;
}

bool binauralAtRest(const OutputStage& s, const Targets& t) { return s.binauralMix == 0.0 && t.binaural == 0.0; }

void stereoStage(OutputStage& s, const Targets& t, const double* left, const double* right, float* const* out,
                 int32_t outCount, int32_t frames) {
  // The stereo path plays on outputs 0 and 1 without the speakers map, so the mask is empty.
  // Zeroing mapChannels makes the next multichannel period look up its matrices again.
  s.speakerMask = 0;
  s.fold = 0.0;
  s.mapChannels = 0;
  s.playedChannels.store(0, std::memory_order_relaxed);
  // Current values and targets must both be neutral: the current ones alone would skip the start
  // of a ramp, the targets alone its end.
  if (s.gain == 1.0 && s.mono == 0.0 && s.programme == 1.0 && t.mono == 0.0 && t.programme == 1.0 && t.gain == 1.0 &&
      binauralAtRest(s, t)) {
    copyTo(out, outCount, 0, left, frames);
    copyTo(out, outCount, 1, right, frames);
    return;
  }
  for (int32_t k = 0; k < frames; ++k) {
    s.gain += (t.gain - s.gain) * s.gainCoefficient;
    s.mono += (t.mono - s.mono) * s.mixCoefficient;
    s.programme += (t.programme - s.programme) * s.programmeCoefficient;
    double l = s.programme * left[k], r = s.programme * right[k];
    const double raw[2] = {left[k], right[k]};
    blendBinaural(s, t, raw, 2, l, r);
    writePair(s, out, outCount, 0, 1, k, l, r);
  }
  snapAll(s, Targets{t.gain, t.mono, t.programme, 0.0, t.binaural});
}

void multichannelStage(OutputStage& s, const Targets& t, const double* const* channels, int32_t count,
                       float* const* out, int32_t outCount, int32_t frames) {
  // One copy of the map serves the whole period, so the fit test, the mask and the writes agree
  // even if the command thread stores a new speaker meanwhile.
  int32_t speakers[OutputStage::kSpeakers];
  for (int32_t i = 0; i < OutputStage::kSpeakers; ++i) speakers[i] = s.speakers[i].load(std::memory_order_relaxed);
  const int32_t b = std::min(count, OutputStage::kSpeakers);
  auto fits = [&](int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
      if (speakers[i] >= outCount) return false;
    }
    return true;
  };
  // Steps down from 12 to 8 to 6 to 2, while any other count goes straight to 2. With the map at
  // its initial order, 12 channels on an 8 output device play as 8. Two is accepted without a fit
  // test, as write skips outputs the device lacks.
  int32_t c = b;
  while (c > 2 && !fits(c)) c = c == 12 ? 8 : c == 8 ? 6 : 2;
  if (c != s.playedChannels.load(std::memory_order_relaxed) || b != s.mapChannels) {
    s.downmix = matrixOf(s, b, c);
    s.foldMatrix = matrixOf(s, b, 2);
    s.mapChannels = b;
    s.playedChannels.store(c, std::memory_order_relaxed);
  }
  s.speakerMask = 0;
  for (int32_t i = 0; i < c; ++i) {
    // Shifting a 64-bit value by 64 or more is undefined, so outputs from 64 up get no bit.
    if (speakers[i] < std::min(outCount, 64)) s.speakerMask |= uint64_t{1} << speakers[i];
  }
  // Copying also needs c == b, because a reduced layout has to pass through the downmix matrix.
  if (c == b && s.gain == 1.0 && s.mono == 0.0 && s.programme == 1.0 && s.fold == 0.0 && t.mono == 0.0 &&
      t.fold == 0.0 && t.programme == 1.0 && t.gain == 1.0 && binauralAtRest(s, t)) {
    for (int32_t i = 0; i < c; ++i) copyTo(out, outCount, speakers[i], channels[i], frames);
    return;
  }
  for (int32_t k = 0; k < frames; ++k) {
    s.gain += (t.gain - s.gain) * s.gainCoefficient;
    s.mono += (t.mono - s.mono) * s.mixCoefficient;
    s.programme += (t.programme - s.programme) * s.programmeCoefficient;
    s.fold += (t.fold - s.fold) * s.mixCoefficient;
    double played[OutputStage::kSpeakers] = {};
    double raw[OutputStage::kSpeakers];
    double foldLeft = 0.0, foldRight = 0.0;
    for (int32_t j = 0; j < b; ++j) {
      raw[j] = channels[j][k];
      const double x = raw[j] * s.programme;
      if (c == b) {
        played[j] += x;
      } else {
        for (int32_t o = 0; o < c; ++o) {
          // Rows are programme channels and columns are played ones: with c = 6, channel 2 into
          // speaker 1 is entry 13.
          const double g = s.downmix[j * c + o];
          if (g != 0.0) played[o] += x * g;
        }
      }
      // The stereo fold is summed from all the programme channels, not from the reduced layout in
      // `played`.
      foldLeft += x * s.foldMatrix[j * 2];
      foldRight += x * s.foldMatrix[j * 2 + 1];
    }
    double l = foldLeft * s.fold + (1.0 - s.fold) * played[0];
    double r = foldRight * s.fold + (1.0 - s.fold) * played[1];
    blendBinaural(s, t, raw, b, l, r);
    writePair(s, out, outCount, speakers[0], speakers[1], k, l, r);
    // The remaining speakers fade away as the main pair takes over their content. With fold at
    // 0.25, binauralMix at 0.5 and gain 1 they play at 0.375.
    const double rest = (1.0 - s.fold) * (1.0 - s.binauralMix) * s.gain;
    for (int32_t o = 2; o < c; ++o) write(out, outCount, speakers[o], k, played[o] * rest);
  }
  snapAll(s, t);
}

}  // namespace

void prepareOutputStage(OutputStage& stage, int32_t rate, BinauralRenderer* binaural) {
  stage.binaural = binaural;
  stage.gainCoefficient = onePole(0.02, rate);
  stage.mixCoefficient = onePole(0.01, rate);
  stage.programmeCoefficient = onePole(0.008, rate);
  // Fifteen channel counts, 2 to 16, with four slots each. Sizing everything here lets matrixOf
  // hand out pointers that stay valid while the device runs.
  stage.matrices.assign(static_cast<size_t>((OutputStage::kSpeakers - 1) * kLayouts * kMatrixSize), 0.0);
  std::vector<double> matrix;
  for (int32_t mapped = 2; mapped <= OutputStage::kSpeakers; ++mapped) {
    for (int32_t played : {mapped, 8, 6, 2}) {
      // Layouts are only reduced, not widened. A value that repeats the mapped count, such as 8
      // for 8, just rewrites slot 0.
      if (played > mapped) continue;
      downmixMatrix(mapped, played, matrix);
      // matrixOf returns a const pointer, so its distance from the start is used to get a writable
      // position.
      std::copy(matrix.begin(), matrix.end(), stage.matrices.begin() + (matrixOf(stage, mapped, played) -
                                                                        stage.matrices.data()));
    }
  }
  // The null matrices are not read: with mapChannels at 0 the first multichannel period finds a
  // change of layout and sets both.
  stage.downmix = stage.foldMatrix = nullptr;
  stage.mapChannels = 0;
  stage.playedChannels.store(0, std::memory_order_relaxed);
}

void runOutputStage(OutputStage& stage, uint32_t flags, const double* const* channels, int32_t count,
                    float* const* out, int32_t outCount, int32_t frames) {
  // The stages write only the outputs they feed, so whatever they leave out must already be
  // silent.
  for (int32_t o = 0; o < outCount; ++o) {
    if (out[o] != nullptr) std::fill(out[o], out[o] + frames, 0.0f);
  }
  Targets t = targetsOf(flags, stage.measuring.load(std::memory_order_relaxed) != 0);
  switchHeadphones(stage, flags, t);
  // The stereo path reads two channel pointers whatever `count` says, so the caller must supply
  // both.
  if (count <= 2) {
    stereoStage(stage, t, channels[0], channels[1], out, outCount, frames);
  } else {
    multichannelStage(stage, t, channels, count, out, outCount, frames);
  }
}

void prepareTalkback(Talkback& talk, int32_t rate) {
  talk.coefficient = onePole(0.01, rate);
  talk.talkRamp.assign(Talkback::kRampFrames, 0.0);
  talk.cueRamp.assign(Talkback::kRampFrames, 1.0);
  talk.dimRamp.assign(Talkback::kRampFrames, 1.0);
}

namespace {

// Moves gain toward target one step per frame into ramp[0, n).
void fillRamp(double& gain, double target, double coefficient, double* ramp, int32_t n) {
  // Snapping inside the loop lets the gain settle within a period, after which the rest of the
  // ramp is constant.
  for (int32_t k = 0; k < n; ++k) {
    gain += (target - gain) * coefficient;
    snap(gain, target);
    ramp[k] = gain;
  }
}

bool maskHas(uint64_t mask, int32_t output) { return output < 64 && ((mask >> output) & 1) != 0; }

}  // namespace

void runTalkback(Talkback& talk, uint64_t speakerMask, uint64_t driven, const float* const* in, int32_t inCount,
                 float* const* out, int32_t m, int32_t frames) {
  const bool on = talk.on.load(std::memory_order_relaxed) != 0;
  const double talkTarget = on ? talk.level.load(std::memory_order_relaxed) : 0.0;
  const double cueTarget = on ? talk.dim.load(std::memory_order_relaxed) : 1.0;
  // Off and settled means there is nothing to do. While talking is on it must go on even with
  // settled gains, because the microphone still has to be mixed in.
  if (!on && talk.talkGain == talkTarget && talk.cueGain == cueTarget) return;
  const int32_t n = std::min(frames, Talkback::kRampFrames);
  if (n <= 0) return;
  fillRamp(talk.talkGain, talkTarget, talk.coefficient, talk.talkRamp.data(), n);
  fillRamp(talk.cueGain, cueTarget, talk.coefficient, talk.cueRamp.data(), n);
  const int32_t input = talk.input.load(std::memory_order_relaxed);
  // Without a usable microphone the cue outputs are still dimmed, just with nothing added.
  const float* mic = input < inCount && in != nullptr ? in[input] : nullptr;
  for (int32_t j = 2; j < m; ++j) {
    // Speaker outputs are left to runRoomDim, and outputs not marked as driven are not touched.
    if (out[j] == nullptr || !maskHas(driven, j) || maskHas(speakerMask, j)) continue;
    float* o = out[j];
    for (int32_t k = 0; k < frames; ++k) {
      // Frames beyond the ramp reuse its last entry, which keeps the index in bounds for periods
      // longer than kRampFrames.
      const int32_t r = std::min(k, n - 1);
      const double cue = o[k] * talk.cueRamp[static_cast<size_t>(r)];
      o[k] = static_cast<float>(mic != nullptr ? mic[k] * talk.talkRamp[static_cast<size_t>(r)] + cue : cue);
    }
  }
}

void runRoomDim(Talkback& talk, uint64_t speakerMask, float* const* out, int32_t outCount, int32_t frames) {
  const double target = talk.on.load(std::memory_order_relaxed) != 0 ? talk.room.load(std::memory_order_relaxed) : 1.0;
  // The gain is tested as well as the target, so the return to full level is ramped after talking
  // ends.
  if (talk.roomGain == 1.0 && target == 1.0) return;
  const int32_t n = std::min(frames, Talkback::kRampFrames);
  if (n <= 0) return;
  fillRamp(talk.roomGain, target, talk.coefficient, talk.dimRamp.data(), n);
  for (int32_t j = 0; j < outCount; ++j) {
    // Outputs 0 and 1 are dimmed whatever the mask says, because the stereo path plays on them
    // with an empty mask.
    if (out[j] == nullptr || (j >= 2 && !maskHas(speakerMask, j))) continue;
    float* o = out[j];
    for (int32_t k = 0; k < frames; ++k) {
      o[k] = static_cast<float>(o[k] * talk.dimRamp[static_cast<size_t>(std::min(k, n - 1))]);
    }
  }
}

}  // namespace zent::engine::live
