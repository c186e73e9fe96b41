// The processors: an index of every key, and each key's parameter table.
#include <cmath>
#include <memory>
#include <vector>

#include "engine/registry/registry.h"
#include "scripts/reference/markdown.h"
#include "scripts/reference/parameter_rows.h"
#include "scripts/reference/tables.h"

namespace zent::reference {

namespace {

using dsp::ParameterKind;
using dsp::ParameterSpec;

constexpr int kBlock = 128;  // the engines' block
// latencyText lists its figures in this order, and both the index heading and printProcessor's
// sentence name the rates in the same order, so a change here must be made in those texts too.
constexpr double kRates[] = {44100, 48000, 96000};

// Not finite, or of magnitude 1e300 and up, counts as no limit, so a bound set near the largest
// double prints as open instead of as a huge number.
bool unbounded(double x) { return !std::isfinite(x) || std::fabs(x) >= 1e300; }

// "any", "from 1", "up to 0", "1 to 100".
std::string spanText(double low, double high) {
  // The test for both ends comes first; otherwise a span open on both sides would print its
  // unbounded low after "from".
  if (unbounded(low) && unbounded(high)) return "any";
  if (unbounded(high)) return "from " + number(low);
  if (unbounded(low)) return "up to " + number(high);
  return number(low) + " to " + number(high);
}

// A whole-number reading: "whole, 0 to 5 (rounded)", "whole (rounded)".
std::string wholeText(const ParameterSpec& parameter, const std::string& rounding) {
  const std::string span = spanText(parameter.low, parameter.high);
  // Compares with the exact word spanText returns for an open span, so the two must change
  // together.
  return span == "any" ? "whole (" + rounding + ")" : "whole, " + span + " (" + rounding + ")";
}

// Each reading rule gets its own wording. Continuous leaves the switch and falls to the plain span
// at the end.
std::string rangeText(const ParameterSpec& parameter) {
  const std::string low = number(parameter.low);
  const std::string high = number(parameter.high);
  switch (parameter.kind) {
    case ParameterKind::Switch:
      return "off or on (on above 0.5)";
    case ParameterKind::SwitchFromHalf:
      return "off or on (on from 0.5)";
    case ParameterKind::Mode:
      return wholeText(parameter, "rounded");
    case ParameterKind::RoundHalfAway:
      return wholeText(parameter, "rounded half away from 0");
    case ParameterKind::ExactChoice:
      return "whole, " + low + " to " + high + " (any other value reads as " + number(parameter.fallback) + ")";
    case ParameterKind::NearestIsHigh:
      // With low 1 and high 2 this gives "1 or 2 (2 when it rounds to 2)".
      return low + " or " + high + " (" + high + " when it rounds to " + high + ")";
    case ParameterKind::ExactTopOrSwitch:
      // The value below the top is derived from high: with high 3 the text offers 0 or 1, then 2
      // when it rounds to it, then 3 exactly. The low bound is not used.
      return "0 or 1 (on above 0.5), " + number(parameter.high - 1) + " (when it rounds to it) or " + high +
             " (exactly)";
    case ParameterKind::Continuous:
      break;
  }
  return spanText(parameter.low, parameter.high);
}

// The value a fresh processor reads: the stored default under its rule, or
// for an unset row what unset reads as.
std::string defaultText(const dsp::ParameterTable& table, int index) {
  const ParameterSpec parameter = table.row(index);
  // Read through the table rather than taken from parameter.initial, so the text shows the value
  // after the row's rule has been applied.
  const std::string read = number(table.read(index));
  if (!std::isfinite(parameter.initial)) return "unset (reads as " + read + ")";
  if (parameter.fallback == parameter.initial) return read;
  // A value that is not finite reads as the fallback, which differs here.
  dsp::ParameterTable probe;
  // A one-row table with the same rule, bounds and fallback but NaN as its stored default, so
  // read(0) shows what a value that is not finite becomes under this row.
  probe.add(ParameterSpec{parameter.name, std::nan(""), parameter.fallback, parameter.kind, parameter.low, parameter.high});
  return read + " (not finite: " + number(probe.read(0)) + ")";
}

// printProcessor tests the result for null to reject an unknown key; latencyAt uses it directly,
// so its key must already be known to exist.
std::unique_ptr<dsp::Processor> make(const std::string& key) {
  return dsp::createProcessor(key.data(), key.size());
}

// Samples of latency at the defaults, prepared for the engines' block.
int latencyAt(const std::string& key, double rate) {
  // A new processor for each rate keeps one measurement from affecting the next. prepare comes
  // before latency because the figure can depend on the rate.
  std::unique_ptr<dsp::Processor> processor = make(key);
  processor->prepare(kBlock, rate);
  return processor->latency();
}

// "0", or "112, 120, 216" when the rate changes it (at 44.1, 48, 96 kHz).
std::string latencyText(const std::string& key) {
  std::vector<int> samples;
  for (double rate : kRates) samples.push_back(latencyAt(key, rate));
  bool same = true;
  // Compares each figure with the first, so 64, 64, 64 prints as a single "64".
  for (int s : samples) same = same && s == samples[0];
  if (same) return std::to_string(samples[0]);
  std::string text;
  for (size_t i = 0; i < samples.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(samples[i]);
  return text;
}

}  // namespace

bool printProcessorIndex(std::span<const std::string>, std::string& out, std::string&) {
  header(out, {"Key", "Parameters", "Latency in samples (at 44.1, 48, 96 kHz)", "Meters"});
  for (std::string_view name : dsp::processorNames()) {
    // Copied into a string because make and the link text below need one, not a view.
    const std::string key(name);
    const std::unique_ptr<dsp::Processor> processor = make(key);
    // The link target is "#" plus the bare key, so the docs need an anchor spelled exactly like
    // the key.
    row(out, {"[" + code(key) + "](#" + key + ")", std::to_string(processor->parameters().size()),
              latencyText(key), processor->hasMeters() ? "yes" : "no"});
  }
  return true;
}

bool printProcessor(std::span<const std::string> args, std::string& out, std::string& error) {
  // Indexed without a test: the KEY word in the table's entry obliges the caller to pass one
  // argument.
  const std::string& key = args[0];
  const std::unique_ptr<dsp::Processor> processor = make(key);
  if (!processor) {
    error = key + " is not a processor of this engine";
    return false;
  }
  const dsp::ParameterTable& table = processor->parameters();
  std::vector<ParameterRow> rows;
  for (int i = 0; i < table.size(); ++i) {
    const ParameterSpec parameter = table.row(i);
    // The name and these two cells cover the first three of the five headings below; Unit and Sets
    // are left to printNotedRows.
    rows.push_back(ParameterRow{std::string(parameter.name), {defaultText(table, i), rangeText(parameter)}});
  }
  out += "Latency at the defaults, in samples at 44.1, 48 and 96 kHz: " + latencyText(key) + ".\n\n";
  return printNotedRows(key, rows, {"Parameter", "Default", "Range", "Unit", "Sets"}, out, error);
}

}  // namespace zent::reference
