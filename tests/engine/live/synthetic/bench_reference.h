// Runs bench_reference.py (the Python reference of the benchmark sessions)
// and reads its lines of numbers back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace zent::test {

// Passes the arguments to the reference script and turns each non-empty line it prints into a row
// of doubles, so a caller picks its data by row index.
inline std::vector<std::vector<double>> benchReference(const std::vector<std::string>& args) {
  const std::string script = sourceDir() + "/tests/engine/live/synthetic/bench_reference.py";
  std::vector<std::string> all{script};
  all.insert(all.end(), args.begin(), args.end());
  const ProgramResult result = runProgram("/usr/bin/python3", all);
  // A failed run is recorded here but does not stop the function, which still returns whatever
  // rows were printed. Callers therefore check the row count before they index.
  EXPECT_EQ(result.exitStatus, 0) << result.errors;
  std::vector<std::vector<double>> lines;
  for (const std::string& line : result.lines) {
    if (line.empty()) continue;
    std::istringstream words(line);
    std::vector<double> values;
    for (std::string word; words >> word;) values.push_back(std::strtod(word.c_str(), nullptr));
    lines.push_back(std::move(values));
  }
  return lines;
}

}  // namespace zent::test
