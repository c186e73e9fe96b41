// The offline mix engine: a Graph copy built into a runnable mix and
// processed block by block, in float or double samples (MixEngine<float>
// for 32-bit graphs, MixEngine<double> otherwise; every step is the same).
//
// build copies the Graph, prepares its automation lanes, sizes every buffer
// for one block size, builds each track's runtime and the master chain and
// wires each track to the buffers it reads and writes. All allocation
// happens there. process renders one block at any timeline position: it
// clears the buses and the main mix, runs every track in graph order
// (rendering leak sources ahead of the tracks they leak into), lets the
// print track replace the main mix, runs the master chain and hands the
// main mix out as doubles. Buses are plain accumulators, so a track hears
// on its inputs what earlier tracks of the same block wrote there.
//
// A bed of N lanes lives on N/2 consecutive buses from its first bus: lane
// 2k is busLeft[first + k], lane 2k + 1 busRight[first + k].
//
// Threads: one thread builds and processes an engine; process neither
// allocates, locks nor resizes anything. The sources must outlive the
// engine.
//
// Failure sentences of build (false; the engine is then only destroyed):
//   "inserts for every track, or none"
//   "a block of no frames"
//   "a clip names a source that is not loaded"
//   "track " i " has an empty insert"
//   "not enough memory for the mix engine"
//   the sentences of buildInsertChains and buildMasterChain
// Every other index of the Graph (buses, tracks) must be valid, as the graph
// reader guarantees; a send with routes has bus -1 and no plain bus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/mix/insert_chains.h"
#include "engine/mix/master_chain.h"
#include "engine/mix/track_io.h"
#include "engine/mix/track_runtime.h"
#include "engine/stream/processor.h"
#include "engine/stream/source.h"

namespace zent::engine {

using TrackProcessors = std::vector<std::vector<live::Processor*>>;

// The arrays one track's TrackIo points into, and the TrackIo.
template <typename T>
struct TrackWiring {
  std::vector<T*> inputLeft, inputRight;
  std::vector<T*> leakFeeds;
  std::vector<T*> insertKeyLeft, insertKeyRight;
  std::vector<T*> keyMixLeft, keyMixRight;
  std::vector<T*> sendLeft, sendRight;
  std::vector<T*> surroundLeft, surroundRight;
  std::vector<std::vector<T*>> routedSendLeft, routedSendRight;
  std::vector<T* const*> routedSendLeftHeads, routedSendRightHeads;
  std::vector<live::Processor*> processors;
  std::vector<int64_t> clipSpans;
  TrackIo<T> io;
};

template <typename T>
class MixEngine {
 public:
  Graph graph;
  const std::vector<Source>* sources = nullptr;
  std::vector<Source> ownedSources;  // sources a caller moves in to live as long as the engine
  MixScratch<T> scratch;
  MixBuffer<T> mainLeft, mainRight;
  std::vector<MixBuffer<T>> busLeft, busRight;
  std::vector<TrackRuntime<T>> runtimes;
  MasterChain master;
  std::vector<TrackBuffers<T>> preRendered;
  std::vector<uint8_t> rendered;
  std::vector<TrackBuffers<T>> keyTaps;
  std::vector<TrackWiring<T>> wiring;

  bool build(const Graph& source, const std::vector<Source>& loaded, int32_t block, std::string& error,
             const TrackProcessors* processors = nullptr, const ExternalTable* external = nullptr);

  // Renders frames (at most the block size) from timeline frame `start`;
  // writes the main mix to left and right when given (both or neither).
  void process(int64_t start, int32_t frames, double* left, double* right);

 private:
  // process's body, compiled into both forms of runWide.
  void processBlock(int64_t start, int32_t frames, double* left, double* right);
  // Asks for the records track i's processing reads first.
  void prefetchTrack(size_t i) const;
  bool buildAll(const Graph& source, const std::vector<Source>& loaded, int32_t block, std::string& error,
                const TrackProcessors* processors, const ExternalTable* external);
  bool wireTrack(size_t i, int32_t block, const TrackProcessors* processors, std::string& error);
};

// Appends the buses of a bed (first bus >= 0 and at least 2 lanes) and then
// of each route to the pointer lists.
template <typename T>
void collectBusPointers(MixEngine<T>& engine, int32_t first, int32_t lanes, const std::vector<Route>& routes,
                        std::vector<T*>& left, std::vector<T*>& right);

}  // namespace zent::engine
