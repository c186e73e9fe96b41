/*
 * Runs a graph through the mix engine block by block and appends the output to one Audio.
 * renderWithAudioSources makes views of audio in memory and hands them to renderToAudio, which
 * sets the floating-point mode, picks the sample type and turns a failed allocation into a
 * sentence. renderWith asks for memory, builds the engine, reserves the output and then loops over
 * the blocks. The result is replaced only after those first steps succeed; a later failure leaves
 * it with the blocks already appended.
 */
#include "engine/mix/render_driver.h"

#include <xmmintrin.h>

#include <algorithm>
#include <memory>
#include <new>

#include "engine/foundations/memory/memory_limit.h"
#include "engine/graph/graph_memory.h"
#include "engine/mix/mix_engine.h"
#include "engine/mix/mix_memory.h"
#include "shared/audio/large_pages.h"

namespace zent::engine {
namespace {

constexpr int32_t kBlock = 128;
constexpr int32_t kMaxChannels = 16;
constexpr unsigned kFlushBits = 0x8040;  // flush-to-zero and denormals-are-zero

// Speaker masks by bed channels minus 6.
constexpr uint32_t kBedMasks[7] = {0x60F, 0, 0x63F, 0, 0, 0, 0x2D63F};

// Sets flush-to-zero and denormals-are-zero for its life.
class FlushToZero {
 public:
  // Only the two flush bits are remembered. The destructor puts back just those, so other bits of
  // the register changed meanwhile stay as they are.
  FlushToZero() : saved_(_mm_getcsr() & kFlushBits) {
    if (saved_ != kFlushBits) _mm_setcsr(_mm_getcsr() | kFlushBits);
  }
  ~FlushToZero() {
    if (saved_ != kFlushBits) _mm_setcsr((_mm_getcsr() & ~kFlushBits) | saved_);
  }
  FlushToZero(const FlushToZero&) = delete;
  FlushToZero& operator=(const FlushToZero&) = delete;

 private:
  unsigned saved_;
};

// False with a sentence when a track's MIDI chain handed its instrument more
// events in one block than its queue takes.
template <typename T>
bool instrumentsKeptUp(const MixEngine<T>& engine, std::string& error) {
  for (size_t t = 0; t < engine.runtimes.size(); ++t) {
    if (engine.runtimes[t].lostInstrumentEvents == 0) continue;
    error = "track " + std::to_string(t) + ": its MIDI chain gave the instrument more than 256 events in one block";
    return false;
  }
  return true;
}

template <typename T>
bool renderWith(const Graph& graph, const std::vector<Source>& sources, Audio& result, std::string& error,
                const RenderProgress& progress, RenderInserts* inserts) {
  // What the build makes for the tracks is counted before it makes any.
  if (!tracksFitInMemory(graph.tracks.size(), mixEngineBytes<T>(graph, kBlock), error)) return false;
  auto engine = std::make_unique<MixEngine<T>>();
  const ExternalTable* external = inserts != nullptr ? &inserts->trackInserts : nullptr;
  if (!engine->build(graph, sources, kBlock, error, nullptr, external)) return false;

  const bool bed = graph.bedChannels > 0;
  const bool stereo = graph.print.track < 0 || graph.print.channels == 2;
  const int32_t channels = bed ? std::min(graph.bedChannels, kMaxChannels) : (stereo ? 2 : 1);
  const int64_t frames = std::max<int64_t>(0, graph.frames);
  Audio out;
  // Reserved pages are only charged as the render fills them: the memory
  // left is asked first.
  if (!fitsInMemory(static_cast<double>(channels) * static_cast<double>(frames) * sizeof(double))) {
    error = "not enough memory for the rendered audio";
    return false;
  }
  try {
    out.channels.resize(static_cast<size_t>(channels));
    // Reserved, not cleared: every frame is appended once below.
    for (std::vector<double>& channel : out.channels) {
      channel.reserve(static_cast<size_t>(frames));
      preferLargePages(channel);
    }
  } catch (const std::bad_alloc&) {
    error = "not enough memory for the rendered audio";
    return false;
  }
  out.rate = graph.rate;
  out.channelMask = bedChannelMask(graph.bedChannels);
  result = std::move(out);

  alignas(64) double buffers[kMaxChannels][kBlock];
  const int64_t lead = graph.lead;
  const int64_t total = lead + graph.frames;
  int64_t reported = 0;
  for (int64_t s = 0; s < total; s += kBlock) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(kBlock, total - s));
    if (bed) {
      // A bed is not taken from the stereo outputs: its lanes are read from consecutive buses
      // starting at bedBus, even lanes left and odd ones right, so lane 5 is the right side of bus
      // bedBus + 2.
      engine->process(s, n, nullptr, nullptr);
      for (int32_t c = 0; c < channels; ++c) {
        const size_t b = static_cast<size_t>(graph.bedBus + c / 2);
        const T* lane = (c % 2 == 0 ? engine->busLeft[b] : engine->busRight[b]).data();
        for (int32_t k = 0; k < n; ++k) buffers[c][k] = static_cast<double>(lane[k]);
      }
    } else {
      engine->process(s, n, buffers[0], buffers[1]);
    }
    // Both checks come before the copy, so a failing block is not appended.
    if (inserts != nullptr && !reportRenderInserts(*inserts, error)) return false;
    if (!instrumentsKeptUp(*engine, error)) return false;
    // Frames of the lead-in (destination before 0) are dropped.
    const int32_t first = static_cast<int32_t>(std::clamp<int64_t>(lead - s, 0, n));
    for (int32_t c = 0; c < channels; ++c) {
      std::vector<double>& channel = result.channels[static_cast<size_t>(c)];
      if (c == 1 && !stereo) channel.insert(channel.end(), static_cast<size_t>(n - first), 0.0);
      else channel.insert(channel.end(), buffers[c] + first, buffers[c] + n);
    }
    if (progress) {
      // Sent only when the whole per cent has risen: a total of 500 frames reports 0.25, 0.51,
      // 0.76 and 1.
      const int64_t pct = (s + n) * 100 / total;
      if (pct > reported) {
        progress(static_cast<double>(pct) / 100.0);
        reported = pct;
      }
    }
  }
  return true;
}

}  // namespace

uint32_t bedChannelMask(int32_t channels) {
  // Counts between 6 and 12 without a layout find 0 in the table; the range check keeps other
  // counts from indexing outside it.
  return channels >= 6 && channels <= 12 ? kBedMasks[channels - 6] : 0;
}

bool renderToAudio(const Graph& graph, const std::vector<Source>& sources, Audio& result, std::string& error,
                   const RenderProgress& progress, RenderInserts* inserts) {
  // Declared outside the engine's scope, so the engine is built, run and destroyed in one
  // floating-point mode.
  FlushToZero flush;
  try {
    return graph.precision == 32 ? renderWith<float>(graph, sources, result, error, progress, inserts)
                                 : renderWith<double>(graph, sources, result, error, progress, inserts);
  } catch (const std::bad_alloc&) {
    error = "not enough memory for the render";
    return false;
  }
}

bool renderWithAudioSources(const Graph& graph, const std::vector<Audio>& audio, Audio& result, std::string& error,
                            const RenderProgress& progress, RenderInserts* inserts) {
  std::vector<Source> views;
  try {
    // This can throw before renderToAudio's own handler is entered, so it is caught here.
    views = makeSourceViews(audio);
  } catch (const std::bad_alloc&) {
    error = "not enough memory for the render";
    return false;
  }
  return renderToAudio(graph, views, result, error, progress, inserts);
}

}  // namespace zent::engine
