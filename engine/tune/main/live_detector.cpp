/*
 * Turns a stream of mid samples into one pitch record per 32 decimated samples. step() filters and
 * decimates into a ring, then calls analyseBlock, which copies out a window, finds candidate lags
 * with findPeaks, lets choosePeak settle on one and updates voicing, level, onset, noise floor and
 * class. The choices lean on shared memory of earlier blocks, chiefly lastLag, lastVoicedBlock and
 * voicedState, so blocks must be analysed in order. learnVoiceType runs last and may change the
 * lag limits for the next block. allocate() must come before the other calls, and setRange() must
 * supply the window before samples arrive.
 */
#include "engine/tune/main/live_detector.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"
#include "engine/tune/kernel/latency.h"
#include "engine/tune/kernel/tables.h"
#include "engine/tune/main/mark_history.h"
#include "engine/tune/main/ring_reads.h"
#include "engine/tune/processor/nsdf_peaks.h"

namespace zent::tune::main {

// An RMS of 0.001, or 60 dB below an amplitude of 1.
const double tuneSilenceRms = maths::powEs(10, -3);
const double tuneSemitone = maths::powEs(2, 1.0 / 12);
// About 0.251, so a level 12 dB below the reference.
const double tuneQuietRatio = maths::powEs(10, -0.6);
const double tuneRateStep = maths::powEs(1.6304347826086958, 1.0 / 7);
// About 3.244. Five steps of tuneRateStep up from here give 4.6, and twelve give 7.5.
const double tuneRateLow = 4.6 / maths::powEs(tuneRateStep, 5);

namespace {

constexpr double kPi = 3.141592653589793;

// The index is a running block number, not a slot, and may be negative: with 512 slots, -1 lands
// in slot 511. size must be the ring's length and a power of two, because ringSlot masks with size
// - 1.
template <typename T>
T& at(std::vector<T>& ring, double index, int size) {
  return ring[ringSlot(index, size)];
}

}  // namespace

// Mirrors allocate() term by term: the decimated ring, two full and two half-spectrum FFT buffers,
// two lag buffers, five double rings, two byte rings and the note history. A buffer added there
// must be added here as well.
size_t LiveDetector::bytesFor(const TuneGeometry& g) {
  const auto size = [](double n) { return static_cast<size_t>(n); };
  const size_t fft = size(g.fftSizeMax);
  size_t bytes = (size(g.decimatedRingSize) + 2 * fft + 2 * (fft / 2 + 1) + 2 * size(g.lagBufferLength) +
                  5 * static_cast<size_t>(kBlockSlots)) *
                     sizeof(double) +
                 2 * static_cast<size_t>(kBlockSlots) + kNoteHistory * sizeof(float);
  // Runs through the same plan sizes as allocate(): a maximum of 1024 gives three plans, 256, 512
  // and 1024.
  for (int n = 256; n <= g.fftSizeMax; n *= 2) {
    bytes += sizeof(dsp::RealFft) + dsp::RealFft::bytesFor(n) + sizeof(std::unique_ptr<dsp::RealFft>);
  }
  return bytes;
}

void LiveDetector::allocate(const TuneGeometry& g) {
  geometry = g;
  for (int k = 0; k < 2; ++k) antiAlias[k] = tuneLowpass(g.antiAliasCorner, g.rate, kButterworth4[k]);
  const auto size = [](double n) { return static_cast<std::size_t>(n); };
  decimatedRing.assign(size(geometry.decimatedRingSize), 0.0);
  // Size minus one works as an index mask only for a power of two, so the geometry must supply
  // such a size.
  decimatedRingMask = static_cast<unsigned>(geometry.decimatedRingSize) - 1;
  fftInput.assign(size(geometry.fftSizeMax), 0.0);
  fftOutput.assign(size(geometry.fftSizeMax), 0.0);
  fftRe.assign(size(geometry.fftSizeMax / 2 + 1), 0.0);
  fftIm.assign(size(geometry.fftSizeMax / 2 + 1), 0.0);
  lagBufA.assign(size(geometry.lagBufferLength), 0.0);
  lagBufB.assign(size(geometry.lagBufferLength), 0.0);
  // Cleared before the plans it points into are destroyed, so a throw further down cannot leave it
  // dangling.
  activeFft = nullptr;
  while (!ffts.empty()) ffts.pop_back();
  for (int n = 256; n <= geometry.fftSizeMax; n *= 2) {
    ffts.push_back(std::make_unique<dsp::RealFft>(n));
    if (ffts.back()->size() != n) throw std::bad_alloc();
  }
  if (!ffts.empty()) activeFft = ffts.front().get();
  for (auto* ring : {&blockTag, &blockPeriod, &blockClarity, &blockPower, &blockEnergy}) ring->assign(kBlockSlots, 0.0);
  blockVoiced.assign(kBlockSlots, 0);
  blockClass.assign(kBlockSlots, 0);
  noteHistory.assign(kNoteHistory, 0.0f);
  // Must follow the sizing, since reset() fills the rings at their current length and puts in
  // starting values other than zero.
  reset();
}

void LiveDetector::reset() {
  // Block numbers start at 1, so a tag of -1 marks an unused slot. The period, clarity and voiced
  // rings keep their old contents; readBlockRecord ignores them because the tags no longer match.
  std::fill(blockTag.begin(), blockTag.end(), -1.0);
  std::fill(blockPower.begin(), blockPower.end(), 0.0);
  std::fill(blockEnergy.begin(), blockEnergy.end(), 1e-20);
  std::fill(blockClass.begin(), blockClass.end(), 0);
  std::fill(decimatedRing.begin(), decimatedRing.end(), 0.0);
  std::fill(noteHistory.begin(), noteHistory.end(), 0.0f);
  std::fill(std::begin(antiAliasState), std::end(antiAliasState), 0.0);
  hopPhase = blockPhase = decimatedCount = blockCount = 0;
  std::fill(std::begin(peakLag), std::end(peakLag), 0.0);
  std::fill(std::begin(peakValue), std::end(peakValue), 0.0);
  peakCount = 0;
  lastLag = lastVoicedBlock = octaveHold = voicedRun = unvoicedRun = voicedState = levelPeak = 0;
  // Unfilled floor slots hold 1, a high power, so that quieter measured windows win the minimum in
  // trackFloor.
  std::fill(std::begin(floorSlots), std::end(floorSlots), 1.0);
  floorSmoothed = 0;
  floorWindowMin = 1;
  // A negative count means no floor block has been seen; trackFloor then seeds itself from the
  // first one.
  floorWindowCount = -1;
  floorSlot = 0;
  noiseFloor = 1;
  // Starts as if the quiet run were already complete, so the first unpitched block can feed the
  // noise floor.
  quietRun = geometry.quietBlocksNeeded;
  lastOnsetBlock = -1e9;
  lastOnsetTime = -1e15;
  autoClass = 5;
  autoWide = 1;
  autoBlocks = autoHold = autoLoud = autoPitched = autoLag = 0;
  noteHistoryHead = noteHistoryCount = 0;
  std::fill(std::begin(histogram), std::end(histogram), 0.0);
  queryTime = blockReady = blockDueTime = queryVoiced = queryPeriod = queryClarity = queryClass = 0;
}

// Needs the plans made by allocate(). The plan index is held inside the list: with four plans, an
// index of 9 picks the last and a negative one the first.
void LiveDetector::setRange(const TuneSettings& s) {
  maxLag = s.maxLag;
  minLag = s.minLag;
  analysisWindow = s.analysisWindow;
  fftSize = s.fftSize;
  const auto index = static_cast<std::size_t>(std::max(s.activeFftIndex, 0.0));
  activeFft = ffts.empty() ? nullptr : ffts[std::min(index, ffts.size() - 1)].get();
}

double LiveDetector::readBlockRecord() {
  const double c = roundHalfUp(
      ((queryTime + 1 + geometry.antiAliasDelay) / geometry.decimation + analysisWindow / 2 - 0.5) / 32 - 1);
  double block = c;
  if (blockCount < c) {
    // The wanted block is not finished yet, so the newest finished one stands in for it and
    // blockReady tells the caller that the answer is provisional.
    blockReady = 0;
    blockDueTime = geometry.decimation * 32 * (c + 1);
    block = blockCount;
  } else {
    blockReady = 1;
  }
  const std::size_t s = ringSlot(block, kBlockSlots);
  // A slot is reused after 512 blocks, so the tag must match the block number exactly. The sign
  // test is needed as well: block -1 would otherwise match the -1 tag of an unused slot. A miss
  // reads as unvoiced, with class 0.
  if (!(block >= 0) || blockTag[s] != block) {
    queryClass = queryVoiced = queryPeriod = queryClarity = 0;
    return 0;
  }
  queryClass = blockClass[s];
  queryVoiced = blockVoiced[s];
  queryPeriod = blockPeriod[s];
  queryClarity = blockClarity[s];
  return queryClass;
}

void LiveDetector::step(double mid, double inputClock, const double* midRing, unsigned midMask) {
  double y = mid;
  for (int k = 0; k < 2; ++k) {
    double* s = antiAliasState + 2 * k;
    y = runSection(antiAlias[k], s, y);
    flushSection(s);
  }
  hopPhase += 1;
  // The filter above has to see every input sample to keep its state continuous; only its output
  // is thinned. With a decimation of 4, a block completes every 128 input samples.
  if (hopPhase < geometry.decimation) return;
  hopPhase = 0;
  // Without decimation nothing can alias, so the unfiltered sample is stored.
  decimatedRing[ringIndex(decimatedCount, decimatedRingMask)] = geometry.decimation > 1 ? y : mid;
  decimatedCount += 1;
  blockPhase += 1;
  if (blockPhase < 32) return;
  blockPhase = 0;
  blockCount += 1;
  const double w = blockCount;
  at(blockTag, w, kBlockSlots) = w;
  analyseBlock(w, inputClock, midRing, midMask);
}

// Expects the current window in fftInput and a non-null activeFft, both of which analyseBlock sees
// to. The candidates stay in peakLag and peakValue for choosePeak.
bool LiveDetector::findPeaks(double& tc) {
  const NsdfBuffers buffers{fftInput.data(),  fftRe.data(),   fftIm.data(),
                            fftOutput.data(), lagBufA.data(), lagBufB.data()};
  peakCount = nsdfPeaks(*activeFft, static_cast<int>(analysisWindow), minLag, maxLag, buffers, peakLag, peakValue,
                        kMaxPeaks, tc);
  return peakCount > 0;
}

// Starts from the first peak that reaches 88% of tc, then corrects octave errors in two stages. If
// no peak qualifies, te and td keep the caller's zeros and the block counts as unpitched.
void LiveDetector::choosePeak(double w, double tc, double& te, double& td) {
  int chosen = 0;
  while (chosen < peakCount && !(peakValue[chosen] >= 0.88 * tc)) ++chosen;
  if (chosen == peakCount) return;
  const double prev = lastLag;
  const bool recent = prev > 0 && w - lastVoicedBlock <= 8;

  // Looks for a stronger peak at about twice the lag, an octave lower. Two passes allow two
  // octaves, such as lag 100 to 200 to 400.
  if (engine20Plus == 1 && trackMode == 1) {
    for (int pass = 0; pass < 2; ++pass) {
      const double lag = peakLag[chosen], value = peakValue[chosen];
      int down = -1;
      for (int c = 0; c < peakCount; ++c) {
        const double ratio = peakLag[c] / lag;
        if (ratio > 1.94 && ratio < 2.06 && (down < 0 || peakValue[c] > peakValue[down])) down = c;
      }
      if (down < 0) continue;
      const double v2 = peakValue[down], gain = v2 - value;
      bool strict, loose;
      // The gain needed scales with how far the longer lag's value falls short of 1. At 0.96 the
      // shortfall is 0.04: leaving a lag that matches the previous one takes a gain above 0.12, an
      // ordinary move 0.04, and a return to the previous lag 0.02.
      if (recent && lag > 0.94 * prev && lag < 1.06 * prev) {
        strict = loose = gain > 3 * (1 - v2);
      } else {
        strict = gain > 1 - v2;
        loose = gain > 0.5 * (1 - v2);
      }
      const double lag2 = peakLag[down];
      bool holds;
      double margin;
      if (recent && lag2 > 0.94 * prev && lag2 < 1.06 * prev) {
        holds = loose;
        margin = 0;
      } else {
        holds = strict;
        // Above 1000 Hz a far smaller extra gain is enough.
        margin = geometry.analysisRate / lag > 1000 ? 0.002 : 0.02;
      }
      if (holds && gain > margin) chosen = down;
    }
  }

  if (recent) {
    // Folds the ratio so that jumps up and down are tested alike. With a previous lag of 100, a
    // choice of 205 gives 2.05, close enough to 2 to count as an octave jump; the strongest good
    // peak between 88 and 112 is then preferred.
    double u = peakLag[chosen] / prev;
    if (u < 1) u = 1 / u;
    const double n = roundHalfUp(u);
    int near = -1;
    if (n >= 2 && n <= 4 && u / n > 0.92 && u / n < 1.08) {
      for (int c = 0; c < peakCount; ++c) {
        const double ratio = peakLag[c] / prev;
        if (peakValue[c] >= 0.75 * tc && ratio >= 0.88 && ratio <= 1.12 &&
            (near < 0 || peakValue[c] > peakValue[near])) {
          near = c;
        }
      }
    }
    // The old octave is held for at most three blocks running. The fourth accepts the jump, so a
    // real leap gets through.
    if (near >= 0 && octaveHold < 3) {
      octaveHold += 1;
      chosen = near;
    } else {
      octaveHold = 0;
    }
  }
  te = peakLag[chosen];
  td = peakValue[chosen];
}

void LiveDetector::analyseBlock(double w, double inputClock, const double* midRing, unsigned midMask) {
  const int n = static_cast<int>(analysisWindow);
  double squares = 0;
  for (int j = 0; j < n; ++j) {
    // Before the ring has filled, the index goes negative and wraps onto the zeros written by
    // reset().
    const double v =
        decimatedRing[static_cast<std::size_t>(static_cast<int64_t>(decimatedCount - n + j) & decimatedRingMask)];
    fftInput[static_cast<std::size_t>(j)] = v;
    squares += v * v;
  }
  const double rms = n > 0 ? std::sqrt(squares / n) : 0;

  double te = 0, td = 0, tc = 0;
  // A block below the silence level skips the search, leaving clarity at 0.
  if (rms >= tuneSilenceRms && activeFft != nullptr && findPeaks(tc)) choosePeak(w, tc, te, td);
  const bool pitched = te > 0 && td >= clarityThreshold;

  // Voicing with hysteresis.
  double k = lowVoiceUntracked;
  if (engine11Plus == 1) {
    const bool gated = voiceType == 5 && autoClass != 2 && step2 == 0;
    k *= gated ? (midiOn == 1 ? 1 : 0) : 1;
  }
  // Turning on can demand more clarity than staying on: with a threshold of 0.675, k = 0 asks for
  // 0.775 and k = 1 for 0.675.
  const bool turnOn = td >= clarityThreshold + 0.1 * (1 - k);
  bool voiced;
  double lag = 0;
  if (pitched) {
    voicedRun = std::min(voicedRun + 1, 8.0);
    unvoicedRun = 0;
    lastLag = te;
    lastVoicedBlock = w;
    // Takes two pitched blocks in a row to start voicing and, below, two unpitched ones to end it.
    // A single dropout therefore stays voiced and reports lastLag.
    if (voicedState == 0 && turnOn && voicedRun >= 2) voicedState = 1;
    voiced = voicedState == 1;
    lag = te;
  } else {
    unvoicedRun = std::min(unvoicedRun + 1, 8.0);
    voicedRun = 0;
    if (voicedState == 1 && unvoicedRun >= 2) voicedState = 0;
    voiced = voicedState == 1;
    lag = lastLag;
  }
  const std::size_t s = ringSlot(w, kBlockSlots);
  blockVoiced[s] = voiced ? 1 : 0;
  // Lags are in decimated samples, records in input samples: lag 100 at a decimation of 4 is
  // stored as 400.
  blockPeriod[s] = voiced ? lag * geometry.decimation : 0;
  blockClarity[s] = td;

  // Level and spread of the full-rate mid signal over the block.
  const double span = 32 * geometry.decimation;
  double d = 0, e = 0;
  double before = midRing[ringIndex(inputClock - span - 1, midMask)];
  for (double t = inputClock - span; t < inputClock; t += 1) {
    const double x = midRing[ringIndex(t, midMask)];
    d += (x - before) * (x - before);
    e += x * x;
    before = x;
  }
  const double power = e / span;
  // For a sine, d / e is 4 sin²(pi f / rate), so the arcsine recovers its frequency. At a quarter
  // of the rate d / e is 2, the arcsine is pi / 4 and the result is rate / 4. The cap keeps the
  // argument valid when the sample before the block pushes d above 4e.
  const double crossing = e > 0 ? geometry.rate / kPi * maths::asin(std::sqrt(std::min(1.0, d / (4 * e)))) : 0;
  levelPeak = voiced && levelPeak * geometry.blockDecay1s < rms ? rms : levelPeak * geometry.blockDecay1s;

  if (onsetEnabled == 1) {
    blockPower[s] = power;
    // A block is 32 decimated samples, so lastLag / 16 blocks span two periods; averaging over
    // them smooths out the ripple within a period.
    const double a = std::max(geometry.blockFrames4ms, std::min(geometry.blockFrames16ms, roundHalfUp(lastLag / 16)));
    double sum = 0;
    for (double j = 0; j < a; j += 1) sum += at(blockPower, w - j, kBlockSlots);
    const double current = sum / a + 1e-20;
    blockEnergy[s] = current;
    double low = current, lowBlock = w;
    for (double j = 1; j <= geometry.blockFrames40ms; j += 1) {
      const double v = at(blockEnergy, w - j, kBlockSlots);
      if (v < low) {
        low = v;
        lowBlock = w - j;
      }
    }
    double high = 0;
    for (double j = 1; j <= geometry.blockFrames150ms; j += 1)
      high = std::max(high, at(blockEnergy, lowBlock - j, kBlockSlots));
    // An onset is a dip between two loud stretches: energy must have stood at 10 times the low
    // before it and be back to 6.31 times now. A first sound after reset() does not count, as
    // nothing loud precedes the low.
    if (current >= 6.31 * low && voicedState == 1 && current >= 1e-6 && high >= 10 * low &&
        w - lastOnsetBlock >= geometry.blockFrames100ms) {
      lastOnsetBlock = w;
      lastOnsetTime = inputClock;
    }
  }

  // Noise floor and class.
  quietRun = (pitched || voiced) ? 0 : std::min(quietRun + 1, geometry.quietBlocksNeeded);
  if (quietRun == geometry.quietBlocksNeeded) trackFloor(power);
  bool active;
  if (engine >= 3) {
    // Compares powers: a floor of 1e-7 makes a block active from 1e-6. The running window minimum
    // serves until noiseFloor has a finished window.
    const double threshold = floorWindowCount < 0 ? 0 : 10 * std::min(noiseFloor, floorWindowMin);
    active = power >= threshold && power >= 1e-8;
  } else {
    active = rms >= tuneSilenceRms;
  }
  uint8_t cls = 0;
  if (!voiced && active) {
    if (crossing >= 3500) {
      cls = 1;
    } else if (rms <= levelPeak * tuneQuietRatio) {
      cls = 2;
    } else {
      cls = 3;
    }
  }
  blockClass[s] = cls;

  if (voiceType == 5) learnVoiceType(rms, voiced, voiced ? lag : 0);
}

// Follows the smallest smoothed power over eight finished windows. A brief noise cannot raise the
// floor, and a lasting rise shows once the older, lower windows have been overwritten.
void LiveDetector::trackFloor(double power) {
  if (floorWindowCount < 0) {
    floorSmoothed = floorWindowMin = power;
    floorWindowCount = 0;
    return;
  }
  floorSmoothed += (power - floorSmoothed) * geometry.blockCoef30ms;
  if (std::fabs(floorSmoothed) < 1e-30) floorSmoothed = 0;
  const double low = std::min(floorSmoothed, floorWindowMin);
  if (floorWindowCount + 1 >= geometry.floorWindowBlocks) {
    const int slot = static_cast<int>(floorSlot);
    floorSlots[slot] = low;
    floorSlot = (slot + 1) % 8;
    noiseFloor = *std::min_element(std::begin(floorSlots), std::end(floorSlots));
    // Restarts from the present level rather than the old minimum, otherwise the floor could never
    // rise.
    floorWindowMin = floorSmoothed;
    floorWindowCount = 0;
  } else {
    floorWindowMin = low;
    floorWindowCount += 1;
  }
}

void LiveDetector::learnVoiceType(double rms, bool voiced, double lag) {
  autoLag = lag;
  autoBlocks += 1;
  autoHold += 1;
  if (rms >= tuneSilenceRms) autoLoud += 1;
  if (voiced && lag > 0) {
    autoPitched += 1;
    // Stored as a note number with 440 Hz at 69, so 220 Hz gives 57.
    noteHistory[static_cast<std::size_t>(noteHistoryHead)] =
        static_cast<float>(69 + 12 * maths::log2(geometry.analysisRate / lag / 440));
    noteHistoryHead = std::fmod(noteHistoryHead + 1, kNoteHistory);
    noteHistoryCount = std::min(noteHistoryCount + 1, static_cast<double>(kNoteHistory));
  }
  if (autoBlocks < 128) return;
  // More than half the loud blocks lack a pitch: 100 loud with 40 pitched is wide, since 50
  // exceeds 40.
  const bool wide = autoLoud >= 32 && autoLoud / 2 > autoPitched;
  autoBlocks = autoLoud = autoPitched = 0;
  const double c = autoClass;
  double next = c;
  if (noteHistoryCount >= 375) {
    std::fill(std::begin(histogram), std::end(histogram), 0.0);
    for (int i = 0; i < static_cast<int>(noteHistoryCount); ++i) {
      // Bin 0 is note 33 (55 Hz) and bin 63 is note 96; notes outside are counted in the end bins.
      // The 10% and 90% points below ignore stray notes at either extreme.
      const double bin = std::clamp(roundHalfUp(noteHistory[static_cast<std::size_t>(i)]) - 33, 0.0, 63.0);
      histogram[static_cast<int>(bin)] += 1;
    }
    int lo = -1, hi = -1;
    double cumulative = 0;
    for (int b = 0; b < 64; ++b) {
      cumulative += histogram[b];
      if (lo < 0 && cumulative >= 0.1 * noteHistoryCount) lo = b;
      if (hi < 0 && cumulative >= 0.9 * noteHistoryCount) hi = b;
    }
    const double fLo = 440 * maths::powEs(2, (lo + 33 - 69) / 12.0);
    const double fHi = 440 * maths::powEs(2, (hi + 33 - 69) / 12.0);
    const double s = tuneSemitone;
    // The limits shift by a semitone in favour of the current class to prevent flapping: class 2
    // is entered below about 103.8 Hz but left only from about 116.5 Hz.
    if (fLo < (c == 2 ? 110 * s : 110 / s)) {
      next = fHi > 600 / s ? 1 : 2;
    } else {
      next = fLo >= (c == 0 ? 175 / s : 175 * s) ? 0 : 1;
      if (next == 1 && fHi > 1000 / s) next = 0;
    }
  }
  // The first decision applies at once. Later ones wait for 750 blocks, which is 768 in practice
  // because checks come every 128.
  if (next != c && (c == 5 || autoHold >= 750)) {
    autoClass = next;
    autoHold = 0;
  }
  int row;
  if (wide) {
    autoWide = 1;
    row = 5;
  } else {
    autoWide = autoClass == 5 ? 1 : 0;
    row = static_cast<int>(autoClass);
  }
  const VoiceType& range = voiceTypes[static_cast<std::size_t>(row)];
  const double newMax = std::ceil(geometry.analysisRate / range.low) + 2;
  const double newMin = std::max(2.0, std::floor(geometry.analysisRate / range.high) - 1);
  // While a note sounds, the new limits are taken only if they still contain its lag; otherwise
  // the note would be lost. The next check tries again.
  if (voicedState == 0 || (lastLag >= newMin && lastLag <= newMax)) {
    maxLag = newMax;
    minLag = newMin;
  }
}

}  // namespace zent::tune::main
