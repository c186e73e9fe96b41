// A plug-in host stand-in for the external insert's tests: it opens the
// insert's lane by name, writes its pid, and on serve() answers every
// published slot as a host's lane thread would, with a gain and a plug-in
// latency of its own (output frame e = gain x input frame e - latency). It
// keeps every slot head and its events.
#pragma once

#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/external/external_insert.h"

namespace zent::engine::live::test {

struct LaneHost {
  std::unique_ptr<Lane> lane;
  double gain = 1.0;
  uint32_t latency = 0;
  bool answerNaN = false;
  std::vector<LaneSlotHead> slots;
  std::vector<std::vector<zent::host::ProcessEvent>> events;
  std::vector<double> left, right;  // every input frame by frame index

  explicit LaneHost(ExternalInsert& insert, uint32_t pluginLatency = 0) : latency(pluginLatency) {
    std::string error;
    lane = Lane::open(insert.lane().name(), error);
    if (lane == nullptr) return;
    LaneHeader& h = lane->header();
    laneWord(h.pluginLatency).store(latency);
    laneWord(h.hostPrecision).store(64u);
    laneWord(h.hostPid).store(static_cast<uint32_t>(getpid()));
  }

  // Answers every published slot; the number answered.
  int serve() {
    LaneHeader& h = lane->header();
    const uint64_t published = laneWord(h.published).load(std::memory_order_acquire);
    uint64_t consumed = laneWord(h.consumed).load(std::memory_order_relaxed);
    int answered = 0;
    for (; consumed < published; ++consumed, ++answered) {
      LaneSlotHead& s = lane->slot(consumed);
      slots.push_back(s);
      const zent::host::ProcessEvent* e = lane->slotEvents(s);
      events.emplace_back(e, e + s.eventCount);
      const double* in0 = lane->slotPlane(s, 0);
      const double* in1 = s.channels == 1 ? in0 : lane->slotPlane(s, 1);
      const size_t first = static_cast<size_t>(s.frameIndex);
      if (left.size() < first + s.frames) {
        left.resize(first + s.frames, 0.0);
        right.resize(first + s.frames, 0.0);
      }
      const uint32_t mask = h.ringFrames - 1;
      for (uint32_t k = 0; k < s.frames; ++k) {
        left[first + k] = in0[k];
        right[first + k] = in1[k];
      }
      for (uint32_t k = 0; k < s.frames; ++k) {
        const int64_t e2 = s.frameIndex + k;
        const int64_t from = e2 - latency;
        const double l = from >= 0 ? gain * left[static_cast<size_t>(from)] : 0.0;
        const double r = from >= 0 ? gain * right[static_cast<size_t>(from)] : 0.0;
        lane->ringPlane(0)[static_cast<uint64_t>(e2) & mask] = answerNaN ? std::nan("") : l;
        lane->ringPlane(1)[static_cast<uint64_t>(e2) & mask] = r;
      }
      laneWord(h.produced).store(static_cast<uint64_t>(s.frameIndex) + s.frames, std::memory_order_release);
      laneWord(h.consumed).store(consumed + 1, std::memory_order_release);
    }
    if (answered > 0) lane->wake();
    return answered;
  }

  // Puts a MIDI message into the lane's MIDI-out ring at a frame index.
  void sendMidi(int64_t frameIndex, uint32_t message) {
    LaneHeader& h = lane->header();
    const uint64_t n = laneWord(h.midiWritten).load(std::memory_order_relaxed);
    lane->midiEntry(n) = {frameIndex, message, 0};
    laneWord(h.midiWritten).store(n + 1, std::memory_order_release);
  }
};

}  // namespace zent::engine::live::test
