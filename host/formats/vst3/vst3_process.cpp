// The process calls of a VST3 instance: host channels to buses and back,
// events and parameter points in, the transport, MIDI and parameter changes
// out. Nothing here allocates or locks.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/formats/vst3/vst3_plugin.h"

namespace zent::host::vst3 {

namespace {

// A null channel is skipped, so callers can pass either host output without checking it first.
template <class T>
void fill(T* channel, uint32_t frames, T value) {
  if (channel) std::fill(channel, channel + frames, value);
}

// One bus channel of either width, written from or read into host samples.
template <class T>
void toBus(const AudioBusBuffers& bus, bool wide, int32_t c, const T* from, uint32_t frames) {
  if (wide) {
    for (uint32_t n = 0; n < frames; ++n) bus.channelBuffers64[c][n] = double(from[n]);
  } else {
    for (uint32_t n = 0; n < frames; ++n) bus.channelBuffers32[c][n] = float(from[n]);
  }
}

template <class T>
void fromBus(const AudioBusBuffers& bus, bool wide, int32_t c, T* to, uint32_t frames) {
  if (!to) return;
  if (wide) {
    for (uint32_t n = 0; n < frames; ++n) to[n] = T(bus.channelBuffers64[c][n]);
  } else {
    for (uint32_t n = 0; n < frames; ++n) to[n] = T(bus.channelBuffers32[c][n]);
  }
}

// Clears the channels from `from` upward. On a mono bus a call with 2 never enters the loop.
void zeroBus(const AudioBusBuffers& bus, bool wide, int32_t from, uint32_t frames) {
  for (int32_t c = from; c < bus.numChannels; ++c) {
    if (wide) {
      std::fill(bus.channelBuffers64[c], bus.channelBuffers64[c] + frames, 0.0);
    } else {
      std::fill(bus.channelBuffers32[c], bus.channelBuffers32[c] + frames, 0.0f);
    }
  }
}

// Maps 0..1 onto 0..127, rounded to nearest: 0.5 gives 63.5 and so 64. NaN and infinities become 0
// before they reach lround.
uint32_t midiLevel(float v) { return uint32_t(std::lround(std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) * 127.0f : 0.0f)); }

}  // namespace

void Vst3Plugin::process32(const Transport& transport, const ProcessEvent* events, size_t eventCount,
                           const float* const* in, float* const* out, uint32_t frames, const float* const* sidechain) {
  processBlock(transport, events, eventCount, in, out, frames, sidechain);
}

void Vst3Plugin::process64(const Transport& transport, const ProcessEvent* events, size_t eventCount,
                           const double* const* in, double* const* out, uint32_t frames,
                           const double* const* sidechain) {
  processBlock(transport, events, eventCount, in, out, frames, sidechain);
}

