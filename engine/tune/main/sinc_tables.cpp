/*
 * Computes the filter rows once, scaling each by its own sum, and gives callers a reference to the
 * one shared table.
 */
#include "engine/tune/main/sinc_tables.h"

#include <cmath>
#include <memory>
#include <numbers>

#include "engine/foundations/maths/maths.h"
#include "engine/tune/kernel/tables.h"

namespace zent::tune::main {

namespace {

std::unique_ptr<KaiserTable> buildKaiserSincTable() {
  auto table = std::make_unique<KaiserTable>();
  const double scale = besselI0(8);
  for (size_t i = 0; i <= 128; ++i) {
    auto& row = (*table)[i];
    row.fill(0);
    // At fractions 0 and 1 one tap has x = 0, where the sinc would divide 0 by 0; row 128, for
    // example, has 8 - 7 - 1 = 0 at tap 8.
    if (i == 0 || i == 128) {
      row[i == 0 ? 7 : 8] = 1;
      continue;
    }
    double sum = 0;
    for (size_t j = 0; j < 16; ++j) {
      const double x = (static_cast<double>(j) - 7) - static_cast<double>(i) / 128;
      const double sinc = maths::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double r = x / 8;
      row[j] = sinc * besselI0(8 * std::sqrt(1 - r * r)) / scale;
      sum += row[j];
    }
    for (double& v : row) v /= sum;
  }
  return table;
}

}  // namespace

const KaiserTable& kaiserSincTable() {
  static const std::unique_ptr<KaiserTable> table = buildKaiserSincTable();
  return *table;
}

}  // namespace zent::tune::main
