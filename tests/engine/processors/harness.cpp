/*
 * Creates processors by key, drives them over whole signals block by block, and supplies the
 * signals and measurements that tests compare. makePrepared sets the parameters through setParam
 * before it calls prepare; runBlocks then takes the prepared processor and gathers its output and
 * meter sets. Allocation counting is scoped tightly around the calls on the processor, so the
 * harness may use vectors freely outside those scopes. The signal and measuring functions keep no
 * state between calls.
 */
#include "tests/engine/processors/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <new>
#include <numbers>
#include <random>
#include <stdexcept>

#include "engine/registry/registry.h"
#include "tests/support/allocation_counter.h"

namespace zent::test {

std::unique_ptr<dsp::Processor> makePrepared(const std::string& key, const std::vector<Param>& params,
                                             int maxFrames, double rate) {
  auto p = dsp::createProcessor(key.data(), key.size());
  if (!p) {
    // A fatal assertion cannot be used in a function that returns a value, so an unknown key
    // records a failure and hands back null.
    ADD_FAILURE() << key << " is not in this engine";
    return p;
  }
  for (const Param& param : params) setParam(*p, param.name, param.value);
  p->prepare(maxFrames, rate);
  return p;
}

bool prepareFailsForLackOfMemory(dsp::Processor& p) {
  FailLargeAllocations fail(1000);
  try {
    p.prepare(4096, 48000);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::length_error&) {
    return true;
  }
  return false;
}

void setParam(dsp::Processor& p, const std::string& name, double value) {
  const int index = p.parameterIndex(name.data(), name.size());
  // On an unknown name this returns at once, so setParameter never sees a negative index. The
  // lookup comes before the counter and may allocate.
  ASSERT_GE(index, 0) << "no parameter " << name;
  CountAllocations count;
  p.setParameter(index, value);
  EXPECT_EQ(count.count(), 0) << "setParameter allocated";
}

Blocks runBlocks(dsp::Processor& p, const std::vector<Channels>& buses, int frames, int blockSize,
              int outputChannels) {
  Blocks run;
  run.out.assign(static_cast<size_t>(outputChannels), std::vector<double>(static_cast<size_t>(frames), 0.0));
  std::vector<std::vector<const double*>> pointers(buses.size());
  std::vector<dsp::InputBus> inputs(buses.size());
  std::vector<double*> outputs(static_cast<size_t>(outputChannels));
  double meters[32];
  std::vector<std::vector<double>> pending;
  pending.reserve(64);
  long allocations = 0;

  for (int start = 0; start < frames; start += blockSize) {
    // The last block may be shorter: 6000 frames in blocks of 512 end with one of 368.
    const int n = std::min(blockSize, frames - start);
    for (size_t b = 0; b < buses.size(); ++b) {
      pointers[b].clear();
      for (const auto& channel : buses[b]) pointers[b].push_back(channel.data() + start);
      inputs[b].channels = pointers[b].empty() ? nullptr : pointers[b].data();
      inputs[b].channelCount = static_cast<int32_t>(pointers[b].size());
    }
    for (size_t c = 0; c < outputs.size(); ++c) outputs[c] = run.out[c].data() + start;

    int got[8] = {};
    int sets = 0;
    // Meter sets are held on the stack while the counter runs, because growing run.meters there
    // would count as an allocation by the processor. They move to the vectors after the scope
    // closes.
    double copies[8][32];
    {
      CountAllocations count;
      p.process(inputs.data(), static_cast<int>(inputs.size()), outputs.data(), outputChannels, n);
      (void)p.latency();
      while (sets < 8) {
        const int m = p.readMeters(meters, 32);
        if (m <= 0) break;
        std::copy_n(meters, m, copies[sets]);
        got[sets++] = m;
      }
      allocations += count.count();
    }
    for (int s = 0; s < sets; ++s) run.meters.emplace_back(copies[s], copies[s] + got[s]);
  }
  EXPECT_EQ(allocations, 0) << "the process path allocated";
  return run;
}

std::vector<double> sine(double frequency, double amplitude, int frames, double rate) {
  std::vector<double> x(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    x[static_cast<size_t>(i)] = amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / rate);
  }
  return x;
}

std::vector<double> noise(unsigned seed, double amplitude, int frames) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-amplitude, amplitude);
  std::vector<double> x(static_cast<size_t>(frames));
  for (double& v : x) v = dist(gen);
  return x;
}

double rms(const std::vector<double>& x, int from, int to) {
  double sum = 0.0;
  for (int i = from; i < to; ++i) sum += x[static_cast<size_t>(i)] * x[static_cast<size_t>(i)];
  // An empty range gives 0 instead of a division by zero.
  return std::sqrt(sum / std::max(1, to - from));
}

double toneMagnitude(const std::vector<double>& x, double frequency, int from, int to, double rate) {
  std::complex<double> sum = 0.0;
  for (int i = from; i < to; ++i) {
    sum += x[static_cast<size_t>(i)] * std::polar(1.0, -2.0 * std::numbers::pi * frequency * i / rate);
  }
  // A sine of amplitude A over N samples in whole cycles sums to A * N / 2, so the factor 2 / N
  // gives A back. The range must not be empty.
  return 2.0 * std::abs(sum) / (to - from);
}

}  // namespace zent::test
