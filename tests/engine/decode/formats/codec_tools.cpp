/*
 * Builds repeatable test signals, stores them as WAV, runs the codec tools on them and brings the
 * results back as samples to compare. A ScratchDir comes first and must outlive the work, since
 * writer, tool and reader meet only through paths inside it. Failures surface in two ways: writing
 * a source WAV or running a tool records a test failure, while a file that cannot be read comes
 * back as empty data, so callers check sizes.
 */
#include "tests/engine/decode/formats/codec_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/foundations/audio/wav_writer.h"
#include "shared/audio/audio_read.h"
#include "tests/support/run_program.h"

namespace zent::test {

ScratchDir::ScratchDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, hence the mutable string; root_ stays empty on
  // failure, which tells the destructor to remove nothing.
  std::string pattern = (std::filesystem::temp_directory_path() / "zent-formats-XXXXXX").string();
  if (mkdtemp(pattern.data())) root_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload reports a failed removal instead of throwing, which would end the
  // program from a destructor.
  std::error_code ignored;
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

engine::Audio makeSignal(int32_t rate, int channels, size_t frames, uint32_t seed) {
  engine::Audio audio;
  audio.rate = rate;
  audio.channelMask = channels == 6 ? 0x3F : 0;
  audio.channels.assign(static_cast<size_t>(channels), std::vector<double>(frames));
  // Unsigned arithmetic wraps, so a seed gives the same sequence everywhere; the state runs on
  // across channels, so their noise differs.
  uint32_t state = seed * 2654435761u + 1;
  for (int c = 0; c < channels; ++c) {
    // Channel 0 gets 220 Hz and channel 1 gets 301.4 Hz, so swapped channels show up in a
    // comparison.
    const double pitch = 220.0 * (1.0 + 0.37 * c);
    for (size_t i = 0; i < frames; ++i) {
      state = state * 1664525u + 1013904223u;
      // The upper 24 bits give 0 up to just below 1, so the noise stays within 0.01 either way and
      // the sum within 0.61.
      const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.02;
      const double t = static_cast<double>(i) / rate;
      audio.channels[static_cast<size_t>(c)][i] =
          0.4 * std::sin(2 * M_PI * pitch * t) + 0.2 * std::sin(2 * M_PI * pitch * 3.01 * t) + noise;
    }
  }
  return audio;
}

void writeSourceWav(const std::string& path, const engine::Audio& audio, int bits) {
  const int32_t format = bits == 16 ? engine::kWavInt16 : bits == 24 ? engine::kWavInt24 : engine::kWavFloat32;
  std::string error;
  // ASSERT_TRUE returns from this function only; the calling test runs on.
  ASSERT_TRUE(engine::writeWav(path, audio, format, engine::kNoDither, 0, error)) << error;
}

bool runTool(const std::string& tool, const std::vector<std::string>& args) {
  const ProgramResult result = runProgram("/usr/bin/" + tool, args);
  if (result.exitStatus != 0) ADD_FAILURE() << tool << " failed: " << result.errors;
  return result.exitStatus == 0;
}

engine::Audio readWavFile(const std::string& path) {
  engine::Audio audio;
  std::string error;
  if (!engine::readAudioFile(path, audio, error)) return {};
  return audio;
}

std::vector<std::vector<float>> readRawFloats(const std::string& path, int channels) {
  const std::vector<uint8_t> bytes = readBytes(path);
  // The division drops an incomplete last frame: 20 bytes of stereo give 2 frames. The channel
  // count must not be 0.
  const size_t frames = bytes.size() / (sizeof(float) * static_cast<size_t>(channels));
  std::vector<std::vector<float>> out(static_cast<size_t>(channels), std::vector<float>(frames));
  const auto* samples = reinterpret_cast<const float*>(bytes.data());
  for (size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) out[static_cast<size_t>(c)][i] = samples[i * channels + c];
  }
  return out;
}

std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

ReadOutcome readFileWith(PathReader read, const std::string& path) {
  ReadOutcome out;
  out.ok = read(path, out.audio, out.info, out.reason, out.error);
  return out;
}

ReadOutcome readImageWith(BytesReader read, const std::vector<uint8_t>& bytes) {
  ReadOutcome out;
  engine::MemoryBytes source(bytes.data(), bytes.size());
  out.ok = read(source, out.audio, out.info, out.reason, out.error);
  return out;
}

Difference compareChannels(const std::vector<std::vector<float>>& ours, const std::vector<std::vector<float>>& theirs) {
  Difference result;
  result.sameShape = ours.size() == theirs.size() && !ours.empty() && ours[0].size() == theirs[0].size();
  double error = 0.0;
  double power = 0.0;
  for (size_t c = 0; c < std::min(ours.size(), theirs.size()); ++c) {
    const size_t n = std::min(ours[c].size(), theirs[c].size());
    for (size_t i = 0; i < n; ++i) {
      const double d = static_cast<double>(ours[c][i]) - theirs[c][i];
      result.largest = std::max(result.largest, std::fabs(d));
      error += d * d;
      power += static_cast<double>(theirs[c][i]) * theirs[c][i];
    }
  }
  // Both sums cover the same samples, so their counts cancel out; silence in `theirs` gives 0
  // rather than a division by zero.
  result.rmsRatio = power > 0.0 ? std::sqrt(error / power) : 0.0;
  return result;
}

Difference compareChannels(const std::vector<std::vector<float>>& ours, const engine::Audio& theirs) {
  std::vector<std::vector<float>> narrowed;
  // Narrowing to float first keeps double-to-float rounding out of the measured difference.
  for (const auto& channel : theirs.channels) narrowed.emplace_back(channel.begin(), channel.end());
  return compareChannels(ours, narrowed);
}

}  // namespace zent::test
