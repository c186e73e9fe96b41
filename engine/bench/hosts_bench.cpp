// bench --hosts: options, host starts in parallel, memory, the timed runs
// with and without hosts, and the lines they print.
#include "engine/bench/hosts_bench.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/bench/bench_options.h"
#include "engine/bench/bench_runs.h"
#include "engine/external/external_insert.h"
#include "engine/external/host_process.h"
#include "engine/foundations/output/output.h"
#include "shared/realtime/realtime_scope.h"

namespace zent::engine::live {
namespace {

struct HostsOptions {
  std::vector<int32_t> counts;
  std::string host, plugin, format = "CLAP", uid = "zent.test.gain";
  int32_t block = 128;
  int32_t threads = 1;
  double seconds = 3.0;
  int32_t precision = 64;
  int32_t warmup = 50;
  int64_t spinNs = -1, marginNs = -1;
  bool bare = true;
};

// The text in double quotes: '"' and '\' escaped, a line feed as \n, other
// control bytes as spaces.
std::string quoteBenchText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out + "\"";
}

int fail(const std::string& message) {
  printLine("{\"ok\":false,\"error\":" + quoteBenchText(message) + "}");
  return 1;
}

// A measured number: negative (other than -0) or not finite prints -1.
std::string figure(double v, int digits = 1) {
  if (!std::isfinite(v) || v < 0) return "-1";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(std::floor(static_cast<double>(values.size() - 1) * q))];
}

double largest(std::vector<double> values) {
  return values.empty() ? -1 : *std::max_element(values.begin(), values.end());
}

// -1 when the first value is negative, else the sum with negatives as 0.
double sumOverHosts(const std::vector<double>& values) {
  if (values.empty() || values[0] < 0) return -1;
  double sum = 0;
  for (double v : values) sum += v > 0 ? v : 0;
  return sum;
}

// A microsecond option in ns: negative 0, above 10 s 10 s.
bool microsecondsAsNs(const std::string& text, int64_t& ns) {
  double us = 0.0;
  if (!readHeldDecimal(text, 0.0, 10'000'000.0, us)) return false;
  ns = static_cast<int64_t>(us * 1000.0);
  return true;
}

constexpr const char* kCountsValue = "counts, such as 1,8,32";

const BenchOption<HostsOptions> kOptions[] = {
    {"--no-bare", nullptr, [](const std::string&, HostsOptions& o) { return o.bare = false, true; }},
    {"--hosts", kCountsValue, [](const std::string& v, HostsOptions& o) { return readNumberList(v, 1, 1048576, o.counts); }},
    {"--host", "a program", [](const std::string& v, HostsOptions& o) { return o.host = v, true; }},
    {"--plugin", "a plug-in file", [](const std::string& v, HostsOptions& o) { return o.plugin = v, true; }},
    {"--format", "a plug-in format", [](const std::string& v, HostsOptions& o) { return o.format = v, true; }},
    {"--uid", "a plug-in id", [](const std::string& v, HostsOptions& o) { return o.uid = v, true; }},
    {"--block", "16 to 4096 frames", [](const std::string& v, HostsOptions& o) { return readHeldInteger(v, 16, 4096, o.block); }},
    {"--threads", "1 to 64 threads", [](const std::string& v, HostsOptions& o) { return readHeldInteger(v, 1, 64, o.threads); }},
    {"--seconds", "a number of seconds, 0.1 to 600",
     [](const std::string& v, HostsOptions& o) { return readHeldDecimal(v, 0.1, 600.0, o.seconds); }},
    {"--precision", "32 or 64",
     [](const std::string& v, HostsOptions& o) { return readPrecision(v, o.precision); }},
    {"--warmup", "0 to 100000 blocks", [](const std::string& v, HostsOptions& o) { return readHeldInteger(v, 0, 100000, o.warmup); }},
    {"--spin", "microseconds", [](const std::string& v, HostsOptions& o) { return microsecondsAsNs(v, o.spinNs); }},
    {"--margin", "microseconds", [](const std::string& v, HostsOptions& o) { return microsecondsAsNs(v, o.marginNs); }},
};

