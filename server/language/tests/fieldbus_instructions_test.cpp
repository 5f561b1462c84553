// WFB and RFB: the SDO entries of the CANopen module (recorded here), the EtherCAT special
// indexes, and the requests queued for the I/O wait thread as it reads them.
#include "server/language/fieldbus_instructions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/tests/fakes/fake_driver.h"
#include "platform/win32/win32_api.h"
#include "server/config/global_variables.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/driver_link.h"
#include "server/executive/io_wait_threads.h"
#include "server/language/channel_instructions.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/general_parameters.h"

namespace {

// Reads and writes share this record; a read has no value to send and stores 0.
struct SdoCall {
  int32_t node, index, subindex, size;
  uint32_t value;
};
std::vector<SdoCall> g_writes;
std::vector<SdoCall> g_reads;
int g_answer = 0;
// Two words, because a drive command read can fill two variables; an object read with one pair
// uses the first.
uint32_t g_readValue[2] = {0x1234, 0x5678};

int RecordWrite(int32_t node, int32_t index, int32_t subindex, int32_t size, uint32_t value) {
  g_writes.push_back({node, index, subindex, size, value});
  return g_answer;
}
// The answer is filled in on success only, so a failing read leaves the caller's buffer as it was.
int RecordRead(int32_t node, int32_t index, int32_t subindex, int32_t size, uint32_t* answer) {
  g_reads.push_back({node, index, subindex, size, 0});
  if (g_answer == 0) {
    answer[0] = g_readValue[0];
    answer[1] = g_readValue[1];
  }
  return g_answer;
}

// Points the CANopen bus at the recording entries. The bus state and the Hilscher setting are
// server globals: both are copied by member initializers, before the constructor body changes
// anything, and put back by the destructor, which also empties the I/O wait list.
class FieldBusInstructionsTest : public language_testing::TaskTest {
 protected:
  FieldBusInstructionsTest() : saved_(DriveBusOf(DriveBus::CanOpenDS)) {
    DriveBusState& bus = DriveBusOf(DriveBus::CanOpenDS);
    bus.opened = true;
    bus.api.WriteSDO = reinterpret_cast<int (*)(...)>(&RecordWrite);
    bus.api.ReadSDO = reinterpret_cast<int (*)(...)>(&RecordRead);
    g_writes.clear();
    g_reads.clear();
    g_answer = 0;
    Settings().EtherCAT = 1;  // a master answers the mailbox (the machine folder restores it)
  }
  ~FieldBusInstructionsTest() override {
    DriveBusOf(DriveBus::CanOpenDS) = saved_;
    Settings().ModuloFieldBusHilscher = savedHilscher_;
    env.Locked([] {
      while (CommandRecord* task = CommandPool.ListGetAt(IoWaitList, 1)) {
        (void)CommandPool.MoveCommand(IoWaitList, ProcessStepList, task);
      }
    });
  }
  int16_t RunLine(const std::string& line) {
    task_ = NewTask(line.c_str());
    return Exec(task_, ExecCommunicationInstruction);
  }
  // Reads the task's request argument as the record meant for the I/O wait thread. It is valid
  // only after a line that queued its task, so tests check the owner first.
  const IoWaitRecord& Wait() const {
    return *reinterpret_cast<const IoWaitRecord*>(task_->requestArgument->data);
  }

  CommandRecord* task_ = nullptr;

 private:
  DriveBusState saved_;
  int16_t savedHilscher_ = Settings().ModuloFieldBusHilscher;
};

TEST_F(FieldBusInstructionsTest, ObjectsOfTheCanOpenModule) {
  // The arguments are bus kind and node, index, subindex, then pairs of size code and value. Kind
  // 129 goes straight to the recorded SDO entry, so no wait is involved.
  ASSERT_EQ(RunLine("-WFB/129:5,0x6040,0,2,15"), 0);
  ASSERT_EQ(g_writes.size(), 1u);
  EXPECT_EQ(g_writes[0].node, 5);
  EXPECT_EQ(g_writes[0].index, 0x6040);
  EXPECT_EQ(g_writes[0].subindex, 0);
  EXPECT_EQ(g_writes[0].size, 2);
  EXPECT_EQ(g_writes[0].value, 15u);
  ASSERT_EQ(RunLine("-WFB/129:5,0x6040,0,3,-1,7,3"), 0) << "size code 7 ends the values";
  EXPECT_EQ(g_writes.back().value, 0xFFFFFFFFu);

  // Seventeen pairs are too many for one line, and nine values of size code 3, four bytes each,
  // make 36 bytes.
  std::string seventeen = "-WFB/129:5,0x6040,0";
  for (int i = 0; i < 17; ++i) seventeen += ",1,1";
  std::string thirtySixBytes = "-WFB/7:5,0x6040,0";
  for (int i = 0; i < 9; ++i) thirtySixBytes += ",3,1";
  struct Case {
    std::string line;
    int16_t result;
  };
  // The remaining cases lack a pair, lack the value of a pair, lack index and subindex, or give a
  // plain 7 where RFB needs a variable to store into.
  for (const Case& c : {Case{"-WFB/129:5,0x6040,0", -105}, Case{"-WFB/129:5,0x6040,0,2", -105},
                        Case{seventeen, -105}, Case{thirtySixBytes, -105}, Case{"-WFB/5,6", -105},
                        Case{"-RFB/129:5,0x6041,0,2,7", -105}}) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(RunLine(c.line), c.result);
  }
  EXPECT_EQ(g_writes.size(), 2u) << "nothing sent for bad arguments";

