// MIDI clock, Start/Stop/Continue, Song Position Pointer and MIDI time code
// quarter frames for external gear. The setup comes from the graph at
// preparation; the run state follows the transport block by block on the
// device thread and appends timed messages to the MIDI out queue.
#pragma once

#include <array>
#include <cstdint>

#include "engine/graph/graph.h"
#include "engine/live/engine/tempo_map.h"
#include "engine/live/engine/transport.h"

namespace zent::engine::live {

class MidiOutSender;

struct MidiSyncSetup {
  bool clockOn = false;
  bool timeCodeOn = false;
  double frameRate = 25.0;
  int32_t rate = 48000;
  double quarterFramesPerSecond = 100.0;  // four per frame; 29.97 drop frame counts 30000/1001 x 4
  double samplesPerQuarterFrame = 480.0;
  int32_t jumpThreshold = 12000;          // a quarter second of frames
  TempoMap tempo;
};

// From the graph's sync settings, rate and tempo points (allocates).
void setUpMidiSync(MidiSyncSetup& out, const Graph& graph);

constexpr int32_t kMaxSyncPorts = 32;

// Where the sync messages stand; ports are indices of the sender's open
// outputs, set by the session.
struct MidiSyncState {
  int64_t expected = -1;          // position the next segment continues from; -1 stopped
  int64_t lastSongPosition = -1;  // last pointer sent while stopped
  int64_t clockTick = 0;          // next tick, 24 per beat
  int64_t quarterFrame = 0;       // next quarter frame
  std::array<int32_t, kMaxSyncPorts> clockPorts{};
  int32_t clockPortCount = 0;
  std::array<int32_t, kMaxSyncPorts> timeCodePorts{};
  int32_t timeCodePortCount = 0;
};

// Back to stopped with nothing sent; the ports stay.
void resetMidiSync(MidiSyncState& state);

// One transport segment whose first frame goes out at queue frame `time`.
void runMidiSync(const MidiSyncSetup& setup, MidiSyncState& state, const TransportSegment& segment, int64_t time,
                 const TransportState& transport, MidiOutSender& queue);

// The transport continues from `position` at queue frame `time`: Stop when
// it was playing, then Start from the song's start or a pointer and
// Continue, and the time code's next quarter frame.
void relocateMidiSync(const MidiSyncSetup& setup, MidiSyncState& state, int64_t position, int64_t time,
                      bool wasPlaying, MidiOutSender& queue);

// The time code piece of quarter frame q (0xF1 with its data byte).
uint32_t timeCodeQuarterFrame(int64_t q, double frameRate);

}  // namespace zent::engine::live
