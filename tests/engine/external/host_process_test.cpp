// HostProcess against small fake hosts that the tests write as Python
// programs: each speaks the frame protocol on its standard input and output
// and misbehaves in one way.
#include "engine/external/host_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/frames/frames.h"
#include "tests/engine/external/fake_host.h"

namespace zent::engine::live {
namespace {

// One row of the launch tests. An empty error marks a row whose launch must succeed, and latency
// is compared just for those rows. The last two members default to "", so a row that needs neither
// stops after atMost.
struct LaunchCase {
  const char* name;
  // Python statements that the fake host runs, or a whole shell script where the text starts with
  // "#!".
  const char* body;
  // An empty lane asks for a launch without one, and then the lane member of the reply does not
  // matter.
  const char* lane;
  const char* error;       // expected launch error; "" for success
  uint32_t latency;        // expected plug-in latency on success
  double atLeast, atMost;  // seconds the launch (with its teardown) takes
  const char* answer = "";  // the answer that is not JSON, for the parser's message
  const char* quit = "";    // the first frame type the host noted reading
};

// A Python fake host may take seconds to start on a loaded machine, so
// "at once" is checked as well under the 30 s LOAD limit these rows use; the
// exit before HELLO is a shell, checked well under the 10 s HELLO limit.

// The JSON parser's message for a text, as launch reports it.
std::string parseMessage(const std::string& text) {
  JsonValue value;
  std::string error;
  // The result is ignored, since the callers pass texts that are meant not to parse. The launch
  // test checks that a message really came back.
  parseJson(text.data(), text.size(), value, error);
  return error;
}

// The rows follow a launch through its stages: waiting for HELLO, waiting for the answer to LOAD,
// then reading that answer. The 11.8 s of the first row is the 10 s HELLO limit plus nearly 2 s
// between QUIT and the kill, as that fake reads one frame and then sleeps. A frame of another type
// does not end the wait for HELLO, hence at least 10 s in the third row. Latencies are cut and
// held to a u32: 64.9 gives 64, -5 gives 0 and 1e12 gives 4294967295.
const LaunchCase kLaunchCases[] = {
    {"NoHelloWaitsTenSecondsThenQuitsAndKills", "note('quit', read()[0]); time.sleep(60)", "",
     "zent-plugin-host did not say HELLO", 0, 11.8, 40.0, "", "70"},
    {"ExitBeforeHelloFailsAtOnce", "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexit 0", "",
     "zent-plugin-host did not say HELLO", 0, 0.0, 5.0},
    {"HelloOfAnotherTypeFirst", "send(3, 0, '{\"message\":\"hi\"}'); send(11, 0); serve()", "",
     "zent-plugin-host did not say HELLO", 0, 10.0, 40.0},
    {"ExitDuringLoad", "hello(); read(); sys.exit(5)", "", "zent-plugin-host did not answer LOAD", 0, 0.0, 25.0},
    {"ErrorThatIsNotJson", "hello(); load('oops', 2); serve()", "", "LOADED is not JSON: ", 0, 0.0, 25.0, "oops"},
    {"ErrorWithItsMessage",
     "hello(); load('{\"code\":\"NO_SUCH_PLUGIN\",\"message\":\"There is no such plug-in.\"}', 2); serve()", "",
     "There is no such plug-in.", 0, 0.0, 25.0},
    {"ErrorWithoutAMessage", "hello(); load('{\"message\":7}', 2); serve()", "", "the plug-in did not load", 0, 0.0,
     25.0},
    {"AnotherFrameType", "hello(); load('{}', 31); serve()", "", "zent-plugin-host answered LOAD with frame 31", 0,
     0.0, 25.0},
    {"LoadedWithoutTheLaneMember", "hello(); load('{\"latency\":0}'); serve()", "/zent-lane-1-1",
     "this zent-plugin-host does not take an audio lane", 0, 0.0, 25.0},
    {"LoadedWithLaneFalse", "hello(); load('{\"lane\":false}'); serve()", "/zent-lane-1-1",
     "this zent-plugin-host does not take an audio lane", 0, 0.0, 25.0},
    {"LoadedWithLaneAsText", "hello(); load('{\"lane\":\"true\"}'); serve()", "/zent-lane-1-1",
     "this zent-plugin-host does not take an audio lane", 0, 0.0, 25.0},
    {"WithoutALaneTheMemberIsNotLookedAt", "hello(); load('{\"latency\":64}'); serve()", "", "", 64, 0.0, 25.0},
    {"LatencyTruncated", "hello(); load('{\"latency\":64.9,\"lane\":true}'); serve()", "/zent-lane-1-1", "", 64, 0.0,
     25.0},
    {"NegativeLatencyIsZero", "hello(); load('{\"latency\":-5,\"lane\":true}'); serve()", "/zent-lane-1-1", "", 0,
     0.0, 25.0},
    {"LatencyAsTextIsZero", "hello(); load('{\"latency\":\"64\",\"lane\":true}'); serve()", "/zent-lane-1-1", "", 0,
     0.0, 25.0},
    {"HugeLatencyHeldToTheLargestU32", "hello(); load('{\"latency\":1e12,\"lane\":true}'); serve()",
     "/zent-lane-1-1", "", 4294967295u, 0.0, 25.0},
    {"NaNLatencyIsNotJson", "hello(); load('{\"latency\":NaN,\"lane\":true}'); serve()", "/zent-lane-1-1",
     "LOADED is not JSON: ", 0, 0.0, 25.0, "{\"latency\":NaN,\"lane\":true}"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing row would be printed as raw bytes.
void PrintTo(const LaunchCase& c, std::ostream* out) { *out << c.name; }

class Launch : public ::testing::TestWithParam<LaunchCase> {};

// Launches one fake host and checks the result, the sentence, the time taken and that no process
// is left. A failed launch hands back no object to tear down, so in those rows launch itself must
// have ended the child.
TEST_P(Launch, FailsWithItsSentenceWithinItsLimits) {
  const LaunchCase& c = GetParam();
  FakeHost fake(c.body);
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  auto host = HostProcess::launch(fake.options(c.lane), error);
  const std::string expected = c.error;
  if (expected.empty()) {
    ASSERT_NE(host, nullptr) << error;
    EXPECT_EQ(host->pluginLatency(), c.latency);
    EXPECT_EQ(host->loadedReply().kind, JsonValue::Object);
    // Reset here and not at the end of the scope, so that the teardown counts in the measured time
    // and the process has ended before gone() is asked.
    host.reset();
  } else {
    EXPECT_EQ(host, nullptr);
    // For the answer "oops" the expected error is "LOADED is not JSON: " followed by what the
    // parser says about "oops".
    const std::string parserMessage = *c.answer != 0 ? parseMessage(c.answer) : "";
    EXPECT_EQ(error, expected + parserMessage);
    // Guards the comparison above: if the parser took the text after all, its message would be
    // empty and the bare prefix would be all that was compared.
    EXPECT_EQ(parserMessage.empty(), *c.answer == 0);
  }
  // Compared in every row. Where quit is "", the fake must have noted nothing under that name.
  EXPECT_EQ(fake.noted("quit"), c.quit);
  const double took = secondsSince(start);
  EXPECT_GE(took, c.atLeast);
  EXPECT_LE(took, c.atMost);
  EXPECT_TRUE(fake.gone()) << "the fake host still runs";
}

// The row names become part of the test names, which GoogleTest wants unique and made of letters
// and digits. A new row needs such a name too.
INSTANTIATE_TEST_SUITE_P(FakeHosts, Launch, ::testing::ValuesIn(kLaunchCases),
                         [](const ::testing::TestParamInfo<LaunchCase>& info) { return std::string(info.param.name); });

// The fake greets but has no load() step, so the launch gets past HELLO and then uses up the LOAD
// limit, cut here to 2 s.
TEST(HostProcessLaunch, NoAnswerToLoadWithinItsLimit) {
  FakeHost fake("hello(); serve()");
  HostLaunchOptions options = fake.options();
  options.loadTimeout = 2.0;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HostProcess::launch(options, error), nullptr);
  EXPECT_GE(secondsSince(start), 2.0);
  EXPECT_EQ(error, "zent-plugin-host did not answer LOAD");
  // The launch returned null, so the child was ended on the failure path and not by a destructor
  // in this test.
  EXPECT_TRUE(fake.gone());
}

TEST(HostProcessLaunch, TheLoadRequestNamesThePlugInAndTheLane) {
  FakeHost fake("hello(); load(); serve()");
  std::string error;
  HostLaunchOptions options = fake.options("/zent-lane-7-2");
  options.sampleRate = 44100.5;
  options.maxFrames = 256;
  options.offline = true;
  options.precision = 32;
  // The returned host is a temporary that dies with this statement, so its teardown is over before
  // the note is read and before the second launch starts.
  ASSERT_NE(HostProcess::launch(options, error), nullptr) << error;
  // The whole text is compared, which fixes the order of the members, the escaping of the quotes
  // in the path and the wording of the numbers: 44100.5 keeps its fraction, while 48000 below is
  // written without one.
  EXPECT_EQ(fake.noted("load"),
            "{\"format\":\"CLAP\",\"path\":\"/plug-ins/a \\\"gain\\\".clap\",\"uid\":\"zent.test.gain\","
            "\"sampleRate\":44100.5,\"maxFrames\":256,\"title\":\"bench\",\"offline\":true,"
            "\"lane\":\"/zent-lane-7-2\",\"precision\":32}");
  // With no lane and a precision of 64, neither of those members is written. The offline member is
  // written even when false.
  options.lane.clear();
  options.precision = 64;
  options.offline = false;
  options.sampleRate = 48000;
  ASSERT_NE(HostProcess::launch(options, error), nullptr) << error;
  EXPECT_EQ(fake.noted("load"),
            "{\"format\":\"CLAP\",\"path\":\"/plug-ins/a \\\"gain\\\".clap\",\"uid\":\"zent.test.gain\","
            "\"sampleRate\":48000,\"maxFrames\":256,\"title\":\"bench\",\"offline\":false}");
}

TEST(HostProcessLaunch, SpawnFailuresCarryTheErrorNumber) {
  FakeHost fake("");
  // Takes away every execute bit, so that starting the file is refused even for root.
  chmod(fake.path.c_str(), 0644);
  struct Row {
    std::string path;
    const char* error;
  } rows[] = {
      {"/nonexistent/zent-plugin-host", "zent-plugin-host could not start (2)"},
      {fake.path, "zent-plugin-host could not start (13)"},  // not executable
  };
  // The numbers in the sentences are errno values: 2 is ENOENT for the path that does not exist,
  // 13 is EACCES for the file that may not be executed.
  for (const Row& row : rows) {
    HostLaunchOptions options;
    options.hostPath = row.path;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HostProcess::launch(options, error), nullptr);
    EXPECT_EQ(error, row.error);
    // Far below the 10 s HELLO limit, so the failed start itself must be what ends the launch.
    EXPECT_LT(secondsSince(start), 0.5);
  }
}

TEST(HostProcessConnect, GreetsAndLoadsOverOpenDescriptorsWithNoChild) {
  // A thread of this test speaks for the host on two pipes.
  int toHost[2], fromHost[2];
  // The client gets toHost[1] to write and fromHost[0] to read. The speaker thread keeps the other
  // two ends and closes them itself.
  ASSERT_EQ(pipe(toHost), 0);
  ASSERT_EQ(pipe(fromHost), 0);
  std::string load;
  // The thread fills load before it sends the answer to LOAD, and connect needs that answer to
  // succeed, so the test can read load afterwards without a lock.
  std::thread speaker([&] {
    auto send = [&](uint16_t type, uint32_t id, const std::string& payload) {
      host::writeFrame(fromHost[1], type, id, payload.data(), payload.size());
    };
    send(1, 0, "{\"protocol\":1}");
    uint8_t head[host::kFrameHeadSize];
    ASSERT_TRUE(host::readExactly(toHost[0], head, sizeof head));
    // totalLength counts the frame head as well, so the payload is what remains after taking the
    // head off.
    load.resize(host::readFrameHead(head).totalLength - host::kFrameHeadSize);
    ASSERT_TRUE(host::readExactly(toHost[0], load.data(), load.size()));
    // The answer repeats the id of the LOAD request, which is how the client matches a reply to
    // its request.
    send(11, host::readFrameHead(head).id, "{\"latency\":32}");
    // Sent before anyone asks. The first request after LOAD has id 2, so the getState below finds
    // this reply already kept, even though the pipe is closed right after it.
    send(31, 2, "kept");
    close(fromHost[1]);
    char rest[256];
    // Reads on until the client closes its writing end. This keeps a reader on the pipe while the
    // client sends GET_STATE and tears down.
    while (read(toHost[0], rest, sizeof rest) > 0) {
    }
    close(toHost[0]);
  });
  HostLaunchOptions options;
  options.format = "CLAP";
  options.uid = "zent.test.gain";
  std::string error;
  auto client = HostProcess::connect(toHost[1], fromHost[0], 0, options, error);
  ASSERT_NE(client, nullptr) << error;
  EXPECT_EQ(client->pluginLatency(), 32u);
  const std::string loadHead = "{\"format\":\"CLAP\",\"path\":\"\",\"uid\":\"zent.test.gain\"";
  EXPECT_EQ(load.substr(0, loadHead.size()), loadHead);
  std::vector<uint8_t> state;
  EXPECT_TRUE(client->getState(state, error, 5.0)) << error;
  EXPECT_EQ(std::string(state.begin(), state.end()), "kept");
  // No process of ours serves it: it has gone at once, and teardown waits
  // for nothing.
  std::string exit;
  EXPECT_FALSE(client->isRunning());
  EXPECT_TRUE(client->reapExit(exit));
  EXPECT_EQ(exit, "The plug-in's host has gone.");
  const auto start = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(secondsSince(start), 1.0);
  // Has to follow client.reset(): the speaker's loop ends when the client's end of the pipe
  // closes, so joining earlier would wait for ever.
  speaker.join();
}

TEST(HostProcessEvents, NotificationsBecomeEventsWithTheirNumbersHeld) {
  // Each notification waits for a GET_STATE, so the callback is installed.
  Running r(
      "read(); "
      "send(50, 0, 'not json'); "
      "send(3, 0, '{\"level\":\"warn\",\"message\":\"careful\"}'); "
      "send(23, 0, '{\"id\":1e20,\"value\":0.25}'); "
      "send(23, 0, '{\"id\":-7.9,\"value\":\"x\"}'); "
      "send(23, 0, '{\"id\":NaN}'); "
      "send(50, 0, '{\"latency\":-3}'); "
      "send(50, 0, '{\"latency\":1e300}'); "
      "send(34, 0); send(43, 0); send(24, 0); send(2, 0, '{\"message\":\"lost\"}'); "
      "send(3, 0, '{\"message\":5}'); "
      "serve()");
  ASSERT_NE(r.host, nullptr);
  std::string error;
  std::vector<uint8_t> state;
  // The fake takes this request as its cue and sends notifications instead of a reply, so the call
  // runs into its limit.
  EXPECT_FALSE(r.host->getState(state, error, 0.1));  // only sets the host going
  // The fake sends twelve frames, and two of them make no event, which leaves ten.
  const std::vector<HostEvent> got = r.waitFor(10);
  // Expected events in the order sent. Frame types 3, 23, 50, 34 and 43 become kinds 0, 1, 2, 3
  // and 4. A latency event carries the number as it was sent, such as -3 or 1e300, while
  // pluginLatency() gives it held to a u32.
  struct Want {
    int32_t kind;
    const char* text;
    int32_t id;
    double value;
  } want[] = {
      {2, "", 0, 0.0},                   // not JSON: latency 0
      {0, "careful", 0, 0.0},
      {1, "", 2147483647, 0.25},         // held to int32
      {1, "", -7, 0.0},                  // truncated; a text value is 0
      {1, "", 0, 0.0},                   // not JSON
      {2, "", 0, -3.0},
      {2, "", 0, 1e300},
      {3, "", 0, 0.0},
      {4, "", 0, 0.0},
      {0, "", 0, 0.0},                   // PARAMS and the ERROR with id 0 left out
  };
  // Stops the test on a wrong count, because the loop below indexes want by the size of got.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(got[k].kind, want[k].kind);
    EXPECT_EQ(got[k].text, want[k].text);
    EXPECT_EQ(got[k].parameterId, want[k].id);
    EXPECT_EQ(got[k].value, want[k].value);
  }
  EXPECT_EQ(r.host->pluginLatency(), 4294967295u);  // the last LATENCY, held
  uint16_t type = 0;
  std::vector<uint8_t> payload;
  EXPECT_FALSE(r.host->waitReply(0, type, payload, 0.1));  // the ERROR with id 0 was not filed
}

// Each read() in the fake holds the next notification back until a GET_STATE arrives. Sending 128
// first makes the later zero a real change and not just a starting value.
TEST(HostProcessEvents, LatencyThatIsNotJsonSetsZero) {
  Running r("read(); send(50, 0, '{\"latency\":128}'); read(); send(50, 0, '[1,'); serve()");
  ASSERT_NE(r.host, nullptr);
  std::string error;
  std::vector<uint8_t> state;
  r.host->getState(state, error, 0.05);
  // The event shows that the client has taken the frame in, so the latency can be read after it.
  r.waitFor(1);
  EXPECT_EQ(r.host->pluginLatency(), 128u);
  r.host->getState(state, error, 0.05);
  r.waitFor(2);
  EXPECT_EQ(r.host->pluginLatency(), 0u);
}

// The fake reads both requests, then answers 8 before 7 and with different frame types. A client
// that handed out replies in order of arrival would give each thread the other's text and type.
TEST(HostProcessReplies, TwoWaitersEachTakeTheirOwnWhateverTheOrder) {
  Running r("read(); read(); send(33, 8, 'eight'); send(31, 7, 'seven'); serve()");
  ASSERT_NE(r.host, nullptr);
  std::string seven, eight;
  uint16_t type7 = 0, type8 = 0;
  std::thread a([&] {
    std::vector<uint8_t> p;
    if (r.host->waitReply(7, type7, p, 5.0)) seven.assign(p.begin(), p.end());
  });
  std::thread b([&] {
    std::vector<uint8_t> p;
    if (r.host->waitReply(8, type8, p, 5.0)) eight.assign(p.begin(), p.end());
  });
  // The test picks ids 7 and 8 itself, to match the ids the fake has written into its answers.
  ASSERT_TRUE(r.host->sendText(30, 7, "{}"));
  ASSERT_TRUE(r.host->sendText(30, 8, "{}"));
  // The strings and types are written by the two threads without a lock, so they are read after
  // both joins.
  a.join();
  b.join();
  EXPECT_EQ(seven, "seven");
  EXPECT_EQ(type7, 31);
  EXPECT_EQ(eight, "eight");
  EXPECT_EQ(type8, 33);
}

TEST(HostProcessReplies, AWaiterReturnsAtOnceWhenTheHostDies) {
  Running r("read(); os.kill(os.getpid(), signal.SIGKILL)");
  ASSERT_NE(r.host, nullptr);
  std::string error;
  std::vector<uint8_t> state;
  const auto start = std::chrono::steady_clock::now();
  // The limit is 30 s but the bound below is 5 s, so the end of the host must wake the waiter. The
  // sentence is the same as for a request that ran out of time.
  EXPECT_FALSE(r.host->getState(state, error, 30.0));
  EXPECT_LT(secondsSince(start), 5.0);
  EXPECT_EQ(error, "the plug-in did not answer GET_STATE");
}

TEST(HostProcessReplies, RefusedParametersComeBackAsEventsAndAreNotKept) {
  // Two SET_PARAMs: the first refused, the second answered with a stray
  // reply type; then a GET_STATE answered normally.
  Running r(
      "t, i, p = read(); note('param', p.decode()); send(2, i, '{\"code\":\"PARAM_UNKNOWN\",\"message\":\"No "
      "parameter 9.\"}'); "
      "t, i, p = read(); send(31, i, 'stray'); "
      "t, i, p = read(); send(31, i, 'state'); serve()");
  ASSERT_NE(r.host, nullptr);
  EXPECT_TRUE(r.host->setParameter(9, 0.1));
  EXPECT_TRUE(r.host->setParameter(1, 0.5));
  std::string error;
  std::vector<uint8_t> state;
  // Frames arrive in order, so once this reply is here the two SET_PARAM answers before it have
  // been handled. That lets the checks for kept replies below use a short wait.
  ASSERT_TRUE(r.host->getState(state, error, 5.0)) << error;
  EXPECT_EQ(std::string(state.begin(), state.end()), "state");
  // The value is written with 17 significant digits, enough to read back the same double. The id
  // in this text is the parameter's, not the frame's.
  EXPECT_EQ(r.fake.noted("param"), "{\"id\":9,\"value\":0.10000000000000001}");
  const auto events = r.waitFor(1);
  // The refusal makes the one event, and the stray reply of type 31 makes none.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, 0);
  EXPECT_EQ(events[0].text, "No parameter 9.");
  uint16_t type = 0;
  std::vector<uint8_t> payload;
  EXPECT_FALSE(r.host->waitReply(2, type, payload, 0.05));  // the SET_PARAM ids 2 and 3
  EXPECT_FALSE(r.host->waitReply(3, type, payload, 0.05));
}

// One request to a fake that reads it, notes it and gives one answer. On success the error must
// stay empty.
struct RequestCase {
  const char* name;
  // The answer must send back the id i it read, or the waiting request would not get it. "pass"
  // leaves the request unanswered.
  const char* answer;  // Python: the answer to the one request read
  const char* request;  // setState, getState, openEditor, attachLane, detachLane
  bool ok;
  const char* error;
};

// A lane counts as attached when the frame has type 81 and its ok member is the boolean true. The
// number 1 is a refusal, and so is a frame of type 2 that says ok is true.
const RequestCase kRequestCases[] = {
    {"SetStateTaken", "send(33, i)", "setState", true, ""},
    {"SetStateRefused", "send(2, i, '{\"message\":\"no\"}')", "setState", false, "the plug-in did not take that state"},
    {"SetStateUnanswered", "pass", "setState", false, "the plug-in did not answer SET_STATE"},
    {"GetStateRefused", "send(2, i)", "getState", false, "the plug-in could not save its state"},
    {"GetStateUnanswered", "pass", "getState", false, "the plug-in did not answer GET_STATE"},
    {"EditorOpened", "send(41, i)", "openEditor", true, ""},
    {"EditorRefusedWithItsPayload", "send(2, i, '{\"code\":\"NO_EDITOR\"}')", "openEditor", false,
     "{\"code\":\"NO_EDITOR\"}"},
    {"EditorUnanswered", "pass", "openEditor", false, "the plug-in did not answer OPEN_EDITOR"},
    {"LaneAttached", "send(81, i, '{\"ok\":true}')", "attachLane", true, ""},
    {"LaneRefusedWithItsError", "send(81, i, '{\"ok\":false,\"error\":\"The lane is busy.\"}')", "attachLane", false,
     "The lane is busy."},
    {"LaneRefusedWithoutAnError", "send(81, i, '{\"ok\":1}')", "attachLane", false, "the host refused the lane"},
    {"LaneAnswerNotJson", "send(81, i, 'ok')", "attachLane", false, "LANE_ATTACHED is not JSON"},
    {"LaneAnsweredWithAnError", "send(2, i, '{\"ok\":true}')", "attachLane", false,
     "the host did not answer ATTACH_LANE"},
    {"LaneDetached", "send(83, i)", "detachLane", true, ""},
    {"LaneDetachRefused", "send(2, i)", "detachLane", false, "the host did not answer DETACH_LANE"},
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class Requests : public ::testing::TestWithParam<RequestCase> {};

// The request is noted before the answer goes out, so what was sent can be checked in refused and
// unanswered rows as well.
TEST_P(Requests, AnswerOrFailWithTheirSentence) {
  const RequestCase& c = GetParam();
  Running r(std::string("t, i, p = read(); note('request', '%d %d ' % (t, i) + p.decode()); ") + c.answer +
            "; serve()");
  ASSERT_NE(r.host, nullptr);
  const std::string name = c.request;
  std::string error;
  bool ok = false;
  std::string sent;
  // Each branch makes its request with a 0.3 s limit and sets the expected note: frame type, id,
  // then payload. "32 2 ab" is type 32 with id 2, since the launch has used id 1, and the state
  // travels as plain bytes.
  if (name == "setState") {
    ok = r.host->setState({'a', 'b'}, error, 0.3);
    sent = "32 2 ab";
  } else if (name == "getState") {
    std::vector<uint8_t> state;
    ok = r.host->getState(state, error, 0.3);
    sent = "30 2 {}";
  } else if (name == "openEditor") {
    // The quotes in the title must arrive escaped in the JSON.
    ok = r.host->openEditor("Gain \"1\"", error, 0.3);
    sent = "40 2 {\"title\":\"Gain \\\"1\\\"\"}";
  } else if (name == "attachLane") {
    ok = r.host->attachLane("/zent-lane-1-2", true, error, 0.3);
    sent = "80 2 {\"lane\":\"/zent-lane-1-2\",\"offline\":true}";
  } else {
    ok = r.host->detachLane(error, 0.3);
    sent = "82 2 {}";
  }
  EXPECT_EQ(ok, c.ok);
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(r.fake.noted("request"), sent);
}

INSTANTIATE_TEST_SUITE_P(FakeHosts, Requests, ::testing::ValuesIn(kRequestCases),
                         [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// The body starts after the launch has succeeded, so it holds just the way the host ends, and text
// is the sentence expected for it.
struct ExitCase {
  const char* name;
  const char* body;
  const char* text;
};

const ExitCase kExitCases[] = {
    {"KilledBySignalNine", "os.kill(os.getpid(), signal.SIGKILL)", "The plug-in's host ended with signal 9."},
    {"ExitedWithStatusThree", "sys.exit(3)", "The plug-in's host exited (code 3)."},
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class Exits : public ::testing::TestWithParam<ExitCase> {};

// Waits for the exit event first, so the checks after it meet a host that has already been
// collected.
TEST_P(Exits, AreWordedAndReportedOnceWithoutWaitingAtTeardown) {
  const ExitCase& c = GetParam();
  Running r(c.body);
  ASSERT_NE(r.host, nullptr);
  const auto events = r.waitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, 5);
  EXPECT_EQ(events[0].text, c.text);
  std::string text;
  // The event has already reported the exit, and the sentence is still there for a caller who asks
  // later.
  EXPECT_TRUE(r.host->reapExit(text));
  EXPECT_EQ(text, c.text);
  EXPECT_FALSE(r.host->isRunning());
  r.host->kill();  // collected: nothing is sent
  EXPECT_FALSE(r.host->setParameter(1, 0.5));  // the pipe is gone; SIGPIPE is ignored
  const auto start = std::chrono::steady_clock::now();
  r.host.reset();
  // Well below the 2 s that a silent host is given, so the teardown must see that there is nothing
  // left to wait for.
  EXPECT_LT(secondsSince(start), 0.5);
  // The callback that fills events takes the same lock. The count must still be 1, as the teardown
  // adds no second exit event.
  std::lock_guard<std::mutex> lock(r.mutex);
  EXPECT_EQ(r.events.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(FakeHosts, Exits, ::testing::ValuesIn(kExitCases),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

TEST(HostProcessTeardown, AGrandchildHoldingThePipeDoesNotHoldTheTeardown) {
  // The host leaves a child with its standard output, then ends on QUIT.
  Running r("child = subprocess.Popen(['sleep', '30']); note('child', child.pid); serve()");
  ASSERT_NE(r.host, nullptr);
  // Waits up to 2 s for the grandchild's note, so that the teardown does not begin before
  // something else holds the pipe.
  for (int k = 0; k < 200 && r.fake.noted("child").empty(); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto start = std::chrono::steady_clock::now();
  r.host.reset();
  // Under the 2 s after which a host is killed, so the host ended on QUIT and the teardown did not
  // wait for the pipe to reach its end, which the sleeping grandchild puts off for up to 30 s.
  EXPECT_LT(secondsSince(start), 1.5);
  EXPECT_TRUE(r.fake.gone());
  EXPECT_FALSE(r.fake.gone("child"));  // still holding the pipe
  ::kill(std::atoi(r.fake.noted("child").c_str()), SIGKILL);
}

// Ignoring SIGTERM means that a polite signal would not end this host, so the teardown has to use
// SIGKILL.
TEST(HostProcessTeardown, AHostThatIgnoresQuitAndFillsNoPipeIsKilledAfterTwoSeconds) {
  // The host stops reading: QUIT is written (it fits the pipe) and not read.
  Running r("signal.signal(signal.SIGTERM, signal.SIG_IGN); time.sleep(60)");
  ASSERT_NE(r.host, nullptr);
  const auto start = std::chrono::steady_clock::now();
  r.host.reset();
  const double took = secondsSince(start);
  // The lower bound shows that the host was given its 2 s, with 0.1 s of slack for the clock.
  EXPECT_GE(took, 1.9);
  EXPECT_LE(took, 3.5);
  EXPECT_TRUE(r.fake.gone());
}

TEST(HostProcessTeardown, AHostThatReadsNothingCannotHoldAWriter) {
  // 1 MB of state to a host that never reads: the send gives up after its
  // patience instead of blocking for ever, and teardown still ends.
  Running r("time.sleep(60)");
  ASSERT_NE(r.host, nullptr);
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  // 1 << 20 is 1,048,576 bytes, more than the 65,536 a Linux pipe holds by default, so the write
  // cannot finish while nobody reads.
  EXPECT_FALSE(r.host->setState(std::vector<uint8_t>(1 << 20, 'x'), error, 1.0));
  EXPECT_EQ(error, "the plug-in did not answer SET_STATE");
  // Much longer than the 1 s passed in, because giving up on the write has a limit of its own.
  EXPECT_LT(secondsSince(start), 12.0);
  r.host.reset();
  EXPECT_TRUE(r.fake.gone());
}

}  // namespace
}  // namespace zent::engine::live
