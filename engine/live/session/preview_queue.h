// PreviewQueue: the command side of previews. It loads preview files on its
// own thread into up to 16 buffers of 32-bit samples (1 GiB in all), turns
// load, start, stop, seek and duck requests into PreviewMixer commands, and
// collects each load's outcome as an event for the live command to print.
// A start that names a file not loaded yet holds its voice (the hold also
// starts the ducking) and plays when the load ends.
//
// Threads: the command reader (load, start, stop, seek, duck), the session's
// output switch (duck), the main thread (startLoader, takeEvents) and the
// loader thread. Lock order: the table mutex, then the producer mutex of the
// mixer's command ring.
//
// Sentences:
//   "a preview's load takes a key and a file"
//   "a preview's voice is 0 to 5"
//   "a preview's start takes an id and a key"
//   "preview " key " is not loaded"
//   "the queue is full"
//   "too many previews at once"                       192 plays
// and, in failed load events:
//   the reader's sentence ("cannot open " path ": " cause, path ": " ...)
//   "at another sample rate (" R " Hz, the session at " S " Hz)"
//   "has more than two channels"
//   "too long to preview"
//   "too long to preview while other previews play"
//   "too many previews play at once"
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/live/session/preview_mixer.h"

namespace zent::engine::live {

struct PreviewBuffer {
  std::string key;  // empty on a loaded buffer: retired, freed when its last play ends
  std::string file;
  std::vector<float> left, right;  // right empty for one channel
  int64_t frames = 0;
  int32_t channels = 0;
  int32_t plays = 0;
  uint64_t lastUse = 0;
  bool loaded = false;
};

struct PreviewRequest {
  int32_t voice = 0;  // 0..5, 6 the strip
  uint32_t id = 0;    // 1 .. 2^32 - 1
  std::string key;
  std::string file;  // may be empty: the key's loaded buffer
  int64_t from = 0;
  int64_t length = 0;  // 0 or less: to the end
  bool loop = false;
  int64_t loopFrom = 0;
  double gain = 1.0;
  int64_t fade = 0;
  int64_t delay = 0;
  double speed = 1.0;
  bool duck = false;
  bool continuePlay = false;
  std::string track;  // strip only
  int32_t side = 0;   // strip only: 0 both, 1 sum, 2 left, 3 right
  double fadeSeconds = 0.0;
};

struct PreviewEvent {
  bool ok = false;
  std::string key;
  uint32_t id = 0;  // the start that waited for the load, else 0
  std::string error;
};

class PreviewQueue {
 public:
  static constexpr int32_t kBuffers = 16;
  static constexpr int32_t kMaxPlays = 192;
  static constexpr int64_t kDefaultLimit = 1073741824;

  explicit PreviewQueue(PreviewMixer& mixer, int64_t limit = kDefaultLimit);
  ~PreviewQueue();  // stops the loader; jobs not taken are dropped
  PreviewQueue(const PreviewQueue&) = delete;
  PreviewQueue& operator=(const PreviewQueue&) = delete;

  // Once, at session start: the session's rate and the loader thread. False
  // when the thread cannot be made.
  bool startLoader(int32_t rate, std::function<void()> threadHook);
  bool load(const std::string& key, const std::string& file, std::string& error);
  bool start(const PreviewRequest& request, std::string& error);
  bool stop(int32_t voice, int64_t fadeFrames, std::string& error, double fadeSeconds);
  bool seek(int32_t voice, int64_t frame, std::string& error);
  // False when the mixer's ring is full (the caller words the error).
  bool duck(bool on);
  std::vector<PreviewEvent> takeEvents();

  // For tests: buffer b's plays (-1 when not loaded) and all active plays.
  int32_t playsOf(int32_t buffer);
  int32_t activePlays();

 private:
  using Lock = std::unique_lock<std::mutex>;
  struct Loaded {
    bool ok = false;
    std::string error;
    std::vector<float> left, right;
    int64_t frames = 0;
    int32_t channels = 0;
  };

  void run();
  Loaded read(const std::string& file, int32_t rate) const;
  void finishLoad(const std::string& key, const std::string& file, Loaded& result);
  bool place(const std::string& key, const std::string& file, Loaded& result, int32_t& chosen, std::string& error);
  void drainReleases();
  void freeBuffer(PreviewBuffer& buffer);
  int32_t leastRecentlyUsedIdle() const;
  bool post(const PreviewCommand& command);
  bool enqueueStart(const PreviewRequest& request, int32_t buffer, std::string& error);
  void dropPending(int32_t voice);
  void queueJob(const std::string& key, const std::string& file);

  PreviewMixer& mixer_;
  const int64_t limit_;
  int32_t rate_ = 48000;
  std::mutex mutex_;      // the tables
  std::mutex postMutex_;  // the mixer's command ring, always inside mutex_
  PreviewBuffer buffers_[kBuffers];
  std::map<std::string, std::string> requested_;
  std::deque<std::pair<std::string, std::string>> jobs_;
  std::vector<PreviewRequest> pendingStarts_;
  std::vector<PreviewEvent> events_;
  int32_t activePlays_ = 0;
  uint64_t useCount_ = 0;
  std::condition_variable wake_;
  std::thread thread_;
  bool stopping_ = false;
  std::function<void()> hook_;
};

}  // namespace zent::engine::live
