// The live command's event lines, written out by hand member by member.

#include <gtest/gtest.h>

#include <string>

#include "engine/live/devices/device_json.h"
#include "engine/live/session/event_lines.h"
#include "shared/json/json.h"

namespace zent::engine::live {
namespace {

// Every line must read back as one JSON object.
void expectLine(const std::string& line, const std::string& expected) {
  // Equality is byte for byte, so member order and number formatting count. The parse after it
  // catches an expected text that was itself typed as broken JSON, which equality alone would let
  // pass.
  EXPECT_EQ(line, expected);
  JsonValue value;
  std::string error;
  EXPECT_TRUE(parseJson(line.data(), line.size(), value, error)) << error << ": " << line;
  EXPECT_EQ(value.kind, JsonValue::Object);
}

DeviceDescription nullDevice() {
  DeviceDescription d;
  d.backend = "null";
  d.name = "null \"A\"\t\xE9";  // a quote, a tab and a stray byte
  d.id = "null";
  d.rate = 48000;
  d.block = 64;
  d.period = 64;
  d.inputLatency = 192;
  d.outputLatency = 128;
  d.thread = "time-constraint";
  return d;
}

TEST(EventLines, Started) {
  const DeviceDescription d = nullDevice();
  StartedFacts f;
  f.threads = 4;
  f.ahead = 2;
  f.precision = 32;
  f.liveJobs = 3;
  f.aheadJobs = 11;
  f.workerThreads = "normal";
  f.generation = 1;
  f.pid = 4242;
  // The deviceInfo part comes from openDeviceJson itself: this checks that the object is embedded
  // unchanged, not what it contains. previewVoices is expected as 6 although nothing here sets it.
  expectLine(startedLine(d, f),
             "{\"ok\":true,\"event\":\"started\",\"backend\":\"null\",\"device\":\"null \\\"A\\\"\\u0009\xEF\xBF\xBD\","
             "\"rate\":48000,\"block\":64,\"period\":64,\"inputLatency\":192,\"outputLatency\":128,\"threads\":4,"
             "\"ahead\":2,\"precision\":32,\"liveJobs\":3,\"aheadJobs\":11,\"deviceThread\":\"time-constraint\","
             "\"workerThreads\":\"normal\",\"generation\":1,\"deviceInfo\":" +
                 openDeviceJson(d) + ",\"previewVoices\":6,\"pid\":4242}");
}

TEST(EventLines, LoadStoppedAndCounts) {
  BlockCounts c;
  // The largest 64-bit unsigned value: printed through a signed type it would read -1, and through
  // a double it would be rounded to ...616.
  c.blocks = 18446744073709551615ull;
  c.dropouts = 1;
  c.late = 2;
  c.misses = 3;
  c.skipped = 4;
  expectLine(shortLoadLine(c),
             "{\"event\":\"load\",\"blocks\":18446744073709551615,\"dropouts\":1,\"late\":2,\"misses\":3,\"skipped\":4}");
  expectLine(stoppedLine(false, c, 7, 8, ""),
             "{\"ok\":true,\"event\":\"stopped\",\"blocks\":18446744073709551615,\"dropouts\":1,\"late\":2,"
             "\"misses\":3,\"skipped\":4,\"midiSent\":7,\"midiDropped\":8}");
  // A true first argument alone turns ok to false, and with an empty error text no error member is
  // printed.
  expectLine(stoppedLine(true, BlockCounts{}, 0, 0, ""),
             "{\"ok\":false,\"event\":\"stopped\",\"blocks\":0,\"dropouts\":0,\"late\":0,\"misses\":0,\"skipped\":0,"
             "\"midiSent\":0,\"midiDropped\":0}");
  // An error text alone also turns ok to false, and is added as the last member with its quotes
  // escaped.
  expectLine(stoppedLine(false, BlockCounts{}, 0, 0, "the capture could not be written: \"x\""),
             "{\"ok\":false,\"event\":\"stopped\",\"blocks\":0,\"dropouts\":0,\"late\":0,\"misses\":0,\"skipped\":0,"
             "\"midiSent\":0,\"midiDropped\":0,\"error\":\"the capture could not be written: \\\"x\\\"\"}");

  double loads[80];
  // The extra 0.00004 must vanish when four decimals are printed: entry 1 is 0.00104 and reads
  // 0.0010.
  for (int i = 0; i < 80; ++i) loads[i] = i / 1000.0 + 0.00004;
  LoadFigures f;
  f.counts = c;
  f.load = 0.123456;
  f.loadAvg = 1.0;
  // Rounds up at four decimals, so a load just under one is expected as 1.0000.
  f.loadPeak = 0.99996;
  f.cpu = 0.5;
  f.position = -3;
  f.playing = true;
  f.threads = 2;
  // A pointer to the local array, with f.threads saying how many entries to print; the array has
  // to outlive every loadLine call on f.
  f.threadLoads = loads;
  expectLine(loadLine(f),
             "{\"event\":\"load\",\"blocks\":18446744073709551615,\"dropouts\":1,\"late\":2,\"misses\":3,\"skipped\":4,"
             "\"load\":0.1235,\"loadAvg\":1.0000,\"loadPeak\":1.0000,\"cpu\":0.5000,\"position\":-3,\"playing\":true,"
             "\"threads\":[0.0000,0.0010]}");
  // With a count of zero the list is still printed, as an empty array, even though the pointer
  // stays set.
  f.threads = 0;
  f.playing = false;
  EXPECT_NE(loadLine(f).find("\"playing\":false,\"threads\":[]}"), std::string::npos);
  f.threads = 80;  // at most 64 are printed
  JsonValue value;
  std::string error;
  const std::string line = loadLine(f);
  ASSERT_TRUE(parseJson(line.data(), line.size(), value, error)) << error;
  const JsonValue* threads = jsonMember(value, "threads");
  ASSERT_NE(threads, nullptr);
  ASSERT_EQ(threads->items.size(), 64u);
  // loads[63] is 0.06304, printed as 0.0630 and read back as 0.063. It also shows that the first
  // 64 entries are kept: the last of all 80 would read 0.079.
  EXPECT_EQ(threads->items[63].number, 0.063);
}

TEST(EventLines, DeviceAndPeriodicEvents) {
  DeviceStatus s;
  s.lost = true;
  s.eventKind = kEventRate;
  s.eventRate = 44100;
  s.message = "the rate \"changed\"";
  s.dropouts = 12;
  expectLine(deviceLine(s, 48000),
             "{\"event\":\"device\",\"lost\":true,\"cause\":\"rate\",\"rate\":44100,\"was\":48000,"
             "\"reason\":\"the rate \\\"changed\\\"\",\"xruns\":12}");
  s.lost = false;
  // A kind expected to print under the catch-all cause "other".
  s.eventKind = 17;
  EXPECT_NE(deviceLine(s, 48000).find("\"lost\":false,\"cause\":\"other\""), std::string::npos);

  const DeviceDescription d = nullDevice();
  expectLine(latencyLine(d), "{\"event\":\"latency\",\"inputLatency\":192,\"outputLatency\":128,\"period\":64,"
                             "\"deviceInfo\":" + openDeviceJson(d) + "}");
  expectLine(inputSilentLine("null"), "{\"event\":\"input-silent\",\"seconds\":1,\"backend\":\"null\"}");
  expectLine(invalidOutputLine(5), "{\"event\":\"invalid-output\",\"samples\":5}");
  expectLine(stopAtLine(96000), "{\"event\":\"stop-at\",\"frame\":96000,\"position\":96000}");
  expectLine(captureFailureLine("cannot create /x/c.wav"),
             "{\"ok\":false,\"event\":\"capture\",\"error\":\"cannot create /x/c.wav\"}");
  // A preview's id is the unsigned number the application sent.
  expectLine(previewLine(true, "k1", 0, ""), "{\"event\":\"preview\",\"op\":\"loaded\",\"key\":\"k1\"}");
  // 3000000000 is above the signed 32-bit maximum of 2147483647; printed as signed it would come
  // out as -1294967296. An id of 0, as in the neighbouring cases, leaves the member out.
  expectLine(previewLine(false, "a\"b", 3000000000u, "too long to preview"),
             "{\"event\":\"preview\",\"op\":\"failed\",\"key\":\"a\\\"b\",\"id\":3000000000,"
             "\"error\":\"too long to preview\"}");
  expectLine(previewLine(false, "k", 0, "x"), "{\"event\":\"preview\",\"op\":\"failed\",\"key\":\"k\",\"error\":\"x\"}");
}

TEST(EventLines, EngineAndHookEvents) {
  MidiReport transport;
  transport.frame = 6400;
  transport.position = -64;
  transport.playing = 1;
  // With track and message left at their defaults the report prints as a transport event, and the
  // name passed in does not appear.
  expectLine(engineEventLine(transport, "ignored"),
             "{\"event\":\"transport\",\"frame\":6400,\"position\":-64,\"playing\":true}");
  MidiReport note;
  note.track = 2;
  // Status in the lowest byte: 0x90 note on, then note 0x3C (60) and velocity 0x7F (127), printed
  // as the one number 8338576.
  note.message = 0x7F3C90;
  note.frame = 128;
  note.position = 100;
  expectLine(engineEventLine(note, "Keys"),
             "{\"event\":\"midi\",\"track\":\"Keys\",\"midi\":8338576,\"frame\":128,\"position\":100,"
             "\"playing\":false}");
  // The made member appears only once this is set; the line above has none.
  note.made = 1;
  expectLine(engineEventLine(note, ""),
             "{\"event\":\"midi\",\"track\":\"\",\"midi\":8338576,\"frame\":128,\"position\":100,"
             "\"playing\":false,\"made\":true}");
  expectLine(lanesLine({}), "{\"event\":\"lanes\",\"lanes\":[]}");
  // The lowest 64-bit integer is written as a subtraction because 9223372036854775808 does not fit
  // a signed 64-bit literal before the minus applies.
  expectLine(lanesLine({{-9223372036854775807 - 1, "zent-1"}, {3, "a\"b"}}),
             "{\"event\":\"lanes\",\"lanes\":[{\"instance\":-9223372036854775808,\"lane\":\"zent-1\"},"
             "{\"instance\":3,\"lane\":\"a\\\"b\"}]}");
  MidiTestSend send;
  send.port = 1;
  send.midi = 0x40B0;
  send.atNs = 5;
  send.sentNs = 7;
  expectLine(midiSentLine(send), "{\"event\":\"midi-sent\",\"port\":1,\"midi\":16560,\"atNs\":5,\"sentNs\":7}");
  // A flush prints its flag in place of midi and atNs, though both are still set in the struct.
  send.flush = true;
  expectLine(midiSentLine(send), "{\"event\":\"midi-sent\",\"port\":1,\"flush\":true,\"sentNs\":7}");
}

TEST(EventLines, FailureLines) {
  // These two functions print their line instead of returning it, so standard output is captured,
  // and the newline ending each line is checked as well. The control byte 0x01 is expected
  // escaped, the valid two-byte character unchanged.
  testing::internal::CaptureStdout();
  printError("--block takes 1 to 8192 frames");
  printErrorWithCode("bad\x01 \xC3\xA9", "session");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "{\"ok\":false,\"error\":\"--block takes 1 to 8192 frames\"}\n"
            "{\"ok\":false,\"error\":\"bad\\u0001 \xC3\xA9\",\"code\":\"session\"}\n");
}

}  // namespace
}  // namespace zent::engine::live
