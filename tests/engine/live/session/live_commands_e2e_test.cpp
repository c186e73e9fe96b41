// zent-engine live on the null device, driven through its standard input:
// the queued commands' refusals and silent acceptances, the transport they
// move as the engine reports it, and a full command ring.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/live/session/live_e2e_fixture.h"

namespace zent::engine {
namespace {

std::string commandError(const std::string& text) {
  return "{\"ok\":false,\"event\":\"command\",\"error\":\"" + text + "\"}";
}

// The lines of one event kind, in order.
std::vector<std::string> eventLines(const LiveRun& run, const std::string& event) {
  std::vector<std::string> lines;
  const std::string key = "\"event\":\"" + event + "\"";
  for (const std::string& line : run.lines) {
    if (line.find(key) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// A silent acceptance shows as the next line's reply coming next: the
// replies are exactly the refusals, in input order.
TEST_F(LiveCommand, QueuedCommandsAreRefusedWithTheirTextsAndAcceptedSilently) {
  const std::string side = "pan's side is left or right";
  const std::string axis = "pan's axis is x, y, z, width, centre or lfe";
  const std::string mode = "mode is off, read, touch, latch or write (a lane's: from 0 to 63, or track)";
  const std::string tap = "tap takes a slot from 0 to 15";
  const std::string refused = "refused or the queue is full";
  struct Case {
    std::string line;
    std::string error;  // empty: accepted without a reply
  };
  const Case cases[] = {
      {R"({"cmd":"pan","track":0,"side":"centre"})", side},
      {R"({"cmd":"pan","track":0,"axis":"lfe","side":"left","value":0.5})", ""},
      {R"({"cmd":"pan","track":0,"axis":"depth"})", axis},
      {R"({"cmd":"mode","track":0,"value":"track"})", mode},
      {R"({"cmd":"mode","track":0,"lane":3,"value":"track"})", ""},
      {R"({"cmd":"mode","track":0,"lane":64,"value":"read"})", mode},
      {R"({"cmd":"tap","track":0})", tap},
      {R"({"cmd":"tap","track":0,"slot":16})", tap},
      {R"({"cmd":"tap","track":0,"slot":1,"generation":7})", ""},
      {R"({"cmd":"tap","track":0,"slot":1,"generation":1})", ""},
      {R"({"cmd":"stage","track":0,"stage":0,"part":-1,"name":"gain"})", "part is 0 or more"},
      {R"({"cmd":"loop","on":true,"start":0,"end":63})", refused},
      {R"({"cmd":"loop","on":true,"start":-1,"end":4800})", refused},
      {R"({"cmd":"loop","on":true,"start":100,"end":164})", ""},
      {R"({"cmd":"loop","on":false,"start":-5,"end":-9})", ""},
      {R"({"cmd":"locate","frame":-1})", refused},
      {R"({"cmd":"locate"})", ""},
      {R"({"cmd":"mute","track":0})", ""},
      {R"({"cmd":"mute","track":0,"value":false})", ""},
      {R"({"cmd":"fader","track":1e999,"value":0.5})", ""},
      {R"({"cmd":"fader","track":0,"value":0.5})", ""},
      {R"({"cmd":"window","from":-1e999,"to":1e999})", ""},
      {R"({"cmd":"stop-at"})", ""},
      {R"({"cmd":"Stop"})", "unknown command Stop"},
  };
  std::string input;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    input += c.line + "\n";
    if (!c.error.empty()) expected.push_back(commandError(c.error));
  }
  const LiveRun run = live({"--free"}, input, 300);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(eventLines(run, "command"), expected) << run.output;
  // Nothing played: the locate shows stopped at frame 0.
  for (const std::string& line : eventLines(run, "transport")) {
    EXPECT_NE(line.find("\"position\":0,\"playing\":false}"), std::string::npos) << line;
  }
}

// Play with a stop point, then (each in a later block) locate, play and
// stop: the engine's transport lines follow.
TEST_F(LiveCommand, TransportCommandsShowInTheEnginesTransportLines) {
  const LiveRun run = liveInPieces({"--free"},
                                   {{0, "{\"cmd\":\"play\"}\n{\"cmd\":\"stop-at\",\"frame\":24000}\n"},
                                    {300, "{\"cmd\":\"locate\",\"frame\":96000}\n"},
                                    {600, "{\"cmd\":\"play\"}\n"},
                                    {900, "{\"cmd\":\"stop\"}\n"}},
                                   1200);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(eventLines(run, "stop-at"),
            std::vector<std::string>{R"({"event":"stop-at","frame":24000,"position":24000})"});
  const std::vector<std::string> transport = eventLines(run, "transport");
  ASSERT_EQ(transport.size(), 5u) << run.output;
  struct Want {
    bool playing;
    int64_t position;  // -1: past 96000
  };
  const Want wants[] = {{true, 0}, {false, 24000}, {false, 96000}, {true, 96000}, {false, -1}};
  for (size_t i = 0; i < transport.size(); ++i) {
    const JsonValue line = parsed(transport[i]);
    const JsonValue* playing = jsonMember(line, "playing");
    const JsonValue* position = jsonMember(line, "position");
    ASSERT_TRUE(playing && position) << transport[i];
    EXPECT_EQ(playing->boolean, wants[i].playing) << transport[i];
    if (wants[i].position >= 0) {
      EXPECT_EQ(position->number, static_cast<double>(wants[i].position)) << transport[i];
    } else {
      EXPECT_GT(position->number, 96000.0) << transport[i];
    }
  }
}

// With the device stalled from the start nothing drains the ring: 256
// records wait and the 257th is refused.
TEST_F(LiveCommand, TheQueuedCommandAfter256WaitingIsRefused) {
  std::string input;
  for (int i = 0; i < 257; ++i) input += "{\"cmd\":\"fader\",\"track\":0,\"value\":0.5}\n";
  const LiveRun run = live({"--free", "--fault", "stall:0"}, input, 300);
  EXPECT_EQ(eventLines(run, "command"), std::vector<std::string>{commandError("refused or the queue is full")})
      << run.output;
}

}  // namespace
}  // namespace zent::engine
