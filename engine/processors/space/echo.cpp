// "zent-echo": a stereo delay of up to 4 s per channel. Each channel's line
// is read at a smoothed, optionally modulated delay; the read passes the
// optional pitch and reverse voices, a low-cut and a high-cut filter, an
// optional delay-dependent tone filter, an optional saturator (at the base
// rate or four or eight times oversampled, its latency taken off the read
// delay) and an optional three-stage allpass diffuser. That wet signal,
// scaled by the feedback and mixed across the channels by the cross
// amount, goes back into the lines with the input. Freeze holds the lines,
// a ducker lowers the wet signal under input, and width and a dry/wet mix
// form the output.
//
// The lines are read one sub-block ahead of writing: the loop runs in
// sub-blocks shorter than the shortest effective delay (at most 128), so
// the output does not depend on the block size.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/foundations/filters/biquad.h"
#include "engine/processors/factories.h"
#include "engine/processors/smoothed.h"
#include "engine/processors/space/block_loop.h"
#include "engine/processors/space/cut_filters.h"
#include "engine/processors/space/delay_line.h"
#include "engine/processors/space/echo_voices.h"
#include "engine/processors/space/late_ramp.h"
#include "engine/processors/space/loop_saturator.h"
#include "engine/processors/space/ramped_section.h"
#include "engine/processors/space/space_block.h"
#include "engine/processors/space/verb_tables.h"

namespace zent::dsp {
namespace {

using verb::roundHalfUp;

// Bounds that cut off no finite value, for parameters whose range readParameters applies itself.
constexpr double kOpen = std::numeric_limits<double>::max();
// Longest sub-block, and so the length of the work arrays; also the length in samples of the
// parameter glides.
constexpr int kBlock = 128;
constexpr double kButterworthQ = 0.7071067811865476;

// The order has to match the rows of kEchoParameters, since a row's position is its index.
enum : int {
  kMode, kTimeL, kTimeR, kFeedback, kCross, kLowcut, kHighcut, kSat, kWow, kFlutter, kDuck, kWidth,
  kMix, kDiffuse, kStyle, kModRate, kModDepth, kEngine, kFreeze, kRev, kPitch
};

constexpr ParameterSpec kEchoParameters[] = {
    {"mode", 0, 0, ParameterKind::Mode, 0, 2},
    {"timeL", 375, 375, ParameterKind::Continuous, 1, 4000},
    {"timeR", 375, 375, ParameterKind::Continuous, 1, 4000},
    {"feedback", 0.4, 0.4, ParameterKind::Continuous, 0, 0.98},
    {"cross", 0, 0, ParameterKind::Continuous, 0, 1},
    {"lowcut", 120, 120, ParameterKind::Continuous, 20, 2000},
    {"highcut", 8000, 8000, ParameterKind::Continuous, 500, 20000},
    {"sat", 0, 0, ParameterKind::Continuous, -kOpen, kOpen},
    {"wow", 0, 0, ParameterKind::Continuous, -kOpen, kOpen},
    {"flutter", 0, 0, ParameterKind::Continuous, -kOpen, kOpen},
    {"duck", 0, 0, ParameterKind::Continuous, 0, 1},
    {"width", 1, 1, ParameterKind::Continuous, 0, 2},
    {"mix", 0.3, 0.3, ParameterKind::Continuous, 0, 1},
    {"diffuse", 0, 0, ParameterKind::Continuous, 0, 1},
    {"style", 1, 1, ParameterKind::Mode, 0, 2},
    {"modRate", 0.5, 0.5, ParameterKind::Continuous, 0.05, 5},
    {"modDepth", 0, 0, ParameterKind::Continuous, 0, 10},
    {"engine", 1, 1, ParameterKind::Mode, -kOpen, kOpen},
    {"freeze", 0, 0, ParameterKind::Switch, 0, 1},
    {"rev", 0, 0, ParameterKind::Switch, 0, 1},
    {"pitch", 0, 0, ParameterKind::Mode, -12, 12},
};

// Diffuser delays at 48 kHz, left then right.
constexpr int kDiffuserBase[2][3] = {{149, 257, 431}, {163, 269, 443}};
// Drive scale of each saturation style.
constexpr double kDriveScale[3] = {2, 3, 2};

// The three modulation depths (samples): wow, flutter and chorus.
struct DepthSet {
  double wow = 0, flutter = 0, chorus = 0;
};

// readParameters sets targets, while the current values move sample by sample in runSubBlock and
// output. Code that picks a sub-block length or a latency therefore looks at both ends of a glide:
// a stage counts as active while either its current or its target amount is above zero.
class Echo final : public SpaceBlockLoop<Echo> {
 public:
  Echo() : SpaceBlockLoop(kEchoParameters) {}

