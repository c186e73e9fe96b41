// The records that a Graph and its Tracks hold beneath their own members:
// stages and inserts, automated values, followers, instrument settings, the
// arpeggiator, MIDI output, live input, automation writing and tempo points.
//
// Every record is plain data, copied and moved member by member (a move leaves
// the source's vectors empty), owned by its container. Defaults are those of a
// description that does not give the member. Strings are byte strings.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zent::engine {

// --- Stages and inserts -----------------------------------------------------

struct StageParam {
  std::string name;
  double value = 0.0;  // JSON true/false stored as 1/0
};

// Parameter values that take effect at given frames: four parallel lists.
struct TimedRows {
  std::vector<std::string> names;  // the "k" list, document order
  std::vector<int64_t> frames;     // timeline frame of each row
  std::vector<int32_t> slots;      // each row's index into names
  std::vector<double> values;      // each row's value
};

// A parameter modulated by the track's followers.
struct FollowedParameter {
  std::string name;                      // "k"
  std::vector<double> table;             // "t": 2 to 1025 finite values
  bool step = false;                     // "step"
  double lo = 0.0;                       // "lo"
  double hi = 1.0;                       // "hi"
  double base = 0.0;                     // "b" as a number, else its lane's first value
  std::vector<int64_t> baseFrames;       // "b"."f"
  std::vector<double> baseValues;        // "b"."v"
  std::vector<int32_t> followerIndices;  // even elements of "by"
  std::vector<double> depths;            // odd elements of "by"
};

// One processor with its settings.
struct Stage {
  std::string processor;           // registry key, e.g. "zent-comp"
  std::vector<StageParam> params;  // document order; repeats kept
  TimedRows timed;
  std::vector<FollowedParameter> follow;
  bool keyIn = false;      // receives the insert's key as its second input
  bool keySilent = false;  // its key input is silent; never with keyIn
};

struct PluginRow {
  int64_t frame = 0;
  uint32_t id = 0;
  double value = 0.0;
};

struct PluginNote {
  int64_t frame = 0;
  int64_t length = 1;
  uint8_t key = 0;
  uint8_t velocity = 1;
};

// A plug-in insert's settings (meaningful when outboard and not hardware).
struct PluginInsert {
  int64_t instance = -1;  // 1 to 2^31 - 1 once read
  int32_t bridge = 0;     // bridge latency in frames
  int32_t latency = 0;    // plug-in latency in frames
  bool bypass = false;
  std::vector<PluginRow> rows;  // frame order
  bool instrument = false;
  bool midi = false;  // never together with instrument
  std::vector<PluginNote> notes;
  double inTrim = 0.0;   // dB
  double outTrim = 0.0;  // dB
};

struct KeyMixEntry {
  int32_t track = 0;  // an earlier track
  double gain = 0.0;  // 0 to 1
  int32_t delay = 0;  // samples
};

struct Insert {
  std::string id;
  bool outboard = false;  // hardware or plug-in: processed outside the engine's stages
  bool hardware = false;
  int32_t hardwareOut = 2;
  int32_t hardwareIn = 0;
  int32_t hardwareChannels = 2;
  double sendGain = 1.0;
  double returnGain = 1.0;
  bool invert = false;
  double mix = 1.0;
  int32_t key = -2;  // -2 none, -1 keyed without a source track, else an earlier track
  PluginInsert plugin;
  Stage stage;  // the built-in insert's own stage
  int32_t latency = 0;
  int32_t keyDelay = 0;
  double keyGain = 1.0;
  std::vector<KeyMixEntry> keyMix;  // at most 64
  int32_t oversample = 1;           // 1, 2 or 4
  bool hasShell = false;
  Stage shell;  // "zent-shell" with the "shell" members as parameters
  bool fold = false;  // the insert leaves one channel
  std::vector<Stage> chain;  // at most 16
  double estimate = -1.0;    // microseconds; -1 when not given
};

// --- Automated values -------------------------------------------------------

struct AutomationEvent {
  int32_t kind = 0;  // 0 set, 1 linear, 2 exponential, 3 curve
  double time = 0.0;
  double value = 0.0;
  double duration = 0.0;      // a curve's length in seconds
  std::vector<float> values;  // a curve's sampled values
};

// A stretch of an automated value's time line, made by the mix engine.
struct LaneSegment {
  double start = 0.0;  // seconds; the segment covers start <= t < end
  double end = 0.0;
  int32_t curve = 0;  // 0 hold, 1 linear, 2 exponential, 3 table
  double startValue = 0.0;
  double endValue = 0.0;
  const float* table = nullptr;  // the curve event's values when curve is 3
  double duration = 0.0;         // the table's length in seconds
  int32_t tableEvent = -1;       // index of the event that owns table
};

