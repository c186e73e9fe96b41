// A first build of the tune tables that runs out of memory throws, and the
// next call builds them.
#include <gtest/gtest.h>

#include <new>

#include "engine/tune/kernel/tables.h"
#include "tests/support/allocation_counter.h"

namespace {

TEST(TuneTablesFirstUse, FailedBuildIsRetriedByTheNextCall) {
  {
    // The 16-tap bank (115 KB) no longer fits.
    const zent::test::FailLargeAllocations fail(100000);
    EXPECT_THROW(zent::tune::tuneTables(), std::bad_alloc);
  }
  const zent::tune::TuneTables& tables = zent::tune::tuneTables();
  EXPECT_EQ(tables.bank8.size(), 14u * 129 * 16);
  EXPECT_EQ(tables.bank16.size(), 14u * 129 * 32);
  EXPECT_EQ(&tables, &zent::tune::tuneTables());
}

}  // namespace
