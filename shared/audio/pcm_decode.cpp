// Sample conversion from file bytes to full-scale doubles (or floats rounded
// once from those doubles).
#include <array>
#include <bit>
#include <cstring>

#include "shared/audio/audio_read.h"

namespace zent::engine {

namespace {

// ITU-T G.711 expansions to 16-bit linear values.
int alawToLinear(uint8_t code) {
  const int a = code ^ 0x55;
  int magnitude = (a & 0x0F) << 4;
  const int segment = (a & 0x70) >> 4;
  if (segment == 0) {
    magnitude += 8;
  } else {
    magnitude = (magnitude + 0x108) << (segment - 1);
  }
  return (a & 0x80) ? magnitude : -magnitude;
}

int mulawToLinear(uint8_t code) {
  const int u = static_cast<uint8_t>(~code);
  const int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
  return (u & 0x80) ? 0x84 - t : t - 0x84;
}

template <int (*expand)(uint8_t)>
std::array<double, 256> companderTable() {
  std::array<double, 256> table{};
  for (int code = 0; code < 256; ++code) table[code] = expand(static_cast<uint8_t>(code)) / 32768.0;
  return table;
}

const std::array<double, 256> kAlaw = companderTable<alawToLinear>();
const std::array<double, 256> kMulaw = companderTable<mulawToLinear>();

// Samples of one channel converted together by convertLittle.
constexpr int kBlock = 64;

// Bytes of one sample, most significant first, whatever the file's order.
template <int N, bool Big>
uint64_t loadBits(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < N; ++i) v = v << 8 | p[Big ? i : N - 1 - i];
  return v;
}

template <int N, bool Big>
double signedSample(const uint8_t* p) {
  constexpr int shift = 64 - 8 * N;
  const int64_t v = static_cast<int64_t>(loadBits<N, Big>(p) << shift) >> shift;
  return static_cast<double>(v) / static_cast<double>(uint64_t{1} << (8 * N - 1));
}

double unsignedByte(const uint8_t* p) { return (p[0] - 128) / 128.0; }

template <bool Big>
double floatSample(const uint8_t* p) {
  return static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(loadBits<4, Big>(p))));
}

template <bool Big>
double doubleSample(const uint8_t* p) {
  return std::bit_cast<double>(loadBits<8, Big>(p));
}

double alawSample(const uint8_t* p) { return kAlaw[p[0]]; }
double mulawSample(const uint8_t* p) { return kMulaw[p[0]]; }

template <double (*sample)(const uint8_t*), int N, typename T>
void convert(const uint8_t* bytes, uint64_t frames, uint64_t channels, T* const* out, uint64_t outChannels) {
  const uint64_t used = outChannels < channels ? outChannels : channels;
  const uint64_t stride = channels * N;
  for (uint64_t c = 0; c < used; ++c) {
    const uint8_t* p = bytes + c * N;
    T* dst = out[c];
    for (uint64_t i = 0; i < frames; ++i, p += stride) dst[i] = static_cast<T>(sample(p));
  }
}

// Integers to T at signedSample's scale, a block at a time, in a loop shape
// GCC vectorises. The scale is a power of two, so each product is exact where
// the value is (up to 24 bits) and otherwise rounds once, as signedSample's
// double rounded to float does: the same bits either way.
template <int N, typename T>
void scaleBlock(const int32_t* values, T* dst) {
  constexpr T scale = static_cast<T>(1.0 / static_cast<double>(uint64_t{1} << (8 * N - 1)));
  for (int i = 0; i < kBlock; ++i) dst[i] = static_cast<T>(values[i]) * scale;
}

// Little-endian integers of N bytes read as one word each, then scaled a block
// at a time. Three-byte samples load four bytes, so the last frame, whose
// fourth byte may lie past the buffer, goes through signedSample.
template <int N, typename T>
void convertLittle(const uint8_t* bytes, uint64_t frames, uint64_t channels, T* const* out, uint64_t outChannels) {
  constexpr int shift = 32 - 8 * N;
  const uint64_t used = outChannels < channels ? outChannels : channels;
  const uint64_t stride = channels * N;
  const uint64_t whole = N == 3 && frames > 0 ? frames - 1 : frames;
  const uint64_t blocks = whole / kBlock * kBlock;
  alignas(32) int32_t values[kBlock];
  for (uint64_t c = 0; c < used; ++c) {
    const uint8_t* p = bytes + c * N;
    T* dst = out[c];
    uint64_t i = 0;
    for (; i < blocks; i += kBlock) {
      for (int k = 0; k < kBlock; ++k, p += stride) {
        uint32_t word = 0;
        std::memcpy(&word, p, N == 3 ? 4 : N);
        values[k] = static_cast<int32_t>(word << shift) >> shift;
      }
      scaleBlock<N>(values, dst + i);
    }
    for (; i < frames; ++i, p += stride) dst[i] = static_cast<T>(signedSample<N, false>(p));
  }
}

// Whether convertLittle's word loads read the file's byte order.
constexpr bool kLittleHost = std::endian::native == std::endian::little;

template <typename T>
using Converter = void (*)(const uint8_t*, uint64_t, uint64_t, T* const*, uint64_t);

template <typename T, bool Big>
Converter<T> pickOrdered(const AudioFileHeader& h) {
  if (h.kind == 0) {
    switch (h.bytesPerSample) {
      case 1: return h.unsignedBytes ? convert<unsignedByte, 1, T> : convert<signedSample<1, Big>, 1, T>;
      case 2: return Big || !kLittleHost ? convert<signedSample<2, Big>, 2, T> : convertLittle<2, T>;
      case 3: return Big || !kLittleHost ? convert<signedSample<3, Big>, 3, T> : convertLittle<3, T>;
      case 4: return Big || !kLittleHost ? convert<signedSample<4, Big>, 4, T> : convertLittle<4, T>;
      default: return nullptr;
    }
  }
  if (h.kind == 1) {
    if (h.bytesPerSample == 4) return convert<floatSample<Big>, 4, T>;
    if (h.bytesPerSample == 8) return convert<doubleSample<Big>, 8, T>;
    return nullptr;
  }
  if (h.bytesPerSample != 1) return nullptr;
  if (h.kind == 2) return convert<alawSample, 1, T>;
  if (h.kind == 3) return convert<mulawSample, 1, T>;
  return nullptr;
}

template <typename T>
void decode(const AudioFileHeader& h, const uint8_t* bytes, uint64_t frames, T* const* out, uint64_t outChannels) {
  if (h.channels <= 0) return;
  const Converter<T> run = h.bigEndian ? pickOrdered<T, true>(h) : pickOrdered<T, false>(h);
  if (run) run(bytes, frames, static_cast<uint64_t>(h.channels), out, outChannels);
}

}  // namespace

void decodePcmToDouble(const AudioFileHeader& header, const uint8_t* bytes, uint64_t frames, double* const* out,
                       uint64_t outChannels) {
  decode(header, bytes, frames, out, outChannels);
}

void decodePcmToFloat(const AudioFileHeader& header, const uint8_t* bytes, uint64_t frames, float* const* out,
                      uint64_t outChannels) {
  decode(header, bytes, frames, out, outChannels);
}

}  // namespace zent::engine