  void prepare(int maxFrames, double sampleRate) override {
    // Cleared before anything can return or throw, so a rejected setup or a failed resize does not
    // leave the old capacity standing.
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    if (sampleRate != rate) {
      // Filters designed for another rate would sit at the wrong frequency.
      cuts.forget();
      toneFrequency[0] = toneFrequency[1] = std::numeric_limits<double>::quiet_NaN();
    }
    rate = sampleRate;
    // At 48 kHz the reach is 201604 samples, which the ring rounds up to 262144; the longest delay
    // time needs 192000.
    for (DelayLine& line : lines) line.resize(longLineReach(rate));
    // After this many silent samples every position of a line has been overwritten, so no old echo
    // is left to come round.
    idleThreshold = lines[0].size;
    for (LoopSaturator& s : saturators) s.prepare(rate);
    eightLatency = saturators[0].latency(LoopSaturator::Form::Eight);
    for (int c = 0; c < 2; ++c) {
      diffuserLatency[c] = 0;
      for (int k = 0; k < 3; ++k) {
        // Scales with the rate: 149 samples at 48 kHz become 298 at 96 kHz. The three delays add
        // up to 837 samples on the left and 875 on the right at 48 kHz, which loopLatency takes
        // off the read delay.
        diffuserDelay[c][k] = std::max(2, static_cast<int>(roundHalfUp(kDiffuserBase[c][k] * rate / 48000)));
        diffusers[c][k].resize(diffuserDelay[c][k] + 8);
        diffuserLatency[c] += diffuserDelay[c][k];
      }
    }
    // Increments are in cycles per sample, so a phase runs from 0 to 1. The chorus value is
    // replaced at each parameter reading.
    wowIncrement = 0.55 / rate;
    flutterIncrement = 6.3 / rate;
    slowIncrement = 0.17 / rate;
    chorusIncrement = 0.5 / rate;
    // The glide coefficients are the share of the remaining distance covered per sample, while the
    // envelope coefficients below are the share that is kept; the two kinds cannot be swapped.
    glideSlow = 1 - std::exp(-1 / (0.35 * rate));
    glideFast = 1 - std::exp(-1 / (0.12 * rate));
    envAttack = std::exp(-1 / (0.004 * rate));
    envRelease = std::exp(-1 / (0.3 * rate));
    // At 48 kHz the grain is 1920 samples and the radius 576; subBlockLength counts both as extra
    // reach towards the write position.
    pitch.grain = static_cast<int>(roundHalfUp(0.04 * rate));
    pitch.radius = pitch.window = static_cast<int>(roundHalfUp(0.012 * rate));
    fourTimes = eightTimes = false;
    prepared(maxFrames);
  }

  // The lines dominate: at 48 kHz each one holds 262144 floats, which is 1 MiB.
  size_t preparedBytes(int maxFrames, double sampleRate) const override {
    return std::size(lines) * DelayLine::bytesFor(longLineReach(sampleRate)) +
           std::size(copies) * bytesOf<double>(static_cast<size_t>(std::max(maxFrames, 1))) + kSmallPrepareBytes;
  }

