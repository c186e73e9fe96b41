// The devices and roundtrip sub-commands, run as built. Runs that do not
// test pacing play free-running on a normal thread (--free --no-realtime),
// so they take a fraction of the 5.5 s of device time they play.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "shared/json/json.h"
#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/run_program.h"

namespace zent::engine {
namespace {

// Runs the built zent-engine program as a child process and checks the JSON line and exit status
// its sub-commands give. engine() starts the program and parses its line into an EngineRun, which
// member() and lagsOf() then read; where the exact text matters, the tests compare the raw line
// instead. Lags are compared for equality, since the null device and the file PCM make them exact.
// The ALSA tests first have AlsaFilePcm build a recording and a private configuration in a
// temporary directory, then hand its environment to engine().
struct EngineRun {
  int status = -1;
  std::string line;
  JsonValue json;
};

// Records a failure rather than stopping when the output is not exactly one line or does not
// parse. With no line at all it returns early with the status set and the JSON empty, so a later
// member() call reports the lacking name and nothing reads past the end.
EngineRun engine(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
  const test::ProgramResult result = test::runProgram(test::programPath("zent-engine"), args, {}, environment);
  EngineRun run;
  run.status = result.exitStatus;
  EXPECT_EQ(result.lines.size(), 1u) << result.output;
  if (result.lines.empty()) return run;
  run.line = result.lines[0];
  std::string error;
  EXPECT_TRUE(parseJson(run.line.data(), run.line.size(), run.json, error)) << error << ": " << run.line;
  return run;
}

// Returns a reference in either case, so a test can chain .number or .text: an absent name fails
// the test and yields the static empty value, which outlives the call.
const JsonValue& member(const EngineRun& run, const char* name) {
  static const JsonValue missing;
  const JsonValue* found = jsonMember(run.json, name);
  EXPECT_NE(found, nullptr) << name << " in " << run.line;
  return found ? *found : missing;
}

// The core count belongs to the machine, so the expected line borrows it from the run itself. The
// cast to int matters, since std::to_string on a double would give "8.000000".
std::string coresOf(const EngineRun& run) { return std::to_string(static_cast<int>(member(run, "cores").number)); }

const char* kNullDevice =
    "{\"backend\":\"null\",\"id\":\"null\",\"name\":\"null\",\"inputs\":64,\"outputs\":64,\"defaultInput\":true,"
    "\"defaultOutput\":true,\"rates\":[8000,11025,16000,22050,32000,44100,48000,88200,96000,176400,192000,352800,"
    "384000],\"currentRate\":48000,\"minBlock\":1,\"maxBlock\":8192,\"blocks\":[16,32,64,128,256,512,1024,2048,"
    "4096,8192],\"modes\":[],\"formats\":[],\"note\":\"no hardware: for tests\"}";

// ALSA's own null PCM, the one PCM a machine without sound cards lists.
const char* kAlsaNullPcm =
    "{\"backend\":\"alsa\",\"id\":\"null\",\"name\":\"Discard all samples (playback) or generate zero samples "
    "(capture)\",\"inputs\":64,\"outputs\":64,\"defaultInput\":false,\"defaultOutput\":false,\"rates\":[8000,11025,"
    "16000,22050,32000,44100,48000,88200,96000,176400,192000,352800,384000],\"currentRate\":0,\"minBlock\":1,"
    "\"maxBlock\":8192,\"blocks\":[1,16,32,64,128,256,512,1024,2048,4096,8192],\"modes\":[],\"formats\":["
    "\"float32\",\"int32\",\"int24\",\"int16\"]}";

TEST(DevicesCommand, Listings) {
  struct Case {
    std::vector<std::string> args;
    std::string backends;
  };
  const std::string nullListed = std::string("[{\"name\":\"null\",\"available\":true,\"devices\":[") + kNullDevice +
                                 "]}]";
  const std::string bothListed = nullListed.substr(0, nullListed.size() - 1) +
                                 ",{\"name\":\"alsa\",\"available\":true,\"devices\":[" + kAlsaNullPcm + "]}]";
  // --no-probe leaves out the devices member, and of two --backend options the last one counts:
  // the unknown name x goes unreported because null replaces it.
  const Case cases[] = {
      {{"devices"}, bothListed},
      {{"devices", "--backend", "alsa"}, std::string("[{\"name\":\"alsa\",\"available\":true,\"devices\":[") +
                                             kAlsaNullPcm + "]}]"},
      {{"devices", "--backend", "null"}, nullListed},
      {{"devices", "--no-probe"}, "[{\"name\":\"null\",\"available\":true},{\"name\":\"alsa\",\"available\":true}]"},
      {{"devices", "--backend", "x", "--backend", "null", "--no-probe"}, "[{\"name\":\"null\",\"available\":true}]"},
  };
  for (const Case& c : cases) {
    const EngineRun run = engine(c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_GE(member(run, "cores").number, 1);
    EXPECT_EQ(run.line, "{\"ok\":true,\"backends\":" + c.backends + ",\"cores\":" + coresOf(run) + "}");
  }
}

TEST(DevicesCommand, RestoringARate) {
  const EngineRun run = engine({"devices", "--restore-rate", "x", "--backend", "null", "--session-rate", "48000",
                          "--before", "44100"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.line,
            "{\"ok\":true,\"restored\":false,\"rate\":0,\"why\":\"null keeps no rate Doru Vivido set after it has "
            "gone\"}");
  // 8000 and 768000 are the lowest and highest rates accepted; the Errors test tries 7999 and
  // 768001. An empty id passes as well, whereas --restore-rate with no value after it is an error.
  const EngineRun limits = engine({"devices", "--restore-rate", "", "--backend", "null", "--session-rate", "8000",
                             "--before", "768000", "--no-probe"});
  EXPECT_EQ(limits.status, 0);
  EXPECT_TRUE(member(limits, "ok").boolean);
}

TEST(DevicesCommand, Errors) {
  const char* kRestore = "--restore-rate <id> takes --backend, --session-rate and --before";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A rate has to be a whole number to the end of its text, so 44100.0 and 48000x fail just as
  // 7999 does. Backend names are matched by case and echoed as typed. With --restore-rate, an
  // empty --backend counts as none given.
  const Case cases[] = {
      {{"devices", "--verbose"}, "unknown option --verbose"},
      {{"devices", "-b"}, "unknown option -b"},
      {{"devices", "--backend"}, "--backend takes a backend's name"},
      {{"devices", "--no-probe", "--before"}, "--before takes a rate in Hz"},
      {{"devices", "--restore-rate"}, "--restore-rate takes a device's id"},
      {{"devices", "--backend", "coreaudio"}, "no audio backend called coreaudio on this system"},
      {{"devices", "--backend", "Null", "--no-probe"}, "no audio backend called Null on this system"},
      {{"devices", "--session-rate", "44100.0"}, "--session-rate takes a rate in Hz"},
      {{"devices", "--session-rate", "7999"}, "--session-rate takes a rate in Hz"},
      {{"devices", "--session-rate", "48000x"}, "--session-rate takes a rate in Hz"},
      {{"devices", "--before", "768001"}, "--before takes a rate in Hz"},
      {{"devices", "--before", ""}, "--before takes a rate in Hz"},
      {{"devices", "--restore-rate", "x", "--backend", "null", "--session-rate", "48000"}, kRestore},
      {{"devices", "--restore-rate", "x", "--session-rate", "48000", "--before", "44100"}, kRestore},
      {{"devices", "--restore-rate", "x", "--backend", "", "--session-rate", "48000", "--before", "44100"}, kRestore},
      {{"devices", "--restore-rate", "x", "--backend", "coreaudio", "--session-rate", "48000", "--before", "44100"},
       "no audio backend called coreaudio on this system"},
  };
  for (const Case& c : cases) {
    const EngineRun run = engine(c.args);
    EXPECT_EQ(run.status, 1) << c.error;
    // The error is pasted into the JSON without escaping, so the texts in the table must hold no
    // quotes or backslashes.
    EXPECT_EQ(run.line, "{\"ok\":false,\"error\":\"" + c.error + "\"}");
  }
}

// Gives one lag in frames per click, in the order of the JSON array; a click that was not heard
// keeps its place as -1.
std::vector<int> lagsOf(const EngineRun& run) {
  std::vector<int> lags;
  for (const JsonValue& lag : member(run, "lags").items) lags.push_back(static_cast<int>(lag.number));
  return lags;
}

// Puts the sub-command and both speed flags in front, leaving the cases to give what they vary.
// Tests about pacing or the thread's class spell out their arguments themselves, because these
// flags would switch off what they check.
std::vector<std::string> freeRun(std::vector<std::string> extra) {
  std::vector<std::string> args = {"roundtrip", "--free", "--no-realtime"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(RoundtripCommand, LoopbackMeasuresTheDeclaredLatency) {
  const EngineRun run = engine(freeRun({"--device", "null", "--loopback"}));
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.line.find("\"measuredExact\":192.00,"), std::string::npos) << run.line;
  EXPECT_NE(run.line.find("\"correlation\":1.000,"), std::string::npos) << run.line;
  EXPECT_NE(run.line.find("{\"ok\":true,\"event\":\"roundtrip\",\"device\":{\"backend\":\"null\",\"name\":\"null "
                          "(loopback)\",\"id\":\"null\",\"mode\":\"free-running\""),
            std::string::npos)
      << run.line;
  // With the default block of 64, the null device declares 64 frames for input and 128 for output,
  // two periods; the loopback returns each of the 8 clicks after their sum, 192.
  EXPECT_EQ(lagsOf(run), std::vector<int>(8, 192));
  struct Expect {
    const char* name;
    double value;
  };
  for (const Expect& e : {Expect{"clicks", 8}, Expect{"heardClicks", 8}, Expect{"measured", 192},
                          Expect{"declared", 192}, Expect{"difference", 0}, Expect{"declaredBefore", 192},
                          Expect{"differenceBefore", 0}, Expect{"inputLatencyBefore", 64},
                          Expect{"outputLatencyBefore", 128}, Expect{"spread", 0}}) {
    EXPECT_EQ(member(run, e.name).number, e.value) << e.name;
  }
  EXPECT_TRUE(member(run, "heard").boolean);
  EXPECT_FALSE(member(run, "inverted").boolean);
  // A successful run carries no error member, and member() would count its absence as a failure,
  // so jsonMember is called directly.
  EXPECT_EQ(jsonMember(run.json, "error"), nullptr);
  const JsonValue& device = member(run, "device");
  EXPECT_EQ(jsonMember(device, "inputs")->number, 1);
  EXPECT_EQ(jsonMember(device, "outputs")->number, 2);
  EXPECT_EQ(jsonMember(device, "thread")->text, "normal");
}

TEST(RoundtripCommand, LoopbackVariants) {
  struct Case {
    std::vector<std::string> args;
    int lag;
    int difference;
    int inputs, outputs;
  };
  // The latency is (periods + 1) x block: 3 periods of 32 give 128, and 96 kHz leaves 192 as it
  // is, since it is counted in frames. An undeclared delay of 100 moves the measured lag to 292
  // and shows up whole in the difference. Channels are opened up to the index asked for, so --in 3
  // needs 4 inputs; the default run opens 1 input and 2 outputs.
  const Case cases[] = {
      {{"--loopback", "--test-undeclared-delay", "100"}, 292, 100, 1, 2},
      {{"--loopback", "--block", "32", "--periods", "3"}, 128, 0, 1, 2},
      {{"--loopback", "--test-undeclared-delay", "0"}, 192, 0, 1, 2},
      {{"--loopback", "--out", "3", "--in", "3"}, 192, 0, 4, 4},
      {{"--loopback", "--in", "2", "--out", "2"}, 192, 0, 3, 3},
      {{"--loopback", "--rate", "96000", "--clicks", "3"}, 192, 0, 1, 2},
      // A level out of range is held to it: 0.0001 plays at 0.001, which a
      // loopback still returns.
      {{"--loopback", "--clicks", "2", "--level", "0.0001"}, 192, 0, 1, 2},
      {{"--loopback", "--clicks", "2", "--level", "5"}, 192, 0, 1, 2},
  };
  for (const Case& c : cases) {
    const EngineRun run = engine(freeRun(c.args));
    SCOPED_TRACE(run.line);
    EXPECT_EQ(run.status, 0);
    const std::vector<int> lags = lagsOf(run);
    // An empty list would equal the empty expectation below and pass, so it is ruled out first;
    // the length itself varies with --clicks.
    ASSERT_FALSE(lags.empty());
    EXPECT_EQ(lags, std::vector<int>(lags.size(), c.lag));
    EXPECT_EQ(member(run, "measured").number, c.lag);
    EXPECT_EQ(member(run, "difference").number, c.difference);
    const JsonValue& device = member(run, "device");
    EXPECT_EQ(jsonMember(device, "inputs")->number, c.inputs);
    EXPECT_EQ(jsonMember(device, "outputs")->number, c.outputs);
  }
}

TEST(RoundtripCommand, NothingComesBackWithoutLoopback) {
  const auto begun = std::chrono::steady_clock::now();
  // The 5.5 s are 48000 frames of lead and 9 x 24000 frames of clicks and tail at 48 kHz. A paced
  // run could not finish under the 4 s limit, which still leaves room for a slow machine.
  const EngineRun run = engine(freeRun({}));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  EXPECT_LT(seconds, 4.0) << "--free plays the 5.5 s of device time as fast as it can";
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(member(run, "ok").boolean);
  EXPECT_FALSE(member(run, "heard").boolean);
  EXPECT_EQ(member(run, "heardClicks").number, 0);
  EXPECT_EQ(lagsOf(run), std::vector<int>(8, -1));
  EXPECT_EQ(member(run, "error").text, "no click came back: is the output wired to the input (a loopback)?");
  EXPECT_NE(run.line.find("\"correlation\":1.000,"), std::string::npos);
}

// Paced in real time, as by default: one click keeps the run at 2 s.
TEST(RoundtripCommand, PacedRun) {
  const auto begun = std::chrono::steady_clock::now();
  const EngineRun run = engine({"roundtrip", "--loopback", "--clicks", "1"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(lagsOf(run), std::vector<int>{192});
  // The frames add up to 96000, or 2 s at 48 kHz; the limit sits a little below that to leave some
  // slack.
  EXPECT_GE(seconds, 1.9) << "48000 + 2 x 24000 frames at 48 kHz";
  const JsonValue& device = member(run, "device");
  EXPECT_EQ(jsonMember(device, "mode")->text, "paced");
  const std::string thread = jsonMember(device, "thread")->text;
  EXPECT_TRUE(thread == "time-constraint" || thread == "normal") << thread;
}

// Free-running, the device thread never waits for a clock: asked for real
// time (no --no-realtime), it stays a normal thread.
TEST(RoundtripCommand, AFreeRunHoldsNoRealTimeThread) {
  // freeRun() is not used here, since it would add --no-realtime and make the normal thread a
  // given.
  const EngineRun run = engine({"roundtrip", "--free", "--loopback", "--clicks", "1"});
  EXPECT_EQ(run.status, 0);
  const JsonValue& device = member(run, "device");
  EXPECT_EQ(jsonMember(device, "mode")->text, "free-running");
  EXPECT_EQ(jsonMember(device, "thread")->text, "normal");
}

TEST(RoundtripCommand, OptionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const char* kUndeclared = "--test-undeclared-delay is a test option of the null device's --loopback";
  // A missing value gives the same text as one out of range. Channels are checked twice: 4096 is
  // refused by the option itself, while 64 gets past it and is then refused by the device's own
  // count. A level that is not a number is an error, though one out of range is held to the
  // limits. The undeclared delay is judged before the backend is looked up: its coreaudio case
  // gets kUndeclared, not the text for an unknown backend.
  const Case cases[] = {
      {{"--clicks", "0"}, "--clicks takes 1 to 100"},
      {{"--clicks", "101"}, "--clicks takes 1 to 100"},
      {{"--clicks"}, "--clicks takes 1 to 100"},
      {{"--block", "0"}, "--block takes 1 to 8192 frames"},
      {{"--block", "8193"}, "--block takes 1 to 8192 frames"},
      {{"--rate", "7999"}, "--rate takes a rate in Hz"},
      {{"--rate", "48000hz"}, "--rate takes a rate in Hz"},
      {{"--rate"}, "--rate takes a rate in Hz"},
      {{"--periods", "17"}, "--periods takes 1 to 16"},
      {{"--periods", "0"}, "--periods takes 1 to 16"},
      {{"--in", "4096"}, "--in takes an input channel from 0"},
      // A channel the device does not have, by the device's listing.
      {{"--in", "64"}, "--in takes an input channel from 0 to 63: the device has 64"},
      {{"--out", "99", "--loopback"}, "--out takes an output channel from 0 to 63: the device has 64"},
      {{"--level", "nan"}, "--level takes a level from 0.001 to 1"},
      {{"--level", "abc"}, "--level takes a level from 0.001 to 1"},
      {{"--level"}, "--level takes a level from 0.001 to 1"},
      {{"--in", "-1"}, "--in takes an input channel from 0"},
      {{"--out", "x"}, "--out takes an output channel from 0"},
      {{"--mode", "Exclusive"}, "--mode takes exclusive or shared"},
      {{"--mode"}, "--mode takes exclusive or shared"},
      {{"--test-undeclared-delay", "48001"}, "--test-undeclared-delay takes 0 to 48000 frames"},
      {{"--test-undeclared-delay", "10"}, kUndeclared},
      {{"--test-undeclared-delay", "10", "--device", "coreaudio", "--loopback"}, kUndeclared},
      {{"-x"}, "unknown option -x"},
      {{"--loopback", "extra"}, "unknown option extra"},
      {{"--device", "coreaudio", "--mode", "shared", "--no-fallback"}, "no audio backend called coreaudio on this system"},
      {{"--device"}, "--device takes a backend's name"},
      {{"--name"}, "--name takes a device's id"},
      {{"--device", "asio"},
       "Rero Rodadu does not use ASIO (the owner's decision); on Windows, WASAPI exclusive mode is the low-latency "
       "path"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"roundtrip"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const EngineRun run = engine(args);
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_EQ(run.line, "{\"ok\":false,\"error\":\"" + c.error + "\"}");
  }
}

TEST(MidiOutputsCommand, ListsTheTestOutputsAndTheSequencer) {
  const struct {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"midi-outputs", "--test"},
       "{\"backend\":\"test\",\"ports\":[{\"id\":\"test:0\",\"name\":\"Zent Test MIDI Out\",\"display\":"
       "\"Zent Test: Out\"},{\"id\":\"test:1\",\"name\":\"Zent Test MIDI Out 2\",\"display\":\"Zent Test: Out 2\"}]}"},
      {{"midi-outputs"}, "{\"backend\":\"alsa\",\"ports\":[]}"},
  };
  for (const auto& c : cases) {
    // A real sequencer makes the second line depend on the machine. GTEST_SKIP leaves the whole
    // test, so the --test case has to stay first in the table to be checked on such a machine.
    if (c.args.size() == 1 && access("/dev/snd/seq", F_OK) == 0) {
      GTEST_SKIP() << "this machine has an ALSA sequencer; its outputs are its own";
    }
    const EngineRun run = engine(c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.line, c.line);
  }
}

// ALSA end to end through PCMs of the test's own: a file PCM over ALSA's
// null PCM records what is played into a file and delivers a file's
// samples as what is captured. The null PCM is not paced, so the run takes
// no device time; the checks rely on order and content only.
class AlsaFilePcm {
 public:
  // The click train as the numpy model makes it, delayed by `delay` frames.
  // With int32, both directions go through ALSA's linear plugin, which takes
  // no float: the device converts, and the files hold int32 samples.
  explicit AlsaFilePcm(int delay, bool int32 = false) {
    const std::string python = test::toolPath("python3");
    EXPECT_FALSE(python.empty()) << "the reference needs /usr/bin/python3 with numpy";
    // The list needs one delay per click: the first is written here and repeat() adds the other
    // seven. The ALSA round trips pass no options for rate, clicks or level, so the values have to
    // match the engine's defaults for its train to be found in the recording.
    const std::string caseJson =
        "{\"rate\":48000,\"clicks\":8,\"spacing\":0.5,\"lead\":1.0,\"level\":0.5,\"seed\":1347767379,"
        "\"delays\":[" + std::string(delay < 0 ? "0" : std::to_string(delay)) + repeat(delay) +
        "],\"gain\":1,\"noiseDb\":null,\"length\":null}";
    const test::ProgramResult model = test::runProgram(
        python, {test::sourceDir() + "/tests/engine/live/devices/click_reference.py", caseJson, dir.path("")});
    EXPECT_EQ(model.exitStatus, 0) << model.errors;
    std::string infile = dir.path("recording.f32");
    if (int32) {
      infile = dir.path("recording.s32");
      // Works in double precision because a 32-bit float cannot hold 2^31 - 1: the upper clip
      // limit would become 2^31 and overflow the int32 cast.
      const test::ProgramResult quantised = test::runProgram(
          python, {"-c",
                   "import numpy as np, sys; x = np.fromfile(sys.argv[1], dtype='<f4').astype(np.float64); "
                   "np.clip(np.rint(x * 2.0**31), -2.0**31, 2.0**31 - 1).astype('<i4').tofile(sys.argv[2])",
                   dir.path("recording.f32"), infile});
      EXPECT_EQ(quantised.exitStatus, 0) << quantised.errors;
    }
    // The slave decides which samples the device may write: ALSA's null PCM takes float, while
    // zent_int forces the conversion to integers. The same choice sets what the played and
    // captured files hold.
    const std::string slave = int32 ? "zent_int" : "null";
    // One name, two directions: the file plugin would also write what it
    // captures into its file, so each direction gets its own.
    test::writeFile(dir.path("asoundrc"),
                    bytesOf("pcm.zent_int {\n  type linear\n  slave { pcm \"null\" format S16_LE }\n}\n"
                            "pcm.zent_play {\n  type file\n  slave.pcm \"" + slave + "\"\n  file \"" + dir.path("played.raw") +
                            "\"\n  format \"raw\"\n}\n"
                            "pcm.zent_capture {\n  type file\n  slave.pcm \"" + slave +
                            "\"\n  file \"/dev/null\"\n  infile \"" + infile + "\"\n  format \"raw\"\n}\n"
                            "pcm.zent_loop {\n  type asym\n  playback.pcm \"zent_play\"\n  capture.pcm \"zent_capture\"\n"
                            "  hint { show on description \"Zent test loop\" }\n}\n"));
    // The system's alsa.conf comes first so that ALSA's standard definitions are still loaded; the
    // test's file then adds its PCMs on top. Tests have to pass this to engine(), or the child
    // process would not know the zent_ names.
    environment = {"ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" + dir.path("asoundrc")};
  }

  std::vector<float> floats(const std::string& name) const {
    const std::vector<uint8_t> bytes = test::readFile(dir.path(name));
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
  }

  test::TempDir dir;
  std::vector<std::string> environment;

 private:
  static std::string repeat(int delay) {
    std::string rest;
    for (int i = 1; i < 8; ++i) rest += "," + std::to_string(delay < 0 ? 0 : delay);
    return rest;
  }
  static std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }
};

TEST(AlsaRoundtrip, FilePcmReportsTheDelayItHolds) {
  // Captured samples come from the file and not from what was played, so the lag is exactly the
  // delay built into the recording, with no block latency added.
  for (const int delay : {0, 37, 1000}) {
    SCOPED_TRACE(delay);
    AlsaFilePcm pcm(delay);
    const EngineRun run = engine({"roundtrip", "--device", "alsa", "--name", "zent_loop", "--no-realtime"},
                                 pcm.environment);
    EXPECT_EQ(run.status, 0) << run.line;
    EXPECT_EQ(lagsOf(run), std::vector<int>(8, delay)) << run.line;
    const JsonValue& device = member(run, "device");
    EXPECT_EQ(jsonMember(device, "backend")->text, "alsa");
    EXPECT_EQ(jsonMember(device, "name")->text, "Zent test loop");
    EXPECT_EQ(jsonMember(device, "id")->text, "zent_loop");
    // Only the undelayed recording is the click train itself and can serve as the reference for
    // what was played.
    if (delay != 0) continue;

    // What was played: (periods - 1) periods of silence the buffer starts
    // with, then the click train on output 0 and silence on output 1.
    const std::vector<float> train = pcm.floats("recording.f32");
    const std::vector<float> played = pcm.floats("played.raw");
    const size_t lead = 64;
    // Two interleaved channels make 2 samples per frame, so the size is asserted before the loops
    // index without a check.
    ASSERT_GE(played.size(), 2 * (lead + train.size()));
    for (size_t f = 0; f < lead; ++f) ASSERT_EQ(played[2 * f], 0.0f) << f;
    for (size_t f = 0; f < train.size(); ++f) {
      ASSERT_NEAR(played[2 * (lead + f)], train[f], 1e-6f) << f;
      ASSERT_EQ(played[2 * (lead + f) + 1], 0.0f) << f;
    }
  }
}

TEST(AlsaRoundtrip, Int32DeviceConvertsBothWays) {
  AlsaFilePcm pcm(37, true);
  const EngineRun run = engine({"roundtrip", "--device", "alsa", "--name", "zent_loop", "--no-realtime"},
                               pcm.environment);
  EXPECT_EQ(run.status, 0) << run.line;
  EXPECT_EQ(lagsOf(run), std::vector<int>(8, 37)) << run.line;

  // Output 0 holds the train rounded to int32 as numpy rounds it, output 1
  // zeros, after the buffer's first period of silence.
  const std::vector<float> delayed = pcm.floats("recording.f32");
  const std::vector<uint8_t> bytes = test::readFile(pcm.dir.path("played.raw"));
  std::vector<int32_t> played(bytes.size() / 4);
  std::memcpy(played.data(), bytes.data(), played.size() * 4);
  const size_t lead = 64;
  ASSERT_GE(played.size(), 2 * (lead + delayed.size()));
  // The recording is the train shifted by 37 frames, so delayed[f + 37] is the sample played at f
  // and the loop ends 37 frames early.
  for (size_t f = 0; f + 37 < delayed.size(); ++f) {
    // A float times 2^31 is exact in double, leaving one rounding, with ties to even in the
    // default mode, as numpy does. It matters for quiet samples only: from 2^-8 up, a float
    // already scales to a whole number.
    const double expected = std::nearbyint(static_cast<double>(delayed[f + 37]) * 2147483648.0);
    ASSERT_EQ(played[2 * (lead + f)], static_cast<int32_t>(expected)) << f;
    ASSERT_EQ(played[2 * (lead + f) + 1], 0) << f;
  }
}

TEST(AlsaRoundtrip, TheTestsPcmIsListed) {
  AlsaFilePcm pcm(0);
  const EngineRun run = engine({"devices", "--backend", "alsa"}, pcm.environment);
  EXPECT_EQ(run.status, 0);
  const std::string loop =
      "{\"backend\":\"alsa\",\"id\":\"zent_loop\",\"name\":\"Zent test loop\",\"inputs\":64,\"outputs\":64,"
      "\"defaultInput\":false,\"defaultOutput\":false,\"rates\":[8000,11025,16000,22050,32000,44100,48000,88200,"
      "96000,176400,192000,352800,384000],\"currentRate\":0,\"minBlock\":1,\"maxBlock\":8192,\"blocks\":[1,16,32,"
      "64,128,256,512,1024,2048,4096,8192],\"modes\":[],\"formats\":[\"float32\",\"int32\",\"int24\",\"int16\"]}";
  // Both entries are searched for as parts of the line, since other PCMs of the machine may be
  // listed around them. The null PCM still being there shows that the test's configuration adds to
  // the system's and does not replace it.
  EXPECT_NE(run.line.find(loop), std::string::npos) << run.line;
  EXPECT_NE(run.line.find(kAlsaNullPcm), std::string::npos) << run.line;
}

TEST(AlsaRoundtrip, APcmThatDoesNotExist) {
  AlsaFilePcm pcm(0);
  const EngineRun run = engine({"roundtrip", "--device", "alsa", "--name", "zent_nothing", "--no-realtime"},
                               pcm.environment);
  EXPECT_EQ(run.status, 1);
  // rfind from position 0 can match only at the start, which makes it a prefix test; what follows
  // the PCM's name and direction in the message is left open.
  EXPECT_EQ(run.line.rfind("{\"ok\":false,\"error\":\"ALSA: cannot open zent_nothing for playback", 0), 0u) << run.line;
}

}  // namespace
}  // namespace zent::engine
