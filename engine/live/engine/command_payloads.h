// What each live command carries, by name. A LiveCommand's index, frame,
// flag and value fields hold something different for every type; here each
// type has a plain record of what it carries, a maker that writes that into
// a LiveCommand and a reader that takes it back out. Code that builds or
// applies a command goes through these and never through the raw fields.
//
// A maker sets the type and every field its type uses on `base` (the
// default record unless given) and leaves the other fields as they are: the
// queued commands start every record from the line's track and value.
// Makers and readers are inline and neither allocate nor lock; the device
// thread and the nodes read with them. After the payloads, each type's row
// of what the engine does with it (kEngineCommands).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "engine/live/engine/command_ring.h"
#include "engine/live/engine/transport.h"

namespace zent::engine::live {

// Every type addresses its record the same way: its type and, where it
// has one, its track (-1 none).
constexpr CommandType commandType(const LiveCommand& c) { return static_cast<CommandType>(c.type); }
constexpr int32_t commandTrack(const LiveCommand& c) { return c.track; }

constexpr LiveCommand typedCommand(LiveCommand base, CommandType type) {
  base.type = static_cast<uint8_t>(type);
  return base;
}

// play and stop carry nothing.
constexpr LiveCommand makePlay(LiveCommand base = {}) { return typedCommand(base, CommandType::play); }
constexpr LiveCommand makeStop(LiveCommand base = {}) { return typedCommand(base, CommandType::stop); }

struct LocateCommand {
  int64_t frame = 0;  // where the transport goes
  bool operator==(const LocateCommand&) const = default;
};
constexpr LiveCommand makeLocate(const LocateCommand& p, LiveCommand base = {}) {
  LiveCommand c = typedCommand(base, CommandType::locate);
  c.start = p.frame;
  return c;
}
constexpr LocateCommand readLocate(const LiveCommand& c) { return {c.start}; }

struct LoopCommand {
  bool on = false;
  int64_t start = 0;  // frames; kept only when the loop is switched on
  int64_t end = 0;
  bool operator==(const LoopCommand&) const = default;
};
constexpr LiveCommand makeLoop(const LoopCommand& p, LiveCommand base = {}) {
  LiveCommand c = typedCommand(base, CommandType::loop);
  c.flag = p.on ? 1 : 0;
  c.start = p.start;
  c.end = p.end;
  return c;
}
constexpr LoopCommand readLoop(const LiveCommand& c) { return {c.flag != 0, c.start, c.end}; }

// fader and vca: the lane's new level.
struct LevelCommand {
  int32_t track = -1;
  double level = 0.0;
  bool operator==(const LevelCommand&) const = default;
};
constexpr LiveCommand makeLevel(CommandType type, const LevelCommand& p, LiveCommand base) {
  LiveCommand c = typedCommand(base, type);
  c.track = p.track;
  c.value = p.level;
  return c;
}
constexpr LiveCommand makeFader(const LevelCommand& p, LiveCommand base = {}) {
  return makeLevel(CommandType::fader, p, base);
}
constexpr LevelCommand readFader(const LiveCommand& c) { return {c.track, c.value}; }
constexpr LiveCommand makeVca(const LevelCommand& p, LiveCommand base = {}) {
  return makeLevel(CommandType::vca, p, base);
}
constexpr LevelCommand readVca(const LiveCommand& c) { return {c.track, c.value}; }

struct PanCommand {
  int32_t track = -1;
  int32_t axis = 0;  // 0 the pan, 1 left, 2 right, 3 x, 4 y, 5 z, 6 width, 7 centre, 8 lfe
  double value = 0.0;
  bool operator==(const PanCommand&) const = default;
};
constexpr LiveCommand makePan(const PanCommand& p, LiveCommand base = {}) {
  LiveCommand c = typedCommand(base, CommandType::pan);
  c.track = p.track;
  c.b = p.axis;
  c.value = p.value;
  return c;
}
constexpr PanCommand readPan(const LiveCommand& c) { return {c.track, c.b, c.value}; }

struct MuteCommand {
  int32_t track = -1;
  bool audible = false;  // false mutes
  bool operator==(const MuteCommand&) const = default;
};
constexpr LiveCommand makeMute(const MuteCommand& p, LiveCommand base = {}) {
  LiveCommand c = typedCommand(base, CommandType::mute);
  c.track = p.track;
  c.value = p.audible ? 1.0 : 0.0;
  return c;
}
constexpr MuteCommand readMute(const LiveCommand& c) { return {c.track, c.value != 0.0}; }

// A parameter of one of the node's live processors, by the plug-in's id.
struct ParamCommand {
  int32_t track = -1;
  int32_t insert = -1;  // index among the node's live processors
  int32_t id = 0;
  double value = 0.0;
  bool operator==(const ParamCommand&) const = default;
};
constexpr LiveCommand makeParam(const ParamCommand& p, LiveCommand base = {}) {
  LiveCommand c = typedCommand(base, CommandType::param);
  c.track = p.track;
  c.a = p.insert;
  c.b = p.id;
  c.value = p.value;
  return c;
}
constexpr ParamCommand readParam(const LiveCommand& c) { return {c.track, c.a, c.b, c.value}; }

// A parameter of a stage processor, by index, glided from glideFrom when
// glide is on.
struct StageCommand {
  int32_t track = -1;
  int32_t stage = -1;     // -2 the input stage, other negatives the track's own, 2k insert k, 2k + 1 its shell
  int32_t parameter = 0;  // the parameter's index
  int32_t part = 0;       // 0 the stage, n the n-th part processor
  double value = 0.0;
  double glideFrom = 0.0;
  bool glide = false;
  bool operator==(const StageCommand&) const = default;
};
constexpr LiveCommand makeStage(const StageCommand& p, LiveCommand base = {}) {
  LiveCommand c = typedCommand(base, CommandType::stage);
  c.track = p.track;
  c.a = p.stage;
  c.b = p.parameter;
  c.c = p.part;
  c.value = p.value;
  c.extra = p.glideFrom;
  c.extraFlag = p.glide ? 1 : 0;
  return c;
}
constexpr StageCommand readStage(const LiveCommand& c) {
  return {c.track, c.a, c.b, c.c, c.value, c.extra, c.extraFlag != 0};
}

struct SendCommand {
  int32_t track = -1;
  int32_t send = -1;
  int32_t control = 0;  // 0 the level, 1 the pan, 2 the halo
  double value = 0.0;
  bool operator==(const SendCommand&) const = default;
};
constexpr LiveCommand makeSend(const SendCommand& p, LiveCommand base = {}) {
  LiveCommand c = typedCommand(base, CommandType::send);
  c.track = p.track;
  c.a = p.send;
  c.b = p.control;
  c.value = p.value;
  return c;
}
constexpr SendCommand readSend(const LiveCommand& c) { return {c.track, c.a, c.b, c.value}; }

struct MonitorCommand {
  int32_t track = -1;
  bool on = false;
  bool operator==(const MonitorCommand&) const = default;
};
constexpr LiveCommand makeMonitor(const MonitorCommand& p, LiveCommand base = {}) {
  LiveCommand c = typedCommand(base, CommandType::monitor);
  c.track = p.track;
  c.value = p.on ? 1.0 : 0.0;
  return c;
}
constexpr MonitorCommand readMonitor(const LiveCommand& c) { return {c.track, c.value != 0.0}; }  // NaN is on

// The automation mode of a track, or of one of its lanes.
struct ModeCommand {
  int32_t track = -1;
  int32_t lane = -1;  // -1 the track's own mode
  int32_t mode = 0;   // 0 off, 1 read, 2 touch, 3 latch, 4 write; -1 a lane follows its track
  bool operator==(const ModeCommand&) const = default;
};
constexpr LiveCommand makeMode(const ModeCommand& p, LiveCommand base = {}) {
  LiveCommand c = typedCommand(base, CommandType::mode);
  c.track = p.track;
  c.a = p.lane;
  c.b = p.mode;
  return c;
}
constexpr ModeCommand readMode(const LiveCommand& c) { return {c.track, c.a, c.b}; }

// touch and write: a lane's control moved (touch also says whether it is
// held); norm is its normalised position, NaN when unknown.
struct GestureCommand {
  int32_t track = -1;
  int32_t lane = -1;
  bool on = false;
  double value = 0.0;
  double norm = 0.0;
  bool operator==(const GestureCommand&) const = default;
};
constexpr LiveCommand makeGesture(CommandType type, const GestureCommand& p, LiveCommand base) {
  LiveCommand c = typedCommand(base, type);
  c.track = p.track;
  c.a = p.lane;
  c.flag = p.on ? 1 : 0;
  c.value = p.value;
  c.value2 = p.norm;
  return c;
}
constexpr GestureCommand readGesture(const LiveCommand& c) { return {c.track, c.a, c.flag != 0, c.value, c.value2}; }
constexpr LiveCommand makeTouch(const GestureCommand& p, LiveCommand base = {}) {
  return makeGesture(CommandType::touch, p, base);
}
constexpr GestureCommand readTouch(const LiveCommand& c) { return readGesture(c); }
constexpr LiveCommand makeWrite(const GestureCommand& p, LiveCommand base = {}) {
  return makeGesture(CommandType::write, p, base);
}
constexpr GestureCommand readWrite(const LiveCommand& c) { return readGesture(c); }

struct ClickCommand {
  bool on = false;
  bool operator==(const ClickCommand&) const = default;
};
constexpr LiveCommand makeClick(const ClickCommand& p, LiveCommand base = {}) {
  LiveCommand c = typedCommand(base, CommandType::click);
  c.flag = p.on ? 1 : 0;
  return c;
}
constexpr ClickCommand readClick(const LiveCommand& c) { return {c.flag != 0}; }

// A track's live input: what the strip hears and at which gain.
struct InputCommand {
  int32_t track = -1;
  bool monitor = false;
  bool playback = false;
  double gain = 0.0;
  int32_t autoInput = -1;  // 1 on, 0 off, -1 as it was
  bool operator==(const InputCommand&) const = default;
};
constexpr LiveCommand makeInput(const InputCommand& p, LiveCommand base = {}) {
  LiveCommand c = typedCommand(base, CommandType::input);
  c.track = p.track;
  c.flag = p.monitor ? 1 : 0;
  c.b = p.playback ? 1 : 0;
  c.value = p.gain;
  c.a = p.autoInput;
  return c;
}
constexpr InputCommand readInput(const LiveCommand& c) { return {c.track, c.flag != 0, c.b != 0, c.value, c.a}; }

struct StopAtCommand {
  int64_t frame = 0;  // negative: no stop point
  bool operator==(const StopAtCommand&) const = default;
};
constexpr LiveCommand makeStopAt(const StopAtCommand& p, LiveCommand base = {}) {
  LiveCommand c = typedCommand(base, CommandType::stopAt);
  c.start = p.frame;
  return c;
}
constexpr StopAtCommand readStopAt(const LiveCommand& c) { return {c.start}; }

struct CountInCommand {
  int32_t beats = 0;
  double beatSeconds = 0.0;
  int32_t numerator = 0;
  bool operator==(const CountInCommand&) const = default;
};
constexpr LiveCommand makeCountIn(const CountInCommand& p, LiveCommand base = {}) {
  LiveCommand c = typedCommand(base, CommandType::countIn);
  c.b = p.beats;
  c.value = p.beatSeconds;
  c.c = p.numerator;
  return c;
}
constexpr CountInCommand readCountIn(const LiveCommand& c) { return {c.b, c.value, c.c}; }

// A message played into a track: status, data1 << 8 and data2 << 16 in the
// low 24 bits (bit 24 keeps its own channel on MIDI out).
struct MidiCommand {
  int32_t track = -1;
  uint32_t message = 0;
  int64_t length = 0;  // the note's length in frames, 0 none
  bool echo = false;   // sent on to the track's MIDI out
  double pitch = 0.0;  // handed to the instrument with the message
  int64_t frame = 0;   // the engine frame it plays at, once handed to the track's node
  bool operator==(const MidiCommand&) const = default;
};
constexpr LiveCommand makeMidi(const MidiCommand& p, LiveCommand base = {}) {
  LiveCommand c = typedCommand(base, CommandType::midi);
  c.track = p.track;
  c.b = static_cast<int32_t>(p.message);
  c.start = p.length;
  c.flag = p.echo ? 1 : 0;
  c.value = p.pitch;
  c.end = p.frame;
  return c;
}
constexpr MidiCommand readMidi(const LiveCommand& c) {
  return {c.track, static_cast<uint32_t>(c.b), c.start, c.flag != 0, c.value, c.end};
}

// The punch window of the tracks with automatic input switching, in
// timeline frames.
struct WindowCommand {
  int64_t from = 0;  // -1 none
  int64_t to = 0;    // -1 open at the end
  bool operator==(const WindowCommand&) const = default;
};
constexpr LiveCommand makeWindow(const WindowCommand& p, LiveCommand base = {}) {
  LiveCommand c = typedCommand(base, CommandType::window);
  c.start = p.from;
  c.end = p.to;
  return c;
}
constexpr WindowCommand readWindow(const LiveCommand& c) { return {c.start, c.end}; }

// A tap slot taken by (on) or given back from an insert of a track.
struct TapCommand {
  int32_t track = -1;
  int32_t insert = -1;
  int32_t slot = 0;
  bool on = false;
  int64_t stamp = 0;  // set by the engine as it hands the tap to the node
  bool operator==(const TapCommand&) const = default;
};
constexpr LiveCommand makeTap(const TapCommand& p, LiveCommand base = {}) {
  LiveCommand c = typedCommand(base, CommandType::tap);
  c.track = p.track;
  c.a = p.insert;
  c.b = p.slot;
  c.flag = p.on ? 1 : 0;
  c.start = p.stamp;
  return c;
}
constexpr TapCommand readTap(const LiveCommand& c) { return {c.track, c.a, c.b, c.flag != 0, c.start}; }

// A loudness meter reset: the session's running count of resets.
struct LoudnessCommand {
  double resets = 0.0;
  bool operator==(const LoudnessCommand&) const = default;
};
constexpr LiveCommand makeLoudness(const LoudnessCommand& p, LiveCommand base = {}) {
  LiveCommand c = typedCommand(base, CommandType::loudness);
  c.value = p.resets;
  return c;
}
constexpr LoudnessCommand readLoudness(const LiveCommand& c) { return {c.value}; }

struct SlotCommand {
  int32_t track = -1;
  int32_t slot = 0;    // -1 none
  int64_t delay = 0;   // frames from the block that takes it
  bool operator==(const SlotCommand&) const = default;
};
constexpr LiveCommand makeSlot(const SlotCommand& p, LiveCommand base = {}) {
  LiveCommand c = typedCommand(base, CommandType::slot);
  c.track = p.track;
  c.b = p.slot;
  c.start = p.delay;
  return c;
}
constexpr SlotCommand readSlot(const LiveCommand& c) { return {c.track, c.b, c.start}; }

// Note repeat of a key: track -1 lets every key go, a note-on of velocity 0
// that key.
struct RepeatCommand {
  int32_t track = -1;
  uint32_t message = 0;  // the note-on
  double perBeat = 0.0;  // hits per beat
  double swing = 0.0;
  bool operator==(const RepeatCommand&) const = default;
};
constexpr LiveCommand makeRepeat(const RepeatCommand& p, LiveCommand base = {}) {
  LiveCommand c = typedCommand(base, CommandType::repeat);
  c.track = p.track;
  c.b = static_cast<int32_t>(p.message);
  c.value = p.perBeat;
  c.value2 = p.swing;
  return c;
}
constexpr RepeatCommand readRepeat(const LiveCommand& c) {
  return {c.track, static_cast<uint32_t>(c.b), c.value, c.value2};
}

struct ListenCommand {
  int32_t track = -1;
  bool on = false;
  bool operator==(const ListenCommand&) const = default;
};
constexpr LiveCommand makeListen(const ListenCommand& p, LiveCommand base = {}) {
  LiveCommand c = typedCommand(base, CommandType::listen);
  c.track = p.track;
  c.value = p.on ? 1.0 : 0.0;
  return c;
}
constexpr ListenCommand readListen(const LiveCommand& c) { return {c.track, c.value != 0.0}; }

// Where the track's meter reads.
struct MeterCommand {
  int32_t track = -1;
  bool preFader = false;
  bool operator==(const MeterCommand&) const = default;
};
constexpr LiveCommand makeMeter(const MeterCommand& p, LiveCommand base = {}) {
  LiveCommand c = typedCommand(base, CommandType::meter);
  c.track = p.track;
  c.value = p.preFader ? 1.0 : 0.0;
  return c;
}
constexpr MeterCommand readMeter(const LiveCommand& c) { return {c.track, c.value != 0.0}; }

// What the engine does with each type. The drain at a block start applies a
// command, forwards it to the ring of its track's node, or both; the node
// applies what reaches it on the thread that runs it.
enum class CommandRoute : uint8_t {
  engine,  // the drain applies it (and may hand it on itself)
  node,    // the drain forwards it to the track's node
  both,    // the drain applies it, then forwards it
};

// Which node of a split track takes a command the drain forwards.
enum class SplitSide : uint8_t {
  head,      // the track's own node
  tail,      // the tail: the strip from the split on
  byStage,   // the tail when the stage is at or past the split
  byInsert,  // the tail when the insert is at or past the split; the tail keeps it for its own inserts
};

// What the drain of one block hands the commands it applies.
struct CommandDrain {
  TransportEdit& edit;            // the transport the block will get
  const TransportState& working;  // the transport in force at the block
  int64_t block;
  int32_t blockFrames;
  bool planWaiting;  // a planned change has not reached its start block
};

template <typename T>
class Engine;

// The engine's effect of each type, one copy per sample type
// (engine_commands.cpp). onDrain runs on the device thread, onNode on the
// thread that runs the node; neither allocates nor locks.
template <typename T>
struct CommandEffects {
  using Drain = void (*)(Engine<T>&, const LiveCommand&, CommandDrain&);
  using Node = void (*)(Engine<T>&, size_t track, int32_t node, const LiveCommand&);

