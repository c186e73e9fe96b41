// The queued commands' records: each command's fields from its members,
// the defaults a missing or wrong-kind member falls back to, numbers
// outside a field's range, and every refusal with its exact text.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "engine/live/session/queued_commands.h"
#include "engine/live/session/session.h"

namespace zent::engine::live {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

JsonValue parsed(const std::string& line) {
  JsonValue value;
  std::string error;
  EXPECT_TRUE(parseJson(line.data(), line.size(), value, error)) << error << ": " << line;
  return value;
}

QueuedBuild build(const std::string& line, LiveCommand& record, std::string& error) {
  const JsonValue command = parsed(line);
  const JsonValue* cmd = jsonMember(command, "cmd", 3);
  return buildLiveCommand(command, cmd->text, record, error);
}

struct Fields {
  int type;
  int32_t track = -1;
  int32_t a = -1;
  int32_t b = 0;
  int32_t c = 0;
  int64_t start = 0;
  int64_t end = 0;
  int flag = 0;
  double value = 0;
  double value2 = 0;
};

void expectSame(double expected, double actual, const std::string& line) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << line;
  } else {
    EXPECT_EQ(expected, actual) << line;
  }
}

TEST(QueuedCommands, RecordsFromTheirMembers) {
  struct Case {
    std::string line;
    Fields want;
  };
  const Case cases[] = {
      {R"({"cmd":"play"})", {0}},
      {R"({"cmd":"stop","track":2,"value":0.5})", {1, 2, -1, 0, 0, 0, 0, 0, 0.5}},
      {R"({"cmd":"locate"})", {2}},
      {R"({"cmd":"locate","frame":48000.9})", {2, -1, -1, 0, 0, 48000}},
      {R"({"cmd":"locate","frame":"12"})", {2}},
      {R"({"cmd":"loop","on":true,"start":100,"end":-200.7})", {3, -1, -1, 0, 0, 100, -200, 1}},
      {R"({"cmd":"loop","on":1,"start":5})", {3, -1, -1, 0, 0, 5, 0, 0}},
      {R"({"cmd":"fader","track":3.9,"value":0.25})", {4, 3, -1, 0, 0, 0, 0, 0, 0.25}},
      {R"({"cmd":"fader","track":-2.9,"value":"loud"})", {4, -2}},
      {R"({"cmd":"vca","track":"1","value":-6})", {24, -1, -1, 0, 0, 0, 0, 0, -6}},
      {R"({"cmd":"pan","track":0,"value":-1})", {5, 0, -1, 0, 0, 0, 0, 0, -1}},
      {R"({"cmd":"pan","track":0,"side":"left","value":0.3})", {5, 0, -1, 1, 0, 0, 0, 0, 0.3}},
      {R"({"cmd":"pan","track":0,"side":"right"})", {5, 0, -1, 2}},
      {R"({"cmd":"pan","track":0,"axis":"x"})", {5, 0, -1, 3}},
      {R"({"cmd":"pan","track":0,"axis":"width"})", {5, 0, -1, 6}},
      {R"({"cmd":"pan","track":0,"axis":"lfe","side":"left"})", {5, 0, -1, 8}},
      {R"({"cmd":"pan","track":0,"side":7,"axis":null})", {5, 0}},
      {R"({"cmd":"mute","track":1})", {6, 1, -1, 0, 0, 0, 0, 0, 0}},
      {R"({"cmd":"mute","track":1,"value":true})", {6, 1, -1, 0, 0, 0, 0, 0, 0}},
      {R"({"cmd":"mute","track":1,"value":false})", {6, 1, -1, 0, 0, 0, 0, 0, 1}},
      {R"({"cmd":"mute","track":1,"value":0})", {6, 1, -1, 0, 0, 0, 0, 0, 1}},
      {R"({"cmd":"mute","track":1,"value":-0.5})", {6, 1, -1, 0, 0, 0, 0, 0, 0}},
      {R"({"cmd":"mute","track":1,"value":"no"})", {6, 1, -1, 0, 0, 0, 0, 0, 0}},
      {R"({"cmd":"listen","track":1,"on":true,"value":7})", {25, 1, -1, 0, 0, 0, 0, 0, 1}},
      {R"({"cmd":"listen","track":1,"on":1,"value":7})", {25, 1, -1, 0, 0, 0, 0, 0, 0}},
      {R"({"cmd":"meter","track":1,"pre":true})", {26, 1, -1, 0, 0, 0, 0, 0, 1}},
      {R"({"cmd":"click","on":true})", {14, -1, -1, 0, 0, 0, 0, 1}},
      {R"({"cmd":"countin","beats":4,"beat":0.5,"numerator":3})", {17, -1, -1, 4, 3, 0, 0, 0, 0.5}},
      {R"({"cmd":"countin","value":9})", {17}},
      {R"({"cmd":"param","track":0,"insert":2,"id":5,"value":0.75})", {7, 0, 2, 5, 0, 0, 0, 0, 0.75}},
      {R"({"cmd":"param","track":0})", {7, 0, -1, 0}},
      {R"({"cmd":"stop-at","frame":24000})", {16, -1, -1, 0, 0, 24000}},
      {R"({"cmd":"stop-at"})", {16, -1, -1, 0, 0, -1}},
      {R"({"cmd":"stop-at","frame":-5})", {16, -1, -1, 0, 0, -1}},
      {R"({"cmd":"monitor","track":2})", {10, 2, -1, 0, 0, 0, 0, 0, 1}},
      {R"({"cmd":"monitor","track":2,"value":0})", {10, 2, -1, 0, 0, 0, 0, 0, 0}},
      {R"({"cmd":"monitor","track":2,"value":0.1})", {10, 2, -1, 0, 0, 0, 0, 0, 1}},
      {R"({"cmd":"input","track":1})", {15, 1, -1, 1, 0, 0, 0, 0, 1}},
      {R"({"cmd":"input","track":1,"monitor":true,"playback":false,"gain":0.5,"auto":true})",
       {15, 1, 1, 0, 0, 0, 0, 1, 0.5}},
      {R"({"cmd":"input","track":1,"playback":true,"auto":false})", {15, 1, 0, 1, 0, 0, 0, 0, 1}},
      {R"({"cmd":"window","from":480,"to":960})", {19, -1, -1, 0, 0, 480, 960}},
      {R"({"cmd":"window","from":-3})", {19, -1, -1, 0, 0, -1, -1}},
      {R"({"cmd":"send","track":0,"send":1,"value":0.5})", {9, 0, 1, 0, 0, 0, 0, 0, 0.5}},
      {R"({"cmd":"send","track":0,"send":1,"pan":-0.5,"halo":0.2,"value":0.5})", {9, 0, 1, 1, 0, 0, 0, 0, -0.5}},
      {R"({"cmd":"send","track":0,"send":1,"pan":"x","halo":0.2})", {9, 0, 1, 2, 0, 0, 0, 0, 0.2}},
      {R"({"cmd":"stage","track":0,"stage":4,"part":2,"value":3})", {8, 0, 4, -1, 2, 0, 0, 0, 3}},
      {R"({"cmd":"stage","track":0})", {8, 0, -1, -1, 0}},
      {R"({"cmd":"mode","track":0,"value":"off"})", {11, 0, -1, 0}},
      {R"({"cmd":"mode","track":0,"value":"write","lane":63})", {11, 0, 63, 4}},
      {R"({"cmd":"mode","track":0,"value":"track","lane":3})", {11, 0, 3, -1}},
      {R"({"cmd":"mode","track":0,"value":"latch","lane":-9})", {11, 0, -9, 3}},
      {R"({"cmd":"tap","track":1,"slot":15,"insert":2})", {20, 1, 2, 15, 0, 0, 0, 1}},
      {R"({"cmd":"tap","slot":0})", {20, -1, -1, 0}},
      {R"({"cmd":"touch","track":0,"lane":2,"on":true,"norm":0.4,"value":0.1})",
       {12, 0, 2, 0, 0, 0, 0, 1, 0.1, 0.4}},
      {R"({"cmd":"write","track":0})", {13, 0, -1, 0, 0, 0, 0, 0, 0, kNaN}},
  };
  for (const Case& c : cases) {
    LiveCommand record;
    std::string error;
    ASSERT_EQ(build(c.line, record, error), QueuedBuild::filled) << c.line << ": " << error;
    EXPECT_EQ(record.type, c.want.type) << c.line;
    EXPECT_EQ(record.track, c.want.track) << c.line;
    EXPECT_EQ(record.a, c.want.a) << c.line;
    EXPECT_EQ(record.b, c.want.b) << c.line;
    EXPECT_EQ(record.c, c.want.c) << c.line;
    EXPECT_EQ(record.start, c.want.start) << c.line;
    EXPECT_EQ(record.end, c.want.end) << c.line;
    EXPECT_EQ(record.flag, c.want.flag) << c.line;
    expectSame(c.want.value, record.value, c.line);
    expectSame(c.want.value2, record.value2, c.line);
    EXPECT_EQ(record.extra, 0.0) << c.line;
    EXPECT_EQ(record.extraFlag, 0) << c.line;
  }
}

