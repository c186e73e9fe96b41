// The 13 virtual loudspeakers of the binaural renderer: direction, the
// arrival time at each ear and the two 160-tap ear responses at 48 kHz,
// each starting at its arrival. Rows of a left/right pair are mirror images.
#pragma once

namespace zent::engine {

constexpr int kHeadResponseTaps = 160;
constexpr int kVirtualSpeakerCount = 13;

struct VirtualSpeaker {
  const char* name;
  double azimuth;    // degrees, positive to the left
  double elevation;  // degrees
  double onset[2];   // left ear, right ear: samples at 48 kHz
  float response[2][kHeadResponseTaps];
};

extern const VirtualSpeaker kVirtualSpeakers[kVirtualSpeakerCount];

}  // namespace zent::engine
