// The note engines: instruments that play notes by key from timed events,
// and their shared event and sample records. track/note_engine_table.h makes
// them by name.
//
// Threads: creation, setSamples, prepare and parameterIndex run on the
// thread that builds an engine runtime; render, bindSources, reset,
// isActive, tailSeconds and adoptStateFrom on the render or audio thread,
// one call at a time per engine, without locks or allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/note_engine_names.h"  // hasNoteEngine
#include "engine/graph/records.h"

namespace zent::engine {
class Source;
}

namespace zent::instruments {

using EngineSample = engine::EngineSample;     // `looped` is the "loop" flag
using EngineParameter = engine::StageParam;  // one named initial value

enum NoteEventType : uint8_t {
  NoteOn = 0,
  NoteOff = 1,
  PitchBend = 2,
  Reset = 3,
  Modulation = 4,
  Parameter = 5,
  NotePitch = 6,
  NotePressure = 7,
  NoteTimbre = 8,
};

struct NoteEvent {
  int32_t frame = 0;  // from the first frame of the render call
  uint8_t type = NoteOn;
  int32_t key = 0;     // MIDI key, or the parameter index
  int32_t noteId = 0;  // ties a note's events together
  double value = 0.0;
  double pitch = 0.0;  // note-on: semitones
  double glide = 0.0;  // note-on: seconds
};

class NoteEngine {
 public:
  virtual ~NoteEngine() = default;
  // Sets the rate and the largest render size and applies the parameters;
  // false with one sentence in error.
  virtual bool prepare(int maxFrames, const std::vector<EngineParameter>& parameters, std::string& error,
                       double sampleRate) = 0;
  // The heap bytes prepare will hold with these arguments, computed before
  // anything is made from the sizes prepare uses (its voices, buses, rings
  // and internal effects), so that an engine can add up a graph's need
  // first. Tables a process fills once for every engine (wavetables, tone
  // sources) are not in it. The default is the allowance of a small engine.
  virtual size_t preparedBytes(int maxFrames, const std::vector<EngineParameter>& parameters, double sampleRate) const;
  // Applies the events at their frames and adds frames of sound into both
  // arrays.
  virtual void render(const NoteEvent* events, int eventCount, float* left, float* right, int frames) = 0;
  virtual void reset() = 0;
  virtual bool isActive() const = 0;
  virtual double tailSeconds() const = 0;
  // Takes over the sounding state of an engine of the same class.
  virtual void adoptStateFrom(const NoteEngine& previous) = 0;
  virtual uint64_t voiceOverflows() const = 0;
  // -1 when the engine has no parameter of that name.
  virtual int parameterIndex(const char* name, size_t length) const = 0;
  virtual bool setSamples(const std::vector<EngineSample>& samples, std::string& error) = 0;
  virtual void bindSources(const engine::Source* sources, size_t count) = 0;
};

// What NoteEngine::preparedBytes answers for an engine that does not size
// more.
inline constexpr size_t kSmallNoteEngineBytes = 128 * 1024;

inline size_t NoteEngine::preparedBytes(int, const std::vector<EngineParameter>&, double) const {
  return kSmallNoteEngineBytes;
}

// One parameter of a note engine as a listing shows it.
struct NoteEngineParameter {
  std::string name;
  double defaultValue;  // what prepare sets when the graph names no value; NaN for unset
  double low;           // values are clamped to [low, high]
  double high;
  bool whole;  // rounded to a whole number
  bool live;   // a Parameter event changes it while the engine plays
};

}  // namespace zent::instruments
