// The audio device interface.
//
// Everything that plays or records in real time (the live session, the
// roundtrip command, the benchmarks) sees a device through `Device`: open it
// by backend name (backend_table.h) with a `DeviceConfig` and a `DeviceClient`,
// start it, and from then on the device calls the client's `process` on its
// own thread once per block of `block` frames, with planar 32-bit float
// planes.
//
// Calling order: openDevice -> open -> (describe) -> start -> periods flow,
// status polled at will -> stop -> close -> destruction. Callers serialise
// open, start, stop, close and describe themselves; status may be called
// from any thread at any time. After stop returns no thread of the device
// touches the client any more. The client must outlive the open device.
//
// Device events (lost, rate, default device, buffer, channels) travel by
// polling: a backend records each one in its status with a report count, and
// a poller compares `reports` with the value it saw last.
//
// Real time: the client's `process` and `dropout` run on the device thread.
// The device layer takes no lock and allocates nothing on the way to them;
// clients must do the same.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zent::engine::live {

// The kind of an open failure.
enum DeviceErrorKind : int32_t {
  kErrorNone = 0,  // no kind; the live session prints "other" for it
  kErrorMissing = 1,
  kErrorBusy = 2,
  kErrorRate = 3,
  kErrorChannels = 4,
  kErrorFormat = 5,
  kErrorBuffer = 6,
  kErrorExclusive = 7,
  kErrorPermission = 8,
  kErrorBackend = 9,
  kErrorOther = 10,
};

// What a device report is about.
enum DeviceEventKind : int32_t {
  kEventLost = 0,
  kEventRate = 1,
  kEventDefault = 2,
  kEventBuffer = 3,
  kEventChannels = 4,
  kEventNone = 5,
};

// The start's failure when the system gives the device no thread.
constexpr const char* kNoDeviceThread = "cannot start the device's thread";

// "" for 0, "missing" ... "backend" for 1 to 9, "other" for anything else.
const char* deviceErrorName(int kind);
// "lost", "rate", "default", "buffer", "channels"; "other" for 5 and any
// value outside 0 to 4.
const char* deviceEventName(int kind);

// What `open` is asked for. Builders start from these defaults and change
// only what their options name.
struct DeviceConfig {
  std::string deviceId;       // empty: the system's default output device
  std::string inputDeviceId;  // empty: the same device or the default input
  int32_t rate = 48000;
  int32_t block = 64;  // frames per engine block and per client call
  int32_t inputs = 0;
  int32_t outputs = 2;
  bool realtime = true;  // null device: period thread in a real-time scope while paced
  bool paced = true;     // null device: false runs periods back to back, never real-time
  int32_t periods = 2;   // buffer depth in blocks
  std::string mode;      // "exclusive", "shared" or empty; no backend reads it
  bool fallback = true;  // may fall back to another mode; no backend reads it
  bool loopback = false;  // null device: outputs return on the inputs
  // Faults of the null device, for tests.
  bool faultRefuse = false;
  bool faultMissing = false;
  bool faultBusy = false;
  int32_t faultMinBlock = 0;
  bool faultInputDenied = false;
  int32_t faultStallMs = -1;  // -1: never
  int32_t faultLoseMs = -1;
  int32_t faultRateMs = -1;
  int32_t faultRateTo = 0;
  int32_t faultDefaultMs = -1;
  int32_t clockRate = 0;        // the rate its clock really runs at; 0 or less: rate
  int32_t undeclaredDelay = 0;  // extra loopback delay that describe does not declare
};

// Frame counts whose sum is a latency.
struct LatencyParts {
  int32_t device = 0;
  int32_t stream = 0;
  int32_t safety = 0;
  int32_t buffer = 0;
  int32_t adapter = 0;
  int32_t fifo = 0;

  int32_t sum() const { return device + stream + safety + buffer + adapter + fifo; }
};

// An open device as `describe` reports it.
struct DeviceDescription {
  std::string backend;
  std::string name;
  std::string id;
  std::string inputName;  // the separate input device; empty when none
  std::string inputId;
  std::string mode;
  std::string format;  // handed to the client's side: "float32"
  std::string clock;   // where the clock comes from
  std::string note;
  int32_t rate = 0;
  int32_t block = 0;   // frames per client call
  int32_t period = 0;  // frames per hardware period
  int32_t inputs = 0;
  int32_t outputs = 0;
  int32_t deviceInputs = 0;
  int32_t deviceOutputs = 0;
  int32_t inputLatency = 0;  // the sums of the parts
  int32_t outputLatency = 0;
  LatencyParts inputParts;
  LatencyParts outputParts;
  std::string thread;  // the class of the thread that calls the client
  std::string transport;
  std::string inputTransport;
  int32_t rateBefore = 0;  // the rate before this open changed it; 0 unchanged
  int32_t inputRateBefore = 0;
};

