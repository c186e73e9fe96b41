// The engine's sample-rate converter: polyphase windowed-sinc filters designed
// for 180 dB of stopband attenuation.
//
// A filter bank holds phase rows of `taps` coefficients. Row j filters an
// output that falls j / phases of an input period after input sample N; its
// coefficient k weighs input sample N - lead + k. Every row sums to 1.
//
// Banks for a pair of rates are made once per process by bankFor and kept in a
// cache under its own mutex until exit; varispeed banks (one per cutoff, at
// most three) live in a second cache under a second mutex. Those two mutexes
// are the only locks here. Published banks are immutable and read without a
// lock. Nothing here starts a thread or runs on the audio thread: designs and
// conversions allocate.
//
// Timing: output frame n is the band-limited value of the input at input time
// n * from / to, with no delay. Input samples before 0 and at or after the
// channel's end read as 0; nothing is skipped at the start or trimmed at the
// end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zent::engine::src {

struct Bank {
  int32_t taps = 0;                   // coefficients per row, always even
  int32_t lead = 0;                   // taps / 2 - 1: inputs before N that tap 0 reads
  int32_t phases = 0;                 // phase rows per input period
  std::vector<double> coefficients;  // the rows one after another (phases, or phases + 1 rows)
};

// The bank of one pair of rates. An exact bank (ratioTo > 0) has
// to / gcd(from, to) rows and finds the row of output n exactly; an
// interpolating one (ratioTo == 0) has 4096 phases plus one extra row and
// blends two neighbouring rows.
struct RateBank : Bank {
  double step = 0;       // from / to: input samples per output sample
  double ratioTo = 0;    // to / gcd for an exact bank, else 0
  double ratioFrom = 0;  // from / gcd for an exact bank, else 0
};

// One input channel; the samples are not owned and must outlive the
// conversion.
struct FloatSpan {
  const float* data = nullptr;
  uint64_t frames = 0;
};

// The cached bank for a pair of rates in Hz, or null when a rate is not finite
// or not above 0, or the design fails (nothing is cached then). The pointer
// stays valid until the process exits. Any thread; takes the bank cache mutex
// and holds it across a design.
const RateBank* bankFor(double from, double to);

// True when the rates are usable and the design of their bank stays within
// its bounds, so that bankFor can only fail for want of memory. Pure.
bool bankDesignable(double from, double to);

// Fills `bank` with `phases` + `extraRows` rows for a cutoff scale in (0, 1].
// False when the transition band collapses (scale 0 or NaN), rows * taps
// exceeds 2^28 or the table cannot be allocated; the bank is then partly
// filled and is discarded by the caller. Shares nothing.
bool designBank(int32_t phases, int32_t extraRows, Bank& bank, double scale);

// Number of designs designBank has completed in this process (diagnostics).
uint64_t banksDesigned();

// ceil(frames * to / from - 1e-9); 0 for a NaN or negative value, and
// UINT64_MAX for a value too large for 64 bits.
uint64_t outputFrames(uint64_t frames, double from, double to);

// A conversion of whole channels in steps with a frame budget. Belongs to one
// thread. Construct, check ok, call step until it returns true (reading
// progress between calls if wanted), move outputs out, destroy.
struct Converter {
  std::vector<std::vector<float>> outputs;  // one per span, outFrames samples each
  std::vector<FloatSpan> inputs;            // copies of the spans, not of the samples
  const RateBank* bank = nullptr;           // null for equal rates or on failure; not owned
  uint64_t outFrames = 0;                   // output frames per channel, from span 0
  uint64_t channel = 0;                     // channel being converted; span count when done
  uint64_t position = 0;                    // next output frame of that channel
  bool ok = true;                           // false when the rates are unusable or memory ran out
  bool outOfMemory = false;                 // ok is false because memory ran out

  // Every channel becomes outFrames frames (taken from span 0); a shorter span
  // reads as zeros past its end. Equal usable rates copy at once. When ok is
  // false the converter is already done and outputs hold nothing.
  Converter(const std::vector<FloatSpan>& spans, double from, double to);

  // Converts up to floor(budget) output frames (at least 1; a NaN budget does
  // nothing) and returns true when every channel is done.
  bool step(double budget);

  // Fraction done, from 0 to 1.
  double progress() const;
};

// A conversion of channels that arrive block by block, giving exactly the
// outputs a Converter gives over the whole channels, while holding only the
// input the filter still reaches. Belongs to one thread. Open, push blocks,
// finish; after each push or finish, outputs() holds the outputs that call
// completed (the same count on every channel).
class StreamConverter {
 public:
  // False when the rates are unusable or equal, or memory ran out
  // (outOfMemory() tells which).
  bool open(size_t channels, double from, double to);
  bool outOfMemory() const { return outOfMemory_; }
  // Appends frames [0, frames) of every plane.
  void push(const float* const* planes, uint64_t frames);
  // The input has ended: the outputs up to outputFrames(input, from, to).
  void finish();
  const std::vector<std::vector<float>>& outputs() const { return outputs_; }

 private:
  int64_t firstInput(uint64_t n) const;  // the input the first tap of output n reads
  uint64_t readyOutputs() const;         // outputs whose taps all lie in the input so far
  void convertTo(uint64_t end);

  const RateBank* bank_ = nullptr;
  double from_ = 0, to_ = 0;
  std::vector<std::vector<float>> window_;   // input [base_, received_) of every channel
  std::vector<std::vector<float>> outputs_;
  uint64_t base_ = 0;      // input index of window_[c][0]
  uint64_t received_ = 0;  // input frames pushed
  uint64_t next_ = 0;      // next output frame
  bool outOfMemory_ = false;
};

// Converts every channel in one call. False (result untouched) when the rates
// are unusable; otherwise result is replaced by the converted channels.
bool convertAll(const std::vector<FloatSpan>& spans, std::vector<std::vector<float>>& result, double from,
                double to);

// Writes out[index + i] = output frame first + i of the channel, for i < count.
void convolveBank(const RateBank& bank, const float* in, uint64_t frames, float* out, uint64_t first,
                  uint64_t count, uint64_t index);

// The value of an interpolating bank's filter at input position x: the row
// below the fraction, blended linearly with the next row. Positions whose
// taps all fall outside the channel read as 0.
double interpolatedTap(const Bank& bank, const float* in, uint64_t frames, double x);

// Varispeed read: out[i] = the input at position i * speed + start, filtered
// with a cutoff of min(1, 1 / speed) of the input's Nyquist frequency (rounded
// to 1/10000). False, writing nothing, for a non-finite speed or start, a
// negative speed, a speed above 20000 or a failed design. Any thread: only
// the varispeed cache lookup is locked; positions far outside the channel
// read as silence.
bool resampleAt(const float* in, uint64_t frames, uint64_t count, float* out, double speed, double start);

}  // namespace zent::engine::src
