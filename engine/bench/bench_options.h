// The options of the bench family (block times, --dawbench, --hosts), read
// from one table each by one loop, so that all three refuse in one voice:
// "unknown option <word>", and "<option> takes <what>" for an option given
// last without its value or with a value it cannot read. Numbers out of
// range are held to it (the row's reader decides).
#pragma once

#include <cstddef>
#include <string>

#include "engine/foundations/command_line/command_line.h"

namespace zent::engine {

template <typename Options>
struct BenchOption {
  const char* name;
  const char* what;  // the value, as "<name> takes <what>" says; null for a flag
  // Stores the value (a flag's is empty); false when it cannot be read.
  bool (*apply)(const std::string& value, Options& o);
};

// Reads argv[2] on; a word equal to `mode` (the form's own flag) is passed
// over. False with the refusal in error; `unknownTail` follows an unknown
// option's sentence.
template <typename Options, size_t N>
bool readBenchOptions(int argc, char** argv, const BenchOption<Options> (&rows)[N], const char* mode, Options& o,
                      std::string& error, const char* unknownTail = "") {
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (mode != nullptr && word == mode) continue;
    const BenchOption<Options>* row = nullptr;
    for (const BenchOption<Options>& candidate : rows)
      if (word == candidate.name) row = &candidate;
    if (row == nullptr) return (error = unknownOption(word) + unknownTail, false);
    std::string value;
    if (row->what != nullptr && !optionValue(argc, argv, i, row->what, value, error)) return false;
    if (!row->apply(value, o)) return (error = takesSentence(word, row->what ? row->what : ""), false);
  }
  return true;
}

}  // namespace zent::engine
