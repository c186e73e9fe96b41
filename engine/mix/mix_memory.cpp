#include "engine/mix/mix_memory.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/graph/graph_memory.h"
#include "engine/mix/insert_chains.h"
#include "engine/mix/make_processor.h"
#include "engine/mix/mix_engine.h"
#include "engine/mix/track_runtime.h"
#include "engine/registry/registry.h"

namespace zent::engine {
namespace {

constexpr size_t kPrintMidiRecords = 512;
constexpr size_t kMidiOutRecords = 1024;

double block(double bytes) { return heapBlockBytes(bytes); }

// A list of `count` elements of `size` bytes, one heap block.
double listOf(double count, double size) { return count > 0 ? block(count * size) : 0.0; }

// A buffer of the cache-line allocator.
double alignedOf(double count, double size) { return count > 0 ? block(count * size + 64.0) : 0.0; }

template <typename T>
double delayLineBytes(int64_t frames) {
  return 2.0 * listOf(static_cast<double>(std::max<int64_t>(frames, 0)), sizeof(T));
}

// A stage's processor prepared for blocks of `frames` at `rate`, its timed
// rows and followed parameters as the runtime resolves them.
double resolvedStageBytes(const Stage& stage, int32_t frames, double rate) {
  const double rows = static_cast<double>(stage.timed.frames.size());
  double bytes = kProcessorBytes + preparedStageBytes(stage, frames, rate) + listOf(rows, sizeof(int64_t)) +
                 listOf(rows, sizeof(int32_t)) + listOf(rows, sizeof(double)) +
                 listOf(static_cast<double>(stage.timed.names.size()) + 1.0, 64.0) +
                 listOf(static_cast<double>(stage.follow.size()), sizeof(FollowState));
  for (const FollowedParameter& f : stage.follow) {
    bytes += listOf(static_cast<double>(f.table.size()), sizeof(double)) +
             listOf(static_cast<double>(f.baseFrames.size()), sizeof(int64_t)) +
             listOf(static_cast<double>(f.baseValues.size()), sizeof(double)) +
             listOf(static_cast<double>(f.followerIndices.size()), sizeof(int32_t)) +
             listOf(static_cast<double>(f.depths.size()), sizeof(double));
  }
  return bytes;
}

// An oversampled insert: its filter stages, its high-rate buffers and the
// delay that pads it to its declared latency.
double oversamplerBytes(const Insert& insert, int32_t frames) {
  if (insert.oversample < 2) return 0.0;
  const int32_t padding = insert.oversample * std::max(insert.latency, 0);
  return block(sizeof(dsp::Oversampler)) +
         dsp::Oversampler::bytesFor(insert.oversample, std::max(frames, 128), padding);
}

double insertSlotBytes(const Insert& insert, int32_t frames, double rate) {
  const int32_t f = std::max(1, insert.oversample);
  const double stages = static_cast<double>(insert.chain.size());
  double bytes = oversamplerBytes(insert, frames) + 2.0 * listOf(std::max(insert.keyDelay, 0), sizeof(double)) +
                 listOf(static_cast<double>(insert.keyMix.size()), sizeof(KeyMixFeed)) +
                 listOf(stages, sizeof(std::unique_ptr<dsp::Processor>)) + listOf(stages, sizeof(TimedState)) +
                 listOf(stages, sizeof(std::vector<FollowState>)) + listOf(stages, 1.0);
  for (const KeyMixEntry& entry : insert.keyMix) bytes += 2.0 * listOf(std::max(entry.delay, 0), sizeof(double));
  if (!insert.outboard) {
    bytes += resolvedStageBytes(insert.stage, f * frames, f * rate);
    for (const Stage& stage : insert.chain) bytes += resolvedStageBytes(stage, f * frames, f * rate);
  }
  if (insert.hasShell) bytes += resolvedStageBytes(insert.shell, frames, rate);
  return bytes;
}

// Whether each processor named reports meters, asked once per name of an
// unprepared instance.
class MeterKinds {
 public:
  bool meters(const std::string& name) {
    const auto found = known_.find(name);
    if (found != known_.end()) return found->second;
    const std::unique_ptr<dsp::Processor> p = dsp::createProcessor(name.data(), name.size());
    return known_[name] = p != nullptr && p->hasMeters();
  }

  // The stages of the track that report meters, as the meter queue counts them.
  size_t metered(const Track& track) {
    size_t count = 0;
    for (const Insert& insert : track.inserts) {
      if (insert.hasShell) count += meters(insert.shell.processor) ? 1 : 0;
      if (insert.outboard) continue;
      count += meters(insert.stage.processor) ? 1 : 0;
      for (const Stage& stage : insert.chain) count += meters(stage.processor) ? 1 : 0;
    }
    return count;
  }

