// The compressor's look-ahead line against the plain crossfading delay line
// driven the same way, as the compressor drives it (block calls while no fade
// runs, sample calls while one does): every read must give the same bits,
// through delays that grow past the near copy, shrink back into it, silence,
// clears and wraps. Reads outside fades must also give the plain history.
#include "engine/processors/channel/comp_lookahead_line.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

namespace zent::dsp {
namespace {

constexpr int kLength = 8192;
constexpr int kReach = 89;

// A stretch of the run: blocks of one size at one target delay, then
// optionally silence or a clear.
struct Stretch {
  int blocks;
  int block;
  int target;
  int silence = 0;  // frames written as silence afterwards
  bool clear = false;
};

struct LineCase {
  const char* name;
  std::vector<Stretch> stretches;
};

const LineCase kCases[] = {
    {"no look-ahead, many wraps", {{300, 128, 0}}},
    {"uneven blocks", {{40, 1, 0}, {40, 7, 0}, {40, 13, 0}, {40, 31, 0}, {40, 127, 0}, {20, 300, 0}}},
    {"growing past the near copy", {{80, 128, 0}, {120, 128, 4095}}},
    {"growing to the near copy's edge", {{80, 128, 0}, {60, 128, 295}, {60, 128, 296}}},
    {"growing within the near copy", {{80, 128, 10}, {60, 128, 200}, {60, 32, 250}}},
    {"shrinking back into it", {{80, 128, 4095}, {60, 128, 0}, {40, 128, 3000}}},
    {"a change during a fade", {{20, 128, 0}, {3, 128, 500}, {40, 64, 20}}},
    {"silence, short and long", {{30, 128, 0, 50}, {30, 128, 0, 600}, {30, 128, 0, 9000}, {60, 128, 4000}}},
    {"a clear", {{30, 128, 0, 0, true}, {30, 128, 1000, 0, true}, {60, 128, 0}}},
};

TEST(CompLookAheadLine, ReadsWhatThePlainLineReads) {
  for (const LineCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(5);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    LookAheadLine line;
    CrossfadeDelay plain;
    line.prepare(kLength, 48000.0, kReach);
    plain.prepare(kLength, 48000.0);
    std::vector<double> history;  // every sample written since the last clear, silence included
    bool first = true;
    int64_t t = 0;
    for (const Stretch& s : c.stretches) {
      line.setTarget(s.target);
      plain.setTarget(s.target);
      if (first) {
        line.jumpToTarget();
        plain.jumpToTarget();
        first = false;
      }
      std::vector<double> left(static_cast<size_t>(s.block)), right(static_cast<size_t>(s.block));
      std::vector<double> got[4], want[4];
      for (auto* v : {got, want}) {
        for (int k = 0; k < 4; ++k) v[k].resize(static_cast<size_t>(s.block));
      }
      for (int b = 0; b < s.blocks; ++b) {
        for (int l = 0; l < s.block; ++l) {
          left[static_cast<size_t>(l)] = noise(random);
          right[static_cast<size_t>(l)] = noise(random);
        }
        line.beginBlock();
        plain.beginBlock();
        ASSERT_EQ(line.fading(), plain.fading());
        const bool fading = plain.fading();
        if (fading) {
          for (int l = 0; l < s.block; ++l) {
            line.write(left[static_cast<size_t>(l)], right[static_cast<size_t>(l)]);
            plain.write(left[static_cast<size_t>(l)], right[static_cast<size_t>(l)]);
            for (int k = 0; k < 4; ++k) {
              got[k][static_cast<size_t>(l)] = line.read(k & 1, k < 2 ? 0 : kReach);
              want[k][static_cast<size_t>(l)] = plain.read(k & 1, k < 2 ? 0 : kReach);
            }
            line.advance();
            plain.advance();
          }
        } else {
          line.writeBlock(left.data(), right.data(), s.block);
          plain.writeBlock(left.data(), right.data(), s.block);
          for (int k = 0; k < 4; ++k) {
            line.readBlock(k & 1, k < 2 ? 0 : kReach, got[k].data(), s.block);
            plain.readBlock(k & 1, k < 2 ? 0 : kReach, want[k].data(), s.block);
          }
          line.skip(s.block);
          plain.skip(s.block);
        }
        for (int l = 0; l < s.block; ++l) {
          history.push_back(left[static_cast<size_t>(l)]);
          history.push_back(right[static_cast<size_t>(l)]);
        }
        for (int k = 0; k < 4; ++k) {
          for (int l = 0; l < s.block; ++l) {
            ASSERT_EQ(std::bit_cast<uint64_t>(got[k][static_cast<size_t>(l)]), std::bit_cast<uint64_t>(want[k][static_cast<size_t>(l)]))
                << "sample " << t + l << " channel " << (k & 1) << " extra " << (k < 2 ? 0 : kReach);
            if (fading) continue;
            // the plain history: sample t - delay - extra, 0 before the start
            const int64_t from = static_cast<int64_t>(history.size() / 2) - s.block + l - plain.delay() -
                                 (k < 2 ? 0 : kReach);
            const double expected = from < 0 ? 0.0 : history[static_cast<size_t>(2 * from + (k & 1))];
            ASSERT_EQ(got[k][static_cast<size_t>(l)], expected) << "sample " << t + l;
          }
        }
        t += s.block;
      }
      if (s.silence > 0) {
        line.writeSilence(s.silence);
        plain.writeSilence(s.silence);
        history.insert(history.end(), static_cast<size_t>(2 * std::min(s.silence, kLength)), 0.0);
      }
      if (s.clear) {
        line.clear();
        plain.clear();
        history.assign(static_cast<size_t>(2 * kLength), 0.0);
      }
    }
  }
}

}  // namespace
}  // namespace zent::dsp