// Runs one block in a fixed order: clear the queues, add parameter points and events, fill the
// transport and input buses, call the plug-in, then read back audio, events and parameters. T is
// the host's sample type; `usesDouble` separately picks the plug-in's width, so samples are
// converted where the two differ.
template <class T>
void Vst3Plugin::processBlock(const Transport& transport, const ProcessEvent* events, size_t count, const T* const* in,
                              T* const* out, uint32_t frames, const T* const* sidechain) {
  midiOutCount = 0;
  // A block longer than `maxFrames` would overrun buffers sized at activation, so it yields
  // silence. Entries waiting in `toAudio` stay there for the next block that runs.
  if (frames == 0 || !active || frames > maxFrames) {
    if (out) {
      fill(out[0], frames, T(0));
      fill(out[1], frames, T(0));
    }
    return;
  }
  inputChanges.clearQueue();
  outputChanges.clearQueue();
  inputEvents.clear();
  outputEvents.clear();
  // Must come after the clearing, which would wipe these points, and before the host's events, so
  // that those see the drained values as the previous point.
  drainToAudio();
  const double tempo = transport.tempo > 0 ? transport.tempo : 120.0;
  for (size_t k = 0; k < count; ++k) {
    const ProcessEvent& event = events[k];
    // An event past the end lands on the last frame: 600 in a block of 512 becomes 511.
    const int32_t frame = int32_t(std::min(event.frame, frames - 1));
    if (event.kind == kEventMidi) {
      // Moves the block's beat position on to the event's frame: frame 240 at 120 bpm and 48000 Hz
      // adds 0.01 beat.
      translateMidi(event.data, frame, transport.beats + frame * tempo / (60.0 * sampleRate));
    } else if (event.kind == kEventParameter) {
      const double v = unitValue(event.value);
      addParamPoint(event.data, frame, v);
      pushToMain(event.data, v, 3);
    }
  }
  const uint32_t numerator = transport.numerator ? transport.numerator : 4;
  const uint32_t denominator = transport.denominator ? transport.denominator : 4;
  context.state = ProcessContext::kProjectTimeMusicValid | ProcessContext::kTempoValid |
                  ProcessContext::kBarPositionValid | ProcessContext::kTimeSigValid | ProcessContext::kContTimeValid;
  if (transport.flags & 1) context.state |= ProcessContext::kPlaying;
  if (transport.flags & 2) context.state |= ProcessContext::kRecording;
  if (transport.flags & 4) context.state |= ProcessContext::kCycleActive;
  context.sampleRate = sampleRate;
  context.tempo = tempo;
  context.timeSigNumerator = int32_t(numerator);
  context.timeSigDenominator = int32_t(denominator);
  context.projectTimeMusic = transport.beats;
  // Bar length in quarter notes: 6/8 gives 3, so beat 7.5 lies in the bar that starts at 6.
  const double barLength = 4.0 * numerator / denominator;
  context.barPositionMusic = std::floor(transport.beats / barLength) * barLength;
  context.continousTimeSamples = int64_t(transport.samplePos);
  // Derived from the musical position at the current tempo, so it follows the beats and not
  // `samplePos`: beat 8 at 120 bpm and 48000 Hz gives 192000.
  context.projectTimeSamples = std::llround(transport.beats * 60.0 / tempo * sampleRate);

  const bool wide = usesDouble;
  for (int32_t b = 0; b < int32_t(processData.inputs.size()); ++b) {
    const AudioBusBuffers& bus = processData.inputs[size_t(b)];
    processData.inputs[size_t(b)].silenceFlags = 0;
    // Any other input bus, or a sidechain that is inactive or passed as null, has no source and is
    // cleared, so the plug-in never reads an earlier block's samples there.
    const T* const* source = b == mainInputBus                         ? in
                             : b == sidechainBus && sidechainActive ? sidechain
                                                                    : nullptr;
    if (!source) {
      zeroBus(bus, wide, 0, frames);
      continue;
    }
    // The host supplies a stereo pair, so wider buses get silence from the third channel on.
    zeroBus(bus, wide, 2, frames);
    // A mono bus takes the average of both sides: 0.8 and 0.4 give 0.6.
    if (bus.numChannels == 1) {
      for (uint32_t n = 0; n < frames; ++n) {
        const T mono = (source[0][n] + source[1][n]) * T(0.5);
        if (wide) {
          bus.channelBuffers64[0][n] = double(mono);
        } else {
          bus.channelBuffers32[0][n] = float(mono);
        }
      }
    } else {
      for (int32_t c = 0; c < std::min(bus.numChannels, 2); ++c) toBus(bus, wide, c, source[c], frames);
    }
  }
  for (auto& bus : processData.outputs) bus.silenceFlags = 0;
  // Cleared before the call so that channels the plug-in leaves unwritten come out silent instead
  // of repeating old samples.
  if (mainOutputBus >= 0 && !processData.outputs.empty()) zeroBus(processData.outputs[0], wide, 0, frames);
  processData.data.numSamples = int32_t(frames);
  // An exception becomes an error result, which takes the silent branch below like any other
  // failure.
  const tresult result = caught([&] { return pair->processor->process(processData.data); },
                                [] { return kInternalError; });
  if (result == kResultOk) {
    // Without a main output bus the host's input passes through. The copy is skipped when the host
    // processes in place.
    if (mainOutputBus < 0) {
      for (int c = 0; c < 2; ++c) {
        if (out[c] && in[c] && out[c] != in[c]) std::copy(in[c], in[c] + frames, out[c]);
      }
    } else if (processData.outputs[0].numChannels >= 1) {
      const AudioBusBuffers& bus = processData.outputs[0];
      fromBus(bus, wide, 0, out[0], frames);
      // A mono output is played on both sides.
      fromBus(bus, wide, bus.numChannels >= 2 ? 1 : 0, out[1], frames);
    } else {
      fill(out[0], frames, T(0));
      fill(out[1], frames, T(0));
    }
    collectOutputEvents(frames);
  } else {
    fill(out[0], frames, T(0));
    fill(out[1], frames, T(0));
  }
  collectOutputParams();
}

