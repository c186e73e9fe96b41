// "zent-scope": the loudness and level analyser. Passes its input through and
// measures it as BS.1770 and EBU R 128 do: K-weighted momentary (400 ms),
// short-term (3 s) and gated integrated loudness, loudness range, sample and
// true peak per side, RMS and correlation. Every 100 ms of audio it queues a
// reading of 13 values (eight deep, oldest dropped). Stereo mode measures a
// pair; bed mode 6, 8 or 12 weighted channels.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/foundations/loudness/loudness_core.h"
#include "engine/foundations/loudness/true_peak.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"
#include "engine/processors/space/scope_histogram.h"

namespace zent::dsp {
namespace {

using engine::TruePeak;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Stands for a loudness whose window is not yet full. Measured silence reads slightly lower,
// -120.691, from the floor in loudness().
constexpr double kUnmeasured = -120.0;
constexpr int kChannels = 16;
constexpr int kBlockRing = 30;
constexpr int kQueue = 8;
constexpr int kReadingSize = 13;
// An unknown parameter name answers this index, which no parameter has.
constexpr int kUnknownParameter = 1048576;
// Silent samples before the settle test may skip a block.
constexpr int kSettleAfter = 64;

// These index the parameter table, so their order must match kScopeParameters.
enum : int { kReset, kLra, kHold, kBedChannels };
constexpr ParameterSpec kScopeParameters[] = {
    {"reset", kNaN, 0.0, ParameterKind::Continuous, -kInf, kInf},
    {"lra", kNaN, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"hold", kNaN, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"bedChannels", kNaN, 0.0, ParameterKind::Continuous, -kInf, kInf},
};

// Weights of a bed of 12: the low-frequency channel 3 is left out and the
// surround pair 4, 5 counts 1.41; beds of 6 and 8 use the first channels.
constexpr double kBedWeights[12] = {1, 1, 1, 0, 1.41, 1.41, 1, 1, 1, 1, 1, 1};

// The small addends keep the logarithms finite at zero: no energy gives -120.691 and a zero peak
// -180.
double loudness(double energy) { return 10.0 * std::log10(energy + 1e-12) - 0.691; }
double decibels(double peak) { return 20.0 * std::log10(peak + 1e-9); }

// One second-order section in transposed direct form II.
struct Stage {
  // The defaults pass a signal unchanged. The a coefficients are subtracted in Lane::step, with
  // the leading one taken as 1.
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double z1 = 0.0, z2 = 0.0;
  bool settled() const { return std::fabs(z1) <= 1e-20 && std::fabs(z2) <= 1e-20; }
};

using Reading = std::array<double, kReadingSize>;

// Restarts a detector from silence, keeping its phases and write index.
void clearDetector(TruePeak& tp) {
  std::fill(std::begin(tp.history), std::end(tp.history), 0.0);
  tp.previous1 = tp.previous2 = tp.peak = 0.0;
}

// Process copies the input into rows, passes those copies to the outputs, and feeds them to
// measure in steps that stop at sub-block and block borders. Measure gathers peaks, squares and
// weighted energy; advance then closes a finished sub-block into the momentary ring and a finished
// block into the block ring, the histograms and a queued reading, which readMeters takes out.
// Prepare has to succeed before anything is measured.
class Scope final : public Processor {
 public:
  Scope() : Processor(kScopeParameters) {}