  // The dry signal is not delayed, and the delay of the stages inside the loop is hidden by
  // reading the lines earlier.
  int latency() const override { return 0; }

 private:
  friend SpaceBlockLoop;

  void readParameters() override {
    const double engine = table.read(kEngine);
    // Engine 4 runs as class 3 with the pitch voice's splice switched on; any number outside 2 to
    // 4 is class 1.
    engineClass = engine == 2 ? 2 : (engine == 3 || engine == 4) ? 3 : 1;
    pitch.splice = engine == 4;
    mode = table.mode(kMode);
    // Kept before style is overwritten, so that entering style 2 can be told from staying in it.
    const int previousStyle = style;
    style = table.mode(kStyle);

    bool delayChanged = false;
    for (int c = 0; c < 2; ++c) {
      const double target = table.read(c == 0 ? kTimeL : kTimeR) * 0.001 * rate;
      delayChanged = delayChanged || target != delayTarget[c];
      delayTarget[c] = target;
    }
    if (firstRead) {
      for (int c = 0; c < 2; ++c) glided[c] = rampValue[c] = delayTarget[c];
      delayCount = 0;
    } else if (delayChanged) {
      // Starts from where the ramp stands now, so a change in mid-ramp makes no jump. Going from
      // 18000 to 24000 samples takes 128 steps of 46.875.
      for (int c = 0; c < 2; ++c) rampStep[c] = (delayTarget[c] - rampValue[c]) / kBlock;
      delayCount = kBlock;
    }

    feedback.target = table.read(kFeedback);
    // Mode 1 sends each side's echo wholly to the other side, whatever the cross parameter says.
    cross.target = mode == 1 ? 1.0 : table.read(kCross);
    cuts.read(table.read(kLowcut), table.read(kHighcut), engineClass, firstRead, rate);
    // The tone filters run in style 2 alone; clearing them here lets quiet() pass and makes a
    // later return to style 2 start from rest.
    if (style != 2) {
      for (RampedSection& s : tone) s.section.clear();
    }

    const double extra = mode == 2 ? 1.0 : 0.0;
    // Mode 2 adds a fixed amount of saturation, wow and flutter to the parameters. With all three
    // at 0 and a rate of 48 kHz that gives 0.25 saturation, 42 samples of wow and 3.84 of flutter.
    satAmount = std::clamp(finiteOrZero(table.read(kSat)) + 0.25 * extra, 0.0, 1.0);
    drive.target = 1 + kDriveScale[style] * satAmount;
    fresh.wow = std::clamp(finiteOrZero(table.read(kWow)) + 0.25 * extra, 0.0, 1.0) * 0.0035 * rate;
    fresh.flutter = std::clamp(finiteOrZero(table.read(kFlutter)) + 0.2 * extra, 0.0, 1.0) * 0.0004 * rate;
    fresh.chorus = table.read(kModDepth) * 0.001 * rate;
    chorusIncrement = table.read(kModRate) / rate;
    duck.target = table.read(kDuck);
    diffuse.target = table.read(kDiffuse) * 0.68;
    width.target = table.read(kWidth);
    mix.target = table.read(kMix);
    glide = mode == 2 ? glideSlow : glideFast;

    freeze.target = table.on(kFreeze) ? 1.0 : 0.0;
    rev.target = table.on(kRev) ? 1.0 : 0.0;
    const double semitones = table.read(kPitch);
    pitchAmount.target = semitones != 0 ? 1.0 : 0.0;
    // At 0 semitones the old ratio stays, so the voice keeps its pitch while it fades out. 12
    // semitones give a ratio of 2, -12 give 0.5.
    if (semitones != 0) pitch.ratio = std::exp2(semitones / 12);

    if (firstRead) {
      if (style == 2) updateToneFilters(true);
      endGlides();
      firstRead = false;
    } else {
      // On entering style 2 the filters snap, having no sound in progress to protect; a changed
      // delay within the style glides instead.
      if (style == 2 && (previousStyle != 2 || delayChanged)) updateToneFilters(previousStyle != 2);
      if (fresh.wow != depthTarget.wow || fresh.flutter != depthTarget.flutter || fresh.chorus != depthTarget.chorus) {
        depthStep = {(fresh.wow - depth.wow) / kBlock, (fresh.flutter - depth.flutter) / kBlock,
                     (fresh.chorus - depth.chorus) / kBlock};
        depthTarget = fresh;
        depthCount = kBlock;
      }
      // The targets were already written above, so glide would see no difference and return;
      // passing true makes it compute the step anyway.
      for (Smoothed* s : shared()) s->glide(s->target, kBlock, true);
      drive.glide(drive.target, kBlock, true);
      mix.glide(mix.target, kBlock);
    }
    if (rev.target == 1 && !reverseSetUp) setUpReverse();
    // Has to follow the depth and diffuser targets, because both decide how much delay is left for
    // oversampling.
    chooseOversampling();
    silentCount = 0;
  }

