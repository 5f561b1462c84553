// Opening a channel fed by a client's element stream: the head of the selector and the ETEL
// request, the two value lists and the names, the stream values of mode -1, what refused input
// leaves (nothing), the head event programs and the engage values of an inserted block.
#include "server/iso/cnc/iso_stream_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/config/element_definitions.h"
#include "server/config/head_settings.h"
#include "server/config/server_paths.h"
#include "server/config/system_elements.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/driver_protocol.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/executive/global_operations.h"
#include "server/iso/cnc/cnc_block_reader.h"
#include "server/iso/cnc/cnc_channel_end.h"
#include "server/iso/cnc/cnc_look_ahead.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/dispatch/iso_executive_services.h"
#include "server/iso/heads/cnc_tool_radius.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/testing/iso_parser_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/execution_context.h"
#include "server/testing/recording_driver_link.h"

namespace server_testing {
namespace {

// The fake is a plain function behind a pointer and has no fixture to write to, so what it sees is
// kept in globals. The bytes are copied because the record returns to its pool after the call.
std::vector<uint8_t> g_etelRequest;
int g_etelType = 0;
// Refusing the request also shows that an opening doesn't depend on the drive: the tests still
// expect LoadIsoChannelData to return 0.
int FakeIfDriveEtel(int, VosDrvCommandRecord* request, int type, int16_t*) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(request);
  g_etelRequest.assign(bytes, bytes + 143);
  g_etelType = type;
  return 1;  // refused: the record goes back to its pool
}

// Opens real channels through LoadIsoChannelData with two configured heads and a faked drive
// interface. The channels opened through Load() are remembered, so that the destructor can end
// them.
class IsoStreamChannelTest : public IsoParserFixture {
 protected:
  IsoStreamChannelTest() {
    SetExecutiveServices(&services_);
    Paths().PathSistema = "C:\\SYS\\";
    std::filesystem::create_directories(files_.File("c/SYS"));
    for (int k = 0; k < 2; ++k) {
      rows_[k].headNumber = static_cast<int16_t>(k);
      rows_[k].axisAssigned[0] = rows_[k].axisAssigned[1] = 1;
      // The global table points into this fixture, so the destructor has to clear both entries
      // before the rows are gone.
      CncHeadTable[k] = &rows_[k];
    }
    // Makes the two heads distinguishable: a unit of 1 in a head area can only have come from the
    // second row.
    rows_[1].inch = 1;
    CncHeadCount = 2;
    EtelModule().loaded = true;
    EtelModule().api.IfDriveEtel = &FakeIfDriveEtel;
    // The global outlives a test. The refusal test reads an empty request as proof that the drive
    // was never asked.
    g_etelRequest.clear();
  }
  // Each channel is ended before its command is recycled, both under the lock. The list to recycle
  // from is read from the command itself, because channels move between lists while they run. The
  // services are withdrawn only after the last channel has ended.
  ~IsoStreamChannelTest() override {
    env_.Locked([&] {
      for (CommandRecord* command : opened_) {
        EndIsoProcessCnc(command, 0);
        RecycleCommand(CommandPool, command->owner, command);
      }
    });
    EXPECT_EQ(ActiveIsoCommand.load(), nullptr) << "the channel's end clears it";
    EtelModule() = EtelModuleState{};
    CncHeadTable[0] = CncHeadTable[1] = nullptr;
    CncHeadCount = 0;
    SetExecutiveServices(nullptr);
  }

  // LoadIsoChannelData on a thread of its own: its 50 ms pause runs on the manual clock.
  int16_t Load(int mode, std::vector<double> values, std::string names = "",
               CommandRecord** out = nullptr) {
    // Parameters not named by a test become 0, and the request passes a bare pointer without a
    // length, so the list is filled up to its full slot count.
    values.resize(kIsoParameterSlots, 0.0);
    IsoChannelRequest request;
    request.mode = mode;
    // Appears again in the head event program as local 15, which holds this head plus one: 5.
    request.head = 4;
    request.names = names;
    request.parameters = values.data();
    std::atomic<int16_t> result{-1};
    CommandRecord* command = nullptr;
    std::thread loader([&] { result = LoadIsoChannelData(&command, request); });
    while (result.load() == -1) {
      // The loader sleeps on the manual clock, so this thread has to move the time, and only once
      // a sleeper is there to be woken.
      if (env_.clock.WaiterCount() > 0) env_.clock.Advance(50);
      std::this_thread::yield();
    }
    loader.join();
    // A refused request leaves the pointer null and gives the destructor nothing to end.
    if (command != nullptr) opened_.push_back(command);
    if (out != nullptr) *out = command;
    return result.load();
  }
  IsoStreamChannel& Stream(CommandRecord* command) { return *command->cncChannel->streamChannel; }

