// The queued live commands: each command line becomes one LiveCommand
// record for the engine's command ring, applied at the next block start.
// A member of the wrong kind falls back to its default; only "pan",
// "mode", "tap" and "stage" refuse values of their own. Numbers become
// whole numbers by truncation toward zero after clamping to the field's
// range, so an index no track or lane has is dropped by the engine. Each
// type's fill and checks are its row in command_rows.h.
#pragma once

#include <string>
#include <vector>

#include "engine/live/engine/command_ring.h"
#include "shared/json/json.h"

namespace zent::engine::live {

enum class QueuedBuild {
  filled,  // record holds the command
  failed,  // error holds the refusal ("unknown command <cmd>" included)
  quit,    // "quit": the reader ends
};

// Builds the record of a command object whose "cmd" text is cmd.
QueuedBuild buildLiveCommand(const JsonValue& command, const std::string& cmd, LiveCommand& record,
                             std::string& error);

// "quit", then the commands queued for the engine, in the order they are
// tried once the reader's own commands (readerCommandNames) did not take
// the line.
std::vector<const char*> queuedCommandNames();

class Session;

// A command line whose "cmd" is cmd and that no reader command took:
// builds the record and carries it out ("tap" only for the generation it
// names, "stage" by its parameter's name, others queued), printing the
// error line of a refusal. False for "quit".
bool carryOutQueuedCommand(Session& session, const JsonValue& command, const std::string& cmd);

}  // namespace zent::engine::live
