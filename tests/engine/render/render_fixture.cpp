/*
 * Gives the render tests a temporary folder, generated sources and graphs, and a way to run
 * zent-engine and check its files with outside tools. A test writes a graph, whose builder also
 * writes the source it names, passes its path to render() and reads the parsed output lines
 * through number(), text() and has(). The written files are then checked by ffprobe and sox, run
 * through shell(), or decoded by readFile(). All files live under dir_, which SetUp creates before
 * each test and TearDown deletes, so nothing passes from one test to the next. Most helpers record
 * a failure and carry on with a fallback value.
 */
#include "tests/engine/render/render_fixture.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "engine/foundations/audio/wav_writer.h"
#include "shared/audio/audio_read.h"
#include "tests/support/run_program.h"

namespace zent::engine::test {
// Only standard output is collected; a command whose errors matter must add 2>&1. The exit status
// is dropped, so a command that fails looks like one that printed little or nothing.
std::string shell(const std::string& command) {
  std::string out;
  // pclose as the deleter waits for the command and closes the pipe on each way out.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  return out;
}

// The assignment is put before the command text, so the shell applies it to the first command
// only: in a pipeline the later ones keep the old locale.
std::string utf8Shell(const std::string& command) { return shell("LC_ALL=C.UTF-8 " + command); }

std::string fileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<Chunk> fileChunks(const std::string& path) {
  const std::string b = fileContents(path);
  // The first four bytes decide the byte order of all the sizes: FORM is big-endian, anything else
  // is read as little-endian.
  const bool bigEndian = b.compare(0, 4, "FORM") == 0;
  std::vector<Chunk> out;
  // Skips the 12 bytes of container id, size and form type. The condition asks for a whole 8-byte
  // chunk header, so a shorter file or a stray tail gives no chunk.
  for (size_t p = 12; p + 8 <= b.size();) {
    uint32_t size = 0;
    for (int k = 0; k < 4; ++k) {
      // Takes the most significant byte first in either order. The little-endian size bytes 10 01
      // 00 00 are read from the last to the first and give 0x110 = 272.
      const uint32_t byte = static_cast<uint8_t>(b[p + 4 + (bigEndian ? k : 3 - k)]);
      size = size << 8 | byte;
    }
    // substr stops at the end of the file, so a chunk that declares more than is there yields what
    // remains, and the step below then ends the loop.
    out.push_back({b.substr(p, 4), b.substr(p + 8, size)});
    // Chunks are padded to an even length and the pad is not counted in the size: a body of 5
    // bytes advances 8 + 5 + 1 = 14. Widening to size_t first keeps sizes near 4 GB from wrapping
    // in 32 bits.
    p += 8 + static_cast<size_t>(size) + (size & 1u);
  }
  return out;
}

// The pointer leads into the vector passed in, so that vector must outlive it and stay unchanged.
const std::string* chunkBody(const std::vector<Chunk>& chunks, const std::string& id) {
  for (const Chunk& c : chunks)
    if (c.id == id) return &c.body;
  return nullptr;
}

namespace {

// Picks a value from "key=value" lines; a missing key gives an empty string. In "channels=2"
// followed by a newline, the key is at 0 and the newline at 10, so one character is taken from
// position 9. Without a final newline the count becomes huge and substr takes the rest.
std::string field(const std::string& text, const std::string& key) {
  const size_t at = text.find(key + "=");
  if (at == std::string::npos) return {};
  const size_t end = text.find('\n', at);
  return text.substr(at + key.size() + 1, end - at - key.size() - 1);
}

}  // namespace

void RenderFixture::SetUp() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/zent-render-e2e-XXXXXX";
  // mkdtemp replaces the six X in place, so the string holds the real folder name only after this
  // call.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
}

void RenderFixture::TearDown() { std::filesystem::remove_all(dir_); }

void RenderFixture::writeText(const std::string& name, const std::string& text) const {
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // render starts.
  std::ofstream(at(name), std::ios::binary) << text;
}

void RenderFixture::writeSource(const std::string& name, int32_t channels, int32_t frames, int32_t rate) const {
  Audio a;
  a.rate = rate;
  // Channel c gets a tone of 220 * (c + 1) Hz, so left and right differ and a swap would show. The
  // shared 3300 Hz tone brings the peak to 0.5 at most, which leaves room when tracks are summed.
  for (int32_t c = 0; c < channels; ++c) {
    a.channels.emplace_back(frames);
    for (int32_t i = 0; i < frames; ++i)
      a.channels[c][i] = 0.3 * std::sin(2 * M_PI * (220.0 * (c + 1)) * i / rate) +
                         0.2 * std::sin(2 * M_PI * 3300.0 * i / rate);
  }
  std::string error;
  // A failed ASSERT leaves only this function; the graph builder that called it still returns its
  // text.
  ASSERT_TRUE(writeWav(at(name), a, kWavInt16, kNoDither, 1, error)) << error;
}

