/*
 * Builds the processors for a graph's output stages and runs the mix through them in place. A
 * successful build comes first, since it sizes the four working buffers and restarts the chunk
 * phase. The run copies each chunk into the input pair, lets each processor fill the output pair,
 * feeds that back as the next input, and writes the last result over the mix.
 */
#include "engine/mix/master_chain.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "engine/mix/make_processor.h"

namespace zent::engine {

bool buildMasterChain(MasterChain& chain, const Graph& graph, int32_t block, std::string& error) {
  while (!chain.processors.empty()) chain.processors.pop_back();
  chain.phase = 0;
  try {
    for (const Stage& stage : graph.outputStages) {
      chain.processors.push_back(makeProcessor(stage, block, static_cast<double>(graph.rate), error));
      if (!chain.processors.back()) return false;
    }
    // A negative block gives empty buffers, so the run finds no room and returns at once.
    const size_t size = static_cast<size_t>(std::max(block, 0));
    chain.inLeft.assign(size, 0.0);
    chain.inRight.assign(size, 0.0);
    chain.outLeft.assign(size, 0.0);
    chain.outRight.assign(size, 0.0);
  } catch (const std::bad_alloc&) {
    error = "not enough memory for the output stages";
    return false;
  } catch (const std::length_error&) {
    error = "not enough memory for the output stages";
    return false;
  }
  return true;
}

template <typename T>
void runMasterChain(MasterChain& chain, T* left, T* right, int32_t n) {
  if (n <= 0) return;
  const int32_t room = static_cast<int32_t>(chain.inLeft.size());
  double* inL = chain.inLeft.data();
  double* inR = chain.inRight.data();
  double* outL = chain.outLeft.data();
  double* outR = chain.outRight.data();
  const double* const inputs[2] = {inL, inR};
  double* const outputs[2] = {outL, outR};
  const dsp::InputBus bus{inputs, 2};
  int32_t pos = 0;
  while (pos < n) {
    // A chunk ends at the next 128-frame boundary, the end of the input or the end of the buffers,
    // whichever is nearest. From phase 100 with 300 frames and room for 512, the chunks are 28,
    // 128, 128 and 16, leaving phase 16 for the next call.
    const int32_t c = std::min({128 - chain.phase, n - pos, room});
    if (c <= 0) return;  // an unbuilt chain leaves the mix as it is
    for (int32_t i = 0; i < c; ++i) {
      inL[i] = static_cast<double>(left[pos + i]);
      inR[i] = static_cast<double>(right[pos + i]);
    }
    for (const std::unique_ptr<dsp::Processor>& processor : chain.processors) {
      processor->process(&bus, 1, outputs, 2, c);
      for (int32_t i = 0; i < c; ++i) {
        // Copied back rather than swapped, because the bus and output pointers stay fixed for the
        // whole run.
        inL[i] = static_cast<double>(static_cast<T>(outL[i]));
        inR[i] = static_cast<double>(static_cast<T>(outR[i]));
      }
    }
    for (int32_t i = 0; i < c; ++i) {
      left[pos + i] = static_cast<T>(inL[i]);
      right[pos + i] = static_cast<T>(inR[i]);
    }
    chain.phase = (chain.phase + c) % 128;
    pos += c;
  }
}

template void runMasterChain<float>(MasterChain&, float*, float*, int32_t);
template void runMasterChain<double>(MasterChain&, double*, double*, int32_t);

}  // namespace zent::engine