  void prepare(int maxFrames, double sampleRate) override {
    // Capacity stays 0 until the last line of prepare, so after a rejected setup process only
    // clears its outputs.
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    const engine::detail::KWeighting k(sampleRate);
    for (int c = 0; c < kChannels; ++c) {
      shelf[c] = Stage{k.shelfB0, k.shelfB1, k.shelfB2, k.shelfA1, k.shelfA2};
      highPass[c] = Stage{1.0, -2.0, 1.0, k.passA1, k.passA2};
    }
    for (TruePeak& tp : detectors) tp.prepare(sampleRate);
    // A block is 100 ms rounded to whole samples. 48000 Hz gives 4800 samples, split into ten
    // sub-blocks of 480; 22050 Hz gives 2205, which ten does not divide, so the block is its own
    // single sub-block.
    blockLength = static_cast<int>(std::floor(0.1 * sampleRate + 0.5));
    const bool tenths = blockLength % 10 == 0;
    subBlocks = tenths ? 10 : 1;
    subBlockLength = blockLength / subBlocks;
    // Either size spans 400 ms: 40 entries of 10 ms or 4 of 100 ms.
    momentary.assign(tenths ? 40 : 4, 0.0);
    blockRing.assign(kBlockRing, 0.0);
    gated.prepare();
    ranged.prepare();
    rows.assign(static_cast<size_t>(kChannels) * static_cast<size_t>(maxFrames), 0.0);
    // Comes after the rings and histograms are set up, because it fills and clears them.
    clearMeasurement();
    storedReset = 0.0;
    silence = 0;
    queueStart = queueCount = 0;
    capacity = maxFrames;
  }

  size_t preparedBytes(int maxFrames, double sampleRate) const override {
    // Repeats the block length and the ring sizes of prepare; a change to either function's sizes
    // must be made in both.
    const int block = static_cast<int>(std::floor(0.1 * sampleRate + 0.5));
    return kChannels * TruePeak::bytesFor(sampleRate) + bytesOf<double>(block % 10 == 0 ? 40 : 4) +
           bytesOf<double>(kBlockRing) + 2 * LoudnessHistogram::kBytes +
           bytesOf<double>(static_cast<size_t>(kChannels) * static_cast<size_t>(std::max(maxFrames, 0)));
  }

  int parameterIndex(const char* name, size_t length) const override {
    const int index = table.indexOf(name, length);
    return index < 0 ? kUnknownParameter : index;
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (capacity == 0 || frames > capacity) {
      if (frames > 0) clearOutputs(outputs, outputChannels, frames);
      return;
    }
    // Runs before the empty-block return, so a call with no frames still takes in parameter
    // changes.
    if (table.changed) applyParameters();
    if (frames < 1) return;
    const int n = mode == 0 ? 2 : mode;
    if (hasSignal(inputs, inputCount, frames)) {
      silence = 0;
    } else if (silence >= kSettleAfter && settled(n)) {
      // The states are already at or below 1e-20; exact zeros let the next signal start from rest.
      // The silence count stays at its value here, so following silent blocks keep taking this
      // branch.
      for (int c = 0; c < n; ++c) shelf[c].z1 = shelf[c].z2 = highPass[c].z1 = highPass[c].z2 = 0.0;
      clearOutputs(outputs, outputChannels, frames);
      advanceSilently(frames);
      return;
    } else {
      silence += frames;
    }
    loadRows(inputs, inputCount, frames, n);
    // The outputs must be filled before measure runs, since the K-weighting overwrites the rows in
    // place.
    for (int c = 0; c < outputChannels; ++c) {
      if (c < n) {
        std::copy_n(row(c), frames, outputs[c]);
      } else {
        std::fill_n(outputs[c], frames, 0.0);
      }
    }
    for (int done = 0; done < frames;) {
      // No step crosses a border, so the fill counts land exactly on their lengths and the
      // equality tests in advance hold. With 380 of 480 samples filled, a block of 512 frames is
      // measured as 100 and then 412.
      const int step = std::min({frames - done, subBlockLength - subFill, blockLength - blockFill});
      measure(done, step, n);
      done += step;
    }
  }

  int latency() const override { return 0; }

  int readMeters(double* out, int max) override {
    if (queueCount == 0 || max < 1) return 0;
    // A smaller max truncates the reading, and its remaining values are lost because the entry is
    // removed all the same.
    const int n = std::min(max, kReadingSize);
    std::copy_n(queue[static_cast<size_t>(queueStart)].begin(), n, out);
    queueStart = (queueStart + 1) % kQueue;
    --queueCount;
    return n;
  }

  bool hasMeters() const override { return true; }
  bool carriesState() const override { return true; }

