// Fuzz target: the streaming reader over a file holding the input, read in
// odd pieces as floats and doubles and compared with the whole-file read.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/audio/audio_file_reader.h"
#include "shared/audio/audio_read.h"
#include "tests/support/fuzz_scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zent::engine;
  const std::string& path = zent::test::fuzzScratchFile(data, size);
  static AudioFileReader reader;  // reused across inputs, as a loader would
  std::string error;
  if (!reader.open(path, error)) return 0;
  Audio whole;
  // Whatever the streaming reader opens, the whole-file read must accept too. The reverse is not
  // checked: an input the reader refuses ends the run above.
  if (!readAudioFile(path, whole, error)) __builtin_trap();
  const int32_t channels = reader.channels();
  const uint64_t frames = reader.frames();
  if (whole.channels.size() != static_cast<size_t>(channels) || whole.frames() != frames) __builtin_trap();

  std::vector<std::vector<double>> d(channels, std::vector<double>(frames));
  std::vector<std::vector<float>> f(channels, std::vector<float>(frames));
  std::vector<double*> dp(channels);
  std::vector<float*> fp(channels);
  // Pieces of 1 to 13 frames, fixed by the input so that a crash repeats: 44 bytes give 44 % 13 +
  // 1 = 6.
  const uint64_t piece = size % 13 + 1;
  for (uint64_t at = 0; at < frames; at += piece) {
    // The last piece is shortened: 10 frames in pieces of 6 are read as 6 and 4.
    const uint64_t n = frames - at < piece ? frames - at : piece;
    for (int32_t c = 0; c < channels; ++c) {
      dp[c] = d[c].data() + at;
      fp[c] = f[c].data() + at;
    }
    if (!reader.readDouble(at, n, dp.data(), channels, error)) __builtin_trap();
    if (!reader.readFloat(at, n, fp.data(), channels, error)) __builtin_trap();
  }
  for (int32_t c = 0; c < channels; ++c) {
    for (uint64_t i = 0; i < frames; ++i) {
      const double w = whole.channels[c][i];
      // NaN differs even from itself, so it is matched by kind; other values must be equal
      // exactly.
      if (std::isnan(w) ? !std::isnan(d[c][i]) : d[c][i] != w) __builtin_trap();
      // The float path must give the double narrowed once, with no other rounding.
      const float single = static_cast<float>(w);
      if (std::isnan(single) ? !std::isnan(f[c][i]) : f[c][i] != single) __builtin_trap();
    }
  }
  // Both calls below must be refused before a pointer is used: one frame past the end, then a
  // wrong channel count, which counts even for zero frames.
  double* none[1] = {nullptr};
  if (reader.readDouble(frames, 1, none, channels, error)) __builtin_trap();
  if (reader.readDouble(0, 0, none, channels + 1, error)) __builtin_trap();
  return 0;
}
