// Context analysis, the three operations and the resynthesis of the edit.
#include "engine/jobs/spectral/spectral_edit.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "engine/foundations/maths/maths.h"
#include "engine/jobs/jobs.h"
#include "engine/jobs/spectral/selection_mask.h"
#include "engine/jobs/spectral/stft_frames.h"
#include "shared/audio/large_pages.h"

namespace zent::engine::jobs::spectral {

namespace {

using Complex = std::complex<double>;

// z / |z|, or the fallback when z is 0.
Complex unit(Complex z, Complex fallback) {
  // hypot does not overflow or underflow in the squares. A NaN magnitude fails the comparison and
  // also gives the fallback.
  const double magnitude = std::hypot(z.real(), z.imag());
  return magnitude > 0 ? z / magnitude : fallback;
}

// Clean as the input, removed silent: the result of an edit that changes nothing.
EditResult uneditedResult(const std::vector<std::vector<float>>& channels, EditOutputs outputs) {
  // An output that was not asked for stays an empty list, which resynthesise tests before writing
  // to it.
  EditResult result;
  for (const auto& channel : channels) {
    if (outputs.clean) result.clean.push_back(wholeBuffer<double>(channel.begin(), channel.end()));
    if (outputs.removed) result.removed.push_back(wholeBuffer(channel.size(), 0.0));
  }
  return result;
}

// Edits the selected cells of every channel's spectrum and rebuilds the samples they touch.
// analyse must run before resynthesise for PaintOut and Replace, which read the run statistics it
// gathers; TurnDown needs none. Both methods write to the caller's runs, and Replace advances its
// phases there frame by frame, so one object serves one resynthesis. The channels must share one
// length and number at most two, the size of the per-run arrays.
class SpectralEditor {
 public:
  SpectralEditor(const std::vector<std::vector<float>>& channels, const SelectionGrid& grid,
                 const SelectionMask& mask, SelectionRuns& runs)
      : channels_(channels),
        length_(int64_t(channels[0].size())),
        grid_(grid),
        mask_(mask),
        runs_(runs),
        half_(size_t(grid.size / 2)),
        stft_(int(grid.size), channels.size()),
        spectra_(channels.size(), blank()) {
    for (const auto& channel : channels) inputs_.push_back(channel.data());
  }

  // Context statistics of every run from frames A - 9 .. Z + 9.
  void analyse() {
    // A ring of the last four frames' spectra for all channels, frame a being kept in slot a % 4.
    std::vector<HalfSpectrum> history(4 * spectra_.size(), blank());
    // For each bin, the first run that has not ended before the current frame; the run before it
    // is the one whose after-context may still be open.
    std::vector<size_t> cursor(runs_.index.begin(), runs_.index.end() - 1);
    std::vector<size_t> active;
    for (size_t k = 1; k < half_; ++k) {
      if (runs_.index[k] != runs_.index[k + 1]) active.push_back(k);
    }
    // The context reaches 8 frames either side of the region, and one more is transformed where
    // the grid has it.
    const int64_t first = std::max<int64_t>(mask_.first - 9, 0);
    const int64_t last = std::min(mask_.last + 9, grid_.lastHop + 3);
    for (int64_t a = first; a <= last; ++a) {
      transform(a);
      // At a = 10, slot 1 holds frame 9 and slot 2 still holds frame 6, because the current frame
      // is stored only at the end of the loop body.
      const HalfSpectrum* previous = &history[size_t((a + 3) % 4) * spectra_.size()];
      const HalfSpectrum* fourBack = &history[size_t(a % 4) * spectra_.size()];
      for (size_t k : active) {
        const size_t from = runs_.index[k], to = runs_.index[k + 1];
        size_t& at = cursor[k];
        while (at < to && runs_.runs[at].end < a) ++at;
        // A frame between two close runs can be after-context of one and before-context of the
        // other, so both branches may apply.
        if (at > from) {
          SelectionRun& p = runs_.runs[at - 1];
          if (a <= p.contextEnd) {
            ++p.afterFrames;
            for (size_t c = 0; c < spectra_.size(); ++c) {
              const Complex x = value(spectra_[c], k), back = value(fourBack[c], k);
              p.afterPower[c] += std::norm(x);
              // Pairs frames four hops apart, which share no samples, and only when both lie in
              // this context. A steady tone turns by the same angle between every such pair, so
              // its products add up in line; noise scatters them.
              if (a - 4 > p.end) {
                p.coherenceSum[c] += x * std::conj(back);
                p.coherenceMagnitude[c] += std::abs(x) * std::abs(back);
              }
              // The angle of this product is the phase advance over one hop, from the first frame
              // after the run to the second.
              if (a == p.end + 2) p.advanceAfter[c] = x * std::conj(value(previous[c], k));
              if (a == p.end + 1) p.firstAfter[c] = x;
            }
            if (a == p.end + 2) p.hasAdvanceAfter = true;
          }
        }
        if (at < to) {
          SelectionRun& r = runs_.runs[at];
          if (r.contextStart <= a && a < r.start) {
            ++r.beforeFrames;
            for (size_t c = 0; c < spectra_.size(); ++c) {
              const Complex x = value(spectra_[c], k), back = value(fourBack[c], k);
              r.beforePower[c] += std::norm(x);
              // Both frames must lie before the run, so no product spans the hole. The two sides
              // add to the same sums and give one coherence per channel.
              if (a - 4 >= r.contextStart) {
                r.coherenceSum[c] += x * std::conj(back);
                r.coherenceMagnitude[c] += std::abs(x) * std::abs(back);
              }
              if (a == r.start - 1) {
                r.lastBefore[c] = x;
                // The previous frame must also belong to the context; with only one context frame
                // there is no advance, and replace falls back on the bin's centre frequency.
                if (a > r.contextStart) r.advanceBefore[c] = x * std::conj(value(previous[c], k));
              }
            }
            if (a == r.start - 1 && a > r.contextStart) r.hasAdvanceBefore = true;
          }
        }
      }
      // Done after all bins are read, since this slot held the frame from four hops back.
      for (size_t c = 0; c < spectra_.size(); ++c) history[size_t(a % 4) * spectra_.size() + c] = spectra_[c];
    }
  }

