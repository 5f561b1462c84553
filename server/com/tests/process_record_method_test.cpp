// GetSubSystemProcessRecord and GetSubSystemProcessParameters on heads and channels: a CNC
// head whose area holds known values answers PARAMETERS, POSITIONS and the line in
// execution through the methods; heads outside 0-31 and missing channels get their answers.
#include "server/com/process_record_method.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/com/safearray.h"
#include "platform/win32/lock.h"
#include "server/com/cvelomarch.h"
#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/executive/com_object_state.h"
#include "server/executive/motion_signal_rows.h"
#include "server/iso/head_state.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/manual_axis_rig.h"

namespace server_testing {
namespace {

constexpr int16_t kHead = 3;

class ProcessRecordTest : public ManualAxisRig {
 protected:
  ProcessRecordTest() {
    PrepareHeadAreas();
    object_ = CVelomarch::Create();
  }
  ~ProcessRecordTest() override {
    {
      win32::Guard guard(ExecutiveLock());
      for (CommandList* list : {CncChannelList, LatheChannelList, HeldCommandList}) {
        while (CommandPool.ListGetAt(list, 1) != nullptr) CommandPool.DeleteFirstCommand(list);
      }
    }
    if (fd_ >= 0) close(fd_);
    RestoreDefaultMotionRingHooks();
    PrepareHeadAreas();
  }

  // A channel command on list driving head `head` through one node on X and Y.
  CommandRecord* Channel(CommandList* list, int16_t owner, int16_t head) {
    win32::Guard executive(ExecutiveLock());
    CommandRecord* command = CommandPool.NewCommand(list);
    command->ownerKind = owner;
    win32::Guard allocator(AllocatorLock());
    IsoChannelRecord* channel = AllocIsoChannelRecord();
    channel->headNumber = head;
    ChannelHeadRecord* node = AddChannelHead(channel, command, nullptr, 1);
    node->slots[0] = {1, 1, 0};
    node->slots[1] = {1, 1, 1};
    (owner == kOwnerCncHead ? command->cncChannel : command->latheChannel) = channel;
    return command;
  }

  struct Record {
    com::HRESULT result;
    int error;
    com::tagELEMENTS block;
    com::BSTR text;
  };
  Record GetRecord(int sub, const char* process, const char* name) {
    Record r{com::S_OK, -1, {}, com::BSTR("kept")};
    for (double& e : r.block.dElements) e = 7.0;
    r.result = object_->GetSubSystemProcessRecord(sub, com::BSTR(""), com::BSTR(process),
                                                  com::BSTR(name), &r.text, &r.block, &r.error);
    return r;
  }

  struct Values {
    com::HRESULT result;
    int error;
    int count;
    com::VARIANT var;
  };
  Values GetParameters(int sub, const char* process, const char* name, int first = 1, int last = 1,
                       const char* path = "") {
    Values v{com::S_OK, -1, -1, com::VARIANT::Int16(42)};
    v.result = object_->GetSubSystemProcessParameters(sub, com::BSTR(path), com::BSTR(process),
                                                      com::BSTR(name), first, last, 0, &v.count,
                                                      &v.var, &v.error);
    return v;
  }

  // A program file whose second line is the line in execution of the channel.
  void LineInExecution(CommandRecord* command) {
    char path[] = "/tmp/velomarch-com-lineXXXXXX";
    fd_ = mkstemp(path);
    ASSERT_GE(fd_, 0);
    unlink(path);
    const std::string program = "N10 G0 X0\rN20 G1 X10 Y5\rN30 M30\r";
    ASSERT_EQ(write(fd_, program.data(), program.size()), static_cast<ssize_t>(program.size()));
    file_.fileDescriptor = fd_;
    std::strncpy(file_.name, "C:\\PROGS\\PART.ISO", sizeof file_.name - 1);
    context_.program = &file_;
    command->programContext = &context_;
    MotionBlock& block = command->cncChannel->currentMotionBlock;
    block.lineOffset = 10;
    block.blockNumber = 20;
    block.lineIndex = 1;
  }

