// The bench sub-command: block times of the offline mix engine, the live
// engine in a loop, or the live engine paced by the null device, over a
// synthetic session of any size or the small staged one.
#include <xmmintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "engine/bench/bench.h"
#include "engine/bench/bench_options.h"
#include "engine/bench/bench_runs.h"
#include "engine/bench/hosts_bench.h"
#include "engine/foundations/output/output.h"
#include "engine/live/devices/command_options.h"
#include "engine/live/engine/live_engine.h"
#include "engine/live/synthetic/synthetic.h"
#include "engine/mix/mix_engine.h"
#include "shared/json/json_write.h"
#include "shared/realtime/realtime_scope.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine {
namespace {

struct BenchOptions {
  int32_t tracks = 300;
  std::vector<int32_t> blocks{64, 128, 256, 512};
  // Empty means not given: readOptions then fills in 1 up to the number of performance cores.
  std::vector<int32_t> threads;
  double seconds = 2.0;
  int32_t ahead = 0;
  int32_t precision = 64;
  uint8_t cut = 1;
  int32_t warmup = 20;
  bool sparse = false, staged = false, bare = false, offline = false, paced = false;
};

// Returns the exit status 1, so a caller can report and leave in one statement.
int fail(const std::string& message) {
  printLine(failureLine(message));
  return 1;
}

// The comma makes the result true after the assignment, so a flag can never be refused. The member
// pointer lets one helper serve all the flag rows.
bool setFlag(bool BenchOptions::*flag, BenchOptions& o) { return o.*flag = true, true; }

// The lambdas capture nothing because a row stores a plain function pointer. A null second field
// marks a flag, whose reader gets an empty value. Numbers outside a row's range are held to it, so
// --ahead 100 runs as 64.
const BenchOption<BenchOptions> kOptions[] = {
    {"--sparse", nullptr, [](const std::string&, BenchOptions& o) { return setFlag(&BenchOptions::sparse, o); }},
    {"--staged", nullptr, [](const std::string&, BenchOptions& o) { return setFlag(&BenchOptions::staged, o); }},
    {"--bare", nullptr, [](const std::string&, BenchOptions& o) { return setFlag(&BenchOptions::bare, o); }},
    {"--offline", nullptr, [](const std::string&, BenchOptions& o) { return setFlag(&BenchOptions::offline, o); }},
    {"--paced", nullptr, [](const std::string&, BenchOptions& o) { return setFlag(&BenchOptions::paced, o); }},
    {"--tracks", "a track count, 1 to 100000",
     [](const std::string& v, BenchOptions& o) { return readHeldInteger(v, 1, 100000, o.tracks); }},
    {"--blocks", "block sizes, such as 64,128,256",
     [](const std::string& v, BenchOptions& o) { return readNumberList(v, 1, 1048576, o.blocks); }},
    {"--threads", "thread counts, such as 1,2,4",
     [](const std::string& v, BenchOptions& o) { return readNumberList(v, 1, 1048576, o.threads); }},
    {"--seconds", "a number of seconds, 0.1 to 86400",
     [](const std::string& v, BenchOptions& o) { return readHeldDecimal(v, 0.1, 86400.0, o.seconds); }},
    {"--ahead", "0 to 64 blocks", [](const std::string& v, BenchOptions& o) { return readHeldInteger(v, 0, 64, o.ahead); }},
    {"--precision", "32 or 64",
     [](const std::string& v, BenchOptions& o) { return readPrecision(v, o.precision); }},
    {"--cut", "off, measured or always", [](const std::string& v, BenchOptions& o) { return live::parseCutMode(v, o.cut); }},
    {"--warmup", "0 to 1048576 blocks",
     [](const std::string& v, BenchOptions& o) { return readHeldInteger(v, 0, 1048576, o.warmup); }},
};

// False with the message of the first bad option.
bool readOptions(int argc, char** argv, BenchOptions& o, std::string& error) {
  if (!readBenchOptions(argc, argv, kOptions, nullptr, o, error)) return false;
  // Combinations are checked only after all words are read, so the order of the options does not
  // matter.
  if (o.bare && !o.staged) return (error = "--bare goes with --staged", false);
  if (o.offline && o.paced) return (error = "--paced is for the live graph, not --offline", false);
  if (o.offline) {
    // The offline engine takes no thread count, so a given --threads list is replaced: --offline
    // --threads 1,2,4 makes one run per block size, not three.
    o.threads = {1};
  } else if (o.threads.empty()) {
    // The floor of 1 keeps the list from being empty when no performance core is reported. With 4
    // cores the list is 1, 2, 3, 4, so each block size is run four times.
    for (int32_t n = 1; n <= std::max(1, live::performanceCoreCount()); ++n) o.threads.push_back(n);
  }
  return true;
}

// Microseconds of processor time used by the process so far.
double processorMicros() {
  // This clock adds up the time of all the process's threads, so the figure can exceed the wall
  // time: two threads busy for one second give 2000000.
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1000.0;
}

double steadyMicros() { return live::steadyNowNs() / 1000.0; }

struct Timing {
  // Microseconds per timed block. The caller sizes it before the run, and that size decides how
  // many blocks the offline and unpaced loops play.
  std::vector<double> times;
  double wall = 0.0, cpu = 0.0;  // over the timed span
  // Starts as the planned number of blocks; a paced run replaces it with the count its span
  // reports.
  int64_t measured = 0;          // blocks the per-block figures divide by
};

// Flush-to-zero and denormals-are-zero for the offline loop, put back after.
class DenormalsOff {
 public:
  // 0x8000 is flush-to-zero and 0x0040 denormals-are-zero. The register belongs to the calling
  // thread, so the object must live on the thread that does the processing.
  DenormalsOff() : saved_(_mm_getcsr()) {
    if ((saved_ & 0x8040u) != 0x8040u) _mm_setcsr(saved_ | 0x8040u);
  }
  // Only the two mode bits go back to their saved state; the rest of the register keeps its
  // current value. With 0x1f80 saved and 0x9fe0 now, the result is 0x1fa0, so an exception flag
  // raised meanwhile survives.
  ~DenormalsOff() { _mm_setcsr((_mm_getcsr() & ~0x8040u) | (saved_ & 0x8040u)); }

