// The spectral edit: turn-down, paint-out or replace of the selected cells of
// a one- or two-channel recording on the selection grid.
//
// Turn-down lowers a cell by up to `amount` dB. Paint-out lowers a cell that
// stands above its surroundings to their level, interpolated in power across
// the hole from the context frames before and after its run. Replace rebuilds
// the cell at that level with a phase continued from both sides, blended with
// its own phase where the context was noisy. Each change is scaled by the
// cell's weight / 16 times `strength`. Only frames holding selected cells are
// transformed and resynthesised (weighted overlap-add); every other sample
// comes back bit for bit. removed = input - clean, both rounded to float.
//
// Frames A - 9 .. Z + 9 are analysed for the contexts (not for turn-down);
// per-bin cursors only move forward. Runs on the calling thread; memory
// exhaustion propagates as std::bad_alloc.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/jobs/spectral/spectral_selection.h"

namespace zent::engine::jobs::spectral {

enum class EditOperation : int32_t { TurnDown = 0, Replace = 1, PaintOut = 2 };

struct EditResult {
  std::vector<std::vector<double>> clean;    // empty unless asked for
  std::vector<std::vector<double>> removed;  // empty unless asked for
  int64_t from = 0;          // first changed sample
  int64_t to = 0;            // one past the last changed sample
  int64_t frames = 0;        // grid frames holding selected cells
  int64_t unreferenced = 0;  // runs with no context frame on either side
};

// Which of the result's audio to make: a long recording's channels in double
// are large, and the job returns one kind or both.
struct EditOutputs {
  bool clean = true;
  bool removed = true;
};

// channels: 1 or 2 of one length; amount in dB (0 to 60), strength 0 to 1.
// Progress 0.3 after the analysis and then every 256 frames of the synthesis.
EditResult editSpectralSelection(const std::vector<SpectralShape>& shapes,
                                 const std::vector<std::vector<float>>& channels, EditOperation operation,
                                 const std::function<void(double)>& progress, double rate, double amount,
                                 double strength, EditOutputs outputs = {});

}  // namespace zent::engine::jobs::spectral
