// The event record that travels in PROCESS payloads and lane slots and is
// handed to a plug-in's process calls unchanged: 24 bytes, little-endian.
#pragma once

#include <cstdint>

namespace zent::host {

struct ProcessEvent {
  uint32_t frame = 0;     // offset within its chunk (within the call, once handed to one)
  uint16_t kind = 0;      // 1 parameter change, 2 MIDI message; others ignored
  uint16_t reserved0 = 0;
  uint32_t data = 0;      // kind 1: parameter id; kind 2: status | data1 << 8 | data2 << 16
  uint32_t reserved1 = 0;
  double value = 0.0;     // kind 1: the new value; kind 2: carried along
};
static_assert(sizeof(ProcessEvent) == 24);

constexpr uint16_t kEventParameter = 1;
constexpr uint16_t kEventMidi = 2;

}  // namespace zent::host
