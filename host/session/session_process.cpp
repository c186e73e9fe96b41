// PROCESS and RESET on the reader thread: the checks, the cutting into
// plug-in calls of at most audioMaxFrames, the events of each call and the
// PROCESSED reply built in place.
#include <cstring>
#include <ctime>

#include "host/session/session.h"
#include "shared/frames/frames.h"
#include "shared/realtime/steady_clock.h"

namespace zent::host {

namespace {

// Bytes before the events in a PROCESS payload. After the events come the input channels as
// floats, one whole channel after another.
constexpr size_t kProcessHead = 48;
constexpr size_t kReplyHead = 40;
constexpr size_t kWireEvent = 24;
// If a chunk on the lane has been running for longer than this, process returns without sending a
// reply.
constexpr int64_t kStuckChunkNs = 250000000;
constexpr int64_t kEarlierFramesNs = 1000000000;

template <class T>
T readField(const uint8_t* p) {
  T value;
  // Copied because the field may not be aligned for T, which a cast pointer would require.
  std::memcpy(&value, p, sizeof value);
  return value;
}

// True for the MIDI messages that let notes end: note-off, note-on with velocity 0, all sound off
// (120), all notes off (123) and sustain pedal up (64 below 64). The status is the lowest byte,
// with its channel masked out: 0x00003C90 is a note-on with velocity 0 and counts, 0x00403C90 has
// velocity 64 and does not.
bool endsNotes(uint32_t message) {
  const uint32_t status = message & 0xF0, data1 = message >> 8 & 0xFF, data2 = message >> 16 & 0xFF;
  if (status == 0x80) return true;
  if (status == 0x90) return data2 == 0;
  if (status == 0xB0) return data1 == 120 || data1 == 123 || (data1 == 64 && data2 < 64);
  return false;
}

// Plane pointers into one block of six planes of `frames` samples.
template <class T>
struct Planes {
  T* base;
  uint32_t frames;
  // The stride is the frames member, not the length of the current chunk: with 512, plane 4 starts
  // at sample 2048 even if a chunk fills just 100.
  T* operator[](int k) const { return base + size_t(k) * frames; }
};

template <class T>
void copyIn(T* to, const float* from, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) to[k] = static_cast<T>(from[k]);
}

template <class T>
void copyOut(float* to, const T* from, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) to[k] = static_cast<float>(from[k]);
}

}  // namespace

// Frames take effect in the order they came: a PROCESS waits (at most a
// second) for the SET_STATEs and SET_PARAMs before it that the reader handed
// to the main thread and that it has not carried out yet.
void Session::awaitEarlierFrames() {
  const auto waiting = [this] {
    return pendingSetStates.load(std::memory_order_acquire) != 0 ||
           pendingMainParams.load(std::memory_order_acquire) != 0;
  };
  const int64_t start = engine::live::steadyNowNs();
  // When the time is up the PROCESS goes on regardless, so a blocked main thread delays the audio
  // but does not stop it.
  while (waiting() && engine::live::steadyNowNs() - start < kEarlierFramesNs) {
    const timespec pause = {0, 100000};
    nanosleep(&pause, nullptr);
  }
}

