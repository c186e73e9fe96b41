// The session's side of the commands that change what plays: pushes onto
// the current engine's command ring, under the session mutex.
#include <cmath>

#include "engine/live/session/session.h"

namespace zent::engine::live {

bool pushLiveCommand(LiveEngine& engine, const LiveCommand& command) {
  const CommandType type = static_cast<CommandType>(command.type);
  if (type == CommandType::loop && command.flag != 0 &&
      (command.start < 0 || command.end < command.start || command.end - command.start < engine.blockFrames)) {
    return false;
  }
  if (type == CommandType::locate && command.start < 0) return false;
  return engine.pushCommand(command);
}

bool Session::queueCommand(const LiveCommand& command) {
  std::lock_guard<std::mutex> lock(mutex);
  if (static_cast<CommandType>(command.type) == CommandType::window) lastWindow = command;
  LiveEngine* engine = currentEngine();
  return engine != nullptr && pushLiveCommand(*engine, command);
}

bool Session::setStageParameter(int32_t track, int32_t stage, const std::string& name, std::string& error,
                                int32_t part, double value, double glideFrom, bool glide) {
  std::lock_guard<std::mutex> lock(mutex);
  LiveEngine* engine = currentEngine();
  if (engine == nullptr) {
    error = "no graph plays";
    return false;
  }
  const int32_t parameter = engine->parameterIndexByName(track, stage, name, part);
  if (parameter < 0) {
    error = "no such stage parameter";
    return false;
  }
  const bool gliding = glide && std::isfinite(glideFrom);
  LiveCommand command;
  command.type = static_cast<uint8_t>(CommandType::stage);
  command.track = track;
  command.a = stage;
  command.b = parameter;
  command.c = part;
  command.value = value;
  command.extra = gliding ? glideFrom : 0.0;
  command.extraFlag = gliding ? 1 : 0;
  if (!engine->pushCommand(command)) {
    error = "refused or the queue is full";
    return false;
  }
  return true;
}

}  // namespace zent::engine::live
