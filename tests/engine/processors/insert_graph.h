// One-track render graphs with a single insert, for the end-to-end tests of
// the processor families: the insert's latency as the registry's processor
// reports it, and the graph that declares and leads it in.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/registry/registry.h"

namespace zent::engine::test {

using Params = std::vector<std::pair<std::string, double>>;

inline int latencyOf(const std::string& key, const Params& params) {
  auto p = dsp::createProcessor(key.data(), key.size());
  for (const auto& [name, value] : params) p->setParameter(p->parameterIndex(name.data(), name.size()), value);
  p->prepare(128, 48000);
  return p->latency();
}

// frames of "in.wav" at 48 kHz through the insert, led in by latency.
inline std::string insertGraph(const std::string& key, const Params& params, int latency, int frames) {
  std::string object;
  for (const auto& [name, value] : params) {
    object += (object.empty() ? "" : ",") + ("\"" + name + "\":" + std::to_string(value));
  }
  const std::string n = std::to_string(frames), l = std::to_string(latency);
  return R"({"version":3,"rate":48000,"frames":)" + n + R"(,"lead":)" + l +
         R"(,"sources":["in.wav"],"tracks":[{"clips":[{"source":0,"length":)" + n +
         R"(}],"inserts":[{"processor":")" + key + R"(","params":{)" + object + R"(},"latency":)" + l + "}]}]}";
}

}  // namespace zent::engine::test
