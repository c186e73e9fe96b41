// The MIDI output systems (engine/live/engine/midi_out_system.h): the ALSA
// sequencer ("alsa"), which sends to other sequencer clients' writable ports
// through a client "Rero Rodadu" with the port "Rero Rodadu MIDI out", and
// the test system ("test"), two fake outputs that record every send with its
// times.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/live/engine/midi_out_system.h"

namespace zent::engine::live {

// What the test system records for every send and flush.
struct MidiTestSend {
  int32_t port = 0;
  uint32_t midi = 0;  // byte0 | byte1 << 8 | byte2 << 16; 0 for a flush
  int32_t length = 0;
  int64_t atNs = 0;    // the due time given; 0 for a flush
  int64_t sentNs = 0;  // steady-clock time when the system received it
  bool flush = false;
};

// The ALSA sequencer system. It touches the sequencer only on the first
// listOutputs or open; without /dev/snd/seq it lists no outputs. Leaves
// `error` untouched and never fails.
std::unique_ptr<MidiOutSystem> makeAlsaMidiOut(std::string& error);
// The test system; `report` (may be empty) is called with every record on
// the sending thread, outside the system's mutex.
std::unique_ptr<MidiOutSystem> makeTestMidiOut(std::function<void(const MidiTestSend&)> report,
                                               bool takesTimestamps);

}  // namespace zent::engine::live
