// The replies of zent-engine live matched to their commands: a command's
// "tag" comes back on its reply or error line, whatever the command and
// however it fails, and the refusals name their cause (the queue's refusal
// its command and reason, "record" the member and its rule).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/live/session/live_e2e_fixture.h"

namespace zent::engine {
namespace {

// The reply and error lines, in order.
std::vector<std::string> replyLines(const LiveRun& run) {
  // The events that count as answers. Lines of other events are passed over, among them "preview",
  // whose refusals still count because they come as "command".
  static const char* const kReplies[] = {"command", "graph", "capture", "measure", "speakers", "trace", "record"};
  std::vector<std::string> lines;
  for (const std::string& line : run.lines) {
    for (const char* event : kReplies) {
      // The closing quote is part of the pattern, so a longer event name that merely begins with
      // one of these does not match. The pattern also relies on the output having no space around
      // the colon.
      if (line.find("\"event\":\"" + std::string(event) + "\"") != std::string::npos) {
        lines.push_back(line);
        // Keeps a line from being listed twice if it should match more than one name.
        break;
      }
    }
  }
  return lines;
}

// Pairs a command with the answer it must get. An empty reply is a claim of its own: expectReplies
// leaves it out of the expected lines, so an answer to that command makes the counts differ.
struct Exchange {
  std::string command;
  std::string reply;  // the whole line; empty: none
};

// Writes the commands in order and compares the replies, in order.
void expectReplies(const LiveRun& run, const std::vector<Exchange>& exchanges) {
  std::vector<std::string> expected;
  for (const Exchange& e : exchanges) {
    if (!e.reply.empty()) expected.push_back(e.reply);
  }
  const std::vector<std::string> replies = replyLines(run);
  // Protects the indexing below. An assertion here leaves only this helper and not the calling
  // test, which is why the callers do nothing after it.
  ASSERT_EQ(replies.size(), expected.size()) << run.output;
  // The index shown on failure counts replies, not exchanges: in the first test below, index 0 is
  // the locate command, since the play before it answers nothing.
  for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i], expected[i]) << i;
}

// Builds the input from the same table that expectReplies checks, so what is sent and what is
// expected cannot drift apart.
std::string inputOf(const std::vector<Exchange>& exchanges) {
  std::string input;
  for (const Exchange& e : exchanges) input += e.command + "\n";
  return input;
}

// Stops after a comma: each use goes on with cmd, reason and, where one was sent, the tag, and
// closes the object.
const std::string kRefused = R"({"ok":false,"event":"command","error":"refused or the queue is full",)";

