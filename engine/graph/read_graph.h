// The graph description reader: one parsed JSON document (versions 2 to 5)
// into a Graph.
//
// Every rule of the description has exactly one message; the reader stops at
// the first rule that fails and returns false with that message in `error`
// (the whole previous content replaced). Messages about a track begin with
// "track " and its number from 0. On failure the Graph holds a partial read
// that callers discard; on success every source, bus and track number in it
// is in range and every bus is written only by tracks before its readers.
//
// Source paths: a path that begins with '/' is kept as written; any other
// path is joined to `folder` ("<folder>/<path>") when `folder` is not empty.
// Nothing in a path is expanded ("~", "$NAME", globs and backslashes are
// plain characters) and a path holding a NUL byte is refused, so the path
// names exactly one file. The reader opens no file itself.
//
// Threads: no shared state beyond the read-only processor registry; several
// documents may be read at once on different threads. Not for audio threads
// (it allocates and creates temporary processors for name checks).
#pragma once

#include <string>

#include "engine/graph/graph.h"
#include "shared/json/json.h"

namespace zent::engine {

// Resets `graph` to a default Graph, then fills it from `document`.
bool readGraph(const JsonValue& document, const std::string& folder, Graph& graph,
               std::string& error);

// Parses `text` with the JSON reader, then reads it as above; a syntax error
// comes back as the JSON reader's message.
bool readGraphText(const std::string& text, const std::string& folder, Graph& graph,
                   std::string& error);

}  // namespace zent::engine
