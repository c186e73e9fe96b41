/*
 * Turns the words of the live sub-command into a LiveArguments, or into one error sentence.
 * parseLiveArguments finds each word in the kOptions table and calls that row's apply, which
 * checks the value and writes it straight into the arguments. Checks that involve several options
 * wait for checkArguments after the last word, so they do not depend on the order of the options;
 * the text of --fault is kept until then and read by parseFault. Defaults that depend on what was
 * given are settled last. A failure stops at once and leaves the arguments partly filled, so they
 * are usable only after a true return.
 */
#include "engine/live/session/live_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "engine/foundations/command_line/command_line.h"
#include "engine/live/devices/command_options.h"
#include "engine/live/engine/trace_ring.h"
#include "engine/live/engine/transport.h"
#include "shared/realtime/realtime_scope.h"

namespace zent::engine::live {

namespace {

// Stands for every text parseFault refuses, so a kind added there belongs in this sentence as
// well.
constexpr const char* kFaultError =
    "--fault takes start, start-missing, start-busy, start-block:<frames>, start-crash, input-denied, exit:<ms>, "
    "exit-played:<ms>, hang:<ms>, stall:<ms>, lose:<ms>, rate:<ms>:<hz>, default:<ms> or clock:<hz>";
// One hour; the upper bound of each <ms> argument parseFault reads.
constexpr int kLongestFaultMs = 3600000;

// A whole 64-bit number filling the text (base 10).
bool parseInt64Text(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an ERANGE left by an earlier call would
  // refuse a good number.
  errno = 0;
  const long long number = std::strtoll(text.c_str(), &end, 10);
  // Refuses text without digits, text with a rest such as "12x", and numbers that strtoll clamped
  // to the 64-bit limits. Leading white space passes, because strtoll skips it.
  if (end == text.c_str() || end != text.c_str() + text.size() || errno == ERANGE) return false;
  out = number;
  return true;
}

// Decimal values go through atof: text that is no number reads as 0, NaN
// fails every range.
bool decimalIn(const std::string& text, double lo, double hi, bool loOpen, double& out) {
  const double value = std::atof(text.c_str());
  // loOpen shuts out the lower bound itself. --capture-seconds uses it with 0 to 600: 0.5 passes,
  // 0 fails, and text that is no number fails too because it reads as 0.
  if (std::isnan(value) || value > hi || value < lo || (loOpen && value == lo)) return false;
  out = value;
  return true;
}

// A decimal number filling the text (strtod's syntax, NaN refused).
bool decimalText(const std::string& text, double& out) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // No range applies here: 0 and negative numbers pass, and runSession sets a time limit only for
  // --seconds above 0.
  if (text.empty() || end != text.c_str() + text.size() || std::isnan(value)) return false;
  out = value;
  return true;
}

// "a:b" into its two parts; false without a colon.
bool splitAtColon(const std::string& text, std::string& head, std::string& tail) {
  // Splits at the first colon only, so "rate:500:44100" gives "rate" and "500:44100", which can be
  // split again. Without a colon head and tail stay untouched; readLive and parseFault rely on
  // this and fill head with the whole text beforehand. head must not be the same string as text,
  // since it is written before tail is cut from text.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  head = text.substr(0, colon);
  tail = text.substr(colon + 1);
  return true;
}

// "3:1" adds track 3 with input 1, "3" adds track 3 with input -1. Each --live appends, so the
// option can be given for several tracks. Whether the track exists is known only once the graph is
// loaded; prepareGraph checks that.
bool readLive(const std::string& value, LiveArguments& a) {
  std::string track = value;
  std::string input;
  const bool withInput = splitAtColon(value, track, input);
  int t = 0;
  int i = -1;
  if (!parseIntText(track, 0, 1048576, t)) return false;
  if (withInput && !parseIntText(input, 0, 63, i)) return false;
  a.live.emplace_back(t, i);
  return true;
}

bool readLoop(const std::string& value, LiveArguments& a) {
  std::string start;
  std::string end;
  int64_t s = 0;
  int64_t e = 0;
  if (!splitAtColon(value, start, end) || !parseInt64Text(start, s) || !parseInt64Text(end, e)) return false;
  // end - start cannot overflow once end >= start >= 0.
  if (s < 0 || e < s || e - s < a.session.block || e > kLatestCommandFrame) return false;
  // Reached only when the whole value has passed, so a refused loop leaves the transport as it
  // was. parseLiveArguments derives transport.looping from this mark at its end.
  a.loop = true;
  a.session.transport.loopStart = s;
  a.session.transport.loopEnd = e;
  return true;
}

// "4:250" makes the recorder's piece hook sleep 250 ms on its fourth call. Pieces count from 1,
// because startRecorder installs the hook only for a piece above 0.
bool readRecordWait(const std::string& value, LiveArguments& a) {
  std::string piece;
  std::string ms;
  return splitAtColon(value, piece, ms) && parseIntText(piece, 1, 1048576, a.recordWaitPiece) &&
         parseIntText(ms, 0, 60000, a.recordWaitMs);
}

// kValue makes the parser consume the following word; the apply of a kFlag row gets an empty
// string.
enum Kind { kFlag, kValue };

// A kValue row sets either error or what, since its refusal sentence is built from one of them.
// Flags set neither, and their apply returns true. apply is a plain function pointer, so a lambda
// in the table cannot capture anything.
struct OptionRow {
  const char* name;
  Kind kind;
  const char* error;  // null when every value is taken
  // What the value is, for a value-taking option given last whose error is
  // null ("<option> takes <what>").
  const char* what;
  // Takes the value (or, for a flag, sets what it sets); false when the
  // value does not pass.
  bool (*apply)(const std::string& value, LiveArguments& a);
};

bool whole(const std::string& v, int lo, int hi, int32_t& out) { return parseIntText(v, lo, hi, out); }

// Compares whole words, case included. --precision asks this before whole(), whose range alone
// would let 33 to 63 through.
bool oneOf(const std::string& v, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (v == word) return true;
  }
  return false;
}

