// The session's side of the commands that change what plays: pushes onto
// the current engine's command ring, under the session mutex.
#include <algorithm>
#include <cmath>
#include <string>

#include "engine/live/engine/command_payloads.h"
#include "engine/live/engine/midi_out_routes.h"
#include "engine/live/session/command_rows.h"
#include "engine/live/session/session.h"
#include "engine/live/session/session_host.h"

namespace zent::engine::live {

namespace {

// The first track of the generation that takes keys as `id`; -1 none.
int32_t keyTrack(const Generation& generation, const std::string& id) {
  // Without this, an empty id would pick a key track whose own id is empty.
  if (id.empty()) return -1;
  const std::vector<Track>& tracks = generation.graph.tracks;
  for (size_t t = 0; t < tracks.size(); ++t) {
    if (tracks[t].instrument.hasKeys && tracks[t].id == id) return static_cast<int32_t>(t);
  }
  return -1;
}

// Returning false lets callers write "push or fail": the text is set just when the push was
// refused.
bool fail(std::string& error, const char* text) {
  error = text;
  return false;
}

constexpr const char* kNoGraph = "no graph plays";
constexpr const char* kQueueFull = "the queue is full";

}  // namespace

// Runs the command's own check, if its row has one, against this engine's block size before
// pushing. A failed check leaves the reason to the check itself. Callers hold the session mutex
// when the engine is the session's current one.
bool pushLiveCommand(LiveEngine& engine, const LiveCommand& command, std::string& reason) {
  const SessionCommand* row = sessionCommandOf(command);
  if (row != nullptr && row->check != nullptr && !row->check(command, engine.blockFrames, reason)) return false;
  return engine.pushCommand(command) || fail(reason, kQueueFull);
}

bool Session::queueCommand(const LiveCommand& command, std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex);
  LiveEngine* engine = currentEngine();
  const bool pushed = engine != nullptr && pushLiveCommand(*engine, command, reason);
  const SessionCommand* row = sessionCommandOf(command);
  // The keep hook runs even when the push failed or no engine exists, and is told which, so the
  // session can remember a setting for later. It runs under the session mutex and must not lock it
  // again.
  if (row != nullptr && row->keep != nullptr) row->keep(*this, command, pushed);
  if (engine == nullptr) return fail(reason, kNoGraph);
  return pushed;
}

bool Session::setStageParameter(int32_t track, int32_t stage, const std::string& name, std::string& error,
                                int32_t part, double value, double glideFrom, bool glide) {
  std::lock_guard<std::mutex> lock(mutex);
  LiveEngine* engine = currentEngine();
  if (engine == nullptr) return fail(error, kNoGraph);
  // The name is resolved and the command pushed under one lock, so the index belongs to the engine
  // that receives it.
  const int32_t parameter = engine->parameterIndexByName(track, stage, name, part);
  if (parameter < 0) {
    error = "no such stage parameter";
    return false;
  }
  // A NaN or infinite start drops the glide, not the change: the value is still sent, with
  // glideFrom at 0.
  const bool gliding = glide && std::isfinite(glideFrom);
  const LiveCommand command = makeStage({.track = track,
                                         .stage = stage,
                                         .parameter = parameter,
                                         .part = part,
                                         .value = value,
                                         .glideFrom = gliding ? glideFrom : 0.0,
                                         .glide = gliding});
  return engine->pushCommand(command) || fail(error, kQueueRefused);
}

// Takes no mutex, since each field is an atomic of its own. The stores are relaxed, so the audio
// side may meet a new level before or after the new switch.
void Session::setTalkback(bool on, int32_t input, double level, double dim, double room) {
  if (!host) return;
  Talkback& talk = host->talkback;
  talk.input.store(std::max(input, 0), std::memory_order_relaxed);
  talk.level.store(std::clamp(level, 0.0, 4.0), std::memory_order_relaxed);
  talk.dim.store(std::clamp(dim, 0.0, 1.0), std::memory_order_relaxed);
  talk.room.store(std::clamp(room, 0.0, 1.0), std::memory_order_relaxed);
  talk.on.store(on ? 1 : 0, std::memory_order_relaxed);
}

// Checks the whole map before storing any of it, so a refused map leaves the speakers as they
// were. Speakers beyond the end of a shorter map keep their outputs.
bool Session::setSpeakers(const std::vector<int32_t>& map, std::string& error) {
  if (map.size() > static_cast<size_t>(OutputStage::kSpeakers)) return fail(error, "speakers: at most 16 channels");
  for (size_t i = 0; i < map.size(); ++i) {
    if (map[i] < 0 || map[i] > 63) return fail(error, "speakers: each channel's output is 0 to 63");
    // Searches just the entries before i. The map 0, 1, 0 fails at its third entry, and the
    // message counts outputs from 1, so it names output 1.
    if (std::find(map.begin(), map.begin() + static_cast<std::ptrdiff_t>(i), map[i]) !=
        map.begin() + static_cast<std::ptrdiff_t>(i)) {
      error = "speakers: two channels on output " + std::to_string(map[i] + 1);
      return false;
    }
  }
  for (size_t i = 0; i < map.size(); ++i) host->stage.speakers[i].store(map[i], std::memory_order_relaxed);
  return true;
}

int32_t Session::speakerFit() { return host->stage.playedChannels.load(std::memory_order_relaxed); }