  // quiet() repeats these eight members in a const list, so an added glide belongs in both places.
  std::array<Smoothed*, 8> shared() { return {&feedback, &cross, &duck, &width, &diffuse, &freeze, &rev, &pitchAmount}; }

  // Every glide lands on its target at once.
  void endGlides() {
    for (Smoothed* s : shared()) s->settle();
    drive.settle();
    mix.jump(mix.target);
    depth = depthTarget = fresh;
    depthCount = 0;
    cuts.snap();
  }

  // The tone low-pass of each channel at 1200 / (delay in seconds) Hz,
  // within 800 .. 8000 Hz.
  void updateToneFilters(bool snap) {
    for (int c = 0; c < 2; ++c) {
      // delayTarget is in samples: 375 ms gives 3200 Hz, 100 ms would give 12000 and is held at
      // 8000, and 2 s would give 600 and is raised to 800.
      const double f = std::clamp(1200 * rate / delayTarget[c], 800.0, 8000.0);
      const bool fresh = f != toneFrequency[c];
      if (fresh) {
        toneFrequency[c] = f;
        designLowPass(tone[c].target.data(), rate, f, kButterworthQ);
      }
      // Snaps even when the frequency is unchanged, which ends a glide left over from an earlier
      // use of style 2.
      if (snap) {
        tone[c].snap();
      } else if (fresh) {
        tone[c].start(kBlock);
      }
    }
  }

  void setUpReverse() {
    reverseSetUp = true;
    // pitch.ratio may be left over from an earlier setting, so it counts only while the pitch
    // target is on.
    const double speed = pitchAmount.target == 1 ? pitch.ratio : 1.0;
    for (int c = 0; c < 2; ++c) reverse[c].setUp(speed, lines[c].size, glided[c]);
  }

  int loopLatency(int c) const {
    // eightTimes has to be tested first, since fourTimes is set along with it.
    const int os = eightTimes ? eightLatency : fourTimes ? LoopSaturator::kFourLatency : 0;
    const bool diffusing = diffuse.current > 0 || diffuse.target > 0;
    return os + (diffusing ? diffuserLatency[c] : 0);
  }

