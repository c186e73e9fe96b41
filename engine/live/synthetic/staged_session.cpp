/*
 * Fills a Graph from a session kept as JSON text in the program, so that calls with the same
 * length start from the same tracks, clips and settings. benchSessionJson puts the length into a
 * copy of the text, parses it and passes the document to readGraph. stripStages works on a Graph
 * already in memory and takes away its desks, inserts, leak and delays, while clips, faders and
 * routing stay as they were. To get the bare form of the session, build it first and strip it
 * afterwards.
 */
#include <string>

#include "engine/graph/read_graph.h"
#include "engine/live/synthetic/synthetic.h"
#include "shared/json/json.h"

namespace zent::engine {
namespace {

// Six strips on two desk models with the registry's equaliser, compressor,
// de-esser and saturation; "@FRAMES@" stands for the session's length.
constexpr const char* kStaged = R"({"version":3,"rate":48000,"frames":@FRAMES@,
"sources":["a","b","c","d"],"buses":2,"lead":268,
"leak":{"level":0.0005,"routes":[[0,1],[1,0],[1,2],[2,1],[2,3],[3,2]]},
"tracks":[
{"format":"stereo","law":"stereo","width":2,"out":1,"delay":156,
 "fader":{"value":0.8,"events":[{"type":"set","time":0.2,"value":0.8},{"type":"linear","time":0.9,"value":0.4}]},
 "pan":{"value":-0.5,"events":[{"type":"set","time":0.1,"value":-0.5},{"type":"linear","time":1.0,"value":0.5}]},
 "clips":[{"source":0,"at":2400,"from":0,"length":45000,
   "gain":{"value":1,"events":[{"type":"linear","time":0.2,"value":0.8}]}}],
 "desk":{"processor":"zent-desk","params":{"model":0,"drive":6,"noise":1,"load":1,"leak":0.0005,"role":0,"serial":1071675453}},
 "inserts":[
  {"processor":"zent-eq","params":{"b0on":1,"b0f":90,"b0g":4,"b0s":1,"b1on":1,"b1f":2500,"b1g":-3,"b1q":2}},
  {"processor":"zent-comp","params":{"model":0,"thresh":-26,"ratio":4,"knee":6,"attack":5,"release":90,"makeup":2,"engine":1},"latency":88}]},
{"format":"mono","law":"mono","width":1,"out":1,"delay":100,"fader":0.89,"pan":-0.4,
 "sends":[{"bus":0,"level":0.5,"pan":0.3,"pre":false}],
 "clips":[{"source":2,"at":6000,"from":1200,"length":50000}],
 "desk":{"processor":"zent-desk","params":{"model":0,"drive":6,"noise":1,"load":1,"leak":0.0005,"role":0,"serial":90398117}},
 "inserts":[
  {"processor":"zent-eq","params":{"b0on":1,"b0f":80,"b0s":3,"b0sl":3,"b1on":1,"b1f":3000,"b1g":5,"b1q":1.5},"fold":true,
   "shell":{"latency":0,"amount":0.7,"delta":0,"match":0,"mode":1,"inTrim":2,"outTrim":0,"bypass":0}},
  {"processor":"zent-deess","params":{"freq":6000,"thresh":-40,"range":10,"look":3,"shape":1},"latency":144,"fold":true}]},
{"format":"mono","law":"mono","width":1,"out":1,"delay":156,"audible":0,
 "sends":[{"bus":0,"level":0.4,"pan":-0.2,"pre":true,"delay":56}],
 "clips":[{"source":1,"at":0,"from":0,"length":58000,"side":"sum"}],
 "desk":{"processor":"zent-desk","params":{"model":0,"drive":6,"noise":1,"load":1,"leak":0.0005,"role":0,"serial":770499506}},
 "inserts":[
  {"processor":"zent-sat","params":{"model":0,"drive":14,"bias":0.3,"focus":120,"os":2},"latency":88,"fold":true}]},
{"format":"stereo","law":"stereo","width":1,"out":1,"delay":156,"fader":0.5,"pan":-0.25,"vca":0.708,
 "clips":[{"source":3,"at":1000,"from":0,"length":52000}],
 "desk":{"processor":"zent-desk","params":{"model":0,"drive":6,"noise":1,"load":1,"leak":0.0005,"role":0,"serial":1646903878}},
 "inserts":[
  {"processor":"zent-eq","params":{"b0on":1,"b0f":6000,"b0g":-4,"b0s":2}},
  {"processor":"zent-comp","params":{"model":1,"pre":8,"thresh":-14,"ratio":4,"knee":4,"attack":0.234,"release":140,"out":2,"drive":0.7,"engine":1},"latency":88}]},
{"format":"stereo","law":"stereo","width":2,"inputs":[0],"out":1,"fader":0.63,"pan":0.2,
 "desk":{"processor":"zent-desk","params":{"model":0,"drive":6,"noise":1,"leak":0.0004,"role":1,"load":2,"serial":940993933}},
 "inserts":[
  {"processor":"zent-eq","params":{"b0on":1,"b0f":400,"b0g":-6,"b0q":0.8}},
  {"processor":"zent-comp","params":{"model":4,"pre":8,"thresh":-10,"ratio":6,"knee":16,"attack":0.4,"release":1200,"auto":1,"drive":0.4,"out":-4,"engine":1},"latency":88}]},
{"format":"stereo","law":"stereo","width":2,"inputs":[1],"out":-1,"fader":0.89,
 "desk":{"processor":"zent-desk","params":{"model":0,"drive":6,"noise":1,"leak":0.0004,"role":1,"load":5,"serial":262544345}},
 "inserts":[
  {"processor":"zent-eq","params":{"b0on":1,"b0f":1500,"b0g":2,"b0s":7}}]}
]})";

}  // namespace

// False means that parsing or reading failed; both steps are handed the same error string. The
// graph should be used only after true.
bool benchSessionJson(uint64_t frames, Graph& graph, std::string& error) {
  std::string text = kStaged;
  const std::string mark = "@FRAMES@";
  // The mark stands in the text once and without quotes, so 48000 becomes the JSON number in
  // "frames":48000. An edit of the text has to keep it: without the mark, find returns npos and
  // replace throws std::out_of_range.
  text.replace(text.find(mark), mark.size(), std::to_string(frames));
  JsonValue document;
  // On a parse failure the graph has not been touched yet.
  if (!parseJson(text.data(), text.size(), document, error)) return false;
  return readGraph(document, "", graph, error);
}

// Changes the graph in place, and the removed settings cannot be recovered from it. A second call
// changes nothing more.
void stripStages(Graph& graph) {
  for (Track& track : graph.tracks) {
    track.width = 0;
    track.hasDesk = false;
    // The settings are reset along with the flag, so no old desk parameters stay behind in the
    // track.
    track.desk = Stage{};
    track.inserts.clear();
    // In the session above, insert latency and delay add up to 244 on all four clip strips: 88 +
    // 156 on three, 144 + 100 on the other. With the inserts gone, delays left in place would set
    // the strips 56 apart.
    track.delay = 0;
    // The same holds for the sends to bus 0: one strip has 88 of latency plus a send delay of 56,
    // which equals the other's 144.
    for (Send& send : track.sends) send.delay = 0;
  }
  // The values shared by the whole graph go as well: here a lead of 268 and the leak between
  // neighbouring strips.
  graph.lead = 0;
  graph.leakLevel = 0.0;
  graph.leakRoutes.clear();
}

}  // namespace zent::engine