void Session::process(uint32_t id, const uint8_t* data, size_t size) {
  if (size < kProcessHead) {
    sendError(id, "BAD_FRAME", "PROCESS is shorter than its head.");
    return;
  }
  const uint32_t frames = readField<uint32_t>(data + 24);
  const uint16_t inputs = readField<uint16_t>(data + 28);
  const uint16_t outputs = readField<uint16_t>(data + 30);
  const uint32_t events = readField<uint32_t>(data + 32);
  // Computed in 64 bits, as event and frame counts from the wire could wrap a 32-bit product and
  // match a short payload. One event and 128 stereo frames give 48 + 24 + 1024 = 1096 bytes; the
  // stereo reply takes 40 + 1024 = 1064.
  const uint64_t expected = kProcessHead + kWireEvent * uint64_t(events) + 4 * uint64_t(frames) * inputs;
  const uint64_t replySize = kReplyHead + 4 * uint64_t(frames) * outputs;
  // A reply past the frame limit could not be sent: refused like a bad shape.
  if (frames == 0 || (inputs != 1 && inputs != 2 && inputs != 4) || (outputs != 1 && outputs != 2) ||
      size != expected || replySize > kLongestFrame) {
    sendError(id, "BAD_FRAME", "PROCESS has the wrong length, frame count or channel count.");
    return;
  }
  // The buffer grows but never shrinks here, so processReplySize holds the length that is really
  // sent.
  if (processReply.size() < replySize) processReply.resize(replySize, 0);
  processReplySize = replySize;
  uint8_t* reply = processReply.data();
  writeFrameHead(reply, static_cast<uint32_t>(replySize), static_cast<uint16_t>(FrameType::PROCESSED), id);
  std::memcpy(reply + 16, data, 8);  // sample position
  std::memcpy(reply + 24, &frames, 4);
  std::memcpy(reply + 28, &outputs, 2);
  // The buffer is reused, so these bytes would otherwise still hold those of an earlier reply.
  std::memset(reply + 30, 0, 10);
  float* replyAudio = reinterpret_cast<float*>(reply + kReplyHead);
  const uint8_t* wireEvents = data + kProcessHead;

  awaitEarlierFrames();
  bool silent = laneInUse.load(std::memory_order_acquire);
  if (!silent) {
    outputEventCount = 0;
    const bool wanted = inputs == 4;
    // Four input channels mean that a sidechain is connected. A request is made only when that
    // differs from the previous block, and the tick carries it out.
    if (wanted != sidechainSeen && loaded.load(std::memory_order_acquire) && sidechainChannels != 0) {
      sidechainSeen = wanted;
      // The wish is stored before the counter is raised, because the tick reads the counter first
      // and then the wish.
      sidechainWanted.store(wanted, std::memory_order_release);
      sidechainRequests.fetch_add(1, std::memory_order_acq_rel);
    }
    processingLock.enter();
    // Checked again inside the lock, since the lane may have been taken into use between the first
    // check and enter.
    if (laneInUse.load(std::memory_order_acquire)) {
      processingLock.leave();
      silent = true;
    }
  }
  if (!silent) {
    const uint64_t resets = resetRequests.load(std::memory_order_acquire);
    // Compares counts, so several RESETs waiting together cause one reset. The seen count is
    // shared with reset() and changed under the processing lock.
    if (resets != resetRequestsSeen) {
      resetRequestsSeen = resets;
      if (audioInstance) audioInstance->reset();
    }
    // Comes before the test for a plug-in, so the rings are emptied even while there is none.
    drainParamRings();
    if (!audioInstance) {
      std::memset(replyAudio, 0, replySize - kReplyHead);
      if (loaded.load(std::memory_order_acquire) && events) {
        // With no plug-in to take them, parameter changes go back through the ring and note
        // endings are kept, so that notes already sounding can end once a plug-in processes again.
        // Note starts are let go.
        queueWireParams(1, wireEvents, events);
        keepNoteOffs(keptEvents[0], wireEvents, events);
      }
    } else {
      // Read before the plug-in runs: a state loaded meanwhile raises the counter, and this block
      // must not mark that one as processed.
      const uint32_t generation = stateGeneration.load(std::memory_order_acquire);
      const size_t count = gatherEvents(wireEvents, events, frames);
      setDenormalsToZero();
      runChunks(data, frames, inputs, outputs, count);
      stateGenerationProcessed.store(generation, std::memory_order_release);
    }
    processingLock.leave();
    // flushParamsIfIdle and settleState measure idle time from here. The silent branch leaves the
    // time as it is.
    lastProcessTime.store(engine::live::steadyNowNs(), std::memory_order_release);
  } else {
    std::memset(replyAudio, 0, replySize - kReplyHead);
    if (loaded.load(std::memory_order_acquire) && events) queueWireParams(1, wireEvents, events);
    const int64_t chunkStart = laneChunkStart.load(std::memory_order_acquire);
    if (chunkStart != 0 && engine::live::steadyNowNs() - chunkStart > kStuckChunkNs) return;
  }
  writeProcessReply();
}

void Session::writeProcessReply() {
  if (channel->writeRaw(processReply.data(), processReplySize)) return;
  // The exchange lets just the first failed write post the shutdown, which then runs on the loop
  // and not on this thread.
  if (!readerGone.exchange(true, std::memory_order_acq_rel)) loop->post([this] { shutdown(3); });
}