  std::shared_ptr<CVelomarch> object_;
  ProgramRecord file_{};
  ExecutionContext context_{};
  int fd_ = -1;
};

TEST_F(ProcessRecordTest, ParametersOfANumberedHeadComeFromItsArea) {
  SetModalDefaultsCnc(kHead);
  HeadArea& area = *GetHeadArea(kHead);
  area.speed2 = 1200.0;
  double expected[kHeadStatusElements];
  GetHeadParametersCnc(kHead, expected);
  ASSERT_EQ(expected[5], 1200.0);

  for (const char* name : {"PARAMETERS", "parameters"}) {
    const Record r = GetRecord(-2, "3", name);
    EXPECT_EQ(r.result, com::S_OK) << name;
    EXPECT_EQ(r.error, 0);
    for (int i = 0; i < kHeadStatusElements; ++i)
      EXPECT_EQ(r.block.dElements[i], expected[i]) << name << " element " << i;
    EXPECT_EQ(r.text, com::BSTR("")) << "no axis named";
  }

  SetModalDefaultsTornio(kHead);
  GetHeadParametersCopy(kHead, expected);
  const Record lathe = GetRecord(-4, "3", "PARAMETERS");
  EXPECT_EQ(lathe.result, com::S_OK);
  EXPECT_EQ(lathe.block.dElements[6], 2.0) << "the lathe's plane G18";
  for (int i = 0; i < kHeadStatusElements; ++i) EXPECT_EQ(lathe.block.dElements[i], expected[i]);
}

TEST_F(ProcessRecordTest, PositionsComeFromTheChannelDrivingTheHead) {
  CommandRecord* command = Channel(CncChannelList, kOwnerCncHead, kHead);
  command->cncChannel->currentMotionBlock.motionCode = 1;
  command->cncChannel->currentMotionBlock.elements[4] = 12.0;
  GetHeadArea(kHead)->inchMode = 1;
  driver_.PositionOf("X", 25.4);
  driver_.PositionOf("Y", 50.8);

  const Record r = GetRecord(-2, "3", "POSITIONS");
  EXPECT_EQ(r.result, com::S_OK);
  EXPECT_EQ(r.error, 0);
  EXPECT_DOUBLE_EQ(r.block.dElements[11], 1.0);
  EXPECT_DOUBLE_EQ(r.block.dElements[12], 2.0);
  EXPECT_EQ(r.block.dElements[2], 2.0);
  EXPECT_EQ(r.block.dElements[3], 3.0);
  EXPECT_EQ(r.block.dElements[4], 12.0);
  EXPECT_EQ(r.text, com::BSTR("kept"));

  command->cncChannel->currentMotionBlock.motionCode = 78;
  EXPECT_EQ(GetRecord(-2, "3", "POSITIONS").result, com::S_FALSE) << "a marker block";

  // The same head number as a lathe: no lathe channel drives it.
  const Record lathe = GetRecord(-4, "3", "POSITIONS");
  EXPECT_EQ(lathe.result, com::S_OK);
  EXPECT_EQ(lathe.block.dElements[2], 99.0);
}

TEST_F(ProcessRecordTest, AChannelFoundOnALaterListStillAnswers) {
  CommandRecord* held = Channel(HeldCommandList, kOwnerCncHead, kHead);
  held->cncChannel->currentMotionBlock.motionCode = 1;
  // A lathe command with the same head on the CNC's list is not the CNC channel.
  Channel(CncChannelList, kOwnerLatheHead, kHead);
  const Record r = GetRecord(-2, "3", "POSITIONS");
  EXPECT_EQ(r.result, com::S_OK);
  EXPECT_EQ(r.block.dElements[2], 2.0) << "the held channel's positions, not the no-channel mark";
}

TEST_F(ProcessRecordTest, HeadsAndNamesWithoutAnAnswer) {
  Channel(CncChannelList, kOwnerCncHead, 5);  // drives another head
  struct Case {
    int sub;
    const char* process;
    const char* name;
    com::HRESULT result;
    int error;
    double element2;  // the rest is zero
  } const cases[] = {
      {-2, "3", "POSITIONS", com::S_OK, 0, 99.0},   // no channel has key 3
      {-2, "3x", "POSITIONS", com::S_OK, 0, 99.0},  // leading digits
      {-2, "32", "PARAMETERS", com::S_FALSE, 6, 0.0},
      {-2, "32", "POSITIONS", com::S_FALSE, 6, 0.0},
      {-2, "99999999999", "PARAMETERS", com::S_FALSE, 6, 0.0},
      {2, "3", "POSITIONS", com::S_FALSE, 6, 0.0},  // by name: no numbered head
      {2, "3", "PARAMETERS", com::S_FALSE, 6, 0.0},
      {-2, "3", "SPEED", com::S_FALSE, 6, 0.0},
      {1, "3", "PARAMETERS", com::S_FALSE, 1, 7.0},
      {3, "3", "POSITIONS", com::S_FALSE, 1, 7.0},
      {-3, "3", "POSITIONS", com::S_FALSE, 1, 7.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sub) + " " + c.process + " " + c.name);
    const Record r = GetRecord(c.sub, c.process, c.name);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.block.dElements[2], c.element2);
    const double rest = c.element2 == 7.0 ? 7.0 : 0.0;  // a sub-system not of heads: untouched
    for (int i : {0, 1, 11, 31}) EXPECT_EQ(r.block.dElements[i], rest) << i;
    EXPECT_EQ(r.text, com::BSTR("kept"));
  }
  EXPECT_EQ(ProcessNumber("0"), 0);
  EXPECT_EQ(ProcessNumber(""), 0);
  EXPECT_EQ(ProcessNumber("12ab3"), 12);
}