std::string RenderFixture::stereoGraph(int32_t frames, double fader) const {
  // Written with the same length as the graph, which the clip then fills. A second call in the
  // same test replaces tone.wav.
  writeSource("tone.wav", 2, frames);
  const std::string length = std::to_string(frames);
  return R"({"version":3,"rate":48000,"frames":)" + length + R"(,"buses":1,"sources":["tone.wav"],"tracks":[
    {"clips":[{"source":0,"length":)" + length + R"(}],"out":0,"pan":{"value":-0.4},
     "fader":{"value":)" + std::to_string(fader) + R"(,"events":[{"type":"linear","time":0.1,"value":0.5}]},
     "sends":[{"bus":0,"level":0.2}]},
    {"inputs":[0],"fader":{"value":0.9}}]})";
}

std::string RenderFixture::bedGraph(const std::string& layout, int32_t frames) const {
  writeSource("mono.wav", 1, frames);
  // One bus for each two channels of the bed: 6, 8 and 12 channels need 3, 4 and 6. Any other
  // layout name falls through to 6.
  const int32_t buses = layout == "5.1" ? 3 : (layout == "7.1" ? 4 : 6);
  const std::string length = std::to_string(frames);
  return R"({"version":5,"rate":48000,"frames":)" + length + R"(,"buses":)" + std::to_string(buses) +
         R"(,"sources":["mono.wav"],"bed":{"layout":")" + layout + R"(","bus":0},"tracks":[
    {"format":"mono","law":"mono","clips":[{"source":0,"length":)" + length + R"(}],
     "surround":{"bed":")" + layout + R"(","bus":0,"x":0.3,"y":-0.4}},
    {"format":"mono","law":"mono","clips":[{"source":0,"length":)" + length + R"(,"gain":0.5}],
     "surround":{"bed":")" + layout + R"(","bus":0,"x":-0.7,"y":0.6}}]})";
}

RenderRun RenderFixture::render(const std::vector<std::string>& args) const {
  std::vector<std::string> full{"render"};
  full.insert(full.end(), args.begin(), args.end());
  const zent::test::ProgramResult result = zent::test::runProgram(zent::test::programPath("zent-engine"), full);
  RenderRun run;
  run.status = result.exitStatus;
  for (const std::string& line : result.lines) {
    if (line.empty()) continue;
    JsonValue value;
    std::string error;
    // These checks do not stop the loop, so a bad line is reported and the lines after it are
    // still parsed.
    EXPECT_TRUE(parseJson(line.data(), line.size(), value, error)) << line << ": " << error;
    EXPECT_EQ(value.kind, JsonValue::Object) << line;
    run.lines.push_back(std::move(value));
  }
  EXPECT_FALSE(run.lines.empty());
  // last() needs at least one line. An empty value stands in, so a silent program fails the checks
  // and does not read past the vector.
  if (run.lines.empty()) run.lines.emplace_back();
  return run;
}

RenderFixture::Probe RenderFixture::probe(const std::string& path) const {
  // Standard error is merged in, but an error message holds none of the keys, so a failed probe
  // gives rate 0, channels 0 and frames -1. The path goes between single quotes and must not
  // contain one.
  const std::string out = shell("ffprobe -v error -count_packets -show_entries "
                                "stream=sample_rate,channels,channel_layout,nb_read_packets,duration_ts "
                                "-of default=noprint_wrappers=1 '" +
                                path + "' 2>&1");
  Probe p;
  p.rate = std::atoi(field(out, "sample_rate").c_str());
  p.channels = std::atoi(field(out, "channels").c_str());
  p.layout = field(out, "channel_layout");
  const std::string ts = field(out, "duration_ts");
  // The duration is in units of the stream's time base, which for these files is taken as one
  // frame.
  p.frames = ts.empty() || ts == "N/A" ? -1 : std::atoll(ts.c_str());
  return p;
}

int64_t RenderFixture::soxSamples(const std::string& path) const {
  // sox prints its stat report on standard error, hence the redirection.
  const std::string out = shell("sox '" + path + "' -n stat 2>&1");
  const size_t at = out.find("Samples read:");
  // 13 is the length of "Samples read:"; atoll skips the spaces that follow.
  return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + 13);
}

Audio RenderFixture::readFile(const std::string& path) const {
  Audio a;
  std::string error;
  // On failure the test is marked failed and the caller gets whatever the reader left in the
  // Audio, so check its size before indexing.
  EXPECT_TRUE(readAudioFile(path, a, error)) << error;
  return a;
}

double number(const JsonValue& line, const char* name) {
  const JsonValue* v = jsonMember(line, name);
  EXPECT_TRUE(v && v->kind == JsonValue::Number) << name;
  // NAN equals nothing, itself included, so a comparison with a missing number fails too.
  return v && v->kind == JsonValue::Number ? v->number : NAN;
}

// Unlike number(), this records no failure when the member is missing or is not text, so it can be
// used to pick out lines by their event or stage.
std::string text(const JsonValue& line, const char* name) {
  const JsonValue* v = jsonMember(line, name);
  return v && v->kind == JsonValue::String ? v->text : std::string();
}

bool has(const JsonValue& line, const char* name) { return jsonMember(line, name) != nullptr; }

}  // namespace zent::engine::test
