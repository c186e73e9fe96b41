// The 128-frame grid of the multitap delay and the modulation effects,
// counted from construction: where the running grid block stands, how many
// of its frames were skipped as idle, whether part of it was rendered, and
// the silence counts kept over whole grid blocks. Real-time safe.
#pragma once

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
