// The motion-signal walk's polls under one hold of DriverLock: where a run of polls stops,
// what a failed call leaves, the failure log, and the walk that runs the rows of finished
// records only once the lock is released.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "server/devicelink/device_services.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/module_callbacks.h"
#include "server/executive/module_callback_hooks.h"
#include "server/executive/motion_signal_rows.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/record_pools.h"
#include "server/testing/device_link_environment.h"
#include "server/testing/executive_pools_environment.h"

namespace server_testing {
namespace {

using win32::testing::FakeAnswer;
using win32::testing::FakeRequest;
using win32::testing::ScopedFakeDevice;
using win32::testing::Word;

constexpr uint32_t kMov = 0x222000;
constexpr uint16_t kRequestBytes = 338;
constexpr int16_t kUntouched = 55;  // a status no answer writes: the record was not sent

FakeAnswer Pending(int16_t pending) { return FakeAnswer{{Word(6, pending), Word(8, 0)}}; }
FakeAnswer FailedCall() { return FakeAnswer{{}, 0, false}; }

int16_t IdOf(const FakeRequest& request) {
  int16_t id = 0;
  std::memcpy(&id, request.input.data() + 2, sizeof id);
  return id;
}

class DriverPollRunTest : public DeviceLinkTest {
 protected:
  DriverPollRunTest() { OpenAsMain(device_.Name()); }

  // Records with ids 1..n, each 338 bytes, status kUntouched.
  std::vector<VosDrvCommandRecord*> Records(int n) {
    bytes_.assign(static_cast<size_t>(n), std::vector<uint8_t>(kRequestBytes, 0));
    std::vector<VosDrvCommandRecord*> records;
    for (int i = 0; i < n; ++i) {
      auto* r = reinterpret_cast<VosDrvCommandRecord*>(bytes_[static_cast<size_t>(i)].data());
      r->code = 6;
      r->id = static_cast<int16_t>(i + 1);
      r->status = kUntouched;
      r->length = kRequestBytes;
      records.push_back(r);
    }
    return records;
  }

  std::vector<int16_t> PolledIds() {
    std::vector<int16_t> ids;
    for (const FakeRequest& r : device_->RequestsWithCode(kMov)) ids.push_back(IdOf(r));
    return ids;
  }

