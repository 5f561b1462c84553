/*
 * Runs the system status, system command, sub-system command and information methods against a
 * scripted driver link and recorders that log each operation they are asked for. The fixture
 * resets the process-wide state words, installs the recorder, and lets a test queue commands in
 * the executive's lists, each with a head that MatchesHead later compares. A test then calls a
 * method and checks the logged calls, the driver codes, the state words and the list a command
 * ended up in. Lists are changed under ExecutiveLock, which is released before a method is called.
 * Tests outside the fixture cover number decoding, a driver with cycle times, a missing driver and
 * the head search of IsoChannelOperations.
 */
#include "server/com/system_status_methods.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "server/config/system_elements.h"
#include "server/executive/channel_records.h"
#include "server/executive/com_object_state.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/global_operations.h"
#include "server/executive/io_wait_threads.h"
#include "server/records/command_lists.h"
#include "server/records/handle_pools.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/event_test_support.h"
#include "server/testing/executive_pools_environment.h"
#include "server/testing/recording_event_firing.h"
#include "server/testing/scripted_global_driver.h"

namespace {

using server_testing::ScriptedGlobalDriver;

// Head contexts as the test gives them, and every operation the methods call.
class RecordingSubSystems final : public SubSystemOperations {
 public:
  struct Head {
    int kind;
    int32_t head;
  };
  // Keyed by the record's address. A command that was never entered here matches no head.
  std::map<const CommandRecord*, Head> heads;
  std::vector<std::string> calls;

  // std::to_string prints a double with six decimals, so a time of 250 is expected as 250.000000.
  // The selector is logged as its number.
  void SetSubSystemStepMode(int mode, double time, StepSelector selector) override {
    calls.push_back("step " + std::to_string(mode) + " " + std::to_string(time) + " selector " +
                    std::to_string(static_cast<int>(selector)));
  }
  void SetTaskStepMode(CommandRecord* c, int mode, double time) override {
    calls.push_back("task step " + Name(c) + " " + std::to_string(mode) + " " +
                    std::to_string(time));
  }
  void HoldChannel(int kind, CommandRecord* c) override {
    calls.push_back("hold " + std::to_string(kind) + " " + Name(c));
  }
  void CycleStartChannel(int kind, CommandRecord* c) override {
    calls.push_back("cycle start " + std::to_string(kind) + " " + Name(c));
  }
  // Kind and head must both agree, so CNC head 3 and lathe head 3 stay apart. This is a question
  // and not an operation, so it is not logged.
  bool MatchesHead(const CommandRecord* c, int kind, int32_t head) override {
    auto it = heads.find(c);
    return it != heads.end() && it->second.kind == kind && it->second.head == head;
  }
  void ResetAutomationDisplay() override { calls.push_back("display reset"); }
  // The drives' answers are waited for: never with ExecutiveLock held.
  void ResetSercosErrors() override { calls.push_back(Locked("sercos reset")); }
  void PollDriveNodes() override { calls.push_back(Locked("node poll")); }
  // Adds a suffix when the calling thread holds the lock, so a call made at the wrong moment fails
  // the plain text comparison in the test.
  static std::string Locked(const std::string& call) {
    return ExecutiveLock().HeldByCurrentThread() ? call + " under the lock" : call;
  }

  std::map<const CommandRecord*, std::string> names;
  std::string Name(const CommandRecord* c) { return names[c]; }
};

class RecordingModules final : public GlobalOperationHooks {
 public:
  std::vector<std::string> calls;
  // TwinCat is reported as the one loaded module, whichever others are asked about.
  bool ModuleLoaded(DriveModule module) const override { return module == DriveModule::TwinCat; }
  void ModuleAxisCommand(DriveModule, const char* axis, const char* command, int count,
                         double*) override {
    calls.push_back(std::string(command) + " " + axis + " " + std::to_string(count));
  }
};

// The driver, the pools and the recorder are members, so they exist before the constructor body
// runs and outlive the destructor body. That body takes the pointer to the recorder out again
// before the recorder is destroyed.
class SystemStatusMethodsTest : public ::testing::Test {
 protected:
  SystemStatusMethodsTest() {
    ResetMachineStateWords();
    InitHandlePools();
    MachineRunning = 0;
    SetSubSystemOperations(&ops_);
  }
  ~SystemStatusMethodsTest() override {
    SetSubSystemOperations(nullptr);
    SetGlobalOperationHooks(nullptr);
    ResetMachineStateWords();
    MachineRunning = 0;
    MachineRunningChanged = 0;
  }

