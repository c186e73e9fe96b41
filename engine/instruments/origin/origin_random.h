// The deterministic random numbers of zent-origin: a 32-bit xorshift and the
// lowbias32 hash that derives seeds from the instrument seed, note serials
// and layers.
#pragma once

#include <cstdint>

namespace zent::instruments::origin {

constexpr uint32_t lowbias32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

// Advances the state (shifts 13 left, 17 right, 5 left) and returns it.
constexpr uint32_t xorshift32(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// The top 24 bits of a state as [0, 1) and as [−1, 1).
constexpr double unitOf(uint32_t state) { return static_cast<double>(state >> 8) * 0x1p-24; }
constexpr double signedOf(uint32_t state) { return unitOf(state) * 2.0 - 1.0; }

// A voice's random values from the seed, its note serial and its layer.
struct VoiceRandom {
  uint32_t state = 1;         // the voice's own generator
  double noteRandom = 0.0;    // −1..1, one per note and layer
  double hold[2] = {0, 0};    // the two sample-and-hold start values, −1..1
  uint32_t lfoState = 1;      // the generator of later sample-and-hold values
};

constexpr VoiceRandom voiceRandom(uint32_t seed, uint32_t serial, uint32_t layer) {
  VoiceRandom r;
  r.state = lowbias32(seed * 0x9E3779B1u + serial * 0x85EBCA77u + layer * 0xC2B2AE3Du) | 1u;
  uint32_t o = lowbias32((seed * 0x7FEB352Du) ^ (serial * 0x846CA68Bu) ^ (layer * 0x9E3779B1u)) | 1u;
  r.noteRandom = signedOf(xorshift32(o));
  uint32_t u = lowbias32(o ^ 0x5BD1E995u) | 1u;
  r.hold[0] = signedOf(xorshift32(u));
  r.hold[1] = signedOf(xorshift32(u));
  r.lfoState = u;
  return r;
}

}  // namespace zent::instruments::origin
