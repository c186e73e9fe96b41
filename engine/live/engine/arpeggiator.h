// The arpeggiator of a track: keys held on a MIDI input become a stepped
// pattern of notes on the transport's beat grid while it plays, and on a
// free-running clock at the map's tempo while it is stopped.
//
// buildArpeggiators runs at preparation (allocates); the rest runs on the
// device thread inside the command drain and touches fixed tables only.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/graph/records.h"
#include "engine/live/engine/tempo_map.h"
#include "engine/live/engine/transport.h"

namespace zent::engine::live {

constexpr int32_t kArpHeldKeys = 16;
constexpr int32_t kArpSounding = 64;
constexpr int32_t kArpEventsPerBlock = 512;
constexpr uint32_t kArpSeed = 625341585;
constexpr int64_t kArpNever = (int64_t{1} << 61) - 1;

struct ArpKey {
  uint8_t note = 0;
  uint8_t velocity = 0;
  uint8_t channel = 0;
  bool down = false;
  int64_t time = 0;  // when it was pressed
};

struct ArpNote {
  uint8_t note = 0;
  uint8_t velocity = 0;
  uint8_t channel = 0;
};

struct Arpeggiator {
  // Settings.
  bool on = false;
  int32_t mode = 0;  // 0 up, 1 down, 2 up-down, 3 random, 4 as played, 5 chord
  double stepsPerBeat = 4.0;
  int32_t octaves = 1;
  double gate = 0.8;
  double swing = 0.0;
  bool latch = false;
  std::array<char, 32> pattern{};
  int32_t patternLength = 0;
  // Run state.
  std::array<ArpKey, kArpHeldKeys> held{};
  int32_t heldCount = 0;
  int32_t keysDown = 0;
  bool running = false;
  int64_t stepCounter = 0;
  int64_t pickCounter = 0;
  uint32_t random = kArpSeed;
  int64_t nextStepAt = 0;
  int64_t lastStep = -1;
  int64_t lastStepPosition = 0;
  double stepLength = 0.0;  // seconds
  std::array<ArpNote, kArpSounding> sounding{};
  int32_t soundingCount = 0;
  int64_t gateEnd = -1;  // kArpNever while tied
  int64_t tiedEnd = 0;
  bool tied = false;
  uint64_t overflows = 0;
};

struct ArpEvent {
  int32_t track = 0;
  uint32_t message = 0;
  int64_t frame = 0;  // engine frame
};

struct Arpeggiators {
  std::vector<Arpeggiator> tracks;  // one per track; off when the track has none
  int32_t rate = 48000;
  const TempoMap* tempo = nullptr;
  uint64_t overflows = 0;  // events beyond a block's room
};

// One arpeggiator per track from the graph's settings (allocates).
void buildArpeggiators(Arpeggiators& out, const std::vector<ArpSettings>& settings, int32_t rate,
                       const TempoMap& tempo);

// Offers a track's incoming message at engine frame `time`; true when the
// arpeggiator takes it (notes), false when it goes on its normal way.
bool arpeggiatorInput(Arpeggiators& arps, int32_t track, uint32_t message, int64_t time);

// The block's note-ons and note-offs of every running arpeggiator, sorted
// by frame; returns their count (at most kArpEventsPerBlock).
int32_t runArpeggiators(Arpeggiators& arps, int64_t block, int32_t blockFrames, const TransportSegment* segments,
                        int32_t segmentCount, ArpEvent* out);

// The notes of one pick from the held list: up to kArpSounding.
int32_t pickArpeggioNotes(const ArpKey* held, int32_t count, int64_t pick, int32_t mode, int32_t octaves,
                          uint32_t& random, ArpNote* out);

// The first grid step at or after song frame `from`, -1 when it falls at or
// after `before`.
int64_t nextArpeggioStep(const TempoMap& tempo, int32_t rate, int64_t from, int64_t before, double stepsPerBeat,
                         double swing);

}  // namespace zent::engine::live
