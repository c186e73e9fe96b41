// The "repair" job's signal processing: noise profiles, spectral noise
// reduction, mains hum detection, hum frequency tracking and tracked hum
// notches.
//
// Its handler is engine/jobs/kinds/repair.cpp. Its mode "hum" reports the
// mains hum of the input's mono mix, "profile" a noise profile of its
// channels (after hum removal when asked), and "clean" (the default) removes
// hum with notches that follow its drift, then broadband noise with a
// spectral gate against a given or learned profile.
//
// Everything runs on the calling thread in double precision with the radix-2
// Fft, periodicHann and the maths facade, in one fixed order of operations,
// so a job gives the same bits on every run and machine. Samples may be NaN
// or infinite: every sort, selection and median orders NaN after +infinity
// (nanLastLess), and no NaN is ever converted to an integer; such input gives
// NaN results where it reaches, never undefined behaviour.
//
// Failures: only memory exhaustion, which these functions throw as
// std::bad_alloc for the handler to turn into its sentence. Not for the audio
// thread: every function allocates.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/foundations/maths/nan_order.h"

namespace zent::engine::jobs {

using maths::nanLastLess;

// The settings that the hum plan reads.
struct RepairOptions {
  bool noise = true;
  double reduction = 12;    // dB
  double sensitivity = 0;   // dB
  bool hum = false;
  double humFrequency = 0;  // Hz; 0: find it
  int32_t humHarmonics = 8;
  double humWidth = 1;      // Hz, notch bandwidth at the fundamental
};

// ---- Noise profile (repair_profile.cpp) ----

// Analysis frame of the profile and the gate: 2048 samples up to 70000 Hz,
// 4096 above; B = N/2 + 1 bins, hop N/4.
int32_t repairFrameSize(double rate);

struct NoiseProfile {
  std::vector<double> profile;  // B powers, |FFT of the Hann-windowed frame|^2
  bool pauses = false;          // learned from flat pauses (or declared noise)
};

// The mean power spectrum of the channels' noise. With `learn` every whole
// frame of the recording counts; otherwise frames are chosen among the
// recording's quietest groups, preferring groups whose speech bands are flat.
// No channel, no frame or nothing selected gives B zeros.
NoiseProfile learnNoiseProfile(const std::vector<std::vector<double>>& channels, bool learn, double rate);

// Marks in `selected` (one byte per frame, zero on entry) the quietest
// groups of `groupSize` frames, all frames valid, enough to make
// max(16, ceil(T/10)) frames (T the frames of usable groups) or all of
// them; with `flat` (one flag per group, or null) only flat groups count and
// groups louder than the median of the taken ones by 6 dB are dropped when
// three or more were taken. Returns the number of frames marked.
int64_t selectPauses(const std::vector<uint8_t>& valid, const std::vector<double>& loudness, int32_t groupSize,
                     const std::vector<uint8_t>* flat, std::vector<uint8_t>& selected);

// ---- Spectral noise reduction (repair_noise.cpp) ----

// The median of values[first..last] (mean of the two middle ones for an
// even count), 0 when last < first.
double medianOf(const double* values, int32_t first, int32_t last);

// The reduction of each bin in dB: `reduction`, deepened to at most 60 dB on
// the five bins around each tonal line of the profile (a local peak at least
// 9 dB above the larger median of its two side windows).
std::vector<double> binReductions(const std::vector<double>& profile, double reduction);

// A decision-directed Wiener gate of the channels against the profile (B
// values), with a gain floor of -reduction dB (deeper on tonal lines) and
// thresholds raised by `sensitivity` dB, in place. All channels share one
// gain per bin and frame. Reports 0.1 + 0.85 * done every 256 frames through
// `progress`. A zero profile passes the input through (within rounding).
// Besides the channels it holds only a few frames per channel.
void reduceNoise(std::vector<std::vector<double>>& channels, const std::vector<double>& profile,
                 const std::function<void(double)>& progress, double rate, double reduction, double sensitivity);

// ---- Hum detection and harmonic choice (repair_hum.cpp) ----

struct HumReading {
  double frequency = 0;  // Hz; 0 when no hum was found
  double strength = 0;   // dB, strongest harmonic of the chosen family
  std::vector<double> strengths;  // dB, harmonics 1..H
};

struct HumPlan {
  double frequency = 0;  // Hz; 0: nothing to remove
  std::vector<int32_t> harmonics;  // ascending harmonic numbers to notch
};

// Frame size of the hum spectrum: 32768 up to 70000 Hz, 65536 above.
int32_t humFrameSize(double rate);

// The starts of the hum spectrum's frames for `length` samples: at most 64,
// spread evenly on multiples of N/2 from 0 to the last whole-frame position.
std::vector<int64_t> humFrameStarts(int64_t length, int32_t frameSize);

// Per bin (N/2 + 1 of them) a low order statistic of the frames' powers:
// what stays steady over the recording. An empty input gives zeros.
std::vector<double> humSpectrum(const std::vector<float>& mono, double rate);

// The bytes humSpectrum holds besides the mono mix for `length` samples.
double humSpectrumBytes(int64_t length, double rate);

// Prominence of bin `bin` over the median of the bins 4..12 away, in dB,
// capped at 60 (60 when that median is 0; 0 when the bin is not positive).
double peakStrength(const std::vector<double>& spectrum, int32_t bin);

// The 50 or 60 Hz family whose first four harmonics stand out more; its
// frequency when the strongest reaches 15 dB, else 0 and H zero strengths.
HumReading findHum(const std::vector<double>& spectrum, int32_t harmonics, double rate);

// peakStrength of harmonics 1..H of `frequency`, each at the largest bin
// within 0.1 Hz per harmonic number plus 2 bins of its centre.
std::vector<double> harmonicStrengths(const std::vector<double>& spectrum, int32_t harmonics, double rate,
                                      double frequency);

// The harmonics worth a notch: 6 dB up to the eighth, above it also a
// cluster of 3 strong (10 dB) neighbours; a weak one between two notched
// ones is notched too.
std::vector<int32_t> chooseNotches(const std::vector<double>& strengths, int32_t harmonics);

// What to remove: nothing unless options.hum; else the frequency (given, or
// found in the input's mono mix, which `mono` returns when asked) and its
// harmonics by chooseNotches of the given strengths or of those measured.
HumPlan planHum(const std::function<const std::vector<float>&()>& mono, const RepairOptions& options,
                const std::vector<double>* strengths, double rate);

// ---- Hum frequency tracking (repair_track.cpp) ----

// The hum's frequency over time: value i holds at sample start + i * step.
struct HumTrack {
  double start = 0;
  double step = 1;
  std::vector<double> frequencies;  // Hz, at least one

