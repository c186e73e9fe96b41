// Loudness meter: programme loudness as ITU-R BS.1770 defines it (K-weighted,
// gated integrated loudness), plus the loudness range, the loudest momentary
// (400 ms) and short-term (3 s) loudness, the sample peak and the true peak.
//
// Loudness of a mean-square power p is L(p) = 10*log10(p) - 0.691, minus
// infinity when p <= 0. A figure that does not exist is minus infinity (range:
// 0); the report carries no flags.
//
// Audio is measured in 100 ms blocks of c = floor(0.1 * rate + 0.5) frames,
// each split into 100 sub-blocks. One filtering pass per channel yields the
// block powers (for gating and range) and the sub-block sums (for sliding the
// momentary and short-term windows at 1 ms steps). A trailing partial block
// counts only for its complete sub-blocks. Channel weights go by speaker, as
// ITU-R BS.1770-4 gives them: channel k of the file is the k-th speaker of
// the channel mask (a 7.1 or 7.1.4 record holds its side pair before its back
// pair, audio.h); the low-frequency speaker weighs 0, the surround pair 1.41
// (the side pair, or the back pair of a layout with no side speaker, such as
// 0x37 or 0x3F), every other speaker 1, and channels past the mask's speakers
// 1. Audio with mask 0 is L R C Ls Rs for 5 channels and L R C LFE Ls Rs for
// 6; any other count with mask 0 weighs each channel 1. Peaks count every
// channel.
//
// Below 44100 Hz the K-weighting is not designed at the audio's own rate: its
// shelf needs at least 3364 Hz, and designed there it weighs 2 to 3 kHz more
// than the 48 kHz weighting does (0.5 dB at 8000 Hz, 0.08 at 22050 Hz, 0.03
// at 32000 Hz). The loudness figures and block powers are those of the audio
// converted to 48 kHz by the engine's rate converter; the peaks stay the
// samples' own. From 44100 Hz the audio is weighted as it is (0.005 dB from
// the 48 kHz weighting at 44100 Hz).
//
// Every function is pure: no shared state, any number of calls on any threads.
// They allocate and are not meant for the audio thread. Non-finite samples are
// measured as 0; countNonFinite tells a caller that there were any.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "shared/audio/audio.h"

namespace zent::engine {

// A default report is the absent one.
struct LoudnessReport {
  double integrated = -std::numeric_limits<double>::infinity();    // LUFS, gated integrated loudness
  double momentaryMax = -std::numeric_limits<double>::infinity();  // LUFS, loudest 400 ms window
  double shortTermMax = -std::numeric_limits<double>::infinity();  // LUFS, loudest 3 s window
  double range = 0.0;                                              // LU, loudness range
  double samplePeak = -std::numeric_limits<double>::infinity();    // dBFS
  double truePeak = -std::numeric_limits<double>::infinity();      // dBTP, never below the sample peak
};

// The report of audio that cannot be measured: minus infinity everywhere but
// range, which is 0.
LoudnessReport absentLoudness();

// The meter behind a report's truePeak: the 4x meter of true_peak.h, which
// every measurement but a delivery's uses, or the 8x meter of
// fine_true_peak.h, which deliveries are held to.
enum class TruePeakMeter { kStandard, kFine };

// Measures a record. Never fails: no channels, a rate below 5 Hz (no whole
// frame per block) give the absent report. When blockPowers is given it is
// emptied first and then receives the power of every whole 100 ms block (the
// weighted sum over channels of mean squares; below 44100 Hz the blocks of the
// audio at 48 kHz), for integratedAfterGain.
// Channels shorter than the first are measured as if padded with zeros. A
// record whose measurement cannot get the memory it needs (only rates of a few
// hertz need more than the record itself) gives the absent report as well.
LoudnessReport measureLoudness(const Audio& audio, std::vector<double>* blockPowers,
                               TruePeakMeter meter = TruePeakMeter::kStandard);

// Measures a WAV file image (RIFF, RF64 or BW64; integer, float, A-law or
// mu-law samples) in place, with the weights of the file's channel order (a
// 7.1 or 7.1.4 file holds its back pair before its side pair), so that it
// reads as measureLoudness reads the record the file was written from. On a
// false result error holds the WAV reader's sentence (or "not enough memory to
// measure the loudness") and report is unchanged.
bool measureWavLoudness(const std::vector<char>& bytes, LoudnessReport& report, std::string& error,
                        TruePeakMeter meter = TruePeakMeter::kStandard);
// The same over `size` bytes at `data`, read where they lie.
bool measureWavLoudness(const uint8_t* data, size_t size, LoudnessReport& report, std::string& error,
                        TruePeakMeter meter = TruePeakMeter::kStandard);

// Integrated loudness of block powers: 400 ms windows at 100 ms steps, gated
// at -70 LUFS and 10 LU below their mean. Minus infinity when nothing passes.
double integratedFromBlocks(const std::vector<double>& blockPowers);

// The integrated loudness the same audio would have after a gain in dB,
// without measuring again. blockPowers is not changed.
double integratedAfterGain(const std::vector<double>& blockPowers, double gainDb);

// The powers of [first, last) that pass the absolute gate (p > 0 and
// L(p) > -70) and then the relative gate (L(p) above the loudness of the mean
// of those kept plus relativeGate, in LU), in order. Empty when none pass.
std::vector<double> gatePowers(const double* first, const double* last, double relativeGate);

// Finite samples over all channels whose magnitude is above 1.0.
int64_t countOvers(const Audio& audio);

// Infinite or NaN samples over all channels.
int64_t countNonFinite(const Audio& audio);

}  // namespace zent::engine