  // A preset of -1 tells a stored value from an untouched variable; the failing read below relies
  // on the same trick.
  GlobalVariables[5] = -1;
  ASSERT_EQ(RunLine("-RFB/129:5,0x6041,0,2,G5"), 0);
  EXPECT_EQ(GlobalVariables[5], 0x1234);
  EXPECT_EQ(g_reads.back().index, 0x6041);

  g_answer = 1;
  EXPECT_EQ(RunLine("-WFB/129:5,0x6040,0,2,15"), -105) << "a failure is not a success";
  GlobalVariables[5] = -1;
  EXPECT_EQ(RunLine("-RFB/129:5,0x6041,0,2,G5"), -105);
  EXPECT_EQ(GlobalVariables[5], -1.0) << "the variable stays";
}

TEST_F(FieldBusInstructionsTest, DriveCommandTextsFormTheirCommandWord) {
  // The size argument carries the command word here: the first letter in the low byte and the
  // second above it, so PX gives 0x5850. The number after the equals sign travels as the value,
  // and index 0x2013 is used for writing.
  ASSERT_EQ(RunLine("-WFB/130:5,PXA=100:,1"), 0);
  ASSERT_EQ(g_writes.size(), 1u);
  EXPECT_EQ(g_writes[0].index, 0x2013);
  EXPECT_EQ(g_writes[0].size, 'P' | 'X' << 8);
  EXPECT_EQ(g_writes[0].value, 100u);
  ASSERT_EQ(RunLine("-WFB/130:5,PXAB:,1"), 0);
  // Bit 0x40000000 says that the text holds no value; without it a missing value could not be told
  // from a 0.
  EXPECT_EQ(static_cast<uint32_t>(g_writes[1].size), ('P' | 'X' << 8) | 0x40000000u)
      << "no value in the text";
  EXPECT_EQ(g_writes[1].value, 0u);
  // The index of "[n]" reaches the upper 16 bits, through the compiler and the splitter.
  ASSERT_EQ(RunLine("-WFB/130:5,PXA[12]:,1"), 0);
  ASSERT_EQ(g_writes.size(), 3u);
  // Index 12 goes in from bit 16 up: 0x5850, 0x000C0000 and the no-value bit make 0x400C5850.
  EXPECT_EQ(static_cast<uint32_t>(g_writes[2].size), ('P' | 'X' << 8) | 12u << 16 | 0x40000000u)
      << "an index, and no value after it";
  GlobalVariables[5] = GlobalVariables[6] = -1;
  // Reading uses index 0x2012, and the two answer words go to the two variables in order.
  ASSERT_EQ(RunLine("-RFB/130:5,PXA=1:,G5,G6"), 0);
  EXPECT_EQ(g_reads.back().index, 0x2012);
  EXPECT_EQ(GlobalVariables[5], 0x1234);
  EXPECT_EQ(GlobalVariables[6], 0x5678);
  ASSERT_EQ(RunLine("-RFB/130:5,PXA[3]:,G5"), 0);
  EXPECT_EQ(static_cast<uint32_t>(g_reads.back().size), ('P' | 'X' << 8) | 3u << 16 | 0x40000000u);
}

