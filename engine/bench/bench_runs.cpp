/*
 * Reads bench option values, prints timing results and times live engine blocks played through the
 * null device. The readers write their output only on success, so a refused text leaves the
 * caller's value as it was. In a paced run playOnNullDevice hands a TimedHost to the device, whose
 * calls into process run the engine and store times, while the control thread polls played() for
 * progress. The atomic block count carries that progress; the vector of times belongs to the
 * device side until the device has stopped.
 */
#include "engine/bench/bench_runs.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <thread>

#include "engine/foundations/output/output.h"
#include "engine/live/devices/backend_table.h"
#include "engine/live/engine/live_engine.h"
#include "shared/realtime/realtime_scope.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine {

bool readHeldInteger(const std::string& text, int64_t lo, int64_t hi, int64_t& out) {
  char* end = nullptr;
  // strtoll signals overflow through errno but does not clear it, so an old ERANGE would otherwise
  // be taken for this text's. Leading blanks pass, trailing ones do not: " 64" reads as 64, "64 "
  // is refused.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0') return false;
  // A number beyond the 64-bit range is still a number: held like any other.
  out = errno == ERANGE ? (v < 0 ? lo : hi) : (v < lo ? lo : (v > hi ? hi : v));
  return true;
}

bool readHeldInteger(const std::string& text, int32_t lo, int32_t hi, int32_t& out) {
  int64_t n = 0;
  if (!readHeldInteger(text, int64_t{lo}, int64_t{hi}, n)) return false;
  out = static_cast<int32_t>(n);
  return true;
}

bool readHeldDecimal(const std::string& text, double lo, double hi, double& out) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // NaN has to be refused by name: both comparisons below are false for it, so it would pass
  // through unheld. Infinity is accepted and becomes hi or lo.
  if (end == text.c_str() || *end != '\0' || std::isnan(v)) return false;
  out = v < lo ? lo : (v > hi ? hi : v);
  return true;
}

bool readPrecision(const std::string& text, int32_t& out) {
  int64_t bits = 0;
  if (!readHeldInteger(text, 0, 64, bits)) return false;
  out = bits == 32 ? 32 : 64;
  return true;
}

bool readNumberList(const std::string& text, int64_t lo, int64_t hi, std::vector<int32_t>& out) {
  std::vector<int32_t> numbers;
  size_t start = 0;
  // With <= the empty piece after a trailing comma gets its turn and is skipped; start then lies
  // past the size and ends the loop. "64,,128," gives 64 and 128.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.find_first_not_of(" \t\n\r\f\v") == std::string::npos) continue;
    int64_t value = 0;
    if (!readHeldInteger(piece, lo, hi, value)) return false;
    numbers.push_back(static_cast<int32_t>(value));
  }
  if (numbers.empty()) return false;
  out = std::move(numbers);
  return true;
}

void printBenchResult(const std::string& mode, int32_t block, int32_t threads, const std::vector<double>& times,
                      double wallPerBlock, double cpuPerBlock, double rate, const std::string& extra) {
  if (times.empty()) return;
  const size_t n = times.size();
  const double mean = std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(n);
  std::vector<double> s = times;
  std::sort(s.begin(), s.end());
  // 64 frames at 48000 make a period of 1333.3 us. With n = 300 times, p50 below is s[150] and p99
  // is s[296], since 299 * 0.99 = 296.01 is cut down.
  const double period = block * 1000000.0 / rate;
  char line[512];
  std::snprintf(line, sizeof line,
                "{\"event\":\"result\",\"mode\":\"%s\",\"block\":%d,\"threads\":%d,\"meanUs\":%.1f,\"p50Us\":%.1f,"
                "\"p99Us\":%.1f,\"maxUs\":%.1f,\"wallUsPerBlock\":%.1f,\"cpuUsPerBlock\":%.1f,\"periodUs\":%.1f,"
                "\"load\":%.3f",
                mode.c_str(), block, threads, mean, s[n / 2], s[static_cast<size_t>((n - 1) * 0.99)], s[n - 1],
                wallPerBlock, cpuPerBlock, period, mean / period);
  printLine(line + extra + "}");
}

uint64_t minorPageFaults() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_minflt);
}

