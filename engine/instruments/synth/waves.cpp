/*
 * Builds wavetables by summing a waveform's sine harmonics with an inverse FFT, keeping fewer
 * harmonics in each higher range, and fills noise vectors from a fixed-seed generator. The two
 * getters look a rate up in their own map and build what is missing under a common lock. They hand
 * out shared pointers to const data, which tablesFor then reads without locking.
 */
#include "engine/instruments/synth/waves.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <new>

#include "engine/foundations/fft/fft.h"

namespace zent::instruments {

namespace wa {

namespace {

constexpr float kPi = 3.1415927f;

// Sine coefficients of the waveform's Fourier series, k = 1 .. N/2 - 1.
float harmonic(int waveform, int k) {
  // For k above 1, p is 2 / (k pi). The square uses 2p on odd harmonics; the sawtooth uses p with
  // alternating sign, so k = 2 gives about -0.318.
  const float p = 2.0f / (static_cast<float>(k) * kPi);
  const bool odd = (k & 1) != 0;
  switch (waveform) {
    case 0:
      return k == 1 ? 1.0f : 0.0f;
    case 1:
      return k == 1 ? 1.2732395f : (odd ? 2.0f * p : 0.0f);
    case 2:
      return k == 1 ? 0.63661975f : (odd ? p : -p);
    case 3: {
      if (k == 1) return 0.8105694f;
      if (!odd) return 0.0f;
      // 2p squared is 8 / (k pi) squared, with the sign flipping at every other odd harmonic: k =
      // 3 is negative, k = 5 positive.
      const float b = 2.0f * p * p;
      return ((k - 1) / 2) % 2 == 1 ? -b : b;
    }
    default:
      return 0.0f;
  }
}

}  // namespace

void buildWaveSet(WaveSet& set, int waveform, double rate) {
  const float r = static_cast<float>(rate);
  const int n = r <= 24000.0f ? 2048 : (r <= 88200.0f ? 4096 : 16384);
  const int half = n / 2;
  set.tableSize = n;
  // Three ranges per octave of table size: 4096 is 2 to the 12th, which gives 36. The added 0.5
  // makes the truncation round to nearest.
  set.rangeCount = static_cast<int32_t>(std::trunc(3.0f * std::log2(static_cast<float>(n)) + 0.5f));
  // Equals rate / N, the pitch at which one table sample is read per frame: 11.71875 Hz for 4096
  // samples at 48000 Hz.
  set.lowestFundamental = 0.5f * r / static_cast<float>(half);
  set.rateScale = static_cast<float>(n) / r;
  set.centsPerRange = 400.0f;
  set.tables.assign(static_cast<size_t>(set.rangeCount), std::vector<float>(static_cast<size_t>(n), 0.0f));

  std::vector<float> b(static_cast<size_t>(half), 0.0f);
  for (int k = 1; k < half; ++k) b[static_cast<size_t>(k)] = harmonic(waveform, k);

  // x[j] = 2 sum b[k] sin(2 pi j k / N): the inverse transform of bins
  // -i N b[k], in double and rounded to float.
  dsp::RealFft fft(n);
  // The buffers below are sized for n, so a transform of any other size cannot be used.
  if (fft.size() != n) throw std::bad_alloc();
  dsp::AlignedDoubles re(static_cast<size_t>(half) + 1, 0.0);
  dsp::AlignedDoubles im(static_cast<size_t>(half) + 1, 0.0);
  dsp::AlignedDoubles x(static_cast<size_t>(n), 0.0);
  double scale = 0.5;
  for (int range = 0; range < set.rangeCount; ++range) {
    const float exponent = static_cast<float>(400 * range) / -1200.0f;
    const float share = static_cast<float>(std::exp2(static_cast<double>(exponent)));
    // Range 3 is one octave up, so at N = 4096 its share of 0.5 leaves 1024 of the 2048 partials.
    const int partials = static_cast<int>(std::trunc(share * static_cast<float>(half)));
    // kept is an exclusive bound on k, hence the + 1; the cap at half leaves the Nyquist bin zero
    // in range 0.
    const int kept = std::min(partials + 1, half);
    for (int k = 0; k <= half; ++k) im[static_cast<size_t>(k)] = k < kept ? -static_cast<double>(n) * b[static_cast<size_t>(k)] : 0.0;
    fft.inverse(re.data(), im.data(), x.data());
    std::vector<float>& table = set.tables[static_cast<size_t>(range)];
    for (int j = 0; j < n; ++j) table[static_cast<size_t>(j)] = static_cast<float>(x[static_cast<size_t>(j)]);
    // The scale comes from range 0 alone and is reused for the later ranges, so a harmonic keeps
    // its level when an oscillator moves between tables.
    if (range == 0) {
      float peak = 0.0f;
      for (float s : table) peak = std::max(peak, std::fabs(s));
      if (peak > 0.0f) scale = 1.0 / static_cast<double>(peak);
    }
    for (float& s : table) s = static_cast<float>(static_cast<double>(s) * scale);
  }
}

void WaveSet::tablesFor(float frequency, const float*& fewer, const float*& more, float& mix) const {
  const float ratio = frequency == 0.0f ? 0.5f : std::fabs(frequency) / lowestFundamental;
  // The leading 1 keeps the fuller table below Nyquist up to the end of its range. At 48000 Hz,
  // 440 Hz gives about 16.69: table 16 holds 50 harmonics, reaching 22000 Hz, and table 17 is
  // mixed in with a share of 0.69.
  float pitchRange = 1.0f + std::log2(ratio) * 1200.0f / centsPerRange;
  const float top = static_cast<float>(rangeCount - 1);
  if (!(pitchRange <= top)) pitchRange = top;  // also not a number
  if (pitchRange < 0.0f) pitchRange = 0.0f;
  const int i = static_cast<int>(pitchRange);
  more = tables[static_cast<size_t>(i)].data();
  // At the top range both pointers name the same table, so no index runs past the end.
  fewer = tables[static_cast<size_t>(i < rangeCount - 1 ? i + 1 : i)].data();
  mix = pitchRange - static_cast<float>(i);
}

}  // namespace wa

namespace {

std::mutex& synthCacheMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::shared_ptr<const wa::Waves> getWaves(double rate) {
  static std::map<double, std::shared_ptr<wa::Waves>> cache;
  std::lock_guard<std::mutex> lock(synthCacheMutex());
  // The reference stays valid because a std::map never moves its entries.
  std::shared_ptr<wa::Waves>& entry = cache[rate];
  if (!entry) {
    auto waves = std::make_shared<wa::Waves>();
    wa::buildWaveSet(waves->sine, 0, rate);
    wa::buildWaveSet(waves->square, 1, rate);
    wa::buildWaveSet(waves->sawtooth, 2, rate);
    wa::buildWaveSet(waves->triangle, 3, rate);
    waves->rate = rate;
    entry = std::move(waves);
  }
  return entry;
}

std::shared_ptr<const std::vector<float>> getNoise(double rate) {
  static std::map<double, std::shared_ptr<std::vector<float>>> cache;
  std::lock_guard<std::mutex> lock(synthCacheMutex());
  std::shared_ptr<std::vector<float>>& entry = cache[rate];
  if (!entry) {
    auto noise = std::make_shared<std::vector<float>>(static_cast<size_t>(static_cast<uint64_t>(rate)));
    // The seed must not be 0, since these shifts and exclusive-ors would then yield 0 for ever.
    uint32_t s = 2654435769u;
    for (float& sample : *noise) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      // Scales the 32-bit state to -1 .. 1; a state of 2 to the 31st gives 0.
      sample = static_cast<float>(static_cast<double>(s) * 0x1p-32 * 2.0 - 1.0);
    }
    entry = std::move(noise);
  }
  return entry;
}

}  // namespace zent::instruments
