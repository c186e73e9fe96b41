/*
 * Builds a complete WAV file as a byte string and writes it to the temporary folder. The samples
 * are encoded first, because the header holds their byte count. writeWav and quantised share
 * layoutOf and integerOf, so for integer PCM the expected value follows the same rounding and
 * clamping as the bytes.
 */
#include "tests/engine/mix/wav_files.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace zent::engine::test {

namespace {

struct Layout {
  int bits;
  bool isFloat;
  int tag = 0;  // WAVE format tag when not PCM or float
};

Layout layoutOf(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8: return {8, false};
    case SampleFormat::I16: return {16, false};
    case SampleFormat::I24: return {24, false};
    case SampleFormat::I32: return {32, false};
    case SampleFormat::F32: return {32, true};
    case SampleFormat::F64: return {64, true};
    case SampleFormat::ALaw: return {8, false, 6};
    case SampleFormat::MuLaw: return {8, false, 7};
  }
  return {16, false};
}

// Halves round away from zero. The clamp is needed because positive full scale has no code: at 16
// bits 1.0 gives 32768, held to 32767, while -1.0 gives -32768 exactly.
int64_t integerOf(int bits, double x) {
  const double scale = std::ldexp(1.0, bits - 1);
  return static_cast<int64_t>(std::clamp(std::round(x * scale), -scale, scale - 1));
}

// Lowest byte first, as RIFF needs on any host. Negative integers arrive in two's complement, so
// dropping the high bytes keeps the sign: -2 in three bytes is FE FF FF.
void put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

double quantised(SampleFormat format, double x) {
  const Layout layout = layoutOf(format);
  if (format == SampleFormat::F32) return static_cast<float>(x);
  if (layout.isFloat) return x;
  return static_cast<double>(integerOf(layout.bits, x)) / std::ldexp(1.0, layout.bits - 1);
}

std::string writeWav(const std::string& name, SampleFormat format, int32_t rate, int32_t channels,
                     const std::vector<double>& interleaved) {
  const Layout layout = layoutOf(format);
  const int bytes = layout.bits / 8;
  std::string data;
  for (double x : interleaved) {
    if (format == SampleFormat::F32) {
      const float f = static_cast<float>(x);
      uint32_t u;
      std::memcpy(&u, &f, 4);
      put(data, u, 4);
    } else if (format == SampleFormat::F64) {
      uint64_t u;
      std::memcpy(&u, &x, 8);
      put(data, u, 8);
    } else if (layout.tag != 0) {
      put(data, static_cast<uint64_t>(x), 1);
    } else if (format == SampleFormat::U8) {
      // 8-bit PCM is unsigned around 128: -1.0 becomes 0, silence 128 and 1.0 becomes 255.
      put(data, static_cast<uint64_t>(integerOf(8, x) + 128), 1);
    } else {
      put(data, static_cast<uint64_t>(integerOf(layout.bits, x)), bytes);
    }
  }
  std::string file = "RIFF";
  put(file, 4 + 24 + 8 + data.size(), 4);
  file += "WAVEfmt ";
  put(file, 16, 4);
  put(file, layout.tag != 0 ? layout.tag : (layout.isFloat ? 3 : 1), 2);
  put(file, static_cast<uint64_t>(channels), 2);
  put(file, static_cast<uint64_t>(rate), 4);
  put(file, static_cast<uint64_t>(rate) * channels * bytes, 4);
  put(file, static_cast<uint64_t>(channels * bytes), 2);
  put(file, static_cast<uint64_t>(layout.bits), 2);
  file += "data";
  put(file, data.size(), 4);
  file += data;
  // The process id keeps parallel test processes apart; repeating a name within one process
  // replaces the earlier file.
  const std::filesystem::path path = std::filesystem::temp_directory_path() / ("zent-mix-" + std::to_string(::getpid()) + "-" + name + ".wav");
  std::ofstream(path, std::ios::binary) << file;
  return path.string();
}

}  // namespace zent::engine::test