// Numbers past a field's range stop at its ends instead of wrapping.
TEST(QueuedCommands, NumbersOutsideAFieldClampToItsRange) {
  struct Case {
    std::string line;
    int32_t track, a, b;
    int64_t start, end;
  };
  constexpr int32_t kMax32 = INT32_MAX;
  constexpr int32_t kMin32 = INT32_MIN;
  constexpr int64_t kMax64 = INT64_MAX;
  constexpr int64_t kMin64 = INT64_MIN;
  const Case cases[] = {
      {R"({"cmd":"fader","track":1e999})", kMax32, -1, 0, 0, 0},
      {R"({"cmd":"fader","track":-1e999})", kMin32, -1, 0, 0, 0},
      {R"({"cmd":"fader","track":2147483648})", kMax32, -1, 0, 0, 0},
      {R"({"cmd":"fader","track":2147483647.9})", kMax32, -1, 0, 0, 0},
      {R"({"cmd":"fader","track":-2147483649})", kMin32, -1, 0, 0, 0},
      {R"({"cmd":"param","track":0,"insert":5e9,"id":-5e9})", 0, kMax32, kMin32, 0, 0},
      {R"({"cmd":"loop","start":1e300,"end":-1e300})", -1, -1, 0, kMax64, kMin64},
      {R"({"cmd":"locate","frame":9223372036854775808})", -1, -1, 0, kMax64, 0},
      {R"({"cmd":"stop-at","frame":-1e999})", -1, -1, 0, -1, 0},
      {R"({"cmd":"window","from":1e999,"to":-1e999})", -1, -1, 0, kMax64, -1},
  };
  for (const Case& c : cases) {
    LiveCommand record;
    std::string error;
    ASSERT_EQ(build(c.line, record, error), QueuedBuild::filled) << c.line;
    EXPECT_EQ(record.track, c.track) << c.line;
    EXPECT_EQ(record.a, c.a) << c.line;
    EXPECT_EQ(record.b, c.b) << c.line;
    EXPECT_EQ(record.start, c.start) << c.line;
    EXPECT_EQ(record.end, c.end) << c.line;
  }
}

