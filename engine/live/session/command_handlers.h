// The live commands the session carries out itself, each with its own
// members, usage text and reply. Every one runs on the command reader's
// thread and prints its reply or error line.
#pragma once

#include "engine/live/engine/command_ring.h"
#include "shared/json/json.h"

namespace zent::engine::live {

class Session;

// "stage" once its record is built: "name" (a string) is the parameter;
// "glide" true with a number "from" glides from there.
void stageCommand(Session& session, const JsonValue& command, const LiveCommand& record);

}  // namespace zent::engine::live