  void chooseOversampling() {
    // The most that modulation can shorten a read delay. The two wow sines peak at 1 + 0.4, and
    // the larger of the current and target depth covers a depth ramp in progress. A wow depth of
    // 42 samples takes 58.8.
    headroom = 1.4 * std::max(depth.wow, depthTarget.wow) + std::max(depth.flutter, depthTarget.flutter) +
               std::max(depth.chorus, depthTarget.chorus);
    bool eight = false;
    bool four = false;
    if (satAmount > 0) {
      const bool diffusing = diffuse.current > 0 || diffuse.target > 0;
      const double diffusion = diffusing ? std::max(diffuserLatency[0], diffuserLatency[1]) : 0;
      // What remains of the shorter delay once diffusion and modulation are taken off.
      // Oversampling is chosen if its latency still leaves 2 samples: with an eightLatency of 94,
      // m has to reach 96 for the eightfold form.
      const double m = std::min(delayTarget[0], delayTarget[1]) - diffusion - headroom;
      eight = engineClass == 3 && m - eightLatency >= 2;
      four = eight || m - LoopSaturator::kFourLatency >= 2;
    }
    // Histories are cleared on a change of form, or samples from the last time that form ran would
    // come out in the loop.
    if (eight != eightTimes || four != fourTimes) {
      eightTimes = eight;
      fourTimes = four;
      clearOversampling();
    }
  }

  void clearOversampling() {
    for (LoopSaturator& s : saturators) s.clear(eightTimes);
  }

  // The block loop's steps (see SpaceBlockLoop). A call without frames
  // does nothing past reading the parameters.
  void emptyBlock() {}

  void idle(double* const* outputs, int outputChannels, int frames) {
    clearOutputs(outputs, std::min(outputChannels, 2), frames);
    // Keeps the delay glide, the LFO phases and the ducker moving as if the block had run with
    // zero input, so skipping does not change what follows.
    for (int k = 0; k < frames; ++k) {
      advanceModulation();
      envelope *= envRelease;
    }
    if (envelope < 1e-20) envelope = 0;
  }

  void startBlock() {
    // Classes 2 and 3 leave their cut designs pending at a reading, so they are made here before
    // the first sub-block filters anything.
    if (engineClass != 1) cuts.redesign(rate);
  }

  int nextSubBlock(int remaining) const { return std::min(subBlockLength(), remaining); }

  void endBlock(bool silent, int frames) {
    if (envelope < 1e-20) envelope = 0;
    // A NaN peak fails the comparison with 1e-20, so it is tested apart and also restarts the
    // count.
    silentCount = !silent || blockPeak > 1e-20 || std::isnan(blockPeak) ? 0 : silentCount + frames;
    if (quiet()) {
      // Residues of up to 1e-20 still pass as quiet; removing them makes the next sound after an
      // idle stretch start from exact zero.
      clearFilterStates();
      if (fourTimes) clearOversampling();
    }
  }

  int subBlockLength() const {
    const bool pitching = pitchAmount.current > 0 || pitchAmount.target > 0;
    // At 48 kHz this is 960 samples, or 1536 with the splice search added.
    const int pitchLatency = pitching ? pitch.grain / 2 + (pitch.splice ? pitch.radius : 0) : 0;
    double m = std::numeric_limits<double>::infinity();
    for (int c = 0; c < 2; ++c) {
      m = std::min(m, std::min(glided[c], delayTarget[c]) - headroom - loopLatency(c) - pitchLatency);
    }
    const int whole = static_cast<int>(std::floor(std::max(2.0, m)));
    // The cubic read also needs the sample one newer than the whole delay. At the last index,
    // whole - 2, that is the position just before the sub-block's start, which is already written.
    // One sample more would reach an unwritten position. A delay of 48.6 gives 47 samples, and the
    // floor of 2 above guarantees at least 1, so the block loop advances.
    return whole < 129 ? whole - 1 : kBlock;
  }

  // One sample of the delay-time glide and the LFO phases.
  void advanceModulation() {
    if (delayCount > 0) {
      --delayCount;
      // The last step takes the target itself, so rounding from the additions does not remain.
      for (int c = 0; c < 2; ++c) rampValue[c] = delayCount == 0 ? delayTarget[c] : rampValue[c] + rampStep[c];
    }
    // A second smoothing stage: the read delay follows the linear ramp exponentially and keeps
    // moving after the ramp has ended.
    for (int c = 0; c < 2; ++c) glided[c] += (rampValue[c] - glided[c]) * glide;
    const auto turn = [](double& phase, double increment) {
      phase += increment;
      if (phase >= 1) phase -= 1;
    };
    turn(wowPhase, wowIncrement);
    turn(flutterPhase, flutterIncrement);
    turn(slowPhase, slowIncrement);
    turn(chorusPhase, chorusIncrement);
  }

