/*
 * Sends system codes to a core as command records and polls them by sending the same record again
 * after a tick until it stops pending. Bringing the machine up runs axis start, then servo on, so
 * the axes must be declared before it. Set-up and bring-up both end by emptying the motion-event
 * word, which leaves a test with just the events of its own steps.
 */
#include "driver/core/testing/system_core_test.h"

#include <algorithm>

#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace core_testing {

SystemCoreTest::SystemCoreTest(int axes, CoreShape shape) : AxisCoreTest(axes, shape) {}

void SystemCoreTest::SetUp() {
  AxisCoreTest::SetUp();
  TakeEvents();
}

void SystemCoreTest::DeclareXyz(const uint16_t (&groups)[3]) {
  const char* names[] = {"X", "Y", "Z"};
  for (uint16_t i = 0; i < 3; ++i) {
    AxisValues v;
    v.name = names[i];
    v.commandChannel = static_cast<uint16_t>(i + 1);
    v.machineGroup = groups[i];
    DeclareAxis(v);
  }
}

CommandRecord SystemCoreTest::Operation(int16_t code, double timeoutSeconds, int16_t identifier) {
  CommandRecord r(code, identifier, 20);
  r.Set<double>(12, timeoutSeconds);
  return r;
}

// Counts ticks, not sends: a record that ends on its first send gives 0. When the limit runs out,
// ticks comes back with Pending still set, so callers check Pending rather than the count.
int SystemCoreTest::RunToEnd(CommandRecord& r, int ticks) {
  r.Send();
  int n = 0;
  while (r.Pending() != 0 && n < ticks) {
    ticks_.TickN(1);
    ++n;
    r.Send();
  }
  return n;
}

void SystemCoreTest::BringUp() {
  CommandRecord start = Operation(-1, 5.0, kStartIdentifier);
  RunToEnd(start, 100);
  ASSERT_EQ(start.Pending(), 0) << "-1 did not end";
  ASSERT_EQ(start.Status(), 0) << "-1";
  CommandRecord servo = Operation(-2, 5.0);
  RunToEnd(servo, 100);
  ASSERT_EQ(servo.Pending(), 0) << "-2 did not end";
  ASSERT_EQ(servo.Status(), 0) << "-2";
  ticks_.TickN(1);  // the cancelled waits leave level 14
  TakeEvents();
}

uint16_t SystemCoreTest::SystemStatus() {
  CommandRecord r(-9, 0, 14);
  EXPECT_EQ(r.Send(), CoreCommandAnswer::Answered);
  EXPECT_EQ(r.Status(), 0) << "-9";
  return r.Get<uint16_t>(12);
}

uint32_t SystemCoreTest::TakeEvents() {
  // The exchange reads and clears in one atomic step, so a bit raised meanwhile stays for the next
  // call.
  std::atomic<uint32_t>* word = Core().config->motionEventFlag;
  return word != nullptr ? word->exchange(0) : 0;
}

RtAxisHandleSlot* SystemCoreTest::Slot(int16_t identifier) {
  RtAxisHandleTable& table = RtAxisHandles();
  for (RtAxisHandleSlot& slot : table.slots) {
    if (slot.identifier == identifier) return &slot;
  }
  return nullptr;
}

bool SystemCoreTest::OnLevel(RtLevel level, const void* context) const {
  wdm::SpinLockGuard lock(CoreRequestLock);
  const RtTaskRecord& task = *RtCoreRoot()->state->levels[LevelSlot(level)];
  return std::find(task.contexts, task.contexts + task.count, context) !=
         task.contexts + task.count;
}

void SwitchedOnXyzTest::SetUp() {
  SystemCoreTest::SetUp();
  // A fatal assertion returns just from the function it stands in, so the base's failure has to be
  // checked here.
  if (HasFatalFailure()) return;
  DeclareXyz();
  BringUp();
}

}  // namespace core_testing
