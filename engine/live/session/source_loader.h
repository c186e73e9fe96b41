// SourceLoader: brings the audio files of a live session's clips into the
// session's source slots while it plays. Each slot's file is opened (header
// only) on request; from then on it is held whole when the session asks for
// it, or when the memory budget allows and its bytes, with what the session
// still has to make and what admitted whole loads have still to read, fit in
// memoryRoom() read as it is admitted; else it is streamed as 8192-frame
// chunks from one second behind the published transport position to two
// seconds ahead (with the loop's wrap) and from every clip's head, and
// evicted when no longer wanted and no reader holds it.
//
// Threads: the session's threads call the operations below (each takes the
// loader mutex); one loader thread, started by the first request, does all
// file work and drops the mutex while it opens, reads and allocates. Audio
// threads read the Source objects without a lock (engine/stream/source.h):
// frames not loaded read as silence and are counted in `misses`.
//
// Sentences:
//   "no such slot"                                    request, slot outside 0..4095
//   "the session is stopping"                         request after stop
//   path " could not be read: the disk did not answer"  no answer in 10 s
//   path " has more than two channels"                3+ channels without a fold
//   the reader's open sentence                        ("cannot open " path ": " cause, ...)
//   path ": not enough memory for its audio"          no memory for the chunk table
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/live/engine/telemetry_file.h"
#include "engine/live/session/transport_plan.h"
#include "engine/stream/source.h"
#include "shared/audio/audio_file_reader.h"
#include "shared/environment/environment.h"

namespace zent::engine::live {

// One clip's use of a slot: timeline frames [start, start + length) play
// source frames from `offset` on, or, when ratio > 0, from source position
// ratioStart advancing `ratio` frames per timeline frame.
struct ClipUse {
  int32_t slot = 0;
  int64_t start = 0;
  int64_t length = 0;
  int64_t offset = 0;
  double ratio = 0.0;
  double ratioStart = 0.0;
};

// The loader's counters as the telemetry file takes them.
using LoaderStats = SourceLoaderStats;

// A negative budget's replacement: a quarter of the machine's memory, at
// most 8 GiB (2 GiB when the size cannot be had), and at most memoryRoom()
// as it is now.
int64_t defaultSourceBudget();

// ZENT_ENGINE_SOURCE_MEMORY, the budget in bytes when the options give none:
// decimal digits (at most 18), 0 streaming every source.
extern const EnvironmentVariable kSourceMemoryVariable;
// Its value, or -1 when it is unset, empty or not taken.
int64_t sourceMemoryFromEnvironment();

class SourceLoader {
 public:
  static constexpr int64_t kNone = INT64_MAX;  // a chunk nobody wants

  struct Entry {
    int32_t slot = 0;
    uint64_t sequence = 0;
    std::string path;
    std::unique_ptr<AudioFileReader> reader;
    uint64_t lastUse = 0;
    bool opened = false;
    bool failed = false;
    bool abandoned = false;
    std::string error;
    int32_t rate = 48000;
    int32_t channels = 0;
    int64_t frames = 0;
    bool doubleSamples = false;
    int32_t fold = 0;
    int32_t fileChannels = 0;
    bool floatExact = true;
    CutShort cut;  // as the file's header and size gave it at the open
    std::vector<float> foldScratch;
    bool wholeWanted = false;
    bool roomless = false;  // no room to load it whole when admitted: streams unless wanted whole
    bool admitted = false;
    bool resident = false;
    int64_t wholeBytes = 0;
    int64_t wholeFrames = 0;  // frames + 1: the whole load was given up
    uint64_t retryPass = 0;
    std::unique_ptr<SourceData> wholeData;
    std::vector<int64_t> dues;  // per chunk, timeline frames; kNone
    int64_t pendingChunks = 0;
    int64_t urgentChunks = 0;
    bool hot = false;
    bool urgentFailed = false;
    uint64_t plannedPass = 0;
    bool chunksReleased = false;
  };

  // Over the session's slots; raises the open-file limit once per process
  // and sets the reader cap from it.
  explicit SourceLoader(std::vector<Source>& sources);
  ~SourceLoader();  // stop(), then frees everything
  SourceLoader(const SourceLoader&) = delete;
  SourceLoader& operator=(const SourceLoader&) = delete;