  void runSubBlock(const double* dryL, const double* dryR, double* outL, double* outR, int n) {
    const bool pitching = pitchAmount.current > 0 || pitchAmount.target > 0;
    const bool reversing = rev.current > 0 || rev.target > 0;
    const bool diffusing = diffuse.current > 0 || diffuse.target > 0;
    const int latencyL = loopLatency(0);
    const int latencyR = loopLatency(1);
    constexpr double kTwoPi = 2 * M_PI;
    for (int i = 0; i < n; ++i) {
      if (depthCount > 0) {
        --depthCount;
        if (depthCount == 0) {
          depth = depthTarget;
        } else {
          depth.wow += depthStep.wow;
          depth.flutter += depthStep.flutter;
          depth.chorus += depthStep.chorus;
        }
      }
      advanceModulation();
      double w = 0;
      if (depth.wow != 0) w += depth.wow * (std::sin(kTwoPi * wowPhase) + 0.4 * std::sin(kTwoPi * slowPhase));
      if (depth.flutter != 0) w += depth.flutter * std::sin(kTwoPi * flutterPhase);
      double chorusL = 0;
      double chorusR = 0;
      if (depth.chorus != 0) {
        double s = 0;
        double c = 0;
        // Sine on the left and cosine on the right put the two chorus sweeps a quarter turn apart.
        sincos(kTwoPi * chorusPhase, &s, &c);
        chorusL = depth.chorus * s;
        chorusR = depth.chorus * c;
      }
      // The floor of 2 keeps the cubic read's newest neighbour at or behind the last written
      // sample.
      readDelay[0][i] = std::max(2.0, glided[0] + w + chorusL - latencyL);
      readDelay[1][i] = std::max(2.0, glided[1] + 0.93 * w + chorusR - latencyR);
    }
    // Advanced once and stored, because both channels need the same values and a second advance
    // would run the glides at double speed.
    for (int i = 0; i < n; ++i) {
      diffuseAt[i] = diffuse.advance();
      reverseAt[i] = rev.advance();
      pitchAt[i] = pitchAmount.advance();
    }
    const double driveStart = drive.current;
    double driveEnd = driveStart;
    if (drive.count > 0) {
      // The saturators take the drive as a start and an end value, so the glide is moved on by a
      // whole sub-block. From 1 towards 2.5 over 128 samples, a sub-block of 32 ends at 1.375.
      if (n >= drive.count) {
        driveEnd = drive.target;
        drive.count = 0;
      } else {
        driveEnd = driveStart + drive.step * n;
        drive.count -= n;
      }
    }

    // One index serves both lines, since output writes them in step.
    const int64_t start = lines[0].writeIndex;
    const LoopSaturator::Form form = eightTimes  ? LoopSaturator::Form::Eight
                                     : fourTimes ? LoopSaturator::Form::Four
                                                 : LoopSaturator::Form::Base;
    const double speed = pitchAmount.target == 1 ? pitch.ratio : 1.0;
    for (int c = 0; c < 2; ++c) {
      double* x = wet[c].data();
      const DelayLine& line = lines[c];
      for (int i = 0; i < n; ++i) x[i] = line.readCubicAt(start + i, readDelay[c][i]);
      // The pitch and reverse voices read the line themselves, so they work on x before the
      // filters, which then shape whatever mix results.
      if (pitching) pitchVoices[c].run(pitch, line, start, readDelay[c].data(), pitchAt.data(), x, n);
      if (reversing) reverse[c].run(line, start, reverseAt.data(), x, n, speed, glided[c]);
      for (int i = 0; i < n; ++i) x[i] = cuts.run(c, x[i]);
      if (style == 2) {
        for (int i = 0; i < n; ++i) x[i] = tone[c].run(x[i]);
      }
      if (satAmount > 0) saturators[c].run(form, style, x, n, driveStart, driveEnd);
      if (diffusing) {
        for (int k = 0; k < 3; ++k) {
          runAllpass(diffusers[c][k], std::max(1, diffuserDelay[c][k]), diffuseAt.data(), x, n, blockPeak);
        }
      }
    }
    drive.current = driveEnd;
    // Comes after both channels are done, because each side's feedback uses the other side's wet
    // signal.
    output(dryL, dryR, outL, outR, n);
    // Dropped once the fade-out is complete, so switching on again sets the voices up afresh,
    // while switching back during the fade carries on.
    if (reversing && rev.current == 0 && rev.target == 0) reverseSetUp = false;
  }

