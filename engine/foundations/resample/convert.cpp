#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "engine/foundations/resample/lanes.h"
#include "engine/foundations/resample/resample.h"
#include "engine/foundations/resample/row_sum.h"

namespace zent::engine::src {

namespace {

constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr double kExactLimit = 4503599627370496.0;  // 2^52: n * ratioFrom stays exact below it
constexpr uint64_t kConvertAllStep = 1048576;
constexpr int64_t kMinLaneOutputs = 256;  // outputs per lane and block, at least
constexpr int64_t kLaneRows = 8192;       // input positions per block (1 MiB of lanes) where the filter allows

// One output of an exact bank, by the row and input position of frame n.
double exactOutput(const RateBank& bank, const float* in, uint64_t frames, double n) {
  const double t = n * bank.ratioFrom;
  const double whole = std::floor(t / bank.ratioTo);
  const double row = t - whole * bank.ratioTo;
  const double first = whole - bank.lead;
  if (rows::outsideChannel(first, bank.taps, frames) || !(row >= 0 && row < bank.phases)) return 0;
  return rows::rowSum(bank.coefficients.data() + static_cast<int64_t>(row) * bank.taps, bank.taps, in, frames,
                      static_cast<int64_t>(first));
}

// Scratch of one run of lane blocks.
struct LaneScratch {
  std::vector<double> x;  // the lanes' inputs from its first 64-byte boundary on
  std::vector<const double*> rows;
  std::vector<int64_t> offsets;
  std::vector<double> result;
};

// Rows [i, end) of the lanes below `used` in fours: x's row r holds, in lane
// l, input bases[l] + r. Lanes is `used` when it is known when compiling (all
// of them), else 0. Each lane's four inputs are neighbours, so a lane's place
// is found once for four rows. Returns the first row not gathered.
template <int Lanes>
int64_t gatherFours(const float* in, const int64_t* bases, int64_t used, int64_t i, int64_t end, double* x) {
  const int64_t count = Lanes > 0 ? Lanes : used;
  for (; i + 4 <= end; i += 4) {
    double* row = x + i * lanes::kLanes;
    for (int64_t lane = 0; lane < count; ++lane) {
      const float* p = in + bases[lane] + i;
      row[lane] = p[0];
      row[lane + lanes::kLanes] = p[1];
      row[lane + 2 * lanes::kLanes] = p[2];
      row[lane + 3 * lanes::kLanes] = p[3];
    }
  }
  return i;
}

// target[l * m + j] = sums[j * kLanes + l] as a float, for j below m rounded
// down to a multiple of four and l below `lanes` rounded down likewise: four
// outputs of four lanes a step, transposed, so that each lane's outputs are
// written in order. The rest is left to the caller.
void scatterTiles(const double* sums, int64_t m, int64_t lanes, float* target) {
  typedef double Four __attribute__((vector_size(32)));
  typedef float FourFloats __attribute__((vector_size(16)));
  for (int64_t lane = 0; lane + 4 <= lanes; lane += 4) {
    float* column = target + lane * m;
    for (int64_t j = 0; j + 4 <= m; j += 4) {
      FourFloats q[4];
#pragma GCC unroll 4
      for (int r = 0; r < 4; ++r) {
        Four four;
        std::memcpy(&four, sums + (j + r) * lanes::kLanes + lane, sizeof four);
        q[r] = __builtin_convertvector(four, FourFloats);
      }
      // Rows of outputs to rows of lanes.
      const FourFloats lo01 = __builtin_shufflevector(q[0], q[1], 0, 4, 1, 5);
      const FourFloats hi01 = __builtin_shufflevector(q[0], q[1], 2, 6, 3, 7);
      const FourFloats lo23 = __builtin_shufflevector(q[2], q[3], 0, 4, 1, 5);
      const FourFloats hi23 = __builtin_shufflevector(q[2], q[3], 2, 6, 3, 7);
      const FourFloats c[4] = {__builtin_shufflevector(lo01, lo23, 0, 1, 4, 5),
                               __builtin_shufflevector(lo01, lo23, 2, 3, 6, 7),
                               __builtin_shufflevector(hi01, hi23, 0, 1, 4, 5),
                               __builtin_shufflevector(hi01, hi23, 2, 3, 6, 7)};
#pragma GCC unroll 4
      for (int l = 0; l < 4; ++l) std::memcpy(column + l * m + j, &c[l], sizeof c[l]);
    }
  }
}

// Outputs [first, first + count) of an exact bank in blocks of kLanes lanes.
// Each lane covers m consecutive outputs, m a multiple of the phase count, so
// that all lanes of an output share its row and their inputs lie a fixed
// distance apart. Returns how many outputs it wrote; the rest are left to the
// one-at-a-time path.
uint64_t convolveLanes(const RateBank& bank, const float* in, uint64_t frames, float* out, uint64_t first,
                       uint64_t count) {
  const int64_t phases = bank.phases;
  const int64_t taps = bank.taps;
  const int64_t from = static_cast<int64_t>(bank.ratioFrom);
  const int64_t period = static_cast<int64_t>(bank.ratioTo);  // outputs after which the rows repeat
  // Each lane covers at least twice the filter length, so that the inputs a
  // block gathers are mostly new ones, as long as a block stays near 1 MiB.
  const int64_t least = (kMinLaneOutputs + phases - 1) / phases;
  const int64_t wanted = (std::max<int64_t>(kMinLaneOutputs, 2 * taps) + phases - 1) / phases;
  const int64_t fitting = (kLaneRows - taps) / std::max<int64_t>(1, from);
  const int64_t perLane = std::max(least, std::min(wanted, fitting));
  const lanes::LaneKernel kernel = lanes::laneKernel();
  LaneScratch scratch;
  uint64_t done = 0;
  try {
    while (count - done >= static_cast<uint64_t>(4 * phases)) {
      const uint64_t left = count - done;
      const int64_t periods = std::min<int64_t>(
          perLane, static_cast<int64_t>((left + lanes::kLanes * phases - 1) / (lanes::kLanes * phases)));
      const int64_t m = periods * phases;
      const int64_t used = static_cast<int64_t>(std::min<uint64_t>(lanes::kLanes, (left + m - 1) / m));
      const uint64_t n0 = first + done;

      scratch.rows.resize(m);
      scratch.offsets.resize(m);
      // The first period's rows and places; below 2^52 each is exact integer
      // arithmetic, so output j + period has output j's row, `from` inputs on.
      int64_t start = 0;
      for (int64_t j = 0; j < std::min(m, period); ++j) {
        const double t = static_cast<double>(n0 + j) * bank.ratioFrom;
        const double whole = std::floor(t / bank.ratioTo);
        const int64_t row = static_cast<int64_t>(t - whole * bank.ratioTo);
        const int64_t at = static_cast<int64_t>(whole) - bank.lead;
        if (j == 0) start = at;
        scratch.rows[j] = bank.coefficients.data() + row * taps;
        scratch.offsets[j] = at - start;
      }
      for (int64_t j = period; j < m; ++j) {
        scratch.rows[j] = scratch.rows[j - period];
        scratch.offsets[j] = scratch.offsets[j - period] + from;
      }
      const int64_t span = scratch.offsets[m - 1] + taps;
      const int64_t shift = periods * from;  // input distance between neighbouring lanes

      // Lane l reads input start + l * shift + i at row i of x; positions
      // outside the channel, and lanes without outputs, read 0. A sum starts
      // at +0 and adding a product with a zero sample (+-0) never changes it,
      // so reading zeros gives the same bits as leaving those taps out.
      // Aligned to a cache line, so that no vector of four lanes straddles two.
      constexpr size_t kLine = 64 / sizeof(double);
      scratch.x.resize(static_cast<size_t>(span * lanes::kLanes) + kLine - 1);
      double* x = scratch.x.data();
      x += (kLine - reinterpret_cast<uintptr_t>(x) / sizeof(double) % kLine) % kLine;
      int64_t bases[lanes::kLanes], begins[lanes::kLanes], ends[lanes::kLanes];
      int64_t common = 0, commonEnd = span;  // the rows every used lane reads from the channel
      for (int lane = 0; lane < lanes::kLanes; ++lane) {
        bases[lane] = start + lane * shift;
        begins[lane] = lane < used ? std::clamp<int64_t>(-bases[lane], 0, span) : span;
        ends[lane] = lane < used ? std::clamp<int64_t>(static_cast<int64_t>(frames) - bases[lane], begins[lane], span)
                                 : span;
        if (lane < used) {
          common = std::max(common, begins[lane]);
          commonEnd = std::min(commonEnd, ends[lane]);
        }
      }
      commonEnd = std::max(common, commonEnd);
      int64_t i = common;
      if (used == lanes::kLanes) {
        i = gatherFours<lanes::kLanes>(in, bases, lanes::kLanes, i, commonEnd, x);
      } else {
        i = gatherFours<0>(in, bases, used, i, commonEnd, x);
      }
      for (; i < commonEnd; ++i) {
        double* row = x + i * lanes::kLanes;
        for (int64_t lane = 0; lane < used; ++lane) row[lane] = in[bases[lane] + i];
      }
      // The rest lane by lane; lanes without outputs are all zeros.
      for (int lane = 0; lane < lanes::kLanes; ++lane) {
        double* column = x + lane;
        const int64_t base = bases[lane], begin = begins[lane], end = ends[lane];
        for (int64_t i = 0; i < begin; ++i) column[i * lanes::kLanes] = 0.0;
        for (int64_t i = begin; i < std::min(end, common); ++i) column[i * lanes::kLanes] = in[base + i];
        for (int64_t i = std::max(begin, commonEnd); i < end; ++i) column[i * lanes::kLanes] = in[base + i];
        for (int64_t i = end; i < span; ++i) column[i * lanes::kLanes] = 0.0;
      }
      scratch.result.resize(static_cast<size_t>(m * lanes::kLanes));
      kernel(x, scratch.rows.data(), scratch.offsets.data(), m, bank.taps, scratch.result.data());

      // The lanes with m outputs four by four, those left output by output;
      // then the last lane's few, if it has fewer.
      const int64_t full = std::min<int64_t>(used, static_cast<int64_t>(left) / m);
      float* target = out + done;
      scatterTiles(scratch.result.data(), m, full, target);
      const int64_t tiledLanes = full / 4 * 4, tiledOutputs = m / 4 * 4;
      for (int64_t j = 0; j < m; ++j) {
        const double* sums = scratch.result.data() + j * lanes::kLanes;
        for (int64_t lane = j < tiledOutputs ? tiledLanes : 0; lane < full; ++lane)
          target[lane * m + j] = static_cast<float>(sums[lane]);
      }
      uint64_t written = static_cast<uint64_t>(full * m);
      if (full < used) {
        const int64_t outputs = static_cast<int64_t>(left) - full * m;
        for (int64_t j = 0; j < outputs; ++j)
          target[full * m + j] = static_cast<float>(scratch.result[j * lanes::kLanes + full]);
        written += static_cast<uint64_t>(outputs);
      }
      done += written;
    }
  } catch (const std::bad_alloc&) {
    // The one-at-a-time path finishes without scratch.
  } catch (const std::length_error&) {
  }
  return done;
}

}  // namespace

uint64_t outputFrames(uint64_t frames, double from, double to) {
  const double value = std::ceil((static_cast<double>(frames) * to) / from - 1e-9);
  if (std::isnan(value) || value < 0) return 0;
  if (value >= kTwoTo64) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

void convolveBank(const RateBank& bank, const float* in, uint64_t frames, float* out, uint64_t first,
                  uint64_t count, uint64_t index) {
  out += index;
  if (bank.ratioTo > 0) {
    uint64_t done = 0;
    if (static_cast<double>(first + count) * bank.ratioFrom < kExactLimit)
      done = convolveLanes(bank, in, frames, out, first, count);
    for (uint64_t i = done; i < count; ++i)
      out[i] = static_cast<float>(exactOutput(bank, in, frames, static_cast<double>(first + i)));
    return;
  }
  rows::interpolatedRun(bank, in, frames, count,
                        [&bank, first](uint64_t i) { return static_cast<double>(first + i) * bank.step; }, out);
}

Converter::Converter(const std::vector<FloatSpan>& spans, double from, double to) : inputs(spans) {
  outFrames = spans.empty() ? 0 : outputFrames(spans[0].frames, from, to);
  const bool equal = from == to;
  if (equal) {
    ok = std::isfinite(from) && from > 0;
  } else {
    bank = bankFor(from, to);
    ok = bank != nullptr;
    outOfMemory = !ok && bankDesignable(from, to);
  }
  if (ok) {
    try {
      outputs.reserve(spans.size());
      for (size_t i = 0; i < spans.size(); ++i) outputs.emplace_back(outFrames, 0.0f);
    } catch (const std::bad_alloc&) {
      ok = false;
      outOfMemory = true;
    } catch (const std::length_error&) {
      ok = false;
      outOfMemory = true;
    }
  }
  if (!ok) {
    outputs.clear();
    channel = inputs.size();
    return;
  }
  if (equal) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      const uint64_t n = std::min(inputs[i].frames, outFrames);
      if (n > 0) std::memcpy(outputs[i].data(), inputs[i].data, n * sizeof(float));
    }
    channel = inputs.size();
  }
}

