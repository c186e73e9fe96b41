// Running processors in tests: made by key through the registry, fed whole
// signals in blocks of a chosen size. Every process, setParameter,
// readMeters and latency call runs under CountAllocations, and the run fails
// the current test when one of them allocates.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/processors/processor.h"

namespace zent::test {

using Channels = std::vector<std::vector<double>>;

struct Param {
  std::string name;
  double value;
};

// A processor from the registry with the parameters set by name, prepared.
std::unique_ptr<dsp::Processor> makePrepared(const std::string& key, const std::vector<Param>& params,
                                             int maxFrames = 512, double rate = 48000.0);

// Sets a parameter by name without allocating; fails the test when the name
// is unknown or the call allocates.
void setParam(dsp::Processor& p, const std::string& name, double value);

struct Blocks {
  Channels out;
  std::vector<std::vector<double>> meters;  // every set read, in order
};

// Feeds the buses (each a set of equally long channels; an empty set is a
// bus without channels) through p in blocks of blockSize frames.
Blocks runBlocks(dsp::Processor& p, const std::vector<Channels>& buses, int frames, int blockSize,
              int outputChannels = 2);

std::vector<double> sine(double frequency, double amplitude, int frames, double rate = 48000.0);
std::vector<double> noise(unsigned seed, double amplitude, int frames);

// Prepares p for 4096 frames at 48 kHz while every allocation above 1000
// bytes fails; true when prepare let std::bad_alloc or std::length_error out.
bool prepareFailsForLackOfMemory(dsp::Processor& p);

// RMS of x[from, to).
double rms(const std::vector<double>& x, int from, int to);

// Magnitude of the frequency component of x[from, to) (a single-bin DFT).
double toneMagnitude(const std::vector<double>& x, double frequency, int from, int to, double rate = 48000.0);

}  // namespace zent::test
