// SourceLoader: its construction, budget and the operations the session
// calls. The thread's work is in source_loader_thread.cpp.
#include "engine/live/session/source_loader.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string_view>
#include <system_error>

#include "engine/foundations/memory/memory_limit.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {
namespace {

// Session threads call these operations, while one loader thread does the file work. A request
// queues an entry and sleeps until that entry is marked opened or failed; later calls change its
// flags, the use lists or the budget figures, and set dirty_ to ask for a new plan. The entries,
// the queue and the counters are shared under mutex_: work_ wakes the loader, done_ wakes the
// threads waiting in request and waitReady. A slot number indexes both entries_ and sources_. Once
// stop has set stopping_, no new thread starts.
constexpr int64_t kGiB = 1073741824;

// Decimal digits only, at most 18 of them; -1 otherwise.
int64_t budgetBytes(std::string_view text) {
  // Eighteen digits stay below 10^18, which fits in int64_t, so the loop needs no overflow check.
  // A sign, a space or a unit suffix makes the whole text invalid.
  if (text.empty() || text.size() > 18) return -1;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool takesBudget(std::string_view text) { return budgetBytes(text) >= 0; }

// Raises the soft open-file limit towards 4096 once per process.
void raiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // The limit only ever goes up, and not past the hard limit: soft 1024 with hard 2048 becomes
    // 2048. A failed call leaves the old limit in force, which readerCapFromLimit then reads.
    if (limit.rlim_cur < 4096 && limit.rlim_max > limit.rlim_cur) {
      limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
}

// Half the soft open-file limit, 16 to 2048; 128 when it cannot be read.
int32_t readerCapFromLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 128;
  // An unlimited soft limit is far larger than int32_t, so it is cut down before the cast. A limit
  // of 1024 gives 512 readers, and 4096 gives 2048.
  const rlim_t soft = std::min<rlim_t>(limit.rlim_cur, INT32_MAX);
  return std::clamp<int32_t>(static_cast<int32_t>(soft / 2), 16, 2048);
}

double millisSince(int64_t startNs) { return static_cast<double>(steadyNowNs() - startNs) / 1e6; }

}  // namespace

int64_t defaultSourceBudget() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  const int64_t memory = static_cast<int64_t>(pages) * static_cast<int64_t>(pageSize);
  // Both values are tested, not their product, because two failed calls of -1 each would multiply
  // to a plausible 1. With 16 GiB of memory the share is 4 GiB; with 64 GiB the 8 GiB ceiling
  // applies.
  const int64_t share = pages <= 0 || pageSize <= 0 ? 2 * kGiB : std::min<int64_t>(memory / 4, 8 * kGiB);
  return static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(share), memoryRoom()));
}

const EnvironmentVariable kSourceMemoryVariable{"ZENT_ENGINE_SOURCE_MEMORY", "a whole number of bytes (0 or more)",
                                                takesBudget};

int64_t sourceMemoryFromEnvironment() {
  const char* text = environmentValue(kSourceMemoryVariable);
  return text ? budgetBytes(text) : -1;
}

SourceLoader::SourceLoader(std::vector<Source>& sources) : sources_(sources), entries_(sources.size()) {
  // Must come before the cap is read, or the cap would be derived from the lower limit.
  raiseOpenFileLimit();
  readerCap_ = readerCapFromLimit();
}

SourceLoader::~SourceLoader() {
  // The loader thread uses the entries and the queue, so it is joined before they are freed.
  stop();
  entries_.clear();
  openQueue_.clear();
}

void SourceLoader::configure(int64_t budget, std::function<void()> threadHook,
                             std::function<bool(TransportPlan&)> transport) {
  Lock lock(mutex_);
  budget_ = budget < 0 ? defaultSourceBudget() : budget;
  threadHook_ = std::move(threadHook);
  transport_ = std::move(transport);
}

void SourceLoader::startThread() {
  // The caller holds mutex_, which keeps two first requests from both starting a thread.
  if (thread_.joinable() || stopping_) return;
  if (budget_ < 0) budget_ = defaultSourceBudget();
  thread_ = std::thread([this] { run(); });
}