TEST(QueuedCommands, RefusalsWithTheirTexts) {
  const std::string side = "pan's side is left or right";
  const std::string axis = "pan's axis is x, y, z, width, centre or lfe";
  const std::string mode = "mode is off, read, touch, latch or write (a lane's: from 0 to 63, or track)";
  const std::string tap = "tap takes a slot from 0 to 15";
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {R"({"cmd":"pan","side":"centre"})", side},
      {R"({"cmd":"pan","side":"Left","axis":"x"})", side},
      {R"({"cmd":"pan","axis":"w"})", axis},
      {R"({"cmd":"pan","side":"left","axis":""})", axis},
      {R"({"cmd":"stage","part":-1})", "part is 0 or more"},
      {R"({"cmd":"stage","part":-1e999})", "part is 0 or more"},
      {R"({"cmd":"mode","value":"track"})", mode},
      {R"({"cmd":"mode","value":"track","lane":-1})", mode},
      {R"({"cmd":"mode","value":"read","lane":64})", mode},
      {R"({"cmd":"mode","value":"track","lane":64})", mode},
      {R"({"cmd":"mode","value":"Read"})", mode},
      {R"({"cmd":"mode","value":1})", mode},
      {R"({"cmd":"mode"})", mode},
      {R"({"cmd":"tap","track":0})", tap},
      {R"({"cmd":"tap","slot":16})", tap},
      {R"({"cmd":"tap","slot":-1})", tap},
      {R"({"cmd":"tap","slot":"3"})", tap},
      {R"({"cmd":"Play"})", "unknown command Play"},
      {R"({"cmd":"record-start"})", "unknown command record-start"},
  };
  for (const auto& c : cases) {
    LiveCommand record;
    std::string error;
    EXPECT_EQ(build(c.line, record, error), QueuedBuild::failed) << c.line;
    EXPECT_EQ(error, c.error) << c.line;
  }
  LiveCommand record;
  std::string error;
  EXPECT_EQ(build(R"({"cmd":"quit","track":1})", record, error), QueuedBuild::quit);
}

// Without a generation nothing is queued, but a window is kept for the
// next generation.
TEST(QueuedCommands, NoGenerationRefusesButKeepsTheWindow) {
  Session session;
  LiveCommand play;
  play.type = static_cast<uint8_t>(CommandType::play);
  std::string reason;
  EXPECT_FALSE(session.queueCommand(play, reason));
  EXPECT_EQ(reason, "no graph plays");
  LiveCommand window;
  window.type = static_cast<uint8_t>(CommandType::window);
  window.start = 480;
  window.end = 960;
  EXPECT_FALSE(session.queueCommand(window, reason));
  EXPECT_EQ(session.lastWindow.type, static_cast<uint8_t>(CommandType::window));
  EXPECT_EQ(session.lastWindow.start, 480);
  EXPECT_EQ(session.lastWindow.end, 960);
  EXPECT_FALSE(session.queueCommand(play, reason));
  EXPECT_EQ(session.lastWindow.start, 480);
}

}  // namespace
}  // namespace zent::engine::live
