/*
 * Walks pool requests through their handshake: a call posts a request in shared cells, the driver
 * side serves it, and a later call collects the answer. ServiceCoreMemoryRequest plays the driver
 * side, so each test decides when an answer arrives. In the state cells 0 is idle, 1 is posted and
 * 2 is answered. A block taken is kept in a slot until its release has been served.
 */
#include "driver/core/frame/rt_pool_requests.h"

#include <gtest/gtest.h>

#include <array>

#include "driver/core_services.h"
#include "driver/tests/fakes/kernel_scope.h"
#include "platform/wdm/locks.h"

namespace {

using driver_testing::KernelScope;

// The order of the members matters: kernel is built first and destroyed last, and slots and state
// must exist before buffers refers to them.
class RtPoolRequests : public ::testing::Test {
 protected:
  KernelScope kernel;
  std::array<void*, kRtPoolBufferSlots> slots{};
  RtPoolRequestState state;
  RtPoolBuffers buffers{slots, state};
  CoreMemoryRequestCells& cells = *GetCoreMemoryRequest();

  void TearDown() override {
    // AllocateForCore leaves interrupts off, as a core entry runs; the next test must not
    // inherit that.
    if (wdm::ProcessorInterruptsDisabled()) wdm::EnableProcessorInterrupts();
    // Frees what a test left in its slots, so a slot must hold null or a real block by the time a
    // test ends.
    for (void* block : slots) {
      if (block != nullptr) FreeForCore(block);
    }
  }
};

TEST_F(RtPoolRequests, AllocationPostsIsServedAndIsTakenAtTheNextCall) {
  // Starts non-null so that the null check below proves the call wrote the output.
  void* block = reinterpret_cast<void*>(1);
  EXPECT_EQ(RtRequestPoolBlock(buffers, cells, 100, &block), RtPoolAnswer::kNotReady);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(cells.allocationState.load(), 1u);
  EXPECT_EQ(cells.allocation.load(), 512u);  // at least 512 bytes
  // Asking again while the request is still posted only waits.
  EXPECT_EQ(RtRequestPoolBlock(buffers, cells, 100, &block), RtPoolAnswer::kNotReady);

  ServiceCoreMemoryRequest();
  EXPECT_EQ(RtRequestPoolBlock(buffers, cells, 100, &block), RtPoolAnswer::kDone);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(slots[0], block);
  EXPECT_EQ(cells.allocationState.load(), 0u);
  static_cast<char*>(block)[511] = 1;  // the whole minimum is there (ASan checks)
}

TEST_F(RtPoolRequests, ReleasePostsAndClearsTheSlotWhenServed) {
  void* block = nullptr;
  RtRequestPoolBlock(buffers, cells, 600, &block);
  ServiceCoreMemoryRequest();
  ASSERT_EQ(RtRequestPoolBlock(buffers, cells, 600, &block), RtPoolAnswer::kDone);

  EXPECT_EQ(RtReleasePoolBlock(buffers, cells, block), RtPoolAnswer::kNotReady);
  EXPECT_EQ(cells.releaseState.load(), 1u);
  EXPECT_EQ(RtReleasePoolBlock(buffers, cells, block), RtPoolAnswer::kNotReady);
  // The slot keeps the block until the release is served, so the repeated call can still find it.
  EXPECT_EQ(slots[0], block);
  ServiceCoreMemoryRequest();
  EXPECT_EQ(RtReleasePoolBlock(buffers, cells, block), RtPoolAnswer::kDone);
  EXPECT_EQ(slots[0], nullptr);
  EXPECT_EQ(cells.releaseState.load(), 0u);

  int foreign = 0;
  EXPECT_EQ(RtReleasePoolBlock(buffers, cells, &foreign), RtPoolAnswer::kFailed);
  // Null is refused even though the empty slots hold null; a bare search of the slots would find a
  // match.
  EXPECT_EQ(RtReleasePoolBlock(buffers, cells, nullptr), RtPoolAnswer::kFailed);
}

TEST_F(RtPoolRequests, NoFreeSlotOrExhaustedPoolFails) {
  int held = 0;
  // The address only marks the slots as taken. It is no pool block, so the slots are cleared below
  // before TearDown could free it.
  slots.fill(&held);
  void* block = nullptr;
  EXPECT_EQ(RtRequestPoolBlock(buffers, cells, 512, &block), RtPoolAnswer::kFailed);
  EXPECT_EQ(cells.allocationState.load(), 0u);  // nothing posted
  slots.fill(nullptr);

  // The driver answered without a block.
  cells.allocation.store(0);
  // Builds the answered state by hand: state 2 with 0 where the block would be, and a posted size
  // that matches the request.
  cells.allocationState.store(2);
  state.postedSize = 512;
  EXPECT_EQ(RtRequestPoolBlock(buffers, cells, 512, &block), RtPoolAnswer::kFailed);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(cells.allocationState.load(), 0u);  // the next call posts again
  EXPECT_EQ(slots[0], nullptr);
}

TEST_F(RtPoolRequests, BlockServedForASmallerRequestIsHandedBack) {
  void* block = nullptr;
  RtRequestPoolBlock(buffers, cells, 512, &block);
  ServiceCoreMemoryRequest();
  // The waiting block has 512 bytes and 4096 are asked for. This call only posts its release; the
  // larger request is posted by the next call, once the release has been served.
  EXPECT_EQ(RtRequestPoolBlock(buffers, cells, 4096, &block), RtPoolAnswer::kNotReady);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(cells.releaseState.load(), 1u);
  ServiceCoreMemoryRequest();  // frees the small block
  EXPECT_EQ(RtRequestPoolBlock(buffers, cells, 4096, &block), RtPoolAnswer::kNotReady);
  EXPECT_EQ(cells.allocation.load(), 4096u);
  ServiceCoreMemoryRequest();
  ASSERT_EQ(RtRequestPoolBlock(buffers, cells, 4096, &block), RtPoolAnswer::kDone);
  static_cast<char*>(block)[4095] = 1;
}

}  // namespace
