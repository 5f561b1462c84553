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
#include <utility>
#include <vector>

#include "platform/com/safearray.h"
#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "platform/win32/program_file.h"
#include "server/com/cvelomarch.h"
#include "server/config/head_areas.h"
#include "server/devicelink/drive_buses.h"
#include "server/executive/channel_records.h"
#include "server/executive/com_object_state.h"
#include "server/executive/motion_signal_rows.h"
#include "server/iso/heads/head_state.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/manual_axis_rig.h"

namespace server_testing {
namespace {

// The process strings "3" in the tests name this same head, so changing the number means changing
// those strings too.
constexpr int16_t kHead = 3;

// Fixture for calls on one COM object. Head areas and command lists are reached through global
// functions and variables, not fixture members, so the constructor prepares the areas and the
// destructor empties the lists and prepares the areas again; otherwise one test's channel could
// answer another test's search.
class ProcessRecordTest : public ManualAxisRig {
 protected:
  ProcessRecordTest() {
    PrepareHeadAreas();
    object_ = CVelomarch::Create();
  }
  ~ProcessRecordTest() override {
    {
      // The lists are emptied under the executive lock, each from its first command until position
      // 1 holds nothing. This happens in the destructor body, while the program and context
      // members that the commands point to still exist.
      win32::Guard guard(ExecutiveLock());
      for (CommandList* list :
           {CncChannelList, LatheChannelList, DrillChannelList, HeldCommandList}) {
        while (CommandPool.ListGetAt(list, 1) != nullptr) CommandPool.DeleteFirstCommand(list);
      }
    }
    // Both handles keep their -1 unless LineInExecution ran, so tests without a program file close
    // nothing here.
    if (fd_ >= 0) close(fd_);
    if (programHandle_ > 0) win32::CloseProgramFile(programHandle_);
    RestoreDefaultMotionRingHooks();
    PrepareHeadAreas();
  }

  // A channel command on list driving head `head` through one node on X and Y.
  CommandRecord* Channel(CommandList* list, int16_t owner, int16_t head) {
    // The executive lock is taken first and the allocator lock inside it, and both are held until
    // the channel is attached. Code that needs both should keep this order, since taking them the
    // other way round in another thread could deadlock.
    win32::Guard executive(ExecutiveLock());
    CommandRecord* command = CommandPool.NewCommand(list);
    // The owner kind, not the list, decides which of the three channel pointers receives the
    // record: CNC, lathe, and drilling for anything else. A test can therefore put a lathe command
    // on the CNC list.
    command->ownerKind = owner;
    win32::Guard allocator(AllocatorLock());
    IsoChannelRecord* channel = AllocIsoChannelRecord();
    channel->headNumber = head;
    // The node starts with no command of its own. Tests that need handle queries set headCommand
    // on it afterwards.
    ChannelHeadRecord* node = AddChannelHead(channel, command, nullptr, 1);
    node->slots[0] = {1, 1, 0};
    node->slots[1] = {1, 1, 1};
    (owner == kOwnerCncHead     ? command->cncChannel
     : owner == kOwnerLatheHead ? command->latheChannel
                                : command->drillChannel) = channel;
    return command;
  }

  // What one GetSubSystemProcessRecord call left behind: its result and its three outputs.
  struct Record {
    com::HRESULT result;
    int error;
    com::tagELEMENTS block;
    com::BSTR text;
  };
  Record GetRecord(int sub, const char* process, const char* name, const char* path = "") {
    // The outputs start with values the tests can tell from an answer: error -1, text "kept" and
    // 7.0 in each element. A 7.0 afterwards means the block was not touched, while 0.0 means the
    // method cleared it.
    Record r{com::S_OK, -1, {}, com::BSTR("kept")};
    for (double& e : r.block.dElements) e = 7.0;
    r.result = object_->GetSubSystemProcessRecord(sub, com::BSTR(path), com::BSTR(process),
                                                  com::BSTR(name), &r.text, &r.block, &r.error);
    return r;
  }

