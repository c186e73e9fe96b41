// The source loader's thread: opening requested files, planning which
// chunks are wanted and when, admitting whole loads within the budget,
// loading one chunk or one whole-load piece per turn, and evicting.
//
// The thread holds the loader mutex except while it opens files, reads
// audio, allocates sample storage and waits; after each of those it checks
// that the entry is still its slot's entry and drops the result when not.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>

#include "engine/foundations/memory/memory_limit.h"
#include "engine/live/session/source_loader.h"
#include "engine/mix/source_files.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {
namespace {

constexpr int64_t kPlanMoves = kChunkFrames;  // a forward move this large re-plans
// With no other cause to plan, a pending retry waits until 100 ms after the last plan, so a
// failing file is not reopened on each turn.
constexpr int64_t kRetryNs = 100'000'000;
// Frames of a whole load read per turn, so opens, plans and chunk loads get in between. A file of
// 300000 frames takes pieces of 131072, 131072 and 37856.
constexpr int64_t kWholePiece = 131072;
constexpr int64_t kMarkedChunks = 512;  // at most this many + 1 per use and segment
constexpr auto kIdleWait = std::chrono::milliseconds(5);

}  // namespace

// The slot may have been emptied or given to another entry while the mutex was free, so results
// are kept only after this test.
bool SourceLoader::current(const std::shared_ptr<Entry>& entry) const {
  return entries_[static_cast<size_t>(entry->slot)] == entry;
}

void SourceLoader::run() {
  std::function<void()> hook;
  {
    Lock lock(mutex_);
    hook = threadHook_;
  }
  if (hook) hook();
  Lock lock(mutex_);
  // Starting at 8 makes the first turn that opens no file build a plan.
  int64_t loadsSincePlan = 8;
  bool idle = false;
  while (!stopping_) {
    try {
      turn(lock, loadsSincePlan, idle);
    } catch (const std::bad_alloc&) {
      // Out of memory in the loader's own tables: try again shortly.
      if (!lock.owns_lock()) lock.lock();
      // The exception can come from a stretch without the mutex, hence the relock. The retry also
      // brings back a plan cut off half way, since plan() clears dirty_ before it fills its
      // tables.
      retryPending_ = true;
      work_.wait_for(lock, kIdleWait);
    }
  }
}

// Does one unit of work: a requested file first, then a streaming chunk, then a piece of a whole
// load. Returns true after work and false after a wait; the caller keeps loadsSincePlan and idle
// between turns.
bool SourceLoader::turn(Lock& lock, int64_t& loadsSincePlan, bool& idle) {
  if (!openQueue_.empty()) {
    std::shared_ptr<Entry> entry = openQueue_.front();
    openQueue_.erase(openQueue_.begin());
    open(lock, entry);
    return true;
  }
  TransportPlan plan;
  bool havePlan = transport_ && transport_(plan);
  // When the transport gives no answer the last plan stands in, so planWanted() sees no change and
  // loaded chunks keep their dues.
  if (!havePlan && lastHadPlan_) {
    plan = lastPlan_;
    havePlan = true;
  }
  // Eight chunk loads force a new plan, so the request order follows the position even when it has
  // moved less than kPlanMoves.
  if (loadsSincePlan >= 8 || planWanted(havePlan, plan)) {
    loadsSincePlan = 0;
    this->plan(havePlan, plan);
  } else if (idle) {
    work_.wait_for(lock, kIdleWait);
    return false;
  }
  admit();
  if (nextChunk(lock)) {
    ++loadsSincePlan;
    idle = false;
    return true;
  }
  if (nextWholePiece(lock)) {
    idle = false;
    return true;
  }
  work_.wait_for(lock, kIdleWait);
  idle = true;
  return false;
}