  void adoptStateFrom(const Processor& previous) override {
    const Scope* from = dynamic_cast<const Scope*>(&previous);
    if (from == nullptr || from == this || capacity == 0 || from->capacity == 0) return;
    // Rings and fill counts only make sense at the same block length. On a mismatch nothing is
    // taken over and this processor keeps its fresh state.
    if (from->blockLength != blockLength || !gated.sameSize(from->gated) ||
        from->blockRing.size() != blockRing.size()) {
      return;
    }
    // The mode and its weights come along, so that a successor set to the
    // same bed keeps the filter states rather than restarting them.
    mode = from->mode;
    weights = from->weights;
    shelf = from->shelf;
    highPass = from->highPass;
    for (int c = 0; c < kChannels; ++c) {
      TruePeak& to = detectors[c];
      const TruePeak& tp = from->detectors[c];
      // Histories of different oversampling factors do not correspond, so such a detector keeps
      // its own state.
      if (to.factor != tp.factor) continue;
      std::copy(std::begin(tp.history), std::end(tp.history), std::begin(to.history));
      to.writeIndex = tp.writeIndex;
      to.previous1 = tp.previous1;
      to.previous2 = tp.previous2;
      to.peak = tp.peak;
    }
    blockFill = from->blockFill;
    blockSum = from->blockSum;
    std::copy(from->blockRing.begin(), from->blockRing.end(), blockRing.begin());
    if (from->momentary.size() == momentary.size()) {
      subFill = from->subFill;
      subSum = from->subSum;
      momentaryMax = from->momentaryMax;
      std::copy(from->momentary.begin(), from->momentary.end(), momentary.begin());
      momentaryIndex = from->momentaryIndex;
      momentaryFill = from->momentaryFill;
    }
    gated.copyFrom(from->gated);
    ranged.copyFrom(from->ranged);
    blockIndex = from->blockIndex;
    blockCount = from->blockCount;
    peaks = from->peaks;
    squares = from->squares;
    product = from->product;
    // Carrying the reset value along keeps applyParameters from seeing an unchanged setting as a
    // new reset and clearing what was just adopted.
    storedReset = from->storedReset;
    heldMomentary = from->heldMomentary;
    heldShortTerm = from->heldShortTerm;
    silence = from->silence;
    queue = from->queue;
    queueStart = from->queueStart;
    queueCount = from->queueCount;
  }

 private:
  // Rows lie capacity samples apart, not frames, so process must refuse blocks longer than
  // capacity.
  double* row(int c) { return rows.data() + static_cast<size_t>(c) * static_cast<size_t>(capacity); }

  void applyParameters() {
    const double r = table.read(kReset);
    // Any change of value triggers a reset; the value itself has no meaning.
    if (r != storedReset) {
      storedReset = r;
      clearMeasurement();
    }
    const double b = table.read(kBedChannels);
    // Only exactly 6, 8 or 12 selects a bed. Anything else, such as 7, measures stereo.
    const int wanted = b == 6.0 || b == 8.0 || b == 12.0 ? static_cast<int>(b) : 0;
    if (wanted != mode) {
      mode = wanted;
      for (int c = 0; c < kChannels; ++c) weights[c] = c < mode ? kBedWeights[c] : 0.0;
      // The filters restart because a row may now carry a different channel, while sums, rings and
      // histograms run on across the change.
      for (int c = 0; c < kChannels; ++c) shelf[c].z1 = shelf[c].z2 = highPass[c].z1 = highPass[c].z2 = 0.0;
    }
    silence = 0;
    table.changed = false;
  }

