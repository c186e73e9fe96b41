// zent-engine devices [--backend <name>] [--no-probe]
// zent-engine devices --restore-rate <id> --backend <name> --session-rate <hz> --before <hz>

#include <string>

#include "engine/foundations/command_line/command_line.h"
#include "engine/foundations/output/output.h"
#include "engine/live/devices/backend_table.h"
#include "engine/live/devices/command_options.h"
#include "engine/live/devices/device_json.h"
#include "engine/live/devices/devices.h"
#include "shared/json/json_write.h"
#include "shared/realtime/realtime_scope.h"

namespace zent::engine {

namespace {

// Both --session-rate and --before are parsed against these bounds, so a rate outside them ends
// the command in readOptions, before either mode runs.
constexpr int kLowestRate = 8000;
constexpr int kHighestRate = 768000;

// One set of options serves both modes, and restore picks between them. For a listing, backend is
// a filter and empty means every backend; for a restore it is required. The two has flags record
// that a rate was given and parsed, so restoreRate need not read a meaning into a rate of 0.
struct DevicesOptions {
  std::string backend;
  bool probe = true;
  bool restore = false;
  std::string deviceId;
  int sessionRate = 0;
  int before = 0;
  bool hasSessionRate = false;
  bool hasBefore = false;
};

// The value each option takes, as its missing-value sentence gives it.
const char* valueOf(const std::string& option) {
  if (option == "--backend") return "a backend's name";
  if (option == "--restore-rate") return "a device's id";
  if (option == "--session-rate" || option == "--before") return "a rate in Hz";
  // Null tells readOptions that the option is unknown. --no-probe never gets here, since it takes
  // no value and is handled first.
  return nullptr;
}

// Reading starts at 2, past the program's name and the sub-command. It stops at the first bad
// option with its sentence in error. An option given twice keeps its last value.
bool readOptions(int argc, char** argv, DevicesOptions& options, std::string& error) {
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-probe") {
      options.probe = false;
      continue;
    }
    const char* what = valueOf(arg);
    if (!what) {
      error = unknownOption(arg);
      return false;
    }
    std::string value;
    if (!optionValue(argc, argv, i, what, value, error)) return false;
    if (arg == "--backend") {
      options.backend = value;
    } else if (arg == "--restore-rate") {
      options.restore = true;
      options.deviceId = value;
    } else if (arg == "--session-rate") {
      if (!live::parseIntText(value, kLowestRate, kHighestRate, options.sessionRate)) {
        error = takesSentence(arg, what);
        return false;
      }
      options.hasSessionRate = true;
    } else {
      // Only --before reaches this branch: valueOf has turned away unknown options and the
      // branches above take the other three. An option added to valueOf needs its own branch, or
      // it would be read as --before.
      if (!live::parseIntText(value, kLowestRate, kHighestRate, options.before)) {
        error = takesSentence(arg, what);
        return false;
      }
      options.hasBefore = true;
    }
  }
  return true;
}

// Needs all three companions of --restore-rate and checks them before calling the backend. An
// empty backend name counts as missing.
int restoreRate(const DevicesOptions& options) {
  if (options.backend.empty() || !options.hasSessionRate || !options.hasBefore) {
    printLine(failureLine("--restore-rate <id> takes --backend, --session-rate and --before"));
    return 1;
  }
  live::RateRestore result;
  std::string error;
  if (!live::restoreDeviceRate(options.backend, options.deviceId, options.sessionRate, options.before, result,
                               error)) {
    printLine(failureLine(error));
    return 1;
  }
  // ok says that the call went through, restored what came of it. A result with restored false
  // therefore still exits with 0 and carries its reason in why.
  printLine(std::string("{\"ok\":true,\"restored\":") + (result.restored ? "true" : "false") +
            ",\"rate\":" + std::to_string(result.rate) + ",\"why\":" + jsonQuote(result.why) + "}");
  return 0;
}

std::string backendJson(const live::BackendInfo& backend, bool probe) {
  std::string text = "{\"name\":" + jsonQuote(backend.name) + ",\"available\":" +
                     (backend.available ? "true" : "false");
  if (!backend.available) text += ",\"why\":" + jsonQuote(backend.why);
  // Without a probe the devices key is left out altogether, so a reader can tell "not asked" from
  // an empty list.
  if (backend.available && probe) {
    std::string error;
    const std::vector<live::DeviceInfo> devices = live::listDevices(backend.name, error);
    text += ",\"devices\":[";
    for (size_t i = 0; i < devices.size(); ++i) {
      if (i > 0) text += ',';
      text += live::deviceInfoJson(devices[i]);
    }
    text += "]";
    // A listing error stands beside the devices of its own backend; the other backends are still
    // listed and the command still succeeds.
    if (!error.empty()) text += ",\"error\":" + jsonQuote(error);
  }
  return text + "}";
}

int listAll(const DevicesOptions& options) {
  std::string backends;
  // Without a filter there is no name to miss, so this starts true and an empty backend table
  // still prints a valid, empty list.
  bool named = options.backend.empty();
  for (const live::BackendInfo& backend : live::listBackends()) {
    if (!options.backend.empty() && backend.name != options.backend) continue;
    named = true;
    // The text so far serves as the test for the first entry, which works because backendJson
    // returns at least a pair of braces.
    if (!backends.empty()) backends += ',';
    backends += backendJson(backend, options.probe);
  }
  if (!named) {
    // The backend table's own sentence for a name that is no backend.
    std::string error;
    live::listDevices(options.backend, error);
    printLine(failureLine(error));
    return 1;
  }
  printLine("{\"ok\":true,\"backends\":[" + backends + "],\"cores\":" +
            std::to_string(live::performanceCoreCount()) + "}");
  return 0;
}

}  // namespace

int devicesCommand(int argc, char** argv) {
  DevicesOptions options;
  std::string error;
  if (!readOptions(argc, argv, options, error)) {
    printLine(failureLine(error));
    return 1;
  }
  // --restore-rate wins over listing wherever it stands among the arguments; --no-probe then has
  // no effect.
  return options.restore ? restoreRate(options) : listAll(options);
}

}  // namespace zent::engine
