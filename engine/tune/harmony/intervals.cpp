#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/tune/harmony/harmony.h"
#include "engine/tune/kernel/latency.h"
#include "engine/tune/kernel/tables.h"

namespace zent::tune {
namespace {

struct HarmonyInterval {
  int steps;         // scale steps from the lead, signed
  int doubleTarget;  // target distance in doubled semitones
  int fallback;      // semitones when no scale tone qualifies
};

// Rows 0, 7 and 14 are answered directly.
constexpr HarmonyInterval harmonyIntervals[15] = {
    {-7, -24, -12}, {-6, -21, -11}, {-5, -17, -9}, {-4, -14, -7}, {-3, -10, -5},
    {-2, -7, -4},   {-1, -3, -2},   {0, 0, 0},     {1, 3, 2},     {2, 7, 4},
    {3, 10, 5},     {4, 14, 7},     {5, 17, 9},    {6, 21, 11},   {7, 24, 12},
};

bool holds(uint32_t mask, int note) { return ((mask >> (((note % 12) + 12) % 12)) & 1u) != 0; }

}  // namespace

int pickHarmonyNote(int lead, uint32_t scaleBits, uint32_t chordBits, int index) {
  if (index < 0 || index > 14 || index == 7) return lead;
  if (index == 0) return lead - 12;
  if (index == 14) return lead + 12;
  const HarmonyInterval& row = harmonyIntervals[index];
  const int dir = index > 7 ? 1 : -1;
  const int wanted = std::abs(row.steps);
  const int target = row.doubleTarget;

  // The nearest scale tone to the target; a tie keeps the one nearer the
  // lead unless the farther one is exactly the wanted scale step.
  int best = lead + row.fallback;
  int bestDistance = 1000000000, bestCount = 0, count = 0;
  for (int k = 1; k <= 12; ++k) {
    const int c = lead + dir * k;
    if (!holds(scaleBits, c)) continue;
    ++count;
    const int distance = std::abs(2 * k * dir - target);
    if (distance < bestDistance) {
      best = c;
      bestDistance = distance;
      bestCount = count;
    } else if (distance == bestDistance && count == wanted && bestCount != wanted) {
      best = c;
      bestCount = count;
    }
  }
  if (chordBits == 0) return best;

  // The chord tone nearest the scale choice (the octave is not a candidate);
  // a tie goes to the one nearer the target, then to the one nearer the lead.
  int result = best;
  int bestApart = 1000000000, bestOff = 1000000000;
  for (int k = 1; k <= 11; ++k) {
    const int c = lead + dir * k;
    if (!holds(chordBits, c)) continue;
    const int apart = std::abs(c - best);
    const int off = std::abs(2 * k * dir - target);
    if (apart < bestApart || (apart == bestApart && off < bestOff)) {
      result = c;
      bestApart = apart;
      bestOff = off;
    }
  }
  return result;
}

HarmonyDelay harmonyDelay(double type, double rate) {
  const double t = roundHalfUp(type);
  const int row = t >= 0.0 && t <= 5.0 ? static_cast<int>(t) : 1;
  const double low = std::max(80.0, voiceTypes[static_cast<size_t>(row)].low);
  return {row, static_cast<int>(roundHalfUp(2.3 * rate / low))};
}

double harmonyDraw(uint32_t& state) {
  uint32_t x = state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  state = x;
  return static_cast<double>(static_cast<int32_t>(x)) * 0x1p-31;
}

}  // namespace zent::tune
