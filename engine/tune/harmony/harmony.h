// The harmoniser "zent-tune-harmony": follows the pitch of a monophonic lead
// and adds up to four voices at intervals chosen from the key, the scale and
// (when asked) a chord, mixed with the lead.
//
// The processor itself is made through the registry (key
// "zent-tune-harmony"); tune_harmony.h declares the class. This header holds
// the pure functions it is built from. All are real-time safe.
#pragma once

#include <cstdint>

namespace zent::tune {

// Voice 1..4 generator seeds, set by every state reset.
inline constexpr uint32_t harmonySeeds[4] = {791243820u, 957146055u, 1123048290u, 1288950525u};

// The harmony note for a lead note (MIDI numbers, 69 = A4) at interval index
// 0..14 (0 octave below, 7 unison, 14 octave above; 1..6 seventh to second
// below, 8..13 second to seventh above). scaleBits and chordBits are 12-bit
// pitch-class masks (bit 0 = C); chordBits 0 follows no chord. An index
// outside 0..14 is read as 7.
int pickHarmonyNote(int lead, uint32_t scaleBits, uint32_t chordBits, int index);

// The delay by which the voices follow the input for a voice type ("type",
// rounded half up; outside 0..5 or not a number reads as 1, Alto/Tenor).
struct HarmonyDelay {
  int row;      // the voice type used
  int samples;  // roundHalfUp(2.3 rate / max(80, lowest fundamental))
};
HarmonyDelay harmonyDelay(double type, double rate);

// One draw of a voice's xorshift generator (shifts 13, 17, 5): advances the
// state and returns it read as a signed 32-bit number times 2^-31, in -1..1.
double harmonyDraw(uint32_t& state);

}  // namespace zent::tune
