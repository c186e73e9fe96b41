// Both ends of a lane's streaming protocols, as the tests and the benchmark
// drive them: an engine that fills slots and checks the output ring, and a
// host that serves slots until the lane closes. Stereo chunks; the host
// answers each sample doubled, so the engine can tell every chunk's output.
#pragma once

#include <algorithm>
#include <cstdint>

#include "shared/lane/lane.h"

namespace zent::test {

using engine::live::Lane;
using engine::live::laneWord;

inline double laneSample(uint64_t chunk, uint32_t k, uint32_t plane) {
  return static_cast<double>(chunk) + k * (1.0 / 65536.0) + (plane ? 0.5 : 0.0);
}

// Engine: fills slot n (frameIndex n x frames), publishes it, rings.
inline void publishChunk(Lane& lane, uint64_t n, uint32_t frames) {
  auto& slot = lane.slot(n);
  slot.frameIndex = static_cast<int64_t>(n * frames);
  slot.tempo = 120.0;
  slot.beat = 0.0;
  slot.frames = frames;
  slot.channels = 2;
  slot.flags = 0;
  slot.eventCount = 0;
  for (uint32_t plane = 0; plane < 2; ++plane) {
    double* samples = lane.slotPlane(slot, plane);
    for (uint32_t k = 0; k < frames; ++k) samples[k] = laneSample(n, k, plane);
  }
  laneWord(lane.header().published).store(n + 1, std::memory_order_release);
  lane.ringDoorbell();
}

// Engine: sleeps on the wake word (as long as `still` says so) at most
// timeoutNs.
template <class Still>
void awaitHost(Lane& lane, int64_t timeoutNs, Still still) {
  auto& h = lane.header();
  const uint32_t word = laneWord(h.wakeWord).load(std::memory_order_acquire);
  laneWord(h.engineWaiting).exchange(1, std::memory_order_seq_cst);
  if (still()) lane.waitWake(word, timeoutNs);
  laneWord(h.engineWaiting).store(0, std::memory_order_release);
}

// Engine: the output of chunk n is right.
inline bool chunkAnswered(Lane& lane, uint64_t n, uint32_t frames) {
  const uint64_t mask = lane.header().ringFrames - 1;
  for (uint32_t plane = 0; plane < 2; ++plane) {
    const double* ring = lane.ringPlane(plane);
    for (uint32_t k = 0; k < frames; ++k) {
      if (ring[(n * frames + k) & mask] != 2.0 * laneSample(n, k, plane)) return false;
    }
  }
  return true;
}

// Engine: streams `chunks` chunks, at most `slots` ahead of the last chunk
// whose output it checked (so a ring of slots x frames keeps that output),
// and counts the chunks whose output was wrong.
inline uint64_t streamChunks(Lane& lane, uint64_t chunks, uint32_t frames) {
  auto& h = lane.header();
  uint64_t published = laneWord(h.published).load(std::memory_order_relaxed);
  const uint64_t first = published;
  uint64_t checked = first;
  uint64_t wrong = 0;
  while (checked < first + chunks) {
    const uint64_t consumed = laneWord(h.consumed).load(std::memory_order_acquire);
    if (published < first + chunks && published - checked < h.slots) {
      publishChunk(lane, published, frames);
      ++published;
      continue;
    }
    const uint64_t produced = laneWord(h.produced).load(std::memory_order_acquire);
    if (produced >= (checked + 1) * frames && consumed > checked) {
      if (!chunkAnswered(lane, checked, frames)) ++wrong;
      ++checked;
      continue;
    }
    awaitHost(lane, 1000000, [&] {
      return laneWord(h.consumed).load(std::memory_order_acquire) == consumed &&
             laneWord(h.produced).load(std::memory_order_acquire) == produced;
    });
  }
  return wrong;
}

struct HostTally {
  uint64_t served = 0;
  uint64_t outOfOrder = 0;  // slots whose frameIndex was not the next one
};

// Host: serves slots until `closing`; doubles each sample into the ring.
inline HostTally serveLane(Lane& lane) {
  auto& h = lane.header();
  HostTally tally;
  uint64_t consumed = laneWord(h.consumed).load(std::memory_order_relaxed);
  const uint64_t mask = h.ringFrames - 1;
  for (;;) {
    while (laneWord(h.published).load(std::memory_order_acquire) == consumed) {
      if (laneWord(h.closing).load(std::memory_order_acquire) != 0) return tally;
      laneWord(h.hostWaiting).exchange(1, std::memory_order_seq_cst);
      if (laneWord(h.published).load(std::memory_order_seq_cst) == consumed &&
          laneWord(h.closing).load(std::memory_order_seq_cst) == 0) {
        lane.waitDoorbell();
      }
      laneWord(h.hostWaiting).store(0, std::memory_order_release);
    }
    auto& slot = lane.slot(consumed);
    const uint64_t frameIndex = static_cast<uint64_t>(slot.frameIndex);
    if (frameIndex != consumed * slot.frames) ++tally.outOfOrder;
    for (uint32_t plane = 0; plane < 2; ++plane) {
      const double* in = lane.slotPlane(slot, plane);
      double* ring = lane.ringPlane(plane);
      for (uint32_t k = 0; k < slot.frames; ++k) ring[(frameIndex + k) & mask] = 2.0 * in[k];
    }
    const uint64_t produced = laneWord(h.produced).load(std::memory_order_relaxed);
    laneWord(h.produced).store(std::max(produced, frameIndex + slot.frames), std::memory_order_release);
    laneWord(h.consumed).store(++consumed, std::memory_order_release);
    lane.wake();
    ++tally.served;
  }
}

}  // namespace zent::test