void SourceLoader::open(Lock& lock, const std::shared_ptr<Entry>& entry) {
  const std::string path = entry->path;
  const int32_t fold = entry->fold;
  lock.unlock();
  auto reader = std::make_unique<AudioFileReader>();
  std::string error;
  bool ok = reader->open(path, error);
  if (ok && reader->channels() > 2 && fold == 0) {
    ok = false;
    error = path + " has more than two channels";
  }
  lock.lock();
  // A request abandoned during the open leaves the slot and its source as they were; the new
  // reader goes with the local pointer.
  if (entry->abandoned) {
    done_.notify_all();
    return;
  }
  Entry& e = *entry;
  Source& source = sources_[static_cast<size_t>(e.slot)];
  if (ok) {
    e.rate = reader->rate();
    e.fileChannels = reader->channels();
    e.floatExact = reader->isFloatExact();
    e.cut = reader->cutShort();
    const bool folded = fold != 0 && e.fileChannels >= 3;
    // A fold takes effect from three channels up: a six-channel file gives one channel with fold 1
    // and two with any other nonzero fold, while a stereo file keeps its two.
    e.channels = folded ? (fold == 1 ? 1 : 2) : e.fileChannels;
    e.frames = static_cast<int64_t>(reader->frames());
    e.doubleSamples = !folded && !e.floatExact;
    // The slot's former entry is dropped only now that the new file has opened, and before the
    // source takes the new file's shape.
    if (const std::shared_ptr<Entry>& earlier = entries_[static_cast<size_t>(e.slot)]) forget(*earlier);
    entries_[static_cast<size_t>(e.slot)].reset();
    source.reset(e.rate, e.channels, e.frames, e.doubleSamples ? 1 : 0);
    // Rounded up so that a partial last chunk has a due too: one frame past two full chunks makes
    // three.
    const int64_t chunks = (e.frames + kChunkFrames - 1) / kChunkFrames;
    try {
      e.dues.assign(static_cast<size_t>(chunks), kNone);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    ok = ok && source.makeChunkTable(&misses_);
    if (!ok) {
      source.clear();
      error = path + ": not enough memory for its audio";
    }
  }
  if (!ok) {
    e.failed = true;
    e.error = error;
    done_.notify_all();
    return;
  }
  e.reader = std::move(reader);
  e.lastUse = ++useStamp_;
  ++openReaders_;
  // What the whole file costs against the budget: 1000 stereo frames take 8000 bytes as float and
  // 16000 as double.
  e.wholeBytes = static_cast<int64_t>(e.channels) * e.frames * (e.doubleSamples ? 8 : 4);
  entries_[static_cast<size_t>(e.slot)] = entry;
  e.opened = true;
  dirty_ = true;
  closeReadersOverCap(&e);
  done_.notify_all();
}

// Small forward motion needs no new plan, as the window reaches ahead of the position. A changed
// loop, stop or play state, a jump, or an overdue retry does.
bool SourceLoader::planWanted(bool havePlan, const TransportPlan& plan) const {
  if (dirty_ || havePlan != lastHadPlan_) return true;
  if (havePlan) {
    const TransportPlan& last = lastPlan_;
    if (plan.playing != last.playing || plan.looping != last.looping || plan.loopStart != last.loopStart ||
        plan.loopEnd != last.loopEnd || plan.stopAt != last.stopAt) {
      return true;
    }
    int64_t move = plan.position - last.position;
    // A wrap looks like a jump back. With a loop from 1000 to 5000, going from 4900 to 1100 gives
    // -3800, and adding the loop's 4000 leaves a forward move of 200.
    if (move < 0 && plan.playing && plan.looping && plan.position >= plan.loopStart &&
        plan.position < plan.loopEnd && last.position < plan.loopEnd) {
      move += plan.loopEnd - plan.loopStart;  // the loop's wrap
    }
    if (move < 0 || move >= kPlanMoves) return true;
  }
  return retryPending_ && steadyNowNs() - lastPlanNs_ >= kRetryNs;
}

namespace {

// The window segments of a source at rate `rate` around the plan.
struct Window {
  // Timeline frames from a up to but not including b. The base is the due at the end where
  // counting starts: a going forward, b going backward.
  struct Piece {
    int64_t a, b, base;
    bool backward;
  };
  // Five is the most windowFor() fills: one piece behind, one ahead and three passes through the
  // loop.
  Piece pieces[5];
  int count = 0;
};

Window windowFor(bool havePlan, const TransportPlan& plan, int64_t rate) {
  Window w;
  if (!havePlan) return w;
  const int64_t p = plan.position;
  // The second already played ranks after the two seconds ahead. At rate 48000 the frames just
  // behind p are due at 96000, the oldest near 144000.
  w.pieces[w.count++] = {p - rate, p, 2 * rate, true};
  const bool wraps = plan.playing && plan.looping && p < plan.loopEnd;
  if (!wraps) {
    int64_t end = p + 2 * rate;
    // Nothing past a coming stop is wanted; a stop at p itself leaves no piece ahead.
    if (plan.playing && plan.stopAt >= p) end = std::min(plan.stopAt, end);
    if (end > p) w.pieces[w.count++] = {p, end, 0, false};
    return w;
  }
  if (rate <= 0) return w;
  const int64_t first = std::min(p + 2 * rate, plan.loopEnd);
  w.pieces[w.count++] = {p, first, 0, false};
  // Frames ahead covered so far, which become the base of the next pass. At rate 48000 with p at
  // 90000 and a loop from 0 to 100000, the first piece covers 10000 frames and the next runs from
  // 0 to 86000 with base 10000.
  int64_t done = first - p;
  for (int k = 0; k < 3 && done < 2 * rate; ++k) {
    const int64_t b = std::min(plan.loopStart + (2 * rate - done), plan.loopEnd);
    if (b <= plan.loopStart) break;
    w.pieces[w.count++] = {plan.loopStart, b, done, false};
    done += b - plan.loopStart;
  }
  return w;
}

// The distance is capped before the cast because a tiny ratio can push it beyond what int64_t
// holds.
int64_t dueOf(int64_t base, double distance) { return base + static_cast<int64_t>(std::min(distance, 1e15)); }

}  // namespace

// Lowers the dues of the chunks that hold source frames s up to but not including u. Dividing by
// the ratio turns source frames into timeline frames: at ratio 2, a chunk starting 10000 frames
// past s is due 5000 after the base.
void SourceLoader::markRange(Entry& e, int64_t s, int64_t u, double ratio, int64_t base, bool backward) {
  const int64_t lo = std::max<int64_t>(s, 0);
  const int64_t hi = std::min(u, e.frames);
  if (lo >= hi) return;
  const int64_t c0 = lo / kChunkFrames;
  const int64_t c1 = (hi - 1) / kChunkFrames;
  const double per = ratio > 0.0 ? ratio : 1.0;
  // Several uses and window pieces can reach the same chunk; the soonest due wins.
  auto lower = [&](int64_t c, int64_t distance) {
    int64_t& due = e.dues[static_cast<size_t>(c)];
    due = std::min(due, dueOf(base, static_cast<double>(distance) / per));
  };
  if (backward) {
    // Distance runs from u back to the chunk's end, so the chunk holding the last frame gets 0.
    // The cap drops the chunks farthest from u.
    for (int64_t c = std::max(c0, c1 - kMarkedChunks); c <= c1; ++c) lower(c, u - std::min(kChunkFrames * (c + 1), u));
  } else {
    // Distance is taken from s before clamping: at ratio 1, a range starting 500 frames ahead of
    // the file's first frame makes chunk 0 due 500 after the base.
    for (int64_t c = c0; c <= std::min(c0 + kMarkedChunks, c1); ++c) lower(c, std::max<int64_t>(0, kChunkFrames * c - s));
  }
}

void SourceLoader::markDues(Entry& e, const ClipUse& use, const Segment& segment) {
  const int64_t f = std::max(use.start, segment.a);
  const int64_t t = std::min(use.start + use.length, segment.b);
  if (f >= t) return;
  // Adds the wait from the segment's starting end to where the clip overlaps it, so a clip
  // entering 3000 frames into a forward piece starts 3000 later.
  const int64_t base = segment.base + (segment.backward ? segment.b - t : f - segment.a);
  if (use.ratio <= 0.0) {
    markRange(e, f + use.offset - use.start, t + use.offset - use.start, 0.0, base, segment.backward);
  } else {
    const auto s = static_cast<int64_t>(std::floor(static_cast<double>(f - use.start) * use.ratio + use.ratioStart));
    // The end includes the frame after the last position read. At ratio 1.5 from ratioStart 0,
    // clip frames 100 to 199 give s = 150 and a last position of 298, so u is 300.
    const auto u =
        static_cast<int64_t>(std::floor(static_cast<double>(t - use.start - 1) * use.ratio + use.ratioStart)) + 2;
    markRange(e, s, u, use.ratio, base, segment.backward);
  }
}

// Sets the entry's dues from the uses of its slot, then queues missing chunks and evicts loaded
// ones no use wants. The caller must have reset the dues to kNone, since marking only lowers them.
void SourceLoader::planEntry(Entry& e, bool havePlan, const TransportPlan& plan) {
  const int64_t rate = e.rate;
  const int64_t position = havePlan ? plan.position : 0;
  const Window window = windowFor(havePlan, plan, rate);
  for (const auto& [key, uses] : useLists_) {
    for (const ClipUse& use : uses) {
      if (use.slot != e.slot) continue;
      for (int k = 0; k < window.count; ++k) {
        const Window::Piece& w = window.pieces[k];
        markDues(e, use, Segment{w.a, w.b, w.base, w.backward});
      }
      // Beyond the window, the first second of each use is wanted so that a jump to a clip finds
      // its start loaded. An admitted entry skips this, as its whole load will cover it.
      if (e.admitted) continue;
      const int64_t n = std::min(rate, use.length);
      if (n <= 0) continue;
      int64_t s = use.offset;
      int64_t u = use.offset + n;
      if (use.ratio > 0.0) {
        s = static_cast<int64_t>(std::floor(use.ratioStart));
        u = static_cast<int64_t>(std::floor(static_cast<double>(n - 1) * use.ratio + use.ratioStart)) + 2;
      }
      s = std::max<int64_t>(s, 0);
      u = std::min(u, e.frames);
      if (s >= u) continue;
      // Clip starts rank behind the window, nearest first: at rate 48000, a clip 10000 frames from
      // the position is due at 154000.
      const int64_t due = std::abs(position - use.start) + 3 * rate;
      const int64_t c0 = s / kChunkFrames;
      const int64_t c1 = std::min((u - 1) / kChunkFrames, c0 + kMarkedChunks);
      for (int64_t c = c0; c <= c1; ++c) {
        int64_t& d = e.dues[static_cast<size_t>(c)];
        d = std::min(d, due);
      }
    }
  }
  Source& source = sources_[static_cast<size_t>(e.slot)];
  const SourceChunk* table = source.chunks();
  e.hot = false;
  e.pendingChunks = 0;
  e.urgentChunks = 0;
  const std::shared_ptr<Entry>& shared = entries_[static_cast<size_t>(e.slot)];
  for (int64_t c = 0; c < static_cast<int64_t>(e.dues.size()); ++c) {
    const int64_t due = e.dues[static_cast<size_t>(c)];
    const bool loaded = table != nullptr && table[c].state.load(std::memory_order_acquire) < 0;
    // Dues up to three seconds count as urgent; this takes in the window and a clip start exactly
    // at the position. A negative chunk state means loaded.
    if (due <= 3 * rate) {
      e.hot = true;
      if (!loaded) {
        ++e.pendingChunks;
        ++e.urgentChunks;
        requests_.push_back({due, e.sequence, c, shared});
      }
    } else if (due != kNone) {
      if (!loaded) {
        ++e.pendingChunks;
        requests_.push_back({due, e.sequence, c, shared});
      }
    } else if (loaded && source.evictChunk(c)) {
      // The bytes come off only when the eviction succeeded; otherwise the chunk stays counted and
      // a later plan can try again.
      chunkBytes_ -= chunkBlockBytes(e);
    }
  }
  e.plannedPass = pass_;
}

// Returns true once no chunk of the entry is left loaded, which lets plan() stop asking.
bool SourceLoader::evictAll(Entry& e) {
  Source& source = sources_[static_cast<size_t>(e.slot)];
  const SourceChunk* table = source.chunks();
  if (table == nullptr) return true;
  bool none = true;
  for (int64_t c = 0; c < source.chunkCount; ++c) {
    if (table[c].state.load(std::memory_order_acquire) >= 0) continue;
    if (source.evictChunk(c)) {
      chunkBytes_ -= chunkBlockBytes(e);
    } else {
      none = false;  // pinned by a reader: tried again at the next plan
    }
  }
  return none;
}

// Rebuilds the dues and the request list from nothing, so requests from the previous plan do not
// survive it. Resident entries take no part except to give back the chunks their whole audio
// replaced.
void SourceLoader::plan(bool havePlan, const TransportPlan& plan) {
  ++pass_;
  dirty_ = false;
  requests_.clear();
  cursor_ = 0;
  lastPlan_ = plan;
  lastHadPlan_ = havePlan;
  lastPlanNs_ = steadyNowNs();
  retryPending_ = false;
  for (const std::shared_ptr<Entry>& e : entries_) {
    if (e && e->opened && !e->resident) {
      std::fill(e->dues.begin(), e->dues.end(), kNone);
      planEntry(*e, havePlan, plan);
    }
  }
  // Sequence and chunk break ties, which keeps the order of equal dues fixed.
  std::sort(requests_.begin(), requests_.end(), [](const ChunkRequest& x, const ChunkRequest& y) {
    if (x.due != y.due) return x.due < y.due;
    if (x.sequence != y.sequence) return x.sequence < y.sequence;
    return x.chunk < y.chunk;
  });
  for (const std::shared_ptr<Entry>& e : entries_) {
    if (e && e->resident && !e->chunksReleased) e->chunksReleased = evictAll(*e);
  }
  done_.notify_all();
}

int64_t SourceLoader::bytesToRead() const {
  int64_t bytes = 0;
  for (const std::shared_ptr<Entry>& e : entries_) {
    if (!e || !e->admitted || e->resident || e->frames <= 0 || e->wholeFrames > e->frames) continue;
    // The unread share of a load: 8000000 bytes over 1000000 frames with 250000 read leaves
    // 6000000. Doubles keep the product from overflowing.
    bytes += static_cast<int64_t>(static_cast<double>(e->wholeBytes) * static_cast<double>(e->frames - e->wholeFrames) /
                                  static_cast<double>(e->frames));
  }
  return bytes;
}

// A load the session did not ask for is admitted within the budget only
// when the room the process has left, read now, holds its bytes besides
// what the session still has to make and what admitted loads still read;
// one that does not fit streams from then on, as on a budget of 0.
void SourceLoader::admit() {
  const int64_t budget = std::max<int64_t>(budget_, 0);
  bool roomRead = false;
  double room = 0.0;
  for (const std::shared_ptr<Entry>& e : entries_) {
    if (!e || !e->opened || e->admitted || e->resident || e->wholeFrames > e->frames) continue;
    if (!e->wholeWanted) {
      // A negative stillToMake_ holds back loads that were not asked for; wanted ones pass without
      // the budget or room test but still count as reserved.
      if (e->roomless || stillToMake_ < 0 || wholeBytesReserved_ + e->wholeBytes > budget) continue;
      if (!roomRead && e->wholeBytes > 0) {
        room =
            static_cast<double>(memoryRoom()) - static_cast<double>(stillToMake_) - static_cast<double>(bytesToRead());
        roomRead = true;
      }
      if (e->wholeBytes > 0 && static_cast<double>(e->wholeBytes) > room) {
        e->roomless = true;
        continue;
      }
    }
    // The room is read once per call, so each admission is taken off it: with room for 100 MB, a
    // second load of 60 MB finds 40. Loads admitted before the reading are already in
    // bytesToRead().
    if (roomRead) room -= static_cast<double>(e->wholeBytes);
    e->admitted = true;
    wholeBytesReserved_ += e->wholeBytes;
  }
}

bool SourceLoader::nextChunk(Lock& lock) {
  while (cursor_ < requests_.size()) {
    const ChunkRequest& request = requests_[cursor_++];
    std::shared_ptr<Entry> entry = request.entry.lock();
    // Requests can outlive what they ask for, so those whose entry has left its slot or become
    // resident are passed over, as are chunks loaded since the plan.
    if (!entry || entry->resident || !current(entry)) continue;
    const Source& source = sources_[static_cast<size_t>(entry->slot)];
    const SourceChunk* table = source.chunks();
    if (table == nullptr || request.chunk >= source.chunkCount ||
        table[request.chunk].state.load(std::memory_order_acquire) < 0) {
      continue;
    }
    loadChunk(lock, entry, request.chunk);
    return true;
  }
  return false;
}

bool SourceLoader::nextWholePiece(Lock& lock) {
  std::shared_ptr<Entry> best;
  for (const std::shared_ptr<Entry>& e : entries_) {
    // A load that could not get its reader sits out until the next plan raises pass_. Among the
    // rest, wanted loads come first, then the lowest sequence.
    if (!e || !e->admitted || e->resident || e->wholeFrames > e->frames || e->retryPass > pass_) continue;
    if (!best || (e->wholeWanted && !best->wholeWanted) ||
        (e->wholeWanted == best->wholeWanted && e->sequence < best->sequence)) {
      best = e;
    }
  }
  if (!best) return false;
  loadWholePiece(lock, best);
  return true;
}

// Reopens a file whose reader was closed under the cap. The file must still match the rate,
// channels, length and sample kind found at first, since the source's tables were sized from them.
bool SourceLoader::ensureReader(Lock& lock, const std::shared_ptr<Entry>& entry) {
  Entry& e = *entry;
  e.lastUse = ++useStamp_;
  if (e.reader) return true;
  const std::string path = e.path;
  lock.unlock();
  auto reader = std::make_unique<AudioFileReader>();
  std::string error;
  const bool same = reader->open(path, error) && reader->rate() == e.rate && reader->channels() == e.fileChannels &&
                    static_cast<int64_t>(reader->frames()) == e.frames && reader->isFloatExact() == e.floatExact;
  lock.lock();
  if (!same || !current(entry)) return false;
  e.reader = std::move(reader);
  ++openReaders_;
  closeReadersOverCap(&e);
  return true;
}

void SourceLoader::closeReadersOverCap(const Entry* spared) {
  while (openReaders_ > readerCap_) {
    Entry* pick = nullptr;
    for (const std::shared_ptr<Entry>& e : entries_) {
      if (!e || e.get() == spared || !e->reader) continue;
      // Entries that are not hot lose their readers first, then the least recently used. If only
      // the spared reader is left, the count may stay above the cap.
      if (pick == nullptr || (pick->hot && !e->hot) || (pick->hot == e->hot && e->lastUse < pick->lastUse)) {
        pick = e.get();
      }
    }
    if (pick == nullptr) return;
    pick->reader.reset();
    --openReaders_;
  }
}

// Runs without the mutex. Turning bad_alloc into a plain failure lets loadChunk() reach the code
// that frees its raw block.
bool SourceLoader::readInto(Entry& e, AudioFileReader& reader, int64_t first, int64_t count, void* const* planes,
                            std::string& error) {
  try {
    const auto at = static_cast<uint64_t>(first);
    const auto n = static_cast<uint64_t>(count);
    if (e.doubleSamples) {
      double* out[2] = {static_cast<double*>(planes[0]), static_cast<double*>(planes[1])};
      return reader.readDouble(at, n, out, e.channels, error);
    }
    float* out[2] = {static_cast<float*>(planes[0]), static_cast<float*>(planes[1])};
    if (e.fold == 0 || e.fileChannels < 3) return reader.readFloat(at, n, out, e.channels, error);
    return readFramesFolded(reader, e.fold, first, count, out, e.foldScratch, error);
  } catch (const std::bad_alloc&) {
    error = "not enough memory to read the audio";
    return false;
  }
}

// Waiters are woken at the entry's first urgent failure. Clearing the due drops the chunk until
// the retry's plan marks it again and recounts the pending chunks.
void SourceLoader::chunkFailed(Entry& e, int64_t chunk) {
  if (chunk < 0 || chunk >= static_cast<int64_t>(e.dues.size())) return;
  int64_t& due = e.dues[static_cast<size_t>(chunk)];
  if (due <= 3 * static_cast<int64_t>(e.rate) && !e.urgentFailed) {
    e.urgentFailed = true;
    done_.notify_all();
  }
  due = kNone;
  retryPending_ = true;
}

void SourceLoader::loadChunk(Lock& lock, const std::shared_ptr<Entry>& entry, int64_t chunk) {
  if (!ensureReader(lock, entry)) {
    chunkFailed(*entry, chunk);
    return;
  }
  Entry& e = *entry;
  const int64_t n = std::min(kChunkFrames, e.frames - kChunkFrames * chunk);
  const int32_t channels = e.channels;
  const uint8_t kind = e.doubleSamples ? 1 : 0;
  const size_t sample = e.doubleSamples ? 8 : 4;
  AudioFileReader& reader = *e.reader;
  lock.unlock();
  const int64_t began = steadyNowNs();
  void* block = Source::allocateChunkBlock(channels, kind);
  std::string error;
  bool ok = block != nullptr;
  if (ok) {
    // The second channel starts a full chunk in, even when the file's last chunk is shorter.
    void* planes[2] = {block, static_cast<char*>(block) + kChunkFrames * sample};
    ok = readInto(e, reader, kChunkFrames * chunk, n, planes, error);
  }
  const int64_t took = steadyNowNs() - began;
  lock.lock();
  if (ok) {
    bytesRead_ += n * reader.frameBytes();
    readNs_ += took;
  }
  Source& source = sources_[static_cast<size_t>(e.slot)];
  const SourceChunk* table = source.chunks();
  if (!current(entry) || table == nullptr) {
    Source::freeChunkBlock(block);
    return;
  }
  if (!ok) {
    Source::freeChunkBlock(block);
    chunkFailed(e, chunk);
    return;
  }
  if (!source.publishChunk(chunk, block)) return;  // already loaded: the block is freed
  chunkBytes_ += chunkBlockBytes(e);
  ++chunkLoads_;
  int64_t& due = e.dues[static_cast<size_t>(chunk)];
  if (e.pendingChunks > 0) --e.pendingChunks;
  // The due must be tested before it is cleared below, as it tells whether the chunk was counted
  // as urgent.
  if (e.urgentChunks > 0 && due <= 3 * static_cast<int64_t>(e.rate)) --e.urgentChunks;
  due = kNone;
  done_.notify_all();
}

void SourceLoader::giveUpWhole(Entry& e) {
  e.wholeData.reset();
  if (e.admitted) wholeBytesReserved_ -= e.wholeBytes;
  e.admitted = false;
  e.wholeBytes = 0;
  // One past the end is the mark that admit(), bytesToRead() and nextWholePiece() test to leave
  // the entry out.
  e.wholeFrames = e.frames + 1;  // streams from now on
}

void SourceLoader::loadWholePiece(Lock& lock, const std::shared_ptr<Entry>& entry) {
  Entry& e = *entry;
  if (!ensureReader(lock, entry)) {
    if (current(entry)) {
      // Skipping the entry until the next plan keeps the thread from reopening the file turn after
      // turn.
      e.retryPass = pass_ + 1;
      retryPending_ = true;
    }
    return;
  }
  if (!e.wholeData) {
    const int32_t channels = e.channels;
    const int64_t frames = e.frames;
    const bool wide = e.doubleSamples;
    const double bytes = static_cast<double>(e.wholeBytes);
    lock.unlock();
    // The last look before the pages are taken: the kernel would kill the
    // process as the reads fill memory that is not there.
    std::unique_ptr<SourceData> data(fitsInMemory(bytes) ? new (std::nothrow) SourceData : nullptr);
    const bool ok = data != nullptr && data->allocate(channels, frames, wide);
    lock.lock();
    if (!current(entry)) return;
    if (!ok) {
      giveUpWhole(e);
      return;
    }
    e.wholeData = std::move(data);
  }
  const int64_t first = e.wholeFrames;
  const int64_t n = std::min(kWholePiece, e.frames - first);
  SourceData& data = *e.wholeData;
  AudioFileReader& reader = *e.reader;
  void* planes[2];
  for (int c = 0; c < 2; ++c) {
    planes[c] = e.doubleSamples ? static_cast<void*>(data.doubleChannel(c) ? data.doubleChannel(c) + first : nullptr)
                                : static_cast<void*>(data.floatChannel(c) ? data.floatChannel(c) + first : nullptr);
  }
  lock.unlock();
  const int64_t began = steadyNowNs();
  std::string error;
  // An empty file has nothing to read and becomes resident on this turn.
  const bool ok = n == 0 || readInto(e, reader, first, n, planes, error);
  const int64_t took = steadyNowNs() - began;
  lock.lock();
  if (ok) {
    bytesRead_ += n * reader.frameBytes();
    readNs_ += took;
  }
  if (!current(entry)) return;
  if (!ok) {
    giveUpWhole(e);
    return;
  }
  e.wholeFrames += n;
  if (e.wholeFrames < e.frames) return;
  sources_[static_cast<size_t>(e.slot)].adoptData(e.wholeData);
  e.wholeData.reset();
  e.resident = true;
  e.pendingChunks = 0;
  e.urgentChunks = 0;
  e.reader.reset();
  --openReaders_;
  // The next plan evicts the streamed chunks, now that the source has its whole audio.
  dirty_ = true;
  done_.notify_all();
}

}  // namespace zent::engine::live
