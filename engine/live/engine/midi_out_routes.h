// MIDI out of tracks' clip events: per route the events of the clip, the
// lanes whose latest value is sent again after a jump (controllers, channel
// pressure, pitch bend), and the notes and sustain pedals the route holds so
// that a stop, a jump or a graph change never leaves a note hanging.
//
// buildMidiOutRoute runs at preparation (allocates); the rest runs on the
// device thread at the start of a block and only appends to the queue.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/graph/records.h"
#include "engine/live/engine/transport.h"

namespace zent::engine::live {

class MidiOutSender;

struct MidiHeldNotes {
  // Bit (note & 63) of word (channel x 2 + (note >= 64)): the note sounds.
  std::array<uint64_t, 32> words{};
  uint16_t sustain = 0;  // bit c: controller 64 is down on channel c
  int32_t count = 0;     // set bits in words
};

struct MidiOutRouteState {
  const std::vector<int64_t>* frames = nullptr;   // song frames, ascending; null: the track sends no MIDI
  const std::vector<int32_t>* messages = nullptr;  // one message per frame
  std::vector<int32_t> chaseEvents;  // the lanes' event indices, lane after lane, ascending within a lane
  std::vector<int32_t> chaseStarts;  // lane k holds chaseEvents[chaseStarts[k], chaseStarts[k + 1])
  int32_t port = -1;                 // the sender's output; negative sends nothing
  bool enabled = false;              // the route plays its clip events
  bool audible = true;               // the track is not muted: its MIDI chain's output goes out
  bool chainOut = false;             // the track's MIDI chain has a MIDI out ring of its own
  uint8_t channel = 0;               // channel of echoed and chain messages
  int64_t expected = -1;             // where the next segment continues; -1 after a stop
  MidiHeldNotes held;
};

// Points the route at the track's events and lists its chase lanes; the
// events must outlive the route. Port -1, nothing held.
void buildMidiOutRoute(MidiOutRouteState& route, const MidiOutRoute& source);

// One block of the route: `segments` from splitBlockAtTransport, `time` the
// queue frame of the block's first frame. A null queue sends nothing.
void runMidiOutRoute(MidiOutRouteState& route, const TransportSegment* segments, int32_t count, int64_t time,
                     MidiOutSender* queue);

// A played or made message as it leaves through the route: channel-voice
// messages (status 0x80 to 0xEF, bit 24 clear) take the route's channel;
// bit 24 keeps the message's own channel and is dropped.
uint32_t routedMessage(const MidiOutRouteState& route, uint32_t message);

// Note-offs (velocity 0) for every held note, then controller 64 value 0 on
// every channel holding the pedal, all at `time`; the route holds nothing
// after it, with or without a queue.
void releaseHeldNotes(MidiOutRouteState& route, int64_t time, MidiOutSender* queue);

}  // namespace zent::engine::live
