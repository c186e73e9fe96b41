// libFuzzer target: the frames the engine's host client reads from a
// zent-plugin-host. The input is the byte stream on the host's standard
// output. A client connects over two pipes to a thread of this target that
// speaks for the host (the same thread for every input): it sends the stream up to its first HELLO with id 0,
// waits for the client's LOAD (so that the LOAD is awaited before anything
// can answer it) and then sends the rest and ends. Once the client's reader
// has filed or delivered every frame, the requests of the client (GET_STATE,
// SET_STATE, OPEN_EDITOR, ATTACH_LANE, DETACH_LANE, SET_PARAM, ids 2 to 7)
// take the replies the stream held for them. The stream is cut before a
// payload that would run far past the input. The first head's reserved u16
// (ignored by the client) chooses LOAD's options: bit 0 names a lane, bit 1
// asks for 32-bit processing, bit 2 an offline instance.
// Checks: a launch or request that fails says why, one that succeeds does
// not.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/external/host_process.h"
#include "shared/frames/frames.h"

namespace {

namespace live = zent::engine::live;
using zent::host::FrameHead;
using zent::host::kFrameHeadSize;

void check(bool condition, const char* what, const std::string& detail = std::string()) {
  if (!condition) {
    std::fprintf(stderr, "host_frames_fuzz: %s %s\n", what, detail.c_str());
    std::abort();
  }
}

// The part of the input sent: up to a head whose payload would run more
// than 4 KiB past the end (the reader would make room for all of it first).
size_t sentPart(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (size - at >= kFrameHeadSize) {
    const FrameHead head = zent::host::readFrameHead(data + at);
    if (!zent::host::frameLengthValid(head.totalLength) || head.totalLength > size - at) {
      return head.totalLength > size - at + 4096 && zent::host::frameLengthValid(head.totalLength) ? at : size;
    }
    at += head.totalLength;
  }
  return size;
}

// The length of the stream up to the end of its first HELLO with id 0; the
// whole stream when it has none.
size_t greetingSize(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (size - at >= kFrameHeadSize) {
    const FrameHead head = zent::host::readFrameHead(data + at);
    if (!zent::host::frameLengthValid(head.totalLength) || head.totalLength > size - at) return size;
    at += head.totalLength;
    if (head.type == static_cast<uint16_t>(zent::host::FrameType::HELLO) && head.id == 0) return at;
  }
  return size;
}

// The host's side: the greeting, the client's LOAD read whole, the rest of
// the stream, the end of the host's output; then everything the client
// sends is read until it closes its end.
void speakForHost(int toClient, int fromClient, const uint8_t* data, size_t size) {
  const size_t greeting = greetingSize(data, size);
  bool open = zent::host::writeFully(toClient, data, greeting);
  if (open && greeting < size) {
    uint8_t head[kFrameHeadSize];
    open = zent::host::readExactly(fromClient, head, sizeof head);
    if (open) {
      const FrameHead load = zent::host::readFrameHead(head);
      check(load.type == static_cast<uint16_t>(zent::host::FrameType::LOAD) && load.id == 1 &&
                zent::host::frameLengthValid(load.totalLength),
            "the client's first frame is not its LOAD");
      std::vector<uint8_t> payload(load.totalLength - kFrameHeadSize);
      open = zent::host::readExactly(fromClient, payload.data(), payload.size());
    }
    if (open) zent::host::writeFully(toClient, data + greeting, size - greeting);
  }
  close(toClient);
  uint8_t drained[4096];
  while (read(fromClient, drained, sizeof drained) > 0) {
  }
  close(fromClient);
}

// The thread that speaks for the host, kept from input to input (a thread
// is dear to start under the sanitizer).
class Speaker {
 public:
  Speaker() : thread([this] { serve(); }) {}

  void start(int toClient, int fromClient, const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    job = Job{toClient, fromClient, data, size};
    pending = true;
    changed.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return !pending; });
  }

 private:
  struct Job {
    int toClient, fromClient;
    const uint8_t* data;
    size_t size;
  };
  void serve() {
    for (;;) {
      Job next;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return pending; });
        next = job;
      }
      speakForHost(next.toClient, next.fromClient, next.data, next.size);
      std::lock_guard<std::mutex> lock(mutex);
      pending = false;
      changed.notify_all();
    }
  }

  std::mutex mutex;
  std::condition_variable changed;
  Job job{};
  bool pending = false;
  std::thread thread;
};

Speaker* speaker = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signal(SIGPIPE, SIG_IGN);
  speaker = new Speaker;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int toHost[2], fromHost[2];
  check(pipe2(toHost, O_CLOEXEC) == 0 && pipe2(fromHost, O_CLOEXEC) == 0, "cannot make the pipes");
  speaker->start(fromHost[1], toHost[0], data, sentPart(data, size));

  uint16_t choices = 0;
  if (size >= 8) std::memcpy(&choices, data + 6, 2);
  live::HostLaunchOptions options;
  options.format = "CLAP";
  options.path = "/plug-ins/fuzz.clap";
  options.uid = "zent.fuzz";
  options.title = "fuzz \"one\"";
  options.lane = (choices & 1) != 0 ? "/zent-lane-fuzz" : "";
  options.precision = (choices & 2) != 0 ? 32 : 64;
  options.offline = (choices & 4) != 0;
  options.loadTimeout = 60.0;
  std::string error;
  std::unique_ptr<live::HostProcess> client = live::HostProcess::connect(toHost[1], fromHost[0], 0, options, error);
  if (!client) {
    check(!error.empty(), "a launch failed without a sentence");
  } else {
    check(error.empty(), "a launch succeeded with a sentence", error);
    // Every frame of the stream is filed or delivered once the reader has
    // seen the end; a HELLO with id 0 left over is taken on the way.
    uint16_t type = 0;
    std::vector<uint8_t> payload;
    while (client->waitReply(0, type, payload, 60.0)) {
    }
    std::vector<uint8_t> state;
    if (!client->getState(state, error, 0.0)) check(!error.empty(), "GET_STATE failed without a sentence");
    error.clear();
    if (!client->setState({1, 2, 3}, error, 0.0)) check(!error.empty(), "SET_STATE failed without a sentence");
    error.clear();
    // OPEN_EDITOR's error is whatever the host's reply held, empty included.
    client->openEditor("fuzz", error, 0.0);
    error.clear();
    if (!client->attachLane("/zent-lane-fuzz", options.offline, error, 0.0)) {
      check(!error.empty(), "ATTACH_LANE failed without a sentence");
    }
    error.clear();
    if (!client->detachLane(error, 0.0)) check(!error.empty(), "DETACH_LANE failed without a sentence");
    client->setParameter(7, 0.25);
    (void)client->pluginLatency();
  }
  client.reset();
  speaker->wait();
  return 0;
}
