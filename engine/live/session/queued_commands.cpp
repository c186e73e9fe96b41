#include "engine/live/session/queued_commands.h"

#include <cstring>
#include <limits>

#include "engine/live/session/command_handlers.h"
#include "engine/live/session/command_options.h"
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

using Fill = bool (*)(const JsonValue& command, LiveCommand& record, std::string& error);

bool none(const JsonValue&, LiveCommand&, std::string&) { return true; }

bool locate(const JsonValue& command, LiveCommand& record, std::string&) {
  record.start = int64Or(command, "frame", 0);
  return true;
}

bool loop(const JsonValue& command, LiveCommand& record, std::string&) {
  record.flag = jsonFlag(command, "on") ? 1 : 0;
  record.start = int64Or(command, "start", 0);
  record.end = int64Or(command, "end", 0);
  return true;
}

bool pan(const JsonValue& command, LiveCommand& record, std::string& error) {
  static constexpr const char* kSides[] = {"left", "right"};
  static constexpr const char* kAxes[] = {"x", "y", "z", "width", "centre", "lfe"};
  if (const std::string* side = textOf(command, "side")) {
    const int32_t i = wordIndex(*side, kSides);
    if (i < 0) {
      error = "pan's side is left or right";
      return false;
    }
    record.b = 1 + i;
  }
  if (const std::string* axis = textOf(command, "axis")) {
    const int32_t i = wordIndex(*axis, kAxes);
    if (i < 0) {
      error = "pan's axis is x, y, z, width, centre or lfe";
      return false;
    }
    record.b = 3 + i;
  }
  return true;
}

// A missing "value" mutes; true mutes, false and 0 unmute (value 0 muted).
bool mute(const JsonValue& command, LiveCommand& record, std::string&) {
  const int32_t flag = boolOr(command, "value");
  const bool muted = flag >= 0 ? flag == 1 : jsonNumberOr(command, "value", 1) != 0;
  record.value = muted ? 0 : 1;
  return true;
}

bool listen(const JsonValue& command, LiveCommand& record, std::string&) {
  record.value = jsonFlag(command, "on") ? 1 : 0;
  return true;
}

bool meter(const JsonValue& command, LiveCommand& record, std::string&) {
  record.value = jsonFlag(command, "pre") ? 1 : 0;
  return true;
}

bool click(const JsonValue& command, LiveCommand& record, std::string&) {
  record.flag = jsonFlag(command, "on") ? 1 : 0;
  return true;
}

bool countIn(const JsonValue& command, LiveCommand& record, std::string&) {
  record.b = int32Or(command, "beats", 0);
  record.value = jsonNumberOr(command, "beat", 0);
  record.c = int32Or(command, "numerator", 0);
  return true;
}

bool param(const JsonValue& command, LiveCommand& record, std::string&) {
  record.a = int32Or(command, "insert", -1);
  record.b = int32Or(command, "id", 0);
  return true;
}

bool stopAt(const JsonValue& command, LiveCommand& record, std::string&) {
  record.start = int64Or(command, "frame", -1);
  if (record.start < 0) record.start = -1;
  return true;
}

bool monitor(const JsonValue& command, LiveCommand& record, std::string&) {
  record.value = jsonNumberOr(command, "value", 1) != 0 ? 1 : 0;
  return true;
}

bool input(const JsonValue& command, LiveCommand& record, std::string&) {
  record.flag = jsonFlag(command, "monitor") ? 1 : 0;
  record.b = boolOr(command, "playback") == 0 ? 0 : 1;
  record.value = jsonNumberOr(command, "gain", 1);
  record.a = boolOr(command, "auto");
  return true;
}

bool window(const JsonValue& command, LiveCommand& record, std::string&) {
  record.start = int64Or(command, "from", -1);
  record.end = int64Or(command, "to", -1);
  if (record.start < 0) record.start = -1;
  if (record.end < 0) record.end = -1;
  return true;
}

bool send(const JsonValue& command, LiveCommand& record, std::string&) {
  record.a = int32Or(command, "send", -1);
  if (const JsonValue* panValue = numberOf(command, "pan")) {
    record.b = 1;
    record.value = panValue->number;
  } else if (const JsonValue* halo = numberOf(command, "halo")) {
    record.b = 2;
    record.value = halo->number;
  }
  return true;
}

bool stage(const JsonValue& command, LiveCommand& record, std::string& error) {
  record.a = int32Or(command, "stage", -1);
  record.c = int32Or(command, "part", 0);
  record.b = -1;
  if (record.c < 0) {
    error = "part is 0 or more";
    return false;
  }
  return true;
}

bool mode(const JsonValue& command, LiveCommand& record, std::string& error) {
  static constexpr const char* kModes[] = {"off", "read", "touch", "latch", "write"};
  const std::string* text = textOf(command, "value");
  record.a = int32Or(command, "lane", -1);
  record.b = text ? wordIndex(*text, kModes) : -1;
  if (record.a <= 63 && (record.b >= 0 || (record.a >= 0 && text && *text == "track"))) return true;
  error = "mode is off, read, touch, latch or write (a lane's: from 0 to 63, or track)";
  return false;
}

bool tap(const JsonValue& command, LiveCommand& record, std::string& error) {
  record.b = int32Or(command, "slot", -1);
  record.a = int32Or(command, "insert", -1);
  record.flag = record.track >= 0 ? 1 : 0;
  if (record.b >= 0 && record.b <= 15) return true;
  error = "tap takes a slot from 0 to 15";
  return false;
}

// "touch" and "write".
bool gesture(const JsonValue& command, LiveCommand& record, std::string&) {
  record.a = int32Or(command, "lane", -1);
  record.flag = jsonFlag(command, "on") ? 1 : 0;
  record.value2 = jsonNumberOr(command, "norm", std::numeric_limits<double>::quiet_NaN());
  return true;
}

struct QueuedCommand {
  const char* name;
  CommandType type;
  Fill fill;
};

// In the order they are tried.
constexpr QueuedCommand kQueuedCommands[] = {
    {"play", CommandType::play, none},        {"stop", CommandType::stop, none},
    {"locate", CommandType::locate, locate},  {"loop", CommandType::loop, loop},
    {"fader", CommandType::fader, none},      {"vca", CommandType::vca, none},
    {"pan", CommandType::pan, pan},           {"mute", CommandType::mute, mute},
    {"listen", CommandType::listen, listen},  {"meter", CommandType::meter, meter},
    {"click", CommandType::click, click},     {"countin", CommandType::countIn, countIn},
    {"param", CommandType::param, param},     {"stop-at", CommandType::stopAt, stopAt},
    {"monitor", CommandType::monitor, monitor}, {"input", CommandType::input, input},
    {"window", CommandType::window, window},  {"send", CommandType::send, send},
    {"stage", CommandType::stage, stage},     {"mode", CommandType::mode, mode},
    {"tap", CommandType::tap, tap},           {"touch", CommandType::touch, gesture},
    {"write", CommandType::write, gesture},
};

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
    record = LiveCommand{};
    record.type = static_cast<uint8_t>(row.type);
    record.track = int32Or(command, "track", -1);
    record.a = -1;
    record.value = jsonNumberOr(command, "value", 0);
    return row.fill(command, record, error) ? QueuedBuild::filled : QueuedBuild::failed;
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
  switch (static_cast<CommandType>(record.type)) {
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