// Fills chunkEvents with the waiting parameter changes, then the kept note endings, then the
// block's own events, and returns the count sorted by frame. Runs under the processing lock, after
// drainParamRings.
size_t Session::gatherEvents(const uint8_t* wire, uint32_t count, uint32_t frames) {
  const size_t capacity = chunkEvents.size();
  size_t used = 0;
  for (size_t k = 0; k < pendingParamsSize && used < capacity; ++k) chunkEvents[used++] = pendingParams[k].event;
  pendingParamsSize = 0;
  pendingParamsCount.store(0, std::memory_order_release);
  for (int ring : {1, 0}) {
    KeptEvents& kept = keptEvents[ring];
    while (used < capacity && kept.read != kept.write) {
      ProcessEvent event = kept.events[kept.read++ % KeptEvents::kCapacity];
      // The block this event came with is over, so it takes effect at the start of this one.
      event.frame = 0;
      chunkEvents[used++] = event;
    }
  }
  uint64_t dropped = 0;
  for (uint32_t k = 0; k < count; ++k) {
    ProcessEvent event;
    std::memcpy(&event, wire + kWireEvent * k, sizeof event);
    // Other kinds are ignored and not counted as dropped.
    if (event.kind != kEventParameter && event.kind != kEventMidi) continue;
    if (used == capacity) {
      ++dropped;
      continue;
    }
    // process has refused a frame count of 0, so the subtraction cannot wrap. In a block of 128,
    // an event at frame 200 moves to 127; beyond the block, no chunk in runChunks would pick it
    // up.
    if (event.frame > frames - 1) event.frame = frames - 1;
    chunkEvents[used++] = event;
  }
  if (dropped) droppedEvents.fetch_add(dropped, std::memory_order_relaxed);
  bool ordered = true;
  // Events mostly need no sorting if the sender orders them, and this single pass then spares the
  // sort.
  for (size_t k = 1; k < used && ordered; ++k) ordered = chunkEvents[k - 1].frame <= chunkEvents[k].frame;
  if (!ordered) {
    for (size_t k = 1; k < used; ++k) {
      const ProcessEvent event = chunkEvents[k];
      size_t j = k;
      // An insertion sort, which needs no extra memory. The strict comparison keeps events of one
      // frame in their order of arrival, so a note-off sent before a note-on of the same frame
      // stays before it.
      for (; j > 0 && chunkEvents[j - 1].frame > event.frame; --j) chunkEvents[j] = chunkEvents[j - 1];
      chunkEvents[j] = event;
    }
  }
  return used;
}

void Session::queueWireParams(int ring, const uint8_t* wire, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) {
    ProcessEvent event;
    std::memcpy(&event, wire + kWireEvent * k, sizeof event);
    queueParamEvents(ring, &event, 1);
  }
}

void Session::keepNoteOffs(KeptEvents& ring, const uint8_t* wire, uint32_t count) {
  uint64_t dropped = 0;
  for (uint32_t k = 0; k < count; ++k) {
    ProcessEvent event;
    std::memcpy(&event, wire + kWireEvent * k, sizeof event);
    if (event.kind != kEventMidi || !endsNotes(event.data)) continue;
    // A full ring keeps what it has, and the new note ending is counted as dropped.
    if (ring.write - ring.read >= KeptEvents::kCapacity) {
      ++dropped;
      continue;
    }
    ProcessEvent kept;
    kept.kind = kEventMidi;
    kept.data = event.data;
    kept.value = event.value;
    ring.events[ring.write++ % KeptEvents::kCapacity] = kept;
  }
  if (dropped) droppedEvents.fetch_add(dropped, std::memory_order_relaxed);
}

