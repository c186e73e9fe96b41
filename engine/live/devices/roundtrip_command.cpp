// zent-engine roundtrip [options]: measures one device's round trip with a
// click train and sets it beside the latency the device declares.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/foundations/output/output.h"
#include "engine/live/devices/command_options.h"
#include "engine/live/devices/device_json.h"
#include "engine/live/devices/devices.h"
#include "engine/live/devices/round_trip.h"

namespace zent::engine {

namespace {

using live::ClickTrainSettings;
using live::DeviceConfig;

constexpr double kQuietestLevel = 0.001;

struct RoundTripOptions {
  std::string backend = "null";
  DeviceConfig config;
  ClickTrainSettings settings;
};

enum OptionKind { kFlag, kName, kWhole, kCounted, kMode, kLevel };

struct OptionRow {
  const char* name;
  OptionKind kind;
  int lo;
  int hi;
  const char* error;  // for values that do not pass; null when none can fail
  // Where a whole number goes (kWhole, kCounted), or what a flag sets.
  void (*apply)(RoundTripOptions& o, const std::string& text, int number);
};

// kCounted values are read with parseIntOption, the other whole numbers
// with parseIntText: both take the whole value text in base 10.
constexpr OptionRow kOptions[] = {
    {"--device", kName, 0, 0, nullptr, [](RoundTripOptions& o, const std::string& t, int) { o.backend = t; }},
    {"--name", kName, 0, 0, nullptr, [](RoundTripOptions& o, const std::string& t, int) { o.config.deviceId = t; }},
    {"--input-name", kName, 0, 0, nullptr,
     [](RoundTripOptions& o, const std::string& t, int) { o.config.inputDeviceId = t; }},
    {"--mode", kMode, 0, 0, "--mode takes exclusive or shared",
     [](RoundTripOptions& o, const std::string& t, int) { o.config.mode = t; }},
    {"--no-fallback", kFlag, 0, 0, nullptr, [](RoundTripOptions& o, const std::string&, int) { o.config.fallback = false; }},
    {"--free", kFlag, 0, 0, nullptr, [](RoundTripOptions& o, const std::string&, int) { o.config.paced = false; }},
    {"--rate", kWhole, 8000, 768000, "--rate takes a rate in Hz",
     [](RoundTripOptions& o, const std::string&, int n) { o.config.rate = n; }},
    {"--block", kWhole, 1, 8192, "--block takes 1 to 8192 frames",
     [](RoundTripOptions& o, const std::string&, int n) { o.config.block = n; }},
    {"--loopback", kFlag, 0, 0, nullptr, [](RoundTripOptions& o, const std::string&, int) { o.config.loopback = true; }},
    {"--no-realtime", kFlag, 0, 0, nullptr,
     [](RoundTripOptions& o, const std::string&, int) { o.config.realtime = false; }},
    {"--periods", kCounted, 1, 16, "--periods takes 1 to 16",
     [](RoundTripOptions& o, const std::string&, int n) { o.config.periods = n; }},
    {"--in", kCounted, 0, 63, "--in takes an input channel from 0",
     [](RoundTripOptions& o, const std::string&, int n) { o.settings.inputChannel = n; }},
    {"--out", kCounted, 0, 63, "--out takes an output channel from 0",
     [](RoundTripOptions& o, const std::string&, int n) { o.settings.outputChannel = n; }},
    {"--clicks", kCounted, 1, 100, "--clicks takes 1 to 100",
     [](RoundTripOptions& o, const std::string&, int n) { o.settings.clicks = n; }},
    {"--level", kLevel, 0, 0, nullptr, nullptr},
    {"--test-undeclared-delay", kCounted, 0, 48000, "--test-undeclared-delay takes 0 to 48000 frames",
     [](RoundTripOptions& o, const std::string&, int n) { o.config.undeclaredDelay = n; }},
};

// The longest leading decimal number of the text (0 when there is none),
// kept within [0.001, 1]; a value that is not a number plays at 0.001.
double readLevel(const std::string& text) {
  const double value = std::strtod(text.c_str(), nullptr);
  if (std::isnan(value) || value < kQuietestLevel) return kQuietestLevel;
  return value > 1.0 ? 1.0 : value;
}

bool readOptions(int argc, char** argv, RoundTripOptions& options, std::string& error) {
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const OptionRow* row = nullptr;
    for (const OptionRow& candidate : kOptions) {
      if (arg == candidate.name) row = &candidate;
    }
    if (!row) {
      error = "unknown option " + arg;
      return false;
    }
    if (row->kind == kFlag) {
      row->apply(options, arg, 0);
      continue;
    }
    // A value-taking option given last reads the empty text.
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    int number = 0;
    bool taken = true;
    switch (row->kind) {
      case kCounted:
        taken = live::parseIntOption(i, value, row->lo, row->hi, number);
        break;
      case kWhole:
        taken = live::parseIntText(value, row->lo, row->hi, number);
        ++i;
        break;
      case kMode:
        taken = value == "exclusive" || value == "shared";
        ++i;
        break;
      case kLevel:
        options.settings.level = readLevel(value);
        ++i;
        continue;
      default:
        ++i;
        break;
    }
    if (!taken) {
      error = row->error;
      return false;
    }
    row->apply(options, value, number);
  }
  if (options.config.undeclaredDelay > 0 && (options.backend != "null" || !options.config.loopback)) {
    error = "--test-undeclared-delay is a test option of the null device's --loopback";
    return false;
  }
  options.config.inputs = options.settings.inputChannel + 1;
  options.config.outputs = std::max(options.settings.outputChannel + 1, 2);
  return true;
}

std::string resultLine(const live::RoundTripResult& r, const live::DeviceDescription& after,
                       const live::DeviceDescription& before, uint64_t xruns) {
  const int declared = after.inputLatency + after.outputLatency;
  const int declaredBefore = before.inputLatency + before.outputLatency;
  const char* heard = r.heard ? "true" : "false";
  char numbers[512];
  std::snprintf(numbers, sizeof numbers,
                ",\"heard\":%s,\"clicks\":%d,\"heardClicks\":%d,\"measured\":%d,\"measuredExact\":%.2f,"
                "\"declared\":%d,\"difference\":%d,\"declaredBefore\":%d,\"differenceBefore\":%d,"
                "\"inputLatencyBefore\":%d,\"outputLatencyBefore\":%d,\"spread\":%d,\"inverted\":%s,"
                "\"correlation\":%.3f,\"lags\":",
                heard, r.clicks, r.heardClicks, r.measured, r.measuredExact, declared, r.measured - declared,
                declaredBefore, r.measured - declaredBefore, before.inputLatency, before.outputLatency, r.spread,
                r.inverted ? "true" : "false", r.correlation);
  std::string line = std::string("{\"ok\":") + heard + ",\"event\":\"roundtrip\",\"device\":" +
                     live::openDeviceJson(after) + numbers + live::jsonIntArray(r.lags) +
                     ",\"xruns\":" + std::to_string(xruns);
  if (!r.heard) line += ",\"error\":\"no click came back: is the output wired to the input (a loopback)?\"";
  return line + "}";
}

}  // namespace

std::vector<live::OptionInfo> roundtripOptionList() {
  std::vector<live::OptionInfo> list;
  for (const OptionRow& row : kOptions) list.push_back({row.name, row.kind != kFlag, row.error});
  return list;
}

int roundtripCommand(int argc, char** argv) {
  RoundTripOptions options;
  std::string error;
  if (!readOptions(argc, argv, options, error)) {
    printLine(failureLine(error));
    return 1;
  }
  live::RoundTripResult result;
  live::DeviceDescription after;
  live::DeviceDescription before;
  uint64_t xruns = 0;
  if (!live::measureRoundTrip(options.backend, options.config, options.settings, result, after, xruns, error,
                              &before)) {
    printLine(failureLine(error));
    return 1;
  }
  printLine(resultLine(result, after, before, xruns));
  return result.heard ? 0 : 1;
}

}  // namespace zent::engine