  // Overlap-adds frames g0 .. g1 and writes the changed samples into result.
  void resynthesise(EditOperation operation, double amount, double strength, int64_t firstMarked,
                    int64_t lastMarked, const std::function<void(double)>& progress, EditResult& result) {
    const int64_t hop = grid_.hop, n = grid_.size;
    // Frames up to three either side of a marked one overlap its samples, and all of them must be
    // summed for the division by the window norm to hold.
    const int64_t g0 = std::max<int64_t>(firstMarked - 3, 0);
    const int64_t g1 = std::min(lastMarked, grid_.lastHop) + 3;
    // The sample that index 0 of the buffers stands for; it is negative when g0 is below 3.
    const int64_t base = (g0 - 3) * hop;
    const std::vector<double>& w = stft_.window();
    std::vector<double> w2(static_cast<size_t>(n));
    for (size_t j = 0; j < w2.size(); ++j) w2[j] = w[j] * w[j];
    // The overlap-add of the frames g0 .. g1, one buffer per channel.
    const size_t span = size_t((g1 - g0) * hop + n);
    requireRoom(double(channels_.size()) * double(span) * sizeof(double));
    std::vector<std::vector<double>> buffers = zeroChannels<double>(channels_.size(), span);
    std::vector<std::vector<double>> signals(channels_.size(), std::vector<double>(size_t(n)));
    std::vector<double> meanPower(half_ + 1);
    // Frames are visited in rising order, so each bin's cursor only moves forward through its
    // runs.
    cursor_.assign(runs_.index.begin(), runs_.index.end() - 1);
    const size_t count = channels_.size();

    for (int64_t g = g0; g <= g1; ++g) {
      const int64_t s = (g - 3) * hop;
      // Clips the frame to the signal. With hop 512, frame 1 starts at sample -1024, so its first
      // 1024 positions are skipped.
      const int64_t j0 = std::max<int64_t>(-s, 0), j1 = std::min(n, length_ - s);
      // A frame without selected cells would come back from the transform unchanged, so its input
      // is weighted by both windows at once and the transform is spared.
      if (!runs_.marks[size_t(g)]) {
        for (size_t c = 0; c < count; ++c) {
          double* out = buffers[c].data() + (s - base);
          const float* x = inputs_[c] + s;
          for (int64_t j = j0; j < j1; ++j) out[j] += double(x[j]) * w2[size_t(j)];
        }
      } else {
        transform(g);
        // Taken for all bins before any is edited: paintOut reads the bins on either side, and the
        // lower one may already have been changed by then.
        for (size_t k = 0; k <= half_; ++k) {
          double sum = 0;
          for (const HalfSpectrum& x : spectra_) sum += x.re[k] * x.re[k] + x.im[k] * x.im[k];
          meanPower[k] = sum / double(count);
        }
        // Marks are set only from rows of the region, so a marked frame has a row here.
        const uint8_t* weights = mask_.weights.data() + size_t((g - mask_.first) * grid_.bins);
        for (size_t k = 1; k < half_; ++k) {
          if (!weights[k]) continue;
          // Every weighted cell belongs to a run of its bin, so the search below stops inside the
          // bin's runs.
          size_t& at = cursor_[k];
          while (runs_.runs[at].end < g) ++at;
          SelectionRun& run = runs_.runs[at];
          // Weights 4 to 16 become 0.25 to 1 before the strength is applied.
          const double wt = weights[k] / 16.0 * strength;
          // Position across the hole, strictly between 0 and 1. A run over frames 10 to 12 gives
          // 0.25, 0.5 and 0.75.
          const double x = double(g + 1 - run.start) / double(run.end - run.start + 2);
          switch (operation) {
            case EditOperation::TurnDown: turnDown(k, wt, amount); break;
            case EditOperation::PaintOut: paintOut(run, k, wt, x, meanPower); break;
            case EditOperation::Replace: replace(run, k, g, wt, x); break;
          }
        }
        stft_.inverse(spectra_, signals);
        for (size_t c = 0; c < count; ++c) {
          double* out = buffers[c].data() + (s - base);
          const double* y = signals[c].data();
          for (int64_t j = j0; j < j1; ++j) out[j] += y[j] * w[size_t(j)];
        }
      }
      // This stage reports between 0.3 and 0.95, once per 256 frames.
      if ((g - g0) % 256 == 255) progress(0.3 + 0.65 * double(g - g0 + 1) / double(g1 - g0 + 1));
    }

    std::vector<double> norm(static_cast<size_t>(hop));
    for (int64_t i = 0; i < hop; ++i) {
      // A sample at offset i of its hop sits at i, i + H, i + 2H and i + 3H in the four frames
      // that hold it, so one hop of sums serves the whole signal.
      norm[size_t(i)] = w2[size_t(i)] + w2[size_t(i + hop)] + w2[size_t(i + 2 * hop)] + w2[size_t(i + 3 * hop)];
    }
    // The samples under marked frames only. With hop 512 and marked frames 10 to 12, that is 3584
    // up to but not including 6656.
    result.from = std::max<int64_t>((firstMarked - 3) * hop, 0);
    result.to = std::min((lastMarked + 1) * hop, length_);
    const int64_t lastFrame = grid_.lastHop + 3;
    for (int64_t block = result.from / hop; block * hop < result.to; ++block) {
      bool touched = false;
      // Block b is covered by frames b to b + 3. If none is marked the block keeps the exact input
      // already in the result, free of rounding from the overlap-add.
      for (int64_t f = block; f <= std::min(block + 3, lastFrame); ++f) touched = touched || runs_.marks[size_t(f)];
      if (!touched) continue;
      const int64_t begin = std::max(block * hop, result.from), end = std::min((block + 1) * hop, result.to);
      for (size_t c = 0; c < count; ++c) {
        const double* buffer = buffers[c].data() - base;
        for (int64_t i = begin; i < end; ++i) {
          const double y = buffer[i] / norm[size_t(i - block * hop)];
          if (!result.clean.empty()) result.clean[c][size_t(i)] = float(y);
          // Taken from the unrounded y, so the removed part is the input less the clean part up to
          // its own rounding.
          if (!result.removed.empty()) result.removed[c][size_t(i)] = float(double(channels_[c][size_t(i)]) - y);
        }
      }
    }
  }

