// A note engine of the tests' own: it records every event at its frame on
// its own running count of rendered frames and counts the calls.
#pragma once

#include <string>
#include <vector>

#include "engine/instruments/track/instrument_track.h"

namespace zent::instruments::test {

struct Recorded {
  int64_t frame = 0;  // on the engine's count of rendered frames
  NoteEvent event;
};

class RecordingEngine : public NoteEngine {
 public:
  std::vector<Recorded> events;
  std::vector<int> calls;  // frames of each render call
  int64_t rendered = 0;
  int resets = 0;
  bool active = false;
  double tail = 0.0;
  bool record = true;  // false: a do-nothing engine for timing and allocation

  RecordingEngine() {
    events.reserve(1 << 16);
    calls.reserve(1 << 16);
  }
  bool prepare(int maxFrames, const std::vector<EngineParameter>&, std::string& error, double) override {
    if (maxFrames != 256) error = "prepared for the wrong size";
    return maxFrames == 256;
  }
  void render(const NoteEvent* list, int count, float* left, float*, int frames) override {
    if (record) {
      for (int i = 0; i < count; ++i) events.push_back({rendered + list[i].frame, list[i]});
      calls.push_back(frames);
    }
    // A mark that shows where the engine wrote.
    if (active) left[0] += 1.0f;
    rendered += frames;
  }
  void reset() override { ++resets; }
  bool isActive() const override { return active; }
  double tailSeconds() const override { return tail; }
  void adoptStateFrom(const NoteEngine&) override {}
  uint64_t voiceOverflows() const override { return 0; }
  int parameterIndex(const char* name, size_t length) const override {
    const std::string n(name, length);
    if (n == "cutoff") return 3;
    if (n == "drive") return 7;
    return -1;
  }
  bool setSamples(const std::vector<EngineSample>&, std::string&) override { return true; }
  void bindSources(const engine::Source*, size_t) override {}

  std::vector<Recorded> ofType(uint8_t type) const {
    std::vector<Recorded> out;
    for (const Recorded& r : events) {
      if (r.event.type == type) out.push_back(r);
    }
    return out;
  }
};

// The factory the tests give a track: the engine it made last is kept here.
inline RecordingEngine* lastMade = nullptr;
inline RecordingEngine* firstMade = nullptr;
inline std::unique_ptr<NoteEngine> makeRecording(const char*, size_t) {
  auto engine = std::make_unique<RecordingEngine>();
  if (firstMade == nullptr) firstMade = engine.get();
  lastMade = engine.get();
  return engine;
}

}  // namespace zent::instruments::test