TEST_F(ProcessRecordTest, TheLineInExecutionOfANumberedChannel) {
  CommandRecord* command = Channel(CncChannelList, kOwnerCncHead, kHead);
  LineInExecution(command);

  Values v = GetParameters(-2, "3", "programcounter");
  EXPECT_EQ(v.result, com::S_OK);
  EXPECT_EQ(v.error, 0);
  EXPECT_EQ(v.count, 1);
  ASSERT_TRUE(v.var.IsArray());
  ASSERT_NE(v.var.ArrayValue()->Doubles(), nullptr);
  EXPECT_EQ(*v.var.ArrayValue()->Doubles(), std::vector<double>{1.0});

  v = GetParameters(-2, "3", "INSTRUCTIONINPROGRESS");
  EXPECT_EQ(v.result, com::S_OK);
  EXPECT_EQ(v.count, 1);
  ASSERT_TRUE(v.var.IsArray());
  ASSERT_NE(v.var.ArrayValue()->Texts(), nullptr);
  ASSERT_EQ(v.var.ArrayValue()->Texts()->size(), 1u);
  EXPECT_EQ(v.var.ArrayValue()->Texts()->at(0), com::BSTR("N20 G1 X10 Y5"));

  v = GetParameters(2, "part.iso", "PROGRAMCOUNTER", 1, 1, "c:\\progs\\");
  EXPECT_EQ(v.result, com::S_OK) << "by the program it runs";
  ASSERT_TRUE(v.var.IsArray());
  EXPECT_EQ(*v.var.ArrayValue()->Doubles(), std::vector<double>{1.0});

  struct Case {
    int sub;
    const char* process;
    const char* name;
    int first, last;
    int error;
  } const cases[] = {
      {-2, "4", "PROGRAMCOUNTER", 1, 1, 5},  // no channel with key 4
      {-4, "3", "PROGRAMCOUNTER", 1, 1, 5},  // no lathe channel
      {-2, "3", "PROGRAMCOUNTER", 1, 2, 5},
      {-2, "3", "INSTRUCTIONINPROGRESS", 0, 1, 5},
      {-2, "3", "SPEED", 1, 1, 6},
      {-2, "3", "PROGRAMCOUNTER", 2, 1, 4},
      {-7, "3", "PROGRAMCOUNTER", 1, 1, 1},
      {2, "other.iso", "PROGRAMCOUNTER", 1, 1, 5},
      {4, "part.iso", "PROGRAMCOUNTER", 1, 1, 5},  // the lathe runs nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sub) + " " + c.process + " " + c.name);
    const Values r = GetParameters(c.sub, c.process, c.name, c.first, c.last);
    EXPECT_EQ(r.result, com::S_FALSE);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.count, 0);
    EXPECT_FALSE(r.var.IsArray());
  }
}

TEST_F(ProcessRecordTest, ASearchByNameEndsAtAMatchWithoutAChannel) {
  CommandRecord* held = Channel(HeldCommandList, kOwnerCncHead, kHead);
  LineInExecution(held);
  Values v = GetParameters(2, "PART.ISO", "PROGRAMCOUNTER", 1, 1, "C:\\PROGS\\");
  EXPECT_EQ(v.result, com::S_OK) << "found on the held list";

  CommandRecord* task = nullptr;
  {
    win32::Guard guard(ExecutiveLock());
    task = CommandPool.NewCommand(CncChannelList);
  }
  task->ownerKind = kOwnerGpTask;  // runs the program too, without a channel record
  task->programContext = &context_;
  v = GetParameters(2, "PART.ISO", "PROGRAMCOUNTER", 1, 1, "C:\\PROGS\\");
  EXPECT_EQ(v.result, com::S_FALSE);
  EXPECT_EQ(v.error, 5);
  EXPECT_EQ(GetParameters(-2, "3", "PROGRAMCOUNTER").result, com::S_OK)
      << "by key that command is passed over";
}

}  // namespace
}  // namespace server_testing