  void output(const double* dryL, const double* dryR, double* outL, double* outR, int n) {
    const double* wl = wet[0].data();
    const double* wr = wet[1].data();
    // Freeze reads at a whole-sample distance, so a held loop is copied without the smoothing that
    // repeated interpolation would add.
    const int32_t holdL = static_cast<int32_t>(roundHalfUp(delayTarget[0]));
    const int32_t holdR = static_cast<int32_t>(roundHalfUp(delayTarget[1]));
    for (int i = 0; i < n; ++i) {
      const double m = mix.next();
      const double fb = feedback.advance();
      const double x = cross.advance();
      const double dk = duck.advance();
      const double wd = width.advance();
      const double fz = freeze.advance();
      const double e = std::max(std::fabs(dryL[i]), std::fabs(dryR[i]));
      // With feedback 0.4 and cross 0.25 the left line gets 0.3 of the left echo and 0.1 of the
      // right. Flushing lets a decaying tail end at exact zero.
      const double fbL = flushTiny(fb * ((1 - x) * wl[i] + x * wr[i]));
      const double fbR = flushTiny(fb * ((1 - x) * wr[i] + x * wl[i]));
      double inL = fbL + dryL[i];
      double inR = fbR + dryR[i];
      // The mono sum enters the left line alone, and the right line is fed by the left echo, so
      // repeats alternate between the sides.
      if (mode == 1) {
        inL = fbL + (dryL[i] + dryR[i]) / 2;
        inR = fbR;
      }
      // At fz = 1 the input and the feedback are replaced by the sample from one delay time ago,
      // which repeats the line's content at unchanged level; values between crossfade.
      if (fz > 0 || freeze.target > 0) {
        inL += fz * (lines[0].tap(holdL) - inL);
        inR += fz * (lines[1].tap(holdR) - inR);
      }
      lines[0].write(inL);
      lines[1].write(inR);
      raisePeak(blockPeak, std::max(std::fabs(inL), std::fabs(inR)));
      envelope = e + (envelope - e) * (e > envelope ? envAttack : envRelease);
      // The reduction is complete at an envelope of 0.2. An envelope of 0.1 with duck at 0.5 gives
      // a gain of 0.75.
      const double k = 1 - std::min(5 * envelope, 1.0) * dk;
      const double mid = (wl[i] + wr[i]) * k / 2;
      const double side = (wl[i] - wr[i]) * k / 2 * wd;
      double wetGain = m;
      double dryGain = 1 - m;
      if (engineClass != 1) {
        // Dividing by the larger share holds the louder signal at full level: a mix of 0.3 gives
        // dry 1 and wet about 0.43. The divisor is at least 0.5.
        const double q = std::max(m, 1 - m);
        wetGain = m / q;
        dryGain = (1 - m) / q;
      }
      outL[i] = wetGain * (mid + side) + dryGain * dryL[i];
      outR[i] = wetGain * (mid - side) + dryGain * dryR[i];
    }
  }

