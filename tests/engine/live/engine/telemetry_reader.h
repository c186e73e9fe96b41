// Runs the outside reader (telemetry_reader.py: mmap + struct from the file
// layouts) over a telemetry or trace file and parses its one JSON line.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "shared/json/json.h"
#include "tests/shared/audio/audio_test_files.h"
#include "tests/support/run_program.h"

namespace zent::engine::live::test {

inline JsonValue readWithPython(const std::string& kind, const std::string& path) {
  JsonValue value;
  const std::string python = zent::test::toolPath("python3");
  EXPECT_FALSE(python.empty()) << "the outside reader needs /usr/bin/python3";
  if (python.empty()) return value;
  const zent::test::ProgramResult r = zent::test::runProgram(
      python, {zent::test::sourceDir() + "/tests/engine/live/engine/telemetry_reader.py", kind, path});
  EXPECT_EQ(r.exitStatus, 0) << r.errors;
  EXPECT_EQ(r.lines.size(), 1u);
  if (r.lines.empty()) return value;
  std::string error;
  EXPECT_TRUE(parseJson(r.lines[0].data(), r.lines[0].size(), value, error)) << error;
  return value;
}

// The member at a path of names, or a null value.
inline const JsonValue& at(const JsonValue& v, std::initializer_list<const char*> names) {
  static const JsonValue none;
  const JsonValue* p = &v;
  for (const char* name : names) {
    p = jsonMember(*p, name, std::char_traits<char>::length(name));
    if (p == nullptr) return none;
  }
  return *p;
}

inline double number(const JsonValue& v, std::initializer_list<const char*> names) { return at(v, names).number; }

}  // namespace zent::engine::live::test
