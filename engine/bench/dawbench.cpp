// bench --dawbench: per block size, how many instances of one processor the
// live engine plays through the paced null device without falling behind.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/bench/bench.h"
#include "engine/bench/bench_options.h"
#include "engine/bench/bench_runs.h"
#include "engine/bench/capacity.h"
#include "engine/foundations/output/output.h"
#include "engine/graph/read_graph.h"
#include "engine/live/devices/command_options.h"
#include "engine/live/engine/live_engine.h"
#include "engine/live/engine/trace_ring.h"
#include "engine/live/synthetic/synthetic.h"
#include "engine/mix/make_processor.h"
#include "shared/json/json.h"
#include "shared/json/json_write.h"
#include "shared/realtime/realtime_scope.h"

namespace zent::engine {
namespace {

constexpr int32_t kRate = 48000;
// Two seconds at kRate: the length of each trial graph and of the loop the transport plays, so the
// two have to stay equal.
constexpr int64_t kTrialFrames = 96000;

// What the trials of one command share. dawbenchCommand fills params, latency and sources after
// reading the options, and sets block anew before each search.
struct TrialSettings {
  bool strip = false;
  int32_t perTrack = 8;
  std::string plugin = "zent-comp";
  std::string params;  // the number members as a JSON object
  int32_t oversample = 1;
  int32_t latency = 0;
  int32_t precision = 64;
  std::vector<Audio> sources;
  int32_t block = 64;
  int32_t threads = 1;
  int32_t ahead = 4;
  uint8_t cut = 1;
  int32_t warmup = 50;
  double seconds = 4.0;
};

// The search's count k means instances on one track with strip, and tracks otherwise: k = 4 with
// perTrack = 8 is 4 or 32 instances. The product is 64-bit because k can reach 2^30.
int64_t instancesOf(const TrialSettings& s, int32_t k) { return s.strip ? k : int64_t{k} * s.perTrack; }

int fail(const std::string& message) {
  printLine(failureLine(message));
  return 1;
}

// Writes the graph as JSON text, with the same insert repeated perTrack times on each track.
// s.params goes in unquoted because it already is a JSON object, so it must be complete before the
// first trial. The rate is written out here and has to match kRate.
std::string trialGraph(const TrialSettings& s, int32_t tracks, int64_t perTrack) {
  std::string insert = "{\"processor\":" + jsonQuote(s.plugin) + ",\"params\":" + s.params +
                       ",\"latency\":" + std::to_string(s.latency);
  if (s.oversample >= 2) insert += ",\"oversample\":" + std::to_string(s.oversample);
  insert += "}";
  std::string text = "{\"version\":3,\"rate\":48000,\"frames\":" + std::to_string(kTrialFrames) +
                     ",\"sources\":[\"a\",\"b\",\"c\",\"d\"],\"tracks\":[";
  for (int32_t t = 0; t < tracks; ++t) {
    if (t > 0) text += ",";
    // Each track starts reading at another offset, so that the tracks do not all play the same
    // samples: track 1 starts at 7919 and track 7 at 55433 % 48000 = 7433. The 64-bit product
    // keeps large track numbers from overflowing.
    text += "{\"format\":\"stereo\",\"law\":\"stereo\",\"out\":-1,\"fader\":0.05,\"clips\":[{\"source\":0,\"at\":0,"
            "\"from\":" + std::to_string((int64_t{t} * 7919) % 48000) + ",\"length\":" +
            std::to_string(kTrialFrames) + "}],\"inserts\":[";
    for (int64_t i = 0; i < perTrack; ++i) text += (i > 0 ? "," : "") + insert;
    text += "]}";
  }
  return text + "]}";
}

// One attempt of a trial on a read graph: the measuring engine (cut mode
// "measured"), then the trial engine through the null device.
bool attempt(const TrialSettings& s, const Graph& graph, const std::vector<Source>& views, int64_t instances,
             TrialResult& result, std::string& error) {
  live::LiveEngineOptions options;
  options.block = s.block;
  options.threads = s.threads;
  options.ahead = s.ahead;
  options.skipIdle = 1;
  options.realtimeWorkers = 1;
  // The transport loops over the whole graph, so a trial can outlast its two seconds of material;
  // the default 4 s go round it twice.
  options.initialTransport.playing = 1;
  options.initialTransport.looping = 1;
  options.initialTransport.loopStart = 0;
  options.initialTransport.loopEnd = kTrialFrames;
  options.cutMode = s.cut;
  const std::vector<live::LiveTrackSetup> setups(graph.tracks.size());
  // Mode 1 needs each insert's cost before the trial engine is prepared. A separate engine with
  // cutting off plays the same graph to find them, and is destroyed before the trial engine is
  // made. If it cannot be prepared or started the trial still goes on without estimates, and the
  // message is dropped so that it does not end up in error.
  if (s.cut == 1) {
    std::unique_ptr<live::LiveEngine> measuring;
    live::makeLiveEngine(measuring, s.precision);
    live::LiveEngineOptions plain = options;
    plain.cutMode = 0;
    plain.realtimeWorkers = 0;
    std::string ignored;
    if (measuring->prepare(graph, &views, setups, plain, ignored) && measuring->start(ignored)) {
      std::vector<double> left(s.block, 0.0), right(s.block, 0.0);
      // Half a second of audio, called straight from this thread without a device or pacing: 24000
      // / 64 + 1 = 376 blocks at block size 64.
      for (int32_t i = 0; i < (kRate / 2) / s.block + 1; ++i) measuring->process(nullptr, left.data(), right.data());
      measuring->stop();
      options.insertCostEstimates = measuring->insertPeakCosts();
    }
  }
  std::unique_ptr<live::LiveEngine> engine;
  live::makeLiveEngine(engine, s.precision);
  if (!engine->prepare(graph, &views, setups, options, error)) return false;
  // 4 s at block size 64 give 192000 / 64 = 3000 timed blocks. The vector gets its full size here,
  // since its size tells the device client how many blocks to time.
  const auto n = static_cast<int64_t>(s.seconds * kRate / s.block);
  std::vector<double> times(static_cast<size_t>(n), 0.0);
  uint64_t late0 = 0, drop0 = 0, miss0 = 0, faults0 = 0, faults1 = 0;
  live::PacedSpan span;
  span.lockMemory = true;
  // The engine's counters run from its start, so their values at the end of the warm-up are kept
  // and subtracted later; without this, start-up trouble would count against the trial.
  span.warmedUp = [&] {
    late0 = engine->lateBlocks(), drop0 = engine->dropouts.load(), miss0 = engine->aheadWaits();
    faults0 = minorPageFaults();
    live::traceEvent(2, 14, live::kTraceControl, instances, s.block, static_cast<double>(s.threads));
  };
  span.finished = [&] {
    faults1 = minorPageFaults();
    live::traceEvent(2, 15, live::kTraceControl, instances, static_cast<int64_t>(times.size()), 0.0);
  };
  if (!live::playOnNullDevice(*engine, kRate, s.block, s.warmup, times, span, error)) return false;
  result = TrialResult{};
  result.ran = 1;
  // The engine's counters are read once the run is over, whereas the page faults were already read
  // in finished, which keeps the faults of stopping and closing out of the figure.
  result.late = engine->lateBlocks() - late0;
  result.dropouts = engine->dropouts.load() - drop0;
  result.misses = engine->aheadWaits() - miss0;
  result.minorFaults = faults1 - faults0;
  summariseBlockTimes(std::move(times), s.block * 1000000.0 / kRate, result);
  return true;
}

// Runs count n and prints its trial line. False means that the trial could not run at all; a trial
// that fell behind still returns true, and searchCapacity judges it from result.
bool capacityTrial(const TrialSettings& s, int32_t n, TrialResult& result, std::string& error) {
  const int32_t tracks = s.strip ? 1 : n;
  // With strip, n = 12 gives one track of 12 inserts; without it, 12 tracks of 96 / 12 = 8.
  const int64_t perTrack = instancesOf(s, n) / tracks;
  const std::string text = trialGraph(s, tracks, perTrack);
  JsonValue document;
  Graph graph;
  if (!parseJson(text.data(), text.size(), document, error) || !readGraph(document, "", graph, error)) return false;
  graph.precision = s.precision;
  const std::vector<Source> views = makeSourceViews(s.sources);
  if (!attempt(s, graph, views, instancesOf(s, n), result, error)) return false;
  // A trial that falls behind gets one more attempt, so a single disturbance of the machine does
  // not decide the search. The second result replaces the first, and it is the one printed and
  // judged.
  if (!keptUp(result) && !attempt(s, graph, views, instancesOf(s, n), result, error)) return false;
  const double period = s.block * 1000000.0 / kRate;
  char line[512];
  std::snprintf(line, sizeof line,
                "{\"event\":\"trial\",\"block\":%d,\"tracks\":%d,\"instances\":%lld,\"passed\":%s,\"late\":%llu,"
                "\"dropouts\":%llu,\"latePeriods\":%llu,\"misses\":%llu,\"minorFaults\":%llu,\"blocks\":%llu,"
                "\"meanUs\":%.1f,\"p99Us\":%.1f,\"maxUs\":%.1f,\"periodUs\":%.1f}",
                s.block, tracks, static_cast<long long>(instancesOf(s, n)), keptUp(result) ? "true" : "false",
                static_cast<unsigned long long>(result.late), static_cast<unsigned long long>(result.dropouts),
                static_cast<unsigned long long>(result.latePeriods), static_cast<unsigned long long>(result.misses),
                static_cast<unsigned long long>(result.minorFaults), static_cast<unsigned long long>(result.blocks),
                result.meanUs, result.p99Us, result.maxUs, period);
  printLine(line);
  return true;
}

// What the command line sets: the trials' settings and the search's own.
struct DawbenchOptions {
  TrialSettings s;
  std::vector<int32_t> blocks{64, 128, 256};
  std::string paramsText;
  bool paramsGiven = false;
  int64_t maxInstances = 4096;
  std::string tracePath;
};

// Each reader stores its value and returns whether the text was acceptable; the comma expressions
// assign first and then yield that answer. --oversample is held to the wide range -1 to 1000 on
// purpose: held to 1 to 4, a 9 would turn into a valid 4, whereas now dawbenchCommand still sees a
// wrong value and refuses it.
const BenchOption<DawbenchOptions> kOptions[] = {
    {"--strip", nullptr, [](const std::string&, DawbenchOptions& o) { return o.s.strip = true, true; }},
    {"--plugin", "a processor's name", [](const std::string& v, DawbenchOptions& o) { return o.s.plugin = v, true; }},
    {"--params", "a JSON object of the processor's settings",
     [](const std::string& v, DawbenchOptions& o) { return o.paramsText = v, o.paramsGiven = true, true; }},
    {"--per-track", "1 to 64 instances",
     [](const std::string& v, DawbenchOptions& o) { return readHeldInteger(v, 1, 64, o.s.perTrack); }},
    {"--oversample", "1, 2 or 4",
     [](const std::string& v, DawbenchOptions& o) { return readHeldInteger(v, -1, 1000, o.s.oversample); }},
    {"--blocks", "block sizes, such as 64,128,256",
     [](const std::string& v, DawbenchOptions& o) { return readNumberList(v, 1, 1048576, o.blocks); }},
    {"--threads", "1 to 64 threads",
     [](const std::string& v, DawbenchOptions& o) { return readHeldInteger(v, 1, 64, o.s.threads); }},
    {"--ahead", "0 to 64 blocks",
     [](const std::string& v, DawbenchOptions& o) { return readHeldInteger(v, 0, 64, o.s.ahead); }},
    {"--precision", "32 or 64",
     [](const std::string& v, DawbenchOptions& o) { return readPrecision(v, o.s.precision); }},
    {"--seconds", "a number of seconds, 0.5 to 86400",
     [](const std::string& v, DawbenchOptions& o) { return readHeldDecimal(v, 0.5, 86400.0, o.s.seconds); }},
    {"--warmup", "0 to 1048576 blocks",
     [](const std::string& v, DawbenchOptions& o) { return readHeldInteger(v, 0, 1048576, o.s.warmup); }},
    {"--cut", "off, measured or always",
     [](const std::string& v, DawbenchOptions& o) { return live::parseCutMode(v, o.s.cut); }},
    {"--max", "an instance count from 1",
     [](const std::string& v, DawbenchOptions& o) { return readHeldInteger(v, 1, int64_t{1} << 40, o.maxInstances); }},
    {"--trace", "a file", [](const std::string& v, DawbenchOptions& o) { return o.tracePath = v, !v.empty(); }},
};

}  // namespace

int dawbenchCommand(int argc, char** argv) {
  DawbenchOptions options;
  // Set before the options are read, so that --threads overrides it.
  options.s.threads = std::max(1, live::performanceCoreCount());
  std::string error;
  if (!readBenchOptions(argc, argv, kOptions, "--dawbench", options, error)) return fail(error);
  TrialSettings& s = options.s;
  const std::vector<int32_t>& blocks = options.blocks;
  std::string& paramsText = options.paramsText;
  const bool paramsGiven = options.paramsGiven;
  const int64_t maxInstances = options.maxInstances;
  if (s.oversample != 1 && s.oversample != 2 && s.oversample != 4) return fail("--oversample is 1, 2 or 4");
  // The default settings belong to zent-comp alone; another processor starts from an empty object.
  if (!paramsGiven) paramsText = s.plugin == "zent-comp" ? R"({"thresh":-24,"ratio":4,"attack":5,"release":80})" : "{}";

  // The number members alone, for the probe and for every trial graph.
  JsonValue params;
  if (!parseJson(paramsText.data(), paramsText.size(), params, error) || params.kind != JsonValue::Object)
    return fail("--params is a JSON object of the processor's settings");
  Stage stage;
  stage.processor = s.plugin;
  s.params = "{";
  // Each number is stored twice, in the stage for the probe and as text for the trial graphs, so
  // both get the same settings. Other members are passed over: {"ratio":4,"mode":"x"} becomes
  // {"ratio":4}. A size above 1 means that a member already follows the brace.
  for (const JsonMember& m : params.members) {
    if (m.value.kind != JsonValue::Number) continue;
    stage.params.push_back({m.name, m.value.number});
    if (s.params.size() > 1) s.params += ",";
    s.params += jsonQuote(m.name) + ":" + jsonNumber(m.value.number);
  }
  s.params += "}";
  {
    // Building the processor once reports an unknown name or bad settings before any trial runs,
    // and yields the latency that the graphs declare. It is built at the oversampled rate, so its
    // latency counts oversampled frames.
    auto probe = makeProcessor(stage, 128 * s.oversample, 48000.0 * s.oversample, error);
    if (!probe) return fail(error.empty() ? "no processor " + s.plugin : error);
    s.latency = probe->latency();
    // Converts to frames at the base rate, rounding up, and adds the fixed extra for the factor. A
    // probe latency of 5 gives 3 + 79 = 82 at factor 2 and 2 + 79 + 9 = 90 at factor 4.
    if (s.oversample >= 2) s.latency = (s.latency + s.oversample - 1) / s.oversample + 79 + (s.oversample == 4 ? 9 : 0);
  }
  s.sources = makeTestSources(kRate, 104000);

  // The trials' late blocks and ahead waits; each timed span is opened by
  // event 14 {instances, block, threads} and closed by 15 {instances,
  // blocks}.
  live::TraceRing trace;
  if (!options.tracePath.empty()) {
    if (!trace.create(options.tracePath, 2, error)) return fail(error);
    live::setCurrentTraceRing(&trace);
  }
  // Declared after the ring, so it is destroyed first: on every return from here on, the current
  // ring is unset before the ring itself goes away.
  struct Uncurrent {
    ~Uncurrent() { live::setCurrentTraceRing(nullptr); }
  } uncurrent;

  // Indexed by s.cut, so the order has to agree with parseCutMode and with attempt, which measures
  // when the value is 1.
  static const char* const kCutNames[] = {"off", "measured", "always"};
  char header[512];
  std::snprintf(header, sizeof header,
                "{\"event\":\"dawbench\",\"plugin\":%s,\"perTrack\":%d,\"oversample\":%d,\"latency\":%d,"
                "\"threads\":%d,\"cores\":%d,\"ahead\":%d,\"precision\":%d,\"seconds\":%.2f,\"strip\":%s,"
                "\"cut\":\"%s\"}",
                jsonQuote(s.plugin).c_str(), s.strip ? 0 : s.perTrack, s.oversample, s.latency, s.threads,
                live::performanceCoreCount(), s.ahead, s.precision, s.seconds, s.strip ? "true" : "false",
                kCutNames[s.cut]);
  printLine(header);

  // The trial callbacks read s by reference, so the block size has to be set before the search
  // starts. A trial that cannot run ends the whole command, with the lines of earlier block sizes
  // already printed.
  for (int32_t block : blocks) {
    s.block = block;
    CapacityOutcome outcome;
    const bool searched = searchCapacity(
        [&](int32_t k, TrialResult& result) { return capacityTrial(s, k, result, error); },
        [&](int32_t k) { return instancesOf(s, k); }, maxInstances, outcome);
    if (!searched) return fail(error);
    const double period = block * 1000000.0 / kRate;
    // When not even count 1 passed, the line shows zeros, including zero tracks for a strip.
    // Otherwise the load is mean over period: 400 us at block size 64 is 400 / 1333.3 = 0.300.
    const bool any = outcome.lo > 0;
    char line[256];
    std::snprintf(line, sizeof line,
                  "{\"event\":\"capacity\",\"block\":%d,\"tracks\":%d,\"instances\":%lld,\"deviceLoad\":%.3f,"
                  "\"p99Us\":%.1f,\"periodUs\":%.1f,\"capped\":%s}",
                  block, any ? (s.strip ? 1 : outcome.lo) : 0,
                  static_cast<long long>(any ? instancesOf(s, outcome.lo) : 0),
                  any ? outcome.best.meanUs / period : 0.0, any ? outcome.best.p99Us : 0.0, period,
                  outcome.capped ? "true" : "false");
    printLine(line);
  }
  return 0;
}

}  // namespace zent::engine
