/*
 * Runs the serving process: a detached reader thread takes frames from the channel, answers the
 * urgent ones itself and posts the others to the main loop, where dispatch routes them. A LOAD
 * builds the plug-in in local variables and publishes it to the audio side only once it is active.
 * Replies from either thread go out through sendPayload, whose first failure posts the shutdown.
 * The processing lock guards each change of the plug-in pointer the audio side uses, and the
 * process ends by _exit, without unwinding the threads.
 */
#include "host/session/session.h"

#include <unistd.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/payload/payload_json.h"
#include "host/platform/load_watch.h"
#include "host/session/entry.h"
#include "shared/frames/frames.h"

namespace zent::host {

using engine::live::laneWord;

namespace {

// One flag per thread, false until readFrames or markAudioThread sets it; isAudioThread answers
// from it, and nothing here clears it again.
thread_local bool audioThreadMark = false;

constexpr uint32_t kFlushDenormals = 0x8040;  // MXCSR flush-to-zero and denormals-are-zero
// 250 ms: how long shutdown waits for audio callers to leave the plug-in.
constexpr int64_t kShutdownWaitNs = 250000000;
constexpr uint32_t kTickMs = 10;
constexpr size_t kChunkEventCapacity = 8192;
constexpr size_t kOutputEventCapacity = 4096;
constexpr size_t kPendingParamCapacity = 4096;

uint16_t typeNumber(FrameType type) { return static_cast<uint16_t>(type); }

// Runs no destructors, so the detached reader thread never sees a destroyed Session on this path.
[[noreturn]] void endProcess(int status) {
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

std::string helloJson(const std::vector<std::unique_ptr<Format>>& formats, bool withPid) {
  std::string list = "[";
  for (size_t k = 0; k < formats.size(); ++k) {
    if (k) list += ",";
    appendJsonString(list, formats[k]->name(), std::strlen(formats[k]->name()));
  }
  list += "]";
  JsonObjectWriter hello;
  hello.addNumber("protocol", 1)
      .addString("version", "1.0.1")
      .addRaw("formats", list)
      .addString("os", "linux")
      .addString("arch", "x64");
  if (withPid) hello.addNumber("pid", platform::getProcessId());
  return hello.finish();
}

// Must run on the thread to be marked, since the flag is thread-local.
void markAudioThread() { audioThreadMark = true; }

// MXCSR belongs to the thread, so each audio thread has to call this itself. The other bits are
// kept: the usual start value 0x1F80 becomes 0x9FC0. The write is skipped when both bits are
// already set.
void setDenormalsToZero() {
  const uint32_t mode = _mm_getcsr();
  if ((mode & kFlushDenormals) != kFlushDenormals) _mm_setcsr(mode | kFlushDenormals);
}

// The constructing thread is recorded as the main thread, so the session must be made on the
// thread that will run the loop.
Session::Session(Channel* engineChannel, platform::EventLoop* mainLoop, std::vector<std::unique_ptr<Format>> offered)
    : channel(engineChannel), loop(mainLoop), formats(std::move(offered)), mainThread(std::this_thread::get_id()) {
  // These three get their full size and can be written by index at once; `flushEvents` only gets
  // its capacity and starts empty.
  chunkEvents.resize(kChunkEventCapacity);
  outputEvents.resize(kOutputEventCapacity);
  pendingParams.resize(kPendingParamCapacity);
  flushEvents.reserve(kPendingParamCapacity);
}

Session::~Session() = default;

void Session::start() {
  // HELLO goes out before the reader thread exists, so no reply to a frame can come ahead of the
  // greeting.
  sendPayload(typeNumber(FrameType::HELLO), 0, helloJson(formats, true));
  loop->addTimer(kTickMs, [this] { tick(); });
  std::thread([this] { readFrames(); }).detach();
}

void Session::sendPayload(uint16_t type, uint32_t id, const void* payload, size_t size) {
  if (channel->writeFrame(type, id, payload, size)) return;
  // The exchange lets only the first failing sender print and post, however many threads fail
  // together. The shutdown is posted because it has to run on the main thread.
  if (readerGone.exchange(true)) return;
  std::fprintf(stderr, "[zent-plugin-host] the protocol's reader has gone; closing\n");
  loop->post([this] { shutdown(3); });
}

void Session::sendPayload(uint16_t type, uint32_t id, const std::string& payload) {
  sendPayload(type, id, payload.data(), payload.size());
}

void Session::sendError(uint32_t id, const char* code, const std::string& message) {
  sendPayload(typeNumber(FrameType::ERROR), id,
              JsonObjectWriter().addString("code", code).addString("message", message).finish());
}

void Session::sendLog(int level, const std::string& message) {
  const char* name = level <= 0 ? "info" : level == 1 ? "warn" : "error";
  sendPayload(typeNumber(FrameType::LOG), 0,
              JsonObjectWriter().addString("level", name).addString("message", message).finish());
}

// Answers one posted frame. The first switch sorts out unknown types, so they get UNKNOWN_TYPE
// even while no plug-in is loaded; the second does the work. A new type must be added to both: in
// the first alone it would end in the second's default and get no reply.
void Session::dispatch(uint16_t type, uint32_t id, const std::vector<uint8_t>& payload) {
  // A SET_STATE or SET_PARAM the reader handed over leaves its count on every
  // path out.
  struct HandedOver {
    std::atomic<int32_t>* count;
    ~HandedOver() {
      // Runs after the request has been handled, so the reader sees `pendingSetStates` at zero
      // only when no state change is still waiting or running.
      if (count) count->fetch_sub(1, std::memory_order_acq_rel);
    }
  } handedOver{type == typeNumber(FrameType::SET_STATE)   ? &pendingSetStates
               : type == typeNumber(FrameType::SET_PARAM) ? &pendingMainParams
                                                          : nullptr};

  // Frames still queued once shutdown has begun are dropped without a reply; the count above still
  // goes down.
  if (closing.load(std::memory_order_acquire)) return;
  const FrameType kind = static_cast<FrameType>(type);
  // LOAD is the one request that works without a plug-in, so it leaves before the NOT_LOADED
  // check.
  if (kind == FrameType::LOAD) {
    load(id, payload);
    return;
  }
  switch (kind) {
    case FrameType::RESET:
    case FrameType::SET_PARAM:
    case FrameType::PARAM_TEXT:
    case FrameType::GET_STATE:
    case FrameType::SET_STATE:
    case FrameType::OPEN_EDITOR:
    case FrameType::CLOSE_EDITOR:
    case FrameType::ATTACH_LANE:
    case FrameType::DETACH_LANE:
    case FrameType::ARA_MODEL:
    case FrameType::ARA_SAVE:
    case FrameType::ARA_RESTORE:
      break;
    default:
      sendError(id, "UNKNOWN_TYPE", "zent-plugin-host takes no frames of type " + std::to_string(type) + ".");
      return;
  }
  if (!instance) {
    sendError(id, "NOT_LOADED", "No plug-in is loaded.");
    return;
  }
  switch (kind) {
    case FrameType::RESET:  // one that reaches the main thread resets nothing
      sendPayload(typeNumber(FrameType::RESET_DONE), id, "{}");
      return;
    case FrameType::SET_PARAM:
      setParam(id, payload.data(), payload.size());
      return;
    case FrameType::PARAM_TEXT:
      paramText(id, payload);
      return;
    case FrameType::GET_STATE:
      getState(id);
      return;
    case FrameType::SET_STATE:
      setState(id, payload);
      return;
    case FrameType::ATTACH_LANE:
      attachLane(id, payload);
      return;
    case FrameType::DETACH_LANE:
      // A false result still gets LANE_DETACHED, with the failure inside the payload, not an ERROR
      // frame.
      if (stopLaneThread()) {
        sendPayload(typeNumber(FrameType::LANE_DETACHED), id, "{}");
      } else {
        sendPayload(typeNumber(FrameType::LANE_DETACHED), id,
                    JsonObjectWriter()
                        .addBool("ok", false)
                        .addString("error", "the plug-in is stuck in a chunk on the lane's thread, which was left")
                        .finish());
      }
      return;
    case FrameType::ARA_MODEL:
      araModel(id, payload);
      return;
    case FrameType::ARA_SAVE:
      araSave(id);
      return;
    case FrameType::ARA_RESTORE:
      araRestore(id, payload);
      return;
    case FrameType::OPEN_EDITOR:
      openEditor(id, payload);
      return;
    case FrameType::CLOSE_EDITOR:
      closeEditor(id, true);
      return;
    default:
      return;
  }
}

// Checks the request, then loads, binds ARA, activates, opens the lane and publishes. Until
// publishInstance the plug-in is held by a local, so an earlier failure leaves `instance` null and
// a later LOAD can try again. Each failure path sends one ERROR and returns; LOADED is sent last.
void Session::load(uint32_t id, const std::vector<uint8_t>& payload) {
  if (instance) {
    sendError(id, "LOAD_FAILED", "A plug-in is already loaded in this host.");
    return;
  }
  PayloadObject request;
  request.parse(payload.data(), payload.size());
  std::string format, uid, path;
  double rate = 0.0, frames = 0.0, precision = 64.0;
  if (!request.valid() || !request.getString("format", format) || !request.getString("uid", uid) ||
      !request.getNumber("sampleRate", rate) || !request.getNumber("maxFrames", frames)) {
    sendError(id, "BAD_FRAME", "LOAD needs {format, path, uid, sampleRate, maxFrames}.");
    return;
  }
  // The results are ignored for these two, so neither member is required; precision starts at 64.
  request.getString("path", path);
  request.getNumber("precision", precision);
  if (precision != 32.0 && precision != 64.0) {
    sendError(id, "BAD_FRAME", "LOAD's precision is 32 or 64.");
    return;
  }
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(rate >= 1000.0 && rate <= 1536000.0)) {
    sendError(id, "LOAD_FAILED", "The sample rate must be between 1,000 and 1,536,000 Hz.");
    return;
  }
  // The floor test refuses fractions: 512.5 lies in range but differs from 512. After it the casts
  // to uint32_t below are exact.
  if (!(frames >= 1.0 && frames <= 65536.0) || frames != std::floor(frames)) {
    sendError(id, "LOAD_FAILED", "maxFrames must be a whole number from 1 to 65,536.");
    return;
  }
  Format* chosen = formatNamed(formats, format, false);
  if (!chosen) {
    sendError(id, "FORMAT_UNAVAILABLE", "This zent-plugin-host cannot load " + format + " plug-ins.");
    return;
  }
  if (!path.empty() && !platform::fileExists(path)) {
    sendError(id, "NO_SUCH_PLUGIN", "There is no plug-in at " + path + ".");
    return;
  }
  bool wantAra = false, renderOffline = false;
  std::string laneName;
  request.getBool("offline", renderOffline);
  request.getBool("ara", wantAra);
  request.getString("title", title);
  request.getString("lane", laneName);
  sendLog(0, "loading " + uid + ": the plug-in may run its own checks or open a window of its own now");
  // Held through loading, ARA binding and activation; an early return destroys it as well.
  auto watch = platform::makeLoadWatch([this] {
    sendLog(1, "the plug-in opened a window of its own as it loaded; it was brought to the front and waits for you");
  });
  std::string error;
  // The session is passed as the callbacks, so the plug-in may call it before `instance` is set.
  std::unique_ptr<PluginInstance> plugin = chosen->load(path, uid, *this, error);
  if (!plugin) {
    sendError(id, "LOAD_FAILED", error.empty() ? "The plug-in did not load." : error);
    return;
  }
  // bindAra takes the pointer by reference and may leave it null, hence the second check. A
  // refusal of ARA alone does not fail the LOAD; its reason goes into the reply as araError.
  const std::string araError = wantAra ? bindAra(plugin, *chosen, path, uid, error) : "";
  if (!plugin) {
    sendError(id, "LOAD_FAILED", error.empty() ? "The plug-in did not load." : error);
    return;
  }
  const auto wholeRate = static_cast<int64_t>(rate);
  sendLog(0, "activating at " + std::to_string(wholeRate) + " Hz, " + std::to_string(uint32_t(frames)) + " frames");
  plugin->setPrecision(int(precision));
  if (!plugin->activate(uint32_t(frames), renderOffline, error, rate)) {
    // The plug-in goes before the ARA document here and on each later failure path, the same order
    // the members' destruction follows.
    plugin.reset();
    araDocument.reset();
    sendError(id, "LOAD_FAILED", error.empty() ? "The plug-in did not activate." : error);
    return;
  }
  watch.reset();
  std::unique_ptr<engine::live::Lane> opened;
  if (!laneName.empty()) {
    opened = engine::live::Lane::open(laneName, error);
    // A lane with chunks of 1,024 frames is refused when maxFrames is 512, because the plug-in was
    // activated for at most 512.
    if (opened && opened->header().chunkFrames > uint32_t(frames)) {
      opened.reset();
      error = "the lane's chunks are longer than maxFrames";
    }
    if (!opened) {
      plugin->deactivate();
      plugin.reset();
      araDocument.reset();
      sendError(id, "LOAD_FAILED", "The engine's audio lane could not be opened: " + error);
      return;
    }
  }
  publishInstance(std::move(plugin), rate, uint32_t(frames), renderOffline);
  if (opened) {
    // The lock makes sure no audio-side caller is inside while the flag changes.
    processingLock.lockExclusive(-1);
    laneInUse.store(true, std::memory_order_release);
    processingLock.unlockExclusive();
    lane = std::move(opened);
  }
  const std::string params = paramsJson(instance->parameters());
  latencyFrames = instance->latency();
  const uint32_t tail = instance->tail();
  PluginDescription description = instance->description();
  // Cleared so that describePluginJson leaves out its own "ara"; the member added below tells
  // whether access was really bound, and the key must not appear twice.
  description.ara = false;
  std::string reply = describePluginJson(description);
  // Joins two objects by text: {"a":1} loses its last brace, {"b":2} its first, and the comma
  // gives {"a":1,"b":2}.
  reply.pop_back();
  JsonObjectWriter more;
  more.addNumber("latency", latencyFrames)
      .addNumber("precision", instance->uses64Bit() ? 64 : 32)
      .addNumber("tail", tail == 0xFFFFFFFFu ? -1.0 : double(tail))
      .addRaw("params", params);
  if (lane) more.addBool("lane", true);
  if (wantAra && araDocument) more.addBool("ara", true);
  if (wantAra && !araDocument) more.addBool("ara", false).addString("araError", araError);
  reply += "," + more.finish().substr(1);
  if (lane) {
    laneWord(lane->header().pluginLatency).store(latencyFrames, std::memory_order_release);
    writeLanePrecision();
    // The plug-in is already published here, so undoing takes more than dropping locals: the audio
    // side must lose its pointer under the lock before the plug-in is deactivated and destroyed.
    if (!startLaneThread()) {
      // Nothing of this LOAD stays.
      processingLock.lockExclusive(-1);
      audioInstance = nullptr;
      laneInUse.store(false, std::memory_order_release);
      processingLock.unlockExclusive();
      loaded.store(false, std::memory_order_release);
      lane.reset();
      instance->deactivate();
      instance.reset();
      araDocument.reset();
      sendError(id, "LOAD_FAILED",
                "The engine's audio lane could not be opened: the lane's thread could not be started");
      return;
    }
  }
  sendPayload(typeNumber(FrameType::LOADED), id, reply);
}

// The main-side copies are set first, then the audio-side values under the exclusive lock, then
// `loaded`. Swapping the buffers outside the lock could free memory an audio call is using.
void Session::publishInstance(std::unique_ptr<PluginInstance> plugin, double rate, uint32_t frames,
                              bool renderOffline) {
  instance = std::move(plugin);
  sampleRate = rate;
  maxFrames = frames;
  offline = renderOffline;
  sidechainChannels = instance->description().sidechain;
  audioOffline = renderOffline;
  processingLock.lockExclusive(-1);
  // Six planes of maxFrames samples in each precision: 512 frames give 3,072 floats and 3,072
  // doubles.
  floatBuffers.assign(6 * size_t(frames), 0.0f);
  doubleBuffers.assign(6 * size_t(frames), 0.0);
  audioMaxFrames = frames;
  audioSampleRate = rate;
  audioInstance = instance.get();
  processingLock.unlockExclusive();
  // The release pairs with the reader's acquire; from here on the reader may answer RESET and
  // SET_PARAM itself.
  loaded.store(true, std::memory_order_release);
}

void Session::shutdown(int status) {
  // A second call returns at once, also one made from inside the teardown below.
  if (closing.exchange(true, std::memory_order_acq_rel)) return;
  if (editor) {
    // The plug-in closes its editor while the window that holds it still exists.
    if (instance) instance->closeEditor();
    editor.reset();
  }
  // If an audio call does not come back in time, the plug-in is neither deactivated nor destroyed,
  // since that would pull it from under the running call; the process just ends.
  if (processingLock.lockExclusive(kShutdownWaitNs)) {
    // Callers that enter after the unlock find no plug-in.
    audioInstance = nullptr;
    processingLock.unlockExclusive();
    if (instance) {
      instance->deactivate();
      instance.reset();
    }
    araDocument.reset();
  }
  endProcess(status);
}

// Reads a head, then its payload, and picks the thread that answers. PROCESS is handled here at
// once, RESET and some SET_PARAMs once a plug-in is loaded, and the remainder on the main thread.
// A failed read leaves the loop and ends the process like QUIT.
void Session::readFrames() {
  audioThreadMark = true;
  setDenormalsToZero();
  uint8_t headBytes[kFrameHeadSize];
  for (;;) {
    if (!channel->readExactly(headBytes, sizeof headBytes)) break;
    const FrameHead head = readFrameHead(headBytes);
    // Checked before the head size is subtracted below. With a bad length the start of the next
    // frame cannot be found, so there is no carrying on.
    if (!frameLengthValid(head.totalLength)) {
      std::fprintf(stderr, "[zent-plugin-host] a frame says it is %u bytes long; closing\n", head.totalLength);
      const std::string error =
          JsonObjectWriter()
              .addString("code", "BAD_FRAME")
              .addString("message", "A frame's length is out of range; zent-plugin-host is closing.")
              .finish();
      // Written straight to the channel: the process ends on the next line, so a posted shutdown
      // would have no use.
      channel->writeFrame(typeNumber(FrameType::ERROR), head.id, error.data(), error.size());
      endProcess(2);
    }
    const size_t size = head.totalLength - kFrameHeadSize;
    if (head.type == typeNumber(FrameType::PROCESS)) {
      // A member buffer, so its memory is reused from one PROCESS to the next.
      processPayload.resize(size);
      if (!channel->readExactly(processPayload.data(), size)) break;
      process(head.id, processPayload.data(), size);
      continue;
    }
    // Keeps SET_PARAM behind an earlier SET_STATE. While a state change is pending the count is 1
    // or more, so the parameter is posted and runs after it; at 0 it is queued right here.
    const bool setParamHere =
        head.type == typeNumber(FrameType::SET_PARAM) && pendingSetStates.load(std::memory_order_acquire) == 0;
    if (loaded.load(std::memory_order_acquire) && (head.type == typeNumber(FrameType::RESET) || setParamHere)) {
      inlinePayload.resize(size);
      if (!channel->readExactly(inlinePayload.data(), size)) break;
      if (setParamHere) {
        setParam(head.id, inlinePayload.data(), size);
      } else {
        reset(head.id);
      }
      continue;
    }
    // Each posted frame needs its own buffer, because the main thread reads it while this loop
    // goes on to the next frame.
    std::vector<uint8_t> payload(size);
    if (!channel->readExactly(payload.data(), size)) break;
    if (head.type == typeNumber(FrameType::QUIT)) {
      // Posted rather than called, as the plug-in must be taken down on the main thread.
      loop->post([this] { shutdown(0); });
      return;
    }
    // Counted before posting: otherwise dispatch could lower the count first, or the next
    // SET_PARAM could miss this state change.
    if (head.type == typeNumber(FrameType::SET_STATE)) pendingSetStates.fetch_add(1, std::memory_order_acq_rel);
    if (head.type == typeNumber(FrameType::SET_PARAM)) pendingMainParams.fetch_add(1, std::memory_order_acq_rel);
    loop->post([this, type = head.type, id = head.id, payload = std::move(payload)] { dispatch(type, id, payload); });
  }
  loop->post([this] { shutdown(0); });
}

// The loop's timers and descriptor watches are passed on from the main thread alone. Elsewhere the
// call is refused: 0 as the timer id, false from the descriptor calls, and removals do nothing.
uint32_t Session::addTimer(uint32_t periodMs, std::function<void()> fn) {
  return isMainThread() ? loop->addTimer(periodMs, std::move(fn)) : 0;
}

void Session::removeTimer(uint32_t id) {
  if (isMainThread()) loop->removeTimer(id);
}

bool Session::addFd(int fd, uint32_t flags, std::function<void(uint32_t)> fn) {
  return isMainThread() && loop->addFd(fd, flags, std::move(fn));
}

bool Session::modifyFd(int fd, uint32_t flags) { return isMainThread() && loop->modifyFd(fd, flags); }

void Session::removeFd(int fd) {
  if (isMainThread()) loop->removeFd(fd);
}

bool Session::isMainThread() { return std::this_thread::get_id() == mainThread; }

bool Session::isAudioThread() { return audioThreadMark; }

}  // namespace zent::host
