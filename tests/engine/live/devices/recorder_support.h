// Helpers of the take recorder tests: a project folder, an event sink the
// tests can read from any thread, the counting signal and the reading of
// take files.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engine/live/devices/recorder.h"
#include "shared/json/json.h"

namespace zent::engine::live::test {

// Sample c of device frame n: exact at 24 and at 32 bits, never silent for
// long, different per channel.
inline double countingSample(int64_t frame, int channel) {
  const int64_t step = (frame * 2 + channel) % 8388608;
  return static_cast<double>(step - 4194304) / 8388608.0;
}

class EventLog {
 public:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    lines.clear();
  }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  // Lines whose "event" is the name, parsed.
  std::vector<JsonValue> named(const std::string& name) const {
    std::vector<JsonValue> found;
    for (const std::string& line : all()) {
      JsonValue v;
      std::string error;
      if (!parseJson(line.data(), line.size(), v, error)) continue;
      const JsonValue* event = jsonMember(v, "event");
      if (event && event->text == name) found.push_back(v);
    }
    return found;
  }
  std::string lastLine(const std::string& name) const {
    std::string last;
    for (const std::string& line : all()) {
      if (line.find("\"event\":\"" + name + "\"") != std::string::npos) last = line;
    }
    return last;
  }

 private:
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The samples of a take file as stated by its header: 24-bit values as
// integers, 32-bit values as the floats' integer multiples of 2^-23.
struct TakeSamples {
  int channels = 0;
  int bits = 0;
  uint64_t dataBytes = 0;  // as the header states it
  std::vector<int64_t> values;  // interleaved, value × 2^23
};

inline TakeSamples readTake(const std::string& path) {
  const std::string bytes = readWhole(path);
  TakeSamples t;
  if (bytes.size() < 690) return t;
  const auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  t.channels = static_cast<uint8_t>(bytes[668]);
  t.bits = static_cast<uint8_t>(bytes[680]);
  const size_t header = t.bits == 32 ? 704 : 690;
  t.dataBytes = u32(header - 4);
  if (std::memcmp(bytes.data(), "RF64", 4) == 0) std::memcpy(&t.dataBytes, bytes.data() + 28, 8);
  const size_t width = static_cast<size_t>(t.bits / 8);
  for (size_t at = header; at + width <= header + t.dataBytes && at + width <= bytes.size(); at += width) {
    if (t.bits == 32) {
      float f;
      std::memcpy(&f, bytes.data() + at, 4);
      t.values.push_back(static_cast<int64_t>(static_cast<double>(f) * 8388608.0));
    } else {
      int32_t v = static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8 |
                  static_cast<uint8_t>(bytes[at + 2]) << 16;
      if (v & 0x800000) v -= 0x1000000;
      t.values.push_back(v);
    }
  }
  return t;
}

// Index of the first frame (from 0) whose samples differ from the counting
// signal that started at device frame `first` on input `input`; -1 when
// every stated frame matches.
inline int64_t firstMismatch(const TakeSamples& t, int64_t first, int input) {
  const int64_t frames = static_cast<int64_t>(t.values.size()) / std::max(t.channels, 1);
  for (int64_t k = 0; k < frames; ++k) {
    for (int c = 0; c < t.channels; ++c) {
      const int64_t want = static_cast<int64_t>(countingSample(first + k, input + c) * 8388608.0);
      if (t.values[static_cast<size_t>(k * t.channels + c)] != want) return k;
    }
  }
  return -1;
}

inline RecordFile takeFile(const std::string& id, const std::string& name, int channels, int bits, int input) {
  RecordFile f;
  f.id = id;
  f.name = name;
  f.trackId = "track-" + name;
  f.trackName = "Track " + name;
  f.description = "take of " + name;
  f.channels = channels;
  f.bits = bits;
  f.input = input;
  f.date = 1797415509000;
  return f;
}

}  // namespace zent::engine::live::test