// An automatable value. Its segments point into its own events' values, so
// copies re-point them at the copy's events.
struct AutomatedValue {
  double value = 0.0;
  std::vector<AutomationEvent> events;  // time order
  std::vector<LaneSegment> segments;    // filled by the mix engine
  uint64_t cursor = 0;                  // the mix engine's evaluation position

  AutomatedValue() = default;
  explicit AutomatedValue(double v) : value(v) {}
  AutomatedValue(const AutomatedValue& other) { *this = other; }
  AutomatedValue(AutomatedValue&& other) noexcept { *this = std::move(other); }
  AutomatedValue& operator=(const AutomatedValue& other);
  AutomatedValue& operator=(AutomatedValue&& other) noexcept;
};

struct Follower {
  double attack = 10.0;    // ms
  double release = 150.0;  // ms
  double gain = 0.0;       // dB
  double range = 40.0;     // dB
};

// --- Instruments --------------------------------------------------------------

struct SynthSettings {
  double attack = 0.01;
  double decay = 0.15;
  double sustain = 0.5;
  double release = 0.2;
  double cutoff = 1800.0;
  double resonance = 0.7;
  double oscMix = 0.3;
  double level = 1.0;
};

struct EngineLane {
  std::string name;
  std::vector<double> points;  // time, value, time, value ...
};

// Copied whole by the note engines.
struct EngineSample {
  int32_t source = 0;
  int64_t start = 0;
  int64_t end = 0;
  int32_t root = 60;
  uint8_t looped = 0;
  int64_t loopStart = 0;
  int64_t loopEnd = 0;
  int64_t fade = 0;
  double gain = 1.0;
};

struct InstrumentVoice {
  uint8_t kind = 0;  // 0 synth, 1 kick, 2 snare, 3 tom, 4 hat, 5 perc, 6 clap, 7 note
  double time = -1.0;
  double freq = 0.0;
  double duration = 0.0;
  double velocity = 0.0;
  uint8_t placed = 0;
  double pan = 0.0;
  uint8_t wide = 0;
  double steal = -1.0;
  int64_t rank = -1;
  int32_t key = -1;
  double pitch = 0.0;
  uint8_t slide = 0;
  std::vector<double> bendCurve;   // (seconds, value) pairs flattened
  std::vector<double> pressCurve;
  std::vector<double> timbreCurve;
};

struct InstrumentSettings {
  bool present = false;
  std::string engine;  // empty: the built-in synth plays
  std::vector<StageParam> params;
  std::vector<EngineLane> lanes;
  std::vector<EngineSample> samples;
  SynthSettings synth;
  std::vector<InstrumentVoice> voices;
  bool hasKeys = false;
  std::string keysId;
  bool keysDrums = false;
  bool keysPlaced = false;
  bool keysWide = false;
  bool keysSilent = false;
  std::vector<double> bend;  // (time, value) pairs flattened
  std::vector<double> mod;
};

// --- Arpeggiator, MIDI out, live input, automation writing -------------------

struct ArpSettings {
  bool on = false;
  int32_t mode = 0;
  double per = 4.0;
  int32_t octaves = 1;
  double gate = 0.8;
  double swing = 0.0;
  bool latch = false;
  int32_t patternLength = 0;
  std::array<char, 32> pattern{};  // 'x', 'X', '-', '.'
};

struct MidiOutRoute {
  bool on = false;
  std::string port;
  int32_t channel = 0;
  std::vector<int64_t> frames;    // parallel with messages
  std::vector<int32_t> messages;  // status | data1 << 8 | data2 << 16
};

struct LiveInput {
  int32_t input = -1;  // device input 0 to 63, -1 none
  int32_t channels = 0;
  double gain = 1.0;
  bool monitor = false;
  bool playback = true;
  bool autoMonitor = false;  // "auto"
  bool hasStage = false;
  std::vector<StageParam> stage;
};

struct WrittenLane {
  int32_t lane = 0;
  double value = 0.0;
  double norm = std::numeric_limits<double>::quiet_NaN();
  bool held = false;
  bool latched = false;
  int32_t mode = -1;  // -1 follows the track's mode
};

struct WriteSettings {
  int32_t mode = 1;  // 0 off, 1 read, 2 touch, 3 latch, 4 write
  std::vector<WrittenLane> lanes;
};

// --- Tempo ---------------------------------------------------------------------

struct TempoPoint {
  int64_t at = 0;      // frame where the point starts
  double bpm = 120.0;  // 1 to 1000
  int32_t num = 4;
  int32_t den = 4;
  double beat = 0.0;  // quarter notes at `at`
  double to = 0.0;    // tempo reached at the next point; 0 holds
};

}  // namespace zent::engine
