// "preview", "record" and "capture" through zent-engine live: every refusal
// of the preview command with its suffix, a failed start's event with its
// id above 2^31, and the take commands without inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundations/audio/wav_writer.h"
#include "shared/audio/audio_read.h"
#include "tests/engine/live/session/live_e2e_fixture.h"

namespace zent::engine {
namespace {

// Sends preview, capture and record commands to the live engine as lines of JSON and judges it by
// the lines it prints and the audio it captures. Refused commands go in together, and their
// replies are matched to them by order alone, so each must answer exactly once. A start whose file
// cannot be opened is looked for as an event, not as a refusal. The last test writes a known clip,
// has a voice play it and compares the captured WAV file with it sample by sample.
struct Refusal {
  std::string command;
  std::string line;
};

// Pastes the error in as it is, so quotes inside it must arrive already escaped for JSON, as in
// the cases on the voice. The suffix brings its own leading comma; an empty one closes the object
// right after cmd.
std::string refusal(const std::string& error, const std::string& suffix) {
  return "{\"ok\":false,\"event\":\"command\",\"error\":\"" + error + "\",\"cmd\":\"preview\"" + suffix + "}";
}

TEST_F(LiveCommand, PreviewRefusalsCarryTheirSuffix) {
  // Shared by the cases with an empty key, a speed of 0.01 (below 1/16) and a gain sent as a
  // string.
  const std::string start =
      "a preview's start takes a key, frames (from, length, loopFrom, delay) up to 2^31, a fade of up to a second, a "
      "gain from 0 to 16 and a speed from 1/16 to 16";
  // The suffix repeats op and id only as far as they are usable: an op of 3 is left out, an op of
  // 20 letters is cut to its first 16, and the id 4294967295 comes back while 4294967296, one past
  // the range, does not. The checks have an order too: pause without a valid voice is refused for
  // the voice, and only with one for the op.
  const std::vector<Refusal> cases = {
      {R"({"cmd":"preview"})", refusal("preview takes an op: load, start, stop, seek or duck", "")},
      {R"({"cmd":"preview","op":3,"id":2})", refusal("preview takes an op: load, start, stop, seek or duck", ",\"id\":2")},
      {R"({"cmd":"preview","op":"load","key":"k"})", refusal("a preview's load takes a key and a file", ",\"op\":\"load\"")},
      {R"({"cmd":"preview","op":"duck","on":1})", refusal("a preview's duck takes on (true or false)", ",\"op\":\"duck\"")},
      {R"({"cmd":"preview","op":"pause"})", refusal("a preview's voice is 0 to 5 or \\\"strip\\\"", ",\"op\":\"pause\"")},
      {R"({"cmd":"preview","op":"pause","voice":6})", refusal("a preview's voice is 0 to 5 or \\\"strip\\\"", ",\"op\":\"pause\"")},
      {R"({"cmd":"preview","op":"pause","voice":1})", refusal("preview's op is load, start, stop, seek or duck", ",\"op\":\"pause\"")},
      {R"({"cmd":"preview","op":"abcdefghijklmnopqrst","voice":1,"id":4294967295})",
       refusal("preview's op is load, start, stop, seek or duck", ",\"op\":\"abcdefghijklmnop\",\"id\":4294967295")},
      {R"({"cmd":"preview","op":"stop","voice":1,"fade":48001})",
       refusal("a preview's stop takes a voice and a fade of up to a second in frames", ",\"op\":\"stop\"")},
      {R"({"cmd":"preview","op":"seek","voice":"strip","frame":3})",
       refusal("a preview's seek takes a voice and a frame", ",\"op\":\"seek\"")},
      {R"({"cmd":"preview","op":"seek","voice":0,"frame":2147483649})",
       refusal("a preview's seek takes a voice and a frame", ",\"op\":\"seek\"")},
      {R"({"cmd":"preview","op":"start","voice":0,"id":4294967296,"key":"k"})",
       refusal("a preview's start takes an id from 1 to 2^32 - 1", ",\"op\":\"start\"")},
      {R"({"cmd":"preview","op":"start","voice":0,"id":7,"key":""})", refusal(start, ",\"op\":\"start\",\"id\":7")},
      {R"({"cmd":"preview","op":"start","voice":0,"id":7,"key":"k","speed":0.01})",
       refusal(start, ",\"op\":\"start\",\"id\":7")},
      {R"({"cmd":"preview","op":"start","voice":0,"id":7,"key":"k","gain":"2"})",
       refusal(start, ",\"op\":\"start\",\"id\":7")},
      {R"({"cmd":"preview","op":"start","voice":"strip","id":7,"key":"k","side":"middle","track":"t"})",
       refusal("a preview's strip voice takes the app's track id and a side (both, sum, left or right)",
               ",\"op\":\"start\",\"id\":7")},
      {R"({"cmd":"preview","op":"start","voice":"strip","id":7,"key":"k","track":"t"})",
       refusal("track t is not open for an audition in the graph that plays", ",\"op\":\"start\",\"id\":7")},
      {R"({"cmd":"preview","op":"start","voice":2,"id":7,"key":"k"})",
       refusal("preview k is not loaded", ",\"op\":\"start\",\"id\":7")},
      {R"({"cmd":"capture","name":"x"})", R"x({"ok":false,"event":"capture","error":"the engine has no inputs (--inputs)"})x"},
      {R"({"cmd":"record","name":"x"})", R"x({"ok":false,"event":"record","error":"the engine has no inputs (--inputs)"})x"},
  };
  std::string input;
  for (const Refusal& c : cases) input += c.command + "\n";
  // No take is running, and the count below leaves no room for a refusal of record-stop.
  input += "{\"cmd\":\"record-stop\"}\n{\"cmd\":\"quit\"}\n";
  const LiveRun run = live({"--free"}, input, 10000);
  EXPECT_EQ(run.status, 0) << run.output;
  std::vector<std::string> replies;
  for (const std::string& line : run.lines) {
    if (line.find("\"ok\":false") != std::string::npos) replies.push_back(line);
  }
  // Guards the indexing below, and shows a command that answered twice or not at all.
  ASSERT_EQ(replies.size(), cases.size()) << run.output;
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(replies[i], cases[i].line) << cases[i].command;
}

TEST_F(LiveCommand, APreviewStartWhoseLoadFailsReportsItsId) {
  // The id lies between 2^31 and 2^32 - 1: passed through a signed 32-bit integer it would come
  // back as -1294967296. The command itself is well formed, so the failure of its load arrives as
  // a preview event and the run still ends with status 0.
  const LiveRun run = live(
      {"--free"},
      "{\"cmd\":\"preview\",\"op\":\"start\",\"voice\":2,\"id\":3000000000,\"key\":\"k\",\"file\":\"/nonexistent.wav\"}\n",
      1500);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(
      run.output.find(
          R"({"event":"preview","op":"failed","key":"k","id":3000000000,"error":"cannot open /nonexistent.wav: no such file or directory"})"),
      std::string::npos)
      << run.output;
}

// A voice started from a file plays the file's float samples times its gain,
// rounded to float, on both sides of the programme from the frame it starts at.
TEST_F(LiveCommand, AStartedVoiceIsHeardAtItsGain) {
  std::vector<double> clip = floatNoise(24000, 7);
  clip[0] = 0.5;  // the start is found by its first sample
  const std::string file = writeFloatWav("p.wav", clip);
  std::string error;
  const std::string capture = (folder / "c.wav").string();
  // The run of 1.8 s outlasts the 1.5 s of capture, so the capture can fill.
  const LiveRun run = live({"--capture", capture, "--capture-seconds", "1.5", "--seconds", "1.8"},
                           R"({"cmd":"preview","op":"start","voice":1,"id":9,"key":"p","gain":0.3,"file":")" + file +
                               "\"}\n",
                           2200);
  EXPECT_EQ(run.status, 0) << run.output;
  Audio heard;
  ASSERT_TRUE(readAudioFile(capture, heard, error)) << error;
  size_t first = 0;
  while (first < heard.frames() && heard.channels[0][first] == 0.0) ++first;
  // The loop below reads up to index first + 24000, one past the clip. A capture that stayed
  // silent stops here as well, with first equal to the number of frames.
  ASSERT_LT(first + 24000, heard.frames()) << "the voice started too late to be captured";
  // Both channels are read from the frame found in channel 0, so a shift between them would count
  // as a difference.
  for (size_t ch = 0; ch < 2; ++ch) {
    // Counted rather than expected one by one, so a failure gives one message per channel instead
    // of up to 24000.
    size_t differing = 0;
    for (size_t i = 0; i < 24000; ++i) {
      // The comparison is exact, so the product has to be rounded the same way: multiplying by the
      // double 0.3 would differ in the last bits.
      const float expected = 0.3f * static_cast<float>(clip[i]);  // the float gain times the float sample
      differing += heard.channels[ch][first + i] != static_cast<double>(expected);
    }
    EXPECT_EQ(differing, 0u) << "channel " << ch;
    // The frame after the clip's last is silent: the voice ends there and does not start over.
    EXPECT_EQ(heard.channels[ch][first + 24000], 0.0);
  }
}

}  // namespace
}  // namespace zent::engine