  win32::testing::TempFolder files_;
  win32::testing::ScopedRegistry registry_{files_};
  RecordingDriverLink driver_;
  IsoExecutiveServices services_;
  HeadSettings rows_[2]{};
  std::vector<CommandRecord*> opened_;
};

TEST_F(IsoStreamChannelTest, TheSelectorNamesTheHeadAndTheEtelRequestCarriesIt) {
  struct Case {
    double selector;
    int16_t head;
    uint8_t byte;
  };
  // The selector counts heads from 1, so 1 gives head 0 and 2 gives head 1, while 0 also falls to
  // head 0. The negative -3 selects head 0 too, but changes the request byte from 178 to 179.
  for (const Case& c : {Case{0, 0, 178}, Case{1, 0, 178}, Case{-3, 0, 179}, Case{2, 1, 178}}) {
    CommandRecord* command = nullptr;
    ASSERT_EQ(Load(0, {0, c.selector, 1500}, "", &command), 0) << c.selector;
    EXPECT_EQ(command->cncChannel->headNumber, c.head) << c.selector;
    ASSERT_EQ(g_etelRequest.size(), 143u);
    EXPECT_EQ(g_etelType, 14);
    // Seven 16-bit words cover bytes 0 to 13, so byte 14, checked below, is the first one after
    // them. Word 5 repeats the length of 143 bytes that the fake copied.
    int16_t words[7];
    std::memcpy(words, g_etelRequest.data(), sizeof words);
    EXPECT_EQ(words[0], 14);
    EXPECT_EQ(words[5], 143);
    EXPECT_EQ(words[6], 1);
    EXPECT_EQ(g_etelRequest[14], c.byte) << c.selector;
    env_.Locked([&] {
      EndIsoProcessCnc(command, 0);
      RecycleCommand(CommandPool, command->owner, command);
    });
    // The channel was ended here, so it must leave the list or the destructor would end it a
    // second time.
    opened_.pop_back();
  }
}

// The parameters are packed one after the other: slot 1 the selector, slot 2 the feed, then a
// count of 2 with 7 and 8, then a count of 3 with 1, 2 and 3. The second count has no fixed place;
// it follows the first list.
TEST_F(IsoStreamChannelTest, TheListsNamesAndModeBitsOfAnOpening) {
  DigitalInputTable[0]->pointKind = static_cast<int16_t>(IoPointKind::DigitalInput);
  // The channel settings are global. They are changed for the opening and put back once the values
  // derived from them have been checked.
  const ChannelSettings saved = CncChannelSettings();
  CncChannelSettings().FlagFreccia = 1;
  CncChannelSettings().ValoreFreccia = 0.05;
  CommandRecord* command = nullptr;
  ASSERT_EQ(
      Load(0x1 | 0x200, {0, 2, 1500, 2, 7, 8, 3, 1, 2, 3}, "A;B;IN1;;X;Y;SIX;SEVEN", &command), 0);
  IsoChannelRecord& r = *command->cncChannel;
  IsoStreamChannel& s = Stream(command);
  EXPECT_EQ(r.headNumber, 1);
  EXPECT_EQ(GetHeadArea(1)->feed, 1500.0);
  EXPECT_EQ(GetHeadArea(1)->configuredUnit, 1) << "the selected head's own row";
  EXPECT_EQ(GetHeadArea(1)->lookAheadEnable, 1) << "the chord settings, as a program load";
  EXPECT_EQ(GetLookAheadHeadWords(1)->wantedChordError, 0.05);
  CncChannelSettings() = saved;
  EXPECT_EQ(s.firstCount, 2);
  EXPECT_EQ(s.firstList[0], 7.0);
  EXPECT_EQ(s.firstList[1], 8.0);
  EXPECT_EQ(s.secondCount, 3);
  EXPECT_EQ(s.secondList[2], 3.0);
  EXPECT_STREQ(s.names[0], "A");
  EXPECT_STREQ(s.names[2], "IN1");
  EXPECT_STREQ(s.names[3], "X") << "a doubled separator leaves no gap";
  EXPECT_STREQ(s.names[6], "SEVEN");
  // The slot holds an index into the digital input table, so 0 is a real input and -1 stands for
  // none.
  EXPECT_EQ(s.forcedInputs[0], 0) << "IN1's slot";
  EXPECT_EQ(s.forcedInputs[1], -1);
  EXPECT_EQ(s.firstProfile, 1);
  EXPECT_EQ(command->stepMode, 1);
  EXPECT_EQ(command->stepArmed, -89);
  EXPECT_EQ(r.directEvent9, 1);
  EXPECT_EQ(r.streamFlag, 1);
  EXPECT_EQ(r.directJoin, 1);
  ASSERT_NE(r.elementRing, nullptr);
  EXPECT_EQ(r.elementRing->capacity, 128);
  EXPECT_EQ(r.elementRing->count, 0);
  EXPECT_EQ(ActiveIsoCommand.load(), command);
  // The low 16 bits are the command's own handle, and the upper half is never 0, so a stream
  // handle can't be mistaken for a command handle.
  EXPECT_EQ(IsoStreamHandle(command) & 0xFFFFu, static_cast<uint16_t>(command->handle));
  EXPECT_NE(IsoStreamHandle(command) >> 16, 0u) << "never a bare command handle";

  // Name 3's input, forced at the opening, is the one the first completed element resets.
  EXPECT_EQ(r.forcedInputIndex, 0);
  env_.Locked([&] { services_.ResetStreamForcedInput(command); });
  EXPECT_EQ(r.forcedInputIndex, -1) << "once";
}

// Slot 0 is the number of values that follow, and value n lands in values[n]. Here -10 is stored
// as its magnitude 10, while 5 and 50 also reach the motion words of the head as speed cap and
// percentage.
TEST_F(IsoStreamChannelTest, ModeMinusOneSetsTheStreamValuesOfTheActiveChannel) {
  EXPECT_EQ(Load(-1, {3, -10, 5, 50}), 0) << "no active channel: nothing, still 0";
  CommandRecord* command = nullptr;
  ASSERT_EQ(Load(0, {0, 1, 1000}, "", &command), 0);
  IsoStreamChannel& s = Stream(command);
  // Set by hand so that the change to 0 made by the next call can be seen.
  s.processOn = 1.0;
  ASSERT_EQ(Load(-1, {3, -10, 5, 50}), 0);
  EXPECT_EQ(s.values[1], 10.0);
  EXPECT_EQ(s.processOn, 0.0);
  EXPECT_EQ(s.values[2], 5.0);
  EXPECT_EQ(s.values[3], 50.0);
  EXPECT_EQ(GetCncMotionWords(0)->speedCap, 5.0);
  EXPECT_EQ(GetCncMotionWords(0)->speedPercentage, 50.0);

  // One count and twenty values. The 7.0 fills slots without a case of their own: slot 5 shows the
  // scaling of 1.5 to 1500, slot 8 a sign that is kept, and the 99 in slot 16 that the rapid feed
  // of 7 is not taken from there.
  std::vector<double> twenty(21, 7.0);
  twenty[0] = 20;
  twenty[5] = 1.5;
  twenty[8] = -0.2;
  twenty[16] = 99.0;
  ASSERT_EQ(Load(-1, twenty), 0);
  EXPECT_EQ(s.values[5], 1500.0);
  EXPECT_EQ(s.values[8], -0.2) << "no absolute value";
  EXPECT_EQ(GetHeadArea(0)->preparation.wear, -0.2);
  ASSERT_EQ(Load(-1, {9, 0, 0, 0, 0, 0, 0, 0, -0.2, 0}), 0);  // the percentage off
  // The wear is subtracted, so a negative one enlarges the radius: 5.0 - (-0.2) = 5.2. The call
  // before had to set value 9 to 0, as the percentage would change the result.
  GetHeadArea(0)->preparation.compensationRadius = 5.0;
  EXPECT_DOUBLE_EQ(GetToolRadiusCnc(0), 5.2) << "the wear taken off the radius";
  ASSERT_EQ(Load(-1, twenty), 0);
  EXPECT_EQ(s.values[15], 7.0);
  EXPECT_EQ(GetHeadArea(0)->rapidFeed, 7.0);

  // The first value, 4, is good and only the second is not a number. That values[1] stays 7 shows
  // that the whole list is checked before a value is stored.
  std::vector<double> bad = {2, 4, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(Load(-1, bad), kStreamRefused);
  EXPECT_EQ(s.values[1], 7.0) << "nothing changed";
}

TEST_F(IsoStreamChannelTest, RefusedInputAllocatesNothing) {
  const std::string longName(64, 'N');
  struct Case {
    std::vector<double> p;
    std::string names;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each row breaks one rule: a first count of 65, a selector of 33, a second count of 65, a name
  // of 64 characters, a name with a parent folder, one with a drive prefix, a feed and a list
  // value that are not numbers, and 17 names.
  const Case cases[] = {
      {{0, 0, 1000, 65}, ""},
      {{0, 33, 1000}, ""},
      {{0, 0, 1000, 0, 65}, ""},
      {{0, 0, 1000}, longName},
      {{0, 0, 1000}, "..\\X"},
      {{0, 0, 1000}, "A;C:PROG"},
      {{0, 0, nan}, ""},
      {{0, 0, 1000, 1, nan}, ""},
      {{0, 0, 1000}, "1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17"},
  };
  // Taken before the loop, so an unchanged count afterwards proves that no refused request left a
  // command behind in the channel list.
  const int32_t channels = CncChannelList->list.count;
  for (const Case& c : cases) {
    EXPECT_EQ(Load(0, c.p, c.names), kStreamRefused) << c.names;
  }
  EXPECT_EQ(CncChannelList->list.count, channels);
  EXPECT_TRUE(g_etelRequest.empty());
  EXPECT_EQ(Load(0, {0, 0, 1000}, std::string(63, 'N')), 0) << "63 characters fit";
}

TEST_F(IsoStreamChannelTest, AHeadEventProgramTakesTheListAndRestoresTheEngageValues) {
  env_.language.AddProgram(AutomationTaskEnvironment::PathOf("SEQB.PP"), {{"", 1, "NOP"}},
                           "SEQB.PP");
  // No first list and a second list of 24 values, 101 to 124. Each value tells its position, so
  // slot 3 starts as 104 and slot 22 as 123.
  std::vector<double> p = {0, 1, 1000, 0, 24};
  for (int i = 1; i <= 24; ++i) p.push_back(100 + i);
  CommandRecord* command = nullptr;
  ASSERT_EQ(Load(0, p, "seqa;seqb", &command), 0);
  IsoStreamChannel& s = Stream(command);
  s.secondList[3] = -4.0;  // what a -2 M code stores
  s.secondList[22] = -23.0;
  IsoBlock block{};
  // The prepared block takes its E and $ values from the list as it stands now, -4 and -23,
  // together with the M code -2.
  env_.Locked([&] { InitBlockPrepRecord(block, command); });
  EXPECT_EQ(block.words.mB1Flag, 1);
  EXPECT_EQ(block.words.mB1, -2);
  EXPECT_EQ(block.eValue, -4.0);
  EXPECT_EQ(block.dollarValue, -23.0);

  const size_t tasks = ProcessStepList->list.count;
  // The program gets a copy of the list with -4 and -23 still in it; only then do the opening
  // values 104 and 123 return to the stream. Restoring first would hand the program the wrong
  // engage values.
  env_.Locked([&] { RunCncHeadEventProgram(command, -2); });
  EXPECT_EQ(GetHeadArea(0)->runState[0], 11);
  ASSERT_EQ(ProcessStepList->list.count, tasks + 1);
  CommandRecord* task = nullptr;
  // The list is counted from 1 and a null ends it. The task is recognised by the channel it
  // serves, because other tasks may be in the same list.
  for (int32_t i = 1; CommandRecord* c = CommandPool.ListGetAt(ProcessStepList, i); ++i) {
    if (c->servedCommand == command) task = c;
  }
  ASSERT_NE(task, nullptr);
  const ExecutionContext* context = task->programContext;
  ASSERT_GE(context->localCount, 64);
  EXPECT_EQ(context->locals[0], 101.0);
  EXPECT_EQ(context->locals[3], -4.0) << "the list as it stood";
  // This slot is overwritten: the list held 115 here, and the program sees the request's head 4
  // plus 1.
  EXPECT_EQ(context->locals[14], 5.0) << "the client's head + 1";
  EXPECT_EQ(context->locals[22], -23.0);
  EXPECT_EQ(context->locals[23], 124.0);
  EXPECT_EQ(s.secondList[3], 104.0) << "the saved engage values are back";
  EXPECT_EQ(s.secondList[22], 123.0);
  EXPECT_EQ(command->owner, CncChildWaitList);

  const size_t after = ProcessStepList->list.count;
  env_.Locked([&] { RunCncHeadEventProgram(command, -4); });  // no name 7: not run
  EXPECT_EQ(ProcessStepList->list.count, after);

  // The engage block's M code: its E and $ reach the program as locals 4 and 23.
  IsoBlock engage{};
  engage.eFlag = 1;
  engage.eValue = 9.0;
  engage.dollarFlag = 1;
  engage.dollarValue = 8.0;
  env_.Locked([&] { ExecuteStreamMCode(command, engage, -2); });
  ASSERT_EQ(ProcessStepList->list.count, after + 1);
  const ExecutionContext* second = nullptr;
  for (int32_t i = 1; CommandRecord* c = CommandPool.ListGetAt(ProcessStepList, i); ++i) {
    // The first task is still listed and serves the same channel, so it has to be left out to find
    // the new one.
    if (c->servedCommand == command && c != task) second = c->programContext;
  }
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->locals[3], 9.0);
  EXPECT_EQ(second->locals[22], 8.0);
}

// The same round hole as in the conversion test, now through the reader. One ring element gives
// six blocks, each with the element's number 31 as its N value, and the -2 and -1 blocks both
// report step 1. The seventh read finds the ring empty, ends the loop and leaves the command
// waiting for an element.
TEST_F(IsoStreamChannelTest, TheBlockReaderTakesAHoleOnceAndReadsItsSteps) {
  CommandRecord* command = nullptr;
  ASSERT_EQ(Load(0, {0, 1, 1000, 0, 24}, "", &command), 0);
  IsoElement hole{};
  hole[0] = kElementHoleG45;
  hole[1] = 31;
  hole[2] = hole[4] = 1;
  hole[15] = 10;
  env_.Locked([&] { ASSERT_EQ(QueueIsoElement(hole, command->cncChannel->elementRing), 1); });
  std::vector<double> steps;
  std::vector<int32_t> mA1;
  for (int i = 0; i < 10; ++i) {
    IsoBlock block{};
    int16_t result = 0;
    env_.Locked(
        [&] { result = ReadNextBlockCnc(command, block, command->cncChannel->preparedRing); });
    if (result != 1) break;
    EXPECT_EQ(block.nValue, 31.0);
    steps.push_back(block.execution.completionParameter2);
    mA1.push_back(block.words.mA1Flag != 0 ? block.words.mA1 : 0);
  }
  EXPECT_EQ(steps, (std::vector<double>{1, 1, 2, 3, 4, 1}));
  EXPECT_EQ(mA1, (std::vector<int32_t>{0, -2, 0, 0, 0, -1}));
  EXPECT_EQ(command->cncChannel->elementRing->count, 0) << "taken from the ring once";
  EXPECT_EQ(command->owner, ElementWaitList) << "then the reader waits for the next element";
}

}  // namespace
}  // namespace server_testing