  static void play(Engine<T>&, const LiveCommand&, CommandDrain&);
  static void stop(Engine<T>&, const LiveCommand&, CommandDrain&);
  static void locate(Engine<T>&, const LiveCommand&, CommandDrain&);
  static void loop(Engine<T>&, const LiveCommand&, CommandDrain&);
  static void stopAt(Engine<T>&, const LiveCommand&, CommandDrain&);
  static void click(Engine<T>&, const LiveCommand&, CommandDrain&);
  static void countIn(Engine<T>&, const LiveCommand&, CommandDrain&);
  static void midi(Engine<T>&, const LiveCommand&, CommandDrain&);
  static void window(Engine<T>&, const LiveCommand&, CommandDrain&);
  static void tap(Engine<T>&, const LiveCommand&, CommandDrain&);
  static void loudness(Engine<T>&, const LiveCommand&, CommandDrain&);
  static void slot(Engine<T>&, const LiveCommand&, CommandDrain&);
  static void repeat(Engine<T>&, const LiveCommand&, CommandDrain&);
  static void mute(Engine<T>&, const LiveCommand&, CommandDrain&);

  static void fader(Engine<T>&, size_t, int32_t, const LiveCommand&);
  static void pan(Engine<T>&, size_t, int32_t, const LiveCommand&);
  static void muteNode(Engine<T>&, size_t, int32_t, const LiveCommand&);
  static void param(Engine<T>&, size_t, int32_t, const LiveCommand&);
  static void stage(Engine<T>&, size_t, int32_t, const LiveCommand&);
  static void send(Engine<T>&, size_t, int32_t, const LiveCommand&);
  static void monitor(Engine<T>&, size_t, int32_t, const LiveCommand&);
  static void input(Engine<T>&, size_t, int32_t, const LiveCommand&);
  static void tapNode(Engine<T>&, size_t, int32_t, const LiveCommand&);
  static void vca(Engine<T>&, size_t, int32_t, const LiveCommand&);
  static void midiNode(Engine<T>&, size_t, int32_t, const LiveCommand&);
  static void listen(Engine<T>&, size_t, int32_t, const LiveCommand&);
  static void meter(Engine<T>&, size_t, int32_t, const LiveCommand&);
  static void mode(Engine<T>&, size_t, int32_t, const LiveCommand&);
  static void touch(Engine<T>&, size_t, int32_t, const LiveCommand&);
  static void write(Engine<T>&, size_t, int32_t, const LiveCommand&);
};

template <typename T>
struct EngineCommand {
  CommandType type;
  const char* name;
  CommandRoute route;
  SplitSide split;
  bool keptBySwap;                            // the session gives the next graph's engine the state it set
  typename CommandEffects<T>::Drain onDrain;  // null for a forwarded type
  typename CommandEffects<T>::Node onNode;    // null when no node takes it
};

namespace engine_rows {
template <typename T>
using Fx = CommandEffects<T>;
using Route = CommandRoute;
using Split = SplitSide;

// One row per type, in type order.
template <typename T>
inline constexpr EngineCommand<T> kEngineCommands[] = {
    {CommandType::play, "play", Route::engine, Split::head, false, Fx<T>::play, nullptr},
    {CommandType::stop, "stop", Route::engine, Split::head, false, Fx<T>::stop, nullptr},
    {CommandType::locate, "locate", Route::engine, Split::head, false, Fx<T>::locate, nullptr},
    {CommandType::loop, "loop", Route::engine, Split::head, false, Fx<T>::loop, nullptr},
    {CommandType::fader, "fader", Route::node, Split::tail, false, nullptr, Fx<T>::fader},
    {CommandType::pan, "pan", Route::node, Split::tail, false, nullptr, Fx<T>::pan},
    {CommandType::mute, "mute", Route::both, Split::tail, true, Fx<T>::mute, Fx<T>::muteNode},
    {CommandType::param, "param", Route::node, Split::tail, false, nullptr, Fx<T>::param},
    {CommandType::stage, "stage", Route::node, Split::byStage, false, nullptr, Fx<T>::stage},
    {CommandType::send, "send", Route::node, Split::tail, false, nullptr, Fx<T>::send},
    {CommandType::monitor, "monitor", Route::node, Split::head, false, nullptr, Fx<T>::monitor},
    {CommandType::mode, "mode", Route::node, Split::tail, false, nullptr, Fx<T>::mode},
    {CommandType::touch, "touch", Route::node, Split::tail, false, nullptr, Fx<T>::touch},
    {CommandType::write, "write", Route::node, Split::tail, false, nullptr, Fx<T>::write},
    {CommandType::click, "click", Route::engine, Split::head, false, Fx<T>::click, nullptr},
    {CommandType::input, "input", Route::node, Split::head, false, nullptr, Fx<T>::input},
    {CommandType::stopAt, "stopAt", Route::engine, Split::head, false, Fx<T>::stopAt, nullptr},
    {CommandType::countIn, "countIn", Route::engine, Split::head, false, Fx<T>::countIn, nullptr},
    {CommandType::midi, "midi", Route::engine, Split::head, false, Fx<T>::midi, Fx<T>::midiNode},
    {CommandType::window, "window", Route::engine, Split::head, true, Fx<T>::window, nullptr},
    {CommandType::tap, "tap", Route::engine, Split::byInsert, false, Fx<T>::tap, Fx<T>::tapNode},
    {CommandType::loudness, "loudness", Route::engine, Split::head, false, Fx<T>::loudness, nullptr},
    {CommandType::slot, "slot", Route::engine, Split::head, false, Fx<T>::slot, nullptr},
    {CommandType::repeat, "repeat", Route::engine, Split::head, false, Fx<T>::repeat, nullptr},
    {CommandType::vca, "vca", Route::node, Split::tail, false, nullptr, Fx<T>::vca},
    {CommandType::listen, "listen", Route::node, Split::tail, false, nullptr, Fx<T>::listen},
    {CommandType::meter, "meter", Route::node, Split::tail, false, nullptr, Fx<T>::meter},
};
}  // namespace engine_rows
using engine_rows::kEngineCommands;

inline constexpr size_t kCommandTypes = static_cast<size_t>(CommandType::count);

// Every type has its row at its own index; a type the drain applies has its
// drain effect, and a type that reaches a node has its node effect.
template <typename T>
constexpr bool engineRowsHold() {
  if (std::size(kEngineCommands<T>) != kCommandTypes) return false;
  for (size_t i = 0; i < kCommandTypes; ++i) {
    const EngineCommand<T>& row = kEngineCommands<T>[i];
    if (static_cast<size_t>(row.type) != i || row.name == nullptr) return false;
    if ((row.route != CommandRoute::node) != (row.onDrain != nullptr)) return false;
    if (row.route != CommandRoute::engine && row.onNode == nullptr) return false;
  }
  return true;
}
static_assert(engineRowsHold<float>() && engineRowsHold<double>(), "one engine row per command type, in type order");

// The row of a command's type; null for a type past the table.
template <typename T>
constexpr const EngineCommand<T>* engineCommandOf(const LiveCommand& c) {
  return c.type < kCommandTypes ? &kEngineCommands<T>[c.type] : nullptr;
}

}  // namespace zent::engine::live
