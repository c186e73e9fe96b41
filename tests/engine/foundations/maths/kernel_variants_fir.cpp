// The FIR kernels' variants: the symmetric FIR, the half-band ends, the two
// half-band stages in one pass (against the two portable stages they stand
// for) and the correlation.
#include <algorithm>
#include <vector>

#include "engine/foundations/maths/kernels.h"
#include "tests/engine/foundations/maths/kernel_variants.h"

namespace zent::dsp::variants {

namespace {

// The seed depends on nothing but its arguments, so the portable kernel and its variant are fed
// identical inputs for the same n and taps. The part keeps the arrays of one run apart: n = 16,
// taps = 80, part = 1 gives 126704 + 10480 + 1 = 137185, and part 2 the next seed.
uint64_t seedOf(int n, int taps, int part) { return static_cast<uint64_t>(n) * 7919u + taps * 131u + part; }

using Fir = void (*)(const double*, int, const double*, int, double*);

// Every tap count from the degenerate ones to past the longest the
// interleaved long-filter path takes, odd counts included.
constexpr int kFirTaps[] = {0, 1, 2, 5, 18, 80, 160, 161, 200};

// Runs one kernel over every tap count and strings the outputs together in one Written. Two
// kernels given the same n and layout produce sequences that line up value for value.
Written runFir(Fir kernel, int n, const Layout& layout) {
  Written written;
  for (const int taps : kFirTaps) {
    // Half of a symmetric filter with its centre: 160 and 161 taps both place 81 coefficients, and
    // 0 taps still places one.
    const auto h = placedValues<double>(taps / 2 + 1, layout.in, 1.0, layout, seedOf(n, taps, 1));
    // Each of the n outputs needs a full window of taps inputs, hence n + taps - 1 of them: 20 for
    // n = 16 and 5 taps. The max stops 0 taps from asking for n - 1.
    const auto x = placedValues<double>(n + std::max(taps - 1, 0), layout.in, 1000.0, layout, seedOf(n, taps, 2));
    Placed<double> out(n, layout.out);
    const Kept kept({&h, &x});
    {
      // The block ends the life of modes before the checks and the appending, so just the kernel
      // call runs under the layout's flushing mode.
      const Modes modes(layout.flushing);
      kernel(h.data(), taps, x.data(), n, out.data());
    }
    kept.check({&out});
    appendAnyNaN(written, out);
  }
  return written;
}

using Up = void (*)(const double*, int, const double*, int, double*, double*);
using Down = void (*)(const double*, int, const double*, int, const double*, int, const double*, double*, double*);

// Even counts throughout, since the half-band runs size the delay and the split as taps / 2.
constexpr int kHalfbandTaps[] = {0, 2, 6, 18, 80, 160};

// Like runFir, for a stage that doubles the rate: n inputs give 2n outputs. The scratch goes to
// the check with the outputs but is not appended, so variants are free to leave different values
// in it.
Written runUp(Up kernel, int n, const Layout& layout) {
  Written written;
  for (const int taps : kHalfbandTaps) {
    const auto h = placedValues<double>(taps / 2 + 1, layout.in, 1.0, layout, seedOf(n, taps, 1));
    const auto x = placedValues<double>(n + std::max(taps - 1, 0), layout.in, 1000.0, layout, seedOf(n, taps, 2));
    Placed<double> y(2 * static_cast<size_t>(n), layout.out);
    Placed<double> scratch(n, layout.out);
    const Kept kept({&h, &x});
    {
      const Modes modes(layout.flushing);
      kernel(h.data(), taps, x.data(), n, y.data(), scratch.data());
    }
    kept.check({&y, &scratch});
    appendAnyNaN(written, y);
  }
  return written;
}

// The down stage adds a delayed branch to the filtered one: its samples come from head for the
// first split outputs and from tail after that. Tail holds n values, enough even when split is 0.
Written runDown(Down kernel, int n, const Layout& layout) {
  Written written;
  for (const int taps : kHalfbandTaps) {
    // The split at the stage's delay, as the stages use it, and inside the
    // outputs.
    for (const int split : {taps / 2, n / 3}) {
      const auto h = placedValues<double>(taps / 2 + 1, layout.in, 1.0, layout, seedOf(n, taps, 1));
      const auto x = placedValues<double>(n + std::max(taps - 1, 0), layout.in, 1000.0, layout, seedOf(n, taps, 2));
      const auto head = placedValues<double>(split, layout.in, 1000.0, layout, seedOf(n, taps, 3));
      const auto tail = placedValues<double>(n, layout.in, 1000.0, layout, seedOf(n, taps, 4));
      Placed<double> y(n, layout.out);
      Placed<double> scratch(n, layout.out);
      const Kept kept({&h, &x, &head, &tail});
      {
        const Modes modes(layout.flushing);
        kernel(h.data(), taps, x.data(), n, head.data(), split, tail.data(), y.data(), scratch.data());
      }
      kept.check({&y, &scratch});
      appendAnyNaN(written, y);
    }
  }
  return written;
}

// The one-pass stages take multiples of 16 up to 256; other sizes fall back
// to two stages, as the oversampler does.
const std::vector<int> kTwiceSizes = {0, 1, 15, 16, 17, 32, 48, 64, 128, 240, 256, 272};
// (first stage, second stage) tap counts.
constexpr int kTwiceTaps[][2] = {{80, 18}, {2, 2}, {160, 160}, {18, 80}, {12, 6}};

using UpTwice = bool (*)(const double*, int, const double*, const double*, int, double*, int, double*);

// Stage A over x, then stage B over its history and A's outputs; the history
// then holds B's last inputs.
bool upTwicePortable(const double* hA, int tapsA, const double* x, const double* hB, int tapsB, double* historyB,
                     int n, double* y) {
  // Stage B needs tapsB - 1 earlier inputs before the 2n that stage A produces. For n = 16 and
  // tapsB = 18, line holds 17 + 32 = 49 values and A writes from index 17. The scratch is sized
  // for B, the larger user, and the extra element keeps it from being empty at n = 0.
  const int keptB = tapsB - 1;
  std::vector<double> line(static_cast<size_t>(keptB + 2 * n)), scratch(static_cast<size_t>(2 * n) + 1);
  std::copy(historyB, historyB + keptB, line.begin());
  halfbandUpGeneric(hA, tapsA, x, n, line.data() + keptB, scratch.data());
  halfbandUpGeneric(hB, tapsB, line.data(), 2 * n, y, scratch.data());
  // The last keptB values of line are taken rather than A's outputs alone, because a block may be
  // shorter than the history. With n = 1 and tapsB = 160, the new history is 157 old values
  // followed by 2 new ones; with n = 0 it stays as it was.
  std::copy(line.end() - keptB, line.end(), historyB);
  return true;
}

bool upTwiceAvx2(const double* hA, int tapsA, const double* x, const double* hB, int tapsB, double* historyB, int n,
                 double* y) {
  // The one-pass form returns false for a block it does not take, and the portable stages then do
  // the work. That is sound as long as a refusal leaves historyB unchanged, because the portable
  // form starts from it.
  return halfbandUpTwiceAvx2(hA, tapsA, x, hB, tapsB, historyB, n, y) ||
         upTwicePortable(hA, tapsA, x, hB, tapsB, historyB, n, y);
}

// Besides the 4n outputs this records the history, which the next block would start from. A kernel
// with correct outputs but a wrong history therefore still differs from the portable one.
Written runUpTwice(UpTwice kernel, int n, const Layout& layout) {
  Written written;
  for (const auto& [tapsA, tapsB] : kTwiceTaps) {
    const auto hA = placedValues<double>(tapsA / 2 + 1, layout.in, 1.0, layout, seedOf(n, tapsA, 1));
    const auto hB = placedValues<double>(tapsB / 2 + 1, layout.in, 1.0, layout, seedOf(n, tapsB, 2));
    const auto x = placedValues<double>(n + tapsA - 1, layout.in, 1000.0, layout, seedOf(n, tapsA, 3));
    // The history is both read and written, so it is placed as an output and handed to the check
    // among the written buffers instead of being held in kept.
    auto history = placedValues<double>(tapsB - 1, layout.out, 1000.0, layout, seedOf(n, tapsB, 4));
    Placed<double> y(4 * static_cast<size_t>(n), layout.out);
    const Kept kept({&hA, &hB, &x});
    {
      const Modes modes(layout.flushing);
      kernel(hA.data(), tapsA, x.data(), hB.data(), tapsB, history.data(), n, y.data());
    }
    kept.check({&history, &y});
    appendAnyNaN(written, y);
    appendAnyNaN(written, history);
  }
  return written;
}

using UpTwiceBoth = bool (*)(const double*, int, const double* const[2], const double*, int, double* const[2], int,
                             const double*, const double*, double*);

// Each channel through both stages, interleaved and scaled.
bool upTwiceBothPortable(const double* hA, int tapsA, const double* const x[2], const double* hB, int tapsB,
                         double* const historyB[2], int n, const double* scale, const double* then, double* y) {
  for (int c = 0; c < 2; ++c) {
    std::vector<double> u(4 * static_cast<size_t>(n));
    upTwicePortable(hA, tapsA, x[c], hB, tapsB, historyB[c], n, u.data());
    for (int i = 0; i < 4 * n; ++i) {
      // Each pair of gains covers four output frames centred on an input sample: frames 0 and 1
      // take pair 0, frames 2 to 5 pair 1, and the last frame, 4n - 1, pair n. That makes n + 1
      // pairs. For channel 1, frame 5 reads index 2 * (7 / 4) + 1 = 3.
      const int pair = 2 * ((i + 2) / 4) + c;
      double v = u[i] * scale[pair];
      // The second gain is a multiplication of its own, after the first has been rounded. Folding
      // scale and then into one factor could change the last bit, and the comparison is of bits.
      if (then != nullptr) v = v * then[pair];
      y[2 * i + c] = v;
    }
  }
  return true;
}

bool upTwiceBothAvx2(const double* hA, int tapsA, const double* const x[2], const double* hB, int tapsB,
                     double* const historyB[2], int n, const double* scale, const double* then, double* y) {
  // As in upTwiceAvx2, a refusal must leave both channels' histories as they were, since the
  // portable form then runs from them.
  return halfbandUpTwiceBothAvx2(hA, tapsA, x, hB, tapsB, historyB, n, scale, then, y) ||
         upTwiceBothPortable(hA, tapsA, x, hB, tapsB, historyB, n, scale, then, y);
}

bool upTwiceBothAvx512(const double* hA, int tapsA, const double* const x[2], const double* hB, int tapsB,
                       double* const historyB[2], int n, const double* scale, const double* then, double* y) {
  // A refused block goes straight to the portable form, not to the AVX2 one, so this row's results
  // never depend on the other variant.
  return halfbandUpTwiceBothAvx512(hA, tapsA, x, hB, tapsB, historyB, n, scale, then, y) ||
         upTwiceBothPortable(hA, tapsA, x, hB, tapsB, historyB, n, scale, then, y);
}

// Runs each pair of tap counts without and with the second gain, as a null then is a path of its
// own in the kernels. The recorded values are the interleaved output, then both histories.
Written runUpTwiceBoth(UpTwiceBoth kernel, int n, const Layout& layout) {
  Written written;
  for (const auto& [tapsA, tapsB] : kTwiceTaps) {
    for (const bool withThen : {false, true}) {
      const auto hA = placedValues<double>(tapsA / 2 + 1, layout.in, 1.0, layout, seedOf(n, tapsA, 1));
      const auto hB = placedValues<double>(tapsB / 2 + 1, layout.in, 1.0, layout, seedOf(n, tapsB, 2));
      const auto x0 = placedValues<double>(n + tapsA - 1, layout.in, 1000.0, layout, seedOf(n, tapsA, 3));
      const auto x1 = placedValues<double>(n + tapsA - 1, layout.in, 1000.0, layout, seedOf(n, tapsA, 4));
      auto history0 = placedValues<double>(tapsB - 1, layout.out, 1000.0, layout, seedOf(n, tapsB, 5));
      auto history1 = placedValues<double>(tapsB - 1, layout.out, 1000.0, layout, seedOf(n, tapsB, 6));
      // n + 1 pairs of gains, one more than the input samples, because the last two output frames
      // already take the pair after the final sample.
      const auto scale = placedValues<double>(2 * static_cast<size_t>(n + 1), layout.in, 3.0, layout, seedOf(n, 0, 7));
      const auto then = placedValues<double>(2 * static_cast<size_t>(n + 1), layout.in, 3.0, layout, seedOf(n, 0, 8));
      // Four output frames for each input sample, two channels in each frame.
      Placed<double> y(8 * static_cast<size_t>(n), layout.out);
      const Kept kept({&hA, &hB, &x0, &x1, &scale, &then});
      {
        const double* const x[2] = {x0.data(), x1.data()};
        double* const history[2] = {history0.data(), history1.data()};
        const Modes modes(layout.flushing);
        kernel(hA.data(), tapsA, x, hB.data(), tapsB, history, n, scale.data(), withThen ? then.data() : nullptr,
               y.data());
      }
      kept.check({&history0, &history1, &y});
      appendAnyNaN(written, y);
      appendAnyNaN(written, history0);
      appendAnyNaN(written, history1);
    }
  }
  return written;
}

// A down stage's state, placed.
struct DownStage {
  // Takes three consecutive seeds, which is why the callers space their parts by ten: stage b uses
  // parts 10 to 12 and stage a 20 to 22. The history and delay are placed as outputs because the
  // kernels update them. The initialisers read the parameter taps, not the member of that name,
  // which is set last.
  DownStage(int taps, const Layout& layout, uint64_t seed)
      : h(placedValues<double>(taps / 2 + 1, layout.in, 1.0, layout, seed)),
        history(placedValues<double>(taps - 1, layout.out, 1000.0, layout, seed + 1)),
        delay(placedValues<double>(taps / 2, layout.out, 1000.0, layout, seed + 2)),
        taps(taps) {}
  // Hands out pointers into this object's own buffers, so a kernel's updates land in history and
  // delay, and the DownStage must outlive the state.
  HalfbandDownState state() { return {h.data(), taps, history.data(), delay.data()}; }
  Placed<double> h, history, delay;
  int taps;
};

using DownTwice = bool (*)(const HalfbandDownState&, const HalfbandDownState&, double&, double*, double*, int,
                           double*);

// Samples 0 .. 2n - 1 of a phase laid out in runs (lane q of vector i holds
// sample i + q n / 2).
std::vector<double> fromRuns(const double* runs, int n) {
  // For n = 16 there are 8 vectors, and lane q starts at sample 8q: runs[4 * 3 + 2] is sample 3 +
  // 16 = 19. n must be even, or the four lanes would cover fewer than the 2n samples returned.
  const int s = n / 2;
  std::vector<double> samples(2 * static_cast<size_t>(n));
  for (int i = 0; i < s; ++i)
    for (int q = 0; q < 4; ++q) samples[i + s * q] = runs[4 * i + q];
  return samples;
}

// Stage b over its history and the filtered phase, with its delay and the
// delayed phase; then stage a over its history, the carry and b's odd
// outputs, with its delay and b's even outputs. The states then hold each
// stage's last inputs.
bool downTwicePortable(const HalfbandDownState& b, const HalfbandDownState& a, double& carry, double* filtered,
                       double* delayed, int n, double* y) {
  // A stage keeps taps - 1 inputs for its filter and taps / 2 for its delayed branch; with 18 taps
  // that is 17 and 9.
  const int keptB = b.taps - 1, halfB = b.taps / 2, keptA = a.taps - 1, halfA = a.taps / 2;
  const std::vector<double> f = fromRuns(filtered, n), d = fromRuns(delayed, n);
  std::vector<double> lineB(b.history, b.history + keptB), scratch(2 * static_cast<size_t>(n) + 1);
  lineB.insert(lineB.end(), f.begin(), f.end());
  std::vector<double> u(2 * static_cast<size_t>(n));
  halfbandDownGeneric(b.h, b.taps, lineB.data(), 2 * n, b.delay, halfB, d.data(), u.data(), scratch.data());
  std::vector<double> lineA(a.history, a.history + keptA), even;
  // The carry is the last odd output of stage b from the block before, and it goes between stage
  // a's history and this block's odd outputs. It shifts the odd phase by one: for n = 16 the new
  // inputs are the carry and u[1] to u[29], while u[31] waits for the next block. The loop's test
  // on k leaves that last one out.
  lineA.push_back(carry);
  for (int k = 0; k < n; ++k) {
    if (k + 1 < n) lineA.push_back(u[2 * k + 1]);
    even.push_back(u[2 * k]);
  }
  halfbandDownGeneric(a.h, a.taps, lineA.data(), n, a.delay, halfA, even.data(), y, scratch.data());
  // The delays' new contents: their last inputs, old delay first.
  std::vector<double> dB(b.delay, b.delay + halfB), dA(a.delay, a.delay + halfA);
  // Joining the old delay and the new samples covers blocks shorter than the delay. With n = 16
  // and halfB = 80, the new delay is the last 48 old values and the 32 new ones. Building it in a
  // separate vector also avoids overwriting old values before they are read.
  dB.insert(dB.end(), d.begin(), d.end());
  dA.insert(dA.end(), even.begin(), even.end());
  std::copy(lineB.end() - keptB, lineB.end(), b.history);
  std::copy(dB.end() - halfB, dB.end(), b.delay);
  std::copy(lineA.end() - keptA, lineA.end(), a.history);
  std::copy(dA.end() - halfA, dA.end(), a.delay);
  // Needs n of at least 1, as u is empty otherwise; runDownTwice and runDownTwiceBoth return
  // before calling a kernel with 0.
  carry = u[2 * static_cast<size_t>(n) - 1];
  return true;
}

bool downTwiceAvx2(const HalfbandDownState& b, const HalfbandDownState& a, double& carry, double* filtered,
                   double* delayed, int n, double* y) {
  // The fallback starts from the same states, carry and runs, so a refusal must come before the
  // one-pass form has changed any of them.
  return halfbandDownTwiceAvx2(b, a, carry, filtered, delayed, n, y) ||
         downTwicePortable(b, a, carry, filtered, delayed, n, y);
}

// (stage b, stage a) tap counts, even as the one-pass form needs.
constexpr int kDownTwiceTaps[][2] = {{18, 80}, {2, 2}, {160, 12}, {12, 160}, {80, 18}};

// Covers the outputs and everything that passes to the next block: both stages' histories and
// delays, and the carry. Sizes that are odd or zero return an empty Written for either kernel, so
// they compare equal without a call.
Written runDownTwice(DownTwice kernel, int n, const Layout& layout) {
  Written written;
  if (n % 2 != 0 || n == 0) return written;  // the phases come as n / 2 vectors of four
  for (const auto& [tapsB, tapsA] : kDownTwiceTaps) {
    DownStage b(tapsB, layout, seedOf(n, tapsB, 10)), a(tapsA, layout, seedOf(n, tapsA, 20));
    // The runs 32-byte aligned, after the vectors the kernel may write
    // before each.
    const size_t beforeFiltered = 4 * static_cast<size_t>(tapsB - 1);
    // One vector of four for each delay sample, as the line above has one for each history sample.
    // For tapsB = 18 that is 36 doubles here and 68 there.
    const size_t beforeDelayed = 4 * static_cast<size_t>(tapsB / 2);
    // Placed with offset 0 instead of the layout's. The space before the runs is a whole number of
    // four-double vectors, 32 bytes each, so stepping over it keeps the alignment.
    auto filteredSpace = placedValues<double>(beforeFiltered + 2 * n, 0, 1000.0, layout, seedOf(n, tapsB, 30));
    auto delayedSpace = placedValues<double>(beforeDelayed + 2 * n, 0, 1000.0, layout, seedOf(n, tapsB, 31));
    double carry = values(1, 1000.0, layout, seedOf(n, 0, 32))[0];
    Placed<double> y(n, layout.out);
    const Kept kept({&b.h, &a.h});
    {
      const HalfbandDownState sb = b.state(), sa = a.state();
      const Modes modes(layout.flushing);
      kernel(sb, sa, carry, filteredSpace.data() + beforeFiltered, delayedSpace.data() + beforeDelayed, n, y.data());
    }
    // The two run spaces are passed as written buffers but never appended: the portable form
    // leaves them alone, while a one-pass kernel may write there, so their contents may differ
    // between correct kernels.
    kept.check({&b.history, &b.delay, &a.history, &a.delay, &filteredSpace, &delayedSpace, &y});
    appendAnyNaN(written, y);
    for (const Placed<double>* state : {&b.history, &b.delay, &a.history, &a.delay}) appendAnyNaN(written, *state);
    appendAnyNaN(written, carry);
  }
  return written;
}

using DownTwiceBoth = bool (*)(const HalfbandDownState[2], const HalfbandDownState[2], double[2], double*, double*, int,
                               double* const[2]);

// The runs of channel c (vectors of four) out of both channels' runs
// (vectors of eight), and back.
void splitChannels(const double* both, int vectors, double* runs0, double* runs1) {
  // A vector of eight holds four lanes of channel 0 and then four of channel 1, so for i = 1
  // channel 0 takes both[8] to both[11] and channel 1 both[12] to both[15].
  for (int i = 0; i < vectors; ++i) {
    std::copy_n(both + 8 * i, 4, runs0 + 4 * i);
    std::copy_n(both + 8 * i + 4, 4, runs1 + 4 * i);
  }
}

// Each channel through downTwicePortable on its own runs.
bool downTwiceBothPortable(const HalfbandDownState b[2], const HalfbandDownState a[2], double carry[2],
                           double* filtered, double* delayed, int n, double* const y[2]) {
  const int s = n / 2;
  std::vector<double> f[2], d[2];
  for (int c = 0; c < 2; ++c) {
    f[c].resize(4 * static_cast<size_t>(s));
    d[c].resize(4 * static_cast<size_t>(s));
  }
  splitChannels(filtered, s, f[0].data(), f[1].data());
  splitChannels(delayed, s, d[0].data(), d[1].data());
  for (int c = 0; c < 2; ++c) downTwicePortable(b[c], a[c], carry[c], f[c].data(), d[c].data(), n, y[c]);
  return true;
}

bool downTwiceBothAvx512(const HalfbandDownState b[2], const HalfbandDownState a[2], double carry[2], double* filtered,
                         double* delayed, int n, double* const y[2]) {
  // Both channels' states and carries must be untouched when the one-pass form refuses, as the
  // portable form then starts from them.
  return halfbandDownTwiceBothAvx512(b, a, carry, filtered, delayed, n, y) ||
         downTwiceBothPortable(b, a, carry, filtered, delayed, n, y);
}

// The two-channel counterpart of runDownTwice. The seed parts of channel 1's stages, 40 and 50,
// differ from channel 0's, so the channels hold different states and a kernel that mixed them up
// would show it.
Written runDownTwiceBoth(DownTwiceBoth kernel, int n, const Layout& layout) {
  Written written;
  if (n % 2 != 0 || n == 0) return written;  // the phases come as n / 2 vectors of eight
  for (const auto& [tapsB, tapsA] : kDownTwiceTaps) {
    // Both channels' stages share their taps and have states of their own.
    DownStage b0(tapsB, layout, seedOf(n, tapsB, 10)), a0(tapsA, layout, seedOf(n, tapsA, 20));
    DownStage b1(tapsB, layout, seedOf(n, tapsB, 40)), a1(tapsA, layout, seedOf(n, tapsA, 50));
    // Vectors of eight now, so tapsB = 18 puts 17 * 8 = 136 doubles before the filtered runs.
    const size_t beforeFiltered = 8 * static_cast<size_t>(tapsB - 1);
    const size_t beforeDelayed = 8 * static_cast<size_t>(tapsB / 2);
    auto filteredSpace = placedValues<double>(beforeFiltered + 4 * n, 0, 1000.0, layout, seedOf(n, tapsB, 30));
    auto delayedSpace = placedValues<double>(beforeDelayed + 4 * n, 0, 1000.0, layout, seedOf(n, tapsB, 31));
    const std::vector<double> carries = values(2, 1000.0, layout, seedOf(n, 0, 32));
    double carry[2] = {carries[0], carries[1]};
    Placed<double> y0(n, layout.out), y1(n, layout.out);
    const Kept kept({&b0.h, &a0.h});
    {
      HalfbandDownState sb[2] = {b0.state(), b1.state()}, sa[2] = {a0.state(), a1.state()};
      // Channel 1 borrows channel 0's coefficients for both stages. Its own were drawn from other
      // seeds, and the portable form reads h for each channel separately, so without this the two
      // channels would be filtered differently. It is also why kept holds only the coefficients of
      // b0 and a0.
      sb[1].h = sb[0].h;
      sa[1].h = sa[0].h;
      double* const y[2] = {y0.data(), y1.data()};
      const Modes modes(layout.flushing);
      kernel(sb, sa, carry, filteredSpace.data() + beforeFiltered, delayedSpace.data() + beforeDelayed, n, y);
    }
    kept.check({&b0.history, &b0.delay, &a0.history, &a0.delay, &b1.history, &b1.delay, &a1.history, &a1.delay,
                &filteredSpace, &delayedSpace, &y0, &y1});
    appendAnyNaN(written, y0);
    appendAnyNaN(written, y1);
    for (const Placed<double>* state :
         {&b0.history, &b0.delay, &a0.history, &a0.delay, &b1.history, &b1.delay, &a1.history, &a1.delay}) {
      appendAnyNaN(written, *state);
    }
    appendAnyNaN(written, carry[0]);
    appendAnyNaN(written, carry[1]);
  }
  return written;
}

using Correlator = void (*)(const float*, const float*, int, int, double*);

// Takes float inputs and gives double outputs. The kernel's order is x before h, the reverse of
// the FIR kernels, and as both are const float* a swap would still compile.
Written runCorrelate(Correlator kernel, int n, const Layout& layout) {
  Written written;
  for (const int taps : {0, 1, 3, 48, 256}) {
    const auto h = placedValues<float>(taps, layout.in, 1.0, layout, seedOf(n, taps, 1));
    // One value more than the windows need when taps is at least 1, and with 0 taps it is simply
    // n, so no max is called for.
    const auto x = placedValues<float>(n + taps, layout.in, 1.0, layout, seedOf(n, taps, 2));
    Placed<double> out(n, layout.out);
    const Kept kept({&h, &x});
    {
      const Modes modes(layout.flushing);
      kernel(x.data(), h.data(), taps, n, out.data());
    }
    kept.check({&out});
    appendAnyNaN(written, out);
  }
  return written;
}

}  // namespace

// Each row gives the kernel, the variant, the processor features it needs and the comparison to
// run. The one-pass rows pass kTwiceSizes to reach both the sizes those forms take and the ones
// they refuse; the others use the default sizes.
std::vector<VariantRow> filterVariantRows() {
  return {
      {"firSymmetric", "avx2", kFeatureAvx2, [] { expectGenericBits(firSymmetricGeneric, firSymmetricAvx2, runFir); }},
      {"halfbandUp", "avx2", kFeatureAvx2, [] { expectGenericBits(halfbandUpGeneric, halfbandUpAvx2, runUp); }},
      {"halfbandDown", "avx2", kFeatureAvx2, [] { expectGenericBits(halfbandDownGeneric, halfbandDownAvx2, runDown); }},
      {"halfbandUpTwice", "avx2", kFeatureAvx2,
       [] { expectGenericBits<UpTwice>(upTwicePortable, upTwiceAvx2, runUpTwice, kTwiceSizes); }},
      {"halfbandUpTwiceBoth", "avx2", kFeatureAvx2,
       [] { expectGenericBits<UpTwiceBoth>(upTwiceBothPortable, upTwiceBothAvx2, runUpTwiceBoth, kTwiceSizes); }},
      {"halfbandDownTwice", "avx2", kFeatureAvx2,
       [] { expectGenericBits<DownTwice>(downTwicePortable, downTwiceAvx2, runDownTwice, kTwiceSizes); }},
      {"halfbandUpTwiceBoth", "avx512", kFeatureAvx2 | kFeatureAvx512f,
       [] { expectGenericBits<UpTwiceBoth>(upTwiceBothPortable, upTwiceBothAvx512, runUpTwiceBoth, kTwiceSizes); }},
      {"halfbandDownTwiceBoth", "avx512", kFeatureAvx2 | kFeatureAvx512f,
       [] {
         expectGenericBits<DownTwiceBoth>(downTwiceBothPortable, downTwiceBothAvx512, runDownTwiceBoth, kTwiceSizes);
       }},
      {"correlate", "avx2", kFeatureAvx2, [] { expectGenericBits(correlateGeneric, correlateAvx2, runCorrelate); }},
  };
}

}  // namespace zent::dsp::variants
