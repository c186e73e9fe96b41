// A cents curve for the pitch tests, written as pieces: {frames, value}.
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

namespace zent::engine::analysis::test {

inline std::vector<double> centsPieces(std::initializer_list<std::pair<int, double>> pieces) {
  std::vector<double> c;
  for (const auto& [count, value] : pieces) c.insert(c.end(), static_cast<size_t>(count), value);
  return c;
}

}  // namespace zent::engine::analysis::test
