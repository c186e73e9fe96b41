// ExternalInsert: making the lane, preparing, and the per-chunk hand-over
// with its waits, state decision and output assembly.
#include "engine/external/external_insert.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {
namespace {

constexpr int64_t kMaxBridge = 1'048'576;
constexpr int32_t kMaxDelay = 2'097'152;

// Smallest power of two not below n: 0 and 1 give 1, 5 gives 8. Ring lengths need it because
// indexes are wrapped with a mask.
uint32_t nextPowerOfTwo(uint64_t n) {
  uint64_t p = 1;
  while (p < n) p <<= 1;
  return static_cast<uint32_t>(p);
}

inline void pause() { __builtin_ia32_pause(); }

// The render's 20 us sleeps, with the thread's timer slack at 1 us.
void sleepShort() {
  // Timer slack belongs to the thread, so each thread that sleeps here sets it once for itself.
  thread_local bool slackSet = false;
  if (!slackSet) {
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    slackSet = true;
  }
  timespec t{0, 20'000};
  clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
}

// Makes a silent delay line with room for the plugin's latency, the bridge and one chunk. Latency
// 1000, bridge 512 and chunk 256 need 1770 frames and get 2048.
DelayRing sizedRing(int32_t latency, uint32_t bridge, int32_t chunk) {
  const int64_t n = std::clamp<int64_t>(latency, 0, kMaxDelay);
  const uint32_t length = nextPowerOfTwo(static_cast<uint64_t>(n) + bridge + static_cast<uint64_t>(chunk) + 2);
  DelayRing r;
  r.left.assign(length, 0.0);
  r.right.assign(length, 0.0);
  r.mask = length - 1;
  // The longest plugin latency this length can really serve, after rounding up: 2048 - 512 - 256 -
  // 2 = 1278 in that example.
  r.capacity = static_cast<int32_t>(length - bridge - static_cast<uint32_t>(chunk) - 2);
  return r;
}

}  // namespace

const char* externalStateName(int32_t state) {
  static const char* const names[] = {"connecting", "running", "stalled", "dead", "failed"};
  // The array is indexed by the state's number, so its order is tied to the state constants; a
  // number out of range reads as connecting.
  return state >= 0 && state <= 4 ? names[state] : "connecting";
}

// Settles the sizes, creates the lane and allocates the per-chunk buffers. Returns null when the
// bridge is too long or the lane cannot be made. The insert still needs prepare before process, as
// its delay ring is empty until then.
std::unique_ptr<ExternalInsert> ExternalInsert::make(const BridgeOptions& options, int32_t maxFrames,
                                                     std::string& error) {
  std::unique_ptr<ExternalInsert> x(new ExternalInsert());
  x->options = options;
  x->chunkFrames = std::clamp(maxFrames, 1, 8192);
  int64_t bridge = 0;
  if (options.mode != kSynchronous) {
    // A negative option means the default of two chunks. Synchronous mode waits for the answer
    // within the same chunk and so keeps a bridge of 0.
    bridge = options.bridgeLatency < 0 ? 2 * int64_t{x->chunkFrames} : options.bridgeLatency;
    if (bridge > kMaxBridge) {
      error = "the bridge's latency is at most 1,048,576 frames";
      return nullptr;
    }
  }
  x->bridgeLatency = static_cast<uint32_t>(bridge);
  LaneConfig config;
  // At least 2 slots, rounded up to a power of two and capped at 256: 5 becomes 8.
  config.slots = std::min<uint32_t>(nextPowerOfTwo(static_cast<uint64_t>(std::max(options.slots, 2))), 256);
  config.chunkFrames = static_cast<uint32_t>(x->chunkFrames);
  config.eventsPerChunk = static_cast<uint32_t>(std::clamp(options.eventsPerChunk, 16, 4096));
  // Twice a chunk plus the bridge, so output still to be read is not soon overwritten. A chunk of
  // 256 with a bridge of 512 gives 1536, rounded up to 2048.
  config.ringFrames = nextPowerOfTwo(2 * (static_cast<uint64_t>(x->chunkFrames) + x->bridgeLatency));
  config.midiEntries = 1024;
  x->laneHandle = Lane::create(config, error);
  if (x->laneHandle == nullptr) return nullptr;
  x->slotCount = config.slots;
  x->ringFrames = config.ringFrames;
  x->setMeter(static_cast<int32_t>(options.meterNumerator), static_cast<int32_t>(options.meterDenominator),
              options.tempo);
  // As long as a slot's event area, which the copy in handOverChunk relies on.
  x->chunkEvents.resize(config.eventsPerChunk);
  x->sentLog.resize(config.eventsPerChunk + 2048);
  x->hostLeft.assign(static_cast<size_t>(x->chunkFrames), 0.0);
  x->hostRight.assign(static_cast<size_t>(x->chunkFrames), 0.0);
  // Points at the insert's own empty record, so chase and gatherEvents can use it without a null
  // test.
  x->automation = &x->ownAutomation;
  return x;
}

ExternalInsert::~ExternalInsert() {
  // The handle is null when make gave up before the lane existed.
  if (laneHandle != nullptr) laneHandle->close();
}

// Sizes the buffers for the sample rate and latency and clears the MIDI state. It allocates, and
// it expects the lane that make created.
void ExternalInsert::prepare(int32_t maxFrames, int32_t channelCount, double rate) {
  const size_t tap = static_cast<size_t>(std::max(4 * std::max(maxFrames, 1), 8192));
  tapLeft.assign(tap, 0.0);
  tapRight.assign(tap, 0.0);
  tapWrite = tapRead = 0;
  sampleRate = rate > 0.0 ? rate : 48000.0;
  channels = channelCount == 1 ? 1 : 2;
  // Covers the larger of the allowed and the declared latency. A plugin that reports more later
  // gets a delay cut to the capacity until adoptDelayRing brings in a longer ring.
  const int32_t cover = std::max({options.maxPluginLatency, declaredLatency.load(std::memory_order_relaxed), 0});
  ring = sizedRing(cover, bridgeLatency, chunkFrames);
  delayCapacityShown.store(ring.capacity, std::memory_order_relaxed);
  // The default is a quarter of a chunk's duration: 256 frames at 48000 Hz last 5.33 ms and give
  // 1.33 ms.
  minWaitNs = options.minWaitNs >= 0
                  ? options.minWaitNs
                  : static_cast<int64_t>(static_cast<double>(chunkFrames) * 1e9 / sampleRate * 0.25);
  spinNs = options.spinNs >= 0 ? options.spinNs : 30000;
  // A negative option leaves the margin to waitForOutput, which then adapts it.
  if (options.marginNs >= 0) marginNs = options.marginNs;
  std::memset(heldNotes, 0, sizeof heldNotes);
  std::memset(outputNotes, 0, sizeof outputNotes);
  blockMidiCount = midiOutCount = 0;
  queuedHead = queuedCount = 0;
  midiDelayHead = midiDelayCount = 0;
  noteOffCount = 0;
  sentLogCount = 0;
  // Starts at the end of the fade that applies now, so playback does not open with a crossfade.
  dryMix = dead.load(std::memory_order_relaxed) != 0 ? 1.0 : (bypass != 0 ? 1.0 : 0.0);
  lastPass = dryMix == 1.0 ? 1 : 0;
  // Skips MIDI the host wrote before this point.
  midiRead = laneWord(laneHandle->header().midiWritten).load(std::memory_order_acquire);
}

// Only records the request. The next process compares it with the position it expected and so
// tells a jump from steady playback.
void ExternalInsert::setPosition(int64_t frame, bool isPlaying) {
  position = frame;
  playing = isPlaying ? 1 : 0;
}

void ExternalInsert::setSideChain(const double* left, const double* right) {
  // The pointers are kept, not the samples, so the buffers must live through the process calls
  // that read them. A null left means no side chain; a null right alone makes left serve both.
  sideChainLeft = left;
  sideChainRight = right;
}

int32_t ExternalInsert::latency() const {
  LaneHeader& h = laneHandle->header();
  const uint32_t pid = laneWord(h.hostPid).load(std::memory_order_relaxed);
  // The host's own figure counts once it has set its pid; before that the declared latency stands
  // in.
  const int64_t plugin = pid != 0 ? laneWord(h.pluginLatency).load(std::memory_order_relaxed)
                                  : declaredLatency.load(std::memory_order_relaxed);
  return static_cast<int32_t>(std::min<int64_t>(bridgeLatency + plugin, std::numeric_limits<int32_t>::max()));
}

// Each counter is loaded on its own, so the figures may lie a moment apart. midiLost adds the
// losses counted on both sides of the lane.
ExternalInsertStats ExternalInsert::stats() const {
  LaneHeader& h = laneHandle->header();
  ExternalInsertStats s;
  s.state = state.load(std::memory_order_relaxed);
  s.chunksSent = chunksSent.load(std::memory_order_relaxed);
  s.missedChunks = missedChunks.load(std::memory_order_relaxed);
  s.lateFrames = lateFrames.load(std::memory_order_relaxed);
  s.stalls = stalls.load(std::memory_order_relaxed);
  s.droppedEvents = droppedEvents.load(std::memory_order_relaxed);
  s.nonFiniteSamples = nonFiniteSamples.load(std::memory_order_relaxed);
  s.hostLatency = laneWord(h.pluginLatency).load(std::memory_order_relaxed);
  s.hostPrecision = laneWord(h.hostPrecision).load(std::memory_order_relaxed);
  s.midiLost = midiOutLost.load(std::memory_order_relaxed) + laneWord(h.midiLost).load(std::memory_order_relaxed);
  return s;
}

void ExternalInsert::unlinkLaneOnceAttached() {
  if (attached()) laneHandle->unlinkNames();
}

// Uses this insert's bridge and chunk, so the ring fits adoptDelayRing. It allocates, which
// adopting does not.
DelayRing ExternalInsert::makeDelayRing(int32_t latencyFrames) const {
  return sizedRing(latencyFrames, bridgeLatency, chunkFrames);
}

// Swaps the buffers in without allocating or freeing; the old ones end up in other for the caller
// to release. A ring that is empty or no larger is ignored.
void ExternalInsert::adoptDelayRing(DelayRing& other) {
  if (other.left.empty() || ring.capacity >= other.capacity) return;
  // Samples are not carried over, so the dry signal is silent until the new ring has filled up to
  // the delay.
  ring.left.swap(other.left);
  ring.right.swap(other.right);
  std::swap(ring.mask, other.mask);
  std::swap(ring.capacity, other.capacity);
  delayCapacityShown.store(ring.capacity, std::memory_order_relaxed);
}

// Runs one block: the transport change first, then chunks of at most chunkFrames, then the
// bookkeeping for the next block. A block of 600 frames with chunks of 256 goes as 256, 256 and
// 88.
void ExternalInsert::process(const double* const* inputs, double* const* outputs, int32_t frames) {
  transportChange();
  midiOutCount = 0;
  const int32_t last = std::max(frames, 1) - 1;
  // A message past the block's end would match no chunk and be lost, so it moves to the last
  // frame.
  for (int32_t i = 0; i < blockMidiCount; ++i) blockMidi[i].frame = std::min(blockMidi[i].frame, last);
  for (int32_t o = 0; o < frames; o += chunkFrames) handOverChunk(inputs, outputs, std::min(frames - o, chunkFrames), o);
  blockMidiCount = 0;
  wasPlaying = playing;
  position += frames;
  // The next transportChange takes any other position while playing for a jump.
  expectedPosition = position;
}

void ExternalInsert::zeroChunk(double* const* outputs, int32_t n, int32_t o) {
  for (int32_t c = 0; c < channels; ++c) std::fill(outputs[c] + o, outputs[c] + o + n, 0.0);
  // Time moves on through silence as well, keeping later chunks and scheduled note-offs on their
  // frames.
  frameCounter += n;
}

bool ExternalInsert::abortSet() const {
  return options.abortFlag != nullptr && options.abortFlag->load(std::memory_order_acquire) != 0;
}

// True for only the first caller that finds the flag clear, so among inserts sharing a flag just
// one reports the failure. Without a flag each caller gets true.
bool ExternalInsert::takeAbort() {
  if (options.abortFlag == nullptr) return true;
  return options.abortFlag->exchange(1, std::memory_order_acq_rel) == 0;
}

// Sends one chunk to the host if a slot is free, waits as the mode demands, reads back the output
// that is due, then chooses between wet and dry. frameCounter moves on by n on each way out, here
// or in zeroChunk.
void ExternalInsert::handOverChunk(const double* const* inputs, double* const* outputs, int32_t n, int32_t o) {
  const bool offline = options.mode == kOffline;
  if (offline && (state.load(std::memory_order_relaxed) == kExternalFailed || abortSet())) {
    zeroChunk(outputs, n, o);
    return;
  }
  const int64_t p = position + o;
  // Runs even when nothing can be sent, since the log it fills also feeds the MIDI that passes the
  // plugin by.
  gatherEvents(n, o, p);
  LaneHeader& h = laneHandle->header();
  auto consumed = [&h] { return laneWord(h.consumed).load(std::memory_order_acquire); };
  auto isDead = [this] { return dead.load(std::memory_order_relaxed) != 0; };
  bool sent = false;
  if (!isDead()) {
    // Published less consumed is the number of slots still in use by the host.
    bool free = sentChunks - consumed() < slotCount;
    if (!free && offline) {
      const int64_t began = steadyNowNs();
      while (!free && !isDead() && !abortSet() && steadyNowNs() - began < options.timeLimitNs) {
        sleepShort();
        free = sentChunks - consumed() < slotCount;
      }
      if (!free && !isDead()) {
        // Another holder of the flag failed first: this insert goes silent but keeps its state.
        if (!takeAbort()) {
          zeroChunk(outputs, n, o);
          return;
        }
        state.store(kExternalFailed, std::memory_order_relaxed);
        // One last look, as the host may have freed a slot just as the time ran out.
        free = sentChunks - consumed() < slotCount;
      }
    }
    if (!free) {
      missedChunks.fetch_add(1, std::memory_order_relaxed);
      // The audio of a missed chunk is not sent, but its events lead the next one at frame 0, so
      // note-offs and parameter values survive.
      for (int32_t i = 0; i < eventCount; ++i) chunkEvents[static_cast<size_t>(i)].frame = 0;
      carriedCount = eventCount;
    } else {
      LaneSlotHead& slot = laneHandle->slot(sentChunks);
      double chunkTempo = 120.0, beat = 0.0;
      uint32_t num = 4, den = 4;
      chunkTransport(p, chunkTempo, beat, num, den);
      const bool side = sideChainLeft != nullptr;
      slot.frameIndex = frameCounter;
      slot.tempo = chunkTempo;
      slot.beat = beat;
      slot.meterNumerator = static_cast<uint16_t>(num);
      slot.meterDenominator = static_cast<uint16_t>(den);
      slot.frames = static_cast<uint32_t>(n);
      slot.channels = side ? 4u : static_cast<uint32_t>(channels);
      slot.flags = (playing != 0 ? kLaneSlotPlaying : 0u) | (offline ? kLaneSlotOffline : 0u);
      slot.eventCount = static_cast<uint32_t>(eventCount);
      std::memcpy(laneHandle->slotEvents(slot), chunkEvents.data(),
                  sizeof(zent::host::ProcessEvent) * static_cast<size_t>(eventCount));
      std::memcpy(laneHandle->slotPlane(slot, 0), inputs[0] + o, sizeof(double) * static_cast<size_t>(n));
      if (channels == 2 || side) {
        // With a side chain a mono input is sent twice, which keeps the side chain on planes 2 and
        // 3 for either channel count.
        const double* second = channels == 2 ? inputs[1] : inputs[0];
        std::memcpy(laneHandle->slotPlane(slot, 1), second + o, sizeof(double) * static_cast<size_t>(n));
      }
      if (side) {
        const double* planes[2] = {sideChainLeft, sideChainRight != nullptr ? sideChainRight : sideChainLeft};
        for (uint32_t k = 0; k < 2; ++k) {
          double* to = laneHandle->slotPlane(slot, 2 + k);
          // Samples that are not finite are replaced by silence before they reach the plugin.
          for (int32_t i = 0; i < n; ++i) to[i] = std::isfinite(planes[k][o + i]) ? planes[k][o + i] : 0.0;
        }
      }
      eventCount = 0;
      // Zero means no chunk has been sent yet; the stall clock of decidePass starts with the
      // first.
      if (progressTime == 0) {
        progressTime = steadyNowNs();
        progressFrames = frameCounter;
      }
      ++sentChunks;
      // The release store comes after the slot is filled, so a host that acquires the new count
      // sees complete contents. The doorbell must follow it, or a woken host could find nothing
      // new.
      laneWord(h.published).store(sentChunks, std::memory_order_release);
      laneHandle->ringDoorbell();
      chunksSent.fetch_add(1, std::memory_order_relaxed);
      sent = true;
    }
  }

  // The output this chunk needs: frames s to s + n - 1 of the host's ring.
  const int64_t s = frameCounter - static_cast<int64_t>(bridgeLatency);
  // With a bridge of 512 and chunks of 256, the first two chunks need nothing; the third starts at
  // s = 0 and needs 256 produced frames.
  const uint64_t needed = static_cast<uint64_t>(std::max<int64_t>(s + n, 0));
  auto produced = [&h] { return laneWord(h.produced).load(std::memory_order_acquire); };
  if (offline && !isDead()) {
    const int64_t began = steadyNowNs();
    // A render waits for the real output up to the time limit instead of leaving gaps, and gives
    // up early on death or abort.
    while (produced() < needed && !isDead() && !abortSet() && steadyNowNs() - began < options.timeLimitNs) {
      sleepShort();
    }
    if (produced() < needed && !isDead() && takeAbort()) state.store(kExternalFailed, std::memory_order_relaxed);
  } else if (options.mode == kSynchronous && sent) {
    // Waits until the live block's deadline, but at least minWaitNs even when that has passed.
    waitForOutput(needed, std::max(liveBlockDeadline() - steadyNowNs(), minWaitNs));
  }
  // The acquire load comes before the samples are read, so frames below this count are complete in
  // the ring.
  const uint64_t have = produced();
  const bool deadNow = isDead();
  const double* ringLeft = laneHandle->ringPlane(0);
  const double* ringRight = laneHandle->ringPlane(1);
  uint64_t late = 0, invalid = 0;
  for (int32_t k = 0; k < n; ++k) {
    const int64_t e = s + k;
    // Frames before 0 are the bridge's lead-in: silent, but not counted as late.
    if (e >= 0 && static_cast<uint64_t>(e) < have && !deadNow) {
      const uint64_t at = static_cast<uint64_t>(e) & (ringFrames - 1);
      double l = ringLeft[at], r = ringRight[at];
      if (!std::isfinite(l)) l = 0.0, ++invalid;
      if (!std::isfinite(r)) r = 0.0, ++invalid;
      hostLeft[static_cast<size_t>(k)] = l;
      hostRight[static_cast<size_t>(k)] = r;
    } else {
      hostLeft[static_cast<size_t>(k)] = hostRight[static_cast<size_t>(k)] = 0.0;
      if (e >= 0 && !deadNow) ++late;
    }
  }
  if (late != 0) lateFrames.fetch_add(late, std::memory_order_relaxed);
  if (invalid != 0) nonFiniteSamples.fetch_add(invalid, std::memory_order_relaxed);

  // Decided once per chunk, so the MIDI and the audio below switch together.
  const bool pass = decidePass(steadyNowNs());
  // The plugin's part of the delay is cut to the ring's capacity: bridge 512, plugin 2000 and
  // capacity 1278 give 1790.
  const int64_t d = int64_t{bridgeLatency} + std::min<int64_t>(ring.capacity, latency() - int64_t{bridgeLatency});
  takeHostMidi(n, o, pass, d);
  assemble(inputs, outputs, n, o, pass);
  frameCounter += n;
}

// Waits until the host has produced the needed frames: spins briefly, sleeps until marginNs before
// the limit, then spins out the rest. False on death or when the limit passes. With a negative
// marginNs option the margin follows how late the sleeps wake up.
bool ExternalInsert::waitForOutput(uint64_t needed, int64_t limitNs) {
  LaneHeader& h = laneHandle->header();
  auto ready = [&] { return laneWord(h.produced).load(std::memory_order_acquire) >= needed; };
  auto isDead = [this] { return dead.load(std::memory_order_relaxed) != 0; };
  const int64_t began = steadyNowNs();
  if (ready()) return true;
  if (isDead() || limitNs <= 0) return false;
  const bool adaptive = options.marginNs < 0;
  bool shrunk = false;
  auto shrink = [&] {
    if (adaptive && !shrunk) {
      // Gives back a 64th at most once per wait, down to 100 us: 640 us becomes 630 us. Growth is
      // immediate, so one late wake-up weighs more than many good ones.
      marginNs = std::max<int64_t>(marginNs - marginNs / 64, 100'000);
      shrunk = true;
    }
  };
  for (;;) {
    const int64_t elapsed = steadyNowNs() - began;
    if (elapsed < spinNs) {
      pause();
    } else {
      // The time left to sleep, with the margin kept free for a late wake-up.
      const int64_t r = limitNs - elapsed - marginNs;
      if (r <= 0) {
        shrink();
        pause();
      } else {
        // The word is read and the waiting flag raised before the last readiness check. Output
        // that arrives after the check can then still be noticed through the changed word, rather
        // than slept through.
        const uint32_t word = laneWord(h.wakeWord).load(std::memory_order_acquire);
        laneWord(h.engineWaiting).exchange(1, std::memory_order_acq_rel);
        const int64_t sleepStart = steadyNowNs();
        if (!ready()) laneHandle->waitWake(word, r);
        laneWord(h.engineWaiting).store(0, std::memory_order_release);
        const int64_t slept = steadyNowNs() - sleepStart;
        if (slept >= r && !ready()) {
          const int64_t lateBy = slept - r;
          // Overslept by more than the margin allows for: a sleep of 2 ms that took 2.4 ms raises
          // a margin of 300 us to 400 us, with 2 ms as the ceiling. Setting shrunk keeps this same
          // wait from lowering it again.
          if (adaptive && lateBy > marginNs) {
            marginNs = std::min<int64_t>(lateBy, 2'000'000);
            shrunk = true;
          } else {
            shrink();
          }
          if (options.extraSpinNs > 0) {
            const int64_t spinStart = steadyNowNs();
            while (!ready() && steadyNowNs() - spinStart < options.extraSpinNs) pause();
          }
        }
      }
    }
    if (ready()) {
      shrink();
      return true;
    }
    if (isDead() || steadyNowNs() - began >= limitNs) return false;
  }
}

// Updates the state and tells whether the dry signal is to be heard. Death overrides everything;
// otherwise a stall or the bypass makes it true.
bool ExternalInsert::decidePass(int64_t now) {
  if (dead.load(std::memory_order_relaxed) != 0) {
    state.store(kExternalDead, std::memory_order_relaxed);
    return true;
  }
  const int32_t current = state.load(std::memory_order_relaxed);
  if (options.mode == kOffline) {
    // Offline there is no stall detection, as handOverChunk has its own time limit; the state only
    // moves to running once the output has caught up.
    if (current == kExternalConnecting &&
        laneWord(laneHandle->header().produced).load(std::memory_order_acquire) >=
            static_cast<uint64_t>(std::max<int64_t>(frameCounter + chunkFrames - int64_t{bridgeLatency}, 0))) {
      state.store(kExternalRunning, std::memory_order_relaxed);
    }
    return bypass != 0;
  }
  const uint64_t consumed = laneWord(laneHandle->header().consumed).load(std::memory_order_acquire);
  // Any consumed chunk counts as progress: it restarts the stall clock and ends a stall by itself.
  if (consumed != lastConsumed) {
    lastConsumed = consumed;
    answered = 1;
    progressFrames = frameCounter;
    progressTime = now;
    if (current == kExternalConnecting || current == kExternalStalled) {
      state.store(kExternalRunning, std::memory_order_relaxed);
    }
    return bypass != 0;
  }
  // Stays dry until the host consumes again.
  if (current == kExternalStalled) return true;
  if (sentChunks > consumed) {
    // A host that has answered before is held to its own limit, separate from the one for a host
    // still starting up.
    const double t = answered != 0 ? options.stallAfterAnswerSeconds : options.stallBeforeAnswerSeconds;
    // Both clocks must run out. Frames alone would condemn a host when blocks are processed faster
    // than real time, and wall time alone when the engine itself had paused.
    if (static_cast<double>(frameCounter - progressFrames) >= sampleRate * t &&
        static_cast<double>(now - progressTime) >= t * 1e9) {
      state.store(kExternalStalled, std::memory_order_relaxed);
      stalls.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  return bypass != 0;
}

// Writes the chunk's output as a mix of the host's signal and the input delayed by d, so that both
// sides of a fade are aligned in time.
void ExternalInsert::assemble(const double* const* inputs, double* const* outputs, int32_t n, int32_t o, bool pass) {
  const int64_t d = int64_t{bridgeLatency} + std::min<int64_t>(ring.capacity, latency() - int64_t{bridgeLatency});
  // A full fade takes 128 frames. dryMix is kept between chunks, so a switch in mid-fade turns
  // back from where it stands.
  const double step = pass ? 1.0 / 128.0 : -1.0 / 128.0;
  const uint32_t mask = ring.mask;
  double* dryLeft = ring.left.data();
  double* dryRight = ring.right.data();
  const double* in0 = inputs[0] + o;
  const double* in1 = (channels == 2 ? inputs[1] : inputs[0]) + o;
  double* out0 = outputs[0] + o;
  double* out1 = channels == 2 ? outputs[1] + o : nullptr;
  for (int32_t k = 0; k < n; ++k) {
    const int64_t i = frameCounter + k;
    // Stored before the read below, so a delay of 0 finds the current sample.
    dryLeft[static_cast<uint64_t>(i) & mask] = in0[k];
    dryRight[static_cast<uint64_t>(i) & mask] = in1[k];
    // In the first d frames the index is negative; the unsigned cast and the power-of-two mask
    // still map it into the ring, onto frames that hold silence after prepare.
    const uint64_t from = static_cast<uint64_t>(i - d) & mask;
    const double dl = dryLeft[from], dr = dryRight[from];
    dryMix = std::clamp(dryMix + step, 0.0, 1.0);
    const double m = dryMix;
    // At either end the sample is returned untouched, so a settled signal is bit-exact and the
    // side not heard cannot affect it.
    auto mix = [m](double wet, double dry) { return m == 0.0 ? wet : m == 1.0 ? dry : wet * (1.0 - m) + dry * m; };
    if (out1 != nullptr) {
      out0[k] = mix(hostLeft[static_cast<size_t>(k)], dl);
      out1[k] = mix(hostRight[static_cast<size_t>(k)], dr);
    } else {
      // A mono output takes the mean of the host's two channels, which keeps the level when both
      // carry the same signal.
      out0[k] = mix(0.5 * (hostLeft[static_cast<size_t>(k)] + hostRight[static_cast<size_t>(k)]), dl);
    }
  }
}

}  // namespace zent::engine::live
