/*
 * Tests a queue of countdown entries that are armed, polled and cancelled through service records.
 * HandleServiceRequest writes its answer into the record it is given, and PumpServiceQueue
 * advances the counts by one step. An entry that reaches its limit adds one to ServiceSignalFlag
 * and stays queued until a poll reports and removes it. SignalUserEventsAfterTick turns that count
 * into the registered event and clears it.
 */
#include "driver/service_queue.h"

#include <gtest/gtest.h>

#include <cstring>

#include "driver/driver_cells.h"
#include "driver/driver_utilities.h"
#include "driver/tests/fakes/kernel_scope.h"
#include "driver/user_events.h"
#include "platform/wdm/pool.h"
#include "platform/win32/win32_api.h"

namespace {

using driver_testing::KernelScope;

// Builds a request with a known pattern in the fields that come back: 0xAAAA in both answers, so
// an untouched one stands out, and 0 to 59 in the server bytes.
ServiceRecordFields Record(ServiceOperationCode operation, uint16_t identifier, int16_t armFlag = 0,
                           int32_t limit = 0) {
  ServiceRecordFields record;
  std::memset(&record, 0, sizeof record);
  record.operation = static_cast<int16_t>(operation);
  record.identifier = identifier;
  record.armFlag = armFlag;
  record.limit = limit;
  record.pollResult = 0xAAAA;  // the driver must write what it answers
  record.result = 0xAAAA;
  for (int i = 0; i < 60; ++i) record.server[i] = static_cast<uint8_t>(i);
  return record;
}

class ServiceQueue : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(InitRequestQueues()); }
  // The queues are freed before the count, so a block still allocated under the driver's tag fails
  // the test that leaked it.
  void TearDown() override {
    FreeRequestQueues();
    EXPECT_EQ(wdm::PoolUsageOfTag(kDriverPoolTag).blocks, blocksBefore);
  }

  // Returns 0 when the entry was armed and 1 when it could not be, for want of a queue, of room or
  // of memory.
  uint16_t Arm(uint16_t id, int16_t flag, int32_t limit) {
    ServiceRecordFields r = Record(ServiceOperationCode::Arm, id, flag, limit);
    HandleServiceRequest(r);
    return r.result;
  }
  uint16_t Poll(uint16_t id) {
    ServiceRecordFields r = Record(ServiceOperationCode::Poll, id);
    HandleServiceRequest(r);
    return r.pollResult;
  }
  uint16_t Cancel(uint16_t id) {
    ServiceRecordFields r = Record(ServiceOperationCode::Cancel, id);
    HandleServiceRequest(r);
    return r.result;
  }

  KernelScope kernel;
  // Read after the kernel scope is built and before SetUp creates the queues, so it is the level
  // that TearDown must return to.
  size_t blocksBefore = wdm::PoolUsageOfTag(kDriverPoolTag).blocks;
};

TEST_F(ServiceQueue, OnlyTheThirdPumpExpiresALimitOfThree) {
  EXPECT_EQ(Arm(7, 1, 3), 0);
  PumpServiceQueue();
  PumpServiceQueue();
  EXPECT_EQ(ServiceSignalFlag.load(), 0u);
  EXPECT_EQ(Poll(7), 0);  // not expired yet: stays
  PumpServiceQueue();
  EXPECT_EQ(ServiceSignalFlag.load(), 1u);
  PumpServiceQueue();
  EXPECT_EQ(ServiceSignalFlag.load(), 1u);  // an expired entry counts no more
  EXPECT_EQ(Poll(7), 1);
  EXPECT_EQ(Poll(7), 0);  // removed by the first poll
  EXPECT_EQ(ServiceQueueLength(), 0);
}

TEST_F(ServiceQueue, LimitsOfZeroOrBelowNeverExpire) {
  Arm(1, 1, 0);
  Arm(2, 1, -5);
  for (int i = 0; i < 10; ++i) PumpServiceQueue();
  EXPECT_EQ(ServiceSignalFlag.load(), 0u);
  EXPECT_EQ(Poll(1), 0);
  EXPECT_EQ(Poll(2), 0);
}

TEST_F(ServiceQueue, RearmRestartsTheCountExpiredOrNot) {
  Arm(3, 1, 2);
  PumpServiceQueue();
  PumpServiceQueue();
  // Takes the count and clears it in one step, so the checks after the re-arm start from zero.
  EXPECT_EQ(ServiceSignalFlag.exchange(0), 1u);
  Arm(3, 1, 2);  // re-arm the expired entry
  EXPECT_EQ(Poll(3), 0);
  PumpServiceQueue();
  EXPECT_EQ(ServiceSignalFlag.load(), 0u);
  PumpServiceQueue();
  EXPECT_EQ(ServiceSignalFlag.load(), 1u);
  // The re-arm used the entry already queued under identifier 3 instead of adding a second one.
  EXPECT_EQ(ServiceQueueLength(), 1);
}

