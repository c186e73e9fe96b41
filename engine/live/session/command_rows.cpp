/*
 * Turns parsed command objects into LiveCommand records and holds, in one table row per command
 * type, what happens around queuing them. A "cmd" text finds its row through sessionCommandOf; the
 * row's fill reads the members and overwrites the record, its check can refuse the result with a
 * reason, and its keep stores what a later graph inherits. That kept state is the muted flag of
 * the newest generation's tracks and session.lastWindow, handed on by carryMutes and carryWindow.
 * Rows are found by using the type as an index, so compile-time checks hold the table to type
 * order.
 */
#include "engine/live/session/command_rows.h"

#include <cstring>
#include <iterator>
#include <limits>

#include "engine/live/devices/command_options.h"
#include "engine/live/engine/command_payloads.h"
#include "engine/live/engine/transport.h"
#include "engine/live/session/hand_over_maps.h"
#include "engine/live/session/session.h"

namespace zent::engine::live {

namespace {

int32_t int32Or(const JsonValue& command, const char* name, int32_t fallback) {
  return truncatedInt32(jsonNumberOr(command, name, fallback), fallback);
}

// The number travels as a double, which holds whole numbers exactly up to 2^53 (9007199254740992);
// a larger frame may arrive rounded.
int64_t int64Or(const JsonValue& command, const char* name, int64_t fallback) {
  return truncatedInt64(jsonNumberOr(command, name, static_cast<double>(fallback)), fallback);
}

// The member's text when it is a string, else null.
const std::string* textOf(const JsonValue& command, const char* name) {
  // The pointer leads into the command's own JSON tree, so it must not outlive the command. A
  // member of another kind counts as missing.
  const JsonValue* member = jsonMember(command, name, std::strlen(name));
  return member && member->kind == JsonValue::String ? &member->text : nullptr;
}

// The member when it is a number, else null.
const JsonValue* numberOf(const JsonValue& command, const char* name) {
  const JsonValue* member = jsonMember(command, name, std::strlen(name));
  return member && member->kind == JsonValue::Number ? member : nullptr;
}

// The member's value when it is a boolean, else -1.
int32_t boolOr(const JsonValue& command, const char* name) {
  // The -1 lets callers tell "not given" from false, and each reads it differently: mute then
  // tries a number, input takes it as true for "playback" and passes it on for "auto".
  const JsonValue* member = jsonMember(command, name, std::strlen(name));
  if (!member || member->kind != JsonValue::Bool) return -1;
  return member->boolean ? 1 : 0;
}

// The index of text among words, or -1.
template <size_t N>
int32_t wordIndex(const std::string& text, const char* const (&words)[N]) {
  // The comparison is exact, case included, and the position is what goes into the record, so
  // reordering a word list changes what its commands mean.
  for (size_t i = 0; i < N; ++i) {
    if (text == words[i]) return static_cast<int32_t>(i);
  }
  return -1;
}

bool play(const CommandLine&, LiveCommand& record, std::string&) {
  // The record is both source and result: the caller's base goes in and the finished command
  // replaces it. The other fills work the same way.
  record = makePlay(record);
  return true;
}

bool stop(const CommandLine&, LiveCommand& record, std::string&) {
  record = makeStop(record);
  return true;
}

bool locate(const CommandLine& line, LiveCommand& record, std::string&) {
  // A missing "frame" means frame 0. A negative one is filled in as it stands and refused later by
  // checkLocate.
  record = makeLocate({int64Or(line.command, "frame", 0)}, record);
  return true;
}

bool loop(const CommandLine& line, LiveCommand& record, std::string&) {
  const JsonValue& command = line.command;
  record = makeLoop({jsonFlag(command, "on"), int64Or(command, "start", 0), int64Or(command, "end", 0)}, record);
  return true;
}

bool fader(const CommandLine& line, LiveCommand& record, std::string&) {
  record = makeFader({line.track, line.value}, record);
  return true;
}

bool vca(const CommandLine& line, LiveCommand& record, std::string&) {
  record = makeVca({line.track, line.value}, record);
  return true;
}

// Packs both ways of naming a pan control into one number: 0 when neither is given, 1 and 2 for
// left and right, 3 to 8 for x to lfe. For example "width" has index 3 and becomes 6. When both
// members are given the axis wins, though an unknown side is still refused first.
bool pan(const CommandLine& line, LiveCommand& record, std::string& error) {
  static constexpr const char* kSides[] = {"left", "right"};
  static constexpr const char* kAxes[] = {"x", "y", "z", "width", "centre", "lfe"};
  int32_t axis = 0;
  if (const std::string* side = textOf(line.command, "side")) {
    const int32_t i = wordIndex(*side, kSides);
    if (i < 0) {
      error = "pan's side is left or right";
      return false;
    }
    axis = 1 + i;
  }
  if (const std::string* named = textOf(line.command, "axis")) {
    const int32_t i = wordIndex(*named, kAxes);
    if (i < 0) {
      error = "pan's axis is x, y, z, width, centre or lfe";
      return false;
    }
    axis = 3 + i;
  }
  record = makePan({line.track, axis, line.value}, record);
  return true;
}

// A missing "value" mutes; true mutes, false and 0 unmute.
bool mute(const CommandLine& line, LiveCommand& record, std::string&) {
  const int32_t flag = boolOr(line.command, "value");
  // Reads "value" again instead of using line.value, whose 0 for a missing value would unmute.
  // Without a value the fallback 1 mutes; a number 0 gives flag -1, then 0 != 0, so it unmutes.
  const bool muted = flag >= 0 ? flag == 1 : jsonNumberOr(line.command, "value", 1) != 0;
  // The record stores whether the track is audible, the reverse of the command's sense; keepMute
  // turns it back.
  record = makeMute({line.track, !muted}, record);
  return true;
}

bool listen(const CommandLine& line, LiveCommand& record, std::string&) {
  record = makeListen({line.track, jsonFlag(line.command, "on")}, record);
  return true;
}

bool meter(const CommandLine& line, LiveCommand& record, std::string&) {
  record = makeMeter({line.track, jsonFlag(line.command, "pre")}, record);
  return true;
}

bool click(const CommandLine& line, LiveCommand& record, std::string&) {
  record = makeClick({jsonFlag(line.command, "on")}, record);
  return true;
}

bool countIn(const CommandLine& line, LiveCommand& record, std::string&) {
  const JsonValue& command = line.command;
  record = makeCountIn({.beats = int32Or(command, "beats", 0),
                        .beatSeconds = jsonNumberOr(command, "beat", 0),
                        .numerator = int32Or(command, "numerator", 0)},
                       record);
  return true;
}

bool param(const CommandLine& line, LiveCommand& record, std::string&) {
  record = makeParam({.track = line.track,
                      .insert = int32Or(line.command, "insert", -1),
                      .id = int32Or(line.command, "id", 0),
                      .value = line.value},
                     record);
  return true;
}

bool stopAt(const CommandLine& line, LiveCommand& record, std::string&) {
  // Missing and negative frames all become -1, so -500 and no "frame" give the same record: no
  // stop point.
  const int64_t frame = int64Or(line.command, "frame", -1);
  record = makeStopAt({frame < 0 ? -1 : frame}, record);
  return true;
}

bool monitor(const CommandLine& line, LiveCommand& record, std::string&) {
  // The fallback is 1 here, where line.value would give 0, so a line without a "value" turns
  // monitoring on.
  record = makeMonitor({line.track, jsonNumberOr(line.command, "value", 1) != 0}, record);
  return true;
}

bool input(const CommandLine& line, LiveCommand& record, std::string&) {
  const JsonValue& command = line.command;
  record = makeInput({.track = line.track,
                      .monitor = jsonFlag(command, "monitor"),
                      .playback = boolOr(command, "playback") != 0,
                      .gain = jsonNumberOr(command, "gain", 1),
                      .autoInput = boolOr(command, "auto")},
                     record);
  return true;
}

bool window(const CommandLine& line, LiveCommand& record, std::string&) {
  const int64_t from = int64Or(line.command, "from", -1);
  const int64_t to = int64Or(line.command, "to", -1);
  // The edges are normalised one by one, so a window may have a start without an end, or the
  // reverse.
  record = makeWindow({from < 0 ? -1 : from, to < 0 ? -1 : to}, record);
  return true;
}

bool send(const CommandLine& line, LiveCommand& record, std::string&) {
  int32_t control = 0;
  double value = line.value;
  // One line sets one control, and the first match decides: a numeric "pan", then a numeric
  // "halo", then the plain "value". With "pan" 0.5 and "halo" 0.2 the record gets control 1 and
  // value 0.5, and the halo is ignored.
  if (const JsonValue* panValue = numberOf(line.command, "pan")) {
    control = 1;
    value = panValue->number;
  } else if (const JsonValue* halo = numberOf(line.command, "halo")) {
    control = 2;
    value = halo->number;
  }
  record = makeSend({line.track, int32Or(line.command, "send", -1), control, value}, record);
  return true;
}

// The parameter is named by the line and found by setStageParameter.
bool stage(const CommandLine& line, LiveCommand& record, std::string& error) {
  const int32_t part = int32Or(line.command, "part", 0);
  record = makeStage({.track = line.track,
                      .stage = int32Or(line.command, "stage", -1),
                      .parameter = -1,
                      .part = part,
                      .value = line.value},
                     record);
  // The record is already filled when the part is refused, so a caller must go by the return value
  // and not by the record.
  if (part < 0) {
    error = "part is 0 or more";
    return false;
  }
  return true;
}

bool mode(const CommandLine& line, LiveCommand& record, std::string& error) {
  static constexpr const char* kModes[] = {"off", "read", "touch", "latch", "write"};
  const std::string* text = textOf(line.command, "value");
  const int32_t lane = int32Or(line.command, "lane", -1);
  const int32_t chosen = text ? wordIndex(*text, kModes) : -1;
  record = makeMode({line.track, lane, chosen}, record);
  // A lane can also be set to "track", which is not in kModes and so goes into the record as -1.
  // With lane 5, "track" passes with chosen -1; without a lane it is refused, since lane is then
  // -1. An unknown word also gives -1 but fails here, as does lane 64 with any word.
  if (lane <= 63 && (chosen >= 0 || (lane >= 0 && text && *text == "track"))) return true;
  error = "mode is off, read, touch, latch or write (a lane's: from 0 to 63, or track)";
  return false;
}

bool tap(const CommandLine& line, LiveCommand& record, std::string& error) {
  const int32_t slot = int32Or(line.command, "slot", -1);
  record =
      makeTap({.track = line.track, .insert = int32Or(line.command, "insert", -1), .slot = slot, .on = line.track >= 0},
              record);
  if (slot >= 0 && slot <= 15) return true;
  error = "tap takes a slot from 0 to 15";
  return false;
}

// "touch" and "write".
GestureCommand gestureOf(const CommandLine& line) {
  // NaN stands for a missing "norm", because any ordinary number could be a real value and JSON
  // has no way to write NaN. It compares unequal even to itself, so it has to be tested with
  // isnan.
  return {line.track, int32Or(line.command, "lane", -1), jsonFlag(line.command, "on"), line.value,
          jsonNumberOr(line.command, "norm", std::numeric_limits<double>::quiet_NaN())};
}

bool touch(const CommandLine& line, LiveCommand& record, std::string&) {
  record = makeTouch(gestureOf(line), record);
  return true;
}

bool write(const CommandLine& line, LiveCommand& record, std::string&) {
  record = makeWrite(gestureOf(line), record);
  return true;
}

// "tap" only for the generation it names.
bool forThisGeneration(Session& session, const JsonValue& command) {
  const JsonValue* generation = numberOf(command, "generation");
  // A line without a numeric "generation" is taken. Otherwise a mismatch returns false and the
  // line is dropped silently, so a tap meant for a graph since replaced does not reach the new
  // one.
  return !generation || truncatedInt64(generation->number, 0) == session.generation();
}

// Returns false so that a check can set its reason and refuse in a single expression, as in "frame
// >= 0 || fail(...)".
bool fail(std::string& reason, const char* text) {
  reason = text;
  return false;
}

// A frame past the last the transport holds, which no command may name.
bool beyondTransport(int64_t frame) { return frame > kLatestCommandFrame; }

bool failBeyond(std::string& reason, const char* what) {
  reason = std::string(what) + " beyond frame " + std::to_string(kLatestCommandFrame);
  return false;
}

// A loop being switched off passes whatever its frames are; the limits apply when it is switched
// on.
bool checkLoop(const LiveCommand& record, int32_t blockFrames, std::string& reason) {
  const LoopCommand loop = readLoop(record);
  if (loop.on && loop.start < 0) return fail(reason, "the loop starts before frame 0");
  if (loop.on && (beyondTransport(loop.start) || beyondTransport(loop.end))) {
    return failBeyond(reason, "the loop reaches");
  }
  // The bounds tested above and the end < start test keep the subtraction from overflowing. With
  // blocks of 512 frames, a loop from 1000 to 1511 is 511 long and refused, while one to 1512
  // passes.
  if (loop.on && (loop.end < loop.start || loop.end - loop.start < blockFrames)) {
    reason = "the loop is shorter than a block (" + std::to_string(blockFrames) + " frames)";
    return false;
  }
  return true;
}

// The unnamed parameter is the block size, which this check does not need but the table's common
// signature requires.
bool checkLocate(const LiveCommand& record, int32_t, std::string& reason) {
  const int64_t frame = readLocate(record).frame;
  if (beyondTransport(frame)) return failBeyond(reason, "the position is");
  return frame >= 0 || fail(reason, "the position is before frame 0");
}

// A negative stop point or window edge means none.
bool checkStopAt(const LiveCommand& record, int32_t, std::string& reason) {
  return !beyondTransport(readStopAt(record).frame) || failBeyond(reason, "the stop point is");
}

bool windowWithin(const LiveCommand& record) {
  const WindowCommand window = readWindow(record);
  // Negative edges mean "none" and pass. Both checkWindow and keepWindow ask this, so a window
  // that is refused is not kept either.
  return !beyondTransport(window.from) && !beyondTransport(window.to);
}

bool checkWindow(const LiveCommand& record, int32_t, std::string& reason) {
  return windowWithin(record) || failBeyond(reason, "the window reaches");
}

// A mute the engine took is kept with the generation, for the next one to
// start with.
void keepMute(Session& session, const LiveCommand& record, bool pushed) {
  // Leaves before touching generations.back(), which is undefined on an empty list. A mute the
  // engine refused must not show up in the next graph.
  if (!pushed) return;
  const MuteCommand mute = readMute(record);
  std::vector<TrackLiveSettings>& tracks = session.generations.back()->tracks;
  // The sign is tested before the cast, since -1 as size_t would be a huge index. A track outside
  // the list is ignored.
  if (mute.track >= 0 && static_cast<size_t>(mute.track) < tracks.size()) {
    tracks[static_cast<size_t>(mute.track)].muted = !mute.audible;
  }
}

bool namesTracks(const Graph& graph) {
  for (const Track& track : graph.tracks) {
    if (!track.id.empty()) return true;
  }
  return false;
}

// A mute set by the command goes on with its track: the one with the same
// id, or the one at the same index when neither graph gives a track an id.
// The mute of a track the new graph lacks is dropped.
void carryMutes(const Graph& previous, const std::vector<TrackLiveSettings>& was, const Graph& next,
                std::vector<TrackLiveSettings>& now) {
  // Indexes are used only when neither graph has a single track id; one id on either side switches
  // the whole match to ids, because positions may have shifted.
  const bool byIndex = !namesTracks(previous) && !namesTracks(next);
  const TrackIds ids(previous);
  for (size_t t = 0; t < next.tracks.size() && t < now.size(); ++t) {
    const int32_t p = byIndex ? static_cast<int32_t>(t) : ids.find(next.tracks[t].id);
    // Each flag is assigned outright, so a track with no match ends up unmuted. If a and b played
    // with b muted and the next graph has b and c, b stays muted at its new index 0 and c starts
    // unmuted.
    now[t].muted = p >= 0 && static_cast<size_t>(p) < was.size() && was[static_cast<size_t>(p)].muted;
  }
}

// The last punch window asked for, kept whether or not a graph played (a
// window beyond the transport is not one).
void keepWindow(Session& session, const LiveCommand& record, bool) {
  // Unlike keepMute this ignores whether the engine took the record, so a window set while nothing
  // plays still reaches the next graph.
  if (windowWithin(record)) session.lastWindow = record;
}

bool carryWindow(const Session& session, LiveEngine& engine) {
  // Until a window has been kept, lastWindow is of another type and this returns true without
  // pushing. False therefore means that the engine did not take the window.
  return commandType(session.lastWindow) != CommandType::window || engine.pushCommand(session.lastWindow);
}

using Row = SessionCommand;
using T = CommandType;

// One row per type, in type order: type, line, fill, takes, byName, check,
// keep, carryToTracks, carryToEngine. Every line but "stage" is pushed by
// Session::queueCommand; "stage" (byName) by Session::setStageParameter,
// which finds its parameter by name and answers with command errors
// (SessionCommand::byName says why). The rows without a line are pushed
// by the session's own commands (command_handlers.h), each with its own
// reply; none of them has a check, a keep or a carry.
constexpr SessionCommand kSessionCommands[] = {
    {T::play, "play", play, nullptr, false, nullptr, nullptr, nullptr, nullptr},
    {T::stop, "stop", stop, nullptr, false, nullptr, nullptr, nullptr, nullptr},
    {T::locate, "locate", locate, nullptr, false, checkLocate, nullptr, nullptr, nullptr},
    {T::loop, "loop", loop, nullptr, false, checkLoop, nullptr, nullptr, nullptr},
    {T::fader, "fader", fader, nullptr, false, nullptr, nullptr, nullptr, nullptr},
    {T::pan, "pan", pan, nullptr, false, nullptr, nullptr, nullptr, nullptr},
    {T::mute, "mute", mute, nullptr, false, nullptr, keepMute, carryMutes, nullptr},
    {T::param, "param", param, nullptr, false, nullptr, nullptr, nullptr, nullptr},
    {T::stage, "stage", stage, nullptr, true, nullptr, nullptr, nullptr, nullptr},
    {T::send, "send", send, nullptr, false, nullptr, nullptr, nullptr, nullptr},
    {T::monitor, "monitor", monitor, nullptr, false, nullptr, nullptr, nullptr, nullptr},
    {T::mode, "mode", mode, nullptr, false, nullptr, nullptr, nullptr, nullptr},
    {T::touch, "touch", touch, nullptr, false, nullptr, nullptr, nullptr, nullptr},
    {T::write, "write", write, nullptr, false, nullptr, nullptr, nullptr, nullptr},
    {T::click, "click", click, nullptr, false, nullptr, nullptr, nullptr, nullptr},
    {T::input, "input", input, nullptr, false, nullptr, nullptr, nullptr, nullptr},
    {T::stopAt, "stop-at", stopAt, nullptr, false, checkStopAt, nullptr, nullptr, nullptr},
    {T::countIn, "countin", countIn, nullptr, false, nullptr, nullptr, nullptr, nullptr},
    {T::midi, nullptr, nullptr, nullptr, false, nullptr, nullptr, nullptr, nullptr},
    {T::window, "window", window, nullptr, false, checkWindow, keepWindow, nullptr, carryWindow},
    {T::tap, "tap", tap, forThisGeneration, false, nullptr, nullptr, nullptr, nullptr},
    {T::loudness, nullptr, nullptr, nullptr, false, nullptr, nullptr, nullptr, nullptr},
    {T::slot, nullptr, nullptr, nullptr, false, nullptr, nullptr, nullptr, nullptr},
    {T::repeat, nullptr, nullptr, nullptr, false, nullptr, nullptr, nullptr, nullptr},
    {T::vca, "vca", vca, nullptr, false, nullptr, nullptr, nullptr, nullptr},
    {T::listen, "listen", listen, nullptr, false, nullptr, nullptr, nullptr, nullptr},
    {T::meter, "meter", meter, nullptr, false, nullptr, nullptr, nullptr, nullptr},
};

// Every type has its row at its own index, a line exactly when it has a
// fill, and kept state exactly where the engine's row says a swap keeps it.
constexpr bool sessionRowsHold() {
  // The size is compared first so that the loop below can index the table by every type.
  if (std::size(kSessionCommands) != kCommandTypes) return false;
  for (size_t i = 0; i < kCommandTypes; ++i) {
    const Row& row = kSessionCommands[i];
    if (static_cast<size_t>(row.type) != i || (row.line == nullptr) != (row.fill == nullptr)) return false;
    const bool kept = row.keep != nullptr && (row.carryToTracks != nullptr || row.carryToEngine != nullptr);
    if (kept != kEngineCommands<float>[i].keptBySwap) return false;
    // The test above treats a row without a keep as not kept even if it has a carry, so that case
    // needs its own refusal.
    if (row.keep == nullptr && (row.carryToTracks != nullptr || row.carryToEngine != nullptr)) return false;
    // Only Session::queueCommand runs a check or a keep.
    if ((row.byName || row.line == nullptr) && (row.check != nullptr || row.keep != nullptr)) return false;
  }
  return true;
}
// Adding a command type stops the build here until it has a row at the matching position.
static_assert(sessionRowsHold(), "one session row per command type, in type order");

// The types a command line makes, in the order the reference lists them.
constexpr CommandType kListed[] = {
    T::play,   T::stop,  T::locate, T::loop,    T::fader, T::vca,    T::pan,     T::mute,
    T::listen, T::meter, T::click,  T::countIn, T::param, T::stopAt, T::monitor, T::input,
    T::window, T::send,  T::stage,  T::mode,    T::tap,   T::touch,  T::write,
};

// Each type with a line is listed once.
constexpr bool listingHolds() {
  // Equal counts, a line for each listed type and no duplicates together prove that none is left
  // out. Of the 27 rows, 4 have no line, which leaves the 23 listed types.
  size_t lines = 0;
  for (const Row& row : kSessionCommands) lines += row.line != nullptr ? 1 : 0;
  if (lines != std::size(kListed)) return false;
  for (size_t i = 0; i < std::size(kListed); ++i) {
    if (kSessionCommands[static_cast<size_t>(kListed[i])].line == nullptr) return false;
    for (size_t j = 0; j < i; ++j) {
      if (kListed[j] == kListed[i]) return false;
    }
  }
  return true;
}
static_assert(listingHolds(), "every command line listed once");

}  // namespace

const SessionCommand* sessionCommandOf(const LiveCommand& record) {
  // The bound must be tested before the type serves as an index; sessionRowsHold guarantees that
  // the row found belongs to that type.
  return record.type < kCommandTypes ? &kSessionCommands[record.type] : nullptr;
}

const SessionCommand* sessionCommandOf(const std::string& cmd) {
  for (const SessionCommand& row : kSessionCommands) {
    // The null test has to come first, since comparing a std::string with a null pointer is
    // undefined.
    if (row.line != nullptr && cmd == row.line) return &row;
  }
  return nullptr;
}

// The span views the static table, so it stays valid for the life of the program.
std::span<const SessionCommand> sessionCommands() { return kSessionCommands; }

std::vector<const char*> commandLines() {
  std::vector<const char*> lines;
  // No pointer in the result is null, because listingHolds requires a line for each listed type.
  for (const CommandType type : kListed) lines.push_back(kSessionCommands[static_cast<size_t>(type)].line);
  return lines;
}

}  // namespace zent::engine::live
