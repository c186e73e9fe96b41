// Session::measure on the null device's loopback: the round trip of
// (periods + 1) x block, a ping on one output, and the refusals in order.
#include <gtest/gtest.h>

#include <string>

#include "engine/live/session/session.h"
#include "engine/live/session/session_host.h"

namespace zent::engine::live {
namespace {

SessionOptions loopback(int32_t inputs) {
  SessionOptions options;
  options.paced = false;
  options.realtime = false;
  options.midiOut = "none";
  options.inputs = inputs;
  options.loopbackInput = inputs > 0;
  options.outputs = 4;
  return options;
}

Graph measureGraph() {
  Graph graph;
  graph.tracks.resize(1);
  return graph;
}

ClickTrainSettings shortTrain() {
  ClickTrainSettings settings;
  settings.clicks = 4;
  settings.lead = 0.05;
  settings.spacing = 0.1;
  return settings;
}

TEST(SessionMeasure, TheLoopbackRoundTripIsMeasured) {
  Session session;
  std::string error;
  ASSERT_TRUE(session.start(measureGraph(), loopback(4), error, nullptr)) << error;
  // The null device loops output i back to input i. Without a ping input 0
  // hears outputs 0 and 1; a ping on output 2 recording inputs 2 and 3 is
  // heard on input 2.
  const PingChannels onOutputTwo{2, 1, 2, 2};
  struct Case {
    const PingChannels* ping;
    int32_t channel;
  };
  for (const Case& c : {Case{nullptr, 0}, Case{&onOutputTwo, 2}}) {
    MeasureReply reply;
    ASSERT_TRUE(session.measure(shortTrain(), reply, error, c.ping)) << error;
    EXPECT_TRUE(reply.ok);
    EXPECT_TRUE(reply.result.heard);
    EXPECT_EQ(reply.result.measured, 192);  // (2 periods + 1) x 64
    EXPECT_EQ(reply.result.heardClicks, 4);
    EXPECT_EQ(reply.result.spread, 0);
    EXPECT_FALSE(reply.result.inverted);
    EXPECT_EQ(reply.channel, c.channel);
    EXPECT_EQ(reply.device.block, 64);
  }
  // A ping whose output no input hears: played and analysed, not heard.
  const PingChannels unheard{3, 1, 0, 2};
  MeasureReply reply;
  EXPECT_FALSE(session.measure(shortTrain(), reply, error, &unheard));
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.channel, -1);
  EXPECT_EQ(error.rfind("No test signal came back.", 0), 0u) << error;
  EXPECT_EQ(session.host->measure.load(), nullptr);
  EXPECT_EQ(session.host->stage.measuring.load(), 0);
}

TEST(SessionMeasure, RefusalsComeInTheirOrder) {
  struct Case {
    const char* name;
    int32_t inputs;
    bool play;
    PingChannels ping;
    bool withPing;
    const char* error;
  };
  const Case cases[] = {
      {"no inputs", 0, false, {}, false, "the engine has no inputs (--inputs)"},
      {"playing", 2, true, {}, false, "Stop the transport before measuring."},
      {"an input past the last", 2, false, {2, 2, 2, 1}, true, "the interface has no such output or input for this ping"},
      {"outputs past the last", 2, false, {3, 2, 0, 1}, true, "the interface has no such output or input for this ping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    MeasureReply reply;
    std::string error;
    EXPECT_FALSE(session.measure(shortTrain(), reply, error, nullptr));
    EXPECT_EQ(error, "the session has not started");
    SessionOptions options = loopback(c.inputs);
    options.transport.playing = c.play ? 1 : 0;
    ASSERT_TRUE(session.start(measureGraph(), options, error, nullptr)) << error;
    EXPECT_FALSE(session.measure(shortTrain(), reply, error, c.withPing ? &c.ping : nullptr));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(session.host->measure.load(), nullptr);
  }
}

}  // namespace
}  // namespace zent::engine::live
