// End-to-end render tests: a temporary folder with sources and graphs made
// by the test, the built zent-engine, its JSON lines, and the reference tools.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/audio/audio.h"
#include "shared/json/json.h"

namespace zent::engine::test {

struct RenderRun {
  int status = -1;
  std::vector<JsonValue> lines;  // every stdout line, parsed
  const JsonValue& last() const { return lines.back(); }
};

class RenderFixture : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  void writeText(const std::string& name, const std::string& text) const;
  // A mono or stereo 16-bit source of a few tones.
  void writeSource(const std::string& name, int32_t channels, int32_t frames, int32_t rate = 48000) const;
  // A stereo graph over "tone.wav" (written here): a track with fader
  // automation, pan and a send into a bus track. bedGraph: two mono tracks
  // panned into a bed of "5.1", "7.1" or "7.1.4".
  std::string stereoGraph(int32_t frames, double fader = 0.7) const;
  std::string bedGraph(const std::string& layout, int32_t frames) const;

  RenderRun render(const std::vector<std::string>& args) const;
  // ffprobe's rate, channels, channel layout name and length in frames.
  struct Probe {
    int32_t rate = 0, channels = 0;
    int64_t frames = -1;
    std::string layout;
  };
  Probe probe(const std::string& path) const;
  // sox reads the whole file: the samples it read (all channels), -1 when it cannot.
  int64_t soxSamples(const std::string& path) const;
  Audio readFile(const std::string& path) const;

  std::string dir_;
};

// A shell command's standard output.
std::string shell(const std::string& command);
// The same in a UTF-8 locale: mediainfo mangles the text it prints in the C locale.
std::string utf8Shell(const std::string& command);

// A file's bytes; empty when it cannot be read.
std::string fileContents(const std::string& path);

// The top-level chunks of a RIFF, RF64 or BW64 file (little-endian sizes) or
// of an AIFF "FORM" file (big-endian sizes), in file order.
struct Chunk {
  std::string id, body;
};
std::vector<Chunk> fileChunks(const std::string& path);
// The body of the first chunk with this id, or nullptr.
const std::string* chunkBody(const std::vector<Chunk>& chunks, const std::string& id);

double number(const JsonValue& line, const char* name);
std::string text(const JsonValue& line, const char* name);
bool has(const JsonValue& line, const char* name);

}  // namespace zent::engine::test
