/*
 * Plays periodic waveforms from tables, in blocks of 128 frames. process asks sourceFrames which
 * frames of the block sound, phaseSteps whether the pitch is steady or changes by the frame, and
 * then runs renderSteady or renderVarying. The phase is a position in the table, kept from 0 up to
 * the table size, and carries over between blocks, so blocks must run in time order after init.
 * Each output frame blends two tables that tablesFor picks for the frequency.
 */
#include "engine/instruments/synth/oscillator.h"

#include <cmath>
#include <cstring>

namespace zent::instruments::wa {

namespace {

float limitToNyquist(float f, float nyquist) {
  // A NaN passes every comparison as false, so it needs a test of its own.
  if (f != f) return nyquist;
  return f < -nyquist ? -nyquist : (f > nyquist ? nyquist : f);
}

// Taking the floor wraps negative phases too: with a size of 4096, -1 becomes 4095.
double wrap(double phase, double size) { return phase - std::floor(phase / size) * size; }

// The same wrap for one step of at most a table length from 0 <= p < size:
// floor((p + step) / size) is then -1, 0 or 1.
double advance(double p, float step, double size) {
  const double x = p + step;
  if (x >= size) return x - size;
  if (x < 0.0) return x + size;
  return x;
}

double linearAt(const float* x, int32_t mask, int32_t i, double t) {
  // The mask wraps the index round the table, which needs a table size that is a power of two.
  return (1.0 - t) * x[i & mask] + t * x[(i + 1) & mask];
}

// A parabola through the three points around i. At t = 0 it returns x[i] exactly; at t = 0.5 the
// weights are -0.125, 0.75 and 0.375.
double lagrange3At(const float* x, int32_t mask, int32_t i, double t) {
  return t * (t - 1.0) * 0.5 * x[(i - 1) & mask] + (1.0 - t * t) * x[i & mask] + t * (t + 1.0) * 0.5 * x[(i + 1) & mask];
}

double lagrange5At(const float* x, int32_t mask, int32_t i, double t) {
  const double t2 = t * t;
  return t * (t2 - 1.0) * (t - 2.0) / 24.0 * x[(i - 2) & mask] - t * (t - 1.0) * (t2 - 4.0) / 6.0 * x[(i - 1) & mask] +
         (t2 - 1.0) * (t2 - 4.0) / 4.0 * x[i & mask] - t * (t + 1.0) * (t2 - 4.0) / 6.0 * x[(i + 1) & mask] +
         t * (t2 - 1.0) * (t + 2.0) / 24.0 * x[(i + 2) & mask];
}

}  // namespace

// The slower the table is read, the more output frames fall between two of its points, so low
// speeds get the costlier three-point and five-point curves. The phase must not be negative, since
// the cast only rounds down from 0 up. A mix of 0 gives the table more alone, 1 gives fewer alone.
float interpolateWave(const float* more, const float* fewer, int32_t mask, double phase, float speed, float mix) {
  const int32_t i = static_cast<int32_t>(phase);
  double a = 0.0;
  double b = 0.0;
  if (speed >= 0.3f) {
    const double t = static_cast<double>(static_cast<float>(phase) - static_cast<float>(i));
    a = linearAt(more, mask, i, t);
    b = linearAt(fewer, mask, i, t);
  } else if (speed >= 0.16f) {
    const double t = phase - i;
    a = lagrange3At(more, mask, i, t);
    b = lagrange3At(fewer, mask, i, t);
  } else {
    const double t = phase - i;
    a = lagrange5At(more, mask, i, t);
    b = lagrange5At(fewer, mask, i, t);
  }
  return static_cast<float>((1.0 - mix) * a + static_cast<double>(mix) * b);
}

void Oscillator::init(const WaveSet* set_, double rate_) {
  set = set_;
  rate = rate_;
  nyquist = static_cast<float>(rate_ * 0.5);
  frequency.reset(440.0f, -nyquist, nyquist, 440.0f, 0);
  detune.reset(0.0f, -153600.0f, 153600.0f, 0.0f, 0);
  startTime = 0.0;
  // A negative stop time means that no stop is set.
  stopTime = -1.0;
  state = kUnscheduled;
  phase = 0.0;
}

// Returns false with steadyFrequency in hertz when neither parameter varies within the block;
// steps is then not filled. Otherwise returns true with a table step for each frame in steps, and
// steadyFrequency is left untouched.
bool Oscillator::phaseSteps(int64_t a, float* steps, float* detunes, float& steadyFrequency) {
  float scale = set->rateScale * frequencyFactor;
  const bool frequencyPerFrame = frequency.isAudioRate(a, rate);
  float f = 0.0f;
  if (frequencyPerFrame) {
    frequency.readBlockValues(a, rate, steps);
  } else {
    f = frequency.readBlockValue(a, rate);
    scale *= f;
  }
  if (detune.isAudioRate(a, rate)) {
    // With a steady frequency the detune factors go straight into steps, as the frequency is
    // already part of scale. Otherwise they need the second buffer, so as not to overwrite the
    // frequencies.
    float* factors = frequencyPerFrame ? detunes : steps;
    detune.readBlockValues(a, rate, factors);
    // The factor is 1/1200: detune is in cents, and 1200 of them double the frequency.
    for (int j = 0; j < 128; ++j) factors[j] = std::exp2(factors[j] * 0.00083333335f);
    if (frequencyPerFrame) {
      for (int j = 0; j < 128; ++j) steps[j] *= detunes[j];
    }
  } else {
    const float d = detune.readBlockValue(a, rate);
    if (!frequencyPerFrame) {
      steadyFrequency = limitToNyquist(f * std::exp2(d / 1200.0f) * frequencyFactor, nyquist);
      return false;
    }
    scale *= std::exp2(d / 1200.0f);
  }
  for (int j = 0; j < 128; ++j) steps[j] = limitToNyquist(steps[j], nyquist) * scale;
  return true;
}

double Oscillator::renderSteady(int n, float* out, double p, float f) const {
  const float* fewer = nullptr;
  const float* more = nullptr;
  float mix = 0.0f;
  set->tablesFor(f, fewer, more, mix);
  const float step = f * set->rateScale;
  const float speed = std::fabs(step);
  const int32_t mask = set->tableSize - 1;
  const double size = set->tableSize;
  const double start = p;
  if (speed >= 0.3f) {
    // Linear reads: the common case, without the per-frame choice.
    const double keep = 1.0 - mix;
    // The same arithmetic as the linear branch of interpolateWave; a change to one belongs in the
    // other.
    for (int j = 0; j < n; ++j) {
      const int32_t i = static_cast<int32_t>(p);
      const double t = static_cast<double>(static_cast<float>(p) - static_cast<float>(i));
      const double a = linearAt(more, mask, i, t);
      const double b = linearAt(fewer, mask, i, t);
      out[j] = static_cast<float>(keep * a + static_cast<double>(mix) * b);
      p = advance(p, step, size);
    }
  } else {
    for (int j = 0; j < n; ++j) {
      out[j] = interpolateWave(more, fewer, mask, p, speed, mix);
      p = advance(p, step, size);
    }
  }
  // The end phase is worked out in one go from the start, so the rounding of up to 128 additions
  // does not build up from block to block.
  return wrap(start + static_cast<double>(n) * step, size);
}

double Oscillator::renderVarying(int n, float* out, const float* steps, double p) const {
  const float toFrequency = 1.0f / set->rateScale;
  const int32_t mask = set->tableSize - 1;
  const double size = set->tableSize;
  const float* fewer = nullptr;
  const float* more = nullptr;
  float mix = 0.0f;
  for (int j = 0; j < n; ++j) {
    const float step = steps[j];
    // Runs of equal steps keep their tables.
    if (j == 0 || step != steps[j - 1]) set->tablesFor(step * toFrequency, fewer, more, mix);
    out[j] = interpolateWave(more, fewer, mask, p, std::fabs(step), mix);
    p = advance(p, step, size);
  }
  return p;
}

// Finds which frames of the block from a to a + 128 sound and moves the state along. Example: a =
// 0, a start at frame 100 and a stop at 110 give first = 100 and 28 frames, of which 18 are cut,
// leaving frames 100 to 109.
SourceFrames sourceFrames(uint8_t& state, double startTime, double stopTime, double rate, int64_t a) {
  SourceFrames frames;
  if (stopTime >= 0.0 && a >= frameOf(stopTime, rate)) {
    state = kFinished;
    return frames;
  }
  const int64_t s = frameOf(startTime, rate);
  if (!((state == kScheduled || state == kPlaying) && s < a + 128)) return frames;
  if (state == kScheduled) {
    // How far the exact start lies after frame s, negative when it lies before. It is set only in
    // the block where playing begins.
    frames.offset = startTime * rate - static_cast<double>(s);
    state = kPlaying;
  }
  frames.first = a < s ? static_cast<int>(s - a) : 0;
  int n = 128 - frames.first;
  if (stopTime >= 0.0) {
    const int64_t e = frameOf(stopTime, rate);
    if (a <= e && e < a + 128) {
      state = kFinished;
      const int cut = static_cast<int>(a + 128 - e);
      // A stop at or before the start leaves no frames rather than a negative count.
      n = n < cut ? 0 : n - cut;
    }
  }
  frames.count = n;
  return frames;
}

bool Oscillator::process(int64_t a, float out[128], float scratch[256]) {
  // Frames outside the sounding run stay zero, and so does the whole block when there is none.
  std::memset(out, 0, 128 * sizeof(float));
  SourceFrames frames = sourceFrames(state, startTime, stopTime, rate, a);
  if (frames.count < 1) return false;
  float f = 0.0f;
  const bool perFrame = phaseSteps(a, scratch, scratch + 128, f);
  if (frames.offset > 0.0) {
    // An exact start at 10.25 with s = 10 leaves frame 10 silent, and frame 11 reads 0.75 of a
    // step into the wave. An exact start at 9.75 takes the other branch, where frame 10 reads 0.25
    // of a step in.
    phase += (1.0 - frames.offset) * f * set->rateScale;
    ++frames.first;
    --frames.count;
  } else if (frames.offset < 0.0) {
    phase = -frames.offset * f * set->rateScale;
  }
  // The render loops wrap by at most one table length a frame, so they must begin inside the
  // table.
  phase = wrap(phase, set->tableSize);
  // The steps are offset like the output, so each frame uses the parameter values of its own time.
  phase = perFrame ? renderVarying(frames.count, out + frames.first, scratch + frames.first, phase)
                   : renderSteady(frames.count, out + frames.first, phase, f);
  return true;
}

}  // namespace zent::instruments::wa