// The one list behind both the parser and liveOptionList. In the short rows "a.x = v, true"
// assigns and then yields true through the comma operator, so the value is taken unchecked at this
// point. A repeated option such as --rate overwrites its earlier value, while --live adds to a
// list.
const OptionRow kOptions[] = {
    {"--name", kValue, nullptr, "a device's id", [](const std::string& v, LiveArguments& a) { return a.session.deviceName = v, true; }},
    {"--mode", kValue, "--mode takes exclusive or shared", nullptr,
     [](const std::string& v, LiveArguments& a) {
       // Stored before it is tested; a refused word ends the parse and liveCommand returns, so the
       // stored text is not used.
       a.session.mode = v;
       return oneOf(v, {"exclusive", "shared"});
     }},
    {"--rate", kValue, "--rate takes a rate in Hz", nullptr,
     [](const std::string& v, LiveArguments& a) { return whole(v, 8000, 768000, a.rate); }},
    {"--graph", kValue, nullptr, "a graph file", [](const std::string& v, LiveArguments& a) { return a.graphPath = v, true; }},
    {"--synthetic", kValue, "--synthetic takes a track count", nullptr,
     [](const std::string& v, LiveArguments& a) { return whole(v, 1, 4096, a.synthetic); }},
    {"--block", kValue, "--block takes 1 to 8192 frames", nullptr,
     [](const std::string& v, LiveArguments& a) { return whole(v, 1, 8192, a.session.block); }},
    {"--device", kValue, nullptr, "a backend's name", [](const std::string& v, LiveArguments& a) { return a.session.backend = v, true; }},
    {"--input-name", kValue, nullptr, "a device's id",
     [](const std::string& v, LiveArguments& a) { return a.session.inputDeviceName = v, true; }},
    {"--no-fallback", kFlag, nullptr, nullptr, [](const std::string&, LiveArguments& a) { return a.session.fallback = false, true; }},
    {"--threads", kValue, "--threads takes 1 to 64", nullptr,
     [](const std::string& v, LiveArguments& a) { return whole(v, 1, 64, a.session.threads); }},
    {"--ahead", kValue, "--ahead takes 0 to 64 blocks", nullptr,
     [](const std::string& v, LiveArguments& a) { return whole(v, 0, 64, a.session.ahead); }},
    {"--cut", kValue, "--cut takes off, measured or always", nullptr,
     [](const std::string& v, LiveArguments& a) { return parseCutMode(v, a.session.cut); }},
    {"--precision", kValue, "--precision takes 32 or 64", nullptr,
     [](const std::string& v, LiveArguments& a) { return oneOf(v, {"32", "64"}) && whole(v, 32, 64, a.precision); }},
    {"--inputs", kValue, "--inputs takes 0 to 64 channels", nullptr,
     [](const std::string& v, LiveArguments& a) { return whole(v, 0, 64, a.session.inputs); }},
    {"--outputs", kValue, "--outputs takes 2 to 64 channels", nullptr,
     [](const std::string& v, LiveArguments& a) { return whole(v, 2, 64, a.session.outputs); }},
    {"--history", kValue, "--history takes 0 to 600 seconds", nullptr,
     [](const std::string& v, LiveArguments& a) { return decimalIn(v, 0.0, 600.0, false, a.historySeconds); }},
    {"--history-inputs", kValue, "--history-inputs takes 0 to 64 inputs, at most --inputs", nullptr,
     [](const std::string& v, LiveArguments& a) { return whole(v, 0, 64, a.historyInputs); }},
    {"--test-undeclared-delay", kValue, "--test-undeclared-delay takes 0 to 48000 frames", nullptr,
     [](const std::string& v, LiveArguments& a) { return whole(v, 0, 48000, a.session.undeclaredDelay); }},
    {"--monitor", kValue,
     "--monitor takes 0 to 63 (1 mute, 2 dim, 4 mono, 8 fold to stereo, 16 headphones, 32 headphones dry)", nullptr,
     [](const std::string& v, LiveArguments& a) { return whole(v, 0, 63, a.monitor); }},
    {"--live", kValue, "--live takes <track> or <track>:<input>", nullptr, readLive},
    {"--telemetry", kValue, nullptr, "a file",
     [](const std::string& v, LiveArguments& a) { return a.session.telemetryPath = v, true; }},
    {"--trace", kValue, nullptr, "a file", [](const std::string& v, LiveArguments& a) { return a.session.tracePath = v, true; }},
    {"--midi-out", kValue, "--midi-out takes system, test or none", nullptr,
     [](const std::string& v, LiveArguments& a) {
       a.session.midiOut = v;
       return oneOf(v, {"system", "test", "none"});
     }},
    {"--trace-level", kValue, "--trace-level takes off, error, warn, info or debug", nullptr,
     [](const std::string& v, LiveArguments& a) { return parseTraceLevel(v, a.session.traceLevel); }},
    {"--seconds", kValue, nullptr, "a number of seconds",
     [](const std::string& v, LiveArguments& a) { return decimalText(v, a.seconds); }},
    {"--at", kValue, "--at takes a frame", nullptr,
     [](const std::string& v, LiveArguments& a) {
       // A reference to the very field the next line fills: the && runs the parse first, so the
       // range tests see the new value.
       const int64_t& at = a.session.transport.anchorFrame;
       return parseInt64Text(v, a.session.transport.anchorFrame) && at >= 0 && at <= kLatestCommandFrame;
     }},
    {"--loop", kValue, "--loop takes <start>:<end>, at least a block long", nullptr, readLoop},
    {"--capture", kValue, nullptr, "a WAV file", [](const std::string& v, LiveArguments& a) { return a.capturePath = v, true; }},
    {"--capture-seconds", kValue, "--capture-seconds takes up to 600 s", nullptr,
     [](const std::string& v, LiveArguments& a) { return decimalIn(v, 0.0, 600.0, true, a.session.captureSeconds); }},
    {"--capture-channels", kValue, "--capture-channels takes 2 to 16 channels", nullptr,
     [](const std::string& v, LiveArguments& a) { return whole(v, 2, 16, a.session.captureChannels); }},
    {"--fault", kValue, nullptr, "a fault", [](const std::string& v, LiveArguments& a) { return a.fault = v, true; }},
    {"--record-ring", kValue, "--record-ring takes 0.05 to 60 seconds", nullptr,
     [](const std::string& v, LiveArguments& a) { return decimalIn(v, 0.05, 60.0, false, a.recordRing); }},
    {"--record-wait", kValue, "--record-wait takes <piece>:<ms>", nullptr, readRecordWait},
    {"--play", kFlag, nullptr, nullptr, [](const std::string&, LiveArguments& a) { return a.session.transport.playing = 1, true; }},
    {"--no-skip", kFlag, nullptr, nullptr, [](const std::string&, LiveArguments& a) { return a.session.skipLate = false, true; }},
    {"--no-realtime", kFlag, nullptr, nullptr,
     [](const std::string&, LiveArguments& a) { return a.session.realtime = false, true; }},
    {"--free", kFlag, nullptr, nullptr, [](const std::string&, LiveArguments& a) { return a.session.paced = false, true; }},
    {"--capture-heard", kFlag, nullptr, nullptr,
     [](const std::string&, LiveArguments& a) { return a.session.captureHeard = true, true; }},
    {"--input-signal", kValue, "--input-signal takes counter or loopback", nullptr,
     [](const std::string& v, LiveArguments& a) {
       // Each word sets a flag of its own; checkArguments ties loopback, but not counter, to the
       // null device.
       if (v == "counter") return a.session.counterInput = true, true;
       if (v == "loopback") return a.session.loopbackInput = true, true;
       return false;
     }},
};

