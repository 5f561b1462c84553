#pragma once
// The heap allocations and pool blocks one run of a benchmark's work leaves, over runs runs on
// a FakeDriver whose recorded requests are cleared before each (one run first, untimed, so
// that what the first run sets up once is not counted). The program includes
// platform/bench/allocation_counter.h in one file.
#include <cstdint>

#include "platform/bench/allocation_counter.h"
#include "platform/win32/tests/fakes/fake_driver.h"
#include "server/records/pool_memory.h"

namespace bench_support {

inline double AllocationsPerRun(win32::testing::FakeDriver& driver, void (*work)(), int runs,
                                int64_t* blocks) {
  driver.ClearRequests();
  work();
  const uint64_t before = AllocationCount();
  const int64_t liveBefore = LiveBlockCount();
  for (int i = 0; i < runs; ++i) {
    driver.ClearRequests();
    work();
  }
  *blocks = LiveBlockCount() - liveBefore;
  return static_cast<double>(AllocationCount() - before) / runs;
}

}  // namespace bench_support
