// The port lookup shared by every MIDI output system.
#include "engine/live/engine/midi_out_system.h"

namespace zent::engine::live {

namespace {

// Only A to Z change; bytes outside ASCII stay as they are and have to match exactly.
std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

int findMidiPort(const std::vector<MidiPort>& ports, const std::string& wanted) {
  // A port may have an empty display, which the last pass would otherwise match to an empty
  // request.
  if (wanted.empty()) return -1;
  // Among equal names the first in the list wins, here and in the looser passes.
  for (size_t i = 0; i < ports.size(); ++i) {
    if (ports[i].name == wanted) return static_cast<int>(i);
  }
  for (size_t i = 0; i < ports.size(); ++i) {
    if (!ports[i].display.empty() && ports[i].display == wanted) return static_cast<int>(i);
  }
  const std::string key = lowered(wanted);
  for (size_t i = 0; i < ports.size(); ++i) {
    if (lowered(ports[i].name) == key || lowered(ports[i].display) == key) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace zent::engine::live