// The checks that follow the options, in their order.
bool checkArguments(LiveArguments& a, std::string& error) {
  // Runs after the last option, so --device null may stand before or after the test options that
  // need it.
  const bool nullDevice = a.session.backend == "null";
  if (a.session.loopbackInput && !nullDevice) {
    error = "--input-signal loopback is the null device's (tests)";
    return false;
  }
  // The check above has already tied loopback to the null device, so this one needs to ask for
  // loopback only. A delay of 0 passes without it.
  if (!a.session.loopbackInput && a.session.undeclaredDelay > 0) {
    error = "--test-undeclared-delay is a test option of the null device's --input-signal loopback";
    return false;
  }
  // Cannot be part of the option's own row, because --inputs may come later: 4 history inputs with
  // 2 inputs end here.
  if (a.historyInputs > a.session.inputs) {
    error = "--history-inputs takes 0 to 64 inputs, at most --inputs";
    return false;
  }
  // Exactly one source is wanted, and a synthetic count below 0 means none was given. The two
  // tests are equal, and the session refused, when both or neither are present: a graph path with
  // 8 tracks gives false == false, nothing at all gives true == true.
  if (a.graphPath.empty() == (a.synthetic < 0)) {
    error = "live takes --graph <graph.json> or --synthetic <tracks>";
    return false;
  }
  if (!a.fault.empty()) {
    if (!nullDevice) {
      error = "--fault is for the null device (tests)";
      return false;
    }
    if (!parseFault(a.fault, a)) {
      error = kFaultError;
      return false;
    }
  }
  // The option itself refuses 0, so a length not above 0 means that none was given. Without
  // --capture the value stays as it is.
  if (!a.capturePath.empty() && !(a.session.captureSeconds > 0.0)) a.session.captureSeconds = 60.0;
  return true;
}

}  // namespace

