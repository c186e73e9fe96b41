// Test audio for the FLAC, MP3 and Ogg reader tests: signals of our own,
// written as WAV, encoded and decoded by the command-line codec tools in
// /usr/bin, and read back for comparison.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/decode/decoded_file.h"
#include "shared/audio/audio.h"

namespace zent::test {

// A folder under the system's temporary folder, removed with its files.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

// Tones of different pitch on every channel with a little noise, peak
// below 0.7, the same for the same arguments. Six channels carry the 5.1
// speaker mask.
engine::Audio makeSignal(int32_t rate, int channels, size_t frames, uint32_t seed = 1);

// Writes 16-bit (bits 16), 24-bit (24) or 32-bit float (32) WAV; asserts.
void writeSourceWav(const std::string& path, const engine::Audio& audio, int bits);

// Runs /usr/bin/<tool> with the arguments; true when it exits with 0.
bool runTool(const std::string& tool, const std::vector<std::string>& args);

// Reads a WAV or AIFF file; an empty record when it cannot be read.
engine::Audio readWavFile(const std::string& path);

// Interleaved 32-bit floats from a raw file, split into channels.
std::vector<std::vector<float>> readRawFloats(const std::string& path, int channels);

std::vector<uint8_t> readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// One reader's outcome on a file or an image in memory.
struct ReadOutcome {
  bool ok = false;
  engine::decode::DecodeReason reason = engine::decode::kNone;
  std::string error;
  engine::decode::DecodedAudio audio;
  engine::decode::DecodedFileInfo info;
};
using PathReader = bool (*)(const std::string&, engine::decode::DecodedAudio&, engine::decode::DecodedFileInfo&,
                            engine::decode::DecodeReason&, std::string&);
using BytesReader = bool (*)(engine::Bytes&, engine::decode::DecodedAudio&, engine::decode::DecodedFileInfo&,
                             engine::decode::DecodeReason&, std::string&);
ReadOutcome readFileWith(PathReader read, const std::string& path);
ReadOutcome readImageWith(BytesReader read, const std::vector<uint8_t>& bytes);

// Largest absolute difference of two channel sets over the frames both
// hold, the RMS of the difference relative to the RMS of `theirs`, and
// whether their shapes agree.
struct Difference {
  bool sameShape = false;
  double largest = 0.0;
  double rmsRatio = 0.0;
};
Difference compareChannels(const std::vector<std::vector<float>>& ours, const std::vector<std::vector<float>>& theirs);
Difference compareChannels(const std::vector<std::vector<float>>& ours, const engine::Audio& theirs);

}  // namespace zent::test