// Unpacks a short MIDI message: status in the low byte, then data 1 and data 2. 0x643C90 is a
// note-on, channel 0, key 60, velocity 100. Notes and poly pressure go to the event list;
// controllers, channel pressure and pitch bend become points of the parameter mapped to them.
void Vst3Plugin::translateMidi(uint32_t message, int32_t frame, double ppq) {
  const uint32_t status = message & 0xFF;
  const int16_t channel = int16_t(status & 0x0F);
  const uint32_t data1 = (message >> 8) & 0x7F;
  const uint32_t data2 = (message >> 16) & 0x7F;
  Event event{};
  event.busIndex = 0;
  event.sampleOffset = frame;
  event.ppqPosition = ppq;
  event.flags = offline ? 0 : kIsLive;
  int64_t mapped = -1;
  double value = 0;
  switch (status & 0xF0) {
    case 0x90:
      if (data2 > 0) {
        event.type = kNoteOnEvent;
        event.noteOn = {channel, int16_t(data1), 0.0f, float(data2) / 127.0f, 0, -1};
        break;
      }
      // A note-on with velocity 0 means note-off in MIDI, so it falls through with a release
      // velocity of 0.
      [[fallthrough]];
    case 0x80:
      event.type = kNoteOffEvent;
      event.noteOff = {channel, int16_t(data1), float(data2) / 127.0f, -1, 0.0f};
      break;
    case 0xA0:
      event.type = kPolyPressureEvent;
      event.polyPressure = {channel, int16_t(data1), float(data2) / 127.0f, -1};
      break;
    case 0xB0:
      mapped = midiMapping[size_t(channel)][data1].load(std::memory_order_relaxed);
      value = data2 / 127.0;
      break;
    case 0xD0:
      mapped = midiMapping[size_t(channel)][128].load(std::memory_order_relaxed);
      value = data1 / 127.0;
      break;
    case 0xE0:
      mapped = midiMapping[size_t(channel)][129].load(std::memory_order_relaxed);
      // Data 2 holds the upper seven of 14 bits. The centre position, 64 and 0, is 8192 / 16383,
      // just above 0.5.
      value = double(data2 << 7 | data1) / 16383.0;
      break;
    default:
      // Program changes and system messages are dropped.
      return;
  }
  const uint32_t kind = status & 0xF0;
  if (kind == 0x80 || kind == 0x90 || kind == 0xA0) {
    if (hasEventInput) inputEvents.addEvent(event);
    return;
  }
  if (mapped < 0) return;
  addParamPoint(uint32_t(mapped), frame, value);
  // Reports the change to the main thread as well, since the point above goes to the processor
  // only.
  pushToMain(uint32_t(mapped), value, 3);
}

void Vst3Plugin::addParamPoint(uint32_t id, int32_t frame, double value) {
  int32_t index = 0;
  IParamValueQueue* queue = inputChanges.addParameterData(id, index);
  if (!queue) return;
  int32_t prevFrame = -1;
  double prev = value;
  const int32_t points = queue->getPointCount();
  if (points > 0) {
    queue->getPoint(points - 1, prevFrame, prev);
  } else if (!valueCache.find(id, prev)) {
    prev = value;
  }
  // Frame 0 has no frame before it to hold, and a point already at `frame - 1` must not be
  // doubled. With no point yet, `prevFrame` is -1, so even frame 1 gets its holding point at 0.
  if (frame > 0 && prevFrame < frame - 1 && (prev != value || std::isnan(prev) || std::isnan(value))) {
    queue->addPoint(frame - 1, prev, index);
  }
  queue->addPoint(frame, value, index);
  valueCache.store(id, value);
}

void Vst3Plugin::drainToAudio() {
  ParamQueueEntry entry;
  while (toAudio.pop(entry)) {
    if (entry.kind == 0) {
      addParamPoint(entry.id, 0, entry.value);
    } else {
      // The other kinds only correct the cache, so the next step starts from the right value
      // without sending the plug-in a point.
      valueCache.store(entry.id, entry.value);
    }
  }
}

