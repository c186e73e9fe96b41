// The "record" and "capture" commands of a live session, parsed into the
// records the take recorder keeps for a take and writes into its journal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/json/json.h"

namespace zent::engine::live {

struct PrintParam {
  std::string name;
  double value = 0.0;
};

struct RecordFile {
  std::string id;
  std::string name;  // the file's name without ".wav"
  std::string trackId;
  std::string trackName;
  std::string description;
  std::string role = "take";  // "take" or "clean"
  std::string printed;        // for "clean": the id of its printed take
  std::string print;          // compact JSON of the command's "print", or empty
  int64_t date = 0;           // ms since the epoch; the command's startedAt by default
  int32_t channels = 1;
  int32_t bits = 0;  // 0: the command's
  int32_t input = 0;
  double gain = 1.0;
  std::vector<PrintParam> printParams;  // the input stage's settings; empty: none
};

struct RecordCommand {
  std::string project;  // absolute path of the project folder
  std::string session;
  int64_t startedAt = 0;
  int32_t bits = 32;
  double latency;  // seconds; NaN when not given
  double correction = 0.0;
  double windowFrom = 0.0;
  double windowTo;  // +infinity when not given
  bool loop = false;
  double at;  // timeline seconds of the take's start; NaN when not given
  std::vector<RecordFile> files;
  RecordCommand();
};

// Parses a whole command line (its other members, such as "cmd", are
// ignored); false with one sentence.
bool parseRecordCommand(const std::string& text, RecordCommand& out, std::string& error);

// The compact JSON text of a parsed value (no white space).
std::string jsonValueText(const JsonValue& value);

}  // namespace zent::engine::live