TEST_F(ServiceQueue, CancelAnswersWhetherTheEntryWasQueued) {
  EXPECT_EQ(Cancel(9), 1);
  Arm(9, 1, 100);
  EXPECT_EQ(Cancel(9), 0);
  EXPECT_EQ(Cancel(9), 1);
  Arm(1, 1, 100);
  Arm(2, 1, 100);
  ServiceRecordFields all = Record(ServiceOperationCode::CancelAll, 0);
  HandleServiceRequest(all);
  EXPECT_EQ(ServiceQueueLength(), 0);
  // The entry freed by cancelling 9 served the Arm of 1, and only 2 needed a new one. Without the
  // reuse there would be 3.
  EXPECT_EQ(ServiceQueuePoolLength(), 2);  // kept for reuse (the first one was reused)
}

TEST_F(ServiceQueue, ServerBytesComeBackUnchanged) {
  ServiceRecordFields r = Record(ServiceOperationCode::Arm, 4, 1, 10);
  HandleServiceRequest(r);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(r.server[i], i);
  ServiceRecordFields other = Record(static_cast<ServiceOperationCode>(9), 4);
  HandleServiceRequest(other);  // unknown operation: nothing written
  EXPECT_EQ(other.result, 0xAAAA);
  EXPECT_EQ(other.pollResult, 0xAAAA);
}

TEST_F(ServiceQueue, ArmWithoutFlagLeavesAZeroedEntryAndTheCapHolds) {
  EXPECT_EQ(Arm(5, 0, 3), 0);  // made, but left zeroed
  EXPECT_EQ(ServiceQueueLength(), 1);
  EXPECT_EQ(Poll(5), 0);
  EXPECT_EQ(Cancel(5), 1);  // its identifier never finds it again
  // Entry 5 is still queued, so the loop starts at 1 and adds 1023 more to reach 1024.
  for (int i = 1; i < kMaxServiceEntries; ++i) Arm(static_cast<uint16_t>(1000 + i), 0, 1);
  EXPECT_EQ(ServiceQueueLength(), kMaxServiceEntries);
  EXPECT_EQ(Arm(60000, 1, 1), 1);  // the 1025th entry
  EXPECT_EQ(ServiceQueueLength(), kMaxServiceEntries);
  FlushServiceQueue();
  // The same request that was refused at the cap is accepted once the flush has emptied the queue.
  EXPECT_EQ(Arm(60000, 1, 1), 0);  // the pool still serves
}

TEST_F(ServiceQueue, NoQueueArmsNothingAndPumpsNothing) {
  FreeRequestQueues();
  EXPECT_EQ(Arm(1, 1, 1), 1);
  EXPECT_EQ(Cancel(1), 1);
  EXPECT_EQ(Poll(1), 0);
  PumpServiceQueue();
  EXPECT_EQ(ServiceSignalFlag.load(), 0u);
  // Sets the queues up again, so that TearDown finds the state it expects after every other test.
  ASSERT_TRUE(InitRequestQueues());
}

TEST_F(ServiceQueue, NoMemoryForANewEntryAnswersOne) {
  // Only one allocation is made to fail. The pool of spare entries is empty at this point, so the
  // Arm has to allocate and meets the failure.
  wdm::FailNextPoolAllocations(kDriverPoolTag, 1);
  EXPECT_EQ(Arm(8, 1, 1), 1);
  wdm::ClearPoolFailures();
  EXPECT_EQ(ServiceQueueLength(), 0);
}

TEST_F(ServiceQueue, TwoExpiriesInOnePumpSetTheServiceEventOnce) {
  UserEventSlots slots;
  const win32::HANDLE event = win32::CreateEvent(false, false);
  VosDrvEventRegistration registration{static_cast<int16_t>(UserEventKind::Service), event};
  ASSERT_EQ(RegisterUserEvent(slots, registration), wdm::STATUS_SUCCESS);
  Arm(1, 1, 1);
  Arm(2, 1, 1);
  PumpServiceQueue();
  // The flag counts expiries, two in this pump, and one call below uses up the whole count.
  EXPECT_EQ(ServiceSignalFlag.load(), 2u);
  SignalUserEventsAfterTick(slots);
  EXPECT_EQ(ServiceSignalFlag.load(), 0u);
  // A successful wait resets the event, so the second wait finds it clear and times out at once.
  EXPECT_EQ(win32::WaitForSingleObject(event, 0), win32::WaitResult::Object0);
  EXPECT_EQ(win32::WaitForSingleObject(event, 0), win32::WaitResult::Timeout);  // set once
  // The slots give up the event before its handle is closed.
  ReleaseUserEvents(slots);
  win32::CloseHandle(event);
}

}  // namespace