 private:
  unsigned saved_;
};

// Times MixEngine on this thread, with T as float or double for --precision 32 or 64; the output
// buffers are double either way. False, with the engine's error, when the build fails, before
// anything is timed.
template <typename T>
bool offlineRun(const LiveGraph& session, const std::vector<Source>& views, const BenchOptions& o, int32_t block,
                Timing& timing, std::string& error) {
  DenormalsOff denormals;
  auto engine = std::make_unique<MixEngine<T>>();
  if (!engine->build(session.graph, views, block, error)) return false;
  std::vector<double> left(block), right(block);
  const int64_t end = session.graph.lead + session.graph.frames;
  int64_t p = 0;
  auto play = [&] {
    engine->process(p, block, left.data(), right.data());
    // Goes back to 0 when the next block would run past the end, so a run may outlast the session.
    // With block 512 and end 1200, position 0 leads to 512, and from there 1536 > 1200 leads back
    // to 0; the last 176 samples are not played.
    p = p + 2 * int64_t{block} > end ? 0 : p + block;
  };
  // Warm-up blocks move the position too, so the timed blocks carry on from where these stop.
  for (int32_t i = 0; i < o.warmup; ++i) play();
  const double wall0 = steadyMicros(), cpu0 = processorMicros();
  for (double& t : timing.times) {
    const int64_t start = live::steadyNowNs();
    play();
    t = (live::steadyNowNs() - start) / 1000.0;
  }
  // The span also holds the loop and its clock reads, so wall time per block can lie slightly
  // above the mean of the single times.
  timing.wall = steadyMicros() - wall0;
  timing.cpu = processorMicros() - cpu0;
  return true;
}

// Calls the engine back to back from this thread, with no input and no device, so blocks follow
// each other as fast as they are done. liveRun must have started the engine first.
void unpacedRun(live::LiveEngine& engine, const BenchOptions& o, int32_t block, Timing& timing) {
  std::vector<double> left(block, 0.0), right(block, 0.0);
  for (int32_t i = 0; i < o.warmup; ++i) engine.process(nullptr, left.data(), right.data());
  const double wall0 = steadyMicros(), cpu0 = processorMicros();
  for (double& t : timing.times) {
    const int64_t start = live::steadyNowNs();
    engine.process(nullptr, left.data(), right.data());
    t = (live::steadyNowNs() - start) / 1000.0;
  }
  timing.wall = steadyMicros() - wall0;
  timing.cpu = processorMicros() - cpu0;
}

int32_t cutStrips(const live::LiveEngine& engine) {
  int32_t n = 0;
  // A negative entry means the strip is not cut; 0 already counts as a cut. The comparison adds 0
  // or 1.
  for (int32_t split : engine.trackSplitInserts()) n += split >= 0;
  return n;
}

// One live run; false with the engine's or the device's error.
bool liveRun(LiveGraph& session, const std::vector<Source>& views, const BenchOptions& o, int32_t block,
             int32_t threads, Timing& timing, std::string& extra, std::string& error) {
  // The staged session had its trackLive list filled by benchCommand, so only the synthetic one is
  // completed here, ahead of prepare.
  if (!o.staged) {
    SyntheticOptions synthetic;
    synthetic.tracks = o.tracks;
    addStandIns(synthetic, session);
  }
  std::unique_ptr<live::LiveEngine> engine;
  live::makeLiveEngine(engine, o.precision);
  live::LiveEngineOptions options;
  options.block = block;
  options.threads = threads;
  options.ahead = o.ahead;
  options.skipIdle = 1;
  options.realtimeWorkers = o.paced ? 1 : 0;
  options.initialTransport.playing = 1;
  // The staged session has a fixed length whatever --seconds says, so it loops over all its
  // frames; the synthetic one is built to fit the run instead.
  if (o.staged) {
    options.initialTransport.looping = 1;
    options.initialTransport.loopStart = 0;
    options.initialTransport.loopEnd = session.graph.frames;
  }
  options.cutMode = o.cut;
  if (!engine->prepare(session.graph, &views, session.trackLive, options, error)) return false;
  // Counted after prepare, which is handed the cut mode. The text starts with a comma because it
  // continues an object that already has members.
  const std::string cut = ",\"cutStrips\":" + std::to_string(cutStrips(*engine));
  if (!o.paced) {
    if (!engine->start(error)) return false;
    unpacedRun(*engine, o, block, timing);
    engine->stop();
    // Read after stop, when the run is over.
    extra = ",\"skipped\":" + std::to_string(engine->skippedBlocks()) + cut;
    return true;
  }
  double wall0 = 0.0, cpu0 = 0.0;
  live::PacedSpan span;
  // These two callbacks bracket the timed span, which keeps the warm-up out of both totals. They
  // capture locals by reference, so they are valid only until this function returns.
  span.warmedUp = [&] { wall0 = steadyMicros(), cpu0 = processorMicros(); };
  span.finished = [&] { timing.wall = steadyMicros() - wall0, timing.cpu = processorMicros() - cpu0; };
  if (!live::playOnNullDevice(*engine, session.graph.rate, block, o.warmup, timing.times, span, error)) return false;
  timing.measured = span.measured;
  // Below two threads there are no workers to describe. Demotion is tested before the class, so a
  // demoted run says so whatever class is stored.
  const std::string workers = threads < 2                ? "no workers"
                              : engine->workersDemoted() ? "demoted"
                                                         : engine->workersClass.load();
  extra = ",\"skipped\":" + std::to_string(engine->skippedBlocks()) +
          ",\"late\":" + std::to_string(engine->lateBlocks()) +
          ",\"dropouts\":" + std::to_string(engine->dropouts.load()) + ",\"deviceThread\":" + jsonQuote(span.deviceThread) +
          ",\"workerThreads\":" + jsonQuote(workers) + cut;
  return true;
}

std::string fixed(double v, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

}  // namespace

// Looks for the other two forms first, wherever they stand among the words, since their options
// are not in this table; --dawbench wins if both are given. Otherwise it builds one session and
// prints one result per pair of block size and thread count. The first failure ends the command
// with status 1, after any results already printed.
int benchCommand(int argc, char** argv) {
  for (int i = 2; i < argc; ++i)
    if (std::strcmp(argv[i], "--dawbench") == 0) return dawbenchCommand(argc, argv);
  for (int i = 2; i < argc; ++i)
    if (std::strcmp(argv[i], "--hosts") == 0) return live::hostBenchCommand(argc, argv);

  BenchOptions o;
  std::string error;
  if (!readOptions(argc, argv, o, error)) return fail(error);

  LiveGraph session;
  const int32_t cores = live::performanceCoreCount();
  const char* mode = o.offline ? "offline" : (o.paced ? "live paced" : "live");
  if (o.staged) {
    if (!benchSessionJson(60000, session.graph, error)) return fail(error);
    // Needs the rate of the graph just read, so it follows benchSessionJson.
    session.sources = makeTestSources(session.graph.rate, 100000);
    if (o.bare) stripStages(session.graph);
    session.trackLive.assign(session.graph.tracks.size(), live::LiveTrackSetup{});
    printLine("{\"event\":\"bench\",\"session\":\"" + std::string(o.bare ? "staged without stages" : "staged") +
              "\",\"tracks\":" + std::to_string(session.graph.tracks.size()) + ",\"cores\":" + std::to_string(cores) +
              ",\"precision\":" + std::to_string(o.precision) + ",\"ahead\":" + std::to_string(o.ahead) +
              ",\"mode\":\"" + mode + "\",\"seconds\":" + fixed(o.seconds, 2) +
              ",\"warmup\":" + std::to_string(o.warmup) + "}");
  } else {
    SyntheticOptions synthetic;
    synthetic.tracks = o.tracks;
    // The extra half second leaves room for the warm-up: 20 blocks of 512 are 10240 samples, about
    // 0.21 s at 48000 Hz.
    synthetic.seconds = o.seconds + 0.5;
    synthetic.sparse = o.sparse ? 1 : 0;
    buildSyntheticGraph(synthetic, session);
    const auto tracks = static_cast<int32_t>(session.graph.tracks.size());
    printLine("{\"event\":\"bench\",\"tracks\":" + std::to_string(tracks) +
              ",\"jobs\":" + std::to_string(tracks + synthetic.groups + synthetic.returns + 1) +
              ",\"cores\":" + std::to_string(cores) + ",\"precision\":" + std::to_string(o.precision) +
              ",\"ahead\":" + std::to_string(o.ahead) + ",\"sparse\":" + (o.sparse ? "true" : "false") +
              ",\"seconds\":" + fixed(o.seconds, 2) + "}");
  }

  const std::vector<Source> views = makeSourceViews(session.sources);
  const double rate = session.graph.rate;
  for (int32_t block : o.blocks) {
    for (int32_t threads : o.threads) {
      Timing timing;
      // Rounded down: 2 s at 48000 Hz in blocks of 512 is 187.5, so 187 blocks are timed. A block
      // longer than the whole span gives 0.
      const auto n = static_cast<int64_t>(rate * o.seconds / block);
      timing.times.assign(static_cast<size_t>(n), 0.0);
      timing.measured = n;
      std::string extra;
      if (o.offline) {
        const bool built = o.precision == 32 ? offlineRun<float>(session, views, o, block, timing, error)
                                             : offlineRun<double>(session, views, o, block, timing, error);
        if (!built) return fail(error);
        // Changes only the loop's own copy, so that the result line says 1.
        threads = 1;
      } else if (!liveRun(session, views, o, block, threads, timing, extra, error)) {
        return fail(error);
      }
      // With no measured block the divisor is 1, which avoids a division by zero.
      const double per = timing.measured > 0 ? static_cast<double>(timing.measured) : 1.0;
      printBenchResult(mode, block, threads, timing.times, timing.wall / per, timing.cpu / per, rate, extra);
    }
  }
  return 0;
}

}  // namespace zent::engine
