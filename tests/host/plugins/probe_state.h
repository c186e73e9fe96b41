// What "Zent Test Probe" shares with a test in the same process: the last
// transport and input events it was handed, and the output events it is
// to push in its next process call with what try_push answered.
#pragma once

#include <cstdint>

#include "host/formats/clap/clap_abi.h"

namespace zent::testplugin {

struct alignas(8) ProbeEvent {
  uint8_t bytes[56];
};

struct ProbeState {
  clap_event_transport_t transport;
  uint32_t eventCount;
  ProbeEvent events[16];
  uint32_t pushCount;
  ProbeEvent push[20];
  bool pushed[20];
};

using ProbeStateFunction = ProbeState* (*)();
constexpr const char* kProbeStateSymbol = "zent_probe_state";

}  // namespace zent::testplugin
