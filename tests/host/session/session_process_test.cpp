// PROCESS and RESET with a loaded test plug-in: how a request is cut into
// plug-in calls, the events each call sees, the transport of each call, mono
// planes, both sample widths, and the refusals.
#include <gtest/gtest.h>

#include <thread>

#include "tests/host/session/session_fixture.h"

namespace {

using zent::test::SessionOnPipes;
using zent::test::WireEvent;
using zent::test::processPayload;

TEST(SessionProcess, CutIntoCallsOfMaxFrames) {
  SessionOnPipes pipes;
  auto& plugin = pipes.load(64, 48000);
  const std::vector<WireEvent> events = {
      {96, 1, 7, 0.5},      // 1.5 x maxFrames: the second call at 32
      {500, 2, 0x90, 0.0},  // beyond the request: the last call's last frame
      {0, 3, 1, 0.0},       // another kind: left out
      {10, 2, 0x80, 0.0},
  };
  const auto planes = pipes.process(processPayload(160, 2, 2, events, 1000.0, 120.0, 8.0));
  ASSERT_EQ(plugin.calls.size(), 3u);
  const uint32_t sizes[3] = {64, 64, 32};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const auto& call = plugin.calls[k];
    EXPECT_EQ(call.frames, sizes[k]);
    EXPECT_EQ(call.transport.samplePos, 1000.0 + 64 * k);
    EXPECT_DOUBLE_EQ(call.transport.beats, 8.0 + 64 * k * 120.0 / 60.0 / 48000.0);
    EXPECT_EQ(call.transport.tempo, 120.0);
    EXPECT_EQ(call.transport.flags, 1u);
    EXPECT_EQ(call.transport.numerator, 3);
    EXPECT_EQ(call.transport.denominator, 4);
    EXPECT_FLOAT_EQ(call.left, 1 + 64 * k / 1000.0f);
    EXPECT_FLOAT_EQ(call.right, 2 + 64 * k / 1000.0f);
    EXPECT_FALSE(call.sidechain);
  }
  ASSERT_EQ(plugin.calls[0].events.size(), 1u);
  EXPECT_EQ(plugin.calls[0].events[0].frame, 10u);
  ASSERT_EQ(plugin.calls[1].events.size(), 1u);
  EXPECT_EQ(plugin.calls[1].events[0].frame, 32u);
  EXPECT_EQ(plugin.calls[1].events[0].data, 7u);
  EXPECT_EQ(plugin.calls[1].events[0].value, 0.5);
  ASSERT_EQ(plugin.calls[2].events.size(), 1u);
  EXPECT_EQ(plugin.calls[2].events[0].frame, 31u);
  ASSERT_EQ(planes.size(), 2u);
  for (uint32_t f = 0; f < 160; ++f) {
    EXPECT_FLOAT_EQ(planes[0][f], 2 * float(1 + f / 1000.0));
    EXPECT_FLOAT_EQ(planes[1][f], 3 * float(2 + f / 1000.0));
  }
}

TEST(SessionProcess, EventsSortedStably) {
  SessionOnPipes pipes;
  auto& plugin = pipes.load(256);
  pipes.process(processPayload(100, 2, 2, {{90, 2, 1, 0}, {50, 1, 2, 0}, {50, 2, 3, 0}, {0, 1, 4, 0}, {50, 1, 5, 0}}));
  ASSERT_EQ(plugin.calls.size(), 1u);
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  for (const auto& e : plugin.calls[0].events) seen.push_back({e.frame, e.data});
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, 4}, {50, 2}, {50, 3}, {50, 5}, {90, 1}};
  EXPECT_EQ(seen, expected);
}

TEST(SessionProcess, MonoSideChainAndWidths) {
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "64-bit" : "32-bit");
    SessionOnPipes pipes;
    auto& plugin = pipes.load(32);
    plugin.wide = wide;
    // Mono in, mono out: the one plane as left and right, only the left back.
    auto planes = pipes.process(processPayload(20, 1, 1));
    ASSERT_EQ(planes.size(), 1u);
    EXPECT_FLOAT_EQ(plugin.calls[0].left, 1.0f);
    EXPECT_FLOAT_EQ(plugin.calls[0].right, 1.0f);
    for (uint32_t f = 0; f < 20; ++f) EXPECT_FLOAT_EQ(planes[0][f], 2 * float(1 + f / 1000.0));
    // Four inputs, one output: the side chain reaches the plug-in.
    planes = pipes.process(processPayload(20, 4, 1));
    ASSERT_EQ(planes.size(), 1u);
    EXPECT_TRUE(plugin.calls[1].sidechain);
    EXPECT_FLOAT_EQ(plugin.calls[1].right, 2.0f);
  }
}

TEST(SessionProcess, ThreeResetsResetThreeTimes) {
  SessionOnPipes pipes;
  auto& plugin = pipes.load(32);
  for (uint32_t id = 1; id <= 3; ++id) {
    pipes.session->reset(id);
    const auto reply = pipes.read();
    EXPECT_EQ(reply.head.type, 21);
    EXPECT_EQ(reply.head.id, id);
    EXPECT_EQ(std::string(reply.payload.begin(), reply.payload.end()), "{}");
  }
  EXPECT_EQ(plugin.resets, 3);
  pipes.process(processPayload(8, 2, 2));
  EXPECT_EQ(plugin.resets, 3);  // seen already: the next PROCESS resets nothing
}

// A legal request whose reply would pass the frame limit (1 input, 2 outputs,
// the longest payload) is refused before anything grows.
TEST(SessionProcess, ReplyPastTheFrameLimitRefused) {
  SessionOnPipes pipes;
  auto& plugin = pipes.load(32);
  const uint32_t frames = (zent::host::kLongestPayload - 48) / 4;
  auto head = processPayload(1, 1, 2);
  zent::test::put(head, 24, frames);
  // Only the head exists: a refusal never reads past it.
  pipes.session->process(9, head.data(), 48 + 4 * size_t(frames));
  const auto reply = pipes.read();
  EXPECT_EQ(reply.head.type, 2);
  EXPECT_EQ(reply.head.id, 9u);
  EXPECT_EQ(std::string(reply.payload.begin(), reply.payload.end()),
            R"({"code":"BAD_FRAME","message":"PROCESS has the wrong length, frame count or channel count."})");
  EXPECT_EQ(plugin.processCalls, 0);
  // Half as many frames make a reply within the limit.
  EXPECT_LE(40 + 8 * uint64_t(frames / 2), uint64_t(zent::host::kLongestFrame));
}

TEST(SessionProcess, MainThreadOperationsElsewhere) {
  SessionOnPipes pipes;
  EXPECT_TRUE(pipes.session->isMainThread());
  EXPECT_FALSE(pipes.session->isAudioThread());
  bool ran = false;
  std::thread([&] {
    EXPECT_FALSE(pipes.session->isMainThread());
    EXPECT_EQ(pipes.session->addTimer(10, [&] { ran = true; }), 0u);
    EXPECT_FALSE(pipes.session->addFd(pipes.fromHost[0], 1, [](uint32_t) {}));
    EXPECT_FALSE(pipes.session->modifyFd(pipes.fromHost[0], 1));
  }).join();
  const uint32_t id = pipes.session->addTimer(1, [&] { ran = true; });
  EXPECT_NE(id, 0u);
  zent::host::platform::runEventLoopFor(*pipes.loop, 20);
  EXPECT_TRUE(ran);
  pipes.session->removeTimer(id);
}

}  // namespace
