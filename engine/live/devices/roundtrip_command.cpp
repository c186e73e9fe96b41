// zent-engine roundtrip [options]: measures one device's round trip with a
// click train and sets it beside the latency the device declares.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/foundations/command_line/command_line.h"
#include "engine/foundations/output/output.h"
#include "engine/live/devices/backend_table.h"
#include "engine/live/devices/command_options.h"
#include "engine/live/devices/device_json.h"
#include "engine/live/devices/devices.h"
#include "engine/live/devices/round_trip.h"

namespace zent::engine {

namespace {

using live::ClickTrainSettings;
using live::DeviceConfig;

constexpr double kQuietestLevel = 0.001;
// The channels are checked against the device once it is listed; this only
// bounds the number.
constexpr int kMostChannel = 4095;

// Filled by readOptions from the table below. The config goes to the device and the settings shape
// the click train; the channel numbers live in settings, and the config's channel counts are
// derived from them once parsing ends.
struct RoundTripOptions {
  std::string backend = "null";
  DeviceConfig config;
  ClickTrainSettings settings;
};

// Decides how readOptions consumes an option: kFlag takes no value, kName accepts any text, kWhole
// and kCounted are checked against lo and hi, kMode allows two words, and kLevel is stored without
// going through apply.
enum OptionKind { kFlag, kName, kWhole, kCounted, kMode, kLevel };

// One row drives both the parsing and the list from roundtripOptionList, so a new option needs
// only a row unless it brings a new kind. A row that takes a value needs either error or what,
// since one of them becomes the message when the value is absent.
struct OptionRow {
  const char* name;
  OptionKind kind;
  int lo;
  int hi;
  const char* error;  // for values that do not pass; null when none can fail
  // What the value is, for a value-taking option given last whose error is
  // null ("<option> takes <what>").
  const char* what;
  // Where a whole number goes (kWhole, kCounted), or what a flag sets.
  void (*apply)(RoundTripOptions& o, const std::string& text, int number);
};

// kCounted values are read with parseIntOption, the other whole numbers
// with parseIntText: both take the whole value text in base 10.
constexpr OptionRow kOptions[] = {
    {"--device", kName, 0, 0, nullptr, "a backend's name", [](RoundTripOptions& o, const std::string& t, int) { o.backend = t; }},
    {"--name", kName, 0, 0, nullptr, "a device's id", [](RoundTripOptions& o, const std::string& t, int) { o.config.deviceId = t; }},
    {"--input-name", kName, 0, 0, nullptr, "a device's id",
     [](RoundTripOptions& o, const std::string& t, int) { o.config.inputDeviceId = t; }},
    {"--mode", kMode, 0, 0, "--mode takes exclusive or shared", nullptr,
     [](RoundTripOptions& o, const std::string& t, int) { o.config.mode = t; }},
    {"--no-fallback", kFlag, 0, 0, nullptr, nullptr, [](RoundTripOptions& o, const std::string&, int) { o.config.fallback = false; }},
    {"--free", kFlag, 0, 0, nullptr, nullptr, [](RoundTripOptions& o, const std::string&, int) { o.config.paced = false; }},
    {"--rate", kWhole, 8000, 768000, "--rate takes a rate in Hz", nullptr,
     [](RoundTripOptions& o, const std::string&, int n) { o.config.rate = n; }},
    {"--block", kWhole, 1, 8192, "--block takes 1 to 8192 frames", nullptr,
     [](RoundTripOptions& o, const std::string&, int n) { o.config.block = n; }},
    {"--loopback", kFlag, 0, 0, nullptr, nullptr, [](RoundTripOptions& o, const std::string&, int) { o.config.loopback = true; }},
    {"--no-realtime", kFlag, 0, 0, nullptr, nullptr,
     [](RoundTripOptions& o, const std::string&, int) { o.config.realtime = false; }},
    {"--periods", kCounted, 1, 16, "--periods takes 1 to 16", nullptr,
     [](RoundTripOptions& o, const std::string&, int n) { o.config.periods = n; }},
    {"--in", kCounted, 0, kMostChannel, "--in takes an input channel from 0", nullptr,
     [](RoundTripOptions& o, const std::string&, int n) { o.settings.inputChannel = n; }},
    {"--out", kCounted, 0, kMostChannel, "--out takes an output channel from 0", nullptr,
     [](RoundTripOptions& o, const std::string&, int n) { o.settings.outputChannel = n; }},
    {"--clicks", kCounted, 1, 100, "--clicks takes 1 to 100", nullptr,
     [](RoundTripOptions& o, const std::string&, int n) { o.settings.clicks = n; }},
    {"--level", kLevel, 0, 0, nullptr, "a level from 0.001 to 1", nullptr},
    {"--test-undeclared-delay", kCounted, 0, 48000, "--test-undeclared-delay takes 0 to 48000 frames", nullptr,
     [](RoundTripOptions& o, const std::string&, int n) { o.config.undeclaredDelay = n; }},
};

// A decimal number filling the text, held within [0.001, 1]; false for
// text that is no number.
bool readLevel(const std::string& text, double& level) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "0.5x" fails the end test. Empty text
  // needs its own test because end would equal the start and pass as 0. NaN has to be caught here
  // since it compares false with both bounds below and would slip through them.
  if (text.empty() || end != text.c_str() + text.size() || std::isnan(value)) return false;
  // Numbers out of range are held at the bounds and not refused: 5 becomes 1 and -2 becomes 0.001.
  level = value < kQuietestLevel ? kQuietestLevel : (value > 1.0 ? 1.0 : value);
  return true;
}

// Parsing starts at 2, after the program and command names, and stops at the first error, leaving
// the options before it applied. When an option is repeated, the later value replaces the earlier
// one.
bool readOptions(int argc, char** argv, RoundTripOptions& options, std::string& error) {
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const OptionRow* row = nullptr;
    for (const OptionRow& candidate : kOptions) {
      if (arg == candidate.name) row = &candidate;
    }
    if (!row) {
      error = unknownOption(arg);
      return false;
    }
    if (row->kind == kFlag) {
      row->apply(options, arg, 0);
      continue;
    }
    // A value-taking option came last. "--rate" answers with its row's error, while "--device",
    // whose error is null, gets a sentence built from what.
    if (i + 1 >= argc) {
      error = row->error ? row->error : takesSentence(arg, row->what);
      return false;
    }
    const std::string value = argv[i + 1];
    int number = 0;
    // Stays true for kName, whose text is not checked here.
    bool taken = true;
    switch (row->kind) {
      case kCounted:
        // Unlike the other cases this one has no ++i: i is handed to parseIntOption, which is left
        // to step over the value.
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
        ++i;
        if (!readLevel(value, options.settings.level)) {
          error = takesSentence(arg, row->what);
          return false;
        }
        // Goes straight to the next argument because the level is already stored and this row's
        // apply is null; reaching the call below would crash.
        continue;
      default:
        ++i;
        break;
    }
    if (!taken) {
      // Every row of a kind that can clear taken (kCounted, kWhole, kMode) must have a non-null
      // error, since a std::string cannot be assigned from a null pointer.
      error = row->error;
      return false;
    }
    row->apply(options, value, number);
  }
  // Checked after the loop so that the order of --device, --loopback and this option on the
  // command line does not matter.
  if (options.config.undeclaredDelay > 0 && (options.backend != "null" || !options.config.loopback)) {
    error = "--test-undeclared-delay is a test option of the null device's --loopback";
    return false;
  }
  // Channels count from 0, so input channel 3 asks for 4 inputs. Outputs never go below 2: channel
  // 0 still opens 2, channel 3 opens 4.
  options.config.inputs = options.settings.inputChannel + 1;
  options.config.outputs = std::max(options.settings.outputChannel + 1, 2);
  return true;
}

