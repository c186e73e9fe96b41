// An Audio Unit's audio side: one chunk's events and render, the input and
// side-chain suppliers the unit pulls from, and the transport callbacks.
// Nothing here allocates, locks or waits.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/formats/au/au_plugin.h"

namespace zent::host::au {

namespace {

// Renders a chunk by letting the unit pull: process32 hands over events and output buffers and
// calls render, and the unit can then fetch audio through the suppliers and the position through
// the transport callbacks. These share the chunk's input pointers and length, the transport and
// the planes. The input pointers are set before the render and cleared after it, so they are valid
// only in between. A chunk that cannot be rendered leaves silence in both outputs.
void silence(float* const* out, uint32_t frames) {
  std::fill_n(out[0], frames, 0.0f);
  std::fill_n(out[1], frames, 0.0f);
}

// Buffer k of a list that may hold more than the two the record declares.
AudioBuffer& bufferAt(AudioBufferList* list, uint32_t k) {
  AudioBuffer* first = list->buffers;
  return first[k];
}

// Points a buffer without memory at `plane`; a buffer of the unit's own must
// hold the frames asked for.
bool prepareBuffer(AudioBuffer& buffer, float* plane, uint32_t frames) {
  const uint32_t bytes = frames * 4;
  if (!buffer.data) {
    buffer.data = plane;
    buffer.byteSize = bytes;
    return true;
  }
  return buffer.byteSize >= bytes;
}

void mixToMono(const float* left, const float* right, float* to, uint32_t frames) {
  // Halving the sum keeps two full-scale channels in range: 1.0 and 1.0 give 1.0, not 2.0.
  for (uint32_t n = 0; n < frames; ++n) to[n] = (left[n] + right[n]) * 0.5f;
}

void copyInto(void* to, const float* from, uint32_t frames) {
  if (to != from) std::memmove(to, from, size_t(frames) * 4);
}

}  // namespace

void AuPlugin::process32(const Transport& chunkTransport, const ProcessEvent* events, size_t eventCount,
                         const float* const* in, float* const* out, uint32_t frames, const float* const* sidechain) {
  if (frames == 0 || !initialised || frames > maxFrames) {
    silence(out, frames);
    return;
  }
  // This has to be compared before the old transport is overwritten. Only the flags count, so a
  // jump in position alone is not reported as a change.
  transportChanged = chunkTransport.flags != transport.flags;
  transport = chunkTransport;
  chunkInputs = in;
  chunkSidechain = sidechainChannels > 0 ? sidechain : nullptr;
  chunkFrames = frames;

  uint32_t scheduled = 0;
  for (size_t k = 0; k < eventCount; ++k) {
    const ProcessEvent& event = events[k];
    // Keeps the offset inside the chunk: with 256 frames, an event at frame 300 moves to 255.
    // `frames` is at least 1 here, so the subtraction cannot wrap.
    const uint32_t offset = std::min(event.frame, frames - 1);
    if (event.kind == kEventMidi) {
      // The bytes are packed from the low end: 0x643C90 yields status 0x90, then 0x3C (60) and
      // 0x64 (100).
      if (takesMidi) unit->midiEvent(event.data & 0xFF, (event.data >> 8) & 0x7F, (event.data >> 16) & 0x7F, offset);
    } else if (event.kind == kEventParameter && scheduled < kMaxParameterEvents) {
      ParameterEvent& change = parameterEvents[scheduled++];
      change = ParameterEvent{};
      change.id = event.data;
      change.bufferOffset = offset;
      change.value = float(event.value);
      const uint64_t write = notifyWrite.load(std::memory_order_relaxed);
      // The counters only grow, and the remainder picks the slot: with write at 4100 and read at
      // 5, 4095 entries are pending and slot 4 is free. A full ring loses just the notice; the
      // change itself still goes to the unit.
      if (write - notifyRead.load(std::memory_order_acquire) < kNotifyRingSize) {
        notifyRing[write % kNotifyRingSize] = event.data;
        // The release store comes after the slot is written, so a reader that loads the count with
        // acquire also sees the id.
        notifyWrite.store(write + 1, std::memory_order_release);
        // Only the change that turns the flag from false to true makes a request, so a burst of
        // changes asks once until the flag is cleared.
        if (!mainCallbackRequested.exchange(true, std::memory_order_acq_rel)) host->requestMainThreadCallback();
      }
    }
  }
  if (scheduled > 0) unit->scheduleParameters(parameterEvents.data(), scheduled);

  AudioBufferList& list = *bufferList;
  // Filled in again for each chunk, because a unit may replace the data pointers with its own
  // during render.
  list.count = outputChannels;
  for (uint32_t k = 0; k < outputChannels && k < 2; ++k) {
    list.buffers[k].channels = 1;
    list.buffers[k].byteSize = frames * 4;
    list.buffers[k].data = planes[k == 0 ? kOutLeft : kOutRight].data();
  }
  AudioTimeStamp time;
  time.sampleTime = transport.samplePos;
  time.flags = kTimeStampSampleTimeValid;
  uint32_t actionFlags = 0;
  const OSStatus status = unit->render(&actionFlags, &time, 0, frames, &list);
  chunkInputs = nullptr;
  chunkSidechain = nullptr;
  // Taken from the list rather than the planes, as the unit may have put its own memory there. A
  // single output channel feeds both sides.
  const void* left = list.buffers[0].data;
  const void* right = outputChannels == 1 ? left : list.buffers[1].data;
  if (status != kStatusOk || !left || !right) {
    silence(out, frames);
    return;
  }
  std::memcpy(out[0], left, size_t(frames) * 4);
  std::memcpy(out[1], right, size_t(frames) * 4);
}

// Puts out silence only; uses64Bit() answers false, so audio is meant to come through process32.
void AuPlugin::process64(const Transport&, const ProcessEvent*, size_t, const double* const*, double* const* out,
                         uint32_t frames, const double* const*) {
  std::fill_n(out[0], frames, 0.0);
  std::fill_n(out[1], frames, 0.0);
}

// Every buffer the unit asks for is filled, those it brings of its own
// too: a buffer of the unit's memory would otherwise hold stale audio.
OSStatus AuPlugin::supplyInput(void* user, uint32_t*, const AudioTimeStamp*, uint32_t, uint32_t frames,
                               AudioBufferList* data) {
  auto& self = *static_cast<AuPlugin*>(user);
  const float* const* in = self.chunkInputs;
  // The input is null outside a render, so a pull at any other time is refused. A longer request
  // would read past the end of the chunk's input.
  if (!in || !data || frames > self.chunkFrames) return kStatusInvalidParameter;
  for (uint32_t k = 0; k < data->count; ++k) {
    AudioBuffer& buffer = bufferAt(data, k);
    if (!prepareBuffer(buffer, self.planes[k == 0 ? kInLeft : kInRight].data(), frames)) {
      return kStatusInvalidParameter;
    }
    auto* to = static_cast<float*>(buffer.data);
    if (self.inputChannels == 1) {
      mixToMono(in[0], in[1], to, frames);
    } else {
      copyInto(to, in[k == 0 ? 0 : 1], frames);
    }
  }
  return kStatusOk;
}

OSStatus AuPlugin::supplySidechain(void* user, uint32_t*, const AudioTimeStamp*, uint32_t, uint32_t frames,
                                   AudioBufferList* data) {
  auto& self = *static_cast<AuPlugin*>(user);
  if (!data || frames > self.chunkFrames) return kStatusInvalidParameter;
  const float* const* side = self.chunkSidechain;
  for (uint32_t k = 0; k < data->count; ++k) {
    AudioBuffer& buffer = bufferAt(data, k);
    // Buffers past the second share one spare plane, so that zeros for them
    // never land in the right channel's plane.
    const Plane plane = k == 0 ? kSideLeft : k == 1 ? kSideRight : kSpare;
    if (!prepareBuffer(buffer, self.planes[plane].data(), frames)) return kStatusInvalidParameter;
    auto* to = static_cast<float*>(buffer.data);
    // Unlike the main input, a missing side chain is no error: the unit gets zeros and the render
    // goes on.
    if (!side || k >= 2) {
      std::fill_n(to, frames, 0.0f);
    } else if (self.sidechainChannels == 1) {
      mixToMono(side[0], side[1], to, frames);
    } else {
      copyInto(to, side[k], frames);
    }
  }
  return kStatusOk;
}

OSStatus AuPlugin::beatAndTempo(void* user, double* beat, double* tempo) {
  const auto& self = *static_cast<const AuPlugin*>(user);
  if (beat) *beat = self.transport.beats;
  if (tempo) *tempo = self.transport.tempo;
  return kStatusOk;
}

OSStatus AuPlugin::musicalTimeLocation(void* user, uint32_t* samplesToNextBeat, float* numerator,
                                       uint32_t* denominator, double* downbeat) {
  const auto& self = *static_cast<const AuPlugin*>(user);
  const double beats = self.transport.beats;
  // A zero numerator or denominator falls back to 4, which also keeps the bar length below from
  // dividing by zero.
  const double num = self.transport.numerator ? self.transport.numerator : 4;
  const double den = self.transport.denominator ? self.transport.denominator : 4;
  // At beat 2.25, tempo 120 and rate 48000 this is 0.75 * 60 / 120 * 48000 = 18000 samples.
  // Exactly on a beat it is 0.
  if (samplesToNextBeat) {
    *samplesToNextBeat = uint32_t(std::llround((std::ceil(beats) - beats) * 60.0 / self.tempoOrDefault() * self.sampleRate));
  }
  if (numerator) *numerator = float(num);
  if (denominator) *denominator = uint32_t(den);
  if (downbeat) {
    // Beats are quarter notes, so 6/8 gives 6 * 4 / 8 = 3 beats a bar, and at beat 7.5 the bar
    // began at floor(2.5) * 3 = 6.
    const double bar = num * 4.0 / den;
    *downbeat = std::floor(beats / bar) * bar;
  }
  return kStatusOk;
}

OSStatus AuPlugin::transportState2(void* user, bool* playing, bool* recording, bool* changed, double* sample,
                                   bool* cycling, double* cycleStart, double* cycleEnd) {
  const auto& self = *static_cast<const AuPlugin*>(user);
  const uint32_t flags = self.transport.flags;
  if (playing) *playing = (flags & 1) != 0;
  if (recording) *recording = (flags & 2) != 0;
  if (changed) *changed = self.transportChanged;
  if (sample) *sample = self.transport.beats * 60.0 / self.tempoOrDefault() * self.sampleRate;
  if (cycling) *cycling = (flags & 4) != 0;
  if (cycleStart) *cycleStart = 0.0;
  if (cycleEnd) *cycleEnd = 0.0;
  return kStatusOk;
}

}  // namespace zent::host::au