  // What one GetSubSystemProcessParameters call left behind. On success the answer is an array in
  // var, of doubles or of texts depending on the name asked for.
  struct Values {
    com::HRESULT result;
    int error;
    int count;
    com::VARIANT var;
  };
  Values GetParameters(int sub, const char* process, const char* name, int first = 1, int last = 1,
                       const char* path = "") {
    // Count -1 and a plain integer 42 go in, so a count of 0 after a refusal was written by the
    // method, and IsArray() is true only if an array was really stored.
    Values v{com::S_OK, -1, -1, com::VARIANT::Int16(42)};
    v.result = object_->GetSubSystemProcessParameters(sub, com::BSTR(path), com::BSTR(process),
                                                      com::BSTR(name), first, last, 0, &v.count,
                                                      &v.var, &v.error);
    return v;
  }

  // A program file whose second line is the line in execution of the channel.
  void LineInExecution(CommandRecord* command) {
    // mkstemp overwrites the six X characters in place, so the path has to be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/velomarch-com-lineXXXXXX";
    fd_ = mkstemp(path);
    // A failed ASSERT returns from this helper only; the calling test goes on. It also requires
    // the helper to return void.
    ASSERT_GE(fd_, 0);
    // Lines end in a bare carriage return. "N10 G0 X0" is 9 characters, 10 with its ending, so the
    // second line starts at byte 10, the lineOffset set below.
    const std::string program = "N10 G0 X0\rN20 G1 X10 Y5\rN30 M30\r";
    ASSERT_EQ(write(fd_, program.data(), program.size()), static_cast<ssize_t>(program.size()));
    programHandle_ = win32::OpenProgramFileHost(path);
    // The name can go once the file has been opened through it: the data lives until the
    // descriptors are closed, and nothing stays in /tmp even if the test crashes. Unlinking before
    // the open above would make that open fail.
    unlink(path);
    file_.fileDescriptor = programHandle_;
    // The copy leaves the last byte alone, and file_ starts zeroed, so the name stays terminated.
    // It is stored in capitals with its directory; tests ask for "part.iso" in "c:\progs\" to show
    // that case is ignored.
    std::strncpy(file_.name, "C:\\PROGS\\PART.ISO", sizeof file_.name - 1);
    context_.program = &file_;
    command->programContext = &context_;
    MotionBlock& block = command->cncChannel->currentMotionBlock;
    // Three views of the same line, which different answers use: byte offset 10 finds the text,
    // block number 20 becomes element 0 of the record, and the zero-based line index 1 is what
    // PROGRAMCOUNTER returns as a parameter.
    block.lineOffset = 10;
    block.blockNumber = 20;
    block.lineIndex = 1;
  }

