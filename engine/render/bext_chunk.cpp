/*
 * Serialises broadcast metadata into one "bext" chunk. buildBextChunk fills in a missing date,
 * time and reference from the encode time, composes the coding history line, and then appends the
 * fields in their fixed order. Readers find fields by offset, so appendBextText has to emit exact
 * widths.
 */
#include "engine/render/bext_chunk.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "engine/foundations/audio/wav_writer.h"
#include "engine/render/wav_delivery.h"

namespace zent::engine {
namespace {

// Rounds to the nearest hundredth, halves away from zero: -14.256 becomes -1426, stored as 0xFA6E.
// Limiting before the cast keeps the conversion in int16 range, and the upper limit of 32766 keeps
// real figures apart from the 0x7FFF marker.
uint16_t loudnessField(double x) {
  if (!std::isfinite(x)) return 0x7FFF;
  const double scaled = x * 100.0;
  const double rounded = std::trunc(scaled + std::copysign(0.49999999999999994, scaled));
  const double limited = rounded < -32768.0 ? -32768.0 : (rounded > 32766.0 ? 32766.0 : rounded);
  return static_cast<uint16_t>(static_cast<int16_t>(limited));
}

// The do-while makes zero give "0"; negative values are treated as zero. 1295 gives "ZZ".
std::string base36(int64_t value) {
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  uint64_t v = value < 0 ? 0 : static_cast<uint64_t>(value);
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  return out;
}

}  // namespace

// The width counts bytes written, so dropped continuation bytes take no room. Text that fills the
// field has no terminating zero.
void appendBextText(std::vector<uint8_t>& out, const std::string& text, size_t width, bool keepLineEnds) {
  size_t written = 0;
  for (unsigned char c : text) {
    if (written >= width) break;
    if (c >= 0x80 && c <= 0xBF) continue;
    const bool plain = (c >= 32 && c <= 126) || (keepLineEnds && (c == 13 || c == 10));
    out.push_back(plain ? c : '?');
    ++written;
  }
  out.insert(out.end(), width - written, 0);
}

std::vector<uint8_t> buildBextChunk(const BroadcastTags& broadcast, const LoudnessReport& after, int32_t rate,
                                    int32_t bits, int32_t channels, const std::string& encoderText,
                                    int64_t encodeTime) {
  std::string date = broadcast.date, time = broadcast.time;
  // Date and time are replaced independently, both from one local-time conversion. If that
  // conversion fails, the missing fields stay empty and are written as zeros.
  if (date.empty() || time.empty()) {
    const std::time_t t = static_cast<std::time_t>(encodeTime);
    std::tm local{};
    if (localtime_r(&t, &local)) {
      char text[32];
      if (date.empty()) {
        std::snprintf(text, sizeof text, "%d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
        date = text;
      }
      if (time.empty()) {
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
        time = text;
      }
    }
  }
  const std::string reference =
      broadcast.originatorReference.empty() ? "CVR" + base36(encodeTime) : broadcast.originatorReference;
  const std::string mode =
      channels == 1 ? "mono" : (channels == 2 ? "stereo" : std::to_string(channels) + "ch");
  const std::string history = "A=PCM,F=" + std::to_string(rate) + ",W=" + std::to_string(bits) + ",M=" + mode +
                              ",T=" + encoderText + "\r\n";
  // The fixed fields take 602 bytes: 256 + 32 + 32 + 10 + 8 + 8 + 2 + 64 + 10 + 180. The pad byte
  // is not counted in this size.
  const uint32_t size = static_cast<uint32_t>(602 + history.size());

  std::vector<uint8_t> chunk;
  chunk.reserve(8 + size + 1);
  appendFourCC(chunk, "bext");
  appendLe32(chunk, size);
  appendBextText(chunk, broadcast.description, 256, false);
  appendBextText(chunk, broadcast.originator, 32, false);
  appendBextText(chunk, reference, 32, false);
  appendBextText(chunk, date, 10, false);
  appendBextText(chunk, time, 8, false);
  appendLe32(chunk, static_cast<uint32_t>(broadcast.timeReference));
  appendLe32(chunk, static_cast<uint32_t>(broadcast.timeReference >> 32));
  appendLe16(chunk, 2);
  chunk.insert(chunk.end(), 64, 0);
  // The fields carry no labels, so this order is what tells the five figures apart.
  for (double figure : {after.integrated, after.range, after.truePeak, after.momentaryMax, after.shortTermMax})
    appendLe16(chunk, loudnessField(figure));
  chunk.insert(chunk.end(), 180, 0);
  appendBextText(chunk, history, history.size(), true);
  if (size & 1u) chunk.push_back(0);
  return chunk;
}

}  // namespace zent::engine
