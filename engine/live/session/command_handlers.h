// The live commands the session carries out itself, each with its own
// members, usage text and reply. Every one runs on the command reader's
// thread and prints its reply or error line; a refused command changes
// nothing (a loudness reset is counted even when it cannot be queued).
#pragma once

#include "engine/live/engine/command_ring.h"
#include "shared/json/json.h"

namespace zent::engine::live {

class Session;
struct CommandReaderContext;

// "output": the monitor switches; members that are not true are off.
void outputCommand(const CommandReaderContext& context, const JsonValue& command);
// "talkback": on, input, level, dim, room.
void talkbackCommand(const CommandReaderContext& context, const JsonValue& command);
// "speakers": a map of outputs per programme channel; replies with the fit.
void speakersCommand(const CommandReaderContext& context, const JsonValue& command);
// "reference": switches between the mix and the reference source.
void referenceCommand(const CommandReaderContext& context, const JsonValue& command);
// "slot": a track's slot by ids.
void slotCommand(const CommandReaderContext& context, const JsonValue& command);
// "trace": the trace level; replies with the level as sent.
void traceCommand(const CommandReaderContext& context, const JsonValue& command);
// "loudness": resets the loudness meter.
void loudnessCommand(const CommandReaderContext& context, const JsonValue& command);
// "midi": a MIDI message to a track that takes keys.
void midiCommand(const CommandReaderContext& context, const JsonValue& command);
// "repeat": note repeat of a key, or every key let go.
void repeatCommand(const CommandReaderContext& context, const JsonValue& command);

// "stage" once its record is built: "name" (a string) is the parameter;
// "glide" true with a number "from" glides from there.
void stageCommand(Session& session, const JsonValue& command, const LiveCommand& record);

}  // namespace zent::engine::live