  // Silent long enough, nothing gliding, the filters at rest.
  bool quiet() const {
    // The silence count alone is not enough, because a glide or filter still moving would be
    // frozen by the idle skip.
    if (silentCount < idleThreshold || mix.count != 0 || depthCount != 0 || drive.count != 0) return false;
    if (!cuts.settled()) return false;
    for (const Smoothed* s : {&feedback, &cross, &duck, &width, &diffuse, &freeze, &rev, &pitchAmount}) {
      if (s->count != 0) return false;
    }
    for (const RampedSection* s : {&tone[0], &tone[1]}) {
      if (s->count != 0 || !s->section.quiet()) return false;
    }
    return true;
  }

  void clearFilterStates() {
    cuts.clear();
    for (RampedSection& s : tone) s.section.clear();
  }

  // After non-finite output: silent lines, every glide at its end.
  void reset() {
    for (int c = 0; c < 2; ++c) {
      lines[c].clear();
      for (DelayLine& d : diffusers[c]) d.clear();
    }
    clearFilterStates();
    if (fourTimes) clearOversampling();
    envelope = 0;
    // The delay glide ends too, as the cleared lines hold nothing that a jump could disturb.
    for (int c = 0; c < 2; ++c) glided[c] = rampValue[c] = delayTarget[c];
    delayCount = 0;
    endGlides();
    if (style == 2) updateToneFilters(true);
    // Runs after endGlides, since headroom counts the larger of current and target depth and would
    // still include the abandoned one.
    chooseOversampling();
    if (rev.target == 0) reverseSetUp = false;
    silentCount = 0;
    blockPeak = 0;
  }

  double rate = 48000;

  int engineClass = 1;
  int mode = 0;
  int style = 1;
  bool firstRead = true;

  DelayLine lines[2];
  int64_t idleThreshold = 0;
  int64_t silentCount = 0;

  // Cut and tone filters.
  CutFilters cuts;
  RampedSection tone[2];
  double toneFrequency[2] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};

  // Saturation.
  LoopSaturator saturators[2];
  // fourTimes is also true while eightTimes is, so testing it alone asks whether any oversampling
  // runs.
  bool fourTimes = false, eightTimes = false;
  int eightLatency = 94;
  double satAmount = 0;
  // Rests at 1, the drive that a saturation amount of 0 gives.
  Smoothed drive{1, 1, 0, 0};
  double headroom = 0;

  // Diffuser.
  DelayLine diffusers[2][3];
  int diffuserDelay[2][3] = {};
  int diffuserLatency[2] = {};

  // Delay times.
  double glided[2] = {}, delayTarget[2] = {}, rampValue[2] = {}, rampStep[2] = {};
  int delayCount = 0;
  double glide = 0, glideSlow = 0, glideFast = 0;

  // Modulation.
  DepthSet fresh, depthTarget, depth, depthStep;
  int depthCount = 0;
  double wowPhase = 0, flutterPhase = 0, slowPhase = 0, chorusPhase = 0;
  double wowIncrement = 0, flutterIncrement = 0, slowIncrement = 0, chorusIncrement = 0;

  // Loop and output glides.
  Smoothed feedback, cross, duck, width, diffuse, freeze, rev, pitchAmount;
  LateRamp mix;
  double envelope = 0, envAttack = 0, envRelease = 0;

  // Voices.
  EchoPitchSettings pitch;
  EchoPitchVoice pitchVoices[2];
  EchoReverseVoice reverse[2];
  bool reverseSetUp = false;

  // One sub-block's work.
  std::array<double, kBlock> readDelay[2]{}, wet[2]{};
  std::array<double, kBlock> diffuseAt{}, reverseAt{}, pitchAt{};
};

}  // namespace

// If the allocation throws, made keeps what it held before.
void makeEcho(std::unique_ptr<Processor>& made) { made = std::make_unique<Echo>(); }

}  // namespace zent::dsp
