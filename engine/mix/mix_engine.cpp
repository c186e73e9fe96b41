#include "engine/mix/mix_engine.h"

#include <algorithm>
#include <new>

#include "engine/mix/lanes.h"
#include "engine/mix/track_processing.h"
#include "engine/mix/wide_loops.h"
#include "engine/stream/processor_tempo.h"

namespace zent::engine {
namespace {

template <typename T, typename A>
void zeros(std::vector<T, A>& v, int32_t block) {
  v.assign(static_cast<size_t>(block), T(0));
}

}  // namespace

template <typename T>
void sizeMixBuffers(MixScratch<T>& scratch, int32_t block) {
  for (int32_t n = 0; n < kScratchCount; ++n) {
    switch (kScratchKinds[n]) {
      case ScratchKind::sample:
        zeros(scratch.samples[n], block);
        break;
      case ScratchKind::real:
        zeros(scratch.reals[n], block);
        break;
      case ScratchKind::single:
        zeros(scratch.singles[n], block);
        break;
      case ScratchKind::gains:
        scratch.reals[n].assign(static_cast<size_t>(block) * kSurroundGainsPerFrame, 0.0);
        break;
    }
  }
}

template <typename T>
void collectBusPointers(MixEngine<T>& engine, int32_t first, int32_t lanes, const std::vector<Route>& routes,
                        std::vector<T*>& left, std::vector<T*>& right) {
  if (first >= 0 && lanes >= 2) {
    for (int32_t k = 0; k < lanes / 2; ++k) {
      left.push_back(engine.busLeft[static_cast<size_t>(first + k)].data());
      right.push_back(engine.busRight[static_cast<size_t>(first + k)].data());
    }
  }
  for (const Route& route : routes) {
    left.push_back(engine.busLeft[static_cast<size_t>(route.bus)].data());
    right.push_back(engine.busRight[static_cast<size_t>(route.bus)].data());
  }
}

template <typename T>
bool MixEngine<T>::build(const Graph& source, const std::vector<Source>& loaded, int32_t block, std::string& error,
                         const TrackProcessors* processors, const ExternalTable* external) {
  try {
    return buildAll(source, loaded, block, error, processors, external);
  } catch (const std::bad_alloc&) {
    error = "not enough memory for the mix engine";
    return false;
  }
}

template <typename T>
bool MixEngine<T>::buildAll(const Graph& source, const std::vector<Source>& loaded, int32_t block,
                            std::string& error, const TrackProcessors* processors, const ExternalTable* external) {
  if (processors != nullptr && processors->size() != source.tracks.size()) {
    error = "inserts for every track, or none";
    return false;
  }
  if (block < 1) {
    error = "a block of no frames";
    return false;
  }
  graph = source;
  sources = &loaded;
  for (Track& track : graph.tracks) {
    for (Clip& clip : track.clips) {
      if (clip.source < 0 || static_cast<size_t>(clip.source) >= loaded.size()) {
        error = "a clip names a source that is not loaded";
        return false;
      }
      prepareLane(clip.gain);
    }
    prepareTrackLanes(track);
  }
  sizeMixBuffers(scratch, block);
  zeros(mainLeft, block);
  zeros(mainRight, block);
  const size_t buses = static_cast<size_t>(std::max(0, graph.buses));
  busLeft.assign(buses, MixBuffer<T>(static_cast<size_t>(block), T(0)));
  busRight.assign(buses, MixBuffer<T>(static_cast<size_t>(block), T(0)));
  if (!buildInsertChains(graph, block, runtimes, error, external)) return false;
  const size_t count = graph.tracks.size();
  if (graph.print.track >= 0) runtimes[static_cast<size_t>(graph.print.track)].keySource = true;
  if (!buildMasterChain(master, graph, block, error)) return false;
  preRendered.assign(count, TrackBuffers<T>{});
  rendered.assign(count, 0);
  keyTaps.assign(count, TrackBuffers<T>{});
  for (size_t i = 0; i < count; ++i) {
    if (runtimes[i].leakReady) {
      zeros(preRendered[i].left, block);
      zeros(preRendered[i].right, block);
      zeros(preRendered[i].leak, block);
    }
    if (runtimes[i].keySource) {
      zeros(keyTaps[i].left, block);
      zeros(keyTaps[i].right, block);
    }
  }
  wiring.assign(count, TrackWiring<T>{});
  for (size_t i = 0; i < count; ++i) {
    if (!wireTrack(i, block, processors, error)) return false;
  }
  return true;
}

template <typename T>
bool MixEngine<T>::wireTrack(size_t i, int32_t block, const TrackProcessors* processors, std::string& error) {
  const Track& track = graph.tracks[i];
  TrackRuntime<T>& rt = runtimes[i];
  TrackWiring<T>& w = wiring[i];
  TrackIo<T>& io = w.io;
  auto bus = [&](std::vector<MixBuffer<T>>& side, int32_t b) {
    return b >= 0 ? side[static_cast<size_t>(b)].data() : nullptr;
  };
  const size_t clips = track.clips.size();
  w.clipSpans.assign(4 * clips, 0);
  for (size_t k = 0; k < clips; ++k) {
    const Clip& clip = track.clips[k];
    w.clipSpans[2 * k] = clip.at;
    w.clipSpans[2 * k + 1] = clip.at + clip.length;
    w.clipSpans[2 * clips + k] = k > 0 ? std::max(w.clipSpans[2 * clips + k - 1], clip.at + clip.length)
                                       : clip.at + clip.length;
  }
  for (size_t k = clips; k-- > 0;) {
    const int64_t at = track.clips[k].at;
    w.clipSpans[3 * clips + k] = k + 1 < clips ? std::min(w.clipSpans[3 * clips + k + 1], at) : at;
  }
  io.clipSpans = w.clipSpans.data();
  for (int32_t b : track.inputs) {
    w.inputLeft.push_back(bus(busLeft, b));
    w.inputRight.push_back(bus(busRight, b));
  }
  // A send with routes has no bus of its own (-1).
  for (const Send& send : track.sends) {
    w.sendLeft.push_back(bus(busLeft, send.bus));
    w.sendRight.push_back(bus(busRight, send.bus));
  }
  for (int32_t t : rt.leakSources) w.leakFeeds.push_back(preRendered[static_cast<size_t>(t)].leak.data());
  io.inputLeft = w.inputLeft.data();
  io.inputRight = w.inputRight.data();
  io.sendLeft = w.sendLeft.data();
  io.sendRight = w.sendRight.data();
  io.outLeft = track.out >= 0 ? bus(busLeft, track.out) : mainLeft.data();
  io.outRight = track.out >= 0 ? bus(busRight, track.out) : mainRight.data();
  const Surround& surround = track.surround;
  collectBusPointers(*this, surround.bed > 0 ? surround.bus : -1, surround.bed, track.routes, w.surroundLeft,
                     w.surroundRight);
  io.surroundLeft = w.surroundLeft.data();
  io.surroundRight = w.surroundRight.data();
  w.routedSendLeft.resize(track.sends.size());
  w.routedSendRight.resize(track.sends.size());
  for (size_t k = 0; k < track.sends.size(); ++k) {
    const Send& send = track.sends[k];
    collectBusPointers(*this, send.surround ? send.bus : -1, surround.bed, send.routes, w.routedSendLeft[k],
                       w.routedSendRight[k]);
    w.routedSendLeftHeads.push_back(w.routedSendLeft[k].data());
    w.routedSendRightHeads.push_back(w.routedSendRight[k].data());
  }
  io.routedSendLeft = w.routedSendLeftHeads.data();
  io.routedSendRight = w.routedSendRightHeads.data();
  io.runtime = &rt;
  if (processors != nullptr) {
    w.processors = (*processors)[i];
    for (live::Processor* p : w.processors) {
      if (p == nullptr) {
        error = "track " + std::to_string(i) + " has an empty insert";
        return false;
      }
      p->prepare(block, track.monoLaw ? 1 : 2, static_cast<double>(graph.rate));
      sendTempoMap(graph, *p);
    }
    io.processors = w.processors.data();
    io.processorCount = static_cast<int32_t>(w.processors.size());
  }
  io.leakFeeds = w.leakFeeds.data();
  for (const Insert& insert : track.inserts) {
    const bool keyed = insert.key >= 0;
    w.insertKeyLeft.push_back(keyed ? keyTaps[static_cast<size_t>(insert.key)].left.data() : nullptr);
    w.insertKeyRight.push_back(keyed ? keyTaps[static_cast<size_t>(insert.key)].right.data() : nullptr);
    for (const KeyMixEntry& entry : insert.keyMix) {
      w.keyMixLeft.push_back(keyTaps[static_cast<size_t>(entry.track)].left.data());
      w.keyMixRight.push_back(keyTaps[static_cast<size_t>(entry.track)].right.data());
    }
  }
  io.insertKeyLeft = w.insertKeyLeft.data();
  io.insertKeyRight = w.insertKeyRight.data();
  io.keyMixLeft = w.keyMixLeft.data();
  io.keyMixRight = w.keyMixRight.data();
  if (rt.keySource) {
    io.tapLeft = keyTaps[i].left.data();
    io.tapRight = keyTaps[i].right.data();
  }
  if (rt.leakReady) {
    io.feedLeft = preRendered[i].left.data();
    io.feedRight = preRendered[i].right.data();
  }
  return true;
}

namespace {

void prefetchBytes(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(c + at);
}

}  // namespace

template <typename T>
void MixEngine<T>::prefetchTrack(size_t i) const {
  const Track& track = graph.tracks[i];
  prefetchBytes(&track, sizeof track);
  prefetchBytes(&wiring[i].io, sizeof wiring[i].io);
  prefetchBytes(track.sends.data(), track.sends.size() * sizeof(Send));
  prefetchBytes(wiring[i].clipSpans.data(), wiring[i].clipSpans.size() * sizeof(int64_t));
}

template <typename T>
void MixEngine<T>::process(int64_t start, int32_t frames, double* left, double* right) {
  runWide([&]() ZENT_WIDE { processBlock(start, frames, left, right); });
}

template <typename T>
__attribute__((always_inline)) inline void MixEngine<T>::processBlock(int64_t start, int32_t frames, double* left,
                                                                      double* right) {
  const size_t n = frames > 0 ? static_cast<size_t>(frames) : 0;
  if (n > 0) {
    for (size_t b = 0; b < busLeft.size(); ++b) {
      std::fill_n(busLeft[b].data(), n, T(0));
      std::fill_n(busRight[b].data(), n, T(0));
    }
    std::fill_n(mainLeft.data(), n, T(0));
    std::fill_n(mainRight.data(), n, T(0));
  }
  std::fill(rendered.begin(), rendered.end(), uint8_t{0});
  const double rate = static_cast<double>(graph.rate);
  const std::vector<Source>& loaded = *sources;
  auto renderAhead = [&](size_t t) {
    rendered[t] = 1;
    TrackBuffers<T>& feed = preRendered[t];
    renderTrackInput(graph.tracks[t], runtimes[t], loaded, start, frames, true, rate, graph.leakLevel,
                     wiring[t].io, feed.left.data(), feed.right.data(), feed.leak.data(), scratch);
  };
  for (size_t i = 0; i < graph.tracks.size(); ++i) {
    for (int32_t t : runtimes[i].leakSources) {
      if (!rendered[static_cast<size_t>(t)]) renderAhead(static_cast<size_t>(t));
    }
    if (runtimes[i].leakReady && !rendered[i]) renderAhead(i);
    if (i + 1 < graph.tracks.size()) prefetchTrack(i + 1);
    processTrack(graph.tracks[i], loaded, start, frames, true, wiring[i].io, rate, scratch);
  }
  if (n > 0 && graph.print.track >= 0) {
    const TrackBuffers<T>& tap = keyTaps[static_cast<size_t>(graph.print.track)];
    std::copy_n(tap.left.data(), n, mainLeft.data());
    std::copy_n(tap.right.data(), n, mainRight.data());
  }
  if (!master.processors.empty()) runMasterChain(master, mainLeft.data(), mainRight.data(), frames);
  if (left != nullptr && n > 0) {
    for (size_t k = 0; k < n; ++k) left[k] = static_cast<double>(mainLeft[k]);
    for (size_t k = 0; k < n; ++k) right[k] = static_cast<double>(mainRight[k]);
  }
}

template void sizeMixBuffers<float>(MixScratch<float>&, int32_t);
template void sizeMixBuffers<double>(MixScratch<double>&, int32_t);
template void collectBusPointers<float>(MixEngine<float>&, int32_t, int32_t, const std::vector<Route>&,
                                        std::vector<float*>&, std::vector<float*>&);
template void collectBusPointers<double>(MixEngine<double>&, int32_t, int32_t, const std::vector<Route>&,
                                         std::vector<double*>&, std::vector<double*>&);
template class MixEngine<float>;
template class MixEngine<double>;

}  // namespace zent::engine
