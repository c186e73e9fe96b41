// Activation, process calls, events in and out, parameter flushes and the
// parameter value table of a CLAP instance.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/formats/clap/clap_instance.h"

namespace zent::host {

namespace {

struct PortInfo {
  uint32_t channels = 0;
  uint32_t flags = 0;
};

// Lists the channel count and flags of each port on one side. A port whose query fails is kept
// with 0 channels, so list positions still match the plug-in's port indices.
std::vector<PortInfo> readPorts(const clap_plugin_audio_ports_t* ports, const clap_plugin_t* plugin, bool input) {
  std::vector<PortInfo> out;
  if (!ports) return out;
  const uint32_t count = ports->count(plugin, input);
  for (uint32_t k = 0; k < count; ++k) {
    clap_audio_port_info_t info{};
    PortInfo port;
    if (ports->get(plugin, k, input, &info)) port = {info.channel_count, info.flags};
    out.push_back(port);
  }
  return out;
}

// Allocates sample memory and CLAP buffer records for one side, one entry per port. Samples lie in
// one block per port, channel after channel: with 512 frames, channel 1 starts at sample 512. The
// records point into storage, so storage must stay unresized for as long as buffers is used.
void buildStorage(const std::vector<PortInfo>& ports, bool uses64, uint32_t frames, std::vector<ClapPortBuffers>& storage,
                  std::vector<clap_audio_buffer_t>& buffers) {
  storage.assign(ports.size(), {});
  buffers.assign(ports.size(), {});
  for (size_t p = 0; p < ports.size(); ++p) {
    ClapPortBuffers& s = storage[p];
    const uint32_t channels = ports[p].channels;
    s.is64 = uses64 && (ports[p].flags & CLAP_AUDIO_PORT_SUPPORTS_64BITS);
    s.samples32.assign(size_t(channels) * frames, 0.0f);
    for (uint32_t c = 0; c < channels; ++c) s.channels32.push_back(s.samples32.data() + size_t(c) * frames);
    if (s.is64) {
      s.samples64.assign(size_t(channels) * frames, 0.0);
      for (uint32_t c = 0; c < channels; ++c) s.channels64.push_back(s.samples64.data() + size_t(c) * frames);
    }
    // Exactly one of the two pointers is meant to carry samples; toPort, fromPort and zeroPort
    // pick the width by testing data64.
    buffers[p].data32 = s.is64 ? nullptr : s.channels32.data();
    buffers[p].data64 = s.is64 ? s.channels64.data() : nullptr;
    buffers[p].channel_count = channels;
  }
}

// CLAP carries beats and seconds as integers scaled by 2^31, so 1.5 becomes 3221225472.
int64_t fixedPoint(double x) { return int64_t(std::round(x * double(CLAP_BEATTIME_FACTOR))); }

// Velocity 0..1 to 0..127, halves away from zero; out of range clamps, NaN is 127.
uint32_t midiVelocity(double v) {
  if (!std::isfinite(v) || v > 1.0) return 127;
  if (v < 0.0) return 0;
  return uint32_t(std::round(v * 127.0));
}

// Copies `frames` samples of host channel data into a port channel of either width.
template <class T>
void toPort(const clap_audio_buffer_t& buffer, uint32_t c, const T* from, uint32_t frames) {
  if (buffer.data64) {
    for (uint32_t n = 0; n < frames; ++n) buffer.data64[c][n] = double(from[n]);
  } else {
    for (uint32_t n = 0; n < frames; ++n) buffer.data32[c][n] = float(from[n]);
  }
}

template <class T>
void fromPort(const clap_audio_buffer_t& buffer, uint32_t c, T* to, uint32_t frames) {
  if (buffer.data64) {
    for (uint32_t n = 0; n < frames; ++n) to[n] = T(buffer.data64[c][n]);
  } else {
    for (uint32_t n = 0; n < frames; ++n) to[n] = T(buffer.data32[c][n]);
  }
}

void zeroPort(const clap_audio_buffer_t& buffer, uint32_t c, uint32_t frames) {
  if (buffer.data64) {
    std::fill_n(buffer.data64[c], frames, 0.0);
  } else {
    std::fill_n(buffer.data32[c], frames, 0.0f);
  }
}

// Clears both host output channels; zero frames writes nothing.
template <class T>
void silence(T* const* out, uint32_t frames) {
  std::fill_n(out[0], frames, T(0));
  std::fill_n(out[1], frames, T(0));
}

}  // namespace

// Brings the plug-in back to the inactive state in the order CLAP demands: stop_processing if it
// was started, then deactivate. Calling it on an inactive instance does nothing.
void ClapInstance::stopAndDeactivate() {
  bool wasActive;
  {
    std::lock_guard<std::mutex> hold(stateMutex);
    wasActive = active;
    if (active && processing) {
      // CLAP assigns stop_processing to the audio thread, so the flag marks this thread as such
      // for just that call. It is lowered again before deactivate, which belongs to the main
      // thread.
      clapAudioContext = true;
      plugin->stop_processing(plugin);
      clapAudioContext = false;
      processing = false;
    }
    active = false;
  }
  // Called after the lock is released, using the state remembered from inside it.
  if (wasActive) plugin->deactivate(plugin);
}

// Restarts from the inactive state, then reads ports, note dialects and parameter values before
// activating. The stop must come first: buildPorts replaces the buffers that process calls use,
// and rebuildValues swaps its table in directly only while inactive. If the plug-in refuses,
// active stays false and process calls give silence.
bool ClapInstance::activate(uint32_t frames, bool offline, std::string& error, double sampleRate) {
  stopAndDeactivate();
  if (render) render->set(plugin, offline ? CLAP_RENDER_OFFLINE : CLAP_RENDER_REALTIME);
  buildPorts(frames);
  readNotePort();
  rebuildValues();
  if (!plugin->activate(plugin, sampleRate, 1, frames)) {
    error = "The plug-in would not activate at " + std::to_string(int64_t(std::trunc(sampleRate))) + " Hz.";
    return false;
  }
  std::lock_guard<std::mutex> hold(stateMutex);
  maxFrames = frames;
  active = true;
  // start_processing is left to the first process call, which runs on the audio thread.
  processing = false;
  return true;
}

void ClapInstance::deactivate() { stopAndDeactivate(); }

void ClapInstance::buildPorts(uint32_t frames) {
  const std::vector<PortInfo> ins = readPorts(audioPorts, plugin, true);
  const std::vector<PortInfo> outs = readPorts(audioPorts, plugin, false);
  // 64-bit processing needs the main output to exist and support it, and the main input too if
  // there is one. Other ports may stay 32-bit, since buildStorage decides the width port by port.
  bool use64 = want64 && !outs.empty() && outs[0].channels > 0 && (outs[0].flags & CLAP_AUDIO_PORT_SUPPORTS_64BITS) &&
               (ins.empty() || (ins[0].flags & CLAP_AUDIO_PORT_SUPPORTS_64BITS));
  for (const auto* list : {&ins, &outs}) {
    for (const PortInfo& port : *list) {
      // A port that demands one sample size across ports but cannot do 64 bits forces every port
      // to 32 bits.
      if ((port.flags & CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE) &&
          !(port.flags & CLAP_AUDIO_PORT_SUPPORTS_64BITS)) {
        use64 = false;
      }
    }
  }
  // The plug-in has been queried by now, so the lock covers only the replacement of the shared
  // buffers.
  std::lock_guard<std::mutex> hold(stateMutex);
  buildStorage(ins, use64, frames, inputPorts, inputBuffers);
  buildStorage(outs, use64, frames, outputPorts, outputBuffers);
  uses64 = use64;
  // The second input port serves as the side-chain if it has a channel; -1 matches no port index
  // in processAny.
  sidechainPort = ins.size() >= 2 && ins[1].channels >= 1 ? 1 : -1;
}

// Only the first note input port is consulted. CLAP note events are used if the port prefers them
// or does not list MIDI; a port that supports both but prefers MIDI gets notes as raw MIDI.
// Without a note port, convertEvent drops all MIDI.
void ClapInstance::readNotePort() {
  bool input = false, midi = false, clap = false;
  clap_note_port_info_t port{};
  if (notePorts && notePorts->count(plugin, true) >= 1 && notePorts->get(plugin, 0, true, &port)) {
    input = true;
    midi = port.supported_dialects & CLAP_NOTE_DIALECT_MIDI;
    clap = !midi || port.preferred_dialect == CLAP_NOTE_DIALECT_CLAP;
  }
  std::lock_guard<std::mutex> hold(stateMutex);
  noteInput = input;
  midiDialect = midi;
  clapNotes = clap;
}

// Reads every parameter's current value into a new table and publishes it. While inactive it
// replaces the live table at once; while active the audio side may be using that table, so the new
// one waits in pendingValues until adoptValues takes it.
void ClapInstance::rebuildValues() {
  auto table = std::make_unique<ClapValueTable>();
  if (params) {
    const uint32_t count = params->count(plugin);
    for (uint32_t k = 0; k < count; ++k) {
      clap_param_info_t clap{};
      if (!params->get_info(plugin, k, &clap)) continue;
      double value = clap.default_value;
      // The default is restored because a failing get_value may still have written to the
      // variable.
      if (!params->get_value(plugin, clap.id, &value)) value = clap.default_value;
      table->push_back({clap.id, value});
    }
    // findValue does a binary search, so the table must be ordered by id.
    std::sort(table->begin(), table->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  }
  if (!active) {
    values.swap(*table);
    // A table still pending here is older than the one just installed and must not be adopted
    // later.
    delete pendingValues.exchange(nullptr, std::memory_order_acq_rel);
    return;
  }
  // The audio side adopts a pending table only while no retired one waits.
  delete retiredValues.exchange(nullptr, std::memory_order_acq_rel);
  // Whatever the exchange returns was never adopted, so it is owned here and can be deleted.
  delete pendingValues.exchange(table.release(), std::memory_order_acq_rel);
}

// Swaps in a pending table without allocating or freeing memory. The old table goes out through
// retiredValues, and rebuildValues deletes it later. While a retired table is still waiting
// nothing is adopted, since storing a second one would leak the first.
void ClapInstance::adoptValues() {
  if (!pendingValues.load(std::memory_order_acquire) || retiredValues.load(std::memory_order_acquire)) return;
  ClapValueTable* table = pendingValues.exchange(nullptr, std::memory_order_acq_rel);
  if (!table) return;
  values.swap(*table);
  retiredValues.store(table, std::memory_order_release);
  callbacks->requestMainThreadCallback();
}

// Returns a pointer into the live table, or null for an unknown id. Don't keep it past
// adoptValues, which exchanges the table.
double* ClapInstance::findValue(uint32_t id) {
  auto found = std::lower_bound(values.begin(), values.end(), id, [](const auto& e, uint32_t k) { return e.id < k; });
  return found != values.end() && found->id == id ? &found->value : nullptr;
}

// Writes one host event as a CLAP event into the next input slot. Events that find no free slot,
// or that the plug-in's note port cannot take, are dropped. The notes argument is false during a
// parameter flush.
void ClapInstance::convertEvent(const ProcessEvent& event, uint32_t time, bool notes) {
  if (inputCount >= kInputSlots) return;
  uint8_t* slot = inputSlots[inputCount].bytes;
  if (event.kind == kEventParameter) {
    clap_event_param_value_t change{};
    change.header = {sizeof change, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    change.param_id = event.data;
    // In CLAP, -1 is the wildcard, so the change applies to the whole parameter and not to a
    // single note, port, channel or key.
    change.note_id = -1;
    change.port_index = change.channel = change.key = -1;
    change.value = event.value;
    // Keeps the table in step with what the plug-in is told, so a later gesture report carries
    // this value.
    if (double* kept = findValue(event.data)) *kept = event.value;
    std::memcpy(slot, &change, sizeof change);
    ++inputCount;
    return;
  }
  if (event.kind != kEventMidi || !notes || !noteInput) return;
  // The message is packed with the status in the lowest byte: 0x643C90 is status 0x90, key 60,
  // velocity 100.
  const uint32_t status = event.data & 0xFF, data1 = event.data >> 8 & 0x7F, data2 = event.data >> 16 & 0x7F;
  if (!(status & 0x80)) return;
  // Note-offs and note-ons (0x80 to 0x9F) become CLAP notes when clapNotes is set. Other messages,
  // such as controllers, go out as raw MIDI, or are dropped if the port lacks the MIDI dialect.
  if (clapNotes && status >= 0x80 && status <= 0x9F) {
    clap_event_note_t note{};
    // By MIDI convention a note-on with velocity 0 is a note-off.
    const bool on = (status & 0xF0) == 0x90 && data2 != 0;
    note.header = {sizeof note, time, CLAP_CORE_EVENT_SPACE_ID, uint16_t(on ? CLAP_EVENT_NOTE_ON : CLAP_EVENT_NOTE_OFF), 0};
    note.note_id = -1;
    note.port_index = 0;
    note.channel = int16_t(status & 15);
    note.key = int16_t(data1);
    note.velocity = data2 / 127.0;
    std::memcpy(slot, &note, sizeof note);
    ++inputCount;
  } else if (midiDialect) {
    clap_event_midi_t midi{};
    midi.header = {sizeof midi, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
    midi.port_index = 0;
    midi.data[0] = uint8_t(status);
    midi.data[1] = uint8_t(data1);
    midi.data[2] = uint8_t(data2);
    std::memcpy(slot, &midi, sizeof midi);
    ++inputCount;
  }
}

// Rebuilds the transport event from scratch for each call. An unknown tempo or a zero time
// signature is replaced by 120 and 4/4, but the tempo flag is set only when the host really gave
// one.
void ClapInstance::fillTransport(const Transport& t) {
  clap_event_transport_t& e = transportEvent;
  e = {};
  e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
  e.flags = CLAP_TRANSPORT_HAS_BEATS_TIMELINE | CLAP_TRANSPORT_HAS_TIME_SIGNATURE;
  if (t.tempo > 0) e.flags |= CLAP_TRANSPORT_HAS_TEMPO;
  if (t.flags & 1) e.flags |= CLAP_TRANSPORT_IS_PLAYING;
  if (t.flags & 2) e.flags |= CLAP_TRANSPORT_IS_RECORDING;
  if (t.flags & 4) e.flags |= CLAP_TRANSPORT_IS_LOOP_ACTIVE;
  e.song_pos_beats = fixedPoint(t.beats);
  if (araBound && t.tempo > 0) {
    e.flags |= CLAP_TRANSPORT_HAS_SECONDS_TIMELINE;
    // Derived from the current tempo alone, as if it had held since the start: 8 beats at 120 give
    // 4 seconds.
    e.song_pos_seconds = fixedPoint(t.beats * 60.0 / t.tempo);
  }
  e.tempo = t.tempo > 0 ? t.tempo : 120.0;
  e.tsig_num = t.numerator ? t.numerator : 4;
  e.tsig_denom = t.denominator ? t.denominator : 4;
  // Bar length in quarter notes. In 6/8 it is 6 * 4 / 8 = 3, so beat 7.5 lies in bar 2, which
  // starts at beat 6. Positions before zero count as bar 0.
  const double bar = e.tsig_num * 4.0 / e.tsig_denom;
  e.bar_number = int32_t(std::floor(std::max(t.beats, 0.0) / bar));
  e.bar_start = fixedPoint(bar * e.bar_number);
}

// Takes one event from the plug-in: parameter events are queued for reportOutputParams, notes and
// MIDI become packed messages for takeOutputEvents. False means there was no room or a parameter
// event had an unacceptable size; ignored events return true, so the plug-in doesn't see them as
// failures.
bool ClapInstance::pushOutput(const clap_event_header_t* event) {
  if (!event || event->space_id != CLAP_CORE_EVENT_SPACE_ID) return true;
  switch (event->type) {
    case CLAP_EVENT_PARAM_VALUE:
    case CLAP_EVENT_PARAM_GESTURE_BEGIN:
    case CLAP_EVENT_PARAM_GESTURE_END:
      // 16 bytes is the bare CLAP event header and 56 a full parameter value event on 64-bit
      // systems.
      if (event->size < 16 || event->size > 56 || outputCount >= kOutputSlots) return false;
      std::memcpy(outputSlots[outputCount++].bytes, event, event->size);
      return true;
    case CLAP_EVENT_NOTE_ON:
    case CLAP_EVENT_NOTE_OFF:
    case CLAP_EVENT_NOTE_CHOKE: {
      // Outside a process call, as in a parameter flush, notes are ignored, because midiOut holds
      // the result of a process call.
      if (!inProcess || event->size < sizeof(clap_event_note_t)) return true;
      clap_event_note_t note;
      std::memcpy(&note, event, sizeof note);
      if (note.channel < -1 || note.channel > 15 || note.key < -1 || note.key > 127) return true;
      const bool on = event->type == CLAP_EVENT_NOTE_ON;
      if (note.key >= 0 && note.channel >= 0) {
        if (midiOutCount >= kMidiOut) return false;
        const uint32_t v = midiVelocity(note.velocity);
        const uint32_t status = (on ? 0x90u : 0x80u) | uint32_t(note.channel);
        // A note-on keeps a velocity of at least 1, since 0 would read as a note-off. Key 60 on
        // channel 2 at velocity 0.5 rounds to 64 and gives 0x403C92.
        midiOut[midiOutCount++] = {event->time, status | uint32_t(note.key) << 8 | (on ? std::max(1u, v) : v) << 16};
        return true;
      }
      // A note-on with a wildcard key or channel names no single note to play, so it is ignored.
      if (on) return true;
      // A wildcard note-off or choke becomes controller 123, all notes off, on the given channel
      // or on all 16. A given key with a wildcard channel thus also releases the other keys.
      const int first = note.channel >= 0 ? note.channel : 0, last = note.channel >= 0 ? note.channel : 15;
      for (int c = first; c <= last; ++c) {
        if (midiOutCount >= kMidiOut) return false;
        midiOut[midiOutCount++] = {event->time, (0xB0u | uint32_t(c)) | 123u << 8};
      }
      return true;
    }
    case CLAP_EVENT_MIDI: {
      if (!inProcess || event->size < sizeof(clap_event_midi_t)) return true;
      clap_event_midi_t midi;
      std::memcpy(&midi, event, sizeof midi);
      // Only channel messages pass; stray data bytes and system messages from 0xF0 up are ignored.
      if (midi.data[0] < 0x80 || midi.data[0] > 0xEF) return true;
      if (midiOutCount >= kMidiOut) return false;
      midiOut[midiOutCount++] = {event->time, uint32_t(midi.data[0]) | uint32_t(midi.data[1] & 0x7F) << 8 |
                                                  uint32_t(midi.data[2] & 0x7F) << 16};
      return true;
    }
    default:
      return true;
  }
}

// Passes queued parameter events to the host in the order the plug-in sent them, then empties the
// queue. Each is copied out of its byte slot, and its size is checked against its type first,
// because pushOutput accepts anything from a bare header up.
void ClapInstance::reportOutputParams() {
  for (uint32_t k = 0; k < outputCount; ++k) {
    clap_event_header_t header;
    std::memcpy(&header, outputSlots[k].bytes, sizeof header);
    if (header.type == CLAP_EVENT_PARAM_VALUE && header.size >= sizeof(clap_event_param_value_t)) {
      clap_event_param_value_t change;
      std::memcpy(&change, outputSlots[k].bytes, sizeof change);
      if (double* kept = findValue(change.param_id)) *kept = change.value;
      callbacks->paramChanged(change.param_id, change.value, 0);
    } else if ((header.type == CLAP_EVENT_PARAM_GESTURE_BEGIN || header.type == CLAP_EVENT_PARAM_GESTURE_END) &&
               header.size >= sizeof(clap_event_param_gesture_t)) {
      clap_event_param_gesture_t gesture;
      std::memcpy(&gesture, outputSlots[k].bytes, sizeof gesture);
      const double* kept = findValue(gesture.param_id);
      // Gesture events carry no value, so the last known one is sent, or NaN for an id not in the
      // table.
      callbacks->paramChanged(gesture.param_id, kept ? *kept : std::nan(""),
                              header.type == CLAP_EVENT_PARAM_GESTURE_BEGIN ? 1 : 2);
    }
  }
  outputCount = 0;
}

// Runs one block for either host sample width: fill input ports, convert events, call the plug-in,
// copy its main output back, report parameter changes. The host side is always stereo, while the
// plug-in's ports may have other channel counts and widths.
template <class T>
void ClapInstance::processAny(const Transport& transport, const ProcessEvent* events, size_t eventCount,
                              const T* const* in, T* const* out, uint32_t frames, const T* const* sidechain) {
  // Cleared before the early returns, so a silent call leaves no MIDI from the previous block.
  midiOutCount = 0;
  if (frames == 0 || !active || frames > maxFrames) {
    silence(out, frames);
    return;
  }
  // If the plug-in refuses to start, processing stays false and the next call tries again.
  if (!processing) {
    if (!plugin->start_processing(plugin)) {
      silence(out, frames);
      return;
    }
    processing = true;
  }
  // This process call carries parameter events both ways and so serves an earlier flush request.
  // Clearing the flag beforehand keeps a request made during the call.
  flushRequested.store(false, std::memory_order_release);
  for (size_t p = 0; p < inputBuffers.size(); ++p) {
    clap_audio_buffer_t& buffer = inputBuffers[p];
    const T* const* source = p == 0 ? in : int32_t(p) == sidechainPort ? sidechain : nullptr;
    const uint32_t channels = buffer.channel_count;
    for (uint32_t c = 0; c < channels; ++c) {
      if (source && channels == 1) {
        for (uint32_t n = 0; n < frames; ++n) {
          // A mono port gets the average of both host channels: 0.8 and 0.4 give 0.6.
          const double folded = (double(source[0][n]) + double(source[1][n])) * 0.5;
          if (buffer.data64) {
            buffer.data64[0][n] = folded;
          } else {
            buffer.data32[0][n] = float(folded);
          }
        }
      } else if (source && c < 2) {
        toPort(buffer, c, source[c], frames);
      } else {
        zeroPort(buffer, c, frames);
      }
    }
    // Each set bit tells the plug-in that a channel is constant: two unfed channels give 3. From
    // 64 channels on the full mask is used, because shifting a 64-bit value by 64 is undefined.
    buffer.constant_mask = source ? 0 : channels >= 64 ? ~uint64_t(0) : (uint64_t(1) << channels) - 1;
  }
  // Adopted before the events are converted, so that convertEvent records their values in the new
  // table.
  adoptValues();
  inputCount = 0;
  const size_t handed = std::min(eventCount, kInputSlots);
  // Late offsets are pulled back into the block: frame 600 in a 512-frame call becomes 511.
  for (size_t k = 0; k < handed; ++k) convertEvent(events[k], std::min(events[k].frame, frames - 1), true);
  fillTransport(transport);
  outputCount = 0;
  clap_process_t call{};
  call.steady_time = steadyTime;
  call.frames_count = frames;
  call.transport = &transportEvent;
  call.audio_inputs = inputBuffers.empty() ? nullptr : inputBuffers.data();
  call.audio_outputs = outputBuffers.empty() ? nullptr : outputBuffers.data();
  call.audio_inputs_count = uint32_t(inputBuffers.size());
  call.audio_outputs_count = uint32_t(outputBuffers.size());
  call.in_events = &inEvents;
  call.out_events = &outEvents;
  inProcess = true;
  const clap_process_status status = plugin->process(plugin, &call);
  inProcess = false;
  // The plug-in chose these times, so they are limited to the block as well.
  for (uint32_t k = 0; k < midiOutCount; ++k) midiOut[k].frame = std::min(midiOut[k].frame, frames - 1);
  steadyTime += frames;
  inputCount = 0;
  if (status == CLAP_PROCESS_ERROR) {
    // A failed call yields neither sound nor MIDI, but its parameter changes are still reported
    // below.
    midiOutCount = 0;
    silence(out, frames);
  } else if (!outputBuffers.empty() && outputBuffers[0].channel_count > 0) {
    const clap_audio_buffer_t& port = outputBuffers[0];
    fromPort(port, 0, out[0], frames);
    // A mono output is copied to both host channels; channels beyond the second are not used.
    fromPort(port, port.channel_count >= 2 ? 1 : 0, out[1], frames);
  } else {
    // A plug-in without a usable main output, such as a pure note effect, lets the input audio
    // through.
    std::copy_n(in[0], frames, out[0]);
    std::copy_n(in[1], frames, out[1]);
  }
  reportOutputParams();
}

void ClapInstance::process32(const Transport& transport, const ProcessEvent* events, size_t eventCount,
                             const float* const* in, float* const* out, uint32_t frames,
                             const float* const* sidechain) {
  processAny(transport, events, eventCount, in, out, frames, sidechain);
}

void ClapInstance::process64(const Transport& transport, const ProcessEvent* events, size_t eventCount,
                             const double* const* in, double* const* out, uint32_t frames,
                             const double* const* sidechain) {
  processAny(transport, events, eventCount, in, out, frames, sidechain);
}

void ClapInstance::reset() {
  if (active) plugin->reset(plugin);
}

// Sorts the block's MIDI by frame and hands it out once. The insertion sort works in place and
// shifts only strictly later events, so messages on the same frame keep the plug-in's order.
// Events beyond capacity are discarded.
size_t ClapInstance::takeOutputEvents(MidiOutEvent* out, size_t capacity) {
  for (uint32_t k = 1; k < midiOutCount; ++k) {
    const MidiOutEvent moving = midiOut[k];
    uint32_t j = k;
    for (; j > 0 && midiOut[j - 1].frame > moving.frame; --j) midiOut[j] = midiOut[j - 1];
    midiOut[j] = moving;
  }
  const size_t count = std::min<size_t>(capacity, midiOutCount);
  std::copy_n(midiOut.data(), count, out);
  midiOutCount = 0;
  return count;
}

// Exchanges parameter changes with the plug-in outside a process call. It runs when there are
// events to send or the plug-in has asked for a flush, and shares the event slots with processAny.
void ClapInstance::flushParams(const ProcessEvent* events, size_t count) {
  if (!params) return;
  const bool requested = flushRequested.exchange(false, std::memory_order_acq_rel);
  if (count == 0 && !requested) return;
  std::lock_guard<std::mutex> hold(stateMutex);
  adoptValues();
  inputCount = 0;
  // Other event kinds are skipped without using a slot, and all changes are stamped with time 0.
  for (size_t k = 0; k < count && inputCount < kInputSlots; ++k) {
    if (events[k].kind == kEventParameter) convertEvent(events[k], 0, false);
  }
  outputCount = 0;
  // CLAP places flush on the audio thread while the plug-in is active and on the main thread
  // otherwise.
  clapAudioContext = active;
  params->flush(plugin, &inEvents, &outEvents);
  clapAudioContext = false;
  inputCount = 0;
  reportOutputParams();
}

}  // namespace zent::host
