// The lane: ATTACH_LANE and DETACH_LANE on the main thread, and the lane
// thread, which runs the plug-in on each slot the engine publishes and
// writes the output ring, the MIDI-out ring and the counters back.
//
// The slot path takes no mutex and never allocates; live it tries the
// processing lock once and answers with silence when it cannot enter.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "host/payload/payload_json.h"
#include "host/session/session.h"
#include "shared/frames/frames.h"
#include "shared/realtime/steady_clock.h"

namespace zent::host {

using engine::live::Lane;
using engine::live::LaneHeader;
using engine::live::LaneSlotHead;
using engine::live::laneWord;

namespace {

constexpr int64_t kAttachLockNs = 2000000000;
// The log message in stopLaneThread states this limit as 2 s in words, so the two must change
// together.
constexpr int64_t kStopWaitNs = 2000000000;

uint16_t typeNumber(FrameType type) { return static_cast<uint16_t>(type); }

// ns must stay below 1,000,000,000, because the seconds part is fixed at zero and nanosleep
// rejects a larger value. A signal can end the sleep early, so callers must test their condition
// again.
void pause(long ns) {
  const timespec wait = {0, ns};
  nanosleep(&wait, nullptr);
}

}  // namespace

void Session::sendLaneAttachedError(uint32_t id, const std::string& message) {
  sendPayload(typeNumber(FrameType::LANE_ATTACHED), id,
              JsonObjectWriter().addBool("ok", false).addString("error", message).finish());
}

// Every outcome is answered with LANE_ATTACHED, failures as ok false with a message. Once the old
// lane's thread has been stopped its lane is gone, so a later failure leaves the session with no
// lane and not with the previous one.
void Session::attachLane(uint32_t id, const std::vector<uint8_t>& payload) {
  PayloadObject request;
  request.parse(payload.data(), payload.size());
  std::string name;
  if (!request.valid() || !request.getString("lane", name) || name.empty()) {
    sendLaneAttachedError(id, "ATTACH_LANE needs {lane}.");
    return;
  }
  bool renderLane = false;
  request.getBool("offline", renderLane);
  if (offline && !renderLane) {
    sendLaneAttachedError(id, "An instance that serves a render takes only a render's lane.");
    return;
  }
  if (!offline && renderLane) {
    sendLaneAttachedError(id, "A live instance takes no render's lane.");
    return;
  }
  if (!stopLaneThread() || laneThreadRunning.load(std::memory_order_acquire)) {
    sendLaneAttachedError(id, "The plug-in is stuck in a chunk on its last lane's thread.");
    return;
  }
  std::string error;
  std::unique_ptr<Lane> opened = Lane::open(name, error);
  if (!opened) {
    sendLaneAttachedError(id, "The engine's audio lane could not be opened: " + error);
    return;
  }
  if (opened->header().chunkFrames > maxFrames) {
    sendLaneAttachedError(id, "The engine's audio lane could not be opened: the lane's chunks are longer than maxFrames");
    return;
  }
  // Holding the lock exclusively means no chunk is being processed at the moment laneInUse
  // changes. The wait is bounded, so a plug-in stuck in a chunk makes the attach fail instead of
  // blocking the main thread for good.
  if (!processingLock.lockExclusive(kAttachLockNs)) {
    sendLaneAttachedError(id, "The plug-in did not finish processing a chunk in time.");
    return;
  }
  laneInUse.store(true, std::memory_order_release);
  processingLock.unlockExclusive();
  lane = std::move(opened);
  // Latency and precision are written before the lane's thread starts, so they are in the header
  // before the first slot is consumed.
  laneWord(lane->header().pluginLatency).store(latencyFrames, std::memory_order_release);
  writeLanePrecision();
  if (!startLaneThread()) {
    laneInUse.store(false, std::memory_order_release);
    lane.reset();
    sendLaneAttachedError(id, "The lane's thread could not be started.");
    return;
  }
  sendPayload(typeNumber(FrameType::LANE_ATTACHED), id,
              JsonObjectWriter().addBool("ok", true).addNumber("latency", latencyFrames).finish());
}

void Session::writeLanePrecision() {
  if (lane && instance) {
    laneWord(lane->header().hostPrecision).store(instance->uses64Bit() ? 64u : 32u, std::memory_order_release);
  }
}

bool Session::startLaneThread() {
  laneStop.store(false, std::memory_order_release);
  // Set before the thread exists, because runLane clears it on its way out. Setting it afterwards
  // could overwrite the false left by a thread that ended at once, and stopLaneThread would then
  // wait for nothing.
  laneThreadRunning.store(true, std::memory_order_release);
  laneWord(lane->header().hostPid).store(uint32_t(getpid()), std::memory_order_release);
  // The thread gets the plain pointer and does not read the lane member, which stopLaneThread may
  // move to retiredLanes while the thread is still running.
  Lane* active = lane.get();
  try {
    laneThread = std::thread([this, active] { runLane(active); });
  } catch (...) {
    laneThreadRunning.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

// True means no lane thread is left and the lane is released. False means a thread is still inside
// the plug-in, and neither its lane nor the instance it uses may be freed.
bool Session::stopLaneThread() {
  if (!laneThread.joinable()) {
    // Not joinable yet still running is a thread detached by an earlier call. Once it comes out of
    // its chunk it clears the flag, and the next call succeeds.
    if (laneThreadRunning.load(std::memory_order_acquire)) return false;
    laneInUse.store(false, std::memory_order_release);
    lane.reset();
    return true;
  }
  laneStop.store(true, std::memory_order_release);
  {
    // The empty lock closes a gap in runSlot's wait, which tests laneStop under this mutex. Either
    // the waiter sees the flag, or it is already asleep when the notify arrives; without the lock
    // the notify could fall between its test and its sleep.
    std::lock_guard<std::mutex> hold(turnMutex);
  }
  turnCondition.notify_all();
  if (lane) {
    // The thread may be asleep on the doorbell, where the condition variable does not reach it.
    // The ring brings it back to its test of laneStop.
    laneWord(lane->header().hostWaiting).exchange(1, std::memory_order_acq_rel);
    lane->ringDoorbell();
  }
  const int64_t start = engine::live::steadyNowNs();
  while (laneThreadRunning.load(std::memory_order_acquire) && engine::live::steadyNowNs() - start < kStopWaitNs) {
    pause(1000000);
  }
  if (laneThreadRunning.load(std::memory_order_acquire)) {
    // A thread cannot be killed from outside, and destroying a joinable std::thread ends the
    // process, so it is let go. Its lane is kept in retiredLanes because the thread still reads
    // and writes that memory. laneInUse stays true until runLane ends.
    laneThread.detach();
    if (lane) retiredLanes.push_back(std::move(lane));
    sendLog(2,
            "The plug-in has been inside one chunk on the engine's audio lane for more than 2 s; its lane's thread "
            "was left as it is and the plug-in is no longer played.");
    return false;
  }
  laneThread.join();
  laneInUse.store(false, std::memory_order_release);
  lane.reset();
  return true;
}

void Session::runLane(Lane* active) {
  markAudioThread();
  setDenormalsToZero();
  LaneHeader& head = active->header();
  if (audioOffline) {
    log(0, "the engine's audio lane runs on a thread at normal priority (a render)");
  } else {
    // The time one chunk lasts: 512 frames at 48,000 Hz give 10,666,666 ns.
    const int64_t periodNs = int64_t(head.chunkFrames) * 1000000000 / int64_t(audioSampleRate);
    log(0, std::string("the engine's audio lane runs on a thread raised as: ") +
               engine::live::promoteToTimeConstraint(periodNs));
  }
  laneWord(head.hostPid).store(uint32_t(getpid()), std::memory_order_release);
  // Slot numbers go on from the lane's own counter. With consumed at 3 and published at 5, slots 3
  // and 4 run, and then the two are equal and the thread sleeps.
  uint64_t finished = laneWord(head.consumed).load(std::memory_order_acquire);
  for (;;) {
    if (laneStop.load(std::memory_order_acquire) || laneWord(head.closing).load(std::memory_order_acquire)) break;
    if (laneWord(head.published).load(std::memory_order_acquire) == finished) {
      // The flag goes up before published is read a second time. A slot published after the first
      // look is then either seen by the second look or published with the flag already up, so the
      // thread does not sleep through it. An early wake-up is harmless, as the loop tests
      // everything again.
      laneWord(head.hostWaiting).exchange(1, std::memory_order_acq_rel);
      if (laneWord(head.published).load(std::memory_order_acquire) == finished &&
          !laneWord(head.closing).load(std::memory_order_acquire) && !laneStop.load(std::memory_order_acquire)) {
        active->waitDoorbell();
      }
      laneWord(head.hostWaiting).store(0, std::memory_order_release);
      continue;
    }
    runSlot(*active, finished);
    ++finished;
    // Stored after runSlot, since it hands the slot back and the slot's memory must no longer be
    // in use. It also advances for a slot runSlot refused, so a malformed slot is passed over and
    // not tried again.
    laneWord(head.consumed).store(finished, std::memory_order_release);
    active->wake();
  }
  // The running flag is cleared last, because stopLaneThread and attachLane take false to mean
  // that this thread is finished with the session's members.
  laneInUse.store(false, std::memory_order_release);
  laneThreadRunning.store(false, std::memory_order_release);
}

void Session::runSlot(Lane& active, uint64_t number) {
  LaneHeader& head = active.header();
  LaneSlotHead& slot = active.slot(number);
  // The slot lies in memory shared with the engine, so its fields are copied once; the values
  // checked below are then the same ones used as loop bounds.
  const uint32_t frames = slot.frames, channels = slot.channels, eventCount = slot.eventCount;
  const int64_t frameIndex = slot.frameIndex;
  if (frames < 1 || frames > head.chunkFrames || (channels != 1 && channels != 2 && channels != 4) ||
      eventCount > head.eventsPerChunk || frameIndex < 0) {
    return;
  }
  // Works as a remainder only if ringFrames is a power of two. With 8192 frames the mask is 8191,
  // and frame 8200 lands at index 8.
  const uint64_t ringMask = head.ringFrames - 1;
  double* ring[2] = {active.ringPlane(0), active.ringPlane(1)};
  const uint64_t p0 = laneWord(head.produced).load(std::memory_order_acquire);
  // A jump forward leaves ring frames nobody wrote, which would replay old audio. With produced at
  // 1000 and a slot at 1512, frames 1000 to 1511 are zeroed. A longer jump clears at most one
  // ring's length before the slot.
  if (uint64_t(frameIndex) > p0) {
    const uint64_t from = std::max<int64_t>(int64_t(p0), frameIndex - int64_t(head.ringFrames));
    for (uint64_t f = from; f < uint64_t(frameIndex); ++f) ring[0][f & ringMask] = ring[1][f & ringMask] = 0.0;
  }
  laneChunkStart.store(engine::live::steadyNowNs(), std::memory_order_release);
  outputEventCount = 0;
  const uint8_t* wire = reinterpret_cast<const uint8_t*>(active.slotEvents(slot));
  // A render's lane lets a restart the plug-in asked for happen before this slot.
  if (audioOffline && restartPending.load(std::memory_order_acquire) && !laneStop.load(std::memory_order_acquire)) {
    // The ticket is this request's own number: with four requests made before, it is 5, and the
    // wait lasts until mainTurnsDone reaches 5. laneStop must end the wait as well, or
    // stopLaneThread, called on the main thread, would wait for a thread that waits for the main
    // thread.
    const uint64_t ticket = mainTurnRequests.fetch_add(1, std::memory_order_acq_rel) + 1;
    std::unique_lock<std::mutex> hold(turnMutex);
    turnCondition.wait(hold, [&] { return mainTurnsDone >= ticket || laneStop.load(std::memory_order_acquire); });
  }
  bool entered = processingLock.tryEnter();
  // A render has no deadline, so it yields and tries again until it gets in; giving up would put
  // silence into the result. laneStop still breaks the loop.
  while (!entered && audioOffline && !laneStop.load(std::memory_order_acquire)) {
    sched_yield();
    entered = processingLock.tryEnter();
  }
  bool played = false;
  if (entered) {
    drainParamRings();
    const uint64_t resets = resetRequests.load(std::memory_order_acquire);
    // Requests are counted, not flagged, so several made since the last slot lead to a single
    // reset, and one that arrives during the reset is still noticed next time.
    if (resets != resetRequestsSeen) {
      resetRequestsSeen = resets;
      if (audioInstance) audioInstance->reset();
    }
    if (audioInstance) {
      // Read before the plug-in runs and stored as processed after it. A state change that comes
      // in during the chunk has a higher number and is not reported as processed too early.
      const uint32_t generation = stateGeneration.load(std::memory_order_acquire);
      const size_t count = gatherEvents(wire, eventCount, frames);
      const bool wide = audioInstance->uses64Bit();
      Transport transport;
      transport.tempo = slot.tempo;
      transport.flags = slot.flags;
      transport.numerator = slot.meterNumerator;
      transport.denominator = slot.meterDenominator;
      // A mono slot feeds plane 0 to both inputs. Planes 2 and 3 are read only when there are four
      // channels, where they are the side input.
      const double* planes[4] = {active.slotPlane(slot, 0), active.slotPlane(slot, channels == 1 ? 0 : 1),
                                 active.slotPlane(slot, 2), active.slotPlane(slot, 3)};
      const uint32_t stride = audioMaxFrames;
      size_t cursor = 0;
      // The plug-in gets at most audioMaxFrames at a time, so a slot of 1024 frames with a limit
      // of 512 runs in two passes.
      for (uint32_t done = 0; done < frames;) {
        const uint32_t c = std::min(frames - done, audioMaxFrames);
        // Takes the events that fall in this pass and makes their frames relative to its start:
        // with passes of 512, an event at frame 700 waits for the second and arrives at 188. This
        // relies on gatherEvents leaving them in frame order.
        const size_t first = cursor;
        while (cursor < count && chunkEvents[cursor].frame < done + c) chunkEvents[cursor++].frame -= done;
        transport.samplePos = double(frameIndex + done);
        // Tempo is in beats per minute, so at 120 and 48,000 Hz a pass starting 512 frames in lies
        // about 0.0213 beats after the slot's start.
        transport.beats = slot.beat + done * slot.tempo / 60.0 / audioSampleRate;
        const int planeCount = channels == 4 ? 4 : 2;
        // The scratch buffer is six planes of stride samples: 0 and 1 are input, 2 and 3 output, 4
        // and 5 the side input. Both buffers need room for six times audioMaxFrames.
        const int targets[4] = {0, 1, 4, 5};
        if (wide) {
          double* scratch = doubleBuffers.data();
          for (int k = 0; k < planeCount; ++k) std::copy_n(planes[k] + done, c, scratch + size_t(targets[k]) * stride);
          const double* ins[2] = {scratch, scratch + stride};
          double* outs[2] = {scratch + 2 * size_t(stride), scratch + 3 * size_t(stride)};
          const double* side[2] = {scratch + 4 * size_t(stride), scratch + 5 * size_t(stride)};
          audioInstance->process64(transport, chunkEvents.data() + first, cursor - first, ins, outs, c,
                                   channels == 4 ? side : nullptr);
          for (int k = 0; k < 2; ++k) {
            for (uint32_t n = 0; n < c; ++n) ring[k][(frameIndex + done + n) & ringMask] = outs[k][n];
          }
        } else {
          // The lane carries doubles, so a 32-bit plug-in has its input narrowed here and its
          // output widened again on the way to the ring.
          float* scratch = floatBuffers.data();
          for (int k = 0; k < planeCount; ++k) {
            float* to = scratch + size_t(targets[k]) * stride;
            for (uint32_t n = 0; n < c; ++n) to[n] = float(planes[k][done + n]);
          }
          const float* ins[2] = {scratch, scratch + stride};
          float* outs[2] = {scratch + 2 * size_t(stride), scratch + 3 * size_t(stride)};
          const float* side[2] = {scratch + 4 * size_t(stride), scratch + 5 * size_t(stride)};
          audioInstance->process32(transport, chunkEvents.data() + first, cursor - first, ins, outs, c,
                                   channels == 4 ? side : nullptr);
          for (int k = 0; k < 2; ++k) {
            for (uint32_t n = 0; n < c; ++n) ring[k][(frameIndex + done + n) & ringMask] = double(outs[k][n]);
          }
        }
        // Events are added behind those of earlier passes, within the space left. Their frames
        // count from the pass, so done is added: frame 10 of a second pass starting at 512 becomes
        // 522 of the slot.
        const size_t taken = audioInstance->takeOutputEvents(outputEvents.data() + outputEventCount,
                                                             outputEvents.size() - outputEventCount);
        for (size_t k = 0; k < taken; ++k) outputEvents[outputEventCount + k].frame += done;
        outputEventCount += taken;
        done += c;
      }
      if (stateGenerationProcessed.load(std::memory_order_acquire) != generation) {
        stateGenerationProcessed.store(generation, std::memory_order_release);
      }
      played = true;
    }
    processingLock.leave();
  }
  // Reached when the lock was not entered or there is no instance. The silence has to be written,
  // because produced moves past these frames and the ring would otherwise give out old audio. The
  // slot's parameter changes and note-offs are set aside, so they are not lost with the sound.
  if (!played) {
    for (uint32_t n = 0; n < frames; ++n) ring[0][(frameIndex + n) & ringMask] = ring[1][(frameIndex + n) & ringMask] = 0.0;
    if (loaded.load(std::memory_order_acquire) && eventCount) {
      queueWireParams(2, wire, eventCount);
      keepNoteOffs(keptEvents[1], wire, eventCount);
    }
    laneWord(head.silentChunks).fetch_add(1, std::memory_order_acq_rel);
  }
  if (outputEventCount) {
    const uint64_t written = laneWord(head.midiWritten).load(std::memory_order_relaxed);
    // If there are more events than the ring has entries, the first ones are kept: 300 events with
    // 256 entries write 256 and add 44 to midiLost. midiWritten is stored after the entries are
    // filled, so a reader that sees the new count also sees their contents.
    const uint64_t n = std::min<uint64_t>(outputEventCount, head.midiEntries);
    for (uint64_t i = 0; i < n; ++i) {
      engine::live::LaneMidiEntry& entry = active.midiEntry(written + i);
      entry.frameIndex = frameIndex + outputEvents[i].frame;
      entry.message = outputEvents[i].message;
      entry.reserved = 0;
    }
    laneWord(head.midiWritten).store(written + n, std::memory_order_release);
    if (outputEventCount > n) laneWord(head.midiLost).fetch_add(uint32_t(outputEventCount - n), std::memory_order_acq_rel);
    outputEventCount = 0;
  }
  laneChunkStart.store(0, std::memory_order_release);
  lastProcessTime.store(engine::live::steadyNowNs(), std::memory_order_release);
  // Published after the audio is in the ring. The larger value wins, so a slot that goes back in
  // time does not pull the counter back: with produced at 4096, a slot of 512 frames at 2048
  // leaves it at 4096.
  laneWord(head.produced).store(std::max<uint64_t>(p0, uint64_t(frameIndex) + frames), std::memory_order_release);
}

}  // namespace zent::host
