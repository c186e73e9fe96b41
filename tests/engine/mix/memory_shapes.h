// Graphs of many tracks of one shape each, for the tests that hold what an
// engine is counted to take against what it takes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/graph/graph.h"

namespace zent::engine {

// `count` tracks, each `track` (a JSON object's members, "{i}" its number,
// "{p}" the number before it, "{b}" and "{c}" the buses i and i + 1 modulo 8),
// then `tail` (further tracks, each with a leading comma) and `extra`
// members of the document.
inline std::string graphText(int count, const std::string& track, const std::string& tail = "",
                             const std::string& extra = "") {
  std::string tracks;
  for (int i = 0; i < count; ++i) {
    std::string one = track;
    for (const auto& [key, value] :
         {std::pair<std::string, int>{"{i}", i}, {"{p}", i - 1}, {"{b}", i % 8}, {"{c}", (i + 1) % 8}}) {
      for (size_t at; (at = one.find(key)) != std::string::npos;) one.replace(at, 3, std::to_string(value));
    }
    tracks += (i > 0 ? ",{" : "{") + one + "}";
  }
  return R"({"version":5,"rate":48000,"frames":96000,"sources":["a.wav"],"buses":8,"tracks":[)" + tracks + tail + "]" +
         extra + "}";
}

struct Shape {
  const char* name;
  std::string text;
  int precision;
};

inline const std::vector<Shape>& memoryShapes() {
  const std::string clip = R"("clips":[{"source":0,"at":0,"length":48000}])";
  const std::string fader = R"("fader":{"value":0.5,"events":[)";
  std::string leaks;
  for (int k = 0; k < 99; ++k) leaks += (k ? ",[" : "[") + std::to_string(k + 1) + "," + std::to_string(k) + "]";
  std::string events;
  for (int k = 0; k < 20; ++k)
    events += (k ? "," : "") + std::string(R"({"type":"linear","time":)") + std::to_string(k) + R"(,"value":0.3})";
  static const std::vector<Shape> table{
      {"one-clip tracks", graphText(300, clip), 64},
      {"one-clip tracks, 32-bit", graphText(300, clip), 32},
      {"sends into buses read by bus tracks, automated faders",
       graphText(200, clip + R"(,"sends":[{"bus":{b},"level":0.5},{"bus":{c},"pre":true}],)" + fader + events + "]}",
                 R"(,{"inputs":[0,1,2,3]},{"inputs":[4,5,6,7]})"),
       64},
      {"inserts, a desk, delays and a pick-off send",
       graphText(100,
                 clip +
                     R"(,"id":"t{i}","delay":1000,"keyAlign":256,"desk":{"processor":"zent-desk"},)"
                     R"("inserts":[{"processor":"zent-util"},{"processor":"zent-util","oversample":2,"latency":200}],)"
                     R"("sends":[{"bus":0,"pre":true,"pickoff":1}])"),
       64},
      {"a listen bus and a leak from each desk into the one before it",
       graphText(100, clip + R"(,"desk":{"processor":"zent-desk"},"listenDelay":480)", "",
                 R"(,"listen":"afl","leak":{"level":0.1,"routes":[)" + leaks + "]}"),
       64},
      {"keyed inserts and many clips",
       graphText(100,
                 R"("clips":[{"source":0,"at":0,"length":100},{"source":0,"at":200,"length":100},)"
                 R"({"source":0,"at":400,"length":100}],"inserts":[{"processor":"zent-util","keyIn":true,"key":{p}}])"),
       32},
  };
  return table;
}

// The processors the graph's stages make, each counted as an allowance.
inline size_t processorsOf(const Graph& graph) {
  size_t count = graph.outputStages.size();
  for (const Track& track : graph.tracks) {
    count += track.hasDesk ? 1 : 0;
    for (const Insert& insert : track.inserts) count += 1 + insert.chain.size() + (insert.hasShell ? 1 : 0);
  }
  return count;
}

}  // namespace zent::engine
