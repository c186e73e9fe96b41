/*
 * Converts samples between float and the layouts devices use, and answers name and size queries
 * from one table. Both directions scale by a power of two, so full scale is 2^(bits - 1). Integer
 * output passes through quantise, which does the rounding and clamping; float32 is copied bit for
 * bit, so values beyond 1 and NaN survive.
 */
#include <cmath>
#include <cstring>
#include <iterator>

#include "engine/live/devices/device_rules.h"

namespace zent::engine::live {

namespace {

struct FormatRow {
  const char* name;
  int bits;
  int bytes;
};

// The format number is the index, so the rows must stay in the order of the format constants.
constexpr FormatRow kFormats[] = {
    {"float32", 32, 4}, {"int32", 32, 4}, {"int24 in 32 (high)", 24, 4},
    {"int24 in 32 (low)", 24, 4}, {"int24", 24, 3}, {"int16", 16, 2},
};
constexpr FormatRow kUnknownFormat = {"?", 24, 4};

// Negative numbers and those past the table get the "?" row, so callers always receive a valid
// reference.
const FormatRow& formatRow(int format) {
  if (format >= 0 && format < static_cast<int>(std::size(kFormats))) return kFormats[format];
  return kUnknownFormat;
}

// x * 2^(bits - 1) rounded in the current mode (ties to even), NaN as 0,
// clamped to the signed range of `bits` bits.
int32_t quantise(float x, int bits) {
  const double scaled = std::nearbyint(static_cast<double>(x) * std::ldexp(1.0, bits - 1));
  if (std::isnan(scaled)) return 0;
  const double top = std::ldexp(1.0, bits - 1);
  // Positive full scale has no exact integer: at 16 bits 1.0 scales to 32768 and becomes 32767,
  // while -1.0 reaches -32768.
  if (scaled >= top) return static_cast<int32_t>(top - 1.0);
  if (scaled <= -top) return static_cast<int32_t>(-top);
  return static_cast<int32_t>(scaled);
}

int32_t readWord(const unsigned char* p) {
  int32_t v;
  // memcpy allows a sample at any address, aligned or not.
  std::memcpy(&v, p, 4);
  return v;
}

void writeWord(unsigned char* p, int32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

const char* sampleFormatName(int format) { return formatRow(format).name; }
int sampleFormatBits(int format) { return formatRow(format).bits; }
int sampleFormatBytes(int format) { return formatRow(format).bytes; }

const std::vector<int>& probeFormats() {
  // The order is the order of preference, as firstAcceptedFormat takes the first hit. kInt24Low
  // can be converted but is not probed.
  static const std::vector<int> formats = {kFloat32, kInt32, kInt24High, kInt24, kInt16};
  return formats;
}

bool firstAcceptedFormat(const std::function<bool(int)>& accepts, int& format) {
  for (const int candidate : probeFormats()) {
    if (accepts(candidate)) {
      format = candidate;
      return true;
    }
  }
  // format keeps the caller's value when nothing is accepted.
  return false;
}

void convertFromFloat(int format, const float* source, void* destination, size_t count) {
  auto* out = static_cast<unsigned char*>(destination);
  for (size_t i = 0; i < count; ++i) {
    switch (format) {
      case kFloat32:
        std::memcpy(out + 4 * i, source + i, 4);
        break;
      case kInt32:
        writeWord(out + 4 * i, quantise(source[i], 32));
        break;
      case kInt24High:
        // Shifted as unsigned because the value may be negative; 0.5 becomes 0x400000, then
        // 0x40000000.
        writeWord(out + 4 * i, static_cast<int32_t>(static_cast<uint32_t>(quantise(source[i], 24)) << 8));
        break;
      case kInt24Low:
        writeWord(out + 4 * i, quantise(source[i], 24));
        break;
      case kInt24: {
        const uint32_t v = static_cast<uint32_t>(quantise(source[i], 24));
        // Lowest byte first: -1.0 is written as 00 00 80.
        out[3 * i] = static_cast<unsigned char>(v);
        out[3 * i + 1] = static_cast<unsigned char>(v >> 8);
        out[3 * i + 2] = static_cast<unsigned char>(v >> 16);
        break;
      }
      case kInt16: {
        const int16_t v = static_cast<int16_t>(quantise(source[i], 16));
        std::memcpy(out + 2 * i, &v, 2);
        break;
      }
      default:
        // An unknown format leaves the destination untouched.
        return;
    }
  }
}

void convertToFloat(int format, const void* source, float* destination, size_t count) {
  const auto* in = static_cast<const unsigned char*>(source);
  const double scale24 = std::ldexp(1.0, -23);
  for (size_t i = 0; i < count; ++i) {
    double v = 0.0;
    switch (format) {
      case kFloat32:
        std::memcpy(destination + i, in + 4 * i, 4);
        continue;
      case kInt32:
        v = readWord(in + 4 * i) * std::ldexp(1.0, -31);
        break;
      case kInt24High:
        v = (readWord(in + 4 * i) >> 8) * scale24;
        break;
      case kInt24Low:
        // Moving bit 23 up to the sign bit and back discards the top byte and extends the sign:
        // 0x00800000 gives -8388608, which is -1.0.
        v = (static_cast<int32_t>(static_cast<uint32_t>(readWord(in + 4 * i)) << 8) >> 8) * scale24;
        break;
      case kInt24: {
        const uint32_t u = in[3 * i] | (in[3 * i + 1] << 8) | (static_cast<uint32_t>(in[3 * i + 2]) << 16);
        v = (static_cast<int32_t>(u << 8) >> 8) * scale24;
        break;
      }
      case kInt16: {
        int16_t s;
        std::memcpy(&s, in + 2 * i, 2);
        v = s * std::ldexp(1.0, -15);
        break;
      }
      default:
        return;
    }
    // Float keeps 24 significant bits, so the largest int32 rounds to 1.0.
    destination[i] = static_cast<float>(v);
  }
}

}  // namespace zent::engine::live
