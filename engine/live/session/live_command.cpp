// zent-engine live [options]: one live session on an audio device, driven
// by JSON commands on standard input and reported as JSON lines on standard
// output. Before the session starts every failure prints one line and
// returns 1; after it the process only ends by an immediate exit: 0 at a
// normal end, 3 when the device was lost, 4 when the --capture file could
// not be written (3 when the device was lost as well), 70 for the crash
// test faults.
// SIGINT, SIGTERM and SIGHUP end it as "quit" does; a second one at once.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/foundations/audio/output_target.h"
#include "engine/foundations/audio/replacing_file.h"
#include "engine/foundations/output/output.h"
#include "engine/foundations/output/stop_signals.h"
#include "engine/graph/read_graph.h"
#include "engine/live/devices/recorder.h"
#include "engine/live/session/command_reader.h"
#include "engine/live/session/event_lines.h"
#include "engine/live/session/live.h"
#include "engine/live/session/live_options.h"
#include "engine/live/session/reply_commands.h"
#include "engine/live/session/session.h"
#include "engine/live/session/session_lines.h"
#include "engine/live/session/transport_printer.h"
#include "engine/live/synthetic/synthetic.h"
#include "engine/render/input_file.h"
#include "engine/render/report_lines.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {

namespace {

constexpr int64_t kMillisecond = 1000000;
constexpr int64_t kSecond = 1000 * kMillisecond;
constexpr int64_t kTurn = 20 * kMillisecond;
constexpr int64_t kCaptureStall = 5 * kSecond;  // --free --capture gives up without blocks for this long
constexpr int kExitDeviceLost = 3;
constexpr int kExitCaptureLost = 4;  // the device played on

// Ends the process at once: standard output flushed, no destructors.
[[noreturn]] void exitNow(int status) {
  std::fflush(stdout);
  _exit(status);
}

void sleepFor(int64_t ns) { sleepUntilNs(steadyNowNs() + ns); }

// Everything the command keeps for the life of the process.
struct LiveRun {
  LiveArguments args;
  // The --capture file, resolved when the options are read: it is written
  // where the path pointed then, whatever is placed there during the session.
  OutputTarget capture;
  // What --synthetic plays; its sources and placeholders outlive the session.
  LiveGraph synthetic;
  Graph graph;        // moved into the session at its start
  int32_t rate = 0;   // the graph's
  int32_t precision = 64;
  Recorder recorder;
  Session session;
  TransportPrinter printer;  // its mutex is taken after the session mutex, never before
  std::atomic<int32_t> trackCount{0};
  std::atomic<uint8_t> quit{0};
  std::atomic<uint8_t> hung{0};
  std::atomic<int32_t> recordWaitCalls{0};
  std::atomic<uint8_t> readerOpen{0};  // the command reader may read
  int64_t startTime = 0;               // taken after "started", before the reader reads
};

// The current engine's events, with the wraps of its loop, which the
// session's published transport tells; the session mutex, then the print
// mutex. `stopped`: after the session's stop.
void printCurrentEngineEvents(LiveRun& run, bool stopped = false) {
  const TransportReader published = [&run](TransportPlan& plan) { return run.session.readTransport(plan); };
  std::lock_guard<std::mutex> lock(run.session.mutex);
  if (LiveEngine* engine = run.session.currentEngine()) {
    run.printer.printEvents(*engine, run.trackCount.load(), &published, stopped);
  }
}

// Algorithm 4's graph and the per-track settings; false after printing.
bool prepareGraph(LiveRun& run) {
  LiveArguments& a = run.args;
  std::string error;
  if (a.synthetic >= 0) {
    buildLiveSynthetic(a.synthetic, a.rate, run.synthetic);
    run.graph = std::move(run.synthetic.graph);
    // A synthetic session loops over its whole length.
    a.session.transport.looping = 1;
    a.session.transport.loopEnd = run.graph.frames;
  } else if (!loadLiveGraph(a.graphPath, run.graph, error)) {
  } else if (a.rate > 0 && a.rate != run.graph.rate) {
    error = "the graph is at " + std::to_string(run.graph.rate) + " Hz";
  } else if (!a.capturePath.empty()) {
    captureKeepsInputs(run.capture, run.graph, a.graphPath, error);
  }
  if (error.empty() && !a.capturePath.empty()) {
    // A capture that cannot be made where it goes (its folder missing or
    // not writable) is refused now, not after the whole session.
    ReplacingFile probe;
    probe.open(run.capture, error);
  }
  if (error.empty()) {
    if (a.precision > 0) run.graph.precision = a.precision;
    a.session.tracks.assign(run.graph.tracks.size(), TrackLiveSettings());
    for (size_t k = 0; k < run.synthetic.trackLive.size() && k < a.session.tracks.size(); ++k)
      a.session.tracks[k].processors = run.synthetic.trackLive[k].extraProcessors;
    for (const auto& [track, input] : a.live) {
      if (track >= static_cast<int32_t>(a.session.tracks.size())) {
        error = "--live names no track";
        break;
      }
      a.session.tracks[static_cast<size_t>(track)].live = true;
      a.session.tracks[static_cast<size_t>(track)].input = input;
    }
  }
  if (error.empty()) return true;
  printErrorWithCode(error, "session");
  return false;
}

bool startRecorder(LiveRun& run) {
  const LiveArguments& a = run.args;
  if (a.session.inputs <= 0) return true;
  RecorderOptions o;
  o.rate = run.graph.rate;
  o.block = a.session.block;
  o.inputs = a.session.inputs;
  o.ringSeconds = a.recordRing;
  o.historySeconds = a.historySeconds;
  o.historyInputs = a.historyInputs;
  o.eventSink = [](const std::string& line) { printLine(line); };
  if (a.recordWaitPiece > 0) {
    const int32_t piece = a.recordWaitPiece;
    const int64_t wait = a.recordWaitMs * kMillisecond;
    std::atomic<int32_t>* calls = &run.recordWaitCalls;
    o.pieceHook = [piece, wait, calls] {
      if (calls->fetch_add(1) + 1 == piece && wait > 0) sleepFor(wait);
    };
  }
  std::string error;
  if (run.recorder.start(o, error)) return true;
  printErrorWithCode(error, "session");
  return false;
}

// The callables through which the session hands events back.
void installCallables(LiveRun& run) {
  SessionOptions& o = run.args.session;
  o.onEngineRetired = [&run](LiveEngine& engine) { run.printer.retire(engine, run.trackCount.load()); };
  o.onHandOver = [&run](LiveEngine& previous, LiveEngine& next) {
    run.printer.handOver(previous, next, run.trackCount.load());
  };
  o.onLanes = [](const std::vector<std::pair<int64_t, std::string>>& lanes) { printLine(lanesLine(lanes)); };
  if (o.midiOut == "test") o.onMidiTestSend = [](const MidiTestSend& send) { printLine(midiSentLine(send)); };
  if (o.inputs > 0) o.recorder = &run.recorder;
}

StartedFacts describeThreads(LiveRun& run) {
  StartedFacts f;
  f.ahead = run.args.session.ahead;
  f.precision = run.precision;
  f.pid = static_cast<int32_t>(getpid());
  f.workerThreads = "no workers";
  {
    std::lock_guard<std::mutex> lock(run.session.mutex);
    if (const LiveEngine* engine = run.session.currentEngine()) {
      f.threads = engine->threadCount();
      f.liveJobs = engine->liveNodeCount;
      f.aheadJobs = engine->aheadNodeCount;
      if (f.threads >= 2) f.workerThreads = engine->workersClass.load();
    }
  }
  f.generation = static_cast<uint32_t>(run.session.generation());
  return f;
}

// The command reader's thread, made before "started" so that a system that
// gives no thread refuses the session with one line; it reads once
// openReader has let it (after "started"), counting the hang time from
// then. False when the system gives no thread.
bool startReader(LiveRun& run) {
  try {
    std::thread([&run] {
      run.readerOpen.wait(0);
      CommandReaderContext context;
      context.quit = &run.quit;
      context.hangMillis = run.args.hangMs;
      context.startTime = run.startTime;
      context.hung = &run.hung;
      context.session = &run.session;
      context.trackCount = &run.trackCount;
      context.rate = run.rate;
      context.inputs = run.args.session.inputs;
      context.recorder = &run.recorder;
      if (!run.args.capturePath.empty()) context.capture = &run.capture;
      context.block = run.args.session.block;
      readCommands(context);
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void openReader(LiveRun& run, int64_t startTime) {
  run.startTime = startTime;
  run.readerOpen.store(1);
  run.readerOpen.notify_one();
}

// The main loop's memory of what it last reported.
struct LoopState {
  int64_t nextLoad = 0;
  int64_t lastBlocks = -1;
  int64_t lastProgress = 0;
  uint64_t lastInvalid = 0;
  int64_t lastInvalidPrint = 0;
  bool invalidPrinted = false;
  uint64_t lastReports = 0;
  DeviceDescription device;  // the description last seen
  int64_t lastSignal = 0;
  bool silentArmed = true;
  bool lost = false;
  ExternalReporter external;
};

void printStopAtAndInvalidOutput(LiveRun& run, LoopState& s, int64_t now) {
  int64_t stopAt = -1;
  uint64_t invalid = 0;
  {
    std::lock_guard<std::mutex> lock(run.session.mutex);
    if (LiveEngine* engine = run.session.currentEngine()) {
      stopAt = engine->takeStopAt();
      invalid = engine->nonFinite.load(std::memory_order_relaxed);
    }
  }
  if (stopAt >= 0) printLine(stopAtLine(stopAt));
  if (invalid < s.lastInvalid) s.lastInvalid = 0;
  if (invalid > s.lastInvalid && (!s.invalidPrinted || now - s.lastInvalidPrint >= 250 * kMillisecond)) {
    printLine(invalidOutputLine(invalid - s.lastInvalid));
    s.lastInvalid = invalid;
    s.lastInvalidPrint = now;
    s.invalidPrinted = true;
  }
}

void printLoad(LiveRun& run) {
  const std::string line = loadEventLine(run.session);
  if (!line.empty()) printLine(line);
}

// The main loop's device reports, each turn before the end test: the
// device line when the device reports, the latency line when a latency or
// the period changed, "input-silent" after a second of input without
// signal, and the load line once a second. False when the device was lost.
bool reportDevice(LiveRun& run, LoopState& s, int64_t now) {
  const DeviceStatus status = run.session.deviceStatus();
  if (status.reports != s.lastReports) {
    s.lastReports = status.reports;
    printLine(deviceLine(status, run.rate));
  }
  if (status.lost) {
    s.lost = true;
    return false;
  }
  const DeviceDescription d = run.session.deviceDescription();
  if (d.inputLatency != s.device.inputLatency || d.outputLatency != s.device.outputLatency ||
      d.period != s.device.period) {
    printLine(latencyLine(d));
    s.device = d;
  }
  if (run.args.session.inputs > 0) {
    const int64_t signal = run.session.signalPeriods();
    if (signal != s.lastSignal) {
      s.lastSignal = signal;
      s.silentArmed = true;
    }
    if (s.silentArmed && run.session.silentInputFrames() >= s.device.rate) {
      printLine(inputSilentLine(s.device.backend));
      s.silentArmed = false;
    }
  }
  if (now >= s.nextLoad) {
    printLoad(run);
    s.nextLoad += kSecond;
  }
  return true;
}

[[noreturn]] void stopAndExit(LiveRun& run, bool lost) {
  run.session.stop();
  printCurrentEngineEvents(run, true);
  Recorder& recorder = run.recorder;
  auto busy = [&recorder] { return recorder.takeState() != kIdle || recorder.isAnnouncing(); };
  if (busy()) {
    recorder.requestStop();
    for (int i = 0; i < 600 && busy(); ++i) sleepFor(10 * kMillisecond);
  }
  // A capture that could not be written fails the run: an application that
  // reads only the last line or the exit status must not lose it unawares.
  std::string failure;
  if (!run.args.capturePath.empty()) {
    std::string error;
    if (!run.session.captureToFile(run.capture, error)) {
      printLine(captureFailureLine(error));
      failure = std::string(lost ? "the device was lost, and " : "") + "the capture could not be written: " + error;
    }
  }
  BlockCounts counts;
  {
    std::lock_guard<std::mutex> lock(run.session.mutex);
    if (const LiveEngine* engine = run.session.currentEngine()) counts = countsOf(*engine);
  }
  printLine(stoppedLine(lost, counts, run.session.midiOut.sent(), run.session.midiOut.dropped(), failure));
  exitNow(lost ? kExitDeviceLost : failure.empty() ? 0 : kExitCaptureLost);
}

[[noreturn]] void runSession(LiveRun& run, const DeviceDescription& device) {
  const LiveArguments& a = run.args;
  const int64_t startTime = steadyNowNs();
  LoopState s;
  s.device = device;
  s.nextLoad = startTime + kSecond;
  s.lastProgress = startTime;
  openReader(run, startTime);
  const bool captureWait = !a.session.paced && !a.capturePath.empty();
  auto captureHolds = [&run, &s, captureWait](int64_t now) {
    return captureWait && run.session.captureFrames() < run.session.captureCapacity() &&
           now - s.lastProgress < kCaptureStall;
  };
  // "exit-played": the frames the device must have played, in 64 bits.
  const int64_t playedFrames =
      a.exitPlayedMs >= 0 ? static_cast<int64_t>(device.rate) * a.exitPlayedMs / 1000 : INT64_MAX;
  for (;;) {
    if (run.quit.load() != 0 && !captureHolds(steadyNowNs())) break;
    sleepFor(kTurn);
    const int64_t now = steadyNowNs();
    const int64_t elapsed = now - startTime;
    const int64_t blocks = run.session.blocksDone();
    if (blocks != s.lastBlocks) {
      s.lastBlocks = blocks;
      s.lastProgress = now;
    }
    if (a.exitMs >= 0 && elapsed >= a.exitMs * kMillisecond) exitNow(70);
    if (blocks * device.block >= playedFrames) exitNow(70);
    if (a.hangMs >= 0 && elapsed >= a.hangMs * kMillisecond) {
      run.hung.exchange(1);
      while (run.quit.load() == 0) sleepFor(kTurn);
      exitNow(0);
    }
    run.session.publishTelemetry();
    for (const PreviewEvent& e : run.session.previews.takeEvents()) printLine(previewLine(e.ok, e.key, e.id, e.error));
    printCurrentEngineEvents(run);
    if (a.session.inputs > 0) run.recorder.reportStall();
    printStopAtAndInvalidOutput(run, s, now);
    for (const std::string& line : s.external.lines(run.session, now)) printLine(line);
    if (!reportDevice(run, s, now)) break;
    if (captureWait) {
      if (!captureHolds(now)) break;
    } else if (a.seconds > 0.0 && static_cast<double>(elapsed) >= a.seconds * kSecond) {
      break;
    }
  }
  stopAndExit(run, s.lost);
}

}  // namespace

int liveCommand(int argc, char** argv) {
  auto run = std::make_unique<LiveRun>();
  std::string error;
  if (!parseLiveArguments(argc, argv, 2, run->args, error)) {
    printError(error);
    return 1;
  }
  if (!run->args.capturePath.empty()) run->capture.resolve(run->args.capturePath);
  signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that none but the watcher takes them.
  if (!watchStopSignals(run->quit)) {
    printErrorWithCode("cannot start the thread that waits for signals", "session");
    return 1;
  }
  if (!prepareGraph(*run) || !startRecorder(*run)) return 1;
  run->trackCount.store(static_cast<int32_t>(run->graph.tracks.size()));
  run->rate = run->graph.rate;
  run->precision = run->graph.precision;
  installCallables(*run);
  const int32_t m = run->args.monitor;
  run->session.setOutput(m & 1, m & 2, m & 4, false, m & 8, m & 16, m & 32);
  std::vector<Audio>* sources = run->synthetic.sources.empty() ? nullptr : &run->synthetic.sources;
  if (!run->session.start(std::move(run->graph), run->args.session, error, sources)) {
    printErrorWithCode(error, run->session.inputDenied() ? "input-denied" : run->session.errorCode);
    return 1;
  }
  if (!startReader(*run)) {
    printErrorWithCode("cannot start the command reader", "session");
    run->session.stop();
    return 1;
  }
  if (run->args.startCrash) exitNow(70);
  sleepFor(50 * kMillisecond);
  const DeviceDescription device = run->session.deviceDescription();
  printSourceCuts(run->session.startCuts);
  printLine(startedLine(device, describeThreads(*run)));
  if (const std::string routes = midiOutEventLine(run->session); !routes.empty()) printLine(routes);
  runSession(*run.release(), device);
}

}  // namespace zent::engine::live