bool Converter::step(double budget) {
  if (std::isnan(budget)) return channel >= inputs.size();
  const double whole = std::floor(budget);
  uint64_t left = whole <= 1 ? 1 : whole >= kTwoTo64 ? UINT64_MAX : static_cast<uint64_t>(whole);
  while (left > 0 && channel < inputs.size()) {
    const uint64_t count = std::min(outFrames - position, left);
    if (count > 0)
      convolveBank(*bank, inputs[channel].data, inputs[channel].frames, outputs[channel].data(), position, count,
                   position);
    position += count;
    if (position >= outFrames) {
      ++channel;
      position = 0;
    }
    left -= count;
  }
  return channel >= inputs.size();
}

double Converter::progress() const {
  if (inputs.empty() || outFrames == 0 || channel >= inputs.size()) return 1;
  return (static_cast<double>(channel) + static_cast<double>(position) / static_cast<double>(outFrames)) /
         static_cast<double>(inputs.size());
}

bool convertAll(const std::vector<FloatSpan>& spans, std::vector<std::vector<float>>& result, double from,
                double to) {
  Converter converter(spans, from, to);
  if (!converter.ok) return false;
  while (!converter.step(static_cast<double>(kConvertAllStep))) {
  }
  result = std::move(converter.outputs);
  return true;
}

}  // namespace zent::engine::src