// Reads one fault, "<kind>" or "<kind>:<argument>". Faults the command carries out itself go into
// the arguments, those of the device into session.faults. False for an unknown kind, a bad
// argument, or an argument missing or given where none belongs.
bool parseFault(const std::string& text, LiveArguments& a) {
  std::string kind = text;
  std::string argument;
  const bool hasArgument = splitAtColon(text, kind, argument);
  DeviceFaults& f = a.session.faults;
  // Kinds without an argument match only here: "start:5" skips this block, matches nothing below
  // and is refused, as is a bare "exit".
  if (!hasArgument) {
    if (kind == "start") return f.refuseStart = true, true;
    if (kind == "start-missing") return f.startMissing = true, true;
    if (kind == "start-busy") return f.startBusy = true, true;
    if (kind == "start-crash") return a.startCrash = true, true;
    if (kind == "input-denied") return f.inputDenied = true, true;
    return false;
  }
  if (kind == "start-block") return parseIntText(argument, 1, 8192, f.startBlock);
  if (kind == "clock") return parseIntText(argument, 8000, 768000, f.clockHz);
  if (kind == "rate") {
    std::string ms;
    std::string hz;
    // For "rate:500:44100" the argument is "500:44100", which gives a change after 500 ms to 44100
    // Hz.
    return splitAtColon(argument, ms, hz) && parseIntText(ms, 0, kLongestFaultMs, f.rateChangeMs) &&
           parseIntText(hz, 8000, 768000, f.rateChangeHz);
  }
  // Exactly one of the two member pointers is set in each row; the assignment below follows device
  // whenever command is null.
  struct MillisecondFault {
    const char* kind;
    int32_t LiveArguments::*command;  // the command's own, else null
    int32_t DeviceFaults::*device;
  };
  static constexpr MillisecondFault kMillisecondFaults[] = {
      {"exit", &LiveArguments::exitMs, nullptr},
      {"exit-played", &LiveArguments::exitPlayedMs, nullptr},
      {"hang", &LiveArguments::hangMs, nullptr},
      {"stall", nullptr, &DeviceFaults::stallMs},
      {"lose", nullptr, &DeviceFaults::loseMs},
      {"default", nullptr, &DeviceFaults::defaultChangeMs},
  };
  for (const MillisecondFault& row : kMillisecondFaults) {
    if (kind != row.kind) continue;
    // Read into a local first, so a refused number leaves the target field alone. "exit:200" then
    // sets exitMs in the arguments, "stall:200" sets stallMs in the device's faults.
    int32_t ms = 0;
    if (!parseIntText(argument, 0, kLongestFaultMs, ms)) return false;
    (row.command ? a.*row.command : f.*row.device) = ms;
    return true;
  }
  return false;
}