 private:
  HalfSpectrum blank() const { return {std::vector<double>(half_ + 1), std::vector<double>(half_ + 1)}; }
  static Complex value(const HalfSpectrum& x, size_t k) { return {x.re[k], x.im[k]}; }
  static void set(HalfSpectrum& x, size_t k, Complex z) {
    x.re[k] = z.real();
    x.im[k] = z.imag();
  }

  // Replaces spectra_ for all channels; frame j starts at sample (j - 3) H, which may lie before
  // the signal.
  void transform(int64_t frame) { stft_.forward(inputs_, length_, (frame - 3) * grid_.hop, spectra_); }

  void turnDown(size_t k, double wt, double amount) {
    // The weight scales the decibels, not the gain: an amount of 12 gives a gain of about 0.25 at
    // weight 1 and about 0.5 at weight 0.5.
    const double gain = maths::powEs(10, wt * amount / -20);
    for (HalfSpectrum& x : spectra_) set(x, k, value(x, k) * gain);
  }

  // Per-channel mean power of one side's context, 0 without frames.
  double sideLevel(const double* power, int64_t frames) const {
    if (frames == 0) return 0;
    double sum = 0;
    for (size_t c = 0; c < spectra_.size(); ++c) sum += power[c];
    return sum / (double(spectra_.size()) * double(frames));
  }

