// The 128-frame grid of the multitap delay and the modulation effects,
// counted from construction: where the running grid block stands, how many
// of its frames were skipped as idle, whether part of it was rendered, and
// the silence counts kept over whole grid blocks. Real-time safe.
#pragma once

#include <algorithm>

#include "engine/processors/signal.h"

namespace zent::dsp {

inline constexpr int kGrid = 128;

struct GridFrame {
  int position = 0;          // frames of the running grid block already run
  int skipped = 0;           // of those, frames skipped as idle
  bool rendered = false;     // some chunk of this grid block was rendered
  bool silentInput = true;   // every rendered chunk of this grid block was silent
  int silence = 0;           // silent samples counted over whole grid blocks
  int threshold = 0;         // silence needed before idling (the line's size)
  int clean = 0;             // samples of exact zeros written into the line

  // Cuts a block of frames into chunks that end on the grid and calls
  // chunk(start, n) for each; chunk moves the position on.
  template <typename Chunk>
  void eachChunk(int frames, Chunk&& chunk) const {
    for (int start = 0; start < frames;) {
      const int n = std::min(kGrid - position, frames - start);
      chunk(start, n);
      start += n;
    }
  }
  // Whether n frames from start are exact zeros on both sides (a NaN is
  // sound); no input is silence.
  static bool silent(const StereoSource& source, int start, int n) {
    if (source.left == nullptr) return true;
    for (int k = start; k < start + n; ++k) {
      if (!(source.left[k] == 0.0) || !(source.right[k] == 0.0)) return false;
    }
    return true;
  }
  // A chunk is rendered.
  void render(bool silent) {
    silentInput = silentInput && silent;
    rendered = true;
  }
  void nextBlock() {
    position = 0;
    skipped = 0;
    rendered = false;
    silentInput = true;
  }
};

}  // namespace zent::dsp
