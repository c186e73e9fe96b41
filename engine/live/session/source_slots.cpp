// The session's source slots: admitting a graph's sources, handing its clip
// uses to the loader, and giving slots back when a generation retires.
#include <algorithm>

#include "engine/foundations/memory/memory_limit.h"
#include "engine/live/session/session.h"

namespace zent::engine::live {
namespace {

// A folded source gets its own key, so one path asked for plain and with fold 1 takes two slots.
// The plain path is the key when fold is 0.
std::string sourceKey(const std::string& path, int32_t fold) {
  if (fold == 0) return path;
  return path + "\x1f" + "old:" + (fold == 1 ? "mono" : fold == 2 ? "stereo" : "none");
}

// Both tests are needed: while admitSources() runs, a slot just opened has its key but no user
// yet. Returns -1 when no slot is free.
int32_t freeSlot(const std::vector<int32_t>& users, const std::vector<std::string>& keys) {
  for (size_t s = 0; s < users.size(); ++s) {
    if (users[s] == 0 && keys[s].empty()) return static_cast<int32_t>(s);
  }
  return -1;
}

// Negative and out-of-range indices stay as they are.
void remap(int32_t& source, const std::vector<int32_t>& map) {
  if (source >= 0 && static_cast<size_t>(source) < map.size()) source = map[static_cast<size_t>(source)];
}

}  // namespace

// Finds or opens a slot for each source of the graph, then rewrites the graph's source indices
// into slot numbers. On failure the graph is unchanged and no user is counted, but slots opened
// before the failing one keep their keys and stay listed in newSlots. newCount is added to, not
// reset.
bool Session::admitSources(Graph& graph, std::vector<int32_t>& generationSlots, std::vector<int32_t>& newSlots,
                           int32_t& newCount, std::string& error, std::vector<SourceCut>* cuts) {
  generationSlots.clear();
  newSlots.clear();
  if (cuts) cuts->clear();
  // What the graph must hold whole is known once every file is open.
  loader.setStillToMake(SourceLoader::kHold);
  std::vector<int32_t> map(graph.sources.size(), -1);
  for (size_t i = 0; i < graph.sources.size(); ++i) {
    const std::string& path = graph.sources[i];
    const int32_t fold = i < graph.folds.size() ? graph.folds[i] : 0;
    const std::string key = sourceKey(path, fold);
    int32_t slot = -1;
    if (auto found = sourceIndex.find(key); found != sourceIndex.end() && found->second >= 0) {
      slot = found->second;
    } else {
      slot = freeSlot(sourceUsers, sourceKeys);
      if (slot < 0) {
        error = "the session holds too many audio files";
        loader.setStillToMake(0);
        return false;
      }
      bool opened = loader.request(slot, path, error, fold);
      const int32_t rate = sources[static_cast<size_t>(slot)].rate;
      // A file at another rate is refused, and its slot released before a key is recorded for it.
      if (opened && rate != graph.rate) {
        error = path + " is at " + std::to_string(rate) + " Hz, the graph at " + std::to_string(graph.rate) + " Hz";
        loader.release(slot);
        opened = false;
      }
      if (!opened) {
        loader.setStillToMake(0);
        return false;
      }
      sourceKeys[static_cast<size_t>(slot)] = key;
      sourceIndex[key] = slot;
      newSlots.push_back(slot);
      ++newCount;
    }
    if (cuts) {
      if (const CutShort cut = loader.cutShort(slot); cut.cut) cuts->push_back({i, path, cut});
    }
    map[i] = slot;
    // Two graph sources can share a slot; listing it once makes the generation count as one user
    // of it.
    if (std::find(generationSlots.begin(), generationSlots.end(), slot) == generationSlots.end()) {
      generationSlots.push_back(slot);
    }
  }
  for (Track& track : graph.tracks) {
    for (Clip& clip : track.clips) remap(clip.source, map);
    for (EngineSample& sample : track.instrument.samples) remap(sample.source, map);
    for (Slot& slot : track.slots) remap(slot.source, map);
  }
  if (graph.reference.source >= 0) remap(graph.reference.source, map);
  for (int32_t slot : generationSlots) ++sourceUsers[static_cast<size_t>(slot)];
  return true;
}

// Expects a graph whose sources admitSources() has already turned into slots. The memory check
// comes before any use is registered, so a graph that does not fit leaves the loader's uses alone.
bool Session::registerSourceUses(Generation& generation, const Graph& graph, const std::vector<int32_t>& newSlots,
                                 std::string& error) {
  std::vector<int32_t> waitList = newSlots;
  std::vector<int32_t> wholeList;
  std::vector<int32_t> samples;
  std::vector<ClipUse> uses;
  auto listed = [](const std::vector<int32_t>& list, int32_t slot) {
    return std::find(list.begin(), list.end(), slot) != list.end();
  };
  for (const Track& track : graph.tracks) {
    for (const EngineSample& sample : track.instrument.samples) samples.push_back(sample.source);
  }
  if (const int64_t need = loader.wholeBytesToLoad(samples); need > 0) {
    const double room =
        static_cast<double>(std::min(machineRoom(), memoryRoom())) - static_cast<double>(loader.wholeBytesToRead());
    // Room can come out negative once pending reads are taken off, and is then passed as 0, since
    // a negative double has no valid conversion to uint64_t.
    if (!wholeNeedFits(static_cast<double>(need), room > 0 ? static_cast<uint64_t>(room) : 0, "the graph's sources",
                       error)) {
      loader.setStillToMake(0);
      return false;
    }
  }
  for (const Track& track : graph.tracks) {
    for (const Clip& clip : track.clips) {
      ClipUse use;
      use.slot = clip.source;
      use.start = clip.at;
      use.length = clip.length;
      use.offset = clip.from;
      use.ratio = clip.speed;
      use.ratioStart = clip.index;
      uses.push_back(use);
    }
    for (const EngineSample& sample : track.instrument.samples) {
      // Called before the list test so that samples in newly opened slots are marked as well.
      const bool marked = loader.wantWhole(sample.source);
      if (listed(waitList, sample.source)) continue;
      if (marked) {
        waitList.push_back(sample.source);
      } else if (!listed(wholeList, sample.source)) {
        wholeList.push_back(sample.source);
      }
    }
  }
  if (graph.reference.source >= 0 && graph.reference.source < kSourceSlots) {
    ClipUse use;
    use.slot = graph.reference.source;
    // The reference counts as one use as long as its whole source.
    use.length = sources[static_cast<size_t>(graph.reference.source)].frames;
    uses.push_back(use);
  }
  generation.loaderToken = ++loaderRequests;
  loader.setStillToMake(0);
  loader.setUses(generation.loaderToken, std::move(uses));
  // Options are in seconds, so 0.5 becomes 500 ms. An unpaced session allows a minute for both
  // waits.
  const double shortMs = options.paced ? options.loaderWaitShort * 1000.0 : 60000.0;
  const double longMs = options.paced ? options.loaderWaitLong * 1000.0 : 60000.0;
  loader.waitReady(waitList, wholeList, shortMs, longMs);
  return true;
}

void Session::releaseSources(const std::vector<int32_t>& slots) {
  for (int32_t slot : slots) {
    const size_t s = static_cast<size_t>(slot);
    // Only the last user gives the slot back: a count of 2 drops to 1 and the slot stays.
    const int32_t before = sourceUsers[s]--;
    if (before > 1) continue;
    // A slot opened by an admission that failed was never counted, so it reaches -1 here and is
    // put back to 0.
    sourceUsers[s] = std::max(sourceUsers[s], 0);
    if (auto found = sourceIndex.find(sourceKeys[s]); found != sourceIndex.end() && found->second == slot) {
      sourceIndex.erase(found);
    }
    // The key is cleared after the index lookup that needs it; with it empty, freeSlot() can offer
    // the slot again.
    sourceKeys[s].clear();
    loader.release(slot);
  }
}

}  // namespace zent::engine::live