  ScopedFakeDevice device_{"\\\\.\\VelomarchPollDevice0"};
  std::vector<std::vector<uint8_t>> bytes_;
};

TEST_F(DriverPollRunTest, ARunStopsAfterTheFirstRecordWhoseWaitEnds) {
  struct Case {
    const char* what;
    std::vector<FakeAnswer> answers;
    std::vector<int16_t> finishedPending;
    int32_t sent;
  };
  const std::vector<Case> cases = {
      {"all pending", {Pending(1)}, {0, 0, 0, 0}, 4},
      {"the second finishes", {Pending(1), Pending(0), Pending(1)}, {0, 0, 0, 0}, 2},
      {"pending 2 ends the third's wait", {Pending(2)}, {0, 0, 2, 0}, 3},
      {"pending 2 ends no other wait", {Pending(2)}, {0, 0, 0, 0}, 4},
      {"the first finishes", {Pending(0)}, {0, 0, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device_->ScriptSequence(kMov, c.answers);
    device_->ClearRequests();
    std::vector<VosDrvCommandRecord*> records = Records(4);
    EXPECT_EQ(PollDriverCommands(records.data(), c.finishedPending.data(), 4), c.sent);
    std::vector<int16_t> expected;
    for (int16_t id = 1; id <= c.sent; ++id) expected.push_back(id);
    EXPECT_EQ(PolledIds(), expected) << "in order, each once, none after the stop";
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(records[static_cast<size_t>(i)]->status, i < c.sent ? 0 : kUntouched) << i;
    }
  }
  EXPECT_EQ(LogRecords(), 0);
}

TEST_F(DriverPollRunTest, AFailedCallEndsTheRunAsFailedAndIsLoggedOnceWithItsCount) {
  device_->ScriptSequence(kMov, {Pending(1), FailedCall(), FailedCall(), Pending(1)});
  std::vector<VosDrvCommandRecord*> records = Records(5);

  EXPECT_EQ(PollDriverCommands(records.data(), nullptr, 5), 2);
  EXPECT_EQ(records[1]->status, 1000);
  EXPECT_EQ(records[1]->pending, 0);
  EXPECT_EQ(records[2]->status, kUntouched);
  EXPECT_EQ(LogRecords(), 1);
  EXPECT_EQ(LogCount("0x222000"), 1);

  EXPECT_EQ(PollDriverCommands(records.data() + 2, nullptr, 3), 1);
  EXPECT_EQ(records[2]->status, 1000);
  EXPECT_EQ(LogRecords(), 1) << "one record per run of failures";
  EXPECT_EQ(DriverCallFailuresInRun(), 2);

  // The success that ends the run stops the polls, so that the count is logged at once.
  EXPECT_EQ(PollDriverCommands(records.data() + 3, nullptr, 2), 1);
  EXPECT_EQ(records[3]->status, 0);
  EXPECT_EQ(records[3]->pending, 1);
  EXPECT_EQ(records[4]->status, kUntouched);
  EXPECT_EQ(LogRecords(), 2);
  EXPECT_EQ(LogCount(": 2"), 1);
  EXPECT_EQ(DriverCallFailuresInRun(), 0);

  EXPECT_EQ(PollDriverCommands(records.data() + 4, nullptr, 1), 1);
  EXPECT_EQ(LogRecords(), 2);
  EXPECT_EQ(PolledIds(), (std::vector<int16_t>{1, 2, 3, 4, 5}));
}

TEST_F(DriverPollRunTest, WithoutTheMainHandleNothingIsSent) {
  std::vector<VosDrvCommandRecord*> records = Records(2);
  const win32::HANDLE main = DriverDevice().main;
  DriverDevice().main = kNoHandle;
  EXPECT_EQ(PollDriverCommands(records.data(), nullptr, 2), 0);
  DriverDevice().main = main;
  EXPECT_TRUE(device_->Requests().empty());
  EXPECT_EQ(records[0]->status, kUntouched);
  EXPECT_EQ(records[1]->status, kUntouched);
}

// The walk on the real link: records that only poll share the lock, a record without a row
// in between is left as it is, and the rows of the finished ones run with the lock released,
// each after the polls before it and before the polls after it.
class WalkPollRunTest : public DriverPollRunTest {
 protected:
  WalkPollRunTest() {
    ModuleCallbackNeighbours().StepCannedCycle = [this](CommandRecord* c) {
      rows_.push_back({IdOfCommand(c), DriverLock().HeldByCurrentThread(),
                       device_->RequestsWithCode(kMov).size()});
      c->cannedCycle = nullptr;
      CommandPool.MoveCommand(MotionWaitList, ProcessStepList, c);
    };
  }
  ~WalkPollRunTest() override {
    RestoreDefaultModuleCallbackHooks();
    // The cycle record is the test's, not the pool's to free.
    for (int32_t p = 1; CommandRecord* c = CommandPool.ListGetAt(MotionWaitList, p); ++p) {
      c->cannedCycle = nullptr;
    }
  }

  static int16_t IdOfCommand(const CommandRecord* c) {
    return reinterpret_cast<const VosDrvCommandRecord*>(c->requestArgument->data)->id;
  }

  // A canned-cycle step waiting on its request (code 58), or a record of a code without a row.
  void Queue(int32_t commandCode, int16_t id) {
    CommandRecord* c = CommandPool.NewCommand(MotionWaitList);
    ArgumentRecord* a = ArgumentPool.NewArgument(ArgumentList);
    VosDrvCommandRecord header{};
    header.code = 6;
    header.id = id;
    header.length = kRequestBytes;
    std::memcpy(a->data, &header, sizeof header);
    c->requestArgument = a;
    c->commandCode = commandCode;
    c->cannedCycle = commandCode == kCycle ? &cycle_ : nullptr;
  }

  std::vector<int16_t> Waiting() const {
    std::vector<int16_t> ids;
    for (int32_t p = 1; CommandRecord* c = CommandPool.ListGetAt(MotionWaitList, p); ++p) {
      ids.push_back(IdOfCommand(c));
    }
    return ids;
  }

  struct Row {
    int16_t id;
    bool driverLockHeld;
    size_t pollsBefore;
  };
  static constexpr int32_t kCycle = static_cast<int32_t>(MotionCode::SpindleSyncCycle);
  static constexpr int32_t kNoRow = 77;
  ExecutivePoolsEnvironment pools_;
  int cycle_ = 0;
  std::vector<Row> rows_;
};

TEST_F(WalkPollRunTest, RowsOfFinishedPollsRunOutsideTheDriverLockInListOrder) {
  // 20 records: more than one run of the walk; 9 has no row and is never polled.
  for (int16_t id = 1; id <= 20; ++id) Queue(id == 9 ? kNoRow : kCycle, id);
  std::vector<FakeAnswer> answers;
  for (int16_t id = 1; id <= 20; ++id) {
    if (id == 9) continue;
    if (id == 3)
      answers.push_back(FailedCall());
    else
      answers.push_back(Pending(id == 4 || id == 17 || id == 20 ? 0 : 1));
  }
  answers.push_back(Pending(1));
  device_->ScriptSequence(kMov, answers);

  HandleMotionEvent();
  std::vector<int16_t> polled;
  for (int16_t id = 1; id <= 20; ++id) {
    if (id != 9) polled.push_back(id);
  }
  EXPECT_EQ(PolledIds(), polled);
  ASSERT_EQ(rows_.size(), 4u);
  const int16_t finished[] = {3, 4, 17, 20};
  const size_t pollsBefore[] = {3, 4, 16, 19};  // counted without 9
  for (size_t i = 0; i < rows_.size(); ++i) {
    EXPECT_EQ(rows_[i].id, finished[i]);
    EXPECT_FALSE(rows_[i].driverLockHeld) << rows_[i].id;
    EXPECT_EQ(rows_[i].pollsBefore, pollsBefore[i]) << rows_[i].id;
  }
  EXPECT_EQ(Waiting(),
            (std::vector<int16_t>{1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19}));
  EXPECT_EQ(LogCount("0x222000"), 1);
  EXPECT_EQ(LogCount(": 1"), 1);

  device_->ClearRequests();
  HandleMotionEvent();
  EXPECT_EQ(PolledIds(),
            (std::vector<int16_t>{1, 2, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 18, 19}))
      << "the pending ones once each";
  EXPECT_EQ(rows_.size(), 4u);
  EXPECT_FALSE(DriverLock().HeldByCurrentThread());
}

}  // namespace
}  // namespace server_testing
