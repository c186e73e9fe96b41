/*
 * Carries MIDI messages from two rings to the outputs of a MIDI system at their due times. Callers
 * push records and frame/time pairs; the sender thread runs pump, which feeds the pairs to
 * FrameClock, sends immediate messages at once and keeps scheduled ones in a heap ordered by due
 * time. sendOne notes which notes and clocks are running on the outputs, so that stop can end them
 * after joining the thread. Preparation comes first, as it discards the outputs opened before; the
 * mutex guards the system between the thread and the calls that open or stop.
 */
#include "engine/live/engine/midi_out_sender.h"

#include <algorithm>
#include <climits>

#include "shared/realtime/realtime_scope.h"
#include "shared/realtime/steady_clock.h"
#include "shared/realtime/thread_start.h"

namespace zent::engine::live {

namespace {

// The bound pump keeps for the heap, reserved in advance so that pushing there does not
// reallocate.
constexpr size_t kPendingRoom = 9216;
constexpr int64_t kPassNs = 1000000;
constexpr int64_t kComputationNs = 250000;
constexpr int64_t kWindowNs = 2000000000;
constexpr int64_t kRecentNs = 250000000;
constexpr double kReanchorNs = 2000000.0;
constexpr const char* kNoMidiOut = "Doru Vivido has no MIDI out on this system";

template <typename Record>
void empty(EventRing<Record>& ring) {
  // Only the reading end moves, so a producer may still be pushing; clear below rewrites both ends
  // and needs both idle.
  ring.readIndex.store(ring.writeIndex.load(std::memory_order_acquire), std::memory_order_release);
}

template <typename Record>
void clear(EventRing<Record>& ring) {
  ring.readIndex.store(0, std::memory_order_relaxed);
  ring.writeIndex.store(0, std::memory_order_relaxed);
}

}  // namespace

// Unpacks the status and two data bytes from the low bits up and returns how many to send:
// 0x643C90 gives 90 3C 64 and 3. Zero means there is nothing to send, as for system exclusive,
// which does not fit in three bytes.
int midiMessageLength(uint32_t message, uint8_t bytes[3]) {
  const uint8_t status = static_cast<uint8_t>(message & 0xFF);
  if (!(status & 0x80)) return 0;
  bytes[0] = status;
  bytes[1] = static_cast<uint8_t>((message >> 8) & 0x7F);
  bytes[2] = static_cast<uint8_t>((message >> 16) & 0x7F);
  // Program change (0xC0) and channel pressure (0xD0) carry one data byte.
  if (status < 0xF0) return status >= 0xC0 && status <= 0xDF ? 2 : 3;
  switch (status) {
    case 0xF2:
      return 3;
    case 0xF1:
    case 0xF3:
      return 2;
    case 0xF0:
    case 0xF7:
      return 0;
    default:
      return 1;
  }
}

// ---- FrameClock ----

void FrameClock::reset(int rate) {
  nsPerFrame = 1e9 / std::max(rate, 1);
  held = 0;
  next = 0;
  windowStart = INT64_MIN;
  cached = false;
  offset = 0.0;
}

void FrameClock::add(int64_t frame, int64_t ns) {
  times[next] = ns;
  // The time frame 0 would have by this pair; a pair stamped late gives a larger offset.
  offsets[next] = static_cast<double>(ns) - static_cast<double>(frame) * nsPerFrame;
  next = (next + 1) % kPairs;
  held = std::min(held + 1, kPairs);
  cached = false;
}

// Maps a frame through the smallest offset in the window, since the least delayed pair is nearest
// the true clock. The scan runs again only after add has cleared the cache.
int64_t FrameClock::timeOf(int64_t frame) {
  if (!cached && held > 0) {
    const int last = (next + kPairs - 1) % kPairs;
    const int64_t newest = times[last];
    const int64_t oldestKept = std::max(windowStart, newest - kWindowNs);
    const int64_t recentFrom = newest - kRecentNs;
    double overall = offsets[last];
    double recent = offsets[last];
    bool older = false;
    for (int k = 1; k < held; ++k) {
      const int i = (last + kPairs - k) % kPairs;
      if (times[i] < oldestKept) break;
      overall = std::min(overall, offsets[i]);
      if (times[i] >= recentFrom) {
        recent = std::min(recent, offsets[i]);
      } else {
        older = true;
      }
    }
    offset = overall;
    // A smaller offset wins at once, but a larger one would stay hidden behind old pairs for up to
    // two seconds. When the pairs of the last 250 ms all lie more than 2 ms above the overall
    // minimum, the window is cut to them for this and later calls.
    if (older && recent - overall > kReanchorNs) {
      windowStart = recentFrom;
      offset = recent;
    }
    cached = true;
  }
  return static_cast<int64_t>(static_cast<double>(frame) * nsPerFrame + offset);
}

// ---- MidiOutSender ----

MidiOutSender::MidiOutSender() : heldNotes(kMaxMidiOutputs * 128, 0) { pending.reserve(kPendingRoom); }

MidiOutSender::~MidiOutSender() { stop(); }

// Stops first, while the old system and its output indices are still there to end held notes. The
// factory is only stored here; ensureSystem calls it when it is first needed.
void MidiOutSender::prepareWithFactory(Factory newFactory, int newRate, int64_t latencyFrames, bool isRealtime) {
  stop();
  realtime = isRealtime;
  factory = std::move(newFactory);
  systemTried = false;
  systemError.clear();
  system.reset();
  opened.clear();
  systemIndex.fill(0);
  outputCount.store(0, std::memory_order_release);
  running = false;
  rate = std::max(newRate, 1);
  // 480 frames at 48000 Hz become 10000000 ns.
  latencyNs = std::max<int64_t>(latencyFrames, 0) * 1000000000LL / rate;
  clear(scheduled);
  clear(immediate);
  clear(clockPairs);
  clock.reset(rate);
  pending.clear();
  pending.reserve(kPendingRoom);
  nextSequence = 0;
  std::fill(heldNotes.begin(), heldNotes.end(), 0);
  syncStarted.fill(0);
  droppedCount.store(0, std::memory_order_relaxed);
  sentCount.store(0, std::memory_order_relaxed);
}

void MidiOutSender::prepare(std::unique_ptr<MidiOutSystem> given, int newRate, long long latencyFrames,
                            bool isRealtime) {
  // The shared holder keeps the lambda copyable, which a captured unique_ptr would not.
  auto holder = std::make_shared<std::unique_ptr<MidiOutSystem>>(std::move(given));
  prepareWithFactory(
      [holder](std::string& error) {
        if (!*holder) error = kNoMidiOut;
        return std::move(*holder);
      },
      newRate, latencyFrames, isRealtime);
  std::string scratch;
  // Runs the factory now, emptying the holder; a failure is kept in systemError for openOutput to
  // report.
  ensureSystem(scratch);
  factory = nullptr;
}

bool MidiOutSender::ensureSystem(std::string& error) {
  if (!systemTried) {
    systemTried = true;
    std::unique_ptr<MidiOutSystem> made = factory ? factory(systemError) : nullptr;
    if (!made && systemError.empty()) systemError = kNoMidiOut;
    std::lock_guard<std::mutex> hold(mutex);
    system = std::move(made);
  }
  if (system) return true;
  error = systemError;
  return false;
}

int MidiOutSender::openOutput(const std::string& name, std::string& error) {
  for (size_t i = 0; i < opened.size(); ++i) {
    if (opened[i].name == name) return threadRuns(error) ? static_cast<int>(i) : -1;
  }
  if (!ensureSystem(error)) return -1;
  if (opened.size() >= kMaxMidiOutputs) {
    error = "the session has " + std::to_string(kMaxMidiOutputs) + " MIDI outputs open, the most it opens";
    return -1;
  }
  int index;
  {
    std::lock_guard<std::mutex> hold(mutex);
    std::vector<MidiPort> ports;
    if (!system->listOutputs(ports, error)) return -1;
    const int at = findMidiPort(ports, name);
    if (at < 0) {
      error = "no MIDI output is called \"" + name + "\"";
      return -1;
    }
    const int systemAt = system->open(ports[at], error);
    if (systemAt < 0) return -1;
    index = static_cast<int>(opened.size());
    opened.push_back({name, ports[at]});
    systemIndex[index] = systemAt;
    // Published last, so an index that queue accepts already has its systemIndex entry.
    outputCount.store(index + 1, std::memory_order_release);
  }
  return threadRuns(error) ? index : -1;
}

bool MidiOutSender::threadRuns(std::string& error) {
  // Before startThread has set `running`, an opened output is enough; afterwards the first output
  // opened brings up the thread.
  if (!running || startThread()) return true;
  error = kNoMidiOutThread;
  return false;
}

bool MidiOutSender::startThread() {
  running = true;
  if (thread.joinable() || outputCount.load(std::memory_order_acquire) < 1 || !system) return true;
  quit.store(false, std::memory_order_release);
  return live::startThread(thread, [this] { senderMain(); });
}

void MidiOutSender::stop() {
  running = false;
  if (thread.joinable()) {
    quit.store(true, std::memory_order_release);
    // Joined before the mutex is taken: pump needs that mutex to finish its pass.
    thread.join();
  }
  if (!system) return;
  std::lock_guard<std::mutex> hold(mutex);
  empty(scheduled);
  empty(immediate);
  pending.clear();
  const int count = outputCount.load(std::memory_order_acquire);
  for (int o = 0; o < count; ++o) system->flush(systemIndex[o]);
  const int64_t now = steadyNowNs();
  for (int o = 0; o < count; ++o) {
    for (int key = 0; key < 128; ++key) {
      uint16_t& channels = heldNotes[static_cast<size_t>(o) * 128 + key];
      for (int c = 0; c < 16; ++c) {
        if (!(channels & (1u << c))) continue;
        const uint8_t off[3] = {static_cast<uint8_t>(0x80 + c), static_cast<uint8_t>(key), 0};
        system->send(systemIndex[o], off, 3, now);
      }
      channels = 0;
    }
    // Set by a sent start or continue that no stop has followed.
    if (syncStarted[o]) {
      const uint8_t stopByte = 0xFC;
      system->send(systemIndex[o], &stopByte, 1, now);
      syncStarted[o] = 0;
    }
  }
}

void MidiOutSender::queue(EventRing<MidiOutRecord>& ring, const MidiOutRecord& event) {
  if (event.output < 0 || event.output >= outputCount.load(std::memory_order_acquire)) return;
  if (!ring.push(event)) droppedCount.fetch_add(1, std::memory_order_relaxed);
}

void MidiOutSender::queueScheduled(int output, uint32_t message, int64_t frame) {
  queue(scheduled, {output, message, frame});
}

void MidiOutSender::queueImmediate(int output, uint32_t message) { queue(immediate, {output, message, INT64_MIN}); }

void MidiOutSender::addClockPair(int64_t frame, int64_t ns) { clockPairs.push({frame, ns}); }

namespace {

// Orders the heap so that its front is the earliest due time, the earliest
// arrival among equal times.
struct Later {
  template <typename Entry>
  bool operator()(const Entry& a, const Entry& b) const {
    return a.dueNs != b.dueNs ? a.dueNs > b.dueNs : a.sequence > b.sequence;
  }
};

}  // namespace

void MidiOutSender::pushPending(const Pending& entry) {
  pending.push_back(entry);
  std::push_heap(pending.begin(), pending.end(), Later{});
}

MidiOutSender::Pending MidiOutSender::popPending() {
  std::pop_heap(pending.begin(), pending.end(), Later{});
  const Pending entry = pending.back();
  pending.pop_back();
  return entry;
}

int64_t MidiOutSender::pump(int64_t nowNs) {
  std::lock_guard<std::mutex> hold(mutex);
  if (!system) return INT64_MAX;
  // Clock pairs go first so that the due times below use the newest clock.
  ClockPair pair;
  while (clockPairs.pop(pair)) clock.add(pair.frame, pair.ns);
  MidiOutRecord event;
  while (immediate.pop(event)) sendOne(event, steadyNowNs());
  // What does not fit in the heap waits in the ring for a later pass.
  while (pending.size() < kPendingRoom && scheduled.pop(event)) {
    // Without a frame or a clock pair the message is due now. The due time is fixed here; later
    // pairs do not move it.
    const int64_t due =
        event.frame == INT64_MIN || clock.empty() ? nowNs : clock.timeOf(event.frame) + latencyNs;
    pushPending({due, nextSequence++, event});
  }
  // The system does the waiting here, so the whole heap is handed over at once, in due order.
  if (system->takesTimestamps()) {
    while (!pending.empty()) {
      const Pending entry = popPending();
      sendOne(entry.event, entry.dueNs);
    }
    return INT64_MAX;
  }
  while (!pending.empty() && pending.front().dueNs <= nowNs) {
    const Pending entry = popPending();
    sendOne(entry.event, entry.dueNs);
  }
  return pending.empty() ? INT64_MAX : pending.front().dueNs;
}

void MidiOutSender::sendOne(const MidiOutRecord& event, int64_t dueNs) {
  uint8_t bytes[3];
  const int length = midiMessageLength(event.message, bytes);
  if (length == 0) return;
  const int output = event.output;
  const uint8_t kind = bytes[0] & 0xF0;
  const uint16_t channelBit = static_cast<uint16_t>(1u << (bytes[0] & 0x0F));
  // Looked up for other messages too but written only for notes; bytes[1] is at most 127 and queue
  // has checked the output.
  uint16_t& held = heldNotes[static_cast<size_t>(output) * 128 + bytes[1]];
  if (kind == 0x80 || (kind == 0x90 && bytes[2] == 0)) {
    held = static_cast<uint16_t>(held & ~channelBit);
  } else if (kind == 0x90) {
    held = static_cast<uint16_t>(held | channelBit);
  }
  if (bytes[0] == 0xFA || bytes[0] == 0xFB) syncStarted[output] = 1;
  if (bytes[0] == 0xFC) syncStarted[output] = 0;
  system->send(systemIndex[output], bytes, length, dueNs);
  sentCount.fetch_add(1, std::memory_order_relaxed);
}

void MidiOutSender::senderMain() {
  std::unique_ptr<RealtimeScope> scope;
  if (realtime) scope = std::make_unique<RealtimeScope>(kPassNs, kComputationNs);
  while (!quit.load(std::memory_order_acquire)) {
    const int64_t next = pump(steadyNowNs());
    // Queueing does not wake the thread, so it sleeps for 1 ms at most: a message due in 0.3 ms
    // shortens that to 0.3 ms, and a quit request is seen after about one pass.
    const int64_t wake = std::min(steadyNowNs() + kPassNs, next);
    sleepUntilNs(wake);
  }
}

}  // namespace zent::engine::live