  // Everything a reset restarts; filter states, detector write positions,
  // the queue and the silence count stay.
  void clearMeasurement() {
    std::fill(blockRing.begin(), blockRing.end(), 0.0);
    blockIndex = blockCount = 0;
    std::fill(momentary.begin(), momentary.end(), 0.0);
    momentaryIndex = momentaryFill = 0;
    gated.clear();
    ranged.clear();
    blockFill = subFill = 0;
    blockSum = subSum = 0.0;
    // Lets the first full window win the maximum. Closing a block also puts this value back, but
    // at least one sub-block closes before each reading, so a full ring never reports it.
    momentaryMax = -kInf;
    for (TruePeak& tp : detectors) clearDetector(tp);
    peaks = {0.0, 0.0};
    squares = {0.0, 0.0};
    product = 0.0;
    heldMomentary = heldShortTerm = kUnmeasured;
  }

  static bool hasSignal(const InputBus* inputs, int inputCount, int frames) {
    if (inputs == nullptr || inputCount < 1 || inputs[0].channels == nullptr) return false;
    for (int c = 0; c < inputs[0].channelCount; ++c) {
      const double* x = inputs[0].channels[c];
      if (x == nullptr) continue;
      for (int i = 0; i < frames; ++i) {
        // The negated test also counts a NaN as signal. Missing channels count as silence.
        if (!(x[i] == 0.0)) return true;
      }
    }
    return false;
  }

  // Cleaned copies of the measured channels: in stereo mode channel 0 and
  // channel 1 (channel 0 again for a mono bus), in bed mode channels 0 to
  // n - 1 (zeros past the bus's channels).
  void loadRows(const InputBus* inputs, int inputCount, int frames, int n) {
    const bool bus = inputs != nullptr && inputCount >= 1 && inputs[0].channels != nullptr;
    const int available = bus ? std::max(0, inputs[0].channelCount) : 0;
    for (int c = 0; c < n; ++c) {
      int from = c;
      if (mode == 0 && c == 1 && available == 1) from = 0;
      copyFinite(from < available ? inputs[0].channels[from] : nullptr, row(c), frames);
    }
  }

  bool settled(int n) const {
    for (int c = 0; c < n; ++c) {
      if (!shelf[c].settled() || !highPass[c].settled()) return false;
      if (detectors[c].previous1 != 0.0 || detectors[c].previous2 != 0.0) return false;
    }
    return true;
  }

  // Both K-weighting stages of one channel, in place. The states live in
  // locals over the loop (the rows could alias them otherwise).
  struct Lane {
    // The shelf s feeds the high-pass h. In each, z1 must be updated before z2, because it uses
    // the z2 of the previous sample.
    Stage s, h;
    double step(double x) {
      const double u = s.b0 * x + s.z1;
      s.z1 = flushTiny(s.b1 * x - s.a1 * u + s.z2);
      s.z2 = flushTiny(s.b2 * x - s.a2 * u);
      const double y = h.b0 * u + h.z1;
      h.z1 = flushTiny(h.b1 * u - h.a1 * y + h.z2);
      h.z2 = flushTiny(h.b2 * u - h.a2 * y);
      return y;
    }
  };

  // Channels c and c + 1 together: two independent chains for the core.
  void filterPair(int c, double* x0, double* x1, int frames) {
    // Channel c + 1 must exist, which holds because the measured counts 2, 6, 8 and 12 are all
    // even.
    Lane a{shelf[c], highPass[c]}, b{shelf[c + 1], highPass[c + 1]};
    for (int i = 0; i < frames; ++i) {
      x0[i] = a.step(x0[i]);
      x1[i] = b.step(x1[i]);
    }
    shelf[c] = a.s;
    highPass[c] = a.h;
    shelf[c + 1] = b.s;
    highPass[c + 1] = b.h;
  }

