// What the session knows of each live command type: how a command line
// fills its record, what the session checks or does before the record is
// queued, and the state it keeps for the graph a swap brings in. One row
// per type, indexed by CommandType (the engine's side is kEngineCommands in
// command_payloads.h).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/live/engine/command_ring.h"
#include "shared/json/json.h"

namespace zent::engine::live {

class LiveEngine;
class Session;
struct TrackLiveSettings;

// A command line, with the track and value every record of it starts from.
struct CommandLine {
  const JsonValue& command;
  int32_t track;  // "track" when a number, else -1
  double value;   // "value" when a number, else 0
};

struct SessionCommand {
  CommandType type;
  // The command line's "cmd", null when no line makes this type; fill makes
  // the type's record on the line's base, which `record` holds when it is
  // called, false with the error of a refused value.
  const char* line;
  bool (*fill)(const CommandLine& line, LiveCommand& record, std::string& error);
  // False when the line is dropped without a word (null: every line goes).
  bool (*takes)(Session& session, const JsonValue& command);
  // The line is carried out by stageCommand (command_handlers.h) and pushed
  // by Session::setStageParameter, not by Session::queueCommand: the record
  // needs the parameter's index, which only the engine that plays knows
  // from the line's "name", looked up under the session mutex; and its
  // refusals ("stage takes a name", "no graph plays", "no such stage
  // parameter") are command errors with the handler's texts, where the
  // queue's are queue refusals ("no graph plays" among them). A full ring
  // is a queue refusal on both paths. A row with this set has no check,
  // keep or carry: that path runs none.
  bool byName;
  // The refusal of a record before it is pushed (null: none).
  bool (*check)(const LiveCommand& record, int32_t blockFrames, std::string& reason);
  // Keeps what a swap hands on, under the session mutex (pushed: the engine
  // took the record); null when nothing is kept.
  void (*keep)(Session& session, const LiveCommand& record, bool pushed);
  // A swap hands the kept state on: to the next graph's tracks as the
  // generation is built, and to its engine once it runs (false: not taken).
  void (*carryToTracks)(const Graph& previous, const std::vector<TrackLiveSettings>& was, const Graph& next,
                        std::vector<TrackLiveSettings>& now);
  bool (*carryToEngine)(const Session& session, LiveEngine& engine);
};

// The row of a record's type; null for a type past the table.
const SessionCommand* sessionCommandOf(const LiveCommand& record);

// The row whose line is cmd; null none.
const SessionCommand* sessionCommandOf(const std::string& cmd);

// Every row, in type order.
std::span<const SessionCommand> sessionCommands();

// The lines of the types a command line makes, in the reference's order.
std::vector<const char*> commandLines();

}  // namespace zent::engine::live
