// A session on two pipes, with a loop that is not run, and PROCESS payloads
// built from their fields.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "host/session/session.h"
#include "shared/frames/frames.h"
#include "shared/lane/lane.h"
#include "tests/host/session/test_instance.h"
#include "tests/support/allocation_counter.h"

namespace zent::test {

// One event record on the wire takes 24 bytes: offset at 0, kind at 4, data at 8 and value at 16,
// with the bytes between them left zero.
struct WireEvent {
  uint32_t offset;
  uint16_t kind;
  uint32_t data;
  double value;
};

// Writes as many bytes as T has, so a caller must pass the exact field type. The vector never
// grows here: at + sizeof value has to lie within it.
template <class T>
void put(std::vector<uint8_t>& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Input plane k holds k + 1 + frame / 1000.
inline std::vector<uint8_t> processPayload(uint32_t frames, uint16_t inputs, uint16_t outputs,
                                           const std::vector<WireEvent>& events = {}, double position = 0,
                                           double tempo = 120, double beats = 0) {
  // Only the inputs carry audio; the outputs are merely a count in the head. 160 frames with 2
  // inputs and 4 events make 48 + 96 + 1280 = 1424 bytes.
  std::vector<uint8_t> bytes(48 + 24 * events.size() + 4 * size_t(frames) * inputs, 0);
  put(bytes, 0, position);
  put(bytes, 8, tempo);
  put(bytes, 16, beats);
  put(bytes, 24, frames);
  put(bytes, 28, inputs);
  put(bytes, 30, outputs);
  put(bytes, 32, static_cast<uint32_t>(events.size()));
  // The process tests expect these three constants back in each call's transport: flags 1,
  // numerator 3, denominator 4.
  put(bytes, 36, uint32_t(1));
  put(bytes, 40, uint16_t(3));
  put(bytes, 42, uint16_t(4));
  // Events go out in the order given, unsorted, so that a test can check the session's own
  // sorting. The second record starts at byte 72, its value at 88.
  for (size_t k = 0; k < events.size(); ++k) {
    put(bytes, 48 + 24 * k, events[k].offset);
    put(bytes, 52 + 24 * k, events[k].kind);
    put(bytes, 56 + 24 * k, events[k].data);
    put(bytes, 64 + 24 * k, events[k].value);
  }
  // Planes follow one another whole, not interleaved: with 160 frames, plane 1 starts 640 bytes
  // after plane 0.
  const size_t audio = 48 + 24 * events.size();
  for (uint16_t plane = 0; plane < inputs; ++plane) {
    for (uint32_t f = 0; f < frames; ++f) put(bytes, audio + 4 * (size_t(plane) * frames + f), float(plane + 1 + f / 1000.0));
  }
  return bytes;
}

struct Frame {
  host::FrameHead head;
  std::vector<uint8_t> payload;
};

// The test plays the engine: it writes to toHost[1] and reads from fromHost[0]. Tests may also
// call the session directly without starting its reader; answers still arrive on the pipe and must
// be read in order.
class SessionOnPipes {
 public:
  explicit SessionOnPipes(std::vector<std::unique_ptr<host::Format>> formats = {}) {
    EXPECT_EQ(pipe(toHost), 0);
    EXPECT_EQ(pipe(fromHost), 0);
    channel = std::make_unique<host::Channel>(toHost[0], fromHost[1]);
    loop = host::platform::makeEventLoop();
    session = std::make_unique<host::Session>(channel.get(), loop.get(), std::move(formats));
  }
  ~SessionOnPipes() {
    for (int fd : {toHost[0], toHost[1], fromHost[0], fromHost[1]}) close(fd);
  }

  // Hands the plug-in to the session without a LOAD frame, and no answer has to be read. The
  // session owns the instance, so the reference is good only while the session keeps it.
  TestInstance& load(uint32_t maxFrames, double rate = 48000) {
    auto plugin = std::make_unique<TestInstance>();
    TestInstance& kept = *plugin;
    session->publishInstance(std::move(plugin), rate, maxFrames, false);
    return kept;
  }

  Frame read() {
    Frame frame;
    uint8_t head[16];
    EXPECT_TRUE(host::readExactly(fromHost[0], head, 16));
    frame.head = host::readFrameHead(head);
    // totalLength counts the 16-byte head: a "{}" answer has length 18 and leaves 2 bytes.
    frame.payload.resize(frame.head.totalLength - 16);
    EXPECT_TRUE(host::readExactly(fromHost[0], frame.payload.data(), frame.payload.size()));
    return frame;
  }

  // One PROCESS through Session::process; the PROCESSED audio planes.
  std::vector<std::vector<float>> process(const std::vector<uint8_t>& payload, uint32_t id = 1) {
    session->process(id, payload.data(), payload.size());
    const Frame reply = read();
    EXPECT_EQ(reply.head.type, 61);
    EXPECT_EQ(reply.head.id, id);
    uint32_t frames;
    uint16_t outputs;
    // PROCESSED holds its frame count at 8, its output count at 12 and its audio from 24; with 160
    // frames the second plane starts at 664.
    std::memcpy(&frames, reply.payload.data() + 8, 4);
    std::memcpy(&outputs, reply.payload.data() + 12, 2);
    std::vector<std::vector<float>> planes(outputs, std::vector<float>(frames));
    for (uint16_t k = 0; k < outputs; ++k) {
      std::memcpy(planes[k].data(), reply.payload.data() + 24 + 4 * size_t(frames) * k, 4 * size_t(frames));
    }
    return planes;
  }

  // A lane of 8 slots of 128 frames attached by ATTACH_LANE; null (with a
  // failure noted) when it could not be made or attached.
  std::unique_ptr<engine::live::Lane> attachLane() {
    std::string error;
    auto lane = engine::live::Lane::create({8, 128, 4, 1024, 16}, error);
    EXPECT_TRUE(lane) << error;
    if (!lane) return nullptr;
    const std::string request = "{\"lane\":\"" + lane->name() + "\"}";
    session->dispatch(80, 2, std::vector<uint8_t>(request.begin(), request.end()));
    const auto attached = read();
    const std::string reply(attached.payload.begin(), attached.payload.end());
    EXPECT_EQ(attached.head.type, 81);
    EXPECT_EQ(reply, "{\"ok\":true,\"latency\":0}");
    // The expectations above only note a failure, so the test is repeated to give the caller a
    // null to stop on.
    if (attached.head.type != 81 || reply != "{\"ok\":true,\"latency\":0}") return nullptr;
    return lane;
  }

  int toHost[2];
  int fromHost[2];
  // The session holds plain pointers to the channel and the loop. Members are destroyed in reverse
  // order, so it must stay declared after both.
  std::unique_ptr<host::Channel> channel;
  std::unique_ptr<host::platform::EventLoop> loop;
  std::unique_ptr<host::Session> session;
};

// Publishes one stereo slot of `frames` frames with `events` on an attached
// lane, rings the doorbell and waits until the host has consumed it.
inline void playSlot(engine::live::Lane& lane, int64_t frameIndex, uint32_t frames,
                     const std::vector<host::ProcessEvent>& events) {
  using engine::live::laneWord;
  auto& head = lane.header();
  // Waiting for each slot to be consumed keeps at most one in flight, so this one is free to fill.
  const uint64_t number = laneWord(head.published).load();
  auto& slot = lane.slot(number);
  slot.frameIndex = frameIndex;
  slot.tempo = 120;
  slot.beat = 0;
  slot.frames = frames;
  slot.channels = 2;
  slot.flags = 1;
  slot.eventCount = uint32_t(events.size());
  std::copy(events.begin(), events.end(), lane.slotEvents(slot));
  // The count rises only after the slot is complete, as the lane thread may read it from then on;
  // the doorbell follows so that a woken host finds the new count.
  laneWord(head.published).store(number + 1);
  lane.ringDoorbell();
  while (laneWord(head.consumed).load() < number + 1) std::this_thread::yield();
}

// Counts the allocations the plug-in's calling thread makes from its second
// call to the end of call counted + 1, from inside the plug-in.
struct CountedCalls {
  std::atomic<long> allocations{0};
  // Tells a test that the counted stretch was finished; without it, zero allocations could also
  // mean that the plug-in was hardly called.
  std::atomic<bool> disarmed{false};

  void watch(TestInstance& plugin, long counted) {
    // Recording calls would itself allocate and spoil the count.
    plugin.record = false;
    watch(plugin.onProcess, counted);
  }
  void watch(std::function<void(long)>& onProcess, long counted) {
    // Calls are numbered from 0, and call 0 stays uncounted so that first-use allocations are
    // allowed. With counted = 10000 the counter is disarmed in call 10001, so a test must make
    // 10002 calls. The hook keeps this object's address, which must outlive it.
    onProcess = [this, counted](long call) {
      if (call == 1) armThread(allocations);
      if (call == counted + 1) {
        disarmThread();
        disarmed = true;
      }
    };
  }
};

}  // namespace zent::test