bool readOptions(int argc, char** argv, HostsOptions& o, std::string& error) {
  std::string program = argc > 0 ? argv[0] : "";
  const size_t slash = program.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? "." : program.substr(0, slash);
  o.host = folder + "/zent-plugin-host";
  o.plugin = folder + "/test-plugins/Zent Test Gain.clap";
  o.threads = std::max(1, performanceCoreCount());
  if (!readBenchOptions(argc, argv, kOptions, nullptr, o, error,
                        " (bench --hosts takes --host, --plugin, --format, --uid, --block, --threads, --seconds, "
                        "--precision, --warmup, --spin, --margin, --no-bare)"))
    return false;
  if (o.counts.empty()) return (error = takesSentence("--hosts", kCountsValue), false);
  return true;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One host count's inserts and hosts.
struct Rack {
  std::vector<std::unique_ptr<ExternalInsert>> inserts;
  std::vector<std::unique_ptr<HostProcess>> hosts;
  std::vector<std::string> errors;
  std::vector<double> startMs;

  std::vector<ExternalInsert*> insertPointers() const {
    std::vector<ExternalInsert*> out;
    for (const auto& insert : inserts) out.push_back(insert.get());
    return out;
  }
  int32_t started() const {
    int32_t n = 0;
    for (const auto& host : hosts) n += host != nullptr;
    return n;
  }
  // After a failure: the hosts one after another, the last first.
  void endInTurn() {
    while (!hosts.empty()) hosts.pop_back();
    inserts.clear();
  }
  // After a measurement: lanes closed, then every host's teardown at once.
  void endTogether() {
    for (auto& insert : inserts) insert->lane().close();
    std::vector<std::thread> enders;
    for (auto& host : hosts) enders.emplace_back([h = std::move(host)]() mutable { h.reset(); });
    for (auto& t : enders) t.join();
    hosts.clear();
    inserts.clear();
  }
};

struct Samples {
  std::vector<ProcessUsage> hosts;
  ProcessUsage engine;
  uint64_t lateFrames = 0;
};

Samples sample(const Rack& rack) {
  Samples s;
  for (const auto& host : rack.hosts) s.hosts.push_back(sampleProcessUsage(host->processId()));
  s.engine = sampleProcessUsage(getpid());
  for (const auto& insert : rack.inserts) s.lateFrames += insert->stats().lateFrames;
  return s;
}

// (after - before) / seconds, or -1 when either sample is missing.
double rate(double before, double after, double seconds, double scale = 1.0) {
  return before < 0 || after < 0 ? -1 : (after - before) * scale / seconds;
}

// One count of hosts: makes their lanes, starts the hosts in parallel
// ("hosts-start"), waits for them to attach, samples their memory
// ("hosts-memory"), then plays the timed engine with them and, with
// o.bare, without them ("hosts-play"). False once a failure line was
// printed.
bool measure(const HostsOptions& o, int32_t count, int64_t blocks, double periodUs) {
  Rack rack;
  BridgeOptions bridge;
  bridge.mode = kSynchronous;
  bridge.bridgeLatency = -1;
  bridge.minWaitNs = 1'333'333;
  bridge.spinNs = o.spinNs;
  bridge.extraSpinNs = 0;
  bridge.marginNs = o.marginNs;
  bridge.timeLimitNs = 20'000'000'000;
  bridge.slots = 8;
  bridge.eventsPerChunk = 512;
  bridge.maxPluginLatency = 32768;
  bridge.stallAfterAnswerSeconds = 0.5;
  bridge.stallBeforeAnswerSeconds = 2.0;
  for (int32_t i = 0; i < count; ++i) {
    std::string error;
    auto insert = ExternalInsert::make(bridge, 128, error);
    if (!insert) {
      rack.endInTurn();
      fail("lane: " + error);
      return false;
    }
    rack.inserts.push_back(std::move(insert));
  }

  rack.hosts.resize(static_cast<size_t>(count));
  rack.errors.resize(static_cast<size_t>(count));
  rack.startMs.assign(static_cast<size_t>(count), -1.0);
  const auto wallStart = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> starters;
    for (int32_t i = 0; i < count; ++i) {
      starters.emplace_back([&, i] {
        HostLaunchOptions launch;
        launch.hostPath = o.host;
        launch.format = o.format;
        launch.path = o.plugin;
        launch.uid = o.uid;
        launch.title = "bench";
        launch.sampleRate = 48000;
        launch.maxFrames = static_cast<uint32_t>(rack.inserts[static_cast<size_t>(i)]->chunk());
        launch.offline = false;
        launch.lane = rack.inserts[static_cast<size_t>(i)]->lane().name();
        launch.loadTimeout = 60.0;
        launch.precision = static_cast<uint32_t>(o.precision);
        const auto start = std::chrono::steady_clock::now();
        rack.hosts[static_cast<size_t>(i)] = HostProcess::launch(launch, rack.errors[static_cast<size_t>(i)]);
        rack.startMs[static_cast<size_t>(i)] = millisecondsSince(start);
      });
    }
    for (auto& t : starters) t.join();
  }
  const double wallMs = millisecondsSince(wallStart);
  std::string firstError;
  for (const std::string& e : rack.errors) {
    if (!e.empty()) {
      firstError = ",\"error\":" + quoteBenchText(e);
      break;
    }
  }
  const int32_t started = rack.started();
  printLine("{\"event\":\"hosts-start\",\"hosts\":" + std::to_string(count) + ",\"started\":" +
            std::to_string(started) + ",\"wallMs\":" + figure(wallMs) + ",\"medianMs\":" +
            figure(quantile(rack.startMs, 0.5)) + ",\"p95Ms\":" + figure(quantile(rack.startMs, 0.95)) +
            ",\"maxMs\":" + figure(largest(rack.startMs)) + firstError + "}");
  if (started < count) {
    rack.endInTurn();
    std::string failure = std::to_string(count - started) + " of " + std::to_string(count) + " hosts did not start";
    for (const std::string& e : rack.errors)
      if (!e.empty()) {
        failure += ": " + e;
        break;
      }
    fail(failure);
    return false;
  }

  const auto attachDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const auto& insert : rack.inserts) {
    while (!insert->attached() && std::chrono::steady_clock::now() < attachDeadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (const auto& insert : rack.inserts) insert->unlinkLaneOnceAttached();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  {
    const Samples s = sample(rack);
    std::vector<double> rss, pss, priv;
    for (const ProcessUsage& u : s.hosts) {
      rss.push_back(u.rssMB);
      pss.push_back(u.pssMB);
      priv.push_back(u.privateMB);
    }
    printLine("{\"event\":\"hosts-memory\",\"hosts\":" + std::to_string(count) + ",\"rssMB\":" +
              figure(quantile(rss, 0.5)) + ",\"rssSumMB\":" + figure(sumOverHosts(rss)) + ",\"pssMB\":" +
              figure(quantile(pss, 0.5)) + ",\"pssSumMB\":" + figure(sumOverHosts(pss)) + ",\"privateMB\":" +
              figure(quantile(priv, 0.5)) + ",\"privateSumMB\":" + figure(sumOverHosts(priv)) + ",\"laneKB\":" +
              figure(static_cast<double>(rack.inserts[0]->lane().header().totalSize) / 1024.0) +
              ",\"engineRssMB\":" + figure(s.engine.rssMB) + "}");
  }

  TimedRun withHosts;
  Samples before, after;
  std::string error;
  if (!runTimedEngine(count, rack.insertPointers(), o.block, o.threads, blocks, o.warmup, withHosts, error,
                      [&] { before = sample(rack); }, [&] { after = sample(rack); })) {
    rack.endInTurn();
    fail("play: " + error);
    return false;
  }
  const double elapsed = withHosts.elapsedSeconds > 0 ? withHosts.elapsedSeconds : 1.0;
  std::vector<double> hostCpu, hostSwitches, hostWakeups;
  for (size_t i = 0; i < after.hosts.size() && i < before.hosts.size(); ++i) {
    hostCpu.push_back(rate(before.hosts[i].cpuSeconds, after.hosts[i].cpuSeconds, elapsed, 100.0));
    hostSwitches.push_back(rate(before.hosts[i].contextSwitches, after.hosts[i].contextSwitches, elapsed));
    hostWakeups.push_back(rate(before.hosts[i].wakeups, after.hosts[i].wakeups, elapsed));
  }
  const double engineCpu = rate(before.engine.cpuSeconds, after.engine.cpuSeconds, elapsed, 100.0);
  const double engineSwitches = rate(before.engine.contextSwitches, after.engine.contextSwitches, elapsed);
  const uint64_t underruns = after.lateFrames - before.lateFrames;

  TimedRun bare;
  if (o.bare && !runTimedEngine(count, {}, o.block, o.threads, blocks, o.warmup, bare, error, nullptr, nullptr)) {
    rack.endInTurn();
    fail("play bare: " + error);
    return false;
  }

  const double median = quantile(withHosts.blockTimes, 0.5);
  const double bareMedian = o.bare ? quantile(bare.blockTimes, 0.5) : -1;
  int64_t overPeriod = 0;
  for (double t : withHosts.blockTimes) overPeriod += t > periodUs;
  int64_t marginNs = 0;
  for (const auto& insert : rack.inserts) marginNs = std::max(marginNs, insert->wakeMarginNs());
  char perPlugin[64] = "null";
  if (o.bare && median >= 0 && bareMedian >= 0)
    std::snprintf(perPlugin, sizeof perPlugin, "%.2f", (median - bareMedian) / count);
  char head[160];
  std::snprintf(head, sizeof head, "{\"event\":\"hosts-play\",\"hosts\":%d,\"block\":%d,\"threads\":%d,\"precision\":%u",
                count, o.block, o.threads, rack.inserts[0]->stats().hostPrecision);
  printLine(std::string(head) + ",\"periodUs\":" + figure(periodUs) + ",\"blocks\":" + std::to_string(blocks) +
            ",\"medianUs\":" + figure(median) + ",\"p99Us\":" + figure(quantile(withHosts.blockTimes, 0.99)) +
            ",\"worstUs\":" + figure(largest(withHosts.blockTimes)) + ",\"overPeriod\":" + std::to_string(overPeriod) +
            ",\"bareMedianUs\":" + figure(bareMedian) +
            ",\"bareP99Us\":" + figure(o.bare ? quantile(bare.blockTimes, 0.99) : -1) + ",\"perPluginUs\":" + perPlugin +
            ",\"late\":" + std::to_string(withHosts.late) + ",\"dropouts\":" + std::to_string(withHosts.dropouts) +
            ",\"underruns\":" + std::to_string(underruns) + ",\"hostCpuPct\":" + figure(quantile(hostCpu, 0.5), 2) +
            ",\"hostCpuSumPct\":" + figure(sumOverHosts(hostCpu)) +
            ",\"hostSwitchesPerSec\":" + figure(quantile(hostSwitches, 0.5)) +
            ",\"hostWakeupsPerSec\":" + figure(quantile(hostWakeups, 0.5)) + ",\"engineCpuPct\":" + figure(engineCpu) +
            ",\"engineSwitchesPerSec\":" + figure(engineSwitches) +
            ",\"wakeMarginUs\":" + figure(static_cast<double>(marginNs) / 1000.0) + ",\"workers\":\"" +
            withHosts.workers + "\"}");
  rack.endTogether();
  return true;
}

}  // namespace

int hostBenchCommand(int argc, char** argv) {
  HostsOptions o;
  std::string error;
  if (!readOptions(argc, argv, o, error)) return fail(error);
  const int64_t blocks = std::max<int64_t>(1, static_cast<int64_t>(48000.0 * o.seconds / o.block));
  const double periodUs = o.block * 1000000.0 / 48000.0;
  char head[160];
  std::snprintf(head, sizeof head, ",\"block\":%d,\"threads\":%d,\"cores\":%d,\"seconds\":%.2f,\"precision\":%d,\"spinUs\":%.1f}",
                o.block, o.threads, performanceCoreCount(), o.seconds, o.precision,
                o.spinNs >= 0 ? o.spinNs / 1000.0 : 30.0);
  printLine("{\"event\":\"hosts-bench\",\"plugin\":" + quoteBenchText(o.plugin) + ",\"format\":" +
            quoteBenchText(o.format) + ",\"uid\":" + quoteBenchText(o.uid) + head);
  for (const int32_t count : o.counts) {
    if (!measure(o, count, blocks, periodUs)) return 1;
  }
  return 0;
}

}  // namespace zent::engine::live
