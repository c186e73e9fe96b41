// zent-engine midi-outputs [--test]

#include <string>

#include "engine/foundations/command_line/command_line.h"
#include "engine/foundations/output/output.h"
#include "engine/live/devices/devices.h"
#include "engine/live/devices/midi_out_backends.h"
#include "shared/json/json_write.h"

namespace zent::engine {

int midiOutputsCommand(int argc, char** argv) {
  bool test = false;
  // Options begin at index 2, after the program name and the command word.
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) != "--test") {
      printLine(failureLine(unknownOption(argv[i])));
      return 1;
    }
    test = true;
  }
  std::string error;
  std::unique_ptr<live::MidiOutSystem> system = test ? live::makeTestMidiOut({}, true) : live::makeAlsaMidiOut(error);
  std::vector<live::MidiPort> ports;
  // A null system short-circuits to "not listed", so the line then carries a null backend, no
  // ports and the error text.
  const bool listed = system && system->listOutputs(ports, error);
  // Ports added before a listing failed are dropped, so an error never comes with a partial list.
  if (!listed) ports.clear();
  std::string line = "{\"backend\":" + (system ? jsonQuote(system->name()) : std::string("null")) + ",\"ports\":[";
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) line += ",";
    line += "{\"id\":" + jsonQuote(ports[i].id) + ",\"name\":" + jsonQuote(ports[i].name) +
            ",\"display\":" + jsonQuote(ports[i].display) + "}";
  }
  line += "]";
  if (!listed) line += ",\"error\":" + jsonQuote(error);
  printLine(line + "}");
  // A failed listing still returns 0 and is told by the line's "error" member; an unknown option
  // returns 1.
  return 0;
}

}  // namespace zent::engine
