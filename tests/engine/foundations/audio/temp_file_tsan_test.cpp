// Temporary files made from several threads at once never share a name.
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "engine/foundations/audio/temp_file.h"

namespace zent::engine {
namespace {

TEST(TempFileThreads, ConcurrentDrawsNeverShareAName) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &names] {
      const uint8_t byte = static_cast<uint8_t>(t);
      for (int i = 0; i < kEach; ++i) {
        // Each file is removed at the end of its round, so distinct names must come from the
        // numbering, not from older files still occupying theirs.
        TempFile file;
        EXPECT_EQ(createTempFile("zent-tsan-", ".tmp", &byte, 1, file.path), TempFileResult::kWritten);
        // Each thread touches only its own list, so no lock is needed; the lists are read after
        // the joins.
        names[t].push_back(file.path);
      }
    });
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& list : names) all.insert(list.begin(), list.end());
  // A repeated name would collapse in the set and leave fewer than 200.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace zent::engine
