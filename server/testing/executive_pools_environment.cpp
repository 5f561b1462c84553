/*
 * Builds the executive's pools for a test and proves at the end that their blocks were released.
 * Teardown can run early or from the destructor, and torn_ lets only the first call act.
 */
#include "server/testing/executive_pools_environment.h"

#include <gtest/gtest.h>

#include "server/process/layer_hooks.h"
#include "server/records/handle_pools.h"
#include "server/records/list_header_pool.h"

namespace server_testing {

ExecutivePoolsEnvironment::ExecutivePoolsEnvironment() {
  InstallLayerHooks();  // as the start-up does
  // Taken before the pools are created, so blocks they allocate count as well and must be gone
  // after Teardown.
  blocksAtStart_ = LiveBlockCount();
  InitHandlePools();  // every handle free, as at start-up: a test's handles outlive it
  InitListHeaderPool();
  InitRecordPools();
  CreateCommandLists();
}

ExecutivePoolsEnvironment::~ExecutivePoolsEnvironment() { Teardown(); }

void ExecutivePoolsEnvironment::Teardown() {
  if (torn_) return;
  torn_ = true;
  // Pools are released in the reverse order of their creation: records first, then list headers.
  DeleteRecordPools();
  FreeListHeaderPool();
  EXPECT_EQ(LiveBlockCount(), blocksAtStart_) << "pool records or owned blocks left behind";
}

int64_t ExecutivePoolsEnvironment::BlocksSinceStart() const {
  return LiveBlockCount() - blocksAtStart_;
}

}  // namespace server_testing
