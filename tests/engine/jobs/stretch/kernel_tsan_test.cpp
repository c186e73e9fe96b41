// First reads of the interpolation kernel from several threads at once: one
// table is built and every thread reads the same values.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/jobs/stretch/interpolated_read.h"

namespace zent::engine::jobs {
namespace {

TEST(InterpolationKernelThreads, ConcurrentFirstUseBuildsOneTable) {
  std::vector<float> values(256);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 7) * 0.1f;
  constexpr int kThreads = 4;
  std::vector<std::vector<float>> outputs(kThreads, std::vector<float>(100));
  std::vector<const std::vector<double>*> tables(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      readInterpolated(values.data(), values.size(), 100, outputs[t].data(), 1.37, 3.25);
      tables[t] = &interpolationKernel();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 1; t < kThreads; ++t) {
    EXPECT_EQ(tables[t], tables[0]);
    EXPECT_EQ(outputs[t], outputs[0]);
  }
}

}  // namespace
}  // namespace zent::engine::jobs