// The listed device an id names, or the backend's default one for an empty
// id; null when the listing has none.
const live::DeviceInfo* listedDevice(const std::vector<live::DeviceInfo>& devices, const std::string& id,
                                     bool input) {
  // The first match wins. The pointer refers into the caller's vector, so it is valid only while
  // that vector lives and is unchanged.
  for (const live::DeviceInfo& d : devices)
    if (id.empty() ? (input ? d.defaultInput : d.defaultOutput) : d.id == id) return &d;
  return nullptr;
}

// "--out takes an output channel from 0 to 1: the device has 2".
bool channelOnDevice(const char* option, const char* kind, int channel, int channels, std::string& error) {
  if (channel < channels) return true;
  // With no channels at all the upper bound is left out: "--in takes an input channel from 0: the
  // device has 0".
  error = std::string(option) + " takes " + kind + " channel from 0" +
          (channels > 0 ? " to " + std::to_string(channels - 1) : std::string()) + ": the device has " +
          std::to_string(channels);
  return false;
}

// The click channels against the devices they name, when the backend lists
// them; a device it does not list is left to the open's own sentence.
bool channelsOnDevices(const RoundTripOptions& o, std::string& error) {
  std::string listing;
  // The listing's own error text is not passed on. An empty list finds neither device, and the
  // check then passes.
  const std::vector<live::DeviceInfo> devices = live::listDevices(o.backend, listing);
  const live::DeviceInfo* out = listedDevice(devices, o.config.deviceId, false);
  // Without --input-name the --name device serves both directions; with neither, each direction
  // falls back to its own default.
  const std::string& inputId = o.config.inputDeviceId.empty() ? o.config.deviceId : o.config.inputDeviceId;
  const live::DeviceInfo* in = listedDevice(devices, inputId, true);
  // The output is checked first, so its message is the one reported when both channels are out of
  // range.
  if (out && !channelOnDevice("--out", "an output", o.settings.outputChannel, out->outputs, error)) return false;
  return !in || channelOnDevice("--in", "an input", o.settings.inputChannel, in->inputs, error);
}

