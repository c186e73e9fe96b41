// MIDI output systems: everything that depends on the platform's MIDI
// service sits behind MidiOutSystem. Two systems exist: the ALSA sequencer
// ("alsa"), which sends to other sequencer clients' writable ports through a
// client "Rero Rodadu" with the port "Rero Rodadu MIDI out", and the test
// system ("test"), two fake outputs that record every send with its times.
//
// A system has no lock of its own (the test system guards its records):
// its owner serialises listOutputs, open, send and flush.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
  virtual ~MidiOutSystem();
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

// The position of the output `wanted` denotes, or -1: exact name, then exact
// display, then name or display compared without regard to ASCII case.
int findMidiPort(const std::vector<MidiPort>& ports, const std::string& wanted);

}  // namespace zent::engine::live