  std::shared_ptr<CVelomarch> object_;
  ProgramRecord file_{};
  ExecutionContext context_{};
  int fd_ = -1;
  int32_t programHandle_ = -1;
};

TEST_F(ProcessRecordTest, ParametersOfANumberedHeadComeFromItsArea) {
  SetModalDefaultsCnc(kHead);
  HeadArea& area = *GetHeadArea(kHead);
  area.speed2 = 1200.0;
  double expected[kHeadStatusElements];
  GetHeadParametersCnc(kHead, expected);
  // Pins one known value in the expected block, so that the comparisons below cannot pass merely
  // because both sides hold defaults.
  ASSERT_EQ(expected[5], 1200.0);

  for (const char* name : {"PARAMETERS", "parameters"}) {
    const Record r = GetRecord(-2, "3", name);
    EXPECT_EQ(r.result, com::S_OK) << name;
    EXPECT_EQ(r.error, 0);
    for (int i = 0; i < kHeadStatusElements; ++i)
      EXPECT_EQ(r.block.dElements[i], expected[i]) << name << " element " << i;
    EXPECT_EQ(r.text, com::BSTR("")) << "no axis named";
  }

  // The same area is now filled with lathe defaults and read through sub-system -4. The expected
  // values must be fetched again, since those of the CNC head no longer apply.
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
  // Inch mode divides the driver's millimetres by 25.4: X at 25.4 reads 1.0 in element 11 and Y at
  // 50.8 reads 2.0 in element 12. The 12.0 taken from the motion block comes through unconverted.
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
  // POSITIONS leaves the text output alone, unlike PARAMETERS, which replaces it with an empty
  // string.
  EXPECT_EQ(r.text, com::BSTR("kept"));

  command->cncChannel->currentMotionBlock.motionCode = 78;
  EXPECT_EQ(GetRecord(-2, "3", "POSITIONS").result, com::S_FALSE) << "a marker block";

  // The same head number as a lathe: no lathe channel drives it.
  const Record lathe = GetRecord(-4, "3", "POSITIONS");
  EXPECT_EQ(lathe.result, com::S_OK);
  // Having no channel is not a failure here: the call succeeds and puts 99 in element 2 as the
  // mark.
  EXPECT_EQ(lathe.block.dElements[2], 99.0);
}

TEST_F(ProcessRecordTest, AChannelFoundOnALaterListStillAnswers) {
  // The only CNC channel for this head sits on the held list, so the search has to get past the
  // CNC list, where the command added next has the right head number but the wrong owner.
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
  // element2 tells three outcomes apart: 99 for a valid head without a channel, 0 for a refusal
  // after the block was cleared, and 7 for a sub-system refused before the block was touched. The
  // process "99999999999" does not fit in 32 bits and is refused like 32, not wrapped to some
  // valid head.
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
  // Digits are read up to the first other character, and no digits at all gives 0. Text without a
  // number therefore addresses head 0, which the VALUE_P test relies on with "x".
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
  // The array holds either doubles or texts, and the accessor is checked for null before it is
  // dereferenced, so a wrong kind fails the test instead of crashing it.
  ASSERT_NE(v.var.ArrayValue()->Doubles(), nullptr);
  EXPECT_EQ(*v.var.ArrayValue()->Doubles(), std::vector<double>{1.0});

  v = GetParameters(-2, "3", "INSTRUCTIONINPROGRESS");
  EXPECT_EQ(v.result, com::S_OK);
  EXPECT_EQ(v.count, 1);
  ASSERT_TRUE(v.var.IsArray());
  ASSERT_NE(v.var.ArrayValue()->Texts(), nullptr);
  ASSERT_EQ(v.var.ArrayValue()->Texts()->size(), 1u);
  // The text runs from byte 10 up to the carriage return, which is not part of the answer.
  EXPECT_EQ(v.var.ArrayValue()->Texts()->at(0), com::BSTR("N20 G1 X10 Y5"));

  v = GetParameters(2, "part.iso", "PROGRAMCOUNTER", 1, 1, "c:\\progs\\");
  EXPECT_EQ(v.result, com::S_OK) << "by the program it runs";
  ASSERT_TRUE(v.var.IsArray());
  EXPECT_EQ(*v.var.ArrayValue()->Doubles(), std::vector<double>{1.0});

  // Error 1 is an unknown sub-system, 4 a range whose first exceeds its last, 5 a missing channel
  // or an index outside what the name offers, and 6 an unknown name. The reversed range 2 to 1
  // gives 4 although 2 is also beyond the single value.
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
  // The CNC list is searched before the held list, so the task is now met first. Its program
  // matches, the search by name stops there, and the missing channel gives error 5 even though the
  // held command would have answered.
  v = GetParameters(2, "PART.ISO", "PROGRAMCOUNTER", 1, 1, "C:\\PROGS\\");
  EXPECT_EQ(v.result, com::S_FALSE);
  EXPECT_EQ(v.error, 5);
  EXPECT_EQ(GetParameters(-2, "3", "PROGRAMCOUNTER").result, com::S_OK)
      << "by key that command is passed over";
}

// ---- the process record, the head record and the drilling record ----

// A head with known values in every field a process record reads.
void KnownHead(HeadArea& a) {
  a.activeOrigin = 2;
  a.toolInSpindle = 7;
  // The row differs from the tool number 7 on purpose: element 2 must show the tool, while the
  // offsets must be looked up by row.
  a.toolInSpindleRow = 6;
  // The first value is the radius, returned as 1.5 in element 20; the next four, 10 to 13, go to
  // elements 7 to 10.
  const ToolOffsets offsets{{-1.5, 10.0, 11.0, 12.0, 13.0, 14.0}};
  a.toolOffsets[6] = offsets;
  a.speed2 = 1200.0;
  a.feed = 300.0;
  a.speed = 1100.0;
  // The two position sets use separate number ranges, from 1 and from 21, so exchanging them would
  // show in elements 11 onward and 22 onward.
  for (int i = 0; i < kHeadAreaAxes; ++i) {
    a.newestPreparedPosition[i] = 1.0 + i;
    a.preparedPosition[i] = 21.0 + i;
  }
  a.lastMCode = 8;
  a.lastGCode = 1;
}

// Elements 1, 2 and 5-30 of KnownHead.
void ExpectKnownHead(const com::tagELEMENTS& block) {
  // Elements 0, 3, 4 and 31 are left to the caller, because they differ between the head record
  // and the channel's record.
  const double* e = block.dElements;
  EXPECT_EQ(e[1], 2.0);
  EXPECT_EQ(e[2], 7.0);
  EXPECT_EQ(e[5], 1200.0);
  EXPECT_EQ(e[6], 300.0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e[7 + i], 10.0 + i) << "offset " << i + 2;
  for (int i = 0; i < kHeadAreaAxes; ++i) {
    EXPECT_EQ(e[11 + i], 1.0 + i);
    EXPECT_EQ(e[22 + i], 21.0 + i);
  }
  EXPECT_EQ(e[20], 1.5) << "the radius without its sign";
  EXPECT_EQ(e[21], 1100.0);
}

// A Caldor module that answers a queue query with ten times the handle as its state.
// Answers as the driver does: the state bits at 22 and the path speed at 26 (id / 10 mm/min).
int AnswerHandleState(int /*token*/, VosDrvCommandRecord* request, int type) {
  if (type != -21) return 0;
  const uint32_t state = 4;
  const float speed = static_cast<float>(request->id) / 10.0f;
  // Offsets 22 and 26 are not multiples of four, so the values are copied bytewise instead of
  // being stored through a misaligned pointer.
  std::memcpy(reinterpret_cast<uint8_t*>(request) + 22, &state, sizeof state);
  std::memcpy(reinterpret_cast<uint8_t*>(request) + 26, &speed, sizeof speed);
  return 1;
}

TEST_F(ProcessRecordTest, TheLineInExecutionGivesTheHeadRecordThenTheChannelsRecord) {
  HeadArea& area = *GetHeadArea(kHead);
  KnownHead(area);
  // Not set up for a program: no head record, and no channel has key 3.
  Record r = GetRecord(-2, "3", "PROGRAMCOUNTER");
  EXPECT_EQ(r.result, com::S_OK);
  EXPECT_EQ(r.error, 0);
  for (double e : r.block.dElements) EXPECT_EQ(e, 0.0);
  EXPECT_EQ(r.text, com::BSTR("kept"));

  // This flag is what lets the head record be filled: with the same known values and the flag
  // unset, the block above came back as zeros.
  area.initialised = 1;
  r = GetRecord(-2, "3", "PROGRAMCOUNTER");
  EXPECT_EQ(r.result, com::S_OK);
  EXPECT_EQ(r.block.dElements[0], -1.0) << "the head record";
  EXPECT_EQ(r.block.dElements[3], 8.0);
  EXPECT_EQ(r.block.dElements[4], 1.0);
  EXPECT_EQ(r.block.dElements[31], 0.0);
  ExpectKnownHead(r.block);
  EXPECT_EQ(r.text, com::BSTR("kept"));
  // Row -1 means no tool in the spindle. The offsets and the radius then read as zero, and the row
  // must not be used as an index.
  area.toolInSpindleRow = -1;
  r = GetRecord(-2, "3", "PROGRAMCOUNTER");
  for (int i = 7; i <= 10; ++i) EXPECT_EQ(r.block.dElements[i], 0.0) << "no tool in spindle";
  EXPECT_EQ(r.block.dElements[20], 0.0);
  area.toolInSpindleRow = 6;
  EXPECT_EQ(GetRecord(-2, "3", "SPEED").error, 6) << "step 1 fills, the name is still refused";

  CommandRecord* command = Channel(CncChannelList, kOwnerCncHead, kHead);
  LineInExecution(command);
  MotionBlock& block = command->cncChannel->currentMotionBlock;
  // These differ from the head's own 8 and 1, so elements 3 and 4 show whether the channel's block
  // or the head area was read.
  block.lastMCode = 3;
  block.lastGCode = 2;
  CommandRecord first{}, last{};
  first.handle = 3601;
  last.handle = 3602;
  {
    win32::Guard guard(AllocatorLock());
    command->cncChannel->headList->headCommand = &first;
    AddChannelHead(command->cncChannel, command, &last, 2);
  }
  for (const char* name : {"INSTRUCTIONINPROGRESS", "programcounter"}) {
    SCOPED_TRACE(name);
    // Drops the requests recorded earlier, so the two queries counted below, one for each node,
    // belong to this call alone.
    driver_.Clear();
    r = GetRecord(-2, "3", name);
    EXPECT_EQ(r.result, com::S_OK);
    EXPECT_EQ(r.text, com::BSTR("N20 G1 X10 Y5"));
    EXPECT_EQ(r.block.dElements[0], 20.0) << "the block's number";
    EXPECT_EQ(r.block.dElements[3], 3.0);
    EXPECT_EQ(r.block.dElements[4], 2.0);
    ExpectKnownHead(r.block);
    // Element 31 asks each node command's handle state; the last node's answer counts.
    const auto queries = driver_.WithCode(-21);
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[1].size(), 30u);
    // The request carries the node's handle at offset 2 and its own length, 30, at offset 10.
    EXPECT_EQ(ValueAt<int16_t>(queries[1], 2), 3602);
    EXPECT_EQ(ValueAt<int16_t>(queries[1], 10), 30);
  }
  // With the Caldor module loaded it answers the query in place of the driver.
  EtelModule().loaded = true;
  EtelModule().api.HandlerDriveEtel = &AnswerHandleState;
  driver_.Clear();
  r = GetRecord(-2, "3", "PROGRAMCOUNTER");
  // The module answers with handle / 10, so the last node's 3602 gives 360.2; the first would have
  // given 360.1.
  EXPECT_FLOAT_EQ(r.block.dElements[31], 360.2f) << "the last node's path speed, not the state";
  EXPECT_TRUE(driver_.WithCode(-21).empty());
  // The module is global, so it is unloaded here; left in place, it would go on answering queries
  // in place of the driver.
  EtelModule().loaded = false;
  EtelModule().api.HandlerDriveEtel = nullptr;