// Built from the parser's own table, so the list and what is accepted stay in step. The sentence
// is the row's error, else one made from what, else empty, as for flags.
std::vector<OptionInfo> liveOptionList() {
  std::vector<OptionInfo> list;
  for (const OptionRow& row : kOptions)
    list.push_back({row.name, row.kind == kValue, row.error ? row.error : row.what ? takesSentence(row.name, row.what) : ""});
  return list;
}

// first is the index of the first option; liveCommand passes 2 to step over the program and the
// sub-command. On false, error holds the sentence to print.
bool parseLiveArguments(int argc, char** argv, int first, LiveArguments& a, std::string& error) {
  // Set before the loop, so that --no-realtime can still turn it off.
  a.session.realtime = true;
  a.session.threads = 0;  // the performance cores unless --threads says
  for (int i = first; i < argc; ++i) {
    const std::string word = argv[i];
    const OptionRow* row = nullptr;
    // The whole word must equal the name, so "--rate=48000" is an unknown option; a value is
    // always the next word.
    for (const OptionRow& candidate : kOptions) {
      if (word == candidate.name) {
        row = &candidate;
        break;
      }
    }
    if (!row) {
      error = unknownOption(word);
      return false;
    }
    // Every error reads "<option> takes <what>"; rows without one name
    // their value for the option given last or a value they cannot read.
    const std::string refusal = row->error ? row->error : takesSentence(word, row->what ? row->what : "");
    std::string value;
    if (row->kind == kValue) {
      if (i + 1 >= argc) {
        error = refusal;
        return false;
      }
      // Steps past the value, so the loop does not read it as an option. The word is taken
      // whatever it looks like: after --graph even "--play" is a path.
      value = argv[++i];
    }
    if (!row->apply(value, a)) {
      error = refusal;
      return false;
    }
  }
  if (!checkArguments(a, error)) return false;
  // --threads refuses 0, so 0 here can only mean that the option was not given.
  if (a.session.threads == 0) a.session.threads = performanceCoreCount();
  // Decided by --loop alone at this point; prepareGraph later turns looping on for a synthetic
  // session in any case.
  a.session.transport.looping = a.loop ? 1 : 0;
  return true;
}

}  // namespace zent::engine::live
