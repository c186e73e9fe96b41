// The block loop of the processor benchmarks: 48 kHz stereo noise in
// 128-frame blocks, meters read after every block. Reports time per stereo
// frame (time_per_frame) and per sample and channel (time_per_sample_ch).
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/processors/processor.h"

namespace zent::dsp::bench {

constexpr int kBlock = 128;
constexpr double kRate = 48000.0;

struct Setting {
  const char* name;
  double value;
};

// Sets each named parameter; unknown names are ignored.
void applySettings(Processor& p, const std::vector<Setting>& settings);

// The registered processor of that key with the settings, prepared for
// 128-frame blocks at 48 kHz; null (and the benchmark skipped) when the key is
// not in this engine. rate: another sample rate (the blocks stay 128 frames).
std::unique_ptr<Processor> makePrepared(benchmark::State& state, const std::string& key,
                                        const std::vector<Setting>& settings, double rate = kRate);

// Registers a benchmark under label that runs the processor of that key
// with the settings, prepared at rate, with one input bus (or two: signal
// and key).
void registerCase(const std::string& label, const std::string& key, const std::vector<Setting>& settings,
                  double rate = kRate, int inputBuses = 1);

// Runs the prepared processor block by block. inputBuses is 1 (the signal) or
// 2 (signal and key, or the shell's wrapped output); beforeBlock, when set,
// runs before each block with the block's number (for automation).
void runBlocks(benchmark::State& state, Processor& p, int inputBuses = 1,
               const std::function<void(Processor&, long)>& beforeBlock = {});

// The signal of one bus: its channel count (up to 12; as many outputs) and
// whether it is digital silence or given samples instead of noise. time_per_sample_ch then
// counts every channel.
struct Feed {
  int channels = 2;
  bool silent = false;
  // When set, every channel plays these samples (whole blocks of them,
  // looped) instead of noise.
  const std::vector<double>* samples = nullptr;
  // When set (and samples is not), channel c plays channelSamples[c mod
  // their count], whole blocks of the shortest, looped.
  const std::vector<std::vector<double>>* channelSamples = nullptr;
};
void runBlocks(benchmark::State& state, Processor& p, const Feed& feed,
               const std::function<void(Processor&, long)>& beforeBlock = {});

}  // namespace zent::dsp::bench
