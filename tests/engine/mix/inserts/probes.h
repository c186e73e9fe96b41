// Test processors and a one-track rig for the insert pass.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/mix/insert_pass.h"
#include "engine/processors/processor.h"
#include "engine/stream/processor.h"

namespace zent::engine::test {

// out = in x scale + add + parameter 0; records calls, parameter sets and
// what its key bus carried.
class Probe : public dsp::Processor {
 public:
  explicit Probe(double scale = 1.0, double add = 0.0, int32_t latencyFrames = 0);
  void prepare(int, double) override {}
  void setParameter(int index, double value) override;
  void process(const dsp::InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override;
  int latency() const override { return latencyFrames; }

  double params[4] = {};
  std::vector<std::pair<int, double>> sets;
  std::vector<int> calls;                 // frames of each process call
  std::vector<size_t> callsAtSet;         // calls made before each set
  std::vector<int> keyChannels;           // the key bus's channel count per call
  std::vector<double> keyLeft, keyRight;  // key samples seen, in call order
  std::vector<int> inputChannels;

 private:
  double scale, add;
  int32_t latencyFrames;
};

// A live processor that passes its audio through, hands back the MIDI
// events it was told to, and records what it was given.
class MidiProbe : public live::Processor {
 public:
  void prepare(int32_t, int32_t, double) override {}
  void process(const double* const* inputs, double* const* outputs, int32_t frames) override;
  void setPosition(int64_t frame, bool playing) override { positions.push_back({frame, playing}); }
  int32_t takeMidiOut(const live::MidiOutEvent** events) override;
  bool addMidi(uint32_t message, int32_t frame) override;

  std::vector<live::MidiOutEvent> emit;  // handed back after every process
  std::vector<live::MidiOutEvent> received;
  std::vector<int32_t> calls;
  std::vector<std::pair<int64_t, bool>> positions;

 private:
  std::vector<live::MidiOutEvent> out;
};

// One track's runtime, wiring and work areas, for runInsertPass.
template <typename T>
struct Rig {
  TrackRuntime<T> rt;
  TrackIo<T> io;
  MixScratch<T> scratch;

  Rig() {
    sizeMixBuffers(scratch, 512);
    io.runtime = &rt;
  }
  // Adds a built-in slot that plays `probe` (owned by the slot).
  Probe& addSlot(double scale = 1.0, double add = 0.0) {
    InsertSlot slot;
    slot.processor = std::make_unique<Probe>(scale, add);
    Probe& p = static_cast<Probe&>(*slot.processor);
    rt.slots.push_back(std::move(slot));
    return p;
  }
  // Runs side 0 over `input` (left, right) in stretches of the given sizes
  // from timeline frame `from`; returns the left and right outputs.
  std::pair<std::vector<T>, std::vector<T>> run(const std::vector<T>& left, const std::vector<T>& right, int32_t width,
                                                const std::vector<int32_t>& stretches, int64_t from,
                                                bool playing = true, int32_t* widthOut = nullptr);
};

extern template struct Rig<float>;
extern template struct Rig<double>;

}  // namespace zent::engine::test
