// Filter and room design, calibration and the per-frame path of the
// binaural renderer.
#include "engine/render/binaural_renderer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <new>

#include "engine/foundations/maths/maths.h"
#include "engine/render/head_responses.h"

namespace zent::engine {
namespace {

constexpr int kSpeakers = kVirtualSpeakerCount;
// convolveBlock wraps the ring slot with kParts - 1 as a mask, so this has to stay a power of two.
constexpr int kParts = 4;
constexpr int kImages = 6;
constexpr double kPi = 3.141592653589793;
constexpr double kOutputGain = 0.8816511071732377;
// Delay line lengths in seconds; at 48000 Hz the first gives 0.0233 * 48000 = 1118.4, so 1118
// frames.
constexpr double kLateTimes[8] = {0.0233, 0.0271, 0.0317, 0.0361, 0.0413, 0.0459, 0.0511, 0.0563};
constexpr int kLateFeeds[8] = {3, 4, 7, 8, 9, 10, 11, 12};  // Lss Rss Lrs Rrs Ltf Rtf Ltr Rtr

// Loudspeaker fed by each input channel, by channel count; -1 feeds nothing.
constexpr int kMap2[] = {1, 2};
constexpr int kMap6[] = {1, 2, 0, -1, 5, 6};
constexpr int kMap8[] = {1, 2, 0, -1, 3, 4, 7, 8};
constexpr int kMap12[] = {1, 2, 0, -1, 3, 4, 7, 8, 9, 10, 11, 12};

const int* channelMap(int32_t channels) {
  switch (channels) {
    case 2: return kMap2;
    case 6: return kMap6;
    case 8: return kMap8;
    case 12: return kMap12;
    default: return nullptr;
  }
}

// Sums the power series: each term is the one before times quarterSquare / j^2, and the loop ends
// once a term is too small to change the sum in double precision.
double besselI0(double quarterSquare) {  // argument: (y / 2)^2
  double sum = 1.0, term = 1.0;
  for (int j = 1; j <= 59; ++j) {
    term *= quarterSquare / (static_cast<double>(j) * j);
    sum += term;
    if (term < 1e-17 * sum) break;
  }
  return sum;
}

// The limit at zero is 1; without the test the division would be 0 / 0.
double sinc(double x) { return x == 0.0 ? 1.0 : maths::sin(kPi * x) / (kPi * x); }

// Strictly above n: 511 gives 512, but 512 gives 1024. The delay lines need a power of two so that
// a mask can wrap their positions.
int32_t powerOfTwoAbove(int32_t n) { return static_cast<int32_t>(std::bit_ceil(static_cast<uint32_t>(n) + 1)); }

// Cuts decaying filter states to exact zero before they become denormal numbers, which can be very
// slow to compute with.
double flushed(double x) { return std::fabs(x) < 1e-30 ? 0.0 : x; }

// |H|^2 of a biquad at omega.
double biquadPower(const double* b, const double* a, double omega) {
  const std::complex<double> z1 = std::polar(1.0, -omega), z2 = z1 * z1;
  const std::complex<double> h = (b[0] + b[1] * z1 + b[2] * z2) / (a[0] + a[1] * z1 + a[2] * z2);
  // std::norm returns the squared magnitude, so the result is already a power.
  return std::norm(h);
}

// BS.1770 K-weighting, 48 kHz coefficients.
double kWeightingPower(double f) {
  static const double shelfB[] = {1.53512485958697, -2.69169618940638, 1.19839281085285};
  static const double shelfA[] = {1.0, -1.69065929318241, 0.73248077421585};
  static const double highB[] = {1.0, -2.0, 1.0};
  static const double highA[] = {1.0, -1.99004745483398, 0.99007225036621};
  const double omega = 2.0 * kPi * f / 48000.0;
  return biquadPower(shelfB, shelfA, omega) * biquadPower(highB, highA, omega);
}

}  // namespace

bool BinauralRenderer::prepare(int32_t rate) {
  try {
    rate_ = std::max(rate, 8000);
    const double r = rate_;
    // N is the smallest power of two from 64 up that lasts about as long as 64 frames at 48 kHz:
    // 48000 gives 64, 96000 gives 128.
    n_ = 64;
    while (n_ < std::lround(64.0 * r / 48000.0)) n_ *= 2;
    // Below 48 kHz the sinc is widened to put its cut-off just under the new Nyquist frequency;
    // 44100 Hz gives 0.891.
    k_ = rate_ < 48000 ? r * 0.97 / 48000.0 : 1.0;
    // Delay in output frames that leaves room for the half of the sinc kernel before the first
    // tap. At 48000 Hz it is max(16, 18) = 18, which makes latency() 18 + 64 = 82.
    lead_ = static_cast<int32_t>(std::ceil(r / 48000.0 * std::max(16.0 / k_, 18.0)));
    // The cap is what kParts partitions of n_ taps can hold. At 48000 Hz the length is
    // ceil(227.09) + 1 = 229, under the cap of 256.
    filterLength_ = std::min(
        4 * n_, static_cast<int32_t>(std::ceil((193.089037 + 16.0 / k_) * r / 48000.0 + lead_)) + 1);
    fft_ = std::make_unique<dsp::RealFft>(2 * n_);
    if (fft_->size() != 2 * n_) throw std::bad_alloc();
    // Needs n_, k_, lead_, filterLength_ and fft_ from above. designRoom then sets l1_ and l2_,
    // which size the delay lines below.
    designSpeakerFilters();
    designRoom();
    const size_t bins = static_cast<size_t>(n_) + 1;
    windows_.assign(static_cast<size_t>(kSpeakers) * 2 * n_, 0.0);
    inputRe_.assign(kSpeakers * kParts * spectrumRow(), 0.0);
    inputIm_.assign(kSpeakers * kParts * spectrumRow(), 0.0);
    silent_.assign(kSpeakers * kParts, 1);
    accRe_.assign(bins, 0.0);
    accIm_.assign(bins, 0.0);
    inverse_.assign(2 * static_cast<size_t>(n_), 0.0);
    outBlock_.assign(2 * static_cast<size_t>(n_), 0.0);
    early_.assign(static_cast<size_t>(kSpeakers) * l1_, 0.0);
    send_.assign(l1_, 0.0);
    late_.assign(8 * static_cast<size_t>(l2_), 0.0);
    // Step of a one-pole smoother with a 20 ms time constant, applied once per frame in
    // processRoom.
    glide_ = 1.0 - maths::exp(-1.0 / (0.02 * r));
    // Calibration overwrites roomAmount with 0 and 1, so the target is kept aside and put back
    // before reset copies it into current_.
    const double target = roomAmount;
    calibrateRoomGain();
    roomAmount = target;
    reset();
    return true;
  } catch (const std::bad_alloc&) {
    release();
    return false;
  }
}

// Resamples each 48 kHz ear response to rate_ with a Kaiser-windowed sinc, then cuts it into
// partitions and stores their spectra for convolveBlock.
void BinauralRenderer::designSpeakerFilters() {
  const double u = rate_ / 48000.0;
  const double reach = 16.0 / k_;
  // 18.49 is 8.6^2 / 4, the window's argument at its centre, so dividing by i0 makes the window
  // peak at 1.
  const double i0 = besselI0(18.49);
  filters_.assign(2 * kSpeakers * static_cast<size_t>(filterLength_), 0.0);
  for (int s = 0; s < kSpeakers; ++s)
    for (int e = 0; e < 2; ++e) {
      const float* response = kVirtualSpeakers[s].response[e];
      // Counted in 48 kHz samples, hence lead_ / u: at 96000 Hz a lead of 36 frames is 18 samples.
      const double shift = lead_ / u + kVirtualSpeakers[s].onset[e];
      double* filter = &filters_[(2 * s + e) * static_cast<size_t>(filterLength_)];
      for (int n = 0; n < filterLength_; ++n) {
        const double t = n / u - shift;
        // Only taps that exist and lie within the kernel are summed; where there are none, first
        // exceeds last and the filter value is 0.
        const int first = std::max(static_cast<int>(std::floor(t - reach)), 0);
        const int last = std::min(static_cast<int>(std::ceil(t + reach)), kHeadResponseTaps - 1);
        double sum = 0.0;
        for (int i = first; i <= last; ++i) {
          const double x = (t - i) * k_;
          // floor and ceil can take in a tap just beyond the kernel, where w would be negative.
          if (std::fabs(x) >= 16.0) continue;
          const double w = 1.0 - (x / 16.0) * (x / 16.0);
          sum += response[i] * k_ * sinc(x) * besselI0(8.6 * 8.6 * w / 4.0) / i0;
        }
        // At u times the rate there are u times as many taps, so the division keeps the filter's
        // overall gain.
        filter[n] = sum / u;
      }
    }
  const size_t width = spectrumRow();
  filterRe_.assign(2 * kSpeakers * kParts * width, 0.0);
  filterIm_.assign(2 * kSpeakers * kParts * width, 0.0);
  dsp::AlignedDoubles buffer(2 * static_cast<size_t>(n_));
  for (int row = 0; row < 2 * kSpeakers; ++row)
    for (int p = 0; p < kParts; ++p) {
      // Each partition is N taps followed by N zeros. The zeros keep the last N outputs of the 2N
      // circular convolution free of wrap-around.
      std::fill(buffer.begin(), buffer.end(), 0.0);
      for (int i = 0; i < n_; ++i) {
        const int at = p * n_ + i;
        if (at < filterLength_) buffer[i] = filters_[row * static_cast<size_t>(filterLength_) + at];
      }
      const size_t slot = (static_cast<size_t>(row) * kParts + p) * width;
      fft_->forward(buffer.data(), &filterRe_[slot], &filterIm_[slot]);
    }
}

void BinauralRenderer::designRoom() {
  const double r = rate_;
  struct Wall {
    int axis;  // 0 x, 1 y, 2 z
    double mirror;
    double coefficient;
  };
  // mirror is twice the wall's coordinate, since a point p reflected in a plane at c lands at 2c -
  // p. The walls stand at x = -3 and 3, y = 2.6 and -4.4, z = 0 and 3.
  static const Wall walls[kImages] = {{0, -6.0, 0.35}, {0, 6.0, 0.35}, {1, 5.2, 0.2},
                                      {1, -8.8, 0.35}, {2, 0.0, 0.25}, {2, 6.0, 0.3}};
  reflections_.assign(kSpeakers * kImages, Reflection{0, 1, 0.0});
  double azimuths[kSpeakers], elevations[kSpeakers];
  for (int j = 0; j < kSpeakers; ++j) {
    azimuths[j] = kVirtualSpeakers[j].azimuth * kPi / 180.0;
    elevations[j] = kVirtualSpeakers[j].elevation * kPi / 180.0;
  }
  preDelay_ = std::max<int32_t>(1, static_cast<int32_t>(std::lround(0.008 * r)));
  int32_t longest = preDelay_;
  for (int s = 0; s < kSpeakers; ++s) {
    const double a = azimuths[s], b = elevations[s];
    // Loudspeakers sit 2 m from a listener at height 1.2; positive azimuth goes towards negative
    // x, which the atan2 below undoes.
    const double p[3] = {-2.0 * maths::sin(a) * maths::cos(b), 2.0 * maths::cos(a) * maths::cos(b),
                         1.2 + 2.0 * maths::sin(b)};
    for (int m = 0; m < kImages; ++m) {
      double q[3] = {p[0], p[1], p[2]};
      q[walls[m].axis] = walls[m].mirror - p[walls[m].axis];
      const double h = q[2] - 1.2;
      const double d = std::sqrt(q[0] * q[0] + q[1] * q[1] + h * h);
      const double az = maths::atan2(-q[0], q[1]);
      const double el = maths::asin(std::clamp(h / d, -1.0, 1.0));
      int target = 0;
      double best = -2.0;
      for (int j = 0; j < kSpeakers; ++j) {
        // Cosine of the angle between the image and loudspeaker j, so the largest value marks the
        // nearest direction.
        const double v = maths::cos(az - azimuths[j]) * maths::cos(el) * maths::cos(elevations[j]) +
                         maths::sin(el) * maths::sin(elevations[j]);
        // The margin stops rounding noise from deciding between equally near loudspeakers; the
        // lower index wins.
        if (v > best + 1e-12) {
          best = v;
          target = j;
        }
      }
      // Delay and gain are relative to the 2 m direct path. A loudspeaker straight ahead at ear
      // height has its y = 2.6 image at d = 3.2: 1.2 / 343 * 48000 rounds to 168 frames, and the
      // gain is 2 * 0.2 / 3.2 = 0.125.
      const int32_t delay = std::max<int32_t>(1, static_cast<int32_t>(std::lround((d - 2.0) / 343.0 * r)));
      reflections_[s * kImages + m] = {target, delay, 2.0 * walls[m].coefficient / d};
      longest = std::max(longest, delay);
    }
  }
  // Longer than the longest delay, so a reflection is read before its slot is overwritten.
  l1_ = powerOfTwoAbove(longest + 1);
  int32_t longestLine = 0;
  for (int i = 0; i < 8; ++i) {
    int32_t length = static_cast<int32_t>(std::lround(kLateTimes[i] * r));
    if (length < 3) length = 2;
    lateLength_[i] = length;
    // Loses 60 dB in 0.3 s whatever the line's length: 1118 frames at 48000 Hz give about 0.585
    // per pass.
    lateDecay_[i] = maths::powEs(10.0, -3.0 * length / (0.3 * r));
    longestLine = std::max(longestLine, length);
  }
  l2_ = powerOfTwoAbove(longestLine + 1);
  earlyCoef_ = 1.0 - maths::exp(-2.0 * kPi * std::min(0.45 * r, 6000.0) / r);
  lateCoef_ = 1.0 - maths::exp(-2.0 * kPi * std::min(0.45 * r, 4000.0) / r);

  // Late normalisation: equal energy from every line, 0.125 in all.
  std::fill(lateOutGain_, lateOutGain_ + 8, 1.0);
  late_.assign(8 * static_cast<size_t>(l2_), 0.0);
  std::fill(lateState_, lateState_ + 8, 0.0);
  latePos_ = 0;
  double energy[8] = {};
  double out[8];
  // 0.6 s is twice the 60 dB decay time, so what is left of the impulse response hardly counts.
  const int64_t samples = static_cast<int64_t>(0.6 * r);
  for (int64_t i = 0; i < samples; ++i) {
    tickLateReverb(i == 0 ? 1.0 : 0.0, out);
    for (int k = 0; k < 8; ++k) energy[k] += out[k] * out[k];
  }
  double total = 0.0;
  for (double e : energy) total += e;
  // Brings each line to total / 8, which leaves the sum at total for lateGain_ to scale. A line
  // without energy gets 0 instead of a division by zero.
  for (int k = 0; k < 8; ++k) lateOutGain_[k] = energy[k] > 0.0 ? std::sqrt((total / 8.0) / energy[k]) : 0.0;
  lateGain_ = total > 0.0 ? std::sqrt(0.125 / total) : 0.0;
}

// One frame of the feedback network: the delayed taps are low-passed and decayed into out, then
// mixed and written back with the input. out comes before lateOutGain_ and lateGain_, so
// designRoom can measure it.
void BinauralRenderer::tickLateReverb(double x, double* out) {
  const int32_t mask = l2_ - 1;
  for (int k = 0; k < 8; ++k) {
    const double tap = late_[k * static_cast<size_t>(l2_) + ((latePos_ - lateLength_[k]) & mask)];
    lateState_[k] = flushed(lateState_[k] + lateCoef_ * (tap - lateState_[k]));
    out[k] = lateDecay_[k] * lateState_[k];
  }
  // A separate loop, because each mix needs all eight outputs.
  for (int k = 0; k < 8; ++k) {
    double mix = 0.0;
    // Signs of an 8 x 8 Hadamard matrix: k = 3, j = 1 share one bit and give minus; k = 3, j = 3
    // share two and give plus. With the factor 1 / sqrt(8) the mix keeps the energy, so decay
    // comes from the line gains and low-passes alone.
    for (int j = 0; j < 8; ++j) mix += (std::popcount(static_cast<unsigned>(k & j)) & 1) ? -out[j] : out[j];
    late_[k * static_cast<size_t>(l2_) + latePos_] = 0.3535533905932738 * mix + ((k & 1) ? -x : x);
  }
  latePos_ = (latePos_ + 1) & mask;
}

void BinauralRenderer::processRoom(double* feeds) {
  const int32_t mask = l1_ - 1;
  double sum = 0.0;
  for (int s = 0; s < kSpeakers; ++s) {
    // The dry feeds are stored before the room is added to them, so reflections are not reflected
    // again.
    early_[s * static_cast<size_t>(l1_) + earlyPos_] = feeds[s];
    sum += feeds[s];
  }
  send_[earlyPos_] = sum;
  double reflected[kSpeakers] = {};
  for (int s = 0; s < kSpeakers; ++s) {
    const double* line = &early_[s * static_cast<size_t>(l1_)];
    for (int m = 0; m < kImages; ++m) {
      const Reflection& ref = reflections_[s * kImages + m];
      reflected[ref.target] += ref.gain * line[(earlyPos_ - ref.delay) & mask];
    }
  }
  double late[8];
  tickLateReverb(send_[(earlyPos_ - preDelay_) & mask], late);
  earlyPos_ = (earlyPos_ + 1) & mask;
  current_ += (roomAmount - current_) * glide_;
  // The glide only approaches its target; snapping lets current_ reach exactly 0 for the test
  // below.
  if (std::fabs(current_ - roomAmount) < 1e-9) current_ = roomAmount;
  for (int k = 0; k < kSpeakers; ++k) earlyState_[k] = flushed(earlyState_[k] + earlyCoef_ * (reflected[k] - earlyState_[k]));
  // Returns only after the delay lines and filters have moved on, so raising the amount later
  // brings in a room that already holds the recent signal.
  if (current_ == 0.0) return;
  for (int k = 0; k < kSpeakers; ++k) feeds[k] += current_ * earlyState_[k];
  for (int i = 0; i < 8; ++i) feeds[kLateFeeds[i]] += current_ * lateGain_ * lateOutGain_[i] * late[i];
}

// Stores one frame of feeds and hands out one frame of the previous block's result; every N frames
// the next block is computed. That is the N in latency().
void BinauralRenderer::processFeeds(double* feeds, double& left, double& right) {
  processRoom(feeds);
  for (int s = 0; s < kSpeakers; ++s) windows_[s * 2 * static_cast<size_t>(n_) + n_ + blockPos_] = feeds[s];
  // Runs from 1 when dry to roomGain_ at the full room, following the glide.
  const double gain = ((roomGain_ - 1.0) * current_ + 1.0) * kOutputGain;
  left = outBlock_[blockPos_] * gain;
  right = outBlock_[n_ + blockPos_] * gain;
  if (++blockPos_ == n_) {
    convolveBlock();
    blockPos_ = 0;
  }
}

void BinauralRenderer::processFrame(const double* frame, int32_t channels, double& left, double& right) {
  double feeds[kSpeakers] = {};
  // With an unsupported channel count the feeds stay zero but the frame still runs, so earlier
  // sound rings out.
  if (const int* map = channelMap(channels))
    for (int32_t c = 0; c < channels; ++c)
      if (map[c] >= 0) feeds[map[c]] = frame[c];
  processFeeds(feeds, left, right);
}

void BinauralRenderer::convolveBlock() {
  const size_t bins = static_cast<size_t>(n_) + 1, row = spectrumRow();
  const size_t span = 2 * static_cast<size_t>(n_);
  ringSlot_ = (ringSlot_ + 1) & (kParts - 1);
  for (int s = 0; s < kSpeakers; ++s) {
    double* window = &windows_[s * span];
    bool silent = true;
    for (size_t i = 0; i < span && silent; ++i) silent = window[i] == 0.0;
    // A silent window skips its transform and leaves an old spectrum in the slot; this flag keeps
    // the sum below from reading it.
    silent_[s * kParts + ringSlot_] = silent ? 1 : 0;
    if (!silent) {
      const size_t slot = (static_cast<size_t>(s) * kParts + ringSlot_) * row;
      fft_->forward(window, &inputRe_[slot], &inputIm_[slot]);
    }
    // The newest N samples become the older half of the next window, the overlap of overlap-save.
    std::copy(window + n_, window + span, window);
  }
  for (int e = 0; e < 2; ++e) {
    std::fill(accRe_.begin(), accRe_.end(), 0.0);
    std::fill(accIm_.begin(), accIm_.end(), 0.0);
    for (int s = 0; s < kSpeakers; ++s)
      for (int p = 0; p < kParts; ++p) {
        // Partition p meets the input from p blocks ago: with ringSlot_ 1 and p 3, (1 - 3) & 3 is
        // slot 2.
        const int slot = (ringSlot_ - p) & (kParts - 1);
        if (silent_[s * kParts + slot]) continue;
        const double* xr = &inputRe_[(static_cast<size_t>(s) * kParts + slot) * row];
        const double* xi = &inputIm_[(static_cast<size_t>(s) * kParts + slot) * row];
        const size_t f = ((static_cast<size_t>(2 * s + e)) * kParts + p) * row;
        const double* hr = &filterRe_[f];
        const double* hi = &filterIm_[f];
        for (size_t j = 0; j < bins; ++j) {
          accRe_[j] += xr[j] * hr[j] - xi[j] * hi[j];
          accIm_[j] += xr[j] * hi[j] + xi[j] * hr[j];
        }
      }
    // All loudspeakers are summed as spectra first, so a block takes one inverse transform per
    // ear.
    fft_->inverse(accRe_.data(), accIm_.data(), inverse_.data());
    // The first N values are spoilt by circular wrap-around; only the last N are output.
    std::copy(inverse_.begin() + n_, inverse_.end(), outBlock_.begin() + e * n_);
  }
}

void BinauralRenderer::reset() {
  std::fill(windows_.begin(), windows_.end(), 0.0);
  std::fill(inputRe_.begin(), inputRe_.end(), 0.0);
  std::fill(inputIm_.begin(), inputIm_.end(), 0.0);
  std::fill(outBlock_.begin(), outBlock_.end(), 0.0);
  std::fill(silent_.begin(), silent_.end(), 1);
  blockPos_ = 0;
  ringSlot_ = 0;
  earlyPos_ = 0;
  latePos_ = 0;
  std::fill(early_.begin(), early_.end(), 0.0);
  std::fill(send_.begin(), send_.end(), 0.0);
  std::fill(late_.begin(), late_.end(), 0.0);
  std::fill(earlyState_, earlyState_ + kSpeakers, 0.0);
  std::fill(lateState_, lateState_ + 8, 0.0);
  current_ = roomAmount;
}

// Plays an impulse through the dry and then the full room and compares the weighted energies. It
// uses the normal frame path, so prepare must have sized every buffer first.
void BinauralRenderer::calibrateRoomGain() {
  const int32_t frames = lead_ + n_ + static_cast<int32_t>(0.3 * rate_);
  int32_t size = 2;
  while (size < frames) size *= 2;
  // processFeeds applies this gain, so it has to be 1 while measuring.
  roomGain_ = 1.0;
  dsp::RealFft fft(size);
  if (fft.size() != size) throw std::bad_alloc();
  dsp::AlignedDoubles ears[2] = {dsp::AlignedDoubles(size, 0.0), dsp::AlignedDoubles(size, 0.0)};
  dsp::AlignedDoubles re(size / 2 + 1), im(size / 2 + 1);
  double energy[2] = {};
  for (int run = 0; run < 2; ++run) {
    roomAmount = run;
    // Clears the previous run's tail and makes current_ jump to the run's amount, so no glide is
    // measured.
    reset();
    for (int32_t i = 0; i < frames; ++i) {
      double feeds[kSpeakers] = {};
      if (i == 0) feeds[1] = 1.0;
      processFeeds(feeds, ears[0][i], ears[1][i]);
    }
    for (const dsp::AlignedDoubles& ear : ears) {
      fft.forward(ear.data(), re.data(), im.data());
      for (int32_t j = 1; j <= size / 2; ++j) {
        const double f = static_cast<double>(rate_) * j / size;
        // Dividing by f below gives each octave equal weight, as in pink noise; bins outside the
        // range are left out.
        if (f < 40.0 || f > std::min(0.45 * rate_, 20000.0)) continue;
        energy[run] += (re[j] * re[j] + im[j] * im[j]) * kWeightingPower(f) / f;
      }
    }
  }
  // The square root turns an energy ratio into an amplitude gain.
  roomGain_ = energy[1] > 0.0 ? std::sqrt(energy[0] / energy[1]) : 1.0;
}

void BinauralRenderer::release() {
  fft_.reset();
  // Swapping with an empty vector gives the memory back, whereas clear would keep the capacity.
  for (std::vector<double>* v : {&filters_, &outBlock_, &early_, &send_, &late_}) std::vector<double>().swap(*v);
  for (dsp::AlignedDoubles* v : {&filterRe_, &filterIm_, &windows_, &inputRe_, &inputIm_, &accRe_, &accIm_, &inverse_})
    dsp::AlignedDoubles().swap(*v);
  std::vector<uint8_t>().swap(silent_);
  std::vector<Reflection>().swap(reflections_);
}

}  // namespace zent::engine
