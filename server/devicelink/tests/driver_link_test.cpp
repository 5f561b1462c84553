// The driver request wrappers on a scripted device: statuses and the callers' rule, failed
// calls, no driver device, and the close at shutdown.
#include "server/devicelink/driver_link.h"

#include <gtest/gtest.h>

#include <cstring>

#include "server/devicelink/device_services.h"
#include "server/testing/device_link_environment.h"

namespace server_testing {
namespace {

using win32::testing::Dword;
using win32::testing::FakeAnswer;
using win32::testing::ScopedFakeDevice;
using win32::testing::Word;

constexpr uint32_t kMov = 0x222000;
constexpr uint32_t kHec = 0x224CA0;
constexpr uint32_t kService = 0x224C90;
constexpr uint32_t kComunicaEvento = 0x222044;

// A 20-byte command (servo on) as the global commands build it.
#pragma pack(push, 1)
struct ServoOn {
  // The 12-byte header and the 8-byte value make 20 bytes only when packed. With a double aligned
  // to 8 bytes, the value would move to offset 16 and the record would grow to 24.
  VosDrvCommandRecord header;
  double value = 0.0;
};
#pragma pack(pop)
static_assert(sizeof(ServoOn) == 20);

ServoOn MakeServoOn() {
  ServoOn record;
  record.header.code = -2;
  record.header.id = -31;
  // The link takes the number of bytes to send and to receive from this word, so it has to match
  // the record.
  record.header.length = sizeof(ServoOn);
  record.value = 1.0;
  return record;
}

class DriverLinkTest : public DeviceLinkTest {
 protected:
  // The fake device is a member, so it is already in place when the constructor body opens it by
  // name.
  DriverLinkTest() { OpenAsMain(device_.Name()); }
  ScopedFakeDevice device_{"\\\\.\\VelomarchTimerDevice0"};
};

// Status 0 and 1002 leave the decision to the pending word: 0 is done, 1 is waiting. Status 1001
// and 1003 fail whatever pending says, so 1003 with pending 1 must not keep a caller waiting.
TEST_F(DriverLinkTest, StatusAndPendingDecideTheCallersOutcome) {
  struct Case {
    int status, pending;
    CommandOutcome outcome;
  } cases[] = {
      {0, 0, CommandOutcome::Done},      {0, 1, CommandOutcome::Waiting},
      {1002, 0, CommandOutcome::Done},   {1002, 1, CommandOutcome::Waiting},
      {1001, 0, CommandOutcome::Failed}, {1003, 1, CommandOutcome::Failed},
  };
  for (const Case& c : cases) {
    device_->Script(kMov, {Word(6, c.pending), Word(8, c.status)});
    ServoOn record = MakeServoOn();
    SendDriverCommand(&record.header);
    EXPECT_EQ(record.header.status, c.status);
    EXPECT_EQ(record.header.pending, c.pending);
    EXPECT_EQ(DriverCommandOutcome(record.header), c.outcome) << c.status << "/" << c.pending;
  }
}

TEST_F(DriverLinkTest, ARecordIsSentByItsLengthWordOnItsCode) {
  VosDrvCommandRecord headerOnly;
  headerOnly.code = kAbortHandleCode;
  headerOnly.id = 200;
  headerOnly.length = kCommandHeaderBytes;
  // The bytes are copied before the call, because the answer is written back into the same record.
  const std::vector<uint8_t> headerBytes = BytesOf(headerOnly);
  SendDriverCommand(&headerOnly);
  ServoOn hec = MakeServoOn();
  hec.header.code = 31;
  const std::vector<uint8_t> hecBytes = BytesOf(hec);
  SendHecCommand(&hec.header);

  const auto requests = device_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].code, kMov);
  EXPECT_EQ(requests[0].input, headerBytes);
  EXPECT_EQ(requests[0].outLength, 12u);
  EXPECT_EQ(requests[1].code, kHec);
  EXPECT_EQ(requests[1].input, hecBytes);
  EXPECT_EQ(requests[1].outLength, 20u);
}

// A failed call sets pending to 0 along with status 1000, so the caller sees a failure and does
// not wait on. The log gets one record at the first failure and one at the next success, however
// many failures lie between.
TEST_F(DriverLinkTest, AFailedCallReadsAs1000AndIsLoggedOncePerRun) {
  device_->ScriptSequence(kMov, {FakeAnswer{{}, 0, false}, FakeAnswer{{}, 0, false},
                                 FakeAnswer{{}, 0, false}, FakeAnswer{{Word(8, 0)}}});
  for (int i = 0; i < 3; ++i) {
    ServoOn record = MakeServoOn();
    SendDriverCommand(&record.header);
    EXPECT_EQ(record.header.status, 1000);
    EXPECT_EQ(record.header.pending, 0);
    EXPECT_EQ(DriverCommandOutcome(record.header), CommandOutcome::Failed);
  }
  EXPECT_EQ(LogRecords(), 1);
  EXPECT_EQ(LogCount("0x222000"), 1);
  EXPECT_EQ(DriverCallFailuresInRun(), 3);

  ServoOn record = MakeServoOn();
  SendDriverCommand(&record.header);
  EXPECT_EQ(record.header.status, 0);
  EXPECT_EQ(LogRecords(), 2);
  EXPECT_EQ(LogCount(": 3"), 1);  // the count of the run, once calls succeed again
  EXPECT_EQ(DriverCallFailuresInRun(), 0);

  SendDriverCommand(&record.header);
  EXPECT_EQ(LogRecords(), 2);  // nothing more while calls succeed
}

