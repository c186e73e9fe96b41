// numpy's spectrum readings (spectrum.py beside this file) of float samples:
// one value per request ("peak LO HI" gives Hz, "band LO HI" an energy).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/run_program.h"

namespace zent::test {

inline std::vector<double> spectrumReadings(const std::vector<float>& samples, double rate,
                                            const std::vector<std::string>& requests) {
  const std::string path = testing::TempDir() + "tune_spectrum_" + std::to_string(getpid()) + ".f32";
  {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  }
  std::vector<std::string> args = {sourceDir() + "/tests/engine/tune/offline/spectrum.py", path, std::to_string(rate)};
  args.insert(args.end(), requests.begin(), requests.end());
  const ProgramResult result = runProgram("/usr/bin/python3", args);
  std::remove(path.c_str());
  EXPECT_EQ(result.exitStatus, 0) << result.errors;
  std::vector<double> values;
  std::istringstream lines(result.output);
  std::string kind;
  double value = 0;
  while (lines >> kind >> value) values.push_back(value);
  EXPECT_EQ(values.size(), requests.size() / 3);
  values.resize(requests.size() / 3, NAN);
  return values;
}

}  // namespace zent::test
