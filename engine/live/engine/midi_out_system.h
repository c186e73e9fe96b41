// MIDI output systems: everything that depends on the platform's MIDI
// service sits behind MidiOutSystem, which the live engine's MIDI out sender
// drives. The systems themselves, the ALSA sequencer and the test system,
// are device backends (live/devices/midi_out_backends.h).
//
// A system has no lock of its own (the test system guards its records):
// its owner serialises listOutputs, open, send and flush.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zent::engine::live {

struct MidiPort {
  std::string id;       // ALSA: "client:port"; test: "test:0" or "test:1"
  std::string name;
  std::string display;  // ALSA: "client: port", empty when equal to the name
};

class MidiOutSystem {
 public:
  virtual ~MidiOutSystem() = default;
  // "alsa" or "test".
  virtual const char* name() = 0;
  // Replaces `out` with the current outputs; false with error on failure.
  virtual bool listOutputs(std::vector<MidiPort>& out, std::string& error) = 0;
  // The system's index of the opened output (0, 1, 2 ... in opening order),
  // or -1 with error.
  virtual int open(const MidiPort& port, std::string& error) = 0;
  // True when messages may be handed over ahead of time with their due time.
  virtual bool takesTimestamps() = 0;
  // One message of 1 to 3 bytes due at a steady-clock time in ns; invalid
  // indices are ignored.
  virtual void send(int index, const uint8_t* bytes, int length, int64_t dueNs) = 0;
  // Drops what the output still holds scheduled.
  virtual void flush(int index) = 0;
};

// The position of the output `wanted` denotes, or -1: exact name, then exact
// display, then name or display compared without regard to ASCII case.
int findMidiPort(const std::vector<MidiPort>& ports, const std::string& wanted);

}  // namespace zent::engine::live