struct DeviceStatus {
  bool running = false;
  bool lost = false;
  uint64_t dropouts = 0;  // periods counted late or overloaded since open
  uint64_t reports = 0;   // reports since open; a change means a new event
  std::string message;    // text of the last report
  int32_t eventKind = kEventNone;
  int32_t eventRate = 0;  // the new rate for kind 1, else 0
};

// One listed device.
struct DeviceInfo {
  std::string backend;
  std::string id;
  std::string name;
  int32_t inputs = 0;
  int32_t outputs = 0;
  bool defaultInput = false;
  bool defaultOutput = false;
  std::vector<int32_t> rates;
  int32_t currentRate = 0;
  int32_t minBlock = 0;
  int32_t maxBlock = 0;
  std::vector<int32_t> blocks;
  std::vector<std::string> modes;
  std::vector<std::string> formats;
  int32_t sharedPeriod = 0;  // 0 when none
  std::string transport;
  std::string note;
};

struct BackendInfo {
  std::string name;
  bool available = false;
  std::string why;  // why it is unavailable; empty otherwise
};

struct RateRestore {
  bool restored = false;
  int32_t rate = 0;  // the rate after the attempt; 0 when the backend does not say
  std::string why;   // why nothing was put back
};

// Implemented by whoever the device plays for.
class DeviceClient {
 public:
  virtual ~DeviceClient();
  // Once per block on the device thread; must neither allocate nor lock.
  virtual void process(const float* const* inputs, int inputCount, float* const* outputs, int outputCount,
                       int frames) = 0;
  // A late or overloaded period, on the thread that found it.
  virtual void dropout() = 0;
  // A device report, on the reporting thread. Default: nothing.
  virtual void deviceEvent(bool lost, const std::string& message);
};

class Device {
 public:
  virtual ~Device();
  // Configures the device and remembers the client. On failure fills error
  // with one sentence, sets errorKind and returns false; the device stays
  // closed and may be opened again. Opening an open or running device stops
  // and closes it first.
  virtual bool open(const DeviceConfig& config, DeviceClient* client, std::string& error) = 0;
  // Begins calling the client; only after a successful open. A start that
  // fails because the system gives no thread (a task limit) says
  // kNoDeviceThread and sets no errorKind: the session's failure, not the
  // device's.
  virtual bool start(std::string& error) = 0;
  // Stops calling the client and waits until no call is in progress.
  virtual void stop() = 0;
  // Releases what open acquired.
  virtual void close() = 0;
  virtual DeviceDescription describe() = 0;
  virtual DeviceStatus status() = 0;
  // True when the last open failed because input access was refused.
  virtual bool inputDenied() = 0;
  // The DeviceErrorKind of the last failed open.
  virtual int errorKind() = 0;
};

// The status every backend keeps, and the report path of device events.
class DeviceBase : public Device {
 public:
  DeviceBase();
  DeviceStatus status() override;
  bool inputDenied() override;
  int errorKind() override;

 protected:
  // Records an event: message, kind and rate under the status mutex, then
  // the sticky lost flag, then the report count; then tells the client.
  // Called on the backend's own threads, never while holding the status
  // mutex.
  void report(bool lost, const std::string& message, int eventKind, int eventRate);
  // Clears the status at the start of every open; no device thread runs.
  void resetStatus();
  // Counts a late period and tells the client, on the device thread.
  void countDropout();
  // A failed open: fills error, records the kind, returns false.
  bool fail(std::string& error, const std::string& message, int kind);

  DeviceClient* client = nullptr;
  std::atomic<bool> running{false};
  std::atomic<bool> lost{false};  // read by pollers on other threads
  std::atomic<bool> denied{false};
  std::atomic<uint64_t> dropouts{0};
  std::atomic<uint64_t> reports{0};
  std::atomic<int32_t> lastErrorKind{kErrorNone};

 private:
  std::mutex statusMutex;  // guards the three fields below
  std::string message;
  int32_t eventKind = kEventNone;
  int32_t eventRate = 0;
};

}  // namespace zent::engine::live
