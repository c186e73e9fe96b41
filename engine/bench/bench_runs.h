// The pieces of the bench sub-command that its tests and the capacity search
// share: the result line, the comma lists and the device client that times
// live engine blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/live/devices/device.h"

namespace zent::engine {

namespace live {
class LiveEngine;
}

// The readers of the bench options' values. Each takes the whole text, in
// strtoll's or strtod's syntax, and holds a number outside lo..hi to that
// range; false for text that is no number (NaN included).
bool readHeldInteger(const std::string& text, int64_t lo, int64_t hi, int64_t& out);
bool readHeldDecimal(const std::string& text, double lo, double hi, double& out);
// The same for a 32-bit option (lo and hi within its range).
bool readHeldInteger(const std::string& text, int32_t lo, int32_t hi, int32_t& out);

// A precision: 32, or 64 for any other number.
bool readPrecision(const std::string& text, int32_t& out);

// A comma list of whole numbers, each held to lo..hi, in order, duplicates
// kept, empty pieces passed over; false when a piece is no number or none is
// left.
bool readNumberList(const std::string& text, int64_t lo, int64_t hi, std::vector<int32_t>& out);

// Prints {"event":"result",...}: mean, p50 = s[n / 2], p99 = s[(n - 1) *
// 0.99], max of the sorted block times (microseconds), the wall and
// processor time per block, the period block * 10^6 / rate and load = mean /
// period; `extra` (empty or starting with a comma) goes last inside the
// object. Nothing when `times` is empty.
void printBenchResult(const std::string& mode, int32_t block, int32_t threads, const std::vector<double>& times,
                      double wallPerBlock, double cpuPerBlock, double rate, const std::string& extra);

// The process's minor page faults so far (getrusage), 0 when it cannot be
// read. Control thread.
uint64_t minorPageFaults();

namespace live {

// Plays one engine block per device period and stores how long each took
// (microseconds) once `warmup` blocks have passed, as long as `times` has
// room. The device thread writes `times`; read it after the device stopped.
class TimedHost final : public DeviceClient {
 public:
  TimedHost(LiveEngine* engine, int64_t warmup, std::vector<double>* times, int32_t block);

  void process(const float* const* inputs, int inputCount, float* const* outputs, int outputCount,
               int frames) override;
  void dropout() override;
  void deviceEvent(bool lost, const std::string& message) override;

  // Blocks played so far (any thread).
  int64_t played() const { return blocks_.load(std::memory_order_acquire); }

 private:
  LiveEngine* engine_;
  int64_t warmup_;
  std::vector<double>* times_;
  std::vector<double> left_, right_;
  std::atomic<int64_t> blocks_{0};
};

// What the null device's run reports back.
struct PacedSpan {
  std::function<void()> warmedUp;  // called once the warm-up blocks have played
  std::function<void()> finished;  // called once every timed block has played
  int64_t measured = 0;            // blocks played between the two calls
  std::string deviceThread;        // the device thread's class text
  // Lock the process's pages once the engine and the device run (their
  // threads' stacks included), before the warm-up ends; memoryLocked says
  // whether the kernel allowed it.
  bool lockMemory = false;
  bool memoryLocked = false;
};

// Plays the prepared engine through the paced null device at `rate` until
// `warmup` + times.size() blocks have played, timing them into `times`
// (polled every 5 ms); starts and stops the engine. False with the device's
// or the engine's error (the engine stopped again), or with "the device
// <name> stopped delivering periods" once the next period is more than a
// second overdue. `base` holds the device settings other than the rate,
// block and channels (tests set the null device's faults there).
bool playOnNullDevice(LiveEngine& engine, int32_t rate, int32_t block, int64_t warmup, std::vector<double>& times,
                      PacedSpan& span, std::string& error, const DeviceConfig& base = {});

}  // namespace live
}  // namespace zent::engine