  // Creates the command and enters its head and name under one lock, so no other thread holding
  // that lock sees a half-prepared record. The record belongs to CommandPool; the pointer is for
  // comparing and for changes made under the lock.
  CommandRecord* Queue(CommandList* list, const std::string& name, int kind, int32_t head,
                       int16_t owner = 0) {
    win32::Guard guard(ExecutiveLock());
    CommandRecord* c = CommandPool.NewCommand(list);
    c->ownerKind = owner;
    ops_.heads[c] = {kind, head};
    ops_.names[c] = name;
    return c;
  }
  // The error starts at -5, which no test expects, so an error of 0 proves that the method wrote
  // it.
  int Sub(int number, const std::string& word, int parameter = 0, int* error = nullptr) {
    int e = -5;
    const int result = SubSystemCommandMethod(number, word, parameter, &e);
    if (error) *error = e;
    return result;
  }
  // A missing file reads as empty text, so a test can expect an empty log whether or not the file
  // was ever created.
  std::string Log() const {
    const std::string path = folder_.File("VosError.txt");
    return server_testing::FileExists(path) ? server_testing::ReadWholeFile(path) : std::string();
  }

  server_testing::ScopedSystemFolder folder_;
  server_testing::ExecutivePoolsEnvironment pools_;
  ScriptedGlobalDriver driver_;
  RecordingSubSystems ops_;
};

TEST(SubSystemDecoding, NegativeNumbersNameOneHead) {
  struct Case {
    int number;
    bool unnumbered;
    int subSystem;
    int32_t head;
  };
  // Zero and negative numbers address one head. Down to -10000 it is a head of sub-system 2, from
  // -10001 to -20000 one of sub-system 4 with 10000 taken off, and below that one of sub-system 5
  // with 20000 taken off: -10003 is head 3 of 4, -20001 head 1 of 5. With the flag set, -99999 is
  // an exception and stays in sub-system 2 as head 99999. Without it the ordinary rule gives 99999
  // - 20000 = 79999.
  for (const Case& c :
       {Case{0, true, 2, 0}, Case{-10000, true, 2, 10000}, Case{-10001, true, 4, 1},
        Case{-10003, true, 4, 3}, Case{-20000, true, 4, 10000}, Case{-20001, true, 5, 1},
        Case{-99999, true, 2, 99999}, Case{-99999, false, 5, 79999}}) {
    SCOPED_TRACE(c.number);
    const SubSystemAddress a = DecodeSubSystem(c.number, c.unnumbered);
    EXPECT_TRUE(a.headAddressed);
    EXPECT_EQ(a.subSystem, c.subSystem);
    EXPECT_EQ(a.head, c.head);
  }
  EXPECT_FALSE(DecodeSubSystem(3, true).headAddressed);
}

TEST_F(SystemStatusMethodsTest, AHeadAddressedHoldReachesOnlyThatHeadsCommands) {
  // One command should be reached. The second has the right kind but another head, the third the
  // right head number but another kind.
  Queue(LatheChannelList, "lathe3", 4, 3);
  Queue(LatheChannelList, "lathe4", 4, 4);
  Queue(CncChannelList, "cnc3", 2, 3);
  EXPECT_EQ(Sub(-10003, "hold"), 0);
  EXPECT_EQ(ops_.calls, (std::vector<std::string>{"hold 4 lathe3"}));
}

TEST_F(SystemStatusMethodsTest, OnlyTheFirstListWithAMatchReceivesTheOperation) {
  Queue(TimedWaitList, "timed", 4, 3, kOwnerLatheHead);
  Queue(LatheChannelList, "channel", 4, 3);
  Queue(TimedWaitList, "timed cnc owner", 4, 3, kOwnerCncHead);  // not of the lathe kind
  // The timed command of the lathe head matches too, but the channel list is searched first and
  // its match ends the search.
  EXPECT_EQ(Sub(-10003, "CYCLESTART"), 0);
  EXPECT_EQ(ops_.calls, (std::vector<std::string>{"cycle start 4 channel"}));
  ops_.calls.clear();
  {
    win32::Guard guard(ExecutiveLock());
    // With the channel command gone, the same call has to fall through to the timed waits. List
    // positions count from 1.
    CompleteCommand(CommandPool.ListGetAt(LatheChannelList, 1));
  }
  EXPECT_EQ(Sub(-10003, "CYCLESTART"), 0);
  EXPECT_EQ(ops_.calls, (std::vector<std::string>{"cycle start 4 timed"}));
}

TEST_F(SystemStatusMethodsTest, StepWordsAddressCncHeadZeroAndTheUnnumberedChannels) {
  // Two CNC commands that differ in their head alone, so each call below must reach one and leave
  // the other.
  Queue(CncChannelList, "head0", 2, 0);
  Queue(CncChannelList, "unnumbered", 2, kUnnumberedCncHeads);
  EXPECT_EQ(Sub(0, "NEXTSTEP"), 0);
  EXPECT_EQ(Sub(-99999, "changetime", 250), 0);
  // NEXTSTEP arrives as mode 99 with no time, CHANGETIME as mode 2 with the parameter as its time.
  EXPECT_EQ(ops_.calls, (std::vector<std::string>{"task step head0 99 0.000000",
                                                  "task step unnumbered 2 250.000000"}));
}

TEST_F(SystemStatusMethodsTest, SubSystemWordsOnWholeSubSystems) {
  struct Case {
    int number;
    const char* word;
    int parameter;
    std::vector<std::string> calls;
  };
  // Lives as long as the table, which keeps only a pointer to its characters.
  const std::string overLong(64, 'N');
  // The words are taken in any letter case. A word that is unknown, too long or without effect on
  // the sub-system still returns 0 with error 0 and calls nothing. Sub-systems 4 and 5 share
  // selector 4.
  const std::vector<Case> cases = {
      {1, "CHANGETIME", 250, {"step 2 250.000000 selector 0"}},
      {2, "SetStepByStep", 0, {"step 1 0.000000 selector 1"}},
      {5, "SETSTEPBYSTEP", 0, {"step 1 0.000000 selector 4"}},  // the lathe channels
      {4, "REMOVESTEPBYSTEP", 0, {"step 0 0.000000 selector 4"}},
      {3, "NEXTSTEP", 0, {}},
      {2, "HOLD", 0, {}},
      {1, "UNKNOWN", 0, {}},
      {1, overLong.c_str(), 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.number) + " " + c.word);
    ops_.calls.clear();
    int error = -5;
    EXPECT_EQ(Sub(c.number, c.word, c.parameter, &error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(ops_.calls, c.calls);
  }
  int error = 0;
  // A sub-system that does not exist is the real failure: result and error are both 1.
  EXPECT_EQ(Sub(6, "HOLD", 0, &error), 1);
  EXPECT_EQ(error, 1);
  EXPECT_TRUE(driver_.Log().empty());
}

TEST_F(SystemStatusMethodsTest, ServoOnEmergencyAndHoldShowInTheSystemStatus) {
  int status = -1;
  // The bit-3 word shows as 0x20 and the hold state as 0x10, together the 0x30 expected below.
  MachineState().bit3StateWord = 1;
  SystemRunStateWords.holdState = 1;
  ASSERT_EQ(GetSystemStatusMethod(&status), 0);
  EXPECT_EQ(status, 0x30);  // the head words start at -1: nothing above bit 5

  EXPECT_EQ(SystemCommandMethod(2), 0);
  ASSERT_EQ(GetSystemStatusMethod(&status), 0);
  EXPECT_EQ(status & 0x08, 0x08);
  EXPECT_EQ(MachineState().servoOnRequested.load(), 1);

  EXPECT_EQ(SystemCommandMethod(1), 0);
  ASSERT_EQ(GetSystemStatusMethod(&status), 0);
  EXPECT_EQ(status & 0x08, 0);

  // An accepted hold clears both status bits and sets HoldActive and the hold command. The cycle
  // start further down takes those two back and marks the cycle active.
  EXPECT_EQ(Sub(1, "HOLD"), 0);
  ASSERT_EQ(GetSystemStatusMethod(&status), 0);
  EXPECT_EQ(status & 0x30, 0);
  EXPECT_EQ(HoldActive.load(), 1);
  EXPECT_EQ(SystemRunStateWords.holdCommand, 1);
  // One driver code for each of the three commands so far, in the order in which they were given.
  EXPECT_EQ(driver_.Codes(), (std::vector<int16_t>{-2, -3, -4}));
  EXPECT_EQ(Log(), "");

  EXPECT_EQ(Sub(1, "CYCLESTART"), 0);
  EXPECT_EQ(HoldActive.load(), 0);
  EXPECT_EQ(SystemRunStateWords.holdCommand, 0);
  EXPECT_EQ(MachineState().cycleActive.load(), 1);
}

// The system's CYCLESTART brings a stream channel parked after its element request back to
// its list; other held commands stay held.
TEST_F(SystemStatusMethodsTest, CycleStartReturnsAStreamChannelParkedAfterItsRequest) {
  // A local record that the commands point to, so the pointers are cleared before the commands go
  // back to the pool.
  IsoChannelRecord stream{};
  stream.streamFlag = 1;
  CommandRecord* parked = Queue(HeldCommandList, "parked", 2, 0);
  CommandRecord* held = Queue(HeldCommandList, "held", 2, 0);
  CommandRecord* node = Queue(HeldCommandList, "head node in a cycle", 2, 0);
  {
    win32::Guard guard(ExecutiveLock());
    // The three start alike and then differ in one thing each: the first has mode 2 and a stream,
    // the second has mode 1, the third has no channel record. Only the first meets both conditions
    // for going back to its saved list.
    for (CommandRecord* c : {parked, held, node}) {
      c->resumeMode = 2;
      c->savedList = CncChannelList;
    }
    parked->cncChannel = &stream;
    held->cncChannel = &stream;
    held->resumeMode = 1;
  }
  EXPECT_EQ(Sub(1, "CYCLESTART"), 0);
  EXPECT_EQ(parked->owner, CncChannelList);
  EXPECT_EQ(parked->resumeMode, 0);
  EXPECT_EQ(held->owner, HeldCommandList) << "held by a hold: its own cycle start";
  EXPECT_EQ(node->owner, HeldCommandList) << "not a stream channel";
  // Taken only after the cycle start has returned. Each command is recycled from its present
  // owner, since the first one has changed lists.
  win32::Guard guard(ExecutiveLock());
  for (CommandRecord* c : {parked, held, node}) {
    c->cncChannel = nullptr;
    RecycleCommand(CommandPool, c->owner, c);
  }
}

TEST_F(SystemStatusMethodsTest, ARefusedServoOnLeavesTheMachineAsItWas) {
  // The driver answers code -2 with state 1003. Both numbers must then turn up in the log, and the
  // servo request must not stay set.
  driver_.Answer(-2, {{1003, 0}});
  EXPECT_EQ(SystemCommandMethod(2), 1) << "a servo on the driver refused is not done";
  EXPECT_EQ(MachineRunning, 0);
  EXPECT_EQ(MachineState().servoOnRequested.load(), 0);
  EXPECT_NE(Log().find("codice -2, stato 1003"), std::string::npos);
}

TEST_F(SystemStatusMethodsTest, AHoldTheCoreRefusesLeavesTheHoldWordsAsTheyWere) {
  // Set beforehand so that the check below can tell a cycle left running from one that was never
  // active.
  MachineState().cycleActive = 1;
  driver_.Answer(-4, {{1003, 0}});
  // The refusal does not reach the caller as a failure: the result is 0, and only the log and the
  // unchanged words show it.
  EXPECT_EQ(Sub(1, "HOLD"), 0);
  EXPECT_EQ(HoldActive.load(), 0) << "a refused hold is no hold";
  EXPECT_EQ(SystemRunStateWords.holdCommand, 0);
  EXPECT_EQ(MachineState().cycleActive.load(), 1);
  EXPECT_NE(Log().find("codice -4, stato 1003"), std::string::npos);
}

// The station's lamps: bit 1 the hold state (Hold), bit 2 the bit-3 word (Run); GetSystemStatus
// and GetSubSystemStatus in the same order (bits 4 and 5, 1 and 2).
TEST_F(SystemStatusMethodsTest, TheHoldStateIsTheFirstWordOfSubSystemOne) {
  MachineRunning = 0;
  MachineState().sampleOverrun = 0;
  // One word is set at a time. With both set, as in the servo test, two swapped bits would go
  // unnoticed.
  for (const auto& [held, bit3, informations, system] :
       {std::tuple{1, 0, 0x2, 0x10}, std::tuple{0, 1, 0x4, 0x20}}) {
    SystemRunStateWords.holdState = static_cast<int16_t>(held);
    MachineState().bit3StateWord = static_cast<int16_t>(bit3);
    int status = -1, overruns = -1;
    double sample = -1.0, used = -1.0;
    ASSERT_EQ(GetInformationsMethod(&status, &overruns, &sample, &used), 0);
    EXPECT_EQ(status, informations) << held;
    ASSERT_EQ(GetSystemStatusMethod(&status), 0);
    EXPECT_EQ(status & 0x30, system) << held;
  }
}

TEST_F(SystemStatusMethodsTest, InformationsReportTheRecordAndOnlyKnownWords) {
  MachineRunning = 1;
  MachineState().sampleOverrun = 1;
  // A word of -1 must count as unknown. Tested merely for non-zero, it would light bits 1 and 2
  // and the status would no longer be 0x09.
  MachineState().bit3StateWord = -1;
  SystemRunStateWords.holdState = -1;
  int status = -1, overruns = -1;
  double sample = -1.0, used = -1.0;
  EXPECT_EQ(GetInformationsMethod(&status, &overruns, &sample, &used), 0);
  EXPECT_EQ(status, 0x09);
  EXPECT_EQ(overruns, 0);
  EXPECT_EQ(sample, 0.0);
  const auto sent = driver_.Requests(kDriverInformationCode);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, -1);
}

// The core answers the cycle record in microseconds; a client reads seconds.
class CycleInfoDriver final : public DriverLink {
 public:
  CycleInfoDriver() { SetCurrentDriverLink(this); }
  ~CycleInfoDriver() override { SetCurrentDriverLink(nullptr); }
  void SendDriverCommand(VosDrvCommandRecord* record) override {
    if (record->code != kDriverInformationCode) return;
    // The information request travels as a command record, so the answer is written into the
    // caller's own record through the larger type. The code is checked first because other
    // requests are not of that type.
    auto* info = reinterpret_cast<DriverInformationRecord*>(record);
    info->cycleTimeUs = 10000.0;
    info->busyTimeUs = 2500.0;
    info->overrunCount = 3;
  }
  void SendServiceCommand(VosDrvServiceRecord*) override {}
  bool HasMainDevice() const override { return true; }
};

TEST(SystemStatusInformations, TheCycleAndBusyTimesAreInSeconds) {
  server_testing::ExecutivePoolsEnvironment pools;
  CycleInfoDriver driver;
  int status = -1, overruns = -1;
  double sample = -1.0, used = -1.0;
  ASSERT_EQ(GetInformationsMethod(&status, &overruns, &sample, &used), 0);
  // 10000 microseconds divided by a million is 0.010 seconds, and 2500 is 0.0025. The overrun
  // count passes through unscaled.
  EXPECT_DOUBLE_EQ(sample, 0.010) << "a 10 ms cycle";
  EXPECT_DOUBLE_EQ(used, 0.0025);
  EXPECT_EQ(overruns, 3);
}

TEST(SystemStatusWithoutDevice, RefusesAndLeavesTheOutValues) {
  SetCurrentDriverLink(nullptr);
  ASSERT_FALSE(DriverDeviceOpen());
  // Recognisable values, so the checks below can show that a refused call writes none of its
  // results.
  int status = 42, overruns = 42;
  double sample = 4.2, used = 4.2;
  EXPECT_EQ(GetSystemStatusMethod(&status), 1);
  EXPECT_EQ(GetInformationsMethod(&status, &overruns, &sample, &used), 1);
  EXPECT_EQ(status, 42);
  EXPECT_EQ(overruns, 42);
  EXPECT_EQ(sample, 4.2);
}

TEST_F(SystemStatusMethodsTest, UnknownSystemCommandsReturnOne) {
  // The accepted numbers tested in this fixture are 1 to 4. Others return 1 without sending the
  // driver anything.
  EXPECT_EQ(SystemCommandMethod(7), 1);
  EXPECT_EQ(SystemCommandMethod(0), 1);
  EXPECT_TRUE(driver_.Log().empty());
}

TEST_F(SystemStatusMethodsTest, ReleaseOfParkedCommandsPostsTheWinTextAndRestartsItsWindow) {
  // The clock stands still at 5000, which makes the new wait window exact. The destructor takes
  // the pointer out even when an assertion ends the test early.
  struct ScopedClock {
    ScopedClock() { win32::SetCurrentClock(&clock); }
    ~ScopedClock() { win32::SetCurrentClock(nullptr); }
    win32::ManualClock clock{5000};
  } scoped;
  server_testing::ScopedServerMainLoop loop;
  server_testing::RecordingEventFiring firing;
  CommandRecord* win = nullptr;
  {
    win32::Guard guard(ExecutiveLock());
    win = CommandPool.NewCommand(WinWaitList);
    win->commandCode = kIoWaitCommandCode;
    win->requestArgument = ArgumentPool.NewArgument(ArgumentList);
    IoWaitRecord wait{};
    wait.code = WaitCode("WIN ");
    std::strcpy(wait.label, "PORTA");
    wait.eventOption = 1;
    std::strcpy(wait.acknowledgeText, "Conferma porta");
    wait.eventValue = 7;
    wait.timeoutMs = 500;
    // The argument is a plain byte buffer, so the wait record is copied in and out whole.
    std::memcpy(win->requestArgument->data, &wait, sizeof wait);
    CommandPool.NewCommand(WinWaitList)->commandCode = 1;  // any other parked command
  }
  EXPECT_EQ(SystemCommandMethod(4), 0);
  // The event is posted to the main loop and does not fire until the loop runs, so checking before
  // this line would find nothing.
  loop.RunPending();
  std::vector<server_testing::FiredEvent> events = firing.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "Evento");
  EXPECT_EQ(events[0].kind, 1);
  EXPECT_EQ(events[0].text, "Conferma porta");
  EXPECT_EQ(events[0].value, 7.0);
  EXPECT_EQ(events[0].target, -1);
  {
    win32::Guard guard(ExecutiveLock());
    // The list is empty because the WIN wait has moved to IoWaitList and the other parked command
    // has left as well.
    EXPECT_EQ(CommandPool.ListGetAt(WinWaitList, 1), nullptr);
    EXPECT_EQ(CommandPool.ListGetAt(IoWaitList, 1), win);
    IoWaitRecord wait;
    std::memcpy(&wait, win->requestArgument->data, sizeof wait);
    const uint32_t start = wait.startTick, end = wait.endTick;  // packed: copied out
    EXPECT_EQ(std::string(wait.label), "PORTA");                // the rest of the wait is kept
    EXPECT_EQ(start, 5000u);
    // The window starts again at the present tick: 5000 plus the timeout of 500 gives 5500.
    EXPECT_EQ(end, 5500u);
    CompleteCommand(win);
  }
}

