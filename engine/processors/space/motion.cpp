// The modulation effects' frame: parameters, prepare, the 128-frame grid
// with idle and replay, the control arrays, the envelope follower, the
// rotor speeds and the output stage. The channel cores are in
// motion_cores.cpp.
#include "engine/processors/space/motion.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/foundations/filters/biquad.h"
#include "engine/processors/factories.h"

namespace zent::dsp {
namespace motion {
namespace {

// Runs the modulation effects in grid blocks of kGrid frames and skips the work once input and
// state have died away. process copies the input and hands each chunk to runChunk, which either
// idles, advancing just the phases, or calls render. render fills the per-sample control arrays
// first, then the follower and the rotor phases, then runs each channel's core and its output
// stage. If rendering or a parameter change comes after idle frames in the same grid block,
// catchUp first replays those frames from the phases saved at its start. Output that is not finite
// is replaced by silence and followed by reset.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kOpen = std::numeric_limits<double>::max();
constexpr double kButterworthQ = 0.7071067811865476;
constexpr double kPi = 3.141592653589793;

constexpr ParameterSpec kMotionParameters[] = {
    {"mode", kNaN, 0, ParameterKind::Mode, 0, 7},
    {"rate", kNaN, 0.6, ParameterKind::Continuous, 0.02, 20},
    {"depth", kNaN, 0.5, ParameterKind::Continuous, 0, 1},
    {"feedback", kNaN, 0, ParameterKind::Continuous, -0.95, 0.95},
    {"delay", kNaN, 12, ParameterKind::Continuous, 0.2, 30},
    {"freq", kNaN, 800, ParameterKind::Continuous, 100, 6000},
    {"spread", kNaN, 0.5, ParameterKind::Continuous, 0, 1},
    {"shape", kNaN, 0, ParameterKind::Mode, 0, 4},
    {"tone", kNaN, 14000, ParameterKind::Continuous, 800, 20000},
    {"mix", kNaN, 0.5, ParameterKind::Continuous, 0, 1},
    {"engine", kNaN, 1, ParameterKind::Mode, -kOpen, kOpen},
    {"env", kNaN, 0, ParameterKind::Continuous, -1, 1},
    {"rotary", kNaN, 0, ParameterKind::Switch, 0, 1},
    {"speed", kNaN, 0, ParameterKind::Switch, 0, 1},
};

bool quiet(double x) { return std::fabs(x) <= 1e-20; }  // a NaN is not

}  // namespace

Motion::Motion() : BlockProcessor(kMotionParameters) {
  // These equal the defaults in the table above; the first reading then jumps to the actual
  // values.
  rateRamp.jump(0.6);
  depth.jump(0.5);
  spread.jump(0.5);
  freq.jump(800);
}

namespace {
// The lines' reach at a rate: the horn's 60 ms and the rotor's 3 ms.
int64_t mainReach(double rate) { return static_cast<int64_t>(std::ceil(0.06 * rate)) + 4; }
// Covers the drum and dry lines. At 44100 Hz, 0.003 * 44100 = 132.3 rounds up to 133, plus 4 gives
// 137.
int64_t rotorReach(double rate) { return static_cast<int64_t>(std::ceil(0.003 * rate)) + 4; }
// The crossfade table's length: a multiple of 128 near 20 ms.
int fadeLengthAt(double rate) { return std::max(128, 128 * static_cast<int>(std::floor(0.02 * rate / 128 + 0.5))); }
}  // namespace

// Mirrors the allocations in prepare: per channel one long line and two short ones, then the fade
// table with its extra end entry and the input copies. A change to a size there has to be made
// here too.
size_t Motion::preparedBytes(int maxFrames, double sampleRate) const {
  return std::size(channels) *
             (DelayLine::bytesFor(mainReach(sampleRate)) + 2 * DelayLine::bytesFor(rotorReach(sampleRate))) +
         (static_cast<size_t>(fadeLengthAt(sampleRate)) + 1) * sizeof(double) +
         std::size(copies) * static_cast<size_t>(std::max(maxFrames, 1)) * sizeof(double);
}

void Motion::prepare(int maxFrames, double sampleRate) {
  // Stays 0 until the last line, so a rejected setup leaves no usable size.
  capacity = 0;
  if (!validSetup(maxFrames, sampleRate)) return;
  if (sampleRate != rate) {
    // A tone filter designed for another rate sits at the wrong frequency:
    // the next reading designs it again.
    toneFrequency = -1;
    table.changed = true;
  }
  rate = sampleRate;
  const int64_t mainLength = mainReach(rate);
  const int64_t rotorLength = rotorReach(rate);
  for (Channel& c : channels) {
    c.line.resize(mainLength);
    c.drum.resize(rotorLength);
    c.dry.resize(rotorLength);
  }
  // At 44100 Hz, 882 / 128 = 6.89 rounds to 7, giving 896 frames. The length must stay a multiple
  // of 128, because render advances fades in pieces that end on control boundaries.
  fadeLength = fadeLengthAt(rate);
  fadeTable.resize(static_cast<size_t>(fadeLength) + 1);
  for (int k = 0; k < fadeLength; ++k) fadeTable[static_cast<size_t>(k)] = 0.5 - 0.5 * std::cos(kPi * k / fadeLength);
  fadeTable[static_cast<size_t>(fadeLength)] = 1.0;
  // A running crossfade ends here, so every table read stays inside.
  delayCurrent = delayNext;
  fading = false;
  fadePosition = 0;
  // Idling has to wait for as much silence as the long line holds, so that no earlier sound is
  // left in it.
  grid.threshold = channels[0].line.size;
  double lowPass[5], highPass[5];
  designLowPass(lowPass, rate, 800, kButterworthQ);
  designHighPass(highPass, rate, 800, kButterworthQ);
  for (Channel& c : channels) {
    for (int s = 0; s < 4; ++s) std::copy_n(s < 2 ? lowPass : highPass, 5, c.crossover[s].c.begin());
  }
  hornCoefficient = std::exp(-1 / (0.6 * rate));
  // The drum's time constant is 2.5 s against the horn's 0.6 s, so it takes about four times as
  // long to reach a new speed.
  drumCoefficient = std::exp(-1 / (2.5 * rate));
  fixedDelay = static_cast<int>(std::floor(0.001 * rate + 0.5)) + 1;
  envAttack = std::exp(-1 / (0.005 * rate));
  envRelease = std::exp(-1 / (0.15 * rate));
  for (std::vector<double>& copy : copies) copy.assign(static_cast<size_t>(std::max(maxFrames, 1)), 0.0);
  capacity = maxFrames;
}

// Brings the glides up to the present first.
void Motion::readParameters() {
  // Idle frames skipped so far belong to the old settings, so they are replayed before any target
  // or glide changes below.
  catchUp();
  engine = table.mode(kEngine) == 2 ? 2 : 1;
  mode = table.mode(kMode);
  shape = table.mode(kShape);
  rotaryOn = table.on(kRotary);
  const double rateValue = table.read(kRate), depthValue = table.read(kDepth),
               feedbackValue = table.read(kFeedback), freqValue = table.read(kFreq),
               spreadValue = table.read(kSpread), mixValue = table.read(kMix);
  delayTarget = table.read(kDelay);

  const bool fast = table.on(kSpeed);
  const double horn = fast ? 6.7 : 0.83, drum = fast ? 5.6 : 0.67;
  if (horn != hornTarget) {
    hornTarget = horn;
    drumTarget = drum;
    if (firstReading) {
      hornSpeed = horn;
      drumSpeed = drum;
    }
  }

  const double amount = table.read(kEnv);
  if (amount != envAmount.target || envAmount.count > 0) {
    const double before = envAmount.current;
    if (firstReading) {
      envAmount.jump(amount);
    } else {
      envAmount.glide(amount, 128, true);
    }
    // Also switched on when gliding down to zero, because the depth must follow the amount until
    // it arrives; render switches the follower off afterwards.
    if (amount != 0 || before != 0) followerActive = true;
  }

  const double tone = table.read(kTone);
  if (tone != toneFrequency) {
    toneFrequency = tone;
    double design[5];
    designLowPass(design, rate, tone, kButterworthQ);
    std::copy_n(design, 5, toneTarget.begin());
    if (firstReading) {
      for (Channel& c : channels) c.tone.c = toneTarget;
      toneCount = 0;
    } else {
      // The glide starts from the coefficients in use, so a new tone during a running glide does
      // not jump. Both channels share the steps, as their coefficients move together.
      for (int i = 0; i < 5; ++i) toneStep[i] = (toneTarget[i] - channels[0].tone.c[i]) / 128;
      toneCount = 128;
    }
  }

  // The first reading jumps to its values, since there is no earlier sound to glide from; later
  // readings glide over 128 frames.
  if (firstReading) {
    mixTarget = mixRunning = mixValue;
    mixCount = 0;
    rateRamp.jump(rateValue);
    depth.jump(depthValue);
    spread.jump(spreadValue);
    feedback.jump(feedbackValue);
    freq.jump(freqValue);
    signRunning = signTarget = feedbackValue < 0 ? -1 : 1;
    signCount = 0;
    delayCurrent = delayNext = delayTarget;
    firstReading = false;
  } else {
    mixTarget = mixValue;
    mixStep = (mixValue - mixRunning) / 128;
    mixCount = 128;
    if (rateValue != rateRamp.current || rateRamp.count > 0) rateRamp.glide(rateValue, 128, true);
    depth.glide(depthValue, 128, true);
    spread.glide(spreadValue, 128, true);
    feedback.glide(feedbackValue, 128, true);
    freq.glide(freqValue, 128, true);
  }
  // Every reading restarts the silence count, so the effect renders again until the new settings
  // have come to rest.
  grid.silence = 0;
}

void Motion::process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
                     int frames) {
  if (!startBlock(outputs, outputChannels, frames)) {
    startEmptyBlock(outputChannels, frames);
    return;
  }
  clearBeyondStereo(outputs, outputChannels, frames);
  const int count = std::min(outputChannels, 2);
  const StereoSource source = busSource(inputs, inputCount, 0);
  copyFinite(source.left, copies[0].data(), frames);
  copyFinite(source.right, copies[1].data(), frames);
  grid.eachChunk(frames, [&](int start, int n) { runChunk(source, start, outputs, count, n); });
}

// Idling advances phases at constant speed and nothing else, so every glide, fade and rotor change
// must have ended first.
bool Motion::settled() const {
  return grid.silence >= grid.threshold && mixCount == 0 && depth.count == 0 && rateRamp.count == 0 &&
         toneCount == 0 && signCount == 0 && envAmount.count == 0 && hornSpeed == hornTarget &&
         drumSpeed == drumTarget && !fading && delayTarget == delayCurrent;
}

void Motion::runChunk(const StereoSource& source, int start, double* const* outputs, int count, int n) {
  if (grid.position == 0) {
    // Saved at each grid block's start, as catchUp may have to go back to them.
    savedLfo = lfoPhase;
    savedHorn = hornPhase;
    savedDrum = drumPhase;
    savedControl = controlCount;
    flangerPeak = 0;
  }
  const bool silent = GridFrame::silent(source, start, n);
  grid.position += n;
  double* out[2] = {outputs[0] + start, count == 2 ? outputs[1] + start : nullptr};
  // A grid block that has rendered any frames keeps rendering to its end; idling can start just at
  // its beginning.
  if (silent && !grid.rendered && settled()) {
    for (int c = 0; c < count; ++c) std::fill_n(out[c], n, 0.0);
    // Adds frame by frame, as controlArrays does, so rounding matches and the phase is the same as
    // if these frames had been rendered.
    for (int k = 0; k < n; ++k) {
      lfoPhase += rateRamp.current / rate;
      if (lfoPhase >= 1) lfoPhase -= 1;
    }
    if (rotaryOn) {
      for (int k = 0; k < n; ++k) {
        hornPhase += hornSpeed / rate;
        if (hornPhase >= 1) hornPhase -= 1;
        drumPhase += drumSpeed / rate;
        if (drumPhase >= 1) drumPhase -= 1;
      }
    }
    // Leaves the count where render would: from 0, 50 frames give 78, the same as reloading 128
    // and taking off 50.
    controlCount = ((controlCount - n) % kGrid + kGrid) % kGrid;
    grid.skipped += n;
  } else {
    // If 40 frames were idled and sound starts now, those 40 are rendered first so that lines and
    // phases line up with this chunk.
    catchUp();
    grid.render(silent);
    render(copies[0].data() + start, copies[1].data() + start, out, count, n);
    if (!outputsFinite(out, count, n)) {
      for (int c = 0; c < count; ++c) std::fill_n(out[c], n, 0.0);
      reset();
    }
  }
  if (grid.position == kGrid) endGridBlock();
}

// Renders the frames skipped so far in this grid block, with no input, from
// the phases saved at its start.
void Motion::catchUp() {
  if (grid.rendered || grid.skipped == 0) return;
  lfoPhase = savedLfo;
  hornPhase = savedHorn;
  drumPhase = savedDrum;
  controlCount = savedControl;
  double* replay[2] = {replayBuffers[0], replayBuffers[1]};
  // The replay's output is thrown away, since silence was already sent for these frames; what
  // counts is the state it leaves behind.
  render(nullptr, nullptr, replay, 2, grid.skipped);
  if (!outputsFinite(replay, 2, grid.skipped)) {
    for (double* r : replay) std::fill_n(r, grid.skipped, 0.0);
    reset();
  }
  grid.rendered = true;
}

bool Motion::statesQuiet() const {
  for (const Channel& c : channels) {
    if (!c.tone.quiet() || !quiet(c.phaserLast)) return false;
    for (int j = 0; j < 6; ++j) {
      if (!quiet(c.phaserIn[j]) || !quiet(c.phaserOut[j])) return false;
    }
    // The crossover runs with the rotary alone, so its state is tested, and in clearStates
    // cleared, just when that is on.
    if (rotaryOn) {
      for (const Section& s : c.crossover) {
        if (!s.quiet()) return false;
      }
    }
  }
  return true;
}

void Motion::clearStates() {
  for (Channel& c : channels) {
    c.tone.clear();
    std::fill_n(c.phaserIn, 6, 0.0);
    std::fill_n(c.phaserOut, 6, 0.0);
    c.phaserLast = 0;
    if (rotaryOn) {
      for (Section& s : c.crossover) s.clear();
    }
  }
}

void Motion::endGridBlock() {
  if (grid.rendered) {
    // envLevel can be compared with exact zero because envelope sets small levels to zero.
    const bool still = grid.silentInput && quiet(flangerPeak) && statesQuiet() && envLevel == 0;
    // Counts whole grid blocks: a threshold of 1000 is reached after 8 of them, at 1024. Idled
    // blocks skip this update, so the count holds and idling goes on.
    grid.silence = still ? grid.silence + kGrid : 0;
    // Wipes the tiny remainders that statesQuiet lets pass, so rendering later resumes from true
    // zeros.
    if (grid.silence >= grid.threshold) clearStates();
  }
  grid.nextBlock();
}

void Motion::render(const double* inL, const double* inR, double* const* out, int count, int n) {
  for (int done = 0; done < n;) {
    if (controlCount == 0) {
      // A fade starts at a control boundary and runs to its end. A delay that changes meanwhile
      // waits, and the newest target is taken when the fade is over.
      if (!fading && delayTarget != delayCurrent) {
        delayNext = delayTarget;
        fadePosition = 0;
        fading = true;
      }
      controlCount = kGrid;
    }
    const int m = std::min(n - done, controlCount);
    controlArrays(m);
    if (fading) {
      // The offset of 1 makes the first faded frame already move and the last one read the closing
      // entry, exactly 1.
      for (int k = 0; k < m; ++k) fadeK[k] = fadeTable[static_cast<size_t>(fadePosition + 1 + k)];
    }
    flush = done + m < n || grid.position == kGrid;
    const double* l = inL != nullptr ? inL + done : nullptr;
    const double* r = inR != nullptr ? inR + done : nullptr;
    // Must follow controlArrays, because it scales the depthK values written there, and precede
    // the cores.
    if (followerActive) envelope(l, r, m);
    if (rotaryOn) rotorPhases(m);
    // outputStage overwrites toneCount, so both channels are given the same starting count and
    // their tone glides stay in step.
    const int c0 = toneCount;
    runChannel(0, l, m);
    outputStage(channels[0], out[0] + done, m, c0);
    runChannel(1, r, m);
    outputStage(channels[1], out[count - 1] + done, m, c0);
    if (fading) {
      fadePosition += m;
      if (fadePosition >= fadeLength) {
        delayCurrent = delayNext;
        fading = false;
        fadePosition = 0;
      }
    }
    controlCount -= m;
    if (followerActive && envAmount.count == 0 && envAmount.current == 0) {
      followerActive = false;
      envLevel = 0;
    }
    done += m;
  }
}

void Motion::controlArrays(int m) {
  for (int k = 0; k < m; ++k) {
    if (mixCount > 0) mixRunning += mixStep;
    mixK[k] = mixRunning;
    // The last step lands on the target itself, which removes the rounding gathered by 128
    // additions.
    if (mixCount > 0 && --mixCount == 0) mixRunning = mixTarget;
    const double r = rateRamp.advance();
    depth.advance();
    spread.advance();
    feedback.advance();
    freq.advance();
    lfoPhase += r / rate;
    if (lfoPhase >= 1) lfoPhase -= 1;
    phaseK[k] = lfoPhase;
    depthK[k] = depth.current;
    spreadK[k] = spread.current;
    feedbackK[k] = feedback.current;
    freqK[k] = freq.current;
    const double s = feedback.current < 0 ? -1.0 : 1.0;
    // Follows the gliding feedback, not its target, so the flip begins when the value passes zero.
    // From 1 to -1 each step is -2 / 2048; the first is taken at once, which leaves 2047, and the
    // last lands on the target.
    if (s != signTarget) {
      signStep = (s - signRunning) / 2048;
      signCount = 2047;
      signRunning += signStep;
      signTarget = s;
    } else if (signCount > 0) {
      signRunning = --signCount == 0 ? signTarget : signRunning + signStep;
    }
    signK[k] = signRunning;
  }
}

void Motion::envelope(const double* inL, const double* inR, int m) {
  for (int k = 0; k < m; ++k) {
    const double amount = envAmount.advance();
    // The louder channel drives the one envelope, so both sides get the same depth change.
    const double x = std::max(inL != nullptr ? std::fabs(inL[k]) : 0.0, inR != nullptr ? std::fabs(inR[k]) : 0.0);
    const double coefficient = x > envLevel ? envAttack : envRelease;
    envLevel = (envLevel - x) * coefficient + x;
    if (envLevel < 1e-6) envLevel = 0;
    // The factor is 20 / ln 10, so g rises from 0 at -48 dB to 1 at -6 dB.
    const double g = envLevel == 0 ? 0.0 : std::clamp((std::log(envLevel) * 8.685889638065035 + 48) / 42, 0.0, 1.0);
    // A positive amount lowers the depth in quiet passages, a negative one in loud passages. With
    // g = 0.25, an amount of 0.8 gives 0.2 + 0.2 = 0.4 and -0.8 gives 1 - 0.2 = 0.8.
    depthK[k] *= amount >= 0 ? 1 - amount + g * amount : 1 + g * amount;
  }
}

void Motion::rotorPhases(int m) {
  for (int k = 0; k < m; ++k) {
    if (hornSpeed != hornTarget) {
      hornSpeed = (hornSpeed - hornTarget) * hornCoefficient + hornTarget;
      // The exponential approach would take very long to land, and settled needs equality before
      // the effect can idle.
      if (std::fabs(hornSpeed - hornTarget) < 1e-9) hornSpeed = hornTarget;
    }
    if (drumSpeed != drumTarget) {
      drumSpeed = (drumSpeed - drumTarget) * drumCoefficient + drumTarget;
      if (std::fabs(drumSpeed - drumTarget) < 1e-9) drumSpeed = drumTarget;
    }
    hornPhase += hornSpeed / rate;
    drumPhase += drumSpeed / rate;
    if (hornPhase >= 1) hornPhase -= 1;
    if (drumPhase >= 1) drumPhase -= 1;
    hornK[k] = hornPhase;
    drumK[k] = drumPhase;
  }
}

// Uses the wetK, gainK and dryK of the channel just run, so each call has to follow its own
// runChannel directly.
void Motion::outputStage(Channel& c, double* out, int m, int count) {
  for (int k = 0; k < m; ++k) {
    if (count > 0) {
      if (--count == 0) {
        c.tone.c = toneTarget;
      } else {
        for (int i = 0; i < 5; ++i) c.tone.c[i] += toneStep[i];
      }
    }
    out[k] = c.tone.run(wetK[k]) * gainK[k] + dryK[k];
  }
  toneCount = count;
}

// Drops all sound and ends every glide at its target, so the next frame starts from finite values.
// The LFO and rotor phases run on, and the rotary's parts are cleared just when it is on.
void Motion::reset() {
  clearStates();
  for (Channel& c : channels) {
    c.line.clear();
    c.detunePhase = 0;
    if (rotaryOn) {
      c.drum.clear();
      c.dry.clear();
    }
    c.tone.c = toneTarget;
  }
  hornSpeed = hornTarget;
  drumSpeed = drumTarget;
  envLevel = 0;
  if (envAmount.count > 0) envAmount.settle();
  mixRunning = mixTarget;
  mixCount = 0;
  for (Smoothed* s : {&rateRamp, &depth, &spread, &feedback, &freq}) s->settle();
  signRunning = signTarget = feedback.target < 0 ? -1 : 1;
  signCount = 0;
  toneCount = 0;
  delayCurrent = delayNext = delayTarget;
  fading = false;
  fadePosition = 0;
  flangerPeak = 0;
  grid.silence = 0;
}

}  // namespace motion

void makeMotion(std::unique_ptr<Processor>& made) { made = std::make_unique<motion::Motion>(); }

}  // namespace zent::dsp
