/*
 * Turns a track's clip events into messages on the sender's queue, stamped with queue frames.
 * Preparation sorts the controller, pressure and bend events into lanes; a block then walks its
 * transport segments and, where a segment starts elsewhere than `expected`, releases what is held,
 * chases the lanes and plays on from there. Clip messages pass through one function that records
 * notes and pedals in `held`, the state from which releaseHeldNotes makes its endings. Since
 * `expected` and `held` carry over between segments and blocks, both must be run in time order.
 */
#include "engine/live/engine/midi_out_routes.h"

#include <algorithm>
#include <bit>

#include "engine/live/engine/midi_out_sender.h"

namespace zent::engine::live {

namespace {

// The chase key of a message: status and controller for a control change,
// the status for channel pressure and pitch bend; -1 for the rest.
int32_t chaseKey(int32_t message) {
  switch (message & 0xF0) {
    case 0xB0:
      // Drops the value in bits 16 and up: 0x5007B0 gives 0x07B0, so the values of one controller
      // on one channel share a lane.
      return message & 0x7FFF;
    case 0xD0:
    case 0xE0:
      return message & 0xFF;
    default:
      return -1;
  }
}

void send(MidiOutRouteState& route, MidiOutSender* queue, uint32_t message, int64_t time) {
  if (queue != nullptr) queue->queueScheduled(route.port, message, time);
}

// Sends one clip event, keeping the held notes and pedals.
void play(MidiOutRouteState& route, MidiOutSender* queue, uint32_t message, int64_t time) {
  const uint32_t kind = message & 0xF0;
  const uint32_t channel = message & 0x0F;
  const uint32_t note = message >> 8 & 0x7F;
  const uint32_t value = message >> 16 & 0x7F;
  MidiHeldNotes& h = route.held;
  // Channel 3, note 70 is bit 6 of word 7. Messages other than notes compute a word too but leave
  // it alone.
  uint64_t& word = h.words[channel * 2 + (note >= 64 ? 1 : 0)];
  const uint64_t bit = uint64_t{1} << (note & 63);
  if (kind == 0x90 && value > 0) {
    // A repeated note-on is sent again but counted once, which keeps `count` equal to the set
    // bits.
    if (!(word & bit)) ++h.count;
    word |= bit;
  } else if (kind == 0x80 || kind == 0x90) {
    if (!(word & bit)) return;  // not sounding here: nothing to end
    word &= ~bit;
    --h.count;
  } else if (kind == 0xB0 && note == 64) {
    if (value >= 64) {
      h.sustain = static_cast<uint16_t>(h.sustain | 1u << channel);
    } else {
      h.sustain = static_cast<uint16_t>(h.sustain & ~(1u << channel));
    }
  }
  send(route, queue, message, time);
}

bool holdsAnything(const MidiHeldNotes& h) { return h.count > 0 || h.sustain != 0; }

}  // namespace

uint32_t routedMessage(const MidiOutRouteState& route, uint32_t message) {
  const uint32_t status = message & 0xFF;
  const bool own = (message & (1u << 24)) != 0;
  message &= 0xFFFFFF;
  // Route channel 2 turns 0x643C90 into 0x643C92; system messages from 0xF0 up have no channel
  // nibble to replace.
  if (!own && status >= 0x80 && status < 0xF0) message = (message & ~0x0Fu) | route.channel;
  return message;
}

void buildMidiOutRoute(MidiOutRouteState& route, const MidiOutRoute& source) {
  route = MidiOutRouteState{};
  route.frames = &source.frames;
  route.messages = &source.messages;
  route.enabled = source.on;
  route.channel = static_cast<uint8_t>(source.channel & 0x0F);
  std::vector<int32_t> keys;
  std::vector<std::vector<int32_t>> lanes;
  const size_t events = std::min(source.frames.size(), source.messages.size());
  for (size_t i = 0; i < events; ++i) {
    const int32_t key = chaseKey(source.messages[i]);
    if (key < 0) continue;
    const auto found = std::find(keys.begin(), keys.end(), key);
    if (found == keys.end()) {
      keys.push_back(key);
      lanes.push_back({static_cast<int32_t>(i)});
    } else {
      lanes[static_cast<size_t>(found - keys.begin())].push_back(static_cast<int32_t>(i));
    }
  }
  // The leading 0 lets lane k end where lane k + 1 starts: lanes of 3 and 2 events give 0, 3, 5.
  route.chaseStarts.push_back(0);
  for (const std::vector<int32_t>& lane : lanes) {
    route.chaseEvents.insert(route.chaseEvents.end(), lane.begin(), lane.end());
    route.chaseStarts.push_back(static_cast<int32_t>(route.chaseEvents.size()));
  }
}

void releaseHeldNotes(MidiOutRouteState& route, int64_t time, MidiOutSender* queue) {
  MidiHeldNotes& h = route.held;
  for (uint32_t w = 0; w < h.words.size() && h.count > 0; ++w) {
    uint64_t bits = h.words[w];
    while (bits != 0) {
      const auto bit = static_cast<uint32_t>(std::countr_zero(bits));
      bits &= bits - 1;
      // Undoes the packing in play: word 7, bit 6 is note 70 on channel 3.
      const uint32_t note = (w % 2) * 64 + bit;
      send(route, queue, 0x80u | (w / 2) | note << 8, time);
      --h.count;
    }
    h.words[w] = 0;
  }
  h.words.fill(0);
  h.count = 0;
  for (uint32_t c = 0; c < 16; ++c) {
    if (!(h.sustain & (1u << c))) continue;
    send(route, queue, 0xB0u | c | 64u << 8, time);
  }
  h.sustain = 0;
}

void runMidiOutRoute(MidiOutRouteState& route, const TransportSegment* segments, int32_t count, int64_t time,
                     MidiOutSender* queue) {
  if (route.port < 0 || route.frames == nullptr) return;
  const std::vector<int64_t>& frames = *route.frames;
  const std::vector<int32_t>& messages = *route.messages;
  const size_t events = std::min(frames.size(), messages.size());
  const auto first = frames.begin();
  const auto last = first + static_cast<std::ptrdiff_t>(events);
  for (int32_t k = 0; k < count; ++k) {
    const TransportSegment& s = segments[k];
    const int64_t t = time + s.offset;
    const int64_t p = s.position;
    if (!s.playing || !route.enabled) {
      if (holdsAnything(route.held)) releaseHeldNotes(route, t, queue);
      // Makes the next playing segment count as a jump, so the lanes are chased on restart.
      route.expected = -1;
      continue;
    }
    if (p != route.expected) {
      if (holdsAnything(route.held)) releaseHeldNotes(route, t, queue);
      for (size_t lane = 0; lane + 1 < route.chaseStarts.size(); ++lane) {
        const int32_t* from = route.chaseEvents.data() + route.chaseStarts[lane];
        const int32_t* to = route.chaseEvents.data() + route.chaseStarts[lane + 1];
        // Finds the first lane event at or after p; the one before it is the value in force. With
        // events at 0, 480 and 960 and p = 960, 480 is chased and 960 is left to the loop below.
        const int32_t* after = std::lower_bound(from, to, p, [&](int32_t e, int64_t x) { return frames[static_cast<size_t>(e)] < x; });
        if (after != from) play(route, queue, static_cast<uint32_t>(messages[static_cast<size_t>(*(after - 1))]), t);
      }
    }
    route.expected = p + s.frames;
    // The range is half open: an event at p + s.frames belongs to the next segment, so it is not
    // played twice.
    for (auto it = std::lower_bound(first, last, p); it != last && *it < p + s.frames; ++it) {
      play(route, queue, static_cast<uint32_t>(messages[static_cast<size_t>(it - first)]), t + (*it - p));
    }
  }
}

}  // namespace zent::engine::live
