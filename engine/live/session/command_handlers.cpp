#include "engine/live/session/command_handlers.h"

#include "engine/live/session/command_options.h"
#include "engine/live/session/command_reader.h"
#include "engine/live/session/session.h"

namespace zent::engine::live {

void stageCommand(Session& session, const JsonValue& command, const LiveCommand& record) {
  const JsonValue* name = jsonMember(command, "name", 4);
  if (!name || name->kind != JsonValue::String) {
    printCommandError("stage takes a name");
    return;
  }
  const JsonValue* from = jsonMember(command, "from", 4);
  const bool glide = jsonFlag(command, "glide") && from && from->kind == JsonValue::Number;
  std::string error;
  if (!session.setStageParameter(record.track, record.a, name->text, error, record.c, record.value,
                                 glide ? from->number : 0.0, glide)) {
    printCommandError(error);
  }
}

}  // namespace zent::engine::live