  // Linear between points, the end segments extended beyond them.
  double valueAt(double t) const;
};

// Follows the phase of harmonics 1..8 of `frequency` over one-second frames
// a quarter second apart, combines their deviations robustly and smooths
// them with a Kalman filter and smoother whose noise levels maximise the
// likelihood. Values are clamped to frequency +- 1 Hz. Under 1.5 seconds, no
// usable harmonic or no frequency: the constant track [frequency].
HumTrack trackHum(const std::vector<float>& mono, const std::vector<int32_t>& harmonics, double rate,
                  double frequency);

// ---- Hum notches (repair_notch.cpp) ----

// Notches harmonics of the track (bandwidth sqrt(h) * width Hz) out of one
// channel, forward then backward (no phase shift), after extending it at
// both ends with each harmonic's sinusoid fitted to its first and last
// second.
void removeHum(std::vector<double>& channel, const HumTrack& track, const std::vector<int32_t>& harmonics,
               double rate, double width);

// What removeHum holds besides the channel: the extensions at its two ends.
double humNotchBytes(double rate, double width);

// A channel extended at both ends, the extensions held apart from it: buffer
// position i is head[i] below pad, then the channel's sample i - pad, then
// tail[i - pad - length].
struct PaddedChannel {
  double* head;  // pad samples
  double* body;  // length samples, the channel
  double* tail;  // pad samples
  int64_t pad;
  int64_t length;
};

// One pass of one notch for harmonic h over the padded buffer, in place,
// coefficients renewed every 256 samples of buffer position.
void notchPass(const PaddedChannel& buffer, const HumTrack& track, int32_t harmonic, bool backward, double rate,
               double bandwidth);

}  // namespace zent::engine::jobs
