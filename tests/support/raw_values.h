// Writes a vector's values as raw native bytes, for reference scripts that
// read them back with numpy.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zent::test {

template <typename T>
void writeRawValues(const std::string& path, const std::vector<T>& values) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(values.data(), sizeof(T), values.size(), f);
  std::fclose(f);
}

}  // namespace zent::test
