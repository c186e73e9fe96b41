/*
 * Splits two signal channels, and two key channels if there are any, into four bands by running a
 * fixed table of biquad sections over whole buffers. One table gives each section its crossover
 * and coefficient kind, the other the buffers it reads and writes. setFrequency starts a glide;
 * split then cuts its range at segment boundaries, where beginSegment works out targets and
 * per-sample increments and endSegment loads the exact targets. reset has to come first, since it
 * sets the rate and marks the frequencies as not yet designed.
 */
#include "engine/processors/dynamics/crossover_network.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/foundations/filters/biquad.h"

namespace zent::dsp {
namespace {

constexpr double kButterworthQ = 0.7071067811865476;
constexpr int kGlideSteps = 128;
// The smoother's weight in reset is worked out for steps of this same length, with the 16 written
// out there, so the two have to change together.
constexpr int kSegment = 16;

enum Kind : int { kLowPass, kHighPass, kAllPass };

// Crossover and coefficient kind of each section of a row.
struct Role {
  int crossover;
  int kind;
};
constexpr Role kRoles[CrossoverNetwork::kSections] = {
    {0, kLowPass},  {0, kLowPass},  {0, kHighPass}, {0, kHighPass}, {1, kLowPass},
    {1, kLowPass},  {1, kHighPass}, {1, kHighPass}, {2, kLowPass},  {2, kLowPass},
    {2, kHighPass}, {2, kHighPass}, {1, kAllPass},  {2, kAllPass},  {2, kAllPass},
};

// The split of one row: section s reads buffer from and writes buffer to,
// in section order, each over the whole range before the next. The key
// path stops before the all-passes.
enum Buffer : int { kInput, kScratch, kBand1, kBand2, kBand3, kBand4 };
struct Step {
  int from;
  int to;
};
// Entry s goes with entry s of kRoles, so neither table can be reordered alone. The scratch buffer
// carries what lies above the crossovers done so far: sections 6 and 7 high-pass it in place only
// after section 4 has taken band 2 from it.
constexpr Step kSplitSteps[CrossoverNetwork::kSections] = {
    {kInput, kBand1},   {kBand1, kBand1},     {kInput, kScratch}, {kScratch, kScratch}, {kScratch, kBand2},
    {kBand2, kBand2},   {kScratch, kScratch}, {kScratch, kScratch}, {kScratch, kBand3}, {kBand3, kBand3},
    {kScratch, kBand4}, {kBand4, kBand4},     {kBand1, kBand1},   {kBand1, kBand1},     {kBand2, kBand2},
};
constexpr int kKeySteps = 12;

// The all-pass with the poles of a low-pass section.
std::array<double, 5> allPassOf(const std::array<double, 5>& lowPass) {
  // The numerator is the denominator in reverse order, which makes the gain 1 at every frequency
  // and leaves only a phase shift. It equals the sum of the squared low-pass and the squared
  // high-pass, so one section stands in for a whole crossover.
  return {lowPass[4], lowPass[3], 1.0, lowPass[3], lowPass[4]};
}

}  // namespace

CrossoverDesign designCrossover(double rate, double hz) {
  CrossoverDesign d;
  designLowPass(d.kind[kLowPass].data(), rate, hz, kButterworthQ);
  designHighPass(d.kind[kHighPass].data(), rate, hz, kButterworthQ);
  d.kind[kAllPass] = allPassOf(d.kind[kLowPass]);
  return d;
}

void CrossoverNetwork::reset(double rate) {
  for (auto& row : rows_) row.fill(Section{});
  designs_ = targets_ = increments_ = {};
  // NaN equals nothing, so the first setFrequency passes its equality test and designs at once.
  frequency_.fill(std::numeric_limits<double>::quiet_NaN());
  logFrequency_ = logStep_ = logSmoothed_ = targetFrequency_ = {};
  stepsLeft_ = {};
  gliding_ = settled_ = {};
  segmentLeft_ = 0;
  rate_ = rate;
  // One smoother step covers 16 samples: at 48000 the exponent is 16 / 480 and the weight about
  // 0.033.
  glideCoef_ = 1.0 - std::exp(-16.0 / (0.01 * rate));
}

void CrossoverNetwork::setFrequency(int i, double hz) {
  const double old = frequency_[i];
  if (old == hz) return;
  frequency_[i] = hz;
  if (std::isnan(old)) {
    designs_[i] = designCrossover(rate_, hz);
    load(i, designs_[i]);
    return;
  }
  // A glide under way keeps its present position, so a new target bends the path instead of
  // jumping it.
  if (!gliding_[i]) logFrequency_[i] = logSmoothed_[i] = std::log(old);
  targetFrequency_[i] = hz;
  logStep_[i] = (std::log(hz) - logFrequency_[i]) / kGlideSteps;
  stepsLeft_[i] = kGlideSteps;
  gliding_[i] = true;
  // Makes the next split begin a new segment. Without this the crossover would glide on increments
  // worked out before the new target was known.
  segmentLeft_ = 0;
}

void CrossoverNetwork::load(int i, const CrossoverDesign& design) {
  for (auto& row : rows_) {
    for (int s = 0; s < kSections; ++s) {
      if (kRoles[s].crossover == i) row[s].c = design.kind[kRoles[s].kind];
    }
  }
}

void CrossoverNetwork::beginSegment() {
  for (int i = 0; i < 3; ++i) {
    if (!gliding_[i]) continue;
    if (stepsLeft_[i] > 0) {
      const int k = std::min(stepsLeft_[i], kSegment);
      stepsLeft_[i] -= k;
      logFrequency_[i] += k * logStep_[i];
      // Drops the rounding of the summed steps, so the settled test below compares with the exact
      // target.
      if (stepsLeft_[i] == 0) logFrequency_[i] = std::log(targetFrequency_[i]);
    }
    logSmoothed_[i] += (logFrequency_[i] - logSmoothed_[i]) * glideCoef_;
    settled_[i] = std::fabs(logFrequency_[i] - logSmoothed_[i]) < 1e-9 && stepsLeft_[i] == 0;
    targets_[i] = designCrossover(rate_, settled_[i] ? targetFrequency_[i] : std::exp(logSmoothed_[i]));
    // What is in force now, read back from the signal path of channel 0.
    designs_[i].kind[kLowPass] = rows_[0][4 * i].c;
    // Sections 4i and 4i + 2 are the first low-pass and high-pass of crossover i, for i = 2
    // sections 8 and 10. After a segment cut short they lie between two designs, which designs_
    // does not show.
    designs_[i].kind[kHighPass] = rows_[0][4 * i + 2].c;
    designs_[i].kind[kAllPass] = allPassOf(designs_[i].kind[kLowPass]);
    for (int k = 0; k < 3; ++k) {
      for (int j = 0; j < 5; ++j) {
        increments_[i].kind[k][j] = (targets_[i].kind[k][j] - designs_[i].kind[k][j]) / kSegment;
      }
    }
  }
  segmentLeft_ = kSegment;
}

void CrossoverNetwork::endSegment() {
  for (int i = 0; i < 3; ++i) {
    if (!gliding_[i]) continue;
    designs_[i] = targets_[i];
    // Replaces the sums of 16 additions by the exact targets, so rounding does not build up over a
    // glide. It also brings the key rows up to date when no key was running.
    load(i, designs_[i]);
    if (settled_[i]) {
      logSmoothed_[i] = logFrequency_[i];
      gliding_[i] = false;
    }
  }
}

void CrossoverNetwork::runPair(int row, int index, const std::array<const double*, 2>& in,
                               const std::array<double*, 2>& out, int count) {
  // Local copies keep the states in registers (the buffers might alias
  // them otherwise); the two channels run side by side.
  Section a = rows_[row][index], b = rows_[row + 1][index];
  const double* const inA = in[0];
  const double* const inB = in[1];
  double* const outA = out[0];
  double* const outB = out[1];
  const Role role = kRoles[index];
  if (!gliding_[role.crossover]) {
    for (int n = 0; n < count; ++n) {
      const double ya = a.run(inA[n]), yb = b.run(inB[n]);
      outA[n] = ya;
      outB[n] = yb;
    }
  } else {
    const std::array<double, 5> step = increments_[role.crossover].kind[role.kind];
    for (int n = 0; n < count; ++n) {
      // The step comes before the sample, so the sixteenth sample of a segment already runs on the
      // target.
      for (int j = 0; j < 5; ++j) {
        a.c[j] += step[j];
        b.c[j] += step[j];
      }
      const double ya = a.run(inA[n]), yb = b.run(inB[n]);
      outA[n] = ya;
      outB[n] = yb;
    }
  }
  // Stores the moved coefficients along with the states; the next piece of the same segment goes
  // on from them.
  rows_[row][index] = a;
  rows_[row + 1][index] = b;
}

void CrossoverNetwork::splitRows(int row, const std::array<const double*, 2>& x, std::array<CrossoverBands, 2>& bands,
                                 int first, int count) {
  std::array<std::array<double*, 6>, 2> buffers;
  for (size_t c = 0; c < 2; ++c) {
    buffers[c] = {nullptr,
                  scratch_[c].data() + first,
                  bands[c][0].data() + first,
                  bands[c][1].data() + first,
                  bands[c][2].data() + first,
                  bands[c][3].data() + first};
  }
  const int steps = row < 2 ? kSections : kKeySteps;
  for (int s = 0; s < steps; ++s) {
    const Step step = kSplitSteps[s];
    const std::array<const double*, 2> in =
        step.from == kInput ? std::array<const double*, 2>{x[0] + first, x[1] + first}
                            : std::array<const double*, 2>{buffers[0][step.from], buffers[1][step.from]};
    runPair(row, s, in, {buffers[0][step.to], buffers[1][step.to]}, count);
  }
}

void CrossoverNetwork::splitRange(const std::array<const double*, 2>& signal, std::array<CrossoverBands, 2>& bands,
                                  const std::array<const double*, 2>* key, std::array<CrossoverBands, 2>& keyBands,
                                  int first, int count) {
  if (key != nullptr) {
    // Both passes work in the same scratch_, so they may follow each other but not interleave.
    splitRows(2, *key, keyBands, first, count);
  }
  splitRows(0, signal, bands, first, count);
}

void CrossoverNetwork::split(const std::array<const double*, 2>& signal, std::array<CrossoverBands, 2>& bands,
                             const std::array<const double*, 2>* key, std::array<CrossoverBands, 2>& keyBands,
                             int n) {
  if (!gliding()) {
    splitRange(signal, bands, key, keyBands, 0, n);
    return;
  }
  for (int pos = 0; pos < n;) {
    if (segmentLeft_ < 1) beginSegment();
    // With n = 40 and 10 samples left in the segment, the pieces are 10, 16 and 14, and 2 samples
    // of the segment carry over to the next call.
    const int count = std::min(n - pos, segmentLeft_);
    splitRange(signal, bands, key, keyBands, pos, count);
    segmentLeft_ -= count;
    if (segmentLeft_ == 0) endSegment();
    pos += count;
  }
}

// Increments reach only rows that run, so in the middle of a segment idle key rows lag behind row
// 0 until they are copied here.
void CrossoverNetwork::restartKeyRows() {
  for (int row = 2; row < kRows; ++row) {
    for (int s = 0; s < kSections; ++s) {
      rows_[row][s].c = rows_[0][s].c;
      rows_[row][s].clear();
    }
  }
}

void CrossoverNetwork::clearStates() {
  for (auto& row : rows_) {
    for (Section& s : row) s.clear();
  }
}

bool CrossoverNetwork::quiet() const {
  for (const auto& row : rows_) {
    for (const Section& s : row) {
      if (!s.quiet()) return false;
    }
  }
  return true;
}

// Only the coefficients jump; the section states stay as they are.
void CrossoverNetwork::finishGlides() {
  for (int i = 0; i < 3; ++i) {
    if (!gliding_[i]) continue;
    designs_[i] = designCrossover(rate_, targetFrequency_[i]);
    load(i, designs_[i]);
    logFrequency_[i] = logSmoothed_[i] = std::log(targetFrequency_[i]);
    stepsLeft_[i] = 0;
    gliding_[i] = false;
  }
}

}  // namespace zent::dsp
