// The thread count is read by job threads while a test changes its override.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/jobs/jobs.h"

namespace zent::engine::jobs {
namespace {

TEST(JobThreadsTsan, ReadersSeeAWholeValue) {
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([] {
      for (int i = 0; i < 20000; ++i) {
        const int32_t n = jobThreadCount();
        ASSERT_GE(n, 1);
        ASSERT_LE(n, 1024);
      }
    });
  }
  for (int i = 0; i < 20000; ++i) setJobThreadOverride(i % 9);
  for (std::thread& reader : readers) reader.join();
  setJobThreadOverride(0);
}

}  // namespace
}  // namespace zent::engine::jobs