  // A negative budget becomes defaultSourceBudget(). The hook runs first on
  // the loader thread; the reader fills a plan from the published transport
  // (false: none could be had).
  void configure(int64_t budget, std::function<void()> threadHook, std::function<bool(TransportPlan&)> transport);
  // Opens the file into the slot's Source on the loader thread and waits
  // for the answer (at most answerWaitMs). fold: 0 none, 1 mono, else stereo.
  bool request(int32_t slot, const std::string& path, std::string& error, int32_t fold);
  // Forgets the slot and clears its Source; no engine may read it any more.
  void release(int32_t slot);
  // Whether the slot's file holds fewer frames than its header declares
  // (not cut for a slot without a file).
  CutShort cutShort(int32_t slot);
  // Marks the slot to load whole; true only when it was not marked before.
  bool wantWhole(int32_t slot);
  // What the session still has to make (bytes) while the loader admits
  // whole loads it was not asked for. kHold admits none of them (the session
  // is opening a graph's files and does not know yet what it must hold
  // whole); 0 once it has made what it makes.
  static constexpr int64_t kHold = -1;
  void setStillToMake(int64_t bytes);
  // Bytes the listed slots' whole loads take that are neither held nor
  // admitted yet, each slot once: what holding them whole still needs.
  int64_t wholeBytesToLoad(const std::vector<int32_t>& slots);
  // Bytes the admitted whole loads have still to read.
  int64_t wholeBytesToRead();
  void setUses(int64_t key, std::vector<ClipUse> uses);
  void dropUses(int64_t key);
  // Waits until the slots can play: streamed ones planned with no urgent
  // chunk missing (admitted ones until the soft limit), whole ones resident
  // (until the soft limit or given up). Returns the milliseconds waited.
  double waitReady(const std::vector<int32_t>& slots, const std::vector<int32_t>& wholeSlots, double softMs,
                   double hardMs);
  LoaderStats stats();
  // Stops the thread after the read in progress; later requests fail.
  void stop();

  // Reports for tests and benchmarks.
  int32_t openReaders();
  int32_t readerCap() const { return readerCap_; }
  bool resident(int32_t slot);
  uint64_t passes();  // planning passes so far

  // How long a request waits for its answer (milliseconds).
  int64_t answerWaitMs = 10'000;

 private:
  struct ChunkRequest {
    int64_t due;
    uint64_t sequence;
    int64_t chunk;
    std::weak_ptr<Entry> entry;
  };
  struct Segment {
    int64_t a, b, base;
    bool backward;
  };
  using Lock = std::unique_lock<std::mutex>;

  bool validSlot(int32_t slot) const { return slot >= 0 && static_cast<size_t>(slot) < entries_.size(); }
  void startThread();
  void run();
  bool turn(Lock& lock, int64_t& loadsSincePlan, bool& idle);
  void open(Lock& lock, const std::shared_ptr<Entry>& entry);
  bool planWanted(bool havePlan, const TransportPlan& plan) const;
  void plan(bool havePlan, const TransportPlan& plan);
  void planEntry(Entry& entry, bool havePlan, const TransportPlan& plan);
  void markDues(Entry& entry, const ClipUse& use, const Segment& segment);
  void markRange(Entry& entry, int64_t s, int64_t u, double ratio, int64_t base, bool backward);
  void admit();
  int64_t bytesToRead() const;
  bool nextChunk(Lock& lock);
  bool nextWholePiece(Lock& lock);
  bool ensureReader(Lock& lock, const std::shared_ptr<Entry>& entry);
  void closeReadersOverCap(const Entry* spared);
  void loadChunk(Lock& lock, const std::shared_ptr<Entry>& entry, int64_t chunk);
  void chunkFailed(Entry& entry, int64_t chunk);
  void loadWholePiece(Lock& lock, const std::shared_ptr<Entry>& entry);
  bool readInto(Entry& entry, AudioFileReader& reader, int64_t first, int64_t count, void* const* planes,
                std::string& error);
  bool evictAll(Entry& entry);  // true when no chunk stays loaded
  bool current(const std::shared_ptr<Entry>& entry) const;
  void forget(Entry& entry);  // takes the entry's bytes and reader out of the counts
  void giveUpWhole(Entry& entry);
  int64_t chunkBlockBytes(const Entry& entry) const;

  std::vector<Source>& sources_;
  std::vector<std::shared_ptr<Entry>> entries_;
  int64_t budget_ = -1;
  int64_t stillToMake_ = 0;
  std::function<void()> threadHook_;
  std::function<bool(TransportPlan&)> transport_;
  std::vector<std::shared_ptr<Entry>> openQueue_;  // FIFO
  std::vector<std::pair<int64_t, std::vector<ClipUse>>> useLists_;
  std::vector<ChunkRequest> requests_;
  size_t cursor_ = 0;
  uint64_t requestCount_ = 0;
  uint64_t pass_ = 0;
  TransportPlan lastPlan_;
  bool lastHadPlan_ = false;
  int64_t lastPlanNs_ = 0;
  bool dirty_ = true;
  bool retryPending_ = false;
  bool stopping_ = false;
  int64_t wholeBytesReserved_ = 0;
  int64_t chunkBytes_ = 0;
  int64_t chunkLoads_ = 0;
  int64_t bytesRead_ = 0;
  int64_t readNs_ = 0;
  int32_t openReaders_ = 0;
  int32_t readerCap_ = 128;
  uint64_t useStamp_ = 0;
  SourceMisses misses_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::thread thread_;
};

}  // namespace zent::engine::live