// Pushes onto a ring for one writer, without a lock. Both counts grow without being wrapped, so
// their difference is the fill, and the remainder picks the record. False means not started or
// full.
bool Session::setReference(bool on, double gain, double seconds) {
  // The ring has its records once the session has started.
  if (reference.commands.size() < ReferenceRing::kRecords) return false;
  const uint64_t w = reference.writeCount.load(std::memory_order_relaxed);
  // The acquire pairs with the reader's progress, so a record is not overwritten while it is still
  // being read.
  if (w - reference.readCount.load(std::memory_order_acquire) >= ReferenceRing::kRecords) return false;
  reference.commands[w % ReferenceRing::kRecords] = ReferenceCommand{static_cast<uint8_t>(on ? 1 : 0), gain, seconds};
  // The record must be complete before the count shows it, hence the release store last.
  reference.writeCount.store(w + 1, std::memory_order_release);
  return true;
}

// Turns the ids into indices of the playing generation, which fit the engine as long as the mutex
// is held. An empty slot name is sent as index -1; for a track that does not play it succeeds
// without a command.
bool Session::setSlot(const std::string& track, const std::string& slot, int64_t delay, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex);
  LiveEngine* engine = currentEngine();
  if (engine == nullptr) return fail(error, kNoGraph);
  const std::vector<Track>& tracks = generations.back()->graph.tracks;
  int32_t t = -1;
  for (size_t i = 0; i < tracks.size() && t < 0 && !track.empty(); ++i) {
    if (tracks[i].id == track) t = static_cast<int32_t>(i);
  }
  if (t < 0) {
    if (slot.empty()) return true;
    error = "no track " + track + " plays";
    return false;
  }
  int32_t index = -1;
  if (!slot.empty()) {
    const std::vector<Slot>& slots = tracks[static_cast<size_t>(t)].slots;
    // With duplicate ids the last slot wins, whereas the track search above stops at the first.
    for (size_t k = 0; k < slots.size(); ++k) {
      if (slots[k].id == slot) index = static_cast<int32_t>(k);
    }
    if (index < 0) {
      error = "track " + track + " has no slot " + slot + " in the graph that plays";
      return false;
    }
  }
  const LiveCommand command = makeSlot({.track = t, .slot = index, .delay = std::max<int64_t>(delay, 0)});
  return engine->pushCommand(command) || fail(error, kQueueFull);
}

bool Session::resetLoudness(std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex);
  LiveEngine* engine = currentEngine();
  if (engine == nullptr) return fail(reason, kNoGraph);
  // Each request carries a new number. A refused push uses its number up too, so the next try
  // still differs from the last one sent.
  loudnessResets += 1.0;
  return engine->pushCommand(makeLoudness({loudnessResets})) || fail(reason, kQueueFull);
}

// Looks for a key track first; failing that, offers the message to each track of that id through
// takeMidiDirect. For a key track with a MIDI output route, the message is either queued to the
// port here or marked echo on the command, not both, which could double the note.
bool Session::sendMidi(const std::string& track, int32_t message, std::string& error, int64_t length,
                       double pitch) {
  std::lock_guard<std::mutex> lock(mutex);
  LiveEngine* engine = currentEngine();
  if (engine == nullptr) return fail(error, kNoGraph);
  const Generation& generation = *generations.back();
  const int32_t t = keyTrack(generation, track);
  if (t < 0) {
    const std::vector<Track>& tracks = generation.graph.tracks;
    for (size_t i = 0; i < tracks.size(); ++i) {
      if (tracks[i].id == track && engine->takeMidiDirect(static_cast<int32_t>(i), static_cast<uint32_t>(message))) {
        return true;
      }
    }
    error = "no track takes keys as " + track;
    return false;
  }
  const uint32_t word = static_cast<uint32_t>(message);
  bool echo = false;
  const size_t ti = static_cast<size_t>(t);
  if (engine->midiOut.queue != nullptr && ti < engine->midiOut.routes.size() &&
      engine->midiOut.routes[ti].port >= 0) {
    const MidiOutRouteState& route = engine->midiOut.routes[ti];
    const uint32_t status = word & 0xffu;
    // Status 0x80 to 0x9f covers note off and note on for all 16 channels, and bit 24 must be
    // clear.
    const bool keyMessage = status >= 0x80 && status <= 0x9f && (word & (1u << 24)) == 0;
    if (route.chainOut) {
      // The track's own MIDI reaches the output through the engine.
    } else if (length > 0) {
      // A message with a length leaves the output to the engine through echo, as does a key on a
      // track with its arpeggiator on, where the raw key is not what should sound.
      echo = true;
    } else if (keyMessage && generation.graph.tracks[ti].arp.on) {
      // Other messages, such as controllers, skip this case and are queued at once.
      echo = true;
    } else if (route.port < engine->midiOut.queue->outputs()) {
      engine->midiOut.queue->queueImmediate(route.port, routedMessage(route, word & 0x1ffffffu));
    }
  }
  // Bits 0 to 24 survive the mask, so the flag in bit 24 reaches the engine. A negative length
  // becomes 0.
  const LiveCommand command = makeMidi(
      {.track = t, .message = word & 0x1ffffffu, .length = std::max<int64_t>(length, 0), .echo = echo, .pitch = pitch});
  return engine->pushCommand(command) || fail(error, kQueueFull);
}

bool Session::setRepeat(const std::string& track, int32_t message, std::string& error, double perBeat,
                        double swing) {
  std::lock_guard<std::mutex> lock(mutex);
  LiveEngine* engine = currentEngine();
  if (engine == nullptr) return fail(error, kNoGraph);
  const int32_t t = keyTrack(*generations.back(), track);
  // An empty track is allowed and goes out as -1, while a name that finds no key track is an
  // error.
  if (!track.empty() && t < 0) {
    error = "no track takes keys as " + track;
    return false;
  }
  const LiveCommand command = makeRepeat(
      {.track = t, .message = static_cast<uint32_t>(message) & 0xffffffu, .perBeat = perBeat, .swing = swing});
  return engine->pushCommand(command) || fail(error, kQueueFull);
}

}  // namespace zent::engine::live
