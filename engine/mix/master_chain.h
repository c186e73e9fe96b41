// The output stages: one processor per stage of the graph's outputStages,
// run in order over the main mix in double precision.
//
// runMasterChain cuts whatever it is given into chunks that never cross a
// multiple of 128 frames of the stream processed since the chain was built,
// so each processor call covers at most 128 frames. In the float engine each
// processor's output is rounded to float before the next stage reads it.
//
// Threads: built on the engine's build thread; run on the render thread or
// the live engine's device thread. runMasterChain allocates nothing and takes
// no lock; it handles at most the block size the chain was built for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/processors/processor.h"

namespace zent::engine {

struct MasterChain {
  std::vector<std::unique_ptr<dsp::Processor>> processors;  // graph order
  std::vector<double> inLeft, inRight;    // the signal handed to the next processor
  std::vector<double> outLeft, outRight;  // a processor's output
  int32_t phase = 0;                      // position in the current 128-frame cell
};

// Rebuilds the chain for the graph's outputStages at its rate. On failure
// the chain keeps the processors made so far. Failures: the sentences of
// makeProcessor, and "not enough memory for the output stages".
bool buildMasterChain(MasterChain& chain, const Graph& graph, int32_t block, std::string& error);

// Processes left and right (n frames, at most the built block) in place.
template <typename T>
void runMasterChain(MasterChain& chain, T* left, T* right, int32_t n);

}  // namespace zent::engine
