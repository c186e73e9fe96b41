/*
 * Test doubles that log what the engine hands them, and a rig that drives the insert pass with
 * them. The rig cuts a signal into stretches, puts each in the first two scratch buffers, runs the
 * pass in place and gathers what it leaves there. The logs grow across calls until a test clears
 * them.
 */
#include "tests/engine/mix/inserts/probes.h"

#include <algorithm>
#include <span>

namespace zent::engine::test {

Probe::Probe(double scaleBy, double addTo, int32_t latency)
    : dsp::Processor(std::span<const dsp::ParameterSpec>()), scale(scaleBy), add(addTo), latencyFrames(latency) {}

// Every call is logged with the number of process calls before it, which shows when a change
// arrived. Just indices 0 to 3 are stored; others, such as 42, appear in the log alone.
void Probe::setParameter(int index, double value) {
  sets.push_back({index, value});
  callsAtSet.push_back(calls.size());
  if (index >= 0 && index < 4) params[index] = value;
}

void Probe::process(const dsp::InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
                    int frames) {
  calls.push_back(frames);
  inputChannels.push_back(inputs[0].channelCount);
  const int32_t keyCount = inputCount > 1 ? inputs[1].channelCount : 0;
  keyChannels.push_back(keyCount);
  for (int i = 0; i < frames && keyCount == 2; ++i) {
    keyLeft.push_back(inputs[1].channels[0][i]);
    keyRight.push_back(inputs[1].channels[1][i]);
  }
  for (int c = 0; c < outputChannels; ++c) {
    // Outputs beyond the input's width repeat its last channel, so a mono input feeds both sides.
    const double* in = inputs[0].channels[std::min(c, inputs[0].channelCount - 1)];
    for (int i = 0; i < frames; ++i) outputs[c][i] = in[i] * scale + add + params[0];
  }
}

void MidiProbe::process(const double* const* inputs, double* const* outputs, int32_t frames) {
  calls.push_back(frames);
  for (int c = 0; c < 2; ++c) {
    // In-place calls skip the copy, since std::copy must not write to the start of its own source.
    if (inputs[c] != outputs[c]) std::copy(inputs[c], inputs[c] + frames, outputs[c]);
  }
  // The same events are offered again after each call, with frames relative to that call.
  out = emit;
}

int32_t MidiProbe::takeMidiOut(const live::MidiOutEvent** events) {
  *events = out.data();
  const int32_t n = static_cast<int32_t>(out.size());
  return n;
}

bool MidiProbe::addMidi(uint32_t message, int32_t frame) {
  received.push_back({frame, message});
  return true;
}

template <typename T>
std::pair<std::vector<T>, std::vector<T>> Rig<T>::run(const std::vector<T>& left, const std::vector<T>& right,
                                                      int32_t width, const std::vector<int32_t>& stretches,
                                                      int64_t from, bool playing, int32_t* widthOut) {
  std::vector<T> outL, outR;
  size_t at = 0;
  for (size_t k = 0; at < left.size(); ++k) {
    // The lengths repeat in turn and the last is cut short: {200, 312} over 600 samples gives 200,
    // 312 and 88. They must be positive, or the loop would not advance.
    const int32_t n = std::min<int32_t>(stretches[k % stretches.size()], static_cast<int32_t>(left.size() - at));
    std::copy(left.begin() + at, left.begin() + at + n, scratch.t(0));
    std::copy(right.begin() + at, right.begin() + at + n, scratch.t(1));
    // A stopped transport stays at the starting frame for every stretch.
    const int32_t w = runInsertPass<T>(rt, 0, io, 0, width, n, scratch, playing ? from + static_cast<int64_t>(at) : from, playing, nullptr);
    if (widthOut != nullptr) *widthOut = w;
    outL.insert(outL.end(), scratch.t(0), scratch.t(0) + n);
    outR.insert(outR.end(), scratch.t(1), scratch.t(1) + n);
    at += n;
  }
  return {outL, outR};
}

template struct Rig<float>;
template struct Rig<double>;

}  // namespace zent::engine::test
