/*
 * Keeps decoded preview audio in memory and turns requests into commands for the mixer. A start
 * whose audio is loaded is posted at once; otherwise it waits in pendingStarts_ behind a hold
 * until the loader thread has read the file and finishLoad posts it. mutex_ guards buffers,
 * requests and events, and is let go during the read. A posted start counts as a play of its
 * buffer until the number returns through the release ring; a buffer with plays must not be freed,
 * because the device thread reads its samples by pointer.
 */
#include "engine/live/session/preview_queue.h"

#include <algorithm>
#include <new>

#include "shared/audio/audio_file_reader.h"
#include "shared/realtime/thread_start.h"

namespace zent::engine::live {

PreviewQueue::PreviewQueue(PreviewMixer& mixer, int64_t limit) : mixer_(mixer), limit_(limit) {}

PreviewQueue::~PreviewQueue() {
  {
    Lock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A file read in progress is waited for, as run looks at stopping_ only between jobs.
  if (thread_.joinable()) thread_.join();
}

bool PreviewQueue::startLoader(int32_t rate, std::function<void()> threadHook) {
  Lock lock(mutex_);
  rate_ = rate;
  // With the loader already running, a call changes only the rate, which the next job picks up.
  if (thread_.joinable()) return true;
  hook_ = std::move(threadHook);
  return startThread(thread_, [this] { run(); });
}

bool PreviewQueue::post(const PreviewCommand& command) {
  // The ring takes a single producer, so posting threads take turns here. Callers already hold
  // mutex_; keep that order of the two locks.
  std::lock_guard<std::mutex> producer(postMutex_);
  return mixer_.commands.push(command);
}

void PreviewQueue::freeBuffer(PreviewBuffer& buffer) {
  buffer = PreviewBuffer{};
}

// Needs mutex_ held, and comes before any decision based on play counts. Each number ends one
// play; an empty key marks a retired buffer, freed with its last play.
void PreviewQueue::drainReleases() {
  int32_t b;
  while (mixer_.releases.pop(b)) {
    if (b < 0 || b >= kBuffers) continue;
    PreviewBuffer& buffer = buffers_[b];
    if (buffer.plays > 0) {
      --buffer.plays;
      --activePlays_;
    }
    if (buffer.plays == 0 && buffer.loaded && buffer.key.empty()) freeBuffer(buffer);
  }
}

void PreviewQueue::queueJob(const std::string& key, const std::string& file) {
  // The newest file for a key wins. An older job stays in jobs_, and run skips it because its file
  // no longer matches.
  requested_[key] = file;
  jobs_.emplace_back(key, file);
  wake_.notify_all();
}

// True means accepted, not loaded: the outcome arrives as an event. Audio already held gives that
// event at once, and repeating a request still on its way adds no second job.
bool PreviewQueue::load(const std::string& key, const std::string& file, std::string& error) {
  if (key.empty() || file.empty()) {
    error = "a preview's load takes a key and a file";
    return false;
  }
  Lock lock(mutex_);
  drainReleases();
  for (PreviewBuffer& b : buffers_) {
    if (b.loaded && b.key == key && b.file == file) {
      b.lastUse = ++useCount_;
      events_.push_back({true, key, 0, {}});
      return true;
    }
  }
  const auto found = requested_.find(key);
  if (found != requested_.end() && found->second == file) return true;
  queueJob(key, file);
  return true;
}

void PreviewQueue::dropPending(int32_t voice) {
  std::erase_if(pendingStarts_, [voice](const PreviewRequest& r) { return r.voice == voice; });
}

bool PreviewQueue::enqueueStart(const PreviewRequest& request, int32_t index, std::string& error) {
  if (activePlays_ >= kMaxPlays) {
    error = "too many previews at once";
    return false;
  }
  PreviewBuffer& b = buffers_[index];
  const int64_t frames = b.frames;
  PreviewCommand c;
  c.type = kPreviewStart;
  c.voice = request.voice;
  c.id = request.id;
  c.buffer = index;
  c.left = b.left.data();
  c.right = b.channels > 1 ? b.right.data() : b.left.data();
  c.frames = frames;
  c.channels = b.channels;
  c.from = request.from < 0 ? 0 : std::min(request.from, frames);
  // With 1000 frames and from 200, length 300 gives end 500, while length 900 or 0 gives 1000.
  // Comparing with what is left avoids adding a huge length to c.from.
  c.end = request.length > 0 && request.length < frames - c.from ? c.from + request.length : frames;
  c.loopFrom = request.loopFrom < 0 ? 0 : std::min(request.loopFrom, c.end);
  // An empty loop turns looping off, since the mixer divides by the loop length.
  c.loop = request.loop && c.loopFrom < c.end;
  c.gain = static_cast<float>(request.gain);
  c.fade = std::max<int64_t>(request.fade, 0);
  c.delay = std::max<int64_t>(request.delay, 0);
  c.speed = request.speed;
  c.duck = request.duck;
  c.continuePlay = request.continuePlay;
  c.side = static_cast<uint8_t>(std::clamp(request.side, 0, 3));
  c.fadeSeconds = request.fadeSeconds;
  // Counted before the post and taken back if the ring is full. The device may release the buffer
  // before post returns, but the number is not drained while mutex_ is held.
  ++b.plays;
  ++activePlays_;
  b.lastUse = ++useCount_;
  if (post(c)) return true;
  --b.plays;
  --activePlays_;
  error = "the queue is full";
  return false;
}

bool PreviewQueue::start(const PreviewRequest& request, std::string& error) {
  if (request.voice < 0 || request.voice > kStripVoice) {
    error = "a preview's voice is 0 to 5";
    return false;
  }
  if (request.id == 0 || request.key.empty()) {
    error = "a preview's start takes an id and a key";
    return false;
  }
  Lock lock(mutex_);
  drainReleases();
  for (int32_t i = 0; i < kBuffers; ++i) {
    const PreviewBuffer& b = buffers_[i];
    // Without a file, the request takes whatever is loaded under the key.
    if (b.loaded && b.key == request.key && (request.file.empty() || request.file == b.file)) {
      dropPending(request.voice);
      return enqueueStart(request, i, error);
    }
  }
  const auto found = requested_.find(request.key);
  const bool onItsWay = found != requested_.end() && (request.file.empty() || found->second == request.file);
  if (!onItsWay) {
    if (request.file.empty()) {
      error = "preview " + request.key + " is not loaded";
      return false;
    }
    queueJob(request.key, request.file);
  }
  // A voice has at most one waiting start, the newest. The hold gives the voice the new id before
  // the audio is there.
  dropPending(request.voice);
  pendingStarts_.push_back(request);
  PreviewCommand hold;
  hold.type = kPreviewHold;
  hold.voice = request.voice;
  hold.id = request.id;
  hold.duck = request.duck;
  if (post(hold)) return true;
  // Without its hold the start is withdrawn, but the queued file is still loaded.
  pendingStarts_.pop_back();
  error = "the queue is full";
  return false;
}

bool PreviewQueue::stop(int32_t voice, int64_t fadeFrames, std::string& error, double fadeSeconds) {
  if (voice < 0 || voice > kStripVoice) {
    error = "a preview's voice is 0 to 5";
    return false;
  }
  Lock lock(mutex_);
  drainReleases();
  // Otherwise a load that finishes later would start the voice after its stop. The command's id
  // stays 0, so it ends whatever plays.
  dropPending(voice);
  PreviewCommand c;
  c.type = kPreviewStop;
  c.voice = voice;
  c.fade = std::max<int64_t>(fadeFrames, 0);
  c.fadeSeconds = std::max(fadeSeconds, 0.0);
  if (post(c)) return true;
  error = "the queue is full";
  return false;
}

bool PreviewQueue::seek(int32_t voice, int64_t frame, std::string& error) {
  if (voice < 0 || voice >= kStripVoice) {
    error = "a preview's voice is 0 to 5";
    return false;
  }
  Lock lock(mutex_);
  drainReleases();
  // The mixer ignores a seek on a waiting voice, so the new position is written into the waiting
  // start.
  for (PreviewRequest& r : pendingStarts_) {
    if (r.voice != voice) continue;
    r.from = std::max<int64_t>(frame, 0);
    r.continuePlay = false;
  }
  PreviewCommand c;
  c.type = kPreviewSeek;
  c.voice = voice;
  c.seekTo = frame;
  if (post(c)) return true;
  error = "the queue is full";
  return false;
}

bool PreviewQueue::duck(bool on) {
  Lock lock(mutex_);
  PreviewCommand c;
  c.type = kPreviewDuck;
  c.duckOn = on;
  return post(c);
}

std::vector<PreviewEvent> PreviewQueue::takeEvents() {
  Lock lock(mutex_);
  drainReleases();
  std::vector<PreviewEvent> taken;
  taken.swap(events_);
  return taken;
}

int32_t PreviewQueue::playsOf(int32_t buffer) {
  Lock lock(mutex_);
  drainReleases();
  // An empty slot gives -1; a retired buffer still reports its remaining plays.
  if (buffer < 0 || buffer >= kBuffers || !buffers_[buffer].loaded) return -1;
  return buffers_[buffer].plays;
}

int32_t PreviewQueue::activePlays() {
  Lock lock(mutex_);
  drainReleases();
  return activePlays_;
}

// Reads the header first, so that a file that cannot be previewed is refused
// before its samples take memory.
PreviewQueue::Loaded PreviewQueue::read(const std::string& file, int32_t rate) const {
  // Runs on the loader thread without mutex_, so it must stay away from buffers_ and the request
  // lists.
  Loaded out;
  AudioFileReader reader;
  if (!reader.open(file, out.error)) return out;
  if (reader.rate() != rate) {
    out.error = "at another sample rate (" + std::to_string(reader.rate()) + " Hz, the session at " +
                std::to_string(rate) + " Hz)";
    return out;
  }
  const int32_t channels = reader.channels();
  if (channels < 1 || channels > 2) {
    out.error = "has more than two channels";
    return out;
  }
  const auto frames = static_cast<int64_t>(reader.frames());
  // Samples take 4 bytes, so a limit of 8000000 bytes allows 1000000 stereo frames. Dividing the
  // limit avoids an overflow from a huge frame count.
  if (frames > (limit_ / 4) / channels) {
    out.error = "too long to preview";
    return out;
  }
  std::string reason;
  try {
    out.left.resize(static_cast<size_t>(frames));
    if (channels > 1) out.right.resize(static_cast<size_t>(frames));
    float* planes[2] = {out.left.data(), out.right.data()};
    if (!reader.readFloat(0, static_cast<uint64_t>(frames), planes, channels, reason)) {
      out.error = file + ": " + reason;
      return out;
    }
  } catch (const std::bad_alloc&) {
    out.error = file + ": not enough memory to read the audio";
    return out;
  } catch (const std::length_error&) {
    out.error = file + ": not enough memory to read the audio";
    return out;
  }
  out.frames = frames;
  out.channels = channels;
  out.ok = true;
  return out;
}

// Gives -1 when no loaded buffer is free of plays.
int32_t PreviewQueue::leastRecentlyUsedIdle() const {
  int32_t pick = -1;
  for (int32_t i = 0; i < kBuffers; ++i) {
    const PreviewBuffer& b = buffers_[i];
    if (b.loaded && b.plays == 0 && (pick < 0 || b.lastUse < buffers_[pick].lastUse)) pick = i;
  }
  return pick;
}

bool PreviewQueue::place(const std::string& key, const std::string& file, Loaded& result, int32_t& chosen,
                         std::string& error) {
  const int64_t bytes = static_cast<int64_t>(result.channels) * result.frames * 4;
  auto held = [this] {
    int64_t sum = 0;
    for (const PreviewBuffer& b : buffers_) {
      if (b.loaded) sum += static_cast<int64_t>(b.channels) * b.frames * 4;
    }
    return sum;
  };
  // Retired buffers count while they still play. With a limit of 100, 80 held and 30 new, idle
  // buffers go, least recently used first, until at most 70 are held. They stay freed even if
  // place then fails.
  while (held() + bytes > limit_) {
    const int32_t idle = leastRecentlyUsedIdle();
    if (idle < 0) {
      error = "too long to preview while other previews play";
      return false;
    }
    freeBuffer(buffers_[idle]);
  }
  chosen = -1;
  for (int32_t i = 0; i < kBuffers && chosen < 0; ++i) {
    if (!buffers_[i].loaded) chosen = i;
  }
  if (chosen < 0) {
    chosen = leastRecentlyUsedIdle();
    if (chosen < 0) {
      error = "too many previews play at once";
      return false;
    }
    freeBuffer(buffers_[chosen]);
  }
  // Leaves a single buffer under the key, so start cannot pick the older audio.
  for (int32_t i = 0; i < kBuffers; ++i) {
    PreviewBuffer& other = buffers_[i];
    if (i == chosen || !other.loaded || other.key != key) continue;
    if (other.plays == 0) {
      freeBuffer(other);
    } else {
      other.key.clear();  // retired: freed when its last play ends
    }
  }
  PreviewBuffer& b = buffers_[chosen];
  b.key = key;
  b.file = file;
  b.left = std::move(result.left);
  b.right = std::move(result.right);
  b.frames = result.frames;
  b.channels = result.channels;
  b.plays = 0;
  b.lastUse = ++useCount_;
  b.loaded = true;
  return true;
}

void PreviewQueue::finishLoad(const std::string& key, const std::string& file, Loaded& result) {
  std::string error = result.error;
  int32_t chosen = -1;
  bool ok = result.ok && place(key, file, result, chosen, error);
  if (ok) events_.push_back({true, key, 0, {}});
  bool reported = false;
  std::vector<PreviewRequest> waiting;
  // Takes out the key's waiting starts on every voice before posting, so one that fails does not
  // stay behind.
  std::erase_if(pendingStarts_, [&](const PreviewRequest& r) {
    if (r.key != key) return false;
    waiting.push_back(r);
    return true;
  });
  for (const PreviewRequest& r : waiting) {
    std::string why = error;
    if (ok && enqueueStart(r, chosen, why)) continue;
    // A failed load is reported once per waiting start, with its id; the event with id 0 is sent
    // only if none waited.
    events_.push_back({false, key, r.id, why});
    reported = reported || !ok;
    PreviewCommand stop;
    stop.type = kPreviewStop;
    stop.voice = r.voice;
    // With the id set, this stop cannot end a newer play on the voice.
    stop.id = r.id;
    post(stop);  // ends the hold
  }
  if (!ok && !reported) events_.push_back({false, key, 0, error});
}

void PreviewQueue::run() {
  std::function<void()> hook;
  {
    Lock lock(mutex_);
    hook = hook_;
  }
  if (hook) hook();
  Lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    const auto [key, file] = jobs_.front();
    jobs_.pop_front();
    // If one key is asked for file1, file2 and file1 again before the loader gets there, the first
    // job loads file1 and clears the request, and the other two are skipped.
    auto wanted = requested_.find(key);
    if (wanted == requested_.end() || wanted->second != file) continue;  // superseded
    const int32_t rate = rate_;
    // The disk must not hold up starts and stops, so the read runs unlocked, with the rate copied
    // beforehand.
    lock.unlock();
    Loaded result = read(file, rate);
    lock.lock();
    // Brings the play counts up to date, so place can free buffers whose plays have ended.
    drainReleases();
    // Looked up again, because the map may have changed while unlocked and the old iterator may be
    // invalid.
    wanted = requested_.find(key);
    if (wanted == requested_.end() || wanted->second != file) continue;  // superseded while read
    // Left in place, the entry would make later loads of this file look as if they were still on
    // their way.
    requested_.erase(wanted);
    finishLoad(key, file, result);
  }
}

}  // namespace zent::engine::live