std::string resultLine(const live::RoundTripResult& r, const live::DeviceDescription& after,
                       const live::DeviceDescription& before, uint64_t xruns) {
  // The differences are measured minus declared, so a positive one is delay the device does not
  // own up to: 500 measured against 480 declared gives 20.
  const int declared = after.inputLatency + after.outputLatency;
  const int declaredBefore = before.inputLatency + before.outputLatency;
  const char* heard = r.heard ? "true" : "false";
  // Holds only numbers and fixed text. Parts of open length, such as the device's JSON and the
  // lags, are appended as strings because snprintf would cut them off at the buffer's end.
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
  // The line still carries every measured field when too few clicks were heard; "ok" is then false
  // and this hint is added.
  if (!r.heard) line += ",\"error\":\"no click came back: is the output wired to the input (a loopback)?\"";
  return line + "}";
}

}  // namespace

std::vector<live::OptionInfo> roundtripOptionList() {
  std::vector<live::OptionInfo> list;
  for (const OptionRow& row : kOptions)
    list.push_back({row.name, row.kind != kFlag, row.error ? row.error : row.what ? takesSentence(row.name, row.what) : ""});
  return list;
}

// Prints exactly one line on each path. Options and channels are checked before a device is opened
// for the run, and the channel check is skipped when parsing fails, so error keeps the first
// cause.
int roundtripCommand(int argc, char** argv) {
  RoundTripOptions options;
  std::string error;
  if (!readOptions(argc, argv, options, error) || !channelsOnDevices(options, error)) {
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
  // A run that completes without enough clicks prints its full result yet exits with 1, so a
  // script can rely on the exit code alone.
  return result.heard ? 0 : 1;
}

}  // namespace zent::engine
