#include "engine/live/session/queued_commands.h"

#include <cstring>
#include <limits>

#include "engine/live/devices/command_options.h"
#include "engine/live/engine/command_payloads.h"
#include "engine/live/session/command_handlers.h"
#include "engine/live/session/command_reader.h"
#include "engine/live/session/session.h"

namespace zent::engine::live {

namespace {

int32_t int32Or(const JsonValue& command, const char* name, int32_t fallback) {
  return truncatedInt32(jsonNumberOr(command, name, fallback), fallback);
}

int64_t int64Or(const JsonValue& command, const char* name, int64_t fallback) {
  return truncatedInt64(jsonNumberOr(command, name, static_cast<double>(fallback)), fallback);
}

// The member's text when it is a string, else null.
const std::string* textOf(const JsonValue& command, const char* name) {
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
  const JsonValue* member = jsonMember(command, name, std::strlen(name));
  if (!member || member->kind != JsonValue::Bool) return -1;
  return member->boolean ? 1 : 0;
}

// The index of text among words, or -1.
template <size_t N>
int32_t wordIndex(const std::string& text, const char* const (&words)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (text == words[i]) return static_cast<int32_t>(i);
  }
  return -1;
}

// A command line, with the track and value every record of it starts from.
struct Line {
  const JsonValue& command;
  int32_t track;  // "track" when a number, else -1
  double value;   // "value" when a number, else 0
};

// Each fill makes its type's record on the line's base, which `record`
// holds when it is called; false with the error of a refused value.
using Fill = bool (*)(const Line& line, LiveCommand& record, std::string& error);

bool play(const Line&, LiveCommand& record, std::string&) {
  record = makePlay(record);
  return true;
}

bool stop(const Line&, LiveCommand& record, std::string&) {
  record = makeStop(record);
  return true;
}

bool locate(const Line& line, LiveCommand& record, std::string&) {
  record = makeLocate({int64Or(line.command, "frame", 0)}, record);
  return true;
}

bool loop(const Line& line, LiveCommand& record, std::string&) {
  const JsonValue& command = line.command;
  record = makeLoop({jsonFlag(command, "on"), int64Or(command, "start", 0), int64Or(command, "end", 0)}, record);
  return true;
}

bool fader(const Line& line, LiveCommand& record, std::string&) {
  record = makeFader({line.track, line.value}, record);
  return true;
}

bool vca(const Line& line, LiveCommand& record, std::string&) {
  record = makeVca({line.track, line.value}, record);
  return true;
}

bool pan(const Line& line, LiveCommand& record, std::string& error) {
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
bool mute(const Line& line, LiveCommand& record, std::string&) {
  const int32_t flag = boolOr(line.command, "value");
  const bool muted = flag >= 0 ? flag == 1 : jsonNumberOr(line.command, "value", 1) != 0;
  record = makeMute({line.track, !muted}, record);
  return true;
}

bool listen(const Line& line, LiveCommand& record, std::string&) {
  record = makeListen({line.track, jsonFlag(line.command, "on")}, record);
  return true;
}

bool meter(const Line& line, LiveCommand& record, std::string&) {
  record = makeMeter({line.track, jsonFlag(line.command, "pre")}, record);
  return true;
}

bool click(const Line& line, LiveCommand& record, std::string&) {
  record = makeClick({jsonFlag(line.command, "on")}, record);
  return true;
}

bool countIn(const Line& line, LiveCommand& record, std::string&) {
  const JsonValue& command = line.command;
  record = makeCountIn({.beats = int32Or(command, "beats", 0),
                        .beatSeconds = jsonNumberOr(command, "beat", 0),
                        .numerator = int32Or(command, "numerator", 0)},
                       record);
  return true;
}

bool param(const Line& line, LiveCommand& record, std::string&) {
  record = makeParam({.track = line.track,
                      .insert = int32Or(line.command, "insert", -1),
                      .id = int32Or(line.command, "id", 0),
                      .value = line.value},
                     record);
  return true;
}

bool stopAt(const Line& line, LiveCommand& record, std::string&) {
  const int64_t frame = int64Or(line.command, "frame", -1);
  record = makeStopAt({frame < 0 ? -1 : frame}, record);
  return true;
}

bool monitor(const Line& line, LiveCommand& record, std::string&) {
  record = makeMonitor({line.track, jsonNumberOr(line.command, "value", 1) != 0}, record);
  return true;
}

bool input(const Line& line, LiveCommand& record, std::string&) {
  const JsonValue& command = line.command;
  record = makeInput({.track = line.track,
                      .monitor = jsonFlag(command, "monitor"),
                      .playback = boolOr(command, "playback") != 0,
                      .gain = jsonNumberOr(command, "gain", 1),
                      .autoInput = boolOr(command, "auto")},
                     record);
  return true;
}

bool window(const Line& line, LiveCommand& record, std::string&) {
  const int64_t from = int64Or(line.command, "from", -1);
  const int64_t to = int64Or(line.command, "to", -1);
  record = makeWindow({from < 0 ? -1 : from, to < 0 ? -1 : to}, record);
  return true;
}

bool send(const Line& line, LiveCommand& record, std::string&) {
  int32_t control = 0;
  double value = line.value;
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
bool stage(const Line& line, LiveCommand& record, std::string& error) {
  const int32_t part = int32Or(line.command, "part", 0);
  record = makeStage({.track = line.track,
                      .stage = int32Or(line.command, "stage", -1),
                      .parameter = -1,
                      .part = part,
                      .value = line.value},
                     record);
  if (part < 0) {
    error = "part is 0 or more";
    return false;
  }
  return true;
}

bool mode(const Line& line, LiveCommand& record, std::string& error) {
  static constexpr const char* kModes[] = {"off", "read", "touch", "latch", "write"};
  const std::string* text = textOf(line.command, "value");
  const int32_t lane = int32Or(line.command, "lane", -1);
  const int32_t chosen = text ? wordIndex(*text, kModes) : -1;
  record = makeMode({line.track, lane, chosen}, record);
  if (lane <= 63 && (chosen >= 0 || (lane >= 0 && text && *text == "track"))) return true;
  error = "mode is off, read, touch, latch or write (a lane's: from 0 to 63, or track)";
  return false;
}

bool tap(const Line& line, LiveCommand& record, std::string& error) {
  const int32_t slot = int32Or(line.command, "slot", -1);
  record = makeTap({.track = line.track,
                    .insert = int32Or(line.command, "insert", -1),
                    .slot = slot,
                    .on = line.track >= 0},
                   record);
  if (slot >= 0 && slot <= 15) return true;
  error = "tap takes a slot from 0 to 15";
  return false;
}

// "touch" and "write".
GestureCommand gestureOf(const Line& line) {
  return {line.track, int32Or(line.command, "lane", -1), jsonFlag(line.command, "on"), line.value,
          jsonNumberOr(line.command, "norm", std::numeric_limits<double>::quiet_NaN())};
}

bool touch(const Line& line, LiveCommand& record, std::string&) {
  record = makeTouch(gestureOf(line), record);
  return true;
}

bool write(const Line& line, LiveCommand& record, std::string&) {
  record = makeWrite(gestureOf(line), record);
  return true;
}

struct QueuedCommand {
  const char* name;
  Fill fill;
};

// In the order they are tried.
constexpr QueuedCommand kQueuedCommands[] = {
    {"play", play},       {"stop", stop},       {"locate", locate},   {"loop", loop},     {"fader", fader},
    {"vca", vca},         {"pan", pan},         {"mute", mute},       {"listen", listen}, {"meter", meter},
    {"click", click},     {"countin", countIn}, {"param", param},     {"stop-at", stopAt}, {"monitor", monitor},
    {"input", input},     {"window", window},   {"send", send},       {"stage", stage},   {"mode", mode},
    {"tap", tap},         {"touch", touch},     {"write", write},
};

// Every record starts from the line's track and value, which stay where
// its type has no use for them.
LiveCommand lineBase(const Line& line) { return LiveCommand{.track = line.track, .value = line.value}; }

}  // namespace

std::vector<const char*> queuedCommandNames() {
  std::vector<const char*> names{"quit"};
  for (const QueuedCommand& row : kQueuedCommands) names.push_back(row.name);
  return names;
}

QueuedBuild buildLiveCommand(const JsonValue& command, const std::string& cmd, LiveCommand& record,
                             std::string& error) {
  if (cmd == "quit") return QueuedBuild::quit;
  for (const QueuedCommand& row : kQueuedCommands) {
    if (cmd != row.name) continue;
    const Line line{command, int32Or(command, "track", -1), jsonNumberOr(command, "value", 0)};
    record = lineBase(line);
    return row.fill(line, record, error) ? QueuedBuild::filled : QueuedBuild::failed;
  }
  error = "unknown command " + cmd;
  return QueuedBuild::failed;
}

bool carryOutQueuedCommand(Session& session, const JsonValue& command, const std::string& cmd) {
  LiveCommand record;
  std::string error;
  switch (buildLiveCommand(command, cmd, record, error)) {
    case QueuedBuild::quit:
      return false;
    case QueuedBuild::failed:
      printCommandError(error);
      return true;
    case QueuedBuild::filled:
      break;
  }
  switch (commandType(record)) {
    case CommandType::tap: {
      const JsonValue* generation = numberOf(command, "generation");
      if (generation && truncatedInt64(generation->number, 0) != session.generation()) return true;
      break;
    }
    case CommandType::stage:
      stageCommand(session, command, record);
      return true;
    default:
      break;
  }
  std::string reason;
  if (!session.queueCommand(record, reason)) printQueueRefusal(cmd, reason);
  return true;
}

}  // namespace zent::engine::live
