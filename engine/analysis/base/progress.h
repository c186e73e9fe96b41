// Progress reports of the analyses: a function that may be empty.
#pragma once

#include <functional>

namespace zent::engine::analysis {

inline void report(const std::function<void(double)>& progress, double value) {
  if (progress) progress(value);
}

}  // namespace zent::engine::analysis
