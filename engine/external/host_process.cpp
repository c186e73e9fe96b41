/*
 * Starts a plug-in host as a child process and exchanges framed messages with it over two pipes.
 * launch() spawns the child and connect() runs the handshake: HELLO first, then LOAD and its
 * answer. From then on a reader thread sorts what arrives: replies are queued by request id for
 * waitReply(), and the rest becomes events for the callback. stateMutex guards the replies, the
 * callback and the exit status, while writeMutex keeps each outgoing frame in one piece. The
 * destructor ends the child first, then the reader, and closes the descriptors last.
 */
#include "engine/external/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "engine/external/external_insert.h"
#include "engine/foundations/output/stop_signals.h"
#include "shared/frames/frames.h"
#include "shared/json/json_write.h"

extern char** environ;

namespace zent::engine::live {

using host::FrameType;

namespace {

std::mutex spawnMutex;

constexpr uint16_t type(FrameType t) { return static_cast<uint16_t>(t); }

// Types that answer a request: filed for the waiting caller.
bool isReplyType(uint16_t t) {
  switch (static_cast<FrameType>(t)) {
    case FrameType::HELLO:
    case FrameType::ERROR:
    case FrameType::LOADED:
    case FrameType::RESET_DONE:
    case FrameType::PARAM_TEXT_REPLY:
    case FrameType::STATE:
    case FrameType::STATE_SET:
    case FrameType::EDITOR_OPENED:
    case FrameType::LANE_ATTACHED:
    case FrameType::LANE_DETACHED:
      return true;
    default:
      return false;
  }
}

// Reads exactly n bytes unless the stop descriptor becomes readable first;
// false at end of input, on an error or when stopped.
bool readOrStop(int fd, int stop, uint8_t* buffer, size_t n) {
  while (n > 0) {
    // Poll has no timeout, so without the stop descriptor the reader could wait for as long as
    // some process holds the pipe's write end open.
    pollfd watch[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (poll(watch, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (watch[1].revents != 0) return false;
    const ssize_t got = read(fd, buffer, n);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    buffer += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool parsePayload(const std::vector<uint8_t>& payload, JsonValue& value, std::string& error) {
  return parseJson(reinterpret_cast<const char*>(payload.data()), payload.size(), value, error);
}

double numberMember(const JsonValue& object, const char* name) {
  const JsonValue* v = jsonMember(object, name);
  return v != nullptr && v->kind == JsonValue::Number ? v->number : 0.0;
}

std::string printed(double value) {
  char text[40];
  // Seventeen significant digits are enough to read the same double back, and whole rates stay
  // short: 44100.0 is printed as 44100.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

// Bounds are tested as doubles before the cast, because casting a double outside the integer's
// range is undefined. NaN would pass both tests, so it is caught first and becomes 0. For 0 to
// UINT32_MAX, 5e9 gives 4294967295, -3 gives 0 and 12.9 gives 12.
int64_t clampedPeerNumber(double value, int64_t lo, int64_t hi) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(lo)) return lo;
  if (value >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(value);
}

HostProcess::HostProcess() : threads(std::make_unique<Threads>()) {}

std::unique_ptr<HostProcess> HostProcess::launch(const HostLaunchOptions& options, std::string& error) {
  int toHost = -1, fromHost = -1;
  pid_t child = 0;
  {
    // Launches run one at a time across the process, but the lock ends before connect(), so a slow
    // handshake does not hold up another launch.
    std::lock_guard<std::mutex> spawning(spawnMutex);
    // With SIGPIPE ignored, writing to a host that has gone fails with an error instead of ending
    // this process. The setting is process-wide.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
      error = "the host's pipes could not be made (" + std::to_string(errno) + ")";
      return nullptr;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
      error = "the host's pipes could not be made (" + std::to_string(errno) + ")";
      close(in[0]);
      close(in[1]);
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipes are close-on-exec, but the copies made by dup2 are not, so the child keeps its two
    // ends only as standard input and output.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = options.hostPath, serve = "--serve";
    char* argv[] = {program.data(), serve.data(), nullptr};
    // The host starts with the signal mask this process started with, not
    // with the stop signals this process blocks for its own waiting thread.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    const sigset_t mask = startingSignalMask();
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    const int failed = posix_spawn(&child, options.hostPath.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must be closed here: while this process held out[1] open, the reader would
    // not see end of input after the host exits.
    close(in[0]);
    close(out[1]);
    if (failed != 0) {
      close(in[1]);
      close(out[0]);
      error = "zent-plugin-host could not start (" + std::to_string(failed) + ")";
      return nullptr;
    }
    toHost = in[1];
    fromHost = out[0];
  }
  return connect(toHost, fromHost, child, options, error);
}

// Takes over both descriptors and the child. Once the object exists, each failing return destroys
// it, and its destructor ends the child and closes the descriptors, so the caller must not do so
// again.
std::unique_ptr<HostProcess> HostProcess::connect(int toHost, int fromHost, pid_t pid,
                                                  const HostLaunchOptions& options, std::string& error) {
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<HostProcess> host(new HostProcess());
  host->pid = pid;
  host->toHost = toHost;
  host->fromHost = fromHost;
  // A non-blocking pipe lets writeAll() limit its waiting with poll; a plain write could block for
  // good on a host that stops reading.
  fcntl(host->toHost, F_SETFL, fcntl(host->toHost, F_GETFL) | O_NONBLOCK);
  host->stopReader = eventfd(0, EFD_CLOEXEC);
  // The reader uses fromHost and stopReader at once, so both must be set before it starts.
  host->threads->reader = std::thread([h = host.get()] { h->readFrames(); });

  uint16_t replyType = 0;
  std::vector<uint8_t> reply;
  if (!host->waitReply(0, replyType, reply, 10.0) || replyType != type(FrameType::HELLO)) {
    error = "zent-plugin-host did not say HELLO";
    return nullptr;
  }
  std::string load = "{\"format\":" + jsonQuote(options.format) + ",\"path\":" + jsonQuote(options.path) +
                     ",\"uid\":" + jsonQuote(options.uid) + ",\"sampleRate\":" + printed(options.sampleRate) +
                     ",\"maxFrames\":" + std::to_string(options.maxFrames) + ",\"title\":" + jsonQuote(options.title) +
                     ",\"offline\":" + (options.offline ? "true" : "false");
  if (!options.lane.empty()) load += ",\"lane\":" + jsonQuote(options.lane);
  if (options.precision == 32) load += ",\"precision\":32";
  load += "}";
  {
    std::lock_guard<std::mutex> lock(host->stateMutex);
    // Registered before LOAD is sent, because the answer may reach fileFrame() before waitReply()
    // is called, and a reply to an id handed out but not awaited is dropped.
    host->awaited.insert(1);
  }
  if (!host->sendText(type(FrameType::LOAD), 1, load) ||
      !host->waitReply(1, replyType, reply, options.loadTimeout)) {
    error = "zent-plugin-host did not answer LOAD";
    return nullptr;
  }
  JsonValue answer;
  std::string parseError;
  if (!parsePayload(reply, answer, parseError)) {
    error = "LOADED is not JSON: " + parseError;
    return nullptr;
  }
  if (replyType == type(FrameType::LOADED)) {
    const JsonValue* lane = jsonMember(answer, "lane");
    // When a lane was asked for, LOADED must carry "lane": true; a member that is absent, false or
    // of another kind counts as a refusal.
    if (!options.lane.empty() && (lane == nullptr || lane->kind != JsonValue::Bool || !lane->boolean)) {
      error = "this zent-plugin-host does not take an audio lane";
      return nullptr;
    }
    const JsonValue* latency = jsonMember(answer, "latency");
    if (latency != nullptr && latency->kind == JsonValue::Number)
      host->latency.store(static_cast<uint32_t>(clampedPeerNumber(latency->number, 0, UINT32_MAX)));
    // The pointers lane and latency point into answer, so it is moved only after their last use.
    host->loaded = std::move(answer);
    return host;
  }
  if (replyType == type(FrameType::ERROR)) {
    const JsonValue* message = jsonMember(answer, "message");
    error = message != nullptr && message->kind == JsonValue::String ? message->text : "the plug-in did not load";
    return nullptr;
  }
  error = "zent-plugin-host answered LOAD with frame " + std::to_string(replyType);
  return nullptr;
}

// Must not run on the reader thread, and so not from within the event callback, since it joins
// that thread.
HostProcess::~HostProcess() {
  stoppedByWatchdog = true;
  closing = true;
  if (threads->watchdog.joinable()) threads->watchdog.join();
  if (pid > 0) {
    {
      // Only what fits in the pipe now: a host that reads nothing is killed below.
      std::lock_guard<std::mutex> lock(writeMutex);
      uint8_t quit[host::kFrameHeadSize + 2];
      host::writeFrameHead(quit, sizeof quit, type(FrameType::QUIT), 0);
      quit[host::kFrameHeadSize] = '{';
      quit[host::kFrameHeadSize + 1] = '}';
      if (!writeBroken) writeAll(quit, sizeof quit, 0);
    }
    std::string text;
    bool ended = reapExit(text);
    // The host gets 200 checks 10 ms apart, about 2 s, to act on QUIT. After SIGKILL it gets up to
    // about 5 s more to be reaped.
    for (int k = 0; k < 200 && !ended; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ended = reapExit(text);
    }
    if (!ended) {
      kill();
      for (int k = 0; k < 500 && !ended; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ended = reapExit(text);
      }
    }
  }
  // The host is gone (or would not go): a child of it may still hold the
  // pipe, so the reader is told to stop rather than waited on.
  if (stopReader >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(stopReader, &one, sizeof one);
  }
  // The reader polls fromHost and stopReader, so it is joined before they are closed; a closed
  // number could be reused for another file while still being polled.
  if (threads->reader.joinable()) threads->reader.join();
  if (toHost >= 0) close(toHost);
  if (fromHost >= 0) close(fromHost);
  if (stopReader >= 0) close(stopReader);
}

// patienceMs limits each wait for room, not the whole write: a host that keeps draining the pipe
// slowly is given the full time again after each part. With 0, only what fits at once is written.
bool HostProcess::writeAll(const void* data, size_t size, int patienceMs) {
  auto p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t put = write(toHost, p, size);
    if (put > 0) {
      p += put;
      size -= static_cast<size_t>(put);
      continue;
    }
    if (put == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    pollfd watch{toHost, POLLOUT, 0};
    const int ready = poll(&watch, 1, patienceMs);
    if (ready == 0) return false;
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && (watch.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  }
  return true;
}

bool HostProcess::sendFrame(uint16_t frameType, uint32_t id, const void* payload, size_t size) {
  if (toHost < 0 || size > host::kLongestPayload) return false;
  uint8_t head[host::kFrameHeadSize];
  host::writeFrameHead(head, static_cast<uint32_t>(size + host::kFrameHeadSize), frameType, id);
  // Held across head and payload, so frames from two threads cannot interleave.
  std::lock_guard<std::mutex> lock(writeMutex);
  constexpr int kPatienceMs = 10000;
  if (writeBroken) return false;
  // A frame cut short leaves the stream unreadable: later frames are not sent.
  writeBroken = !writeAll(head, sizeof head, kPatienceMs) || !writeAll(payload, size, kPatienceMs);
  return !writeBroken;
}

bool HostProcess::sendText(uint16_t frameType, uint32_t id, const std::string& text) {
  return sendFrame(frameType, id, text.data(), text.size());
}

void HostProcess::readFrames() {
  for (;;) {
    uint8_t head[host::kFrameHeadSize];
    if (!readOrStop(fromHost, stopReader, head, sizeof head)) break;
    const host::FrameHead h = host::readFrameHead(head);
    // The total counts the head as well. A total smaller than the head wraps to a number just
    // under 2^32 and then meets the same limit as an overlong one.
    const uint32_t length = h.totalLength - host::kFrameHeadSize;
    if (length > host::kLongestPayload) break;
    std::vector<uint8_t> payload(length);
    if (!readOrStop(fromHost, stopReader, payload.data(), length)) break;
    fileFrame(h.type, h.id, payload);
  }
  // Wakes the waiters, so that waitReply() fails at once when the host goes instead of sitting out
  // its timeout.
  std::lock_guard<std::mutex> lock(stateMutex);
  readerEnded = true;
  threads->replyArrived.notify_all();
}

void HostProcess::fileFrame(uint16_t frameType, uint32_t id, std::vector<uint8_t>& payload) {
  // HELLO is kept under whatever id it carries, and connect() looks for it under 0. Other reply
  // types with id 0 fall through to the switch below, which drops them.
  if (frameType == type(FrameType::HELLO) || (id != 0 && isReplyType(frameType))) {
    bool unwaited = false;
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      // Ids handed out but not awaited are those of requests sent without a
      // waiter (SET_PARAM): their replies are not kept.
      unwaited = frameType != type(FrameType::HELLO) && awaited.erase(id) == 0 &&
                 id < static_cast<uint32_t>(nextRequestId.load());
      if (!unwaited) {
        replies.push_back({id, frameType, std::move(payload)});
        threads->replyArrived.notify_all();
        return;
      }
    }
    // An unwaited ERROR still reaches the callback as an event. Its payload is intact here, as it
    // is moved only when the reply is queued.
    if (frameType != type(FrameType::ERROR)) return;
    HostEvent event;
    JsonValue value;
    std::string error;
    if (parsePayload(payload, value, error)) {
      const JsonValue* message = jsonMember(value, "message");
      if (message != nullptr && message->kind == JsonValue::String) event.text = message->text;
    }
    deliverEvent(event);
    return;
  }
  HostEvent event;
  switch (static_cast<FrameType>(frameType)) {
    case FrameType::LOG: event.kind = 0; break;
    case FrameType::PARAM_CHANGED: event.kind = 1; break;
    case FrameType::LATENCY: event.kind = 2; break;
    case FrameType::STATE_DIRTY: event.kind = 3; break;
    case FrameType::EDITOR_CLOSED: event.kind = 4; break;
    default: return;
  }
  JsonValue value;
  std::string error;
  const bool json = parsePayload(payload, value, error);
  if (json && event.kind == 0) {
    const JsonValue* message = jsonMember(value, "message");
    if (message != nullptr && message->kind == JsonValue::String) event.text = message->text;
  } else if (json && event.kind == 1) {
    event.parameterId = static_cast<int32_t>(clampedPeerNumber(numberMember(value, "id"), INT32_MIN, INT32_MAX));
    event.value = numberMember(value, "value");
  } else if (event.kind == 2) {
    event.value = json ? numberMember(value, "latency") : 0.0;
    // Stored before the event goes out, so a callback that reads the latency sees the new value. A
    // payload that is not JSON counts as 0.
    latency.store(static_cast<uint32_t>(clampedPeerNumber(event.value, 0, UINT32_MAX)), std::memory_order_release);
  }
  deliverEvent(event);
}

void HostProcess::deliverEvent(const HostEvent& event) {
  HostEventCallback callback;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    // Copied under the lock but called without it, so the callback may use methods that take
    // stateMutex, such as isRunning(). It runs on the reader thread: until it returns no further
    // frame is read, so it must not wait there for a reply still to come.
    callback = eventCallback;
  }
  if (callback) callback(event);
}

bool HostProcess::waitReply(uint32_t id, uint16_t& replyType, std::vector<uint8_t>& payload, double seconds) {
  std::unique_lock<std::mutex> lock(stateMutex);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<int64_t>(std::fmax(seconds, 0.0) * 1e6));
  auto take = [&] {
    for (auto it = replies.begin(); it != replies.end(); ++it) {
      if (it->id != id) continue;
      replyType = it->type;
      payload = std::move(it->payload);
      replies.erase(it);
      return true;
    }
    return false;
  };
  for (;;) {
    // The queue is searched before readerEnded is tested, so a reply filed just before the host
    // went away is still handed out.
    if (take()) return true;
    if (readerEnded) return false;
    if (threads->replyArrived.wait_until(lock, deadline) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline)
      return take();
  }
}

// Only one waitpid call can collect a child's status, so the result is kept under the lock and
// later callers get the same text. False means still running, or that a signal interrupted the
// check.
bool HostProcess::reapExit(std::string& text) {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (!reaped) {
    int status = 0;
    const pid_t got = pid > 0 ? waitpid(pid, &status, WNOHANG) : -1;
    if (got == 0) return false;
    if (got < 0) {
      if (pid > 0 && errno == EINTR) return false;
      exitText = "The plug-in's host has gone.";
    } else if ((status & 0x7f) != 0 && (status & 0x7f) != 0x7f) {
      exitText = "The plug-in's host ended with signal " + std::to_string(status & 0x7f) + ".";
    } else {
      exitText = "The plug-in's host exited (code " + std::to_string((status >> 8) & 0xff) + ").";
    }
    reaped = true;
  }
  text = exitText;
  return true;
}

bool HostProcess::isRunning() {
  std::string text;
  return !reapExit(text);
}

void HostProcess::kill() {
  std::lock_guard<std::mutex> lock(stateMutex);
  // A child not yet reaped keeps its process id, so testing reaped under the lock reapExit() uses
  // ensures the signal cannot hit an unrelated process that got the same number. The child must
  // still be reaped afterwards.
  if (!reaped && pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace zent::engine::live
