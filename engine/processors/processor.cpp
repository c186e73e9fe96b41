/*
 * Keeps a processor's parameters as parallel vectors of name, raw value and reading rule, and
 * applies the rule when a value is read, not when it is written. The base constructor appends the
 * rows in order, so a row's position is the index that setParameter and read take. A write also
 * raises the changed flag, and the remaining virtuals are neutral answers for classes without
 * meters or state.
 */
#include "engine/processors/processor.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zent::dsp {

int ParameterTable::add(const char* name, size_t length, double defaultValue) {
  const double inf = std::numeric_limits<double>::infinity();
  return add(ParameterSpec{std::string_view(name, length), defaultValue, defaultValue,
                           ParameterKind::Continuous, -inf, inf});
}

int ParameterTable::add(const ParameterSpec& row) {
  const int index = size();
  names.emplace_back(row.name);
  values.push_back(row.initial);
  rules.push_back(Rule{row.fallback, row.kind, row.low, row.high});
  // try_emplace leaves an existing entry alone, so a repeated name keeps its first index.
  indexByName.try_emplace(std::string(row.name), index);
  return index;
}

int ParameterTable::indexOf(const char* name, size_t length) const {
  const auto found = indexByName.find(std::string_view(name, length));
  return found == indexByName.end() ? -1 : found->second;
}

ParameterSpec ParameterTable::row(int index) const {
  const size_t i = static_cast<size_t>(index);
  const Rule& rule = rules[i];
  return ParameterSpec{names[i], values[i], rule.fallback, rule.kind, rule.low, rule.high};
}

double ParameterTable::read(int index) const {
  if (index < 0 || index >= size()) return 0.0;
  const Rule& rule = rules[static_cast<size_t>(index)];
  double x = values[static_cast<size_t>(index)];
  // Replaced before the switch, because a NaN would pass through the final clamp unchanged.
  if (!std::isfinite(x)) x = rule.fallback;
  switch (rule.kind) {
    case ParameterKind::Switch:
      return x > 0.5 ? 1.0 : 0.0;
    case ParameterKind::SwitchFromHalf:
      return x >= 0.5 ? 1.0 : 0.0;
    case ParameterKind::ExactChoice:
      return x == std::floor(x) && x >= rule.low && x <= rule.high ? x : rule.fallback;
    case ParameterKind::ExactTopOrSwitch:
      // With high at 3, 2.4 reads as 2, but 2.5 rounds up to 3 without being exactly 3, so it
      // falls to the switch and reads as 1.
      if (x == rule.high) return x;
      if (std::floor(x + 0.5) == rule.high - 1) return rule.high - 1;
      return x > 0.5 ? 1.0 : 0.0;
    case ParameterKind::NearestIsHigh:
      return std::floor(x + 0.5) == rule.high ? rule.high : rule.low;
    case ParameterKind::Mode:
      x = std::floor(x + 0.5);
      break;
    case ParameterKind::RoundHalfAway:
      // Differs from Mode on negative halves: -1.5 becomes -2 here and -1 there.
      x = std::round(x);
      break;
    case ParameterKind::Continuous:
      break;
  }
  return std::clamp(x, rule.low, rule.high);
}

Processor::Processor(std::span<const ParameterSpec> specs) {
  for (const ParameterSpec& row : specs) table.add(row);
}

Processor::~Processor() = default;

int Processor::parameterIndex(const char* name, size_t length) const {
  return table.indexOf(name, length);
}

void Processor::setParameter(int index, double value) {
  if (index < 0 || index >= table.size()) return;
  table.values[static_cast<size_t>(index)] = value;
  table.changed = true;
}

int Processor::readMeters(double*, int) { return 0; }
size_t Processor::preparedBytes(int, double) const { return kSmallPrepareBytes; }
bool Processor::hasMeters() const { return false; }
bool Processor::carriesState() const { return false; }
void Processor::primeFrom(const Processor&) {}
void Processor::adoptStateFrom(const Processor&) {}

}  // namespace zent::dsp
