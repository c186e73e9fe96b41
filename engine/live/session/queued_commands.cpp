/*
 * Turns a parsed command object into one LiveCommand and carries it out. The build finds the
 * command's row by its text and lets it fill the record; the second step finds the row again from
 * the finished record. That row may drop the line, hand it to staging by name or leave it to the
 * session's queue.
 */
#include "engine/live/session/queued_commands.h"

#include "engine/live/devices/command_options.h"
#include "engine/live/engine/command_payloads.h"
#include "engine/live/session/command_handlers.h"
#include "engine/live/session/command_reader.h"
#include "engine/live/session/command_rows.h"
#include "engine/live/session/session.h"

namespace zent::engine::live {

namespace {

// Every record starts from the line's track and value, which stay where
// its type has no use for them.
LiveCommand lineBase(const CommandLine& line) { return LiveCommand{.track = line.track, .value = line.value}; }

}  // namespace

std::vector<const char*> queuedCommandNames() {
  std::vector<const char*> names{"quit"};
  for (const char* line : commandLines()) names.push_back(line);
  return names;
}

QueuedBuild buildLiveCommand(const JsonValue& command, const std::string& cmd, LiveCommand& record,
                             std::string& error) {
  if (cmd == "quit") return QueuedBuild::quit;
  if (const SessionCommand* row = sessionCommandOf(cmd)) {
    // A line without a track gets -1; a track of 2.9 becomes 2.
    const CommandLine line{command, truncatedInt32(jsonNumberOr(command, "track", -1), -1),
                           jsonNumberOr(command, "value", 0)};
    record = lineBase(line);
    return row->fill(line, record, error) ? QueuedBuild::filled : QueuedBuild::failed;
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
    // A refused line still returns true, so the reader goes on to the next one.
    case QueuedBuild::failed:
      printCommandError(error);
      return true;
    case QueuedBuild::filled:
      break;
  }
  // Looked up from the record, not from cmd, so each row's fill must leave a record that leads
  // back to a row.
  const SessionCommand& row = *sessionCommandOf(record);
  // A row that does not take the line ends it here, with nothing queued.
  if (row.takes != nullptr && !row.takes(session, command)) return true;
  if (row.byName) {
    stageCommand(session, command, record);
    return true;
  }
  std::string reason;
  if (!session.queueCommand(record, reason)) printQueueRefusal(cmd, reason);
  return true;
}

}  // namespace zent::engine::live