  // Measures frames [offset, offset + count) of the rows, which lie within
  // one sub-block, and closes the sub-block and block they complete.
  void measure(int offset, int count, int n) {
    // Peaks, squares and the product come from the unweighted rows, so they must be taken before
    // filterPair replaces the samples.
    for (int c = 0; c < n; ++c) {
      const double largest = detectors[c].pushSamples(row(c) + offset, static_cast<size_t>(count));
      // Even channels count towards the left side and odd ones towards the right, so a bed also
      // yields two peaks.
      peaks[c & 1] = std::max(peaks[c & 1], largest);
    }
    const double* left = row(0) + offset;
    const double* right = row(1) + offset;
    for (int i = 0; i < count; ++i) {
      // Only channels 0 and 1 enter the RMS and correlation, in bed mode too.
      squares[0] += left[i] * left[i];
      squares[1] += right[i] * right[i];
      product += left[i] * right[i];
    }
    for (int c = 0; c < n; c += 2) filterPair(c, row(c) + offset, row(c + 1) + offset, count);
    if (mode == 0) {
      const double* yl = row(0) + offset;
      const double* yr = row(1) + offset;
      for (int i = 0; i < count; ++i) {
        const double energy = yl[i] * yl[i] + yr[i] * yr[i];
        blockSum += energy;
        subSum += energy;
      }
    } else {
      for (int i = 0; i < count; ++i) {
        double energy = 0.0;
        for (int c = 0; c < n; ++c) {
          const double y = row(c)[offset + i];
          energy += weights[c] * (y * y);
        }
        blockSum += energy;
        subSum += energy;
      }
    }
    advance(count);
  }

  // Moves the clock through silence that adds no energy.
  void advanceSilently(int frames) {
    for (int done = 0; done < frames;) {
      // Uses the same borders as process, so silent time still closes blocks, enters zeros in the
      // rings and queues readings.
      const int step = std::min({frames - done, subBlockLength - subFill, blockLength - blockFill});
      advance(step);
      done += step;
    }
  }

  void advance(int count) {
    subFill += count;
    blockFill += count;
    // The sub-block goes first: the last one of a block ends on the same sample, and closeBlock
    // reports the momentary maximum that it updates.
    if (subFill == subBlockLength) closeSubBlock();
    if (blockFill == blockLength) closeBlock();
  }

  void closeSubBlock() {
    const int length = static_cast<int>(momentary.size());
    momentary[static_cast<size_t>(momentaryIndex)] = subSum / subFill;
    momentaryIndex = (momentaryIndex + 1) % length;
    momentaryFill = std::min(momentaryFill + 1, length);
    // The window slides by one sub-block, so with ten per block each reading takes the largest of
    // ten overlapping 400 ms windows.
    if (momentaryFill == length) {
      double sum = 0.0;
      for (double e : momentary) sum += e;
      momentaryMax = std::max(momentaryMax, loudness(sum / length));
    }
    subFill = 0;
    subSum = 0.0;
  }

  // The ring entry `back` blocks before the newest.
  double recent(int back) const { return blockRing[static_cast<size_t>((blockIndex - 1 - back + 2 * kBlockRing) % kBlockRing)]; }