// Every way a command answers, each with a tag of another JSON kind.
TEST_F(LiveCommand, ATagComesBackOnItsCommandsReplyOrErrorLine) {
  // One track, so that commands on track 0 name an existing one and are refused for the member
  // under test. It does not take keys, which the midi case relies on.
  graph = write("g.json",
                R"({"version":3,"rate":48000,"frames":48000,"tracks":[{"id":"gtr","fader":{"value":1}}]})");
  const std::vector<Exchange> exchanges = {
      {R"({"cmd":"play","tag":1})", ""},
      {R"({"cmd":"locate","frame":-5,"tag":"a"})",
       kRefused + R"("cmd":"locate","reason":"the position is before frame 0","tag":"a"})"},
      {R"({"cmd":"loop","on":true,"start":0,"end":10,"tag":{"n":[1,2.5,null]}})",
       kRefused + R"x("cmd":"loop","reason":"the loop is shorter than a block (64 frames)","tag":{"n":[1,2.5,null]}})x"},
      {R"({"cmd":"loop","on":true,"start":-48000,"end":0,"tag":[]})",
       kRefused + R"("cmd":"loop","reason":"the loop starts before frame 0","tag":[]})"},
      {R"({"cmd":"Play","tag":null})", R"({"ok":false,"event":"command","error":"unknown command Play","tag":null})"},
      {R"({"tag":3})", R"({"ok":false,"event":"command","error":"a command has a cmd","tag":3})"},
      {R"([{"tag":3}])", R"({"ok":false,"event":"command","error":"a command is a JSON object"})"},
      {R"({"cmd":"play","tag":)", R"({"ok":false,"event":"command","error":"the text ends where a value should be at byte 20"})"},
      {R"({"cmd":"Stop","tag":"a\"b\n\u00e9"})",
       "{\"ok\":false,\"event\":\"command\",\"error\":\"unknown command Stop\",\"tag\":\"a\\\"b\\n\xC3\xA9\"}"},
      {R"({"cmd":"pan","track":0,"side":"centre","tag":true})",
       R"({"ok":false,"event":"command","error":"pan's side is left or right","tag":true})"},
      {R"({"cmd":"mode","track":0,"value":"track","tag":1.5e3})",
       R"x({"ok":false,"event":"command","error":"mode is off, read, touch, latch or write (a lane's: from 0 to 63, or track)","tag":1500})x"},
      {R"({"cmd":"tap","track":0,"tag":-0.25})",
       R"({"ok":false,"event":"command","error":"tap takes a slot from 0 to 15","tag":-0.25})"},
      {R"({"cmd":"stage","track":0,"stage":0,"part":-1,"name":"gain","tag":4})",
       R"({"ok":false,"event":"command","error":"part is 0 or more","tag":4})"},
      {R"({"cmd":"stage","track":0,"stage":-1,"name":"nope","tag":5})",
       R"({"ok":false,"event":"command","error":"no such stage parameter","tag":5})"},
      {R"({"cmd":"external","tag":6})",
       R"({"ok":false,"event":"command","error":"external takes an instance the session plays and dead: true","tag":6})"},
      {R"({"cmd":"output","tag":7})", ""},
      {R"({"cmd":"talkback","input":2.5,"tag":8})",
       R"({"ok":false,"event":"command","error":"talkback takes on (true or false), an input from 0 to 63, a level from 0 to 4, a dim and a room from 0 to 1","tag":8})"},
      {R"({"cmd":"speakers","map":[],"tag":9})", R"({"ok":true,"event":"speakers","fit":0,"tag":9})"},
      {R"({"cmd":"speakers","map":[0,0],"tag":10})",
       R"({"ok":false,"event":"speakers","error":"speakers: two channels on output 1","tag":10})"},
      {R"({"cmd":"reference","gain":1,"tag":11})",
       R"({"ok":false,"event":"command","error":"reference takes on (true or false), a gain from 0 to 16 and a time constant up to 10 s","tag":11})"},
      {R"({"cmd":"slot","track":"nope","slot":"a","tag":12})",
       R"({"ok":false,"event":"command","error":"no track nope plays","tag":12})"},
      {R"({"cmd":"trace","level":"3","tag":13})",
       R"x({"ok":false,"event":"command","error":"the engine was started without a trace (--trace)","tag":13})x"},
      {R"({"cmd":"loudness","reset":1,"tag":14})",
       R"({"ok":false,"event":"command","error":"loudness takes reset: true","tag":14})"},
      {R"({"cmd":"midi","track":"gtr","midi":144,"length":10,"tag":15})",
       R"({"ok":false,"event":"command","error":"no track takes keys as gtr","tag":15})"},
      {R"({"cmd":"repeat","track":"gtr","midi":128,"per":4,"tag":16})",
       R"({"ok":false,"event":"command","error":"repeat takes a track id, a note-on (velocity 0 lets go), its hits a beat (to 64) and a swing, or no track to let every key go","tag":16})"},
      {R"({"cmd":"graph","id":2,"tag":17})",
       R"({"ok":false,"event":"graph","id":2,"error":"graph takes a graph or a file","tag":17})"},
      {R"({"cmd":"capture","tag":18})",
       R"x({"ok":false,"event":"capture","error":"the engine has no inputs (--inputs)","tag":18})x"},
      {R"({"cmd":"record","tag":19})",
       R"x({"ok":false,"event":"record","error":"the engine has no inputs (--inputs)","tag":19})x"},
      {R"({"cmd":"measure","tag":20})",
       R"x({"ok":false,"event":"measure","error":"the engine has no inputs (--inputs)","tag":20})x"},
      {R"({"cmd":"preview","op":"pause","voice":0,"id":5,"tag":21})",
       R"({"ok":false,"event":"command","error":"preview's op is load, start, stop, seek or duck","cmd":"preview","op":"pause","id":5,"tag":21})"},
      {R"({"cmd":"stop"})", ""},
      {R"({"cmd":"locate","frame":-1})",
       kRefused + R"("cmd":"locate","reason":"the position is before frame 0"})"},
  };
  const LiveRun run = live({"--free"}, inputOf(exchanges), 300);
  // Expected, not asserted, so the replies are still compared after a bad exit.
  EXPECT_EQ(run.status, 0);
  expectReplies(run, exchanges);
}

// A swap's reply carries its tag after its own members; the events the swap
// prints around it carry none.
TEST_F(LiveCommand, AGraphSwapsReplyCarriesItsTag) {
  // The line break is a separate ordinary literal joined to the raw one, because inside a raw
  // string \n would be a backslash and an n.
  const LiveRun run = live(
      {"--free"},
      R"({"cmd":"graph","id":3,"graph":{"version":3,"rate":48000,"frames":48000,"tracks":[]},"tag":"swap"})" "\n");
  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> replies = replyLines(run);
  ASSERT_EQ(replies.size(), 1u) << run.output;
  // rfind with position 0 can match only at the start, so this is a test of the prefix. The
  // members between generation and the tag are left unchecked.
  EXPECT_EQ(replies[0].rfind(R"({"ok":true,"event":"graph","id":3,"generation":2,)", 0), 0u) << replies[0];
  // The leading comma and the closing brace together show that the tag follows another member and
  // is the last one.
  const std::string tail = R"(,"tag":"swap"})";
  // Without this a shorter reply would wrap the unsigned subtraction below, and substr would
  // throw.
  ASSERT_GT(replies[0].size(), tail.size());
  EXPECT_EQ(replies[0].substr(replies[0].size() - tail.size()), tail) << replies[0];
  // Counts over every printed line, not just the replies, so a tag on one of the swap's other
  // events would be found.
  size_t tagged = 0;
  for (const std::string& line : run.lines) tagged += line.find("\"tag\"") != std::string::npos ? 1 : 0;
  EXPECT_EQ(tagged, 1u) << run.output;
}

// Each refusal of a take's start names the member and its rule after its
// sentence (a capture without an input history, what to start live with);
// a take that starts answers with its tag.
TEST_F(LiveCommand, RecordRefusalsNameTheMemberAndItsRule) {
  const std::string project = (folder / "project").string();
  // Ends in a comma and leaves the object open for the members that each case adds.
  const std::string head = R"({"cmd":"record","project":")" + project + R"(",)";
  // Puts members on the command and file inside its single files entry. The track's members are
  // always filled in, so a refusal comes from what the case changes. A tag has to go into members
  // to belong to the command.
  auto record = [&](const std::string& members, const std::string& file) {
    return head + members + R"(,"files":[{"trackId":"t","trackName":"T","description":"d",)" + file + "}]}";
  };
  // Valid at 12 characters, where the refused "s-1" has 3; the limits are 8 and 80.
  const std::string session = R"("session":"session-0001")";
  // A file entry that is accepted as it stands; cases either append one bad member to it or write
  // out their own.
  const std::string take = R"("id":"take-0009","name":"Take 9","channels":1,"input":0)";
  const std::string needs =
      R"({"ok":false,"event":"record","error":"a record command needs a session name, 24 or 32 bits and its files: )";
  // Names take-0009, so the case with the id take-09 has to spell out its whole line.
  const std::string cannot =
      R"({"ok":false,"event":"record","error":"the file take-0009 cannot be recorded (its id, name, role, channels or inputs): )";
  // One file more than the limit of 64. Adding 10 keeps the number at two digits, so the ids run
  // from take-0010 to take-0074, all different and all 9 characters long, and only the count can
  // be refused.
  std::string sixtyFive;
  for (int i = 0; i < 65; ++i) {
    // The comma goes before each entry but the first, as JSON allows none after the last.
    sixtyFive += std::string(i ? "," : "") + R"({"id":"take-00)" + std::to_string(10 + i) + R"(","name":"T)" +
                 std::to_string(i) + R"(","trackId":"t","trackName":"T","description":"d"})";
  }
  // Closes the files list but not the object, so that the case can add its tag.
  const std::string capture = R"({"cmd":"capture","project":")" + project + R"(",)" + session +
                              R"(,"files":[{"trackId":"t","trackName":"T","description":"d",)" + take + "}]";
  // Bits of 16 are tried on the command and on a file, and each place answers with its own
  // sentence. Two channels from input 1 would need 1 + 2 = 3 inputs where there are 2. The doubled
  // backslash in the name's rule is JSON's escape for a single one. The last record uses the same
  // session and id as refused ones before it and starts, so those refusals do not block a later
  // take.
  const std::vector<Exchange> exchanges = {
      {capture + R"(,"tag":"c"})",
       R"x({"ok":false,"event":"capture","error":"Capture is turned off (start live with --history)","tag":"c"})x"},
      {record(R"("session":"s-1")", take), needs + R"(session is 8 to 80 ASCII letters, digits or hyphens"})"},
      {record(session + R"(,"bits":16)", take), needs + R"(bits is 24 or 32"})"},
      {head + session + R"(,"files":[)" + sixtyFive + R"(],"tag":"many"})",
       needs + R"(files lists 1 to 64 files","tag":"many"})"},
      {record(session, R"("id":"take-09","name":"Take 9")"),
       R"({"ok":false,"event":"record","error":"the file take-09 cannot be recorded (its id, name, role, channels or inputs): id is 8 to 80 ASCII letters, digits or hyphens"})"},
      {record(session, R"("id":"take-0009","name":"a:b")"),
       cannot + R"(name is not empty, . or .. and holds no /, \\, : or NUL"})"},
      {record(session, take + R"(,"role":"print")"), cannot + R"(role is take or clean"})"},
      {record(session, take + R"(,"role":"clean","printed":"take")"),
       cannot + R"(printed (the take a clean file belongs to) is 8 to 80 ASCII letters, digits or hyphens"})"},
      {record(session, R"("id":"take-0009","name":"Take 9","channels":3)"), cannot + R"(channels is 1 or 2"})"},
      {record(session, R"("id":"take-0009","name":"Take 9","channels":2,"input":1)"),
       cannot + R"(input is 0 or more and input + channels at most the 2 inputs"})"},
      {record(session, take + R"(,"bits":16)"), cannot + R"x(bits is 24 or 32 (0: the command's)"})x"},
      {record(session + R"(,"tag":["x"])", take), R"({"ok":true,"event":"record","tag":["x"]})"},
      {R"({"cmd":"record-stop","tag":1})", ""},
  };
  // With no inputs, the record commands would stop at that refusal, as in the first test, and
  // never reach their members. --history is left out on purpose of the capture case, which expects
  // capture to be turned off.
  const LiveRun run = live({"--inputs", "2", "--free"}, inputOf(exchanges));
  EXPECT_EQ(run.status, 0);
  expectReplies(run, exchanges);
}

}  // namespace
}  // namespace zent::engine