TEST_F(DriverLinkTest, AFailedServiceCallGivesResult1000AndNoAnswer) {
  // The failing call still carries an answer flag of 1 and a result of 0. Neither may reach the
  // record, or the caller would take a failed call for a delivered answer.
  device_->Script(kService, {Word(2, 1), Word(6, 0)}, win32::testing::kReturnOutLength, false);
  VosDrvServiceRecord fetch;
  fetch.operation = static_cast<int16_t>(ServiceOperation::FetchAnswer);
  fetch.answerFlag = 1;  // whatever was there
  SendServiceCommand(&fetch);
  EXPECT_EQ(fetch.answerFlag, 0);
  EXPECT_EQ(fetch.result, 1000);

  // The same record is used again, so the flag and the result must also recover from the failure.
  device_->Script(kService, {Word(2, 1), Word(6, 77)});
  SendServiceCommand(&fetch);
  EXPECT_EQ(fetch.answerFlag, 1);
  EXPECT_EQ(fetch.result, 77);
  const auto requests = device_->RequestsWithCode(kService);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].input.size(), 74u);
  EXPECT_EQ(requests[0].outLength, 74u);
}

// The extra handles are closed from slot 0 up to the first free slot. Slot 1 is free here, so slot
// 0 is closed and slot 2 stays open. The event release is sent to the main device while its handle
// is still valid.
TEST_F(DriverLinkTest, CloseReleasesTheEventsOnceBeforeTheClose) {
  ScopedFakeDevice second("\\\\.\\M_LINKDevice1");
  DriverDevice().extra[0] = win32::CreateFile(second.Name());
  DriverDevice().extra[2] = win32::CreateFile(second.Name());  // behind a free slot: not walked

  CloseDriverDevice();
  const auto requests = device_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, kComunicaEvento);
  EXPECT_EQ(requests[0].input, std::vector<uint8_t>(6, 0));
  EXPECT_EQ(requests[0].outLength, 6u);
  EXPECT_EQ(device_->Closes(), 1);
  EXPECT_EQ(second->Closes(), 1);
  EXPECT_EQ(DriverDevice().main, kNoHandle);
  EXPECT_EQ(DriverDevice().extra[0], kFreeHandle);

  CloseDriverDevice();  // a second close sends nothing more
  EXPECT_EQ(device_->Requests().size(), 1u);
  // The handle behind the gap is still open, so the test closes it and frees the slot itself.
  win32::CloseHandle(DriverDevice().extra[2]);
  DriverDevice().extra[2] = kFreeHandle;
}

class NoDeviceTest : public DeviceLinkTest {};

TEST_F(NoDeviceTest, EveryRequestIsSkippedAndCompletesAtOnce) {
  ScopedFakeDevice device("\\\\.\\VelomarchTimerDevice0");  // present, but not opened
  ServoOn record = MakeServoOn();
  // Comparing all the bytes shows that a skipped send writes nothing. The record keeps its initial
  // status and pending of 0, which read as done, so callers do not wait for a device that is not
  // there.
  const std::vector<uint8_t> before = BytesOf(record);
  SendDriverCommand(&record.header);
  SendHecCommand(&record.header);
  EXPECT_EQ(BytesOf(record), before);
  EXPECT_EQ(DriverCommandOutcome(record.header), CommandOutcome::Done);

  VosDrvServiceRecord service;
  SendServiceCommand(&service);
  EXPECT_EQ(service.result, 0);
  EXPECT_TRUE(device->Requests().empty());
  EXPECT_TRUE(NoDriverDevice());
  EXPECT_EQ(LogRecords(), 0);
}

// The presence handle alone is enough to count as a driver device, but it takes no requests:
// closing it sends no event release.
TEST_F(NoDeviceTest, CloseWithOnlyThePresenceHandleSendsNothing) {
  ScopedFakeDevice orvdrv("\\\\.\\Orvdrv");
  DriverDevice().presence = win32::CreateFile(orvdrv.Name());
  EXPECT_FALSE(NoDriverDevice());
  CloseDriverDevice();
  EXPECT_TRUE(orvdrv->Requests().empty());
  EXPECT_EQ(orvdrv->Closes(), 1);
  EXPECT_TRUE(NoDriverDevice());
}

}  // namespace
}  // namespace server_testing
