// The harmoniser's pure functions: the harmony note of each interval, the
// voices' delay, the voice generators.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/tune/harmony/harmony.h"

namespace zent::tune {
namespace {

constexpr uint32_t bits(std::initializer_list<int> classes) {
  uint32_t m = 0;
  for (int c : classes) m |= 1u << c;
  return m;
}
constexpr uint32_t kCMajor = bits({0, 2, 4, 5, 7, 9, 11});
constexpr uint32_t kAMinorChord = bits({9, 0, 4});

TEST(HarmonyNote, FollowsTheIntervalTableScaleAndChord) {
  struct Case {
    int lead;
    uint32_t scale, chord;
    int index, expected;
  };
  const Case cases[] = {
      // C major: a third above C is E, above E is G, a fifth above C is G.
      {60, kCMajor, 0, 9, 64},
      {64, kCMajor, 0, 9, 67},
      {60, kCMajor, 0, 11, 67},
      {60, kCMajor, 0, 12, 69},   // sixth above: A
      {60, kCMajor, 0, 13, 71},   // seventh above: B
      {60, kCMajor, 0, 8, 62},    // second above: D
      {60, kCMajor, 0, 10, 65},   // fourth above: F
      {64, kCMajor, 0, 10, 69},   // a fourth above E is A (B flat is not in the scale)
      {71, kCMajor, 0, 10, 76},   // a fourth above B is E (the augmented fourth F is farther from 5)
      {60, kCMajor, 0, 5, 57},    // third below C: A
      {60, kCMajor, 0, 3, 53},    // fifth below: F
      {60, kCMajor, 0, 2, 52},    // sixth below: E
      {60, kCMajor, 0, 1, 50},    // seventh below: D
      {60, kCMajor, 0, 6, 59},    // second below: B
      {62, kCMajor, 0, 9, 65},    // a third above D is F (minor third, the scale's)
      // Rows 0, 7 and 14 are exact whatever the masks.
      {60, kCMajor, kAMinorChord, 0, 48},
      {61, 0, 0, 0, 49},
      {60, kCMajor, kAMinorChord, 7, 60},
      {61, kCMajor, 0, 7, 61},
      {60, kCMajor, kAMinorChord, 14, 72},
      {61, 0, 0, 14, 73},
      // No scale tone: the fallback (+4 for a third above, -9 for a sixth below).
      {60, 0, 0, 9, 64},
      {60, 0, 0, 2, 51},
      {60, 0, 0, 11, 67},
      {60, 0, 0, 6, 58},
      // Chord following: the chord tone nearest the scale choice.
      {60, kCMajor, kAMinorChord, 11, 69},  // G (67) moves to A (69)
      {60, kCMajor, kAMinorChord, 9, 64},   // E stays
      {60, kCMajor, kAMinorChord, 5, 57},   // A below stays
      {60, kCMajor, bits({7}), 9, 67},      // a lone G: the third becomes G
      {60, kCMajor, bits({0}), 9, 64},      // only the octave is a chord tone: no candidate, the scale choice
      // Chord ties on the distance from the scale choice: the one nearer the
      // target, then the one nearer the lead. Third below C (A, 57): B (59)
      // and G (55) are both 2 away, 5 and 3 doubled semitones off the target.
      {60, kCMajor, bits({11, 7}), 5, 55},
      // Fourth above C (F, 65): E (64) and F sharp (66) are 1 away and 2 off.
      {60, kCMajor, bits({4, 6}), 10, 64},
      // Scale ties: with every pitch class, D sharp and E are both 1 from the
      // third's 7 doubled semitones: the nearer the lead wins (D sharp is the
      // third tone, not the second) ...
      {60, 0xFFF, 0, 9, 63},
      // ... unless the farther one is exactly the second scale tone above.
      {60, bits({0, 3, 4}), 0, 9, 64},
      // and not when the nearer one already is the second tone.
      {60, bits({0, 2, 3, 4}), 0, 9, 63},
      // Out-of-range index reads as unison.
      {60, kCMajor, 0, 15, 60},
      {60, kCMajor, 0, -1, 60},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pickHarmonyNote(c.lead, c.scale, c.chord, c.index), c.expected)
        << "lead " << c.lead << " index " << c.index << " scale " << c.scale << " chord " << c.chord;
  }
}

TEST(HarmonyNote, NegativeLeadsUseTheirPitchClass) {
  // -3 is pitch class 9 (A): a third above in C major is C (0).
  EXPECT_EQ(pickHarmonyNote(-3, kCMajor, 0, 9), 0);
}

TEST(HarmonyDelay, VoiceTypesAndRates) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double type, rate;
    int row, samples;
  };
  const Case cases[] = {
      {0, 48000, 0, 631},   {1, 48000, 1, 1004},  {2, 48000, 2, 1380},  {3, 48000, 3, 1380},
      {4, 48000, 4, 1380},  {5, 48000, 5, 1380},  {0, 44100, 0, 580},   {1, 44100, 1, 922},
      {2, 44100, 2, 1268},  {5, 44100, 5, 1268},  {0, 96000, 0, 1262},  {1, 96000, 1, 2007},
      {2, 96000, 2, 2760},  {0.5, 48000, 1, 1004}, {-0.5, 48000, 0, 631}, {5.4, 48000, 5, 1380},
      {5.5, 48000, 1, 1004}, {-0.6, 48000, 1, 1004}, {kNaN, 48000, 1, 1004},
  };
  for (const Case& c : cases) {
    const HarmonyDelay d = harmonyDelay(c.type, c.rate);
    EXPECT_EQ(d.row, c.row) << c.type << " at " << c.rate;
    EXPECT_EQ(d.samples, c.samples) << c.type << " at " << c.rate;
  }
}

TEST(HarmonyDraw, XorshiftByHand) {
  // Voice 1's seed 791243820 through x ^= x << 13, x ^= x >> 17, x ^= x << 5
  // (worked by hand): 1462846010, 2444332449, 2696563139, 3653893442.
  uint32_t state = harmonySeeds[0];
  const uint32_t states[] = {1462846010u, 2444332449u, 2696563139u, 3653893442u};
  const double values[] = {0.68119075614959, -0.8617690051905811, -0.7443149373866618, -0.2985232761129737};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(harmonyDraw(state), values[k]) << k;
    EXPECT_EQ(state, states[k]) << k;
  }
  EXPECT_EQ(harmonySeeds[1], 957146055u);
  EXPECT_EQ(harmonySeeds[2], 1123048290u);
  EXPECT_EQ(harmonySeeds[3], 1288950525u);
}

}  // namespace
}  // namespace zent::tune
