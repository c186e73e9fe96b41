// "graph": a new graph read from the line or a file, handed to the swap.
#include <cinttypes>
#include <cstdio>

#include "engine/foundations/output/output.h"
#include "engine/graph/read_graph.h"
#include "engine/live/devices/command_options.h"
#include "engine/live/session/command_reader.h"
#include "engine/live/session/reply_commands.h"
#include "engine/live/session/session.h"
#include "engine/live/session/session_lines.h"
#include "engine/render/input_file.h"
#include "engine/render/report_lines.h"
#include "shared/json/json_write.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {
namespace {

// Turns a "graph" command into a swap of the running session's graph and prints one reply with the
// outcome. graphCommand parses the graph, from the command itself or through loadLiveGraph, has
// captureKeepsInputs compare its files with the capture, and moves it into Session::swapGraph. The
// error string carries failure through these steps: once it is not empty, no swap is tried and
// printGraphError answers with the command's id.
const char* kPrintRefusal = "a print (graph \"print\") is a render's, not the live engine's";

std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

void printGraphError(int64_t id, const std::string& error) {
  printReply("{\"ok\":false,\"event\":\"graph\",\"id\":" + std::to_string(id) + ",\"error\":" + jsonQuote(error) + "}");
}

}  // namespace

// On false, error is set, but the graph may already be filled, as when the print check refuses it,
// so the graph counts only on true.
bool loadLiveGraph(const std::string& path, Graph& graph, std::string& error) {
  JsonValue document;
  if (!readJsonFile(path, document, error)) return false;
  // What stands before the last slash or backslash goes to readGraph as the folder: "songs/a.json"
  // gives "songs", a bare "a.json" gives an empty one.
  const size_t slash = path.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
  if (!readGraph(document, folder, graph, error)) {
    error = path + ": " + error;
    return false;
  }
  if (graph.print.track >= 0) {
    error = path + ": " + kPrintRefusal;
    return false;
  }
  return true;
}

// True means no clash. An empty graphPath skips the check of the description, while the graph's
// sources are still compared.
bool captureKeepsInputs(const OutputTarget& capture, const Graph& graph, const std::string& graphPath,
                        std::string& error) {
  // Its result runs the other way from the function's: true when the capture is that same file,
  // with the error already written.
  auto clash = [&](const char* what, const std::string& path) {
    if (!capture.sameFileAs(path)) return false;
    error = capture.path() + " would overwrite the " + what + " " + path + ": write the capture to another file";
    return true;
  };
  if (!graphPath.empty() && clash("graph description", graphPath)) return false;
  for (const std::string& source : graph.sources)
    if (clash("source", source)) return false;
  return true;
}

void graphCommand(const CommandReaderContext& context, const JsonValue& command, const std::string&) {
  const int64_t t0 = steadyNowNs();
  const JsonValue* idMember = jsonMember(command, "id");
  // A missing or non-numeric id is answered as 0.
  const int64_t id = idMember && idMember->kind == JsonValue::Number ? truncatedInt64(idMember->number, 0) : 0;
  Graph graph;
  std::string error;
  const JsonValue* inline_ = jsonMember(command, "graph");
  const JsonValue* file = jsonMember(command, "file");
  // An object under "graph" wins over "file" when both are given. The steps after this go by the
  // error text alone, not by a returned bool.
  if (inline_ && inline_->kind == JsonValue::Object) {
    if (readGraph(*inline_, std::string(), graph, error) && graph.print.track >= 0) error = kPrintRefusal;
  } else if (file && file->kind == JsonValue::String) {
    loadLiveGraph(file->text, graph, error);
  } else {
    error = "graph takes a graph or a file";
  }
  // Checked before the swap, so a refused graph leaves the playing one alone.
  if (error.empty() && context.capture) {
    captureKeepsInputs(*context.capture, graph, file && file->kind == JsonValue::String ? file->text : std::string(),
                       error);
  }
  const double readMs = static_cast<double>(steadyNowNs() - t0) / 1e6;
  if (!error.empty()) {
    printGraphError(id, error);
    return;
  }
  // Counted here because the next line moves the graph away.
  const int32_t tracks = static_cast<int32_t>(graph.tracks.size());
  const GraphSwapResult r = context.session->swapGraph(std::move(graph));
  printSourceCuts(r.cutSources);
  if (!r.ok) {
    printGraphError(id, r.error);
    return;
  }
  // Changes only after a successful swap, so a refused graph keeps the old count.
  context.trackCount->exchange(tracks);
  printReply("{\"ok\":true,\"event\":\"graph\",\"id\":" + std::to_string(id) +
            ",\"generation\":" + std::to_string(r.generation) + ",\"atBlock\":" + std::to_string(r.atBlock) +
            ",\"preroll\":" + std::to_string(r.preroll) + ",\"catchUp\":" + std::to_string(r.catchUp) +
            ",\"tries\":" + std::to_string(r.tries) + ",\"jumps\":" + std::to_string(r.jumps) +
            ",\"loaded\":" + std::to_string(r.loaded) + ",\"readMs\":" + formatted("%.2f", readMs) +
            ",\"loadMs\":" + formatted("%.2f", r.loadMs) + ",\"snapshotMs\":" + formatted("%.2f", r.snapshotMs) +
            ",\"prepareMs\":" + formatted("%.2f", r.prepareMs) + ",\"prerollMs\":" + formatted("%.2f", r.prerollMs) +
            ",\"armMs\":" + formatted("%.2f", r.armMs) + ",\"totalMs\":" + formatted("%.2f", r.totalMs) +
            ",\"fade\":" + std::to_string(r.fade) + ",\"faded\":" + (r.faded ? "true" : "false") + "}");
  if (const std::string routes = midiOutEventLine(*context.session); !routes.empty()) printLine(routes);
}

}  // namespace zent::engine::live