  void closeBlock() {
    blockRing[static_cast<size_t>(blockIndex)] = blockSum / blockFill;
    blockIndex = (blockIndex + 1) % kBlockRing;
    if (blockCount < kBlockRing) ++blockCount;
    if (blockCount >= 4) {
      // A 400 ms gating window that moves on by one block, overlapping the one before by 75
      // percent. Windows at or below -70 never reach the integrated loudness.
      const double g = (recent(0) + recent(1) + recent(2) + recent(3)) * 0.25;
      const double l = loudness(g);
      if (l > -70.0) gated.enter(g, l);
    }
    double shortTerm = kUnmeasured;
    if (blockCount == kBlockRing) {
      // The same 30 energies are summed in storage order here and newest first below.
      // Floating-point sums depend on order, so sharing one sum could change the last digits of a
      // result.
      double inOrder = 0.0;
      for (double e : blockRing) inOrder += e;
      const double s = inOrder / kBlockRing;
      if (loudness(s) > -70.0) ranged.enter(s, loudness(s));
      double newestFirst = 0.0;
      for (int back = 0; back < kBlockRing; ++back) newestFirst += recent(back);
      shortTerm = loudness(newestFirst / kBlockRing);
    }
    blockFill = 0;
    blockSum = 0.0;

    Reading r;
    double truePeaks[2] = {0.0, 0.0};
    const int n = mode == 0 ? 2 : mode;
    for (int c = 0; c < n; ++c) truePeaks[c & 1] = std::max(truePeaks[c & 1], detectors[c].peak);
    r[0] = decibels(peaks[0]);
    r[1] = decibels(peaks[1]);
    r[2] = decibels(truePeaks[0]);
    r[3] = decibels(truePeaks[1]);
    r[4] = 10.0 * std::log10(squares[0] / blockLength + 1e-12);
    r[5] = 10.0 * std::log10(squares[1] / blockLength + 1e-12);
    // The addend keeps the divisor above zero, so a signal on one side only gives 0. When both
    // sides are nearly silent, the correlation is set to 1.
    r[6] = squares[0] + squares[1] + 1e-12 > 1e-8 ? product / std::sqrt(squares[0] * squares[1] + 1e-12) : 1.0;
    // The maximum restarts with every block, so this entry covers only windows that ended within
    // the block.
    r[7] = momentaryFill == static_cast<int>(momentary.size()) ? momentaryMax : kUnmeasured;
    momentaryMax = -kInf;
    r[8] = shortTerm;
    r[9] = gated.integrated();
    r[10] = table.on(kLra) ? ranged.range() : kNaN;
    if (table.on(kHold)) {
      // The held maxima follow only while hold is on. Switching it off hides them without clearing
      // them; a measurement reset does that.
      heldMomentary = std::max(heldMomentary, r[7]);
      heldShortTerm = std::max(heldShortTerm, r[8]);
      r[11] = heldMomentary;
      r[12] = heldShortTerm;
    } else {
      r[11] = r[12] = kNaN;
    }
    if (queueCount < kQueue) {
      queue[static_cast<size_t>((queueStart + queueCount) % kQueue)] = r;
      ++queueCount;
    } else {
      // With a full queue the oldest slot is also the next free one. With the start at 3, slot 3
      // takes the new reading and the start moves to 4, which makes slot 3 the newest.
      queue[static_cast<size_t>(queueStart)] = r;
      queueStart = (queueStart + 1) % kQueue;
    }
    // RMS and correlation describe one block, whereas peaks and the detectors' maxima last until a
    // reset.
    squares = {0.0, 0.0};
    product = 0.0;
  }

  int mode = 0;  // bed channels, 0 for stereo
  std::array<double, kChannels> weights{};
  std::array<Stage, kChannels> shelf{}, highPass{};
  std::array<TruePeak, kChannels> detectors{};

  int capacity = 0;  // prepared block size, 0 before a usable prepare
  // Between calls each fill count is below its length, and subBlocks times subBlockLength equals
  // blockLength.
  int blockLength = 4800, blockFill = 0, subBlocks = 10, subBlockLength = 480, subFill = 0;
  double blockSum = 0.0, subSum = 0.0;
  double momentaryMax = -kInf;
  std::vector<double> momentary;  // sub-block mean energies over 400 ms
  int momentaryIndex = 0, momentaryFill = 0;
  std::vector<double> blockRing;  // block mean energies over 3 s
  // The index is the next slot to write, and so the oldest entry once the ring is full. The count
  // stops at 30.
  int blockIndex = 0, blockCount = 0;
  // The first collects 400 ms windows for the integrated loudness, the second 3 s windows for the
  // loudness range.
  LoudnessHistogram gated, ranged;

  std::array<double, 2> peaks{}, squares{};
  double product = 0.0;
  double storedReset = 0.0;
  double heldMomentary = kUnmeasured, heldShortTerm = kUnmeasured;
  // Silent samples measured since the last signal or parameter change.
  int silence = 0;
  std::vector<double> rows;  // kChannels rows of capacity samples

  std::array<Reading, kQueue> queue{};
  int queueStart = 0, queueCount = 0;
};

}  // namespace

// Covers the object alone; the storage that prepare allocates is counted by preparedBytes.
size_t scopeRecordBytes() { return sizeof(Scope); }

void makeScope(std::unique_ptr<Processor>& made) { made = std::make_unique<Scope>(); }

}  // namespace zent::dsp
