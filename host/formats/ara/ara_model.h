// The clips of one track as the engine describes them in ARA_MODEL: the
// sources (audio files), the regions (clips on the song's timeline), the
// tempo map and the bar signatures. A plain value, compared member by member
// with the one of the previous edit cycle.
//
// parse reads the whole JSON text. `out` is emptied first; on failure it
// returns false with one of these texts (the caller discards `out`):
//   the JSON reader's own message
//   ARA_MODEL is a JSON object
//   ARA_MODEL needs {sources: [...], regions: [...]}
//   ARA_MODEL names too many sources or regions          (over 100,000 of either)
//   each source needs {id, path}
//   two sources have the id <id>
//   each region needs {id, source, start, duration, at}
//   region <id> names no source of the model (<source>)
//   region <id> needs start >= 0 and duration > 0
//   two regions have the id <id>
//   each tempo point needs {time, beat}
//   tempo points must rise in both time and beat
//   each signature needs {beat, numerator, denominator}
// Fewer than two tempo points become {0 s, beat 0}, {0.5 s, beat 1}; no
// signature becomes 4/4 at beat 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zent::host::ara {

struct ModelSource {
  std::string id;
  std::string path;
  std::string name;
  bool operator==(const ModelSource&) const = default;
};

struct ModelRegion {
  std::string id;
  std::string source;
  double start = 0.0;     // seconds into the source
  double duration = 0.0;  // seconds
  double at = 0.0;        // seconds on the song's timeline
  std::string name;
  bool operator==(const ModelRegion&) const = default;
};

struct TempoPoint {
  double time = 0.0;  // seconds
  double beat = 0.0;  // quarter notes
  bool operator==(const TempoPoint&) const = default;
};

struct SignaturePoint {
  double beat = 0.0;
  int32_t numerator = 4;
  int32_t denominator = 4;
  bool operator==(const SignaturePoint&) const = default;
};

struct Model {
  std::string name;
  std::vector<ModelSource> sources;
  std::vector<ModelRegion> regions;
  std::vector<TempoPoint> tempo;
  std::vector<SignaturePoint> signatures;

  static constexpr size_t kMostElements = 100000;
  static bool parse(const uint8_t* data, size_t size, Model& out, std::string& error);
};

}  // namespace zent::host::ara
