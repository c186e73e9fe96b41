// The live command's command line: the options, the checks made after them
// and the test fault text. The main thread, before a session exists.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/live/devices/command_options.h"
#include "engine/live/session/session_options.h"

namespace zent::engine::live {

// Everything the command line asked for. `session` holds what the session
// is started with; the rest stays with the command.
struct LiveArguments {
  SessionOptions session;
  std::string graphPath;
  int32_t synthetic = -1;  // track count, -1 none
  int32_t rate = 0;        // 0: the graph's
  int32_t precision = 0;   // 0: the graph's
  std::vector<std::pair<int32_t, int32_t>> live;  // (track, input); input -1 when not given
  int32_t monitor = 0;     // output flags at start
  double seconds = 0.0;    // not above 0: no limit
  bool loop = false;       // --loop given
  std::string capturePath;
  double historySeconds = 0.0;
  int32_t historyInputs = -1;
  double recordRing = 4.0;
  int32_t recordWaitPiece = 0;  // 0: no wait hook
  int32_t recordWaitMs = 0;
  std::string fault;  // the --fault text as given
  // The test faults the command carries out itself.
  bool startCrash = false;
  int32_t exitMs = -1;
  int32_t exitPlayedMs = -1;
  int32_t hangMs = -1;
};

// Reads argv[first] onwards into `out` (default-constructed by the caller)
// and runs the checks that follow the options, the fault text's included.
// False with the one sentence to print.
bool parseLiveArguments(int argc, char** argv, int first, LiveArguments& out, std::string& error);

// The options in the order they are tried.
std::vector<OptionInfo> liveOptionList();

// Applies a --fault text (non-empty) to `out`: device faults to
// out.session.faults, the command's own to the fields above. False when the
// text names no fault or an argument is wrong.
bool parseFault(const std::string& text, LiveArguments& out);

}  // namespace zent::engine::live