namespace live {

TimedHost::TimedHost(LiveEngine* engine, int64_t warmup, std::vector<double>* times, int32_t block)
    : engine_(engine), warmup_(warmup), times_(times), left_(block), right_(block) {}

void TimedHost::process(const float* const*, int, float* const* outputs, int outputCount, int frames) {
  const int64_t start = steadyNowNs();
  engine_->process(nullptr, left_.data(), right_.data());
  const int64_t elapsed = steadyNowNs() - start;
  // Negative during warm-up, so those blocks play untimed. Blocks past the vector's end also go
  // untimed; they occur because the device plays on until the control thread's next poll.
  const int64_t index = blocks_.load(std::memory_order_relaxed) - warmup_;
  if (index >= 0 && index < static_cast<int64_t>(times_->size())) (*times_)[index] = elapsed / 1000.0;
  if (outputs != nullptr && frames > 0) {
    // The engine has rendered its own block whatever frames says, so a longer request is filled up
    // with silence, as is every channel past the second.
    const int n = std::min<int>(frames, static_cast<int>(left_.size()));
    for (int c = 0; c < outputCount; ++c) {
      float* out = outputs[c];
      const double* from = c == 0 ? left_.data() : (c == 1 ? right_.data() : nullptr);
      for (int i = 0; i < frames; ++i) out[i] = from != nullptr && i < n ? static_cast<float>(from[i]) : 0.0f;
    }
  }
  // Counted only after the time is stored. The release pairs with the acquire in played(), so a
  // thread that sees the new count also sees that block's time.
  blocks_.fetch_add(1, std::memory_order_release);
}

void TimedHost::dropout() { engine_->dropouts.fetch_add(1, std::memory_order_relaxed); }

void TimedHost::deviceEvent(bool, const std::string&) {}

namespace {

constexpr int64_t kDeviceSilenceNs = 1'000'000'000;

// Waits until count blocks have played; false once the next period is a
// second overdue.
bool waitForBlocks(const TimedHost& host, int64_t count, int64_t periodNs) {
  int64_t seen = host.played();
  int64_t due = steadyNowNs() + periodNs;
  while (seen < count) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int64_t now = steadyNowNs();
    const int64_t played = host.played();
    if (played != seen) {
      seen = played;
      // Progress moves the deadline, so a run may last as long as it likes; only a gap of more
      // than a period plus a second fails it.
      due = now + periodNs;
    } else if (now > due + kDeviceSilenceNs) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool playOnNullDevice(LiveEngine& engine, int32_t rate, int32_t block, int64_t warmup, std::vector<double>& times,
                      PacedSpan& span, std::string& error, const DeviceConfig& base) {
  // Declared before the device, so it is destroyed after the device that was given its address in
  // open.
  TimedHost host(&engine, warmup, &times, block);
  auto device = openDevice("null", error);
  if (!device) return false;
  DeviceConfig config = base;  // by default a real-time thread, paced clock, 2 periods, fallback on
  config.rate = rate;
  config.block = block;
  config.inputs = 0;
  config.outputs = 2;
  if (!device->open(config, &host, error)) return false;
  if (!engine.start(error)) {
    device->close();
    return false;
  }
  if (!device->start(error)) {
    engine.stop();
    device->close();
    return false;
  }
  const int64_t period = static_cast<int64_t>(static_cast<double>(block) * 1e9 / rate);
  span.memoryLocked = span.lockMemory && lockMappedMemory();
  bool delivered = waitForBlocks(host, warmup, period);
  int64_t first = 0;
  if (delivered) {
    if (span.warmedUp) span.warmedUp();
    first = host.played();
    delivered = waitForBlocks(host, warmup + static_cast<int64_t>(times.size()), period);
  }
  if (delivered) {
    if (span.finished) span.finished();
    span.measured = host.played() - first;
  }
  // The device stops before the engine, so that its thread is done with process when the engine
  // goes down.
  device->stop();
  const DeviceDescription description = device->describe();
  span.deviceThread = description.thread;
  device->close();
  engine.stop();
  if (!delivered) error = "the device " + description.name + " stopped delivering periods";
  return delivered;
}

}  // namespace live
}  // namespace zent::engine
