/*
 * Turns a take's settings and float samples into the bytes of a Broadcast Wave file.
 * buildTakeHeader fills a zeroed buffer at fixed offsets through the little-endian put helpers,
 * with text folded by putFixedAscii and a reference made by base36Text; appendPcm supplies the
 * samples that follow it, 24-bit ones by way of pcm24Value. The header depends on the total of
 * sample bytes, so it has to be built again when that total changes. isValidUtf8 stands apart:
 * none of the others call it.
 */
#include "engine/live/devices/take_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zent::engine::live {

namespace {

// The put helpers write the least significant byte first whatever the host's order, and check no
// bounds: the buffer must already reach past the field.
void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void putTag(std::vector<uint8_t>& b, size_t at, const char* tag) { std::memcpy(b.data() + at, tag, 4); }

// Date "Y-MM-DD" (cut to its 10 bytes) and time "HH:MM:SS" in local time.
void putDateAndTime(std::vector<uint8_t>& b, int64_t dateMs) {
  // Division truncates toward zero, so -1 ms gives 0 with remainder -1 and is moved to second -1,
  // the last one before the epoch.
  int64_t seconds = dateMs / 1000;
  if (dateMs % 1000 < 0) seconds -= 1;  // toward minus infinity
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  // On failure both fields keep the zero bytes the buffer was built with.
  if (!localtime_r(&t, &local)) return;
  char date[48];
  const int dateLength = std::snprintf(date, sizeof date, "%lld-%02d-%02d", static_cast<long long>(local.tm_year) + 1900,
                                       local.tm_mon + 1, local.tm_mday);
  // A five-digit year makes 11 characters and loses its last one, so the date cannot run into the
  // time at 386.
  std::memcpy(b.data() + 376, date, std::min<size_t>(static_cast<size_t>(std::max(dateLength, 0)), 10));
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  std::memcpy(b.data() + 386, clock, 8);
}

}  // namespace

std::string base36Text(int64_t value) {
  if (value < 1) return "0";
  std::string digits;
  uint64_t v = static_cast<uint64_t>(value);
  // Digits come out lowest first, so each goes in front: 36 yields 0, then 1, and reads "10".
  while (v > 0) {
    const int d = static_cast<int>(v % 36);
    digits.insert(digits.begin(), static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10));
    v /= 36;
  }
  return digits;
}

std::vector<uint8_t> buildTakeHeader(int channels, int rate, int bits, uint64_t dataBytes, const TakeHeaderInfo& info,
                                     int64_t timeReference) {
  const bool isFloat = bits == 32;
  const size_t headerBytes = static_cast<size_t>(takeHeaderBytes(bits));
  std::vector<uint8_t> b(headerBytes, 0);
  const uint32_t blockAlign = static_cast<uint32_t>(bits / 8 * channels);
  // The RIFF size leaves out the 8 bytes of its own tag and size field. For a 24-bit take it is
  // dataBytes + 682, so RF64 starts at 4294966614 data bytes.
  const uint64_t riffSize = headerBytes + dataBytes - 8;
  const uint64_t frames = blockAlign ? dataBytes / blockAlign : 0;
  const bool large = riffSize > 0xFFFFFFFFull;
  putTag(b, 0, large ? "RF64" : "RIFF");
  put32(b, 4, large ? 0xFFFFFFFFu : static_cast<uint32_t>(riffSize));
  putTag(b, 8, "WAVE");
  // JUNK reserves the 28 bytes that ds64 needs, so both forms share one layout and crossing the
  // limit moves no sample data.
  putTag(b, 12, large ? "ds64" : "JUNK");
  put32(b, 16, 28);
  if (large) {
    put64(b, 20, riffSize);
    put64(b, 28, dataBytes);
    put64(b, 36, frames);
  }
  putTag(b, 48, "bext");
  // 602 bytes from offset 56 end at 658, where the fmt chunk starts; bytes of the chunk not
  // written below stay zero.
  put32(b, 52, 602);
  putFixedAscii(b, 56, info.description, 256);
  putFixedAscii(b, 312, info.originator, 32);
  putFixedAscii(b, 344, "CVR" + base36Text(info.dateMs), 32);
  putDateAndTime(b, info.dateMs);
  put64(b, 394, static_cast<uint64_t>(timeReference < 1 ? 0 : timeReference));
  put16(b, 402, 1);
  putTag(b, 658, "fmt ");
  // 18 takes in a two-byte extension size at 682, left zero, so the next chunk starts at 684
  // instead of 682.
  put32(b, 662, isFloat ? 18 : 16);
  put16(b, 666, isFloat ? 3 : 1);
  put16(b, 668, static_cast<uint32_t>(channels));
  put32(b, 670, static_cast<uint32_t>(rate));
  put32(b, 674, static_cast<uint32_t>(rate) * blockAlign);
  put16(b, 678, blockAlign);
  put16(b, 680, static_cast<uint32_t>(bits));
  const uint32_t dataSize = large ? 0xFFFFFFFFu : static_cast<uint32_t>(dataBytes);
  if (isFloat) {
    putTag(b, 684, "fact");
    put32(b, 688, 4);
    put32(b, 692, large ? 0xFFFFFFFFu : static_cast<uint32_t>(frames));
    putTag(b, 696, "data");
    put32(b, 700, dataSize);
  } else {
    putTag(b, 682, "data");
    put32(b, 686, dataSize);
  }
  return b;
}