bool SourceLoader::request(int32_t slot, const std::string& path, std::string& error, int32_t fold) {
  if (!validSlot(slot)) {
    error = "no such slot";
    return false;
  }
  auto entry = std::make_shared<Entry>();
  entry->slot = slot;
  entry->path = path;
  entry->fold = fold;
  // The deadline is set before the lock is taken, so time spent waiting for mutex_ counts against
  // the answer time too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerWaitMs);
  Lock lock(mutex_);
  entry->sequence = ++requestCount_;
  try {
    // The entry is not queued yet, so a thread that cannot start leaves nothing to undo.
    startThread();
  } catch (const std::system_error&) {
    error = "cannot start the source loader";
    return false;
  }
  openQueue_.push_back(entry);
  work_.notify_all();
  while (!entry->opened && !entry->failed && !stopping_) {
    if (done_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  // Tested first, so an answer that arrives together with the timeout or a stop still counts as
  // success.
  if (entry->opened) return true;
  if (entry->failed) {
    error = entry->error;
  } else if (stopping_) {
    error = "the session is stopping";
  } else {
    error = path + " could not be read: the disk did not answer";
  }
  // The queue may still share this entry after the caller has gone; the flag tells the loader
  // thread that nobody is waiting for it.
  entry->abandoned = true;
  return false;
}

int64_t SourceLoader::chunkBlockBytes(const Entry& entry) const {
  // A stereo float chunk of 8192 frames takes 2 * 8192 * 4 = 65536 bytes; double samples take
  // twice that.
  return static_cast<int64_t>(std::max(entry.channels, 1)) * kChunkFrames * (entry.doubleSamples ? 8 : 4);
}

void SourceLoader::forget(Entry& entry) {
  if (entry.admitted) wholeBytesReserved_ -= entry.wholeBytes;
  if (entry.reader) --openReaders_;
  const Source& source = sources_[static_cast<size_t>(entry.slot)];
  if (const SourceChunk* table = source.chunks()) {
    for (int64_t c = 0; c < source.chunkCount; ++c) {
      // A negative state marks a chunk whose block is counted in chunkBytes_, so just those are
      // subtracted.
      if (table[c].state.load(std::memory_order_acquire) < 0) chunkBytes_ -= chunkBlockBytes(entry);
    }
  }
}

void SourceLoader::release(int32_t slot) {
  if (!validSlot(slot)) return;
  Lock lock(mutex_);
  std::shared_ptr<Entry>& entry = entries_[static_cast<size_t>(slot)];
  if (entry) {
    // Has to run before the Source is cleared, because it walks the chunk table to correct the
    // counters.
    forget(*entry);
    entry.reset();
  }
  sources_[static_cast<size_t>(slot)].clear();
  dirty_ = true;
}

CutShort SourceLoader::cutShort(int32_t slot) {
  if (!validSlot(slot)) return {};
  Lock lock(mutex_);
  const Entry* entry = entries_[static_cast<size_t>(slot)].get();
  return entry ? entry->cut : CutShort{};
}

bool SourceLoader::wantWhole(int32_t slot) {
  if (!validSlot(slot)) return false;
  Lock lock(mutex_);
  Entry* entry = entries_[static_cast<size_t>(slot)].get();
  if (entry == nullptr || entry->wholeWanted) return false;
  entry->wholeWanted = true;
  dirty_ = true;
  work_.notify_all();
  return true;
}

void SourceLoader::setStillToMake(int64_t bytes) {
  Lock lock(mutex_);
  // Any negative figure means kHold, so a miscounted size cannot act as extra room.
  stillToMake_ = bytes < 0 ? kHold : bytes;
  work_.notify_all();
}

int64_t SourceLoader::wholeBytesToLoad(const std::vector<int32_t>& slots) {
  Lock lock(mutex_);
  int64_t bytes = 0;
  std::vector<int32_t> counted;
  for (int32_t slot : slots) {
    const Entry* e = validSlot(slot) ? entries_[static_cast<size_t>(slot)].get() : nullptr;
    if (e == nullptr || !e->opened || e->resident || e->admitted) continue;
    // Several clips may share a slot: slots 3, 3 and 5 add the bytes of 3 once.
    if (std::find(counted.begin(), counted.end(), slot) != counted.end()) continue;
    counted.push_back(slot);
    bytes += e->wholeBytes;
  }
  return bytes;
}

int64_t SourceLoader::wholeBytesToRead() {
  Lock lock(mutex_);
  return bytesToRead();
}

void SourceLoader::setUses(int64_t key, std::vector<ClipUse> uses) {
  Lock lock(mutex_);
  // A key's list is replaced as a whole, while lists under other keys stay, so two owners can have
  // uses registered side by side.
  auto found = std::find_if(useLists_.begin(), useLists_.end(), [key](const auto& list) { return list.first == key; });
  if (found != useLists_.end()) {
    found->second = std::move(uses);
  } else {
    useLists_.emplace_back(key, std::move(uses));
  }
  dirty_ = true;
  work_.notify_all();
}

void SourceLoader::dropUses(int64_t key) {
  Lock lock(mutex_);
  std::erase_if(useLists_, [key](const auto& list) { return list.first == key; });
  dirty_ = true;
  work_.notify_all();
}

double SourceLoader::waitReady(const std::vector<int32_t>& slots, const std::vector<int32_t>& wholeSlots,
                               double softMs, double hardMs) {
  const int64_t began = steadyNowNs();
  Lock lock(mutex_);
  // An entry counts as planned only if a pass later than this one handled it; an older plan may
  // not know the current uses.
  const uint64_t startPass = pass_;
  dirty_ = true;
  work_.notify_all();
  for (;;) {
    const double elapsed = millisSince(began);
    bool ready = true;
    for (int32_t slot : slots) {
      const Entry* e = validSlot(slot) ? entries_[static_cast<size_t>(slot)].get() : nullptr;
      if (e == nullptr || e->resident) continue;
      const bool givenUp = e->wholeFrames > e->frames;
      // The whole load was given up, and more waiting would not make this slot resident, so it no
      // longer holds the caller back.
      if (givenUp && (e->wholeWanted || e->urgentFailed)) continue;
      if (e->plannedPass <= startPass || e->wholeWanted || e->urgentChunks > 0 ||
          (e->admitted && elapsed < softMs)) {
        ready = false;
      }
    }
    for (int32_t slot : wholeSlots) {
      const Entry* e = validSlot(slot) ? entries_[static_cast<size_t>(slot)].get() : nullptr;
      if (e == nullptr || e->resident) continue;
      if (e->wholeFrames <= e->frames && elapsed < softMs) ready = false;
    }
    // Running out of time returns the same way as being ready; the caller sees only the elapsed
    // milliseconds.
    if (ready || elapsed >= hardMs || stopping_) return elapsed;
    // Sleeps to the next limit, but 1 to 20 ms at a time. With limits of 50 and 200, 45 ms elapsed
    // gives a 5 ms wait and 60 ms gives 20. The lower bound prevents spinning just before a limit.
    const double wait = std::clamp(std::min(hardMs - elapsed, elapsed < softMs ? softMs - elapsed : hardMs - elapsed),
                                   1.0, 20.0);
    done_.wait_for(lock, std::chrono::microseconds(static_cast<int64_t>(wait * 1000.0)));
  }
}

LoaderStats SourceLoader::stats() {
  Lock lock(mutex_);
  LoaderStats s;
  s.missingFrames = static_cast<uint64_t>(misses_.frames.load(std::memory_order_relaxed));
  s.misses = static_cast<uint64_t>(misses_.reads.load(std::memory_order_relaxed));
  s.wholeBytes = wholeBytesReserved_;
  s.chunkBytes = chunkBytes_;
  // Before a budget is set, this reports what the default would be now, without storing it.
  s.budgetBytes = budget_ < 0 ? defaultSourceBudget() : budget_;
  int64_t pending = 0;
  for (const std::shared_ptr<Entry>& e : entries_) {
    if (!e || !e->opened) continue;
    if (e->resident) {
      ++s.wholeSources;
    } else {
      ++s.streamedSources;
      pending += std::max<int64_t>(e->pendingChunks, 0);
    }
  }
  s.chunksWaiting = static_cast<uint32_t>(std::min<int64_t>(pending, INT32_MAX));
  s.chunksLoaded = static_cast<uint64_t>(chunkLoads_);
  s.bytesRead = static_cast<uint64_t>(bytesRead_);
  s.readNs = static_cast<uint64_t>(readNs_);
  return s;
}

void SourceLoader::stop() {
  {
    Lock lock(mutex_);
    // Set under the mutex so that a thread between its test and its wait cannot miss the wake-up.
    stopping_ = true;
  }
  work_.notify_all();
  done_.notify_all();
  // A thread cannot join itself, and a second stop finds nothing left to join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

int32_t SourceLoader::openReaders() {
  Lock lock(mutex_);
  return openReaders_;
}

uint64_t SourceLoader::passes() {
  Lock lock(mutex_);
  return pass_;
}

bool SourceLoader::resident(int32_t slot) {
  if (!validSlot(slot)) return false;
  Lock lock(mutex_);
  const Entry* e = entries_[static_cast<size_t>(slot)].get();
  return e != nullptr && e->resident;
}

}  // namespace zent::engine::live