  // Power interpolated across the hole in the log domain, or the present side.
  static double targetPower(bool before, double mb, bool after, double ma, double x) {
    // Powers of 1 and 0.01 meet at 0.1 halfway across. A silent side makes the target 0, as its
    // logarithm would have no finite value.
    if (before && after) return mb > 0 && ma > 0 ? maths::powEs(mb, 1 - x) * maths::powEs(ma, x) : 0;
    return after ? ma : mb;
  }

  // Lowers a cell to the level of its surroundings and leaves it alone when it is already at or
  // below that, or when the run has no context. All channels share one gain, which keeps their
  // balance and phases.
  void paintOut(const SelectionRun& run, size_t k, double wt, double x, const std::vector<double>& meanPower) {
    if (run.beforeFrames == 0 && run.afterFrames == 0) return;
    const double target = targetPower(run.beforeFrames > 0, sideLevel(run.beforePower, run.beforeFrames),
                                      run.afterFrames > 0, sideLevel(run.afterPower, run.afterFrames), x);
    // Smoothed over three bins, so a single weak or strong bin does not set the gain alone.
    const double current = (2 * meanPower[k] + meanPower[k - 1] + meanPower[k + 1]) / 4;
    if (!(current > target && current > 0)) return;
    // The root turns a power ratio into an amplitude gain, and the weight is its exponent. A ratio
    // of 0.01 gives 0.1 at weight 1 and about 0.32 at weight 0.5.
    const double gain = maths::powEs(std::sqrt(target / current), wt);
    for (HalfSpectrum& spectrum : spectra_) set(spectrum, k, value(spectrum, k) * gain);
  }