 private:
  std::unordered_map<std::string, bool> known_;
};

template <typename T>
double runtimeBytes(const Graph& graph, const Track& track, int32_t frames, double leakSources, MeterKinds& kinds);

}  // namespace

double outputStagesBytes(const Graph& graph, int32_t block) {
  double bytes = 0;
  for (const Stage& stage : graph.outputStages) {
    bytes += kProcessorBytes + preparedStageBytes(stage, block, static_cast<double>(graph.rate));
  }
  return bytes;
}

double graphCopyBytes(const Graph& graph) {
  double bytes = listOf(static_cast<double>(graph.tracks.size()), sizeof(Track)) +
                 listOf(static_cast<double>(graph.sources.size()), sizeof(std::string)) +
                 listOf(static_cast<double>(graph.folds.size()), sizeof(int32_t)) +
                 listOf(static_cast<double>(graph.leakRoutes.size()), sizeof(LeakRoute)) +
                 listOf(static_cast<double>(graph.outputStages.size()), sizeof(Stage)) +
                 listOf(static_cast<double>(graph.tempo.size()), sizeof(TempoPoint)) +
                 listOf(static_cast<double>(graph.click.segments.size()), sizeof(ClickSegment)) +
                 listOf(static_cast<double>(graph.beds.size()), sizeof(Bed));
  for (const std::string& path : graph.sources) bytes += block(path.size() + 1.0);
  for (const Track& track : graph.tracks) bytes += trackHeldBytes(track);
  return bytes;
}

namespace {

template <typename T>
double runtimeBytes(const Graph& graph, const Track& track, int32_t frames, double leakSources, MeterKinds& kinds) {
  const double rate = static_cast<double>(graph.rate);
  const int32_t wide = std::max(frames, 128);
  const double sends = static_cast<double>(track.sends.size());
  double bytes = listOf(static_cast<double>(track.inserts.size()), sizeof(InsertSlot)) +
                 listOf(static_cast<double>(track.followers.size()), sizeof(FollowerState)) +
                 listOf(static_cast<double>(track.inserts.size()), sizeof(std::atomic<int64_t>)) +
                 delayLineBytes<T>(track.keyAlign) + delayLineBytes<T>(track.delay) +
                 (track.listen != 0 ? 2.0 * delayLineBytes<T>(track.listenDelay) : 0.0);
  for (const Insert& insert : track.inserts) bytes += insertSlotBytes(insert, frames, rate);
  if (track.hasDesk) bytes += resolvedStageBytes(track.desk, frames, rate);
  if (track.instrument.present) bytes += kInstrumentBytes + preparedInstrumentBytes(track.instrument, rate);
  const size_t metered = kinds.metered(track);
  if (metered > 0) bytes += block(sizeof(EventRing<MeterRecord>) + meterQueueRecords(metered) * sizeof(MeterRecord));
  if (track.printMidi) bytes += block(sizeof(EventRing<MidiRecord>) + kPrintMidiRecords * sizeof(MidiRecord));
  if (track.midiOut.on) bytes += block(sizeof(EventRing<MidiRecord>) + kMidiOutRecords * sizeof(MidiRecord));

  // Sends: a delay line and a halo each, and a tap per pick-off point.
  int64_t halo = 1;
  while (halo < static_cast<int64_t>(std::ceil(rate * 0.0167)) + 4) halo <<= 1;
  bytes += listOf(sends, sizeof(DelayLine<T>)) + listOf(sends, sizeof(Halo)) + listOf(sends, sizeof(int32_t)) +
           listOf(sends, sizeof(SendTap<T>));
  for (const Send& send : track.sends) {
    bytes += delayLineBytes<T>(send.delay) + listOf(static_cast<double>(halo), sizeof(double));
    if (send.pickoff >= -1) bytes += 2.0 * listOf(wide, sizeof(T));
  }
  bytes += listOf(leakSources, sizeof(int32_t));
  return bytes;
}

}  // namespace

template <typename T>
double trackRuntimesBytes(const Graph& graph, int32_t frames) {
  MeterKinds kinds;
  const double tracks = static_cast<double>(graph.tracks.size());
  std::vector<double> leaksInto(graph.tracks.size(), 0.0);
  for (const LeakRoute& route : graph.leakRoutes) {
    if (route.to >= 0 && static_cast<size_t>(route.to) < leaksInto.size())
      leaksInto[static_cast<size_t>(route.to)] += 1.0;
  }
  // The latency plan's working lists: per track its latencies, delays and
  // marks, per bus its writers.
  double bytes = listOf(tracks, sizeof(TrackRuntime<T>)) + 8.0 * listOf(tracks, sizeof(int64_t)) +
                 listOf(tracks + std::max(graph.buses, 0) + 1.0, sizeof(std::vector<int32_t>));
  for (size_t t = 0; t < graph.tracks.size(); ++t) {
    const Track& track = graph.tracks[t];
    const double sends = static_cast<double>(track.sends.size());
    bytes += runtimeBytes<T>(graph, track, frames, leaksInto[t], kinds) + listOf(sends, sizeof(int64_t)) +
             listOf(sends + 1.0, sizeof(int32_t)) + heapBlockBytes(sizeof(int32_t));
  }
  return bytes;
}

template <typename T>
double mixEngineBytes(const Graph& graph, int32_t frames) {
  const double tracks = static_cast<double>(graph.tracks.size());
  const double n = static_cast<double>(std::max(frames, 1));
  double bytes = graphCopyBytes(graph);
  // Work areas, buses, the main pair and the master chain.
  bytes += kScratchCount * (alignedOf(n, sizeof(T)) + alignedOf(n, sizeof(double)) + alignedOf(n, sizeof(float))) +
           alignedOf(n * kSurroundGainsPerFrame, sizeof(double)) + 2.0 * alignedOf(n, sizeof(T));
  bytes += 2.0 * listOf(std::max(graph.buses, 0), sizeof(MixBuffer<T>)) +
           2.0 * std::max(graph.buses, 0) * alignedOf(n, sizeof(T));
  bytes += outputStagesBytes(graph, frames) + 4.0 * listOf(n, sizeof(double));
  // Per track: the runtime, pre-rendered and key buffers, wiring, flags and
  // the latency plan's working lists.
  bytes += trackRuntimesBytes<T>(graph, frames) + 2.0 * listOf(tracks, sizeof(TrackBuffers<T>)) +
           listOf(tracks, sizeof(TrackWiring<T>)) + listOf(tracks, 1.0);
  // Tracks that leak into others hold three blocks of their own, tracks
  // that key inserts (and the print track) two.
  double heldBlocks = 3.0 * static_cast<double>(graph.leakRoutes.size()) + (graph.print.track >= 0 ? 2.0 : 0.0);
  for (const Track& track : graph.tracks) {
    for (const Insert& insert : track.inserts) {
      heldBlocks += (insert.key >= 0 ? 2.0 : 0.0) + 2.0 * static_cast<double>(insert.keyMix.size());
    }
  }
  bytes += heldBlocks * listOf(n, sizeof(T));
  // The leak feeds' pointers, a list per track that takes leaks.
  bytes += static_cast<double>(graph.leakRoutes.size()) * block(sizeof(T*));
  for (const Track& track : graph.tracks) {
    const double inserts = static_cast<double>(track.inserts.size());
    const double sends = static_cast<double>(track.sends.size());
    double keyMix = 0;
    for (const Insert& insert : track.inserts) keyMix += static_cast<double>(insert.keyMix.size());
    const double lanes = static_cast<double>(track.surround.bed / 2 + static_cast<int32_t>(track.routes.size()));
    bytes += listOf(4.0 * static_cast<double>(track.clips.size()), sizeof(int64_t)) +
             2.0 * listOf(static_cast<double>(track.inputs.size()), sizeof(T*)) + 2.0 * listOf(sends, sizeof(T*)) +
             2.0 * listOf(inserts, sizeof(T*)) + 2.0 * listOf(keyMix, sizeof(T*)) + 2.0 * listOf(lanes, sizeof(T*)) +
             4.0 * listOf(sends, sizeof(std::vector<T*>)) + 2.0 * listOf(sends, sizeof(int64_t));
    for (const Send& send : track.sends) {
      bytes += 2.0 * listOf(static_cast<double>(send.routes.size() + (send.surround ? track.surround.bed / 2 : 0)),
                            sizeof(T*));
    }
  }
  return bytes;
}

template double trackRuntimesBytes<float>(const Graph&, int32_t);
template double trackRuntimesBytes<double>(const Graph&, int32_t);
template double mixEngineBytes<float>(const Graph&, int32_t);
template double mixEngineBytes<double>(const Graph&, int32_t);

}  // namespace zent::engine