void Vst3Plugin::collectOutputEvents(uint32_t frames) {
  if (!hasEventOutput) return;
  const int32_t count = outputEvents.getEventCount();
  for (int32_t k = 0; k < count && midiOutCount < midiOut.size(); ++k) {
    Event e{};
    if (outputEvents.getEvent(k, e) != kResultOk) break;
    const uint32_t frame = uint32_t(std::clamp<int64_t>(e.sampleOffset, 0, int64_t(frames) - 1));
    uint32_t message = 0;
    // Out-of-range channels and pitches are refused, not masked: channel 16 would otherwise spill
    // into the status bits.
    auto note = [&](uint32_t status, int16_t channel, int16_t pitch, uint32_t level) {
      if (channel < 0 || channel > 15 || pitch < 0 || pitch > 127) return false;
      message = (status | uint32_t(channel)) | uint32_t(pitch) << 8 | level << 16;
      return true;
    };
    bool kept = false;
    switch (e.type) {
      case kNoteOnEvent:
        // At least 1, because a quiet note rounded down to velocity 0 would read as a note-off.
        kept = note(0x90, e.noteOn.channel, e.noteOn.pitch, std::max(1u, midiLevel(e.noteOn.velocity)));
        break;
      case kNoteOffEvent:
        kept = note(0x80, e.noteOff.channel, e.noteOff.pitch, midiLevel(e.noteOff.velocity));
        break;
      case kPolyPressureEvent:
        kept = note(0xA0, e.polyPressure.channel, e.polyPressure.pitch, midiLevel(e.polyPressure.pressure));
        break;
      case kLegacyMIDICCOutEvent: {
        const LegacyMIDICCOutEvent& cc = e.midiCCOut;
        if (cc.channel < 0 || cc.channel > 15) break;
        const uint32_t channel = uint32_t(cc.channel);
        // The cast to uint8_t comes first so that a negative value cannot sign-extend over the
        // other bytes of the message.
        const uint32_t v = uint32_t(uint8_t(cc.value)) & 0x7F, v2 = uint32_t(uint8_t(cc.value2)) & 0x7F;
        if (cc.controlNumber <= 127) {
          message = (0xB0 | channel) | uint32_t(cc.controlNumber) << 8 | v << 16;
          kept = true;
        } else if (cc.controlNumber == kAfterTouch) {
          message = (0xD0 | channel) | v << 8;
          kept = true;
        } else if (cc.controlNumber == kPitchBend) {
          // `value` carries the low seven bits of the bend and `value2` the high seven, matching
          // MIDI byte order.
          message = (0xE0 | channel) | v << 8 | v2 << 16;
          kept = true;
        }
        break;
      }
      default:
        break;
    }
    if (kept) midiOut[midiOutCount++] = {frame, message};
  }
}

void Vst3Plugin::collectOutputParams() {
  const int32_t count = outputChanges.getParameterCount();
  for (int32_t k = 0; k < count; ++k) {
    IParamValueQueue* queue = outputChanges.getParameterData(k);
    if (!queue) continue;
    const int32_t points = queue->getPointCount();
    int32_t offset = 0;
    double value = 0;
    // Just the last point counts: it is the value the parameter holds when the block ends.
    if (points < 1 || queue->getPoint(points - 1, offset, value) != kResultOk) continue;
    const double v = unitValue(value);
    const uint32_t id = queue->getParameterId();
    // Keeps the cache in step with the plug-in's own change, so the next host step is held from
    // this value.
    valueCache.store(id, v);
    pushToMain(id, v, 2);
  }
}

// An insertion sort by frame, done in place so nothing is allocated. Events on the same frame keep
// their order, because only strictly later ones move. Whatever exceeds `capacity` is discarded
// with the reset of the count.
size_t Vst3Plugin::takeOutputEvents(MidiOutEvent* out, size_t capacity) {
  for (size_t k = 1; k < midiOutCount; ++k) {
    const MidiOutEvent moving = midiOut[k];
    size_t j = k;
    while (j > 0 && midiOut[j - 1].frame > moving.frame) {
      midiOut[j] = midiOut[j - 1];
      --j;
    }
    midiOut[j] = moving;
  }
  const size_t copied = std::min(midiOutCount, capacity);
  std::copy(midiOut.begin(), midiOut.begin() + ptrdiff_t(copied), out);
  midiOutCount = 0;
  return copied;
}

// Pushes queued parameter values into the plug-in by running a short silent block and discarding
// its audio. It uses the same queues and buffers as the normal process calls, so it must not
// overlap one.
void Vst3Plugin::settleState() {
  if (!active || maxFrames == 0) return;
  const uint32_t frames = std::min<uint32_t>(maxFrames, 64);
  float zeros[64] = {}, left[64], right[64];
  const float* in[2] = {zeros, zeros};
  float* out[2] = {left, right};
  Transport transport;
  transport.tempo = 120;
  processBlock<float>(transport, nullptr, 0, in, out, frames, nullptr);
}

void Vst3Plugin::pushToMain(uint32_t id, double value, uint8_t kind) {
  // A callback is requested just for an entry that was queued; a dropped one leaves nothing new to
  // read.
  if (toMain.push({id, value, kind})) requestCallbackOnce();
}

}  // namespace zent::host::vst3
