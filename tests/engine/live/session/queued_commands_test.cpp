// The queued commands' records: each command's fields from its members,
// the defaults a missing or wrong-kind member falls back to, numbers
// outside a field's range, and every refusal with its exact text.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "engine/live/engine/command_payloads.h"
#include "engine/live/session/queued_commands.h"
#include "engine/live/session/session.h"

namespace zent::engine::live {
namespace {

// A gesture without a norm member gets NaN there, which keeps it apart from a real norm of 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Returns a value, so it can only use EXPECT: a line that fails to parse is reported with its
// text, and the test continues with whatever was parsed.
JsonValue parsed(const std::string& line) {
  JsonValue value;
  std::string error;
  EXPECT_TRUE(parseJson(line.data(), line.size(), value, error)) << error << ": " << line;
  return value;
}

QueuedBuild build(const std::string& line, LiveCommand& record, std::string& error) {
  const JsonValue command = parsed(line);
  // The 3 is the length of the member name. The result is used without a null check, so every line
  // given to build() must have a cmd member.
  const JsonValue* cmd = jsonMember(command, "cmd", 3);
  return buildLiveCommand(command, cmd->text, record, error);
}

// A line's base: its track and value. Every record starts from it, and a
// type's maker leaves alone the fields its type has no use for.
LiveCommand base(int32_t track, double value) { return makeFader({track, value}); }

// The record with a NaN norm of a touch or write marked, so that records
// compare whole.
LiveCommand comparable(const LiveCommand& c) {
  // Only these two types carry a norm; all other records already compare whole as they are.
  if (commandType(c) != CommandType::touch && commandType(c) != CommandType::write) return c;
  GestureCommand g = readGesture(c);
  if (std::isnan(g.norm)) g.norm = -1e300;
  // Rebuilds on top of the original record, so the fields outside the gesture still take part in
  // the comparison.
  return makeGesture(commandType(c), g, c);
}

// Pairs each command line with the record its maker function builds. Whole records are compared,
// so a field filled by mistake fails the case as surely as a wrong or missing one.
TEST(QueuedCommands, RecordsFromTheirMembers) {
  struct Case {
    std::string line;
    LiveCommand want;
  };
  // Fractions are cut towards zero, so 48000.9 gives 48000 and -2.9 gives -2. A member of the
  // wrong kind counts as missing: the track "1" becomes -1, and an "on" of 1 is not true. Mute
  // turns on only for false or exactly 0, and monitor turns off for 0 but not for 0.1. Where
  // members compete, a pan's axis wins over its side, and a send takes pan before halo before
  // value. Negative frames of stop-at and window become -1, the same as a missing one.
  const Case cases[] = {
      {R"({"cmd":"play"})", makePlay()},
      {R"({"cmd":"stop","track":2,"value":0.5})", makeStop(base(2, 0.5))},
      {R"({"cmd":"locate"})", makeLocate({0})},
      {R"({"cmd":"locate","frame":48000.9})", makeLocate({48000})},
      {R"({"cmd":"locate","frame":"12"})", makeLocate({0})},
      {R"({"cmd":"loop","on":true,"start":100,"end":-200.7})", makeLoop({true, 100, -200})},
      {R"({"cmd":"loop","on":1,"start":5})", makeLoop({false, 5, 0})},
      {R"({"cmd":"fader","track":3.9,"value":0.25})", makeFader({3, 0.25})},
      {R"({"cmd":"fader","track":-2.9,"value":"loud"})", makeFader({-2, 0})},
      {R"({"cmd":"vca","track":"1","value":-6})", makeVca({-1, -6})},
      {R"({"cmd":"pan","track":0,"value":-1})", makePan({0, 0, -1})},
      {R"({"cmd":"pan","track":0,"side":"left","value":0.3})", makePan({0, 1, 0.3})},
      {R"({"cmd":"pan","track":0,"side":"right"})", makePan({0, 2, 0})},
      {R"({"cmd":"pan","track":0,"axis":"x"})", makePan({0, 3, 0})},
      {R"({"cmd":"pan","track":0,"axis":"width"})", makePan({0, 6, 0})},
      {R"({"cmd":"pan","track":0,"axis":"lfe","side":"left"})", makePan({0, 8, 0})},
      {R"({"cmd":"pan","track":0,"side":7,"axis":null})", makePan({0, 0, 0})},
      {R"({"cmd":"mute","track":1})", makeMute({1, false})},
      {R"({"cmd":"mute","track":1,"value":true})", makeMute({1, false})},
      {R"({"cmd":"mute","track":1,"value":false})", makeMute({1, true})},
      {R"({"cmd":"mute","track":1,"value":0})", makeMute({1, true})},
      {R"({"cmd":"mute","track":1,"value":-0.5})", makeMute({1, false})},
      {R"({"cmd":"mute","track":1,"value":"no"})", makeMute({1, false})},
      {R"({"cmd":"listen","track":1,"on":true,"value":7})", makeListen({1, true})},
      {R"({"cmd":"listen","track":1,"on":1,"value":7})", makeListen({1, false})},
      {R"({"cmd":"meter","track":1,"pre":true})", makeMeter({1, true})},
      {R"({"cmd":"click","on":true})", makeClick({true})},
      {R"({"cmd":"countin","beats":4,"beat":0.5,"numerator":3})", makeCountIn({4, 0.5, 3})},
      {R"({"cmd":"countin","value":9})", makeCountIn({0, 0, 0})},
      {R"({"cmd":"param","track":0,"insert":2,"id":5,"value":0.75})", makeParam({0, 2, 5, 0.75})},
      {R"({"cmd":"param","track":0})", makeParam({0, -1, 0, 0})},
      {R"({"cmd":"stop-at","frame":24000})", makeStopAt({24000})},
      {R"({"cmd":"stop-at"})", makeStopAt({-1})},
      {R"({"cmd":"stop-at","frame":-5})", makeStopAt({-1})},
      {R"({"cmd":"monitor","track":2})", makeMonitor({2, true})},
      {R"({"cmd":"monitor","track":2,"value":0})", makeMonitor({2, false})},
      {R"({"cmd":"monitor","track":2,"value":0.1})", makeMonitor({2, true})},
      {R"({"cmd":"input","track":1})", makeInput({1, false, true, 1, -1})},
      {R"({"cmd":"input","track":1,"monitor":true,"playback":false,"gain":0.5,"auto":true})",
       makeInput({1, true, false, 0.5, 1})},
      {R"({"cmd":"input","track":1,"playback":true,"auto":false})", makeInput({1, false, true, 1, 0})},
      {R"({"cmd":"window","from":480,"to":960})", makeWindow({480, 960})},
      {R"({"cmd":"window","from":-3})", makeWindow({-1, -1})},
      {R"({"cmd":"send","track":0,"send":1,"value":0.5})", makeSend({0, 1, 0, 0.5})},
      {R"({"cmd":"send","track":0,"send":1,"pan":-0.5,"halo":0.2,"value":0.5})", makeSend({0, 1, 1, -0.5})},
      {R"({"cmd":"send","track":0,"send":1,"pan":"x","halo":0.2})", makeSend({0, 1, 2, 0.2})},
      {R"({"cmd":"stage","track":0,"stage":4,"part":2,"value":3})",
       makeStage({.track = 0, .stage = 4, .parameter = -1, .part = 2, .value = 3})},
      {R"({"cmd":"stage","track":0})", makeStage({.track = 0, .stage = -1, .parameter = -1})},
      {R"({"cmd":"mode","track":0,"value":"off"})", makeMode({0, -1, 0})},
      {R"({"cmd":"mode","track":0,"value":"write","lane":63})", makeMode({0, 63, 4})},
      {R"({"cmd":"mode","track":0,"value":"track","lane":3})", makeMode({0, 3, -1})},
      {R"({"cmd":"mode","track":0,"value":"latch","lane":-9})", makeMode({0, -9, 3})},
      {R"({"cmd":"tap","track":1,"slot":15,"insert":2})", makeTap({1, 2, 15, true})},
      {R"({"cmd":"tap","slot":0})", makeTap({-1, -1, 0, false})},
      {R"({"cmd":"touch","track":0,"lane":2,"on":true,"norm":0.4,"value":0.1})", makeTouch({0, 2, true, 0.1, 0.4})},
      {R"({"cmd":"write","track":0})", makeWrite({0, -1, false, 0, kNaN})},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so nothing filled by the line before can hide a field that was
    // left out.
    LiveCommand record;
    std::string error;
    // Stops the test at a line that was not filled, since its record would not be worth comparing.
    ASSERT_EQ(build(c.line, record, error), QueuedBuild::filled) << c.line << ": " << error;
    EXPECT_EQ(comparable(record), comparable(c.want)) << c.line;
  }
}

// Numbers past a field's range stop at its ends instead of wrapping.
TEST(QueuedCommands, NumbersOutsideAFieldClampToItsRange) {
  // The limits are spelled out here because the interesting inputs sit right beside them:
  // 2147483648 is one above the 32-bit maximum, and 9223372036854775808 is one above the 64-bit
  // maximum.
  constexpr int32_t kMax32 = INT32_MAX;
  constexpr int32_t kMin32 = INT32_MIN;
  constexpr int64_t kMax64 = INT64_MAX;
  constexpr int64_t kMin64 = INT64_MIN;
  // Numbers such as 1e999 are too large even for a double, yet the line is still accepted and the
  // field takes the end of its range. Each field has its own range: an end of -1e300 in a loop
  // goes down to the 64-bit minimum, while the frames of stop-at and window go no lower than -1.
  const struct {
    std::string line;
    LiveCommand want;
  } cases[] = {
      {R"({"cmd":"fader","track":1e999})", makeFader({kMax32, 0})},
      {R"({"cmd":"fader","track":-1e999})", makeFader({kMin32, 0})},
      {R"({"cmd":"fader","track":2147483648})", makeFader({kMax32, 0})},
      {R"({"cmd":"fader","track":2147483647.9})", makeFader({kMax32, 0})},
      {R"({"cmd":"fader","track":-2147483649})", makeFader({kMin32, 0})},
      {R"({"cmd":"param","track":0,"insert":5e9,"id":-5e9})", makeParam({0, kMax32, kMin32, 0})},
      {R"({"cmd":"loop","start":1e300,"end":-1e300})", makeLoop({false, kMax64, kMin64})},
      {R"({"cmd":"locate","frame":9223372036854775808})", makeLocate({kMax64})},
      {R"({"cmd":"stop-at","frame":-1e999})", makeStopAt({-1})},
      {R"({"cmd":"window","from":1e999,"to":-1e999})", makeWindow({kMax64, -1})},
  };
  for (const auto& c : cases) {
    LiveCommand record;
    std::string error;
    ASSERT_EQ(build(c.line, record, error), QueuedBuild::filled) << c.line;
    EXPECT_EQ(record, c.want) << c.line;
  }
}

// Covers values that are refused rather than replaced by a default. The texts are compared whole,
// so rewording a message means changing it here too.
TEST(QueuedCommands, RefusalsWithTheirTexts) {
  const std::string side = "pan's side is left or right";
  const std::string axis = "pan's axis is x, y, z, width, centre or lfe";
  const std::string mode = "mode is off, read, touch, latch or write (a lane's: from 0 to 63, or track)";
  const std::string tap = "tap takes a slot from 0 to 15";
  // Names must match in case, so "Left", "Read" and "Play" are refused. A bad side is refused even
  // beside a good axis, although the axis would decide the pan. An empty axis is an error, unlike
  // the null axis in the first test, which counts as missing. The mode "track" needs a lane from 0
  // to 63, whereas the other modes also take a negative lane, as the latch case with -9 shows. A
  // tap's slot must be a number, so "3" does not do.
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
    // EXPECT lets the remaining lines run after a mismatch, and each failure prints its own line.
    EXPECT_EQ(build(c.line, record, error), QueuedBuild::failed) << c.line;
    EXPECT_EQ(error, c.error) << c.line;
  }
  LiveCommand record;
  std::string error;
  // Quit has a result of its own, neither filled nor failed, so the caller can tell it apart
  // without looking at the record. Its extra track member changes nothing.
  EXPECT_EQ(build(R"({"cmd":"quit","track":1})", record, error), QueuedBuild::quit);
}

// Without a generation nothing is queued, but a window is kept for the
// next generation.
TEST(QueuedCommands, NoGenerationRefusesButKeepsTheWindow) {
  // A session fresh from its constructor has no generation yet, which is the state this test
  // needs.
  Session session;
  const LiveCommand play = makePlay();
  std::string reason;
  EXPECT_FALSE(session.queueCommand(play, reason));
  EXPECT_EQ(reason, "no graph plays");
  const LiveCommand window = makeWindow({480, 960});
  // False means only that the window was not queued; it has been stored all the same, so the
  // return value alone does not tell whether it was kept.
  EXPECT_FALSE(session.queueCommand(window, reason));
  EXPECT_EQ(session.lastWindow, window);
  // A refused command of another type must not replace the stored window, or the next generation
  // would begin with the wrong one.
  EXPECT_FALSE(session.queueCommand(play, reason));
  EXPECT_EQ(session.lastWindow, window);
}

}  // namespace
}  // namespace zent::engine::live
