// The live commands that answer with event lines of their own: "graph"
// (swap in a new graph), "capture" (a take from the input history),
// "measure" (the in-session round trip), "record" and "record-stop", and
// "preview". Each runs on the command reader's thread, takes the parsed line
// and, where the take recorder parses it too, the raw line, and prints
// exactly one line on failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundations/audio/output_target.h"
#include "engine/graph/graph.h"
#include "shared/json/json.h"

namespace zent::engine::live {

class Session;
struct CommandReaderContext;

// Reads a live graph file: the reader's sentences after the path, and a
// graph with a print refused.
bool loadLiveGraph(const std::string& path, Graph& graph, std::string& error);

// False, with "<capture> would overwrite the source <path>: write the
// capture to another file" (or "the graph description"), when the --capture
// file would replace a file the graph reads.
bool captureKeepsInputs(const OutputTarget& capture, const Graph& graph, const std::string& graphPath,
                        std::string& error);

void graphCommand(const CommandReaderContext& context, const JsonValue& command, const std::string& line);
void captureCommand(const CommandReaderContext& context, const JsonValue& command, const std::string& line);
void measureCommand(const CommandReaderContext& context, const JsonValue& command, const std::string& line);
void recordCommand(const CommandReaderContext& context, const JsonValue& command, const std::string& line);
void recordStopCommand(const CommandReaderContext& context, const JsonValue& command, const std::string& line);
void previewCommand(const CommandReaderContext& context, const JsonValue& command, const std::string& line);

// Every refusal text of "preview" that is its own (the previews' and the
// audition's sentences come on top).
std::vector<const char*> previewMessages();

// The preview operation of a "preview" line at `rate` Hz; empty on success.
std::string handlePreviewCommand(const JsonValue& command, Session& session, int32_t rate);

}  // namespace zent::engine::live