  // By the program it runs: a positive form reads no head record.
  r = GetRecord(2, "part.iso", "PROGRAMCOUNTER", "c:\\progs\\");
  EXPECT_EQ(r.result, com::S_OK);
  EXPECT_EQ(r.block.dElements[0], 20.0);
  EXPECT_EQ(r.text, com::BSTR("N20 G1 X10 Y5"));
  r = GetRecord(2, "other.iso", "PROGRAMCOUNTER", "c:\\progs\\");
  EXPECT_EQ(r.result, com::S_OK) << "no channel: result 0";
  EXPECT_EQ(r.block.dElements[0], 0.0);
  EXPECT_EQ(r.text, com::BSTR("kept"));
}

TEST_F(ProcessRecordTest, ParametersTakeARangeOfTheChannelsRecord) {
  KnownHead(*GetHeadArea(kHead));
  CommandRecord* command = Channel(CncChannelList, kOwnerCncHead, kHead);
  LineInExecution(command);
  command->cncChannel->currentMotionBlock.lastGCode = 2;
  CommandRecord node{};
  node.handle = 3601;
  // Gives the node a command with a handle, so that the absence of queries checked below is not
  // simply due to having nothing to ask about.
  command->cncChannel->headList->headCommand = &node;

  // The range counts from 1 and the record from 0: 5 to 6 takes element 4, the block's last G code
  // 2, and element 5, the speed 1200.
  Values v = GetParameters(-2, "3", "PARAMETERS", 5, 6);
  EXPECT_EQ(v.result, com::S_OK);
  EXPECT_EQ(v.count, 2);
  ASSERT_TRUE(v.var.IsArray());
  EXPECT_EQ(*v.var.ArrayValue()->Doubles(), (std::vector<double>{2.0, 1200.0}))
      << "record elements 4 and 5";
  v = GetParameters(2, "PART.ISO", "parameters", 1, 32, "C:\\PROGS\\");
  EXPECT_EQ(v.result, com::S_OK);
  EXPECT_EQ(v.count, 32);
  ASSERT_TRUE(v.var.IsArray());
  const std::vector<double>& all = *v.var.ArrayValue()->Doubles();
  ASSERT_EQ(all.size(), 32u);
  EXPECT_EQ(all[0], 20.0);
  EXPECT_EQ(all[21], 1100.0);
  EXPECT_EQ(all[31], 0.0);
  EXPECT_TRUE(driver_.WithCode(-21).empty()) << "element 31 is the record method's";

  // The range must lie wholly within 1 to 32. With 32-33 the first index is valid, yet the call is
  // refused and not cut short.
  for (const auto& [first, last] : {std::pair{0, 1}, {1, 33}, {32, 33}}) {
    SCOPED_TRACE(std::to_string(first) + "-" + std::to_string(last));
    const Values r = GetParameters(-2, "3", "PARAMETERS", first, last);
    EXPECT_EQ(r.result, com::S_FALSE);
    EXPECT_EQ(r.error, 5);
    EXPECT_FALSE(r.var.IsArray());
  }
  EXPECT_EQ(GetParameters(-2, "4", "PARAMETERS", 1, 2).error, 5) << "no channel with key 4";
}

TEST_F(ProcessRecordTest, ValuePReadsTheNumberedHeadsParameters) {
  HeadArea& area = *GetHeadArea(kHead);
  area.Parameters[0] = 4.5;
  area.Parameters[31] = 9.0;
  // Head 0 gets its own value because process "x" reads as number 0; asking it for P2 must find
  // this 6.0.
  GetHeadArea(0)->Parameters[1] = 6.0;
  struct Case {
    int sub;
    const char* process;
    int first;
    double value;  // error 5 when negative
  } const cases[] = {
      {-2, "3", 1, 4.5}, {-2, "3", 32, 9.0}, {-2, "3", 33, -1},
      {-2, "3", 0, -1},  {-4, "3", 1, 4.5},  {-2, "x", 2, 6.0},
      {2, "3", 1, -1},   {-2, "32", 1, -1},  {-5, "3", 32, 9.0},
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(std::to_string(c.sub) + " " + c.process + " P" + std::to_string(c.first));
    const Values v = GetParameters(c.sub, c.process, "VALUE_P", c.first, c.first);
    if (c.value < 0) {
      EXPECT_EQ(v.result, com::S_FALSE);
      EXPECT_EQ(v.error, 5);
      EXPECT_FALSE(v.var.IsArray());
      return;
    }
    EXPECT_EQ(v.result, com::S_OK);
    EXPECT_EQ(v.count, 1);
    ASSERT_TRUE(v.var.IsArray());
    EXPECT_EQ(*v.var.ArrayValue()->Doubles(), std::vector<double>{c.value});
  };
  for (const Case& c : cases) check(c);
  // A drilling head in library mode counts its P variables from 0.
  area.drillLibraryMode = 2;
  for (const Case& c :
       {Case{-5, "3", 0, 4.5}, Case{-5, "3", 31, 9.0}, Case{-5, "3", 32, -1}, Case{-2, "3", 0, -1}})
    check(c);
}

TEST_F(ProcessRecordTest, ADrillingHeadAnswersItsOwnBlockAndRecord) {
  // Run time and piece rate depend on the clock, so it is moved by hand. Starting at 10000 with a
  // run start of 7000, the first read gives 3.0 seconds.
  win32::ManualClock clock{10000};
  win32::SetCurrentClock(&clock);
  HeadArea& area = *GetHeadArea(kHead);
  for (int i = 0; i < kDrillParameterValues; ++i) area.drillParameters.value[i] = 100.0 + i;
  area.speed2 = 1200.0;
  DrillHeadCounters& d = area.drillCounters;
  d.counters[0] = 5;
  d.counters[2] = 7;
  d.values[1] = 2.5;
  d.further[4] = 13;
  d.runStartTick = 7000;
  d.pieceCounter = 10;

  Record r = GetRecord(-5, "3", "PARAMETERS");
  EXPECT_EQ(r.result, com::S_OK);
  for (int i = 0; i < kHeadStatusElements; ++i)
    EXPECT_EQ(r.block.dElements[i], i < kDrillParameterValues ? 100.0 + i : 0.0) << i;
  r = GetRecord(-5, "3", "POSITIONS");
  EXPECT_EQ(r.block.dElements[2], 99.0) << "no drilling channel";
  EXPECT_EQ(GetRecord(-5, "3", "PROGRAMCOUNTER").block.dElements[0], 0.0)
      << "no head record for a drilling head, no channel";

  CommandRecord* drilling = Channel(DrillChannelList, kOwnerDrillHead, kHead);
  r = GetRecord(-5, "3", "POSITIONS");
  EXPECT_EQ(r.result, com::S_OK);
  // With a channel present the positions are plain zeros; the 99 mark is gone.
  for (double e : r.block.dElements) EXPECT_EQ(e, 0.0);

  // The first read takes the rate's stamp; one 2 s later with 4 more pieces: 120 a minute.
  r = GetRecord(-5, "3", "PROGRAMCOUNTER");
  EXPECT_EQ(r.result, com::S_OK);
  EXPECT_EQ(r.text, com::BSTR("kept")) << "a drilling record has no text";
  const double expected[] = {5, 0, 7, 3.0, 0, 1200, 0, 2.5, 0, 0, 0, 0, 13};
  for (int i = 0; i < 13; ++i) EXPECT_DOUBLE_EQ(r.block.dElements[i], expected[i]) << i;
  // The clock is now 12000: the run time is 5.0 s, and 4 pieces in 2000 ms make 4 * 60000 / 2000 =
  // 120 a minute.
  clock.Advance(2000);
  d.pieceCounter = 14;
  r = GetRecord(-5, "3", "INSTRUCTIONINPROGRESS");
  EXPECT_DOUBLE_EQ(r.block.dElements[3], 5.0);
  EXPECT_DOUBLE_EQ(r.block.dElements[4], 120.0);
  clock.Advance(500);
  // Six more pieces in 500 ms would be 720 a minute if sampled. The rate stays at 120, and the
  // stop tick fixes the run time at (11000 - 7000) / 1000 = 4.0 s.
  d.pieceCounter = 20;
  d.runStopTick = 11000;
  r = GetRecord(-5, "3", "PROGRAMCOUNTER");
  EXPECT_DOUBLE_EQ(r.block.dElements[4], 120.0) << "within a second: no new sample";
  EXPECT_DOUBLE_EQ(r.block.dElements[3], 4.0) << "stopped: stop minus start";
  EXPECT_EQ(d.timeWindow[kDrillRateWindow - 2], 2000u) << "the windows moved down";
  EXPECT_EQ(d.counterWindow[kDrillRateWindow - 2], 4);

  Values v = GetParameters(-5, "3", "PROGRAMCOUNTER");
  EXPECT_EQ(v.result, com::S_OK);
  ASSERT_TRUE(v.var.IsArray());
  EXPECT_EQ(*v.var.ArrayValue()->Doubles(), std::vector<double>{0.0});
  v = GetParameters(-5, "3", "INSTRUCTIONINPROGRESS");
  ASSERT_TRUE(v.var.IsArray());
  EXPECT_EQ(v.var.ArrayValue()->Texts()->at(0), com::BSTR(""));
  v = GetParameters(-5, "3", "PARAMETERS", 6, 6);
  ASSERT_TRUE(v.var.IsArray());
  // As a parameter range, PARAMETERS reads the drilling record, whose element 5 is the speed. The
  // record method's PARAMETERS reads the drill parameter block instead, where element 5 is 105.
  EXPECT_EQ(*v.var.ArrayValue()->Doubles(), std::vector<double>{1200.0});
  // The manual clock is a local of this test, so it must be detached before the test returns, or
  // later time reads would use a destroyed object.
  win32::SetCurrentClock(nullptr);
  win32::Guard guard(AllocatorLock());  // the drilling end frees its record, not the pool
  ReleaseIsoChannelRecord(drilling->drillChannel);
  // Cleared so that the command, still on its list until the destructor drains it, does not keep a
  // pointer to the released record.
  drilling->drillChannel = nullptr;
}

}  // namespace
}  // namespace server_testing