TEST_F(SystemStatusMethodsTest, ResetStopsTheTasksAndResetsTheModuleAxes) {
  RecordingModules modules;
  SetGlobalOperationHooks(&modules);
  AxisDefinition y{};
  std::strcpy(y.name, "Y");
  y.kindBoardTransducerPosition = 23;
  AxisTable[0] = &y;
  {
    win32::Guard guard(ExecutiveLock());
    CommandPool.NewCommand(ProcessStepList);
  }
  AlarmLatched = 1;
  EXPECT_EQ(SystemCommandMethod(3), 0);
  // The table points to a local axis, so the entry is cleared before that axis goes out of scope.
  AxisTable[0] = nullptr;
  EXPECT_EQ(AlarmLatched.load(), 0);
  // The order is part of the check, and so is the absence of the lock suffix: both drive calls
  // must come with ExecutiveLock free.
  EXPECT_EQ(ops_.calls, (std::vector<std::string>{"display reset", "sercos reset", "node poll"}));
  EXPECT_EQ(modules.calls, (std::vector<std::string>{"RST Y 0"}));
  win32::Guard guard(ExecutiveLock());
  EXPECT_EQ(CommandPool.ListGetAt(ProcessStepList, 1), nullptr);
}

}  // namespace

TEST(IsoChannelOperations, AHeadAddressedCommandFindsTheChannelsWithThatHeadNumber) {
  CommandRecord command{};
  IsoChannelRecord record{};
  ChannelHeadRecord first{};
  ChannelHeadRecord second{};
  // Two linked heads, numbers 0 and 3. Finding 3 requires following the link, and finding 0 shows
  // that zero is a valid head number and not an empty mark.
  first.headNumber = 0;
  first.next = &second;
  second.headNumber = 3;
  record.headList = &first;
  command.cncChannel = &record;
  IsoChannelOperations ops;
  EXPECT_TRUE(ops.MatchesHead(&command, 2, 3));
  EXPECT_TRUE(ops.MatchesHead(&command, 2, 0));
  EXPECT_FALSE(ops.MatchesHead(&command, 2, 4));
  EXPECT_FALSE(ops.MatchesHead(&command, 4, 3)) << "a lathe head number names no CNC channel";
  // A null command is allowed and matches nothing.
  EXPECT_FALSE(ops.MatchesHead(nullptr, 2, 3));
}
