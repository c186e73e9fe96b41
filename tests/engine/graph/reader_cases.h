// Helpers shared by the graph reader tests: documents built from a few
// members in front of a small valid base.
#pragma once

#include <string>

#include "engine/graph/read_graph.h"

namespace zent::engine::testing {

// `members` come first, so they win over the base members of the same name
// (lookups find the first member).
inline std::string document(const std::string& members) {
  const std::string base = R"("version":5,"rate":48000,"buses":8,"sources":["a.wav","b.wav"])";
  return "{" + (members.empty() ? base : members + "," + base) + "}";
}

// The reader's message for a document, or "" when it reads.
inline std::string readMessage(const std::string& text, Graph* out = nullptr) {
  Graph graph;
  std::string error;
  const bool ok = readGraphText(text, "", graph, error);
  if (out) *out = std::move(graph);
  return ok ? std::string() : (error.empty() ? "(failed without a message)" : error);
}

}  // namespace zent::engine::testing