int32_t pcm24Value(double x) {
  if (std::isnan(x)) return 0;
  // 1.0 scales to 8388608, one above the largest 24-bit value, and is clamped to 8388607, while
  // -1.0 fits exactly. Clamping before the cast also keeps infinities out of the integer
  // conversion.
  const double v = std::floor(x * 8388608.0 + 0.5);
  if (v < -8388608.0) return -8388608;
  if (v > 8388607.0) return 8388607;
  return static_cast<int32_t>(v);
}

void appendPcm(const float* const* channels, int channelCount, int frames, int bits, std::vector<uint8_t>& out) {
  if (frames <= 0 || channelCount <= 0) return;
  const size_t width = static_cast<size_t>(bits / 8);
  size_t at = out.size();
  out.resize(at + static_cast<size_t>(frames) * static_cast<size_t>(channelCount) * width);
  uint8_t* p = out.data() + at;
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < channelCount; ++c) {
      const float x = channels[c][i];
      if (bits == 32) {
        // Floats are copied unclamped, NaN and values beyond 1.0 included.
        std::memcpy(p, &x, 4);
      } else {
        const uint32_t v = static_cast<uint32_t>(pcm24Value(x));
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
      }
      p += width;
    }
  }
}

void putFixedAscii(std::vector<uint8_t>& buffer, size_t offset, const std::string& text, size_t width) {
  size_t written = 0;
  size_t i = 0;
  const auto put = [&](uint8_t byte) {
    if (written < width && offset + written < buffer.size()) buffer[offset + written] = byte;
    ++written;
  };
  while (i < text.size() && written < width) {
    const uint8_t lead = static_cast<uint8_t>(text[i]);
    // Bytes 0x80 to 0xBF met here are continuation bytes without a lead; each becomes its own "?".
    if (lead < 0xC0) {
      put(lead >= 32 && lead <= 126 ? lead : '?');
      ++i;
      continue;
    }
    const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    uint32_t code = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    // A sequence cut off by the end of the text is decoded from the bytes it has; i then passes
    // the end and the loop stops.
    for (int k = 1; k < length && i + k < text.size(); ++k) code = code << 6 | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    i += static_cast<size_t>(length);
    if (code >= 0x10000) {
      put('?');
      if (written < width) put('?');
    } else {
      put(code >= 32 && code <= 126 ? static_cast<uint8_t>(code) : '?');
    }
  }
}

bool isValidUtf8(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const uint8_t lead = static_cast<uint8_t>(text[i]);
    int length = 0;
    uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + static_cast<size_t>(length) > n) return false;
    for (int k = 1; k < length; ++k) {
      const uint8_t next = static_cast<uint8_t>(text[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
      code = code << 6 | (next & 0x3F);
    }
    // Only the shortest form passes: C0 80 has a valid shape but decodes to 0, below 0x80, and is
    // refused.
    if ((length == 2 && code < 0x80) || (length == 3 && code < 0x800)) return false;
    if (length == 4 && (code < 0x10000 || code > 0x10FFFF)) return false;
    if (code >= 0xD800 && code <= 0xDFFF) return false;
    i += static_cast<size_t>(length);
  }
  return true;
}

}  // namespace zent::engine::live
