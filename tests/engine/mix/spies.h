// Test processors that record how the engine calls them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/processors/processor.h"
#include "engine/stream/processor.h"
#include "engine/stream/processor_tempo.h"

namespace zent::engine::test {

// A live processor that records its set-up calls.
class SpyLive : public live::Processor {
 public:
  explicit SpyLive(int32_t latencyFrames = 0) : latencyFrames_(latencyFrames) {}

  void prepare(int32_t maxFrames, int32_t channelCount, double sampleRate) override {
    block = maxFrames;
    channels = channelCount;
    rate = sampleRate;
  }
  void process(const double* const*, double* const*, int32_t) override {}
  // Calls are appended, not overwritten, so a test can tell a metre sent once from one sent twice
  // or not at all.
  void setMeter(int32_t numerator, int32_t denominator, double bpm) override {
    meters.push_back({numerator, denominator, bpm});
  }
  // Copies the whole table of kTempoMapPoints entries whatever the count, so that tests can look
  // at the entries past it. The caller must hand over an array of that full length; a shorter one
  // would be read past its end.
  void setTempoMap(const TempoMapPoint* points, int32_t count) override {
    map.assign(points, points + kTempoMapPoints);
    mapCount = count;
  }
  int32_t latency() const override { return latencyFrames_; }

  struct Meter {
    int32_t num, den;
    double bpm;
  };
  int32_t block = 0, channels = 0;
  double rate = 0.0;
  std::vector<Meter> meters;
  std::vector<TempoMapPoint> map;
  int32_t mapCount = 0;

 private:
  int32_t latencyFrames_;
};

// An effect processor that records its chunk sizes and scales its input.
class SpyEffect : public dsp::Processor {
 public:
  // The gain is fixed here and is not a parameter: the base class gets an empty list of them.
  explicit SpyEffect(double gain = 1.0) : dsp::Processor(std::span<const dsp::ParameterSpec>()), gain_(gain) {}
  void prepare(int, double) override {}
  // Expects two channels on the first input and on the output. The push_back allocates when the
  // vector is full, so a test that counts allocations must reserve room in it first.
  void process(const dsp::InputBus* inputs, int, double* const* outputs, int, int frames) override {
    chunks.push_back(frames);
    for (int c = 0; c < 2; ++c) {
      for (int i = 0; i < frames; ++i) outputs[c][i] = inputs[0].channels[c][i] * gain_;
    }
  }
  int latency() const override { return 0; }

  std::vector<int> chunks;

 private:
  double gain_;
};

}  // namespace zent::engine::test