  // Moves each channel's cell towards the level of its context, with a phase carried in from both
  // sides. Must be called once for each frame of the run in rising order, since the first call
  // sets the phases up and every call steps them on by a hop.
  void replace(SelectionRun& run, size_t k, int64_t g, double wt, double x) {
    if (run.beforeFrames == 0 && run.afterFrames == 0) return;
    const size_t count = spectra_.size();
    if (g == run.start) {
      // A tone at the centre of bin k turns k H / N = k / 4 of a cycle per hop, so only k % 4
      // matters; bin 5 advances a quarter turn.
      static const Complex kQuarterTurns[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
      const Complex e = kQuarterTurns[k % 4];
      for (size_t c = 0; c < count; ++c) {
        const Complex a = unit(run.lastBefore[c], 1);
        run.advanceBefore[c] = unit(run.hasAdvanceBefore ? run.advanceBefore[c] : e, e);
        run.phaseFromBefore[c] = unit(a * run.advanceBefore[c], a);
        run.phaseFromAfter[c] = unit(run.firstAfter[c], 1);
        run.advanceAfter[c] = unit(run.hasAdvanceAfter ? run.advanceAfter[c] : e, e);
        // Winds the phase after the run back to the run's first frame. For frames 10 to 12 that is
        // three steps from frame 13. Normalising at each step keeps the magnitude at 1.
        for (int64_t step = run.start; step <= run.end; ++step) {
          run.phaseFromAfter[c] = unit(run.phaseFromAfter[c] * std::conj(run.advanceAfter[c]), run.phaseFromAfter[c]);
        }
      }
    }
    const bool before = run.beforeFrames > 0, after = run.afterFrames > 0;
    for (size_t c = 0; c < count; ++c) {
      const double mb = before ? run.beforePower[c] / double(run.beforeFrames) : 0;
      const double ma = after ? run.afterPower[c] / double(run.afterFrames) : 0;
      const double target = targetPower(before, mb, after, ma, x);
      const Complex fromBefore = run.phaseFromBefore[c], fromAfter = run.phaseFromAfter[c];
      Complex predicted = before ? fromBefore : fromAfter;
      // Leans on the nearer side. Opposite phases can cancel to 0 halfway, and then the one from
      // before is used.
      if (before && after) predicted = unit((1 - x) * fromBefore + x * fromAfter, fromBefore);
      const Complex own = value(spectra_[c], k);
      const Complex u = unit(own, predicted);
      const double kappa =
          run.coherenceMagnitude[c] > 0 ? std::abs(run.coherenceSum[c]) / run.coherenceMagnitude[c] : 0;
      // A coherence of 0.4 or less gives 0, 0.6 gives 0.5, and 0.8 or more gives 1.
      const double beta = std::clamp((kappa - 0.4) / 0.4, 0.0, 1.0);
      // Tonal context takes the predicted phase, noisy context keeps the cell's own. The cell then
      // moves by the fraction wt towards this phase at the target amplitude.
      const Complex q = unit(beta * predicted + (1 - beta) * u, predicted);
      set(spectra_[c], k, own + wt * (std::sqrt(target) * q - own));
      run.phaseFromBefore[c] = unit(fromBefore * run.advanceBefore[c], fromBefore);
      run.phaseFromAfter[c] = unit(fromAfter * run.advanceAfter[c], fromAfter);
    }
  }

  const std::vector<std::vector<float>>& channels_;
  std::vector<const float*> inputs_;
  int64_t length_;
  const SelectionGrid& grid_;
  const SelectionMask& mask_;
  SelectionRuns& runs_;
  // Must stay declared before spectra_: members are initialised in declaration order, and blank()
  // reads it.
  size_t half_;
  StftFrames stft_;
  std::vector<HalfSpectrum> spectra_;
  std::vector<size_t> cursor_;
};

}  // namespace

EditResult editSpectralSelection(const std::vector<SpectralShape>& shapes,
                                 const std::vector<std::vector<float>>& channels, EditOperation operation,
                                 const std::function<void(double)>& progress, double rate, double amount,
                                 double strength, EditOutputs outputs) {
  // Starts as the unedited audio, so each early return below is already a complete result and
  // resynthesise only overwrites what changes.
  EditResult result = uneditedResult(channels, outputs);
  const int64_t length = channels.empty() ? 0 : int64_t(channels[0].size());
  if (length == 0) return result;
  const SelectionGrid grid = makeSelectionGrid(rate, length);
  const SelectionMask mask = maskSelection(shapes, grid);
  // The negated test also turns away a NaN strength.
  if (mask.empty() || !(strength > 0)) return result;
  SelectionRuns runs = findSelectionRuns(mask, grid);
  SpectralEditor editor(channels, grid, mask, runs);
  int64_t unreferenced = 0;
  if (operation != EditOperation::TurnDown) {
    editor.analyse();
    // Counts the runs with no context on either side, which paintOut and replace leave unchanged.
    // TurnDown needs no context and reports 0.
    for (const SelectionRun& run : runs.runs) unreferenced += run.beforeFrames == 0 && run.afterFrames == 0;
  }
  progress(0.3);
  const auto first = std::find(runs.marks.begin(), runs.marks.end(), 1);
  if (first == runs.marks.end()) return result;
  const int64_t firstMarked = first - runs.marks.begin();
  // The distance from the reverse position to rend is the index plus one, hence the subtraction:
  // marks 0 1 1 0 give 3 - 1 = 2.
  const int64_t lastMarked = int64_t(runs.marks.rend() - std::find(runs.marks.rbegin(), runs.marks.rend(), 1)) - 1;
  editor.resynthesise(operation, amount, strength, firstMarked, lastMarked, progress, result);
  result.frames = std::count(runs.marks.begin(), runs.marks.end(), 1);
  result.unreferenced = unreferenced;
  return result;
}

}  // namespace zent::engine::jobs::spectral