// Runs the plug-in over the block in pieces of at most audioMaxFrames and writes the output
// straight into the reply. Relies on process having checked the payload length and on the events
// being sorted by frame.
void Session::runChunks(const uint8_t* data, uint32_t frames, uint16_t inputs, uint16_t outputs, size_t eventCount) {
  Transport base;
  std::memcpy(&base.samplePos, data, 8);
  std::memcpy(&base.tempo, data + 8, 8);
  std::memcpy(&base.beats, data + 16, 8);
  base.flags = readField<uint32_t>(data + 36);
  base.numerator = readField<uint16_t>(data + 40);
  base.denominator = readField<uint16_t>(data + 42);
  const uint32_t events = readField<uint32_t>(data + 32);
  const float* in = reinterpret_cast<const float*>(data + kProcessHead + kWireEvent * size_t(events));
  const auto inPlane = [&](int k) { return in + size_t(frames) * k; };
  float* replyAudio = reinterpret_cast<float*>(processReply.data() + kReplyHead);
  const bool wide = audioInstance->uses64Bit();
  const Planes<float> narrow{floatBuffers.data(), audioMaxFrames};
  const Planes<double> doubled{doubleBuffers.data(), audioMaxFrames};
  size_t cursor = 0;
  // A block of 1000 frames with a limit of 512 runs as 512 and 488. An event at frame 600 belongs
  // to the second piece and is handed over with frame 88.
  for (uint32_t done = 0; done < frames;) {
    const uint32_t c = std::min(frames - done, audioMaxFrames);
    // The events of this piece start here; the loop below moves the cursor past its last one and
    // makes their frames relative to the piece.
    const size_t first = cursor;
    while (cursor < eventCount && chunkEvents[cursor].frame < done + c) chunkEvents[cursor++].frame -= done;
    Transport transport = base;
    transport.samplePos = base.samplePos + done;
    // Moves the beat position on by the frames already done: 512 frames at tempo 120 and 48000 Hz
    // add about 0.0213 beats.
    transport.beats = base.beats + done * base.tempo / 60.0 / audioSampleRate;
    // A mono input feeds both plug-in inputs from plane 0.
    const int sources[4] = {0, inputs == 1 ? 0 : 1, 2, 3};
    // Planes 2 and 3 receive the output, so the sidechain goes to 4 and 5.
    const int targets[4] = {0, 1, 4, 5};
    const int copied = inputs == 4 ? 4 : 2;
    if (wide) {
      for (int k = 0; k < copied; ++k) copyIn(doubled[targets[k]], inPlane(sources[k]) + done, c);
      const double* ins[2] = {doubled[0], doubled[1]};
      double* outs[2] = {doubled[2], doubled[3]};
      const double* side[2] = {doubled[4], doubled[5]};
      audioInstance->process64(transport, chunkEvents.data() + first, cursor - first, ins, outs, c,
                               inputs == 4 ? side : nullptr);
    } else {
      for (int k = 0; k < copied; ++k) copyIn(narrow[targets[k]], inPlane(sources[k]) + done, c);
      const float* ins[2] = {narrow[0], narrow[1]};
      float* outs[2] = {narrow[2], narrow[3]};
      const float* side[2] = {narrow[4], narrow[5]};
      audioInstance->process32(transport, chunkEvents.data() + first, cursor - first, ins, outs, c,
                               inputs == 4 ? side : nullptr);
    }
    const size_t taken =
        audioInstance->takeOutputEvents(outputEvents.data() + outputEventCount, outputEvents.size() - outputEventCount);
    // The plug-in counts frames from the start of the piece; adding done turns them into positions
    // in the whole block.
    for (size_t k = 0; k < taken; ++k) outputEvents[outputEventCount + k].frame += done;
    outputEventCount += taken;
    // With one output channel only the plug-in's first output is sent.
    for (int k = 0; k < outputs; ++k) {
      float* to = replyAudio + size_t(frames) * k + done;
      if (wide) {
        copyOut(to, doubled[2 + k], c);
      } else {
        std::memcpy(to, narrow[2 + k], sizeof(float) * c);
      }
    }
    done += c;
  }
}

void Session::reset(uint32_t id) {
  resetRequests.fetch_add(1, std::memory_order_acq_rel);
  // While the lane is in use the raised count is all that happens here, and RESET_DONE is sent all
  // the same.
  if (!laneInUse.load(std::memory_order_acquire)) {
    processingLock.enter();
    const uint64_t resets = resetRequests.load(std::memory_order_acquire);
    // A PROCESS that held the lock first may already have carried out this reset; the seen count
    // prevents a second one.
    if (!laneInUse.load(std::memory_order_acquire) && resets != resetRequestsSeen) {
      resetRequestsSeen = resets;
      if (audioInstance) audioInstance->reset();
    }
    processingLock.leave();
  }
  sendPayload(static_cast<uint16_t>(FrameType::RESET_DONE), id, "{}", 2);
}

}  // namespace zent::host