TEST_F(FieldBusInstructionsTest, OtherBusesAreQueuedForTheIoWaitThread) {
  // The wait record has no fields of its own for a field bus, so general ones are reused: ticks
  // for node and bus kind, limits for index and subindex. The data bytes go low byte first, 0x1234
  // as 0x34, 0x12.
  ASSERT_EQ(RunLine("-WFB/10:3,0x2000,1,2,0x1234"), 0);
  ASSERT_EQ(task_->owner, IoWaitList);
  EXPECT_EQ(Wait().code, WaitCode("WFB "));
  EXPECT_EQ(Wait().startTick, 3u) << "node";
  EXPECT_EQ(Wait().endTick, 10u) << "bus kind";
  EXPECT_EQ(Wait().lowLimit, 0x2000);
  EXPECT_EQ(Wait().highLimit, 1);
  EXPECT_EQ(Wait().eventOption, 2) << "data bytes";
  EXPECT_EQ(Wait().points[0], 0x34);
  EXPECT_EQ(Wait().points[1], 0x12);

  GlobalVariables[6] = -1;
  ASSERT_EQ(RunLine("-RFB/11:1,-10,0,2,G6"), 0);
  EXPECT_EQ(task_->owner, ProcessStepList) << "written at once, nothing queued";
  // The -1 has been overwritten by 0, which shows that a value was really stored and the line did
  // not merely succeed.
  EXPECT_EQ(GlobalVariables[6], 0.0);

  Settings().ModuloFieldBusHilscher = 0;
  EXPECT_EQ(RunLine("-RFB/7:1,0x100,2,1,G6"), -105) << "no Hilscher module";
  Settings().ModuloFieldBusHilscher = kModuleOpen;
  // Two pairs, 1,G6 and 4,L1, make a count of 2. Each position keeps its own size code, variable
  // kind and variable number, so entry 1 describes L1 and entry 0 describes G6.
  ASSERT_EQ(RunLine("-RFB/7:1,0x100,2,1,G6,4,L1"), 0);
  ASSERT_EQ(task_->owner, IoWaitList);
  EXPECT_EQ(Wait().code, WaitCode("RFB "));
  EXPECT_EQ(Wait().count, 2);
  EXPECT_EQ(Wait().expected[1], 4);
  EXPECT_EQ(Wait().resultKinds[1], 'L');
  EXPECT_EQ(Wait().resultVariables[0], 6);
}

// EtherCAT mailbox objects on a fake driver device: the request as the driver reads it.
class MailboxFieldBusTest : public FieldBusInstructionsTest {
 protected:
  // The fake device is a member and exists before this body opens it by name; the destructor
  // closes the handle before the device goes away.
  MailboxFieldBusTest() { DriverDevice().main = win32::CreateFile(device_.Name()); }
  ~MailboxFieldBusTest() override { CloseDriverDevice(); }

  win32::testing::ScopedFakeDevice device_{"\\\\.\\Velomarch"};
};

TEST_F(MailboxFieldBusTest, WritesAndReadsReachTheDriversMailbox) {
  ASSERT_EQ(RunLine("-WFB/10:3,0x2000,1,2,0x1234"), 0);
  EXPECT_EQ(task_->owner, IoWaitList) << "and queued for the I/O wait thread";
  auto requests = device_->RequestsWithCode(kFieldBusObjectIoControl);
  ASSERT_EQ(requests.size(), 1u);
  // The layout checked here: node at byte 0, direction at 8, index low byte first at 9 and 10,
  // subindex at 11, size code at 13 and data from 15.
  const std::vector<uint8_t>& w = requests[0].input;
  ASSERT_EQ(w.size(), kFieldBusTransferBytes);
  EXPECT_EQ(w[0], 3) << "node";
  EXPECT_EQ(w[8], 1) << "write";
  EXPECT_EQ(w[9] | w[10] << 8, 0x2000);
  EXPECT_EQ(w[11], 1);
  EXPECT_EQ(w[13], 2) << "the first value's size code";
  EXPECT_EQ(w[15], 0x34);
  EXPECT_EQ(w[16], 0x12);

  win32::testing::FakeAnswer answer;
  // The answer's data starts at byte 15, as in a write. FE FF FF FF read low byte first is
  // 0xFFFFFFFE, which is -2 as a signed number.
  answer.patches.push_back({15, {0xFE, 0xFF, 0xFF, 0xFF}});
  device_->ScriptSequence(kFieldBusObjectIoControl, {answer});
  GlobalVariables[6] = 0;
  ASSERT_EQ(RunLine("-RFB/11:1,-11,0,4,G6"), 0);  // as many bytes as the size code
  EXPECT_EQ(task_->owner, ProcessStepList) << "a local block: answered at once";
  EXPECT_EQ(GlobalVariables[6], -2.0) << "a signed 32-bit answer";
  requests = device_->RequestsWithCode(kFieldBusObjectIoControl);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].input[8], 2) << "read";
}

// Without an EtherCAT master nothing answers a mailbox transfer: it reaches the driver and
// fails at once instead of waiting for ever; the local block is the driver's own and answers.
TEST_F(MailboxFieldBusTest, WithoutAMasterAMailboxTransferFailsAtOnce) {
  Settings().EtherCAT = 0;
  // Bus kind 11 alone does not make a request local: 11:3 with index 0x2000 fails like the others,
  // while 11:1 with index -11 is answered below.
  for (const char* line :
       {"-WFB/10:3,0x2000,1,2,0x1234", "-RFB/10:3,0x2000,1,2,G6", "-WFB/11:3,0x2000,1,2,0x1234"}) {
    EXPECT_EQ(RunLine(line), -105) << line;
    EXPECT_EQ(task_->owner, ProcessStepList) << line << ": queued";
  }
  EXPECT_EQ(device_->RequestsWithCode(kFieldBusObjectIoControl).size(), 3u);
  EXPECT_EQ(RunLine("-RFB/11:1,-11,0,4,G6"), 0) << "the local block";
}

}  // namespace
