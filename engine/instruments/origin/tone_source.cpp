// The process-wide tone cache.
#include "engine/instruments/origin/tone_source.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

namespace zent::instruments::origin {

namespace {

using ToneKey = std::pair<int, int64_t>;  // tone, rate in thousandths of a hertz

// The mutex guards the map only; a source handed out is const and stays alive through its
// shared_ptr.
struct ToneCache {
  std::mutex mutex;
  std::map<ToneKey, std::shared_ptr<const engine::Source>> tones;
};

ToneCache& cache() {
  static ToneCache instance;  // made at first use, kept until the process ends
  return instance;
}

}  // namespace

std::shared_ptr<const engine::Source> toneSource(int tone, double rate) {
  tone = std::clamp(tone, 0, kTones - 1);
  // Rounding to an integer gives the map an exact key: 44100 Hz becomes 44100000, and rates that
  // round alike share one entry.
  const ToneKey key{tone, std::llround(rate * 1000.0)};
  ToneCache& shared = cache();
  // Held during synthesis too, so two threads asking for the same new tone cannot both build it.
  std::lock_guard lock(shared.mutex);
  if (auto found = shared.tones.find(key); found != shared.tones.end()) return found->second;
  try {
    engine::Audio audio;
    audio.rate = static_cast<int32_t>(std::llround(rate));
    audio.channels.emplace_back(synthesizeTone(tone, rate));
    auto source = std::make_shared<const engine::Source>(std::move(audio));
    // Inserted only once complete, so an allocation failure on the way leaves no partial entry.
    shared.tones.emplace(key, source);
    return source;
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::length_error&) {
    return nullptr;
  }
}

}  // namespace zent::instruments::origin
