// Starting, killing and listing processes on the language fake: the automation start with
// its running test, locals, modes and boot handle; the ISO starts through recording
// loaders; the PLC start, its one-at-a-time rule and the boot PLC name in sistema.txt.
#include "server/com/process_methods.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/com/drill_list_methods.h"
#include "server/config/head_settings.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/executive/com_object_state.h"
#include "server/executive/executive_services.h"
#include "server/executive/global_operations.h"
#include "server/executive/process_step_thread.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/dispatch/iso_executive_services.h"
#include "server/process/server_teardown.h"
#include "server/records/command_lists.h"
#include "server/records/handle_pools.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/automation_task_environment.h"
#include "server/testing/eventually.h"

namespace server_testing {
namespace {

// Starts, lists and kills processes through the COM methods and checks both the answer and the
// records left behind. The sub-system number picks the route: 1 makes a task on ProcessStepList, 3
// puts a program on PlcSignalList, and 2, 4 and 5 go to the installed ISO loaders. These recording
// loaders keep a letter for the route and a copy of each request. The automation and PLC programs
// come from the language fake in env_, so none of them needs a real file. The fixture saves or
// resets the global state that the starts change, because it would otherwise carry over into the
// next test.
class RecordingLoaders final : public IsoProgramLoaders {
 public:
  int16_t LoadIsoProgramCnc(const IsoStartRequest& r) override { return Take('C', r); }
  int16_t LoadIsoProgramTornio(const IsoStartRequest& r) override { return Take('L', r); }
  int16_t LoadIsoProgramForatrice(const IsoStartRequest& r) override { return Take('D', r); }

  int16_t answer = 0;
  std::vector<std::pair<char, IsoStartRequest>> calls;

 private:
  // Records before answering, so a call that is told to fail is counted too.
  int16_t Take(char kind, const IsoStartRequest& r) {
    calls.emplace_back(kind, r);
    return answer;
  }
};

class ProcessMethodsTest : public ::testing::Test {
 protected:
  ProcessMethodsTest() {
    Paths().FileSistemaTxt = "C:\\SISTEMA\\sistema.txt";
    std::filesystem::create_directories(registry_.DriveC() + "/SISTEMA");
    env_.language.localCount = 32;
    env_.language.AddProgram("C:\\PP\\TASK.PP", {{"", 1, "STEP"}});
    env_.language.AddProgram("C:\\PP\\OTHER.PP", {{"", 1, "STEP"}});
    env_.language.AddProgram("C:\\PP\\BOOT.PP", {{"", 1, "STEP"}});
    // The other programs stay listed after their start. The only step of this one answers 9999,
    // which ends the task once it is executed.
    env_.language.AddProgram("C:\\PP\\ENDS.PP", {{"", 1, "END", server_testing::Result(9999)}});
    env_.language.AddPlcProgram("C:\\AWL\\MAIN.AWL");
    env_.language.AddPlcProgram("C:\\AWL\\SECOND.AWL");
    savedSampling_ = Settings().IO_PLC_management;
    savedRunning_ = MachineRunning;
    ResetMachineStateWords();
    HoldActive = 0;
  }
  ~ProcessMethodsTest() override {
    // Tests install loaders that are local to them, so the global pointer must not outlive the
    // test.
    SetIsoProgramLoaders(nullptr);
    BootProgramName().clear();
    Settings().IO_PLC_management = savedSampling_;
    MachineRunning = savedRunning_;
    ResetMachineStateWords();
    HoldActive = 0;
  }

  // The defaults give a plain start without parameters or key; error_ goes to -1 first, so a code
  // read afterwards comes from this call.
  int Start(int subSystem, const std::string& name, int mode = 0,
            std::vector<double> parameters = {}, int key = 0, int cookie = -1,
            const std::string& path = "C:\\PP\\") {
    error_ = -1;
    return ExecSubSystemProcessMethod(subSystem, path, name, mode, parameters, key, &error_,
                                      cookie);
  }
  static int32_t Count(CommandList* list) { return list != nullptr ? list->list.count : 0; }
  // Positions count from 1, in the order in which the tasks were started.
  static CommandRecord* Task(int position) {
    return CommandPool.ListGetAt(ProcessStepList, position);
  }
  std::string StringaLancio() const {
    return ReadSettingRaw(Paths().FileSistemaTxt, "ParametriPLC", "StringaLancio", "<none>");
  }
  std::vector<std::string> Listing(int subSystem, int* result) {
    std::vector<std::string> texts;
    ProcessListing listing = ProcessListing::Untouched;
    int count = -1;
    *result = GetSubSystemRunningProcessesMethod(subSystem, &count, &texts, &listing, &error_);
    // The count handed to the client must agree with the texts, whether the listing succeeds or is
    // refused.
    EXPECT_EQ(count, static_cast<int>(texts.size()));
    return texts;
  }

  AutomationTaskEnvironment env_;
  win32::testing::TempFolder temp_;
  win32::testing::ScopedRegistry registry_{temp_};
  int error_ = -1;
  int16_t savedSampling_ = 0;
  int16_t savedRunning_ = 0;
};

TEST_F(ProcessMethodsTest, AutomationStartRunsOnceUnlessForced) {
  // Set beforehand to show that a successful start clears the latched alarm.
  AlarmLatched = 1;
  EXPECT_EQ(Start(1, "task.pp", 0, {}, 17, 3), 0);
  EXPECT_EQ(error_, 0);
  EXPECT_EQ(AlarmLatched, 0);
  ASSERT_EQ(Count(ProcessStepList), 1);
  const CommandRecord* task = Task(1);
  EXPECT_EQ(task->ownerKind, kOwnerGpTask);
  EXPECT_EQ(task->completionKind, kCompletionProgramRun);
  EXPECT_EQ(task->completionValue, 17);
  EXPECT_EQ(task->caller, 3);
  // Automation tasks take their handles from 151 to 2499; PLC programs get theirs from 2500 on.
  EXPECT_GE(task->handle, 151);
  EXPECT_LE(task->handle, 2499);
  EXPECT_EQ(HoldActive, 0);
  EXPECT_EQ(MachineState().cycleActive, 1);
  EXPECT_EQ(MachineState().stateWordChanged1, 1);

  // The first start gave the name in lower case, so the running test has to compare without regard
  // to case.
  EXPECT_EQ(Start(1, "TASK.PP"), 1);
  EXPECT_EQ(error_, 11);
  EXPECT_EQ(Count(ProcessStepList), 1);
  // This mode skips the running test: the same program is listed twice, under two handles.
  EXPECT_EQ(Start(1, "TASK.PP", kStartEvenIfRunning), 0);
  EXPECT_EQ(Count(ProcessStepList), 2);
  EXPECT_EQ(Task(2)->stepMode, kStepRun) << "1951 then counts as 0";
  EXPECT_NE(Task(2)->handle, Task(1)->handle);

  // A program that cannot be opened starts nothing and moves no state word.
  ResetMachineStateWords();
  EXPECT_EQ(Start(1, "MISSING.PP"), 1);
  EXPECT_EQ(error_, 3);
  EXPECT_EQ(Count(ProcessStepList), 2);
  EXPECT_EQ(MachineState().cycleActive, 0);
}

TEST_F(ProcessMethodsTest, ParametersFillTheLocalsTheContextHas) {
  std::vector<double> forty;
  // The value tells its position: local 31 must hold the 32nd value, 32 * 1.5 = 48.0, and the last
  // eight of the forty find no local.
  for (int i = 1; i <= 40; ++i) forty.push_back(i * 1.5);
  EXPECT_EQ(Start(1, "TASK.PP", 0, {1, 2, 3, 4, 5}), 0);
  EXPECT_EQ(Start(1, "OTHER.PP", 0, forty), 0);
  const ExecutionContext* five = Task(1)->programContext;
  EXPECT_EQ(five->locals[4], 5.0);
  EXPECT_EQ(five->locals[5], 0.0);
  const ExecutionContext* all = Task(2)->programContext;
  ASSERT_EQ(all->localCount, 32);
  EXPECT_EQ(all->locals[0], 1.5);
  EXPECT_EQ(all->locals[31], 48.0);

  // The sequence form: its record's values, cut to the 64 it holds, every one of them in
  // locals grown past the program's 32; no running test.
  double record[kSequenceParameterSlots] = {};
  // Slot i holds -i, so a value that lands in the wrong local is noticed.
  for (int i = 0; i < kSequenceParameterSlots; ++i) record[i] = -i;
  // The count of 1000 is far beyond the record's 64 slots; reading has to stop at the record's
  // end.
  EXPECT_EQ(ExecSubSystemSequenceMethod(1, "C:\\PP\\", "OTHER.PP", 0, 1000, record, 0, &error_, -1),
            0);
  ASSERT_EQ(Count(ProcessStepList), 3);
  const ExecutionContext* grown = Task(3)->programContext;
  ASSERT_EQ(grown->localCount, kSequenceParameterSlots);
  EXPECT_EQ(grown->locals[31], -31.0);
  EXPECT_EQ(grown->locals[63], -63.0);

  // Fewer values than locals: the locals keep their count, the rest stay 0.
  EXPECT_EQ(ExecSubSystemSequenceMethod(1, "C:\\PP\\", "OTHER.PP", 0, 3, record, 0, &error_, -1),
            0);
  ASSERT_EQ(Count(ProcessStepList), 4);
  const ExecutionContext* few = Task(4)->programContext;
  EXPECT_EQ(few->localCount, 32);
  EXPECT_EQ(few->locals[2], -2.0);
  EXPECT_EQ(few->locals[3], 0.0);
}

TEST_F(ProcessMethodsTest, ModesBootNameAndListing) {
  BootProgramName() = "BOOT.PP";
  // The three starts cover three readings of the mode: a hidden task, stepping by hand for -1000,
  // and a timed run in which 250 is the delay in milliseconds.
  EXPECT_EQ(Start(1, "TASK.PP", kHiddenTaskMode), 0);
  EXPECT_EQ(Start(1, "OTHER.PP", -1000), 0);
  EXPECT_EQ(Start(1, "BOOT.PP", 250), 0);
  ASSERT_EQ(Count(ProcessStepList), 3);
  EXPECT_EQ(Task(1)->resident, 1);
  EXPECT_EQ(Task(1)->stepMode, kStepRun) << "mode 4 counts as 0";
  EXPECT_EQ(Task(2)->stepMode, kStepByStep);
  EXPECT_EQ(Task(3)->stepMode, kStepTimed);
  EXPECT_EQ(Task(3)->stepDelayMs, 250.0);
  // The handle field is a signed 16-bit number, in which 58567 reads as 58567 - 65536 = -6969;
  // hence the cast. This handle goes to the program whose name matches BootProgramName.
  EXPECT_EQ(static_cast<uint16_t>(Task(3)->handle), 58567);
  EXPECT_EQ(Task(3)->resident, 1);

  int result = -1;
  // Sub-system 1 leaves out the two resident tasks, the hidden one and the boot program; 11 lists
  // all three.
  EXPECT_EQ(Listing(1, &result), (std::vector<std::string>{"C:\\PP\\OTHER.PP"}));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Listing(11, &result).size(), 3u);

  // Sub-systems with nothing to list leave the array alone; outside 1..15 is refused.
  com::VARIANT untouched = com::Variant::Double(9.0);
  // The variant starts as a double 9.0, a value no listing produces, so any write to it would be
  // seen.
  int count = -1;
  EXPECT_EQ(GetSubSystemRunningProcessesVariant(7, &count, &untouched, &error_), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(untouched, com::Variant::Double(9.0));
  EXPECT_EQ(GetSubSystemRunningProcessesVariant(16, &count, &untouched, &error_), 1);
  EXPECT_EQ(error_, 1);
  // Nothing running on the PLC: VT_I2 0 and error 3.
  EXPECT_EQ(GetSubSystemRunningProcessesVariant(3, &count, &untouched, &error_), 1);
  EXPECT_EQ(error_, 3);
  EXPECT_EQ(untouched, com::Variant::Int16(0));
  com::VARIANT texts;
  EXPECT_EQ(GetSubSystemRunningProcessesVariant(1, &count, &texts, &error_), 0);
  ASSERT_NE(texts.ArrayValue(), nullptr);
  ASSERT_NE(texts.ArrayValue()->Texts(), nullptr);
  EXPECT_EQ(texts.ArrayValue()->Texts()->at(0).ToCp1252(), "C:\\PP\\OTHER.PP");
}

TEST_F(ProcessMethodsTest, ChannelListingByHeadKind) {
  // The commands are built by hand because the listing goes by ownerKind and not by list: the
  // lathe command sits on TimedWaitList and is still found for sub-system 4.
  env_.Locked([&] {
    CommandRecord* cnc = CommandPool.NewCommand(CncChannelList);
    cnc->ownerKind = kOwnerCncHead;
    cnc->programContext = env_.language.OpenGpProgram("C:\\PP\\TASK.PP", "TASK.PP");
    CommandRecord* lathe = CommandPool.NewCommand(TimedWaitList);
    lathe->ownerKind = kOwnerLatheHead;
    lathe->programContext = env_.language.OpenGpProgram("C:\\PP\\OTHER.PP", "OTHER.PP");
    CommandRecord* waitingCnc = CommandPool.NewCommand(TimedWaitList);
    waitingCnc->ownerKind = kOwnerCncHead;  // no context: nothing to name
  });
  int result = -1;
  // The second CNC command is passed over: without a program context it has no name to give.
  EXPECT_EQ(Listing(2, &result), (std::vector<std::string>{"C:\\PP\\TASK.PP"}));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Listing(4, &result), (std::vector<std::string>{"C:\\PP\\OTHER.PP"}));
  EXPECT_TRUE(Listing(5, &result).empty());
  EXPECT_EQ(result, 1);
  EXPECT_EQ(error_, 3);
  // Head-addressed: only the commands of that head (none match without channel contexts).
  EXPECT_TRUE(Listing(-2, &result).empty());
  EXPECT_EQ(error_, 3);
  EXPECT_TRUE(Listing(1, &result).empty()) << "channel commands are not tasks";
}

TEST_F(ProcessMethodsTest, KillAutomationTaskByName) {
  EXPECT_EQ(Start(1, "TASK.PP"), 0);
  // Path and name in lower case must still find the task that was started in upper case.
  EXPECT_EQ(KillSubSystemProcessMethod(1, "c:\\pp\\", "task.pp", &error_), 0);
  EXPECT_EQ(Count(ProcessStepList), 0);
  EXPECT_EQ(KillSubSystemProcessMethod(1, "C:\\PP\\", "TASK.PP", &error_), 1);
  EXPECT_EQ(error_, 3);
  EXPECT_EQ(KillSubSystemProcessMethod(-2, "C:\\PP\\", "TASK.PP", &error_), 1);
  EXPECT_EQ(error_, 0) << "a channel not found has no error code";
  // 6 is not a sub-system that can be killed, and that is a different error from a program that is
  // not running.
  EXPECT_EQ(KillSubSystemProcessMethod(6, "C:\\PP\\", "TASK.PP", &error_), 1);
  EXPECT_EQ(error_, 1);
}

TEST_F(ProcessMethodsTest, SynchronousStartReturnsWhenTheTaskEnds) {
  std::atomic<bool> returned{false};
  // Cookie -2 makes the start block until the task ends, so it needs a thread of its own; the
  // passes that end the task are run from the test's thread.
  std::thread caller([&] {
    int error = -1;
    EXPECT_EQ(ExecSubSystemProcessMethod(1, "C:\\PP\\", "ENDS.PP", 0, {}, 0, &error, -2), 0);
    returned = true;
  });
  // The task appears at a moment the test cannot know, and another thread changes the list, so
  // each look takes the executive lock.
  ASSERT_TRUE(Eventually([&] {
    win32::Guard guard(ExecutiveLock());
    return Count(ProcessStepList) == 1;
  }));
  // The task is listed but no pass has run yet, so the caller must still be waiting.
  EXPECT_FALSE(returned.load());
  {
    win32::Guard guard(ExecutiveLock());
    EXPECT_EQ(Task(1)->completionValue, 2) << "key 0 is forced to 2";
  }
  ASSERT_TRUE(Eventually([&] {
    // The lock is not held here: the passes run and the waiting caller can wake between two tries.
    env_.Pass();
    return returned.load();
  }));
  caller.join();
  EXPECT_TRUE(env_.Events().empty()) << "the waiting caller is told, no event is posted";
}

TEST_F(ProcessMethodsTest, IsoStartsThroughTheHeadKindsLoader) {
  // The stand-in loaders take nothing.
  MachineRunning = 1;
  EXPECT_EQ(Start(2, "PART.ISO", 0, {}, 0, -1, "C:\\ISO\\"), 1);
  EXPECT_EQ(error_, 12);

  RecordingLoaders loaders;
  SetIsoProgramLoaders(&loaders);
  MachineRunning = 0;
  // Refused with the servo off, and the loader must not have seen it.
  EXPECT_EQ(Start(-2, "part.iso", 0, {1, 2, 3, 4.9}, 0, -1, "c:\\iso\\"), 1);
  EXPECT_EQ(error_, 4);
  EXPECT_TRUE(loaders.calls.empty());
  // MachineRunning is still 0; the mode bit alone lets this start through.
  EXPECT_EQ(Start(-2, "part.iso", kStartWithoutEnableBit, {1, 2, 3, 4.9}, 0, -1, "c:\\iso\\"), 0);
  // A negative number addresses a head: -2 is CNC head 2, and -20003 is drilling head 3.
  EXPECT_EQ(Start(-20003, "part.iso", 0, {1, 2, 3, 4, 5}, 0, -1, "c:\\iso\\"), 0)
      << "drilling: no enable test";
  ASSERT_EQ(loaders.calls.size(), 2u);
  const IsoStartRequest& cnc = loaders.calls[0].second;
  EXPECT_EQ(loaders.calls[0].first, 'C');
  EXPECT_EQ(cnc.fullName, "C:\\ISO\\PART.ISO");
  EXPECT_EQ(cnc.name, "PART.ISO");
  EXPECT_EQ(cnc.startDoubles[2], 3.0);
  EXPECT_EQ(cnc.startInteger, 4) << "exactly four parameters: the fourth, truncated";
  EXPECT_EQ(cnc.head, 2);
  EXPECT_EQ(loaders.calls[1].first, 'D');
  // Five parameters were given here, so the fourth one, 4, is not taken as the integer; only a set
  // of exactly four fills it.
  EXPECT_EQ(loaders.calls[1].second.startInteger, 0);
  EXPECT_EQ(loaders.calls[1].second.head, 3);
  EXPECT_EQ(MachineState().headWords[1][0], 0);
  EXPECT_EQ(MachineState().cycleActive, 1);

  // Loader failures: 1 gives 12, anything else 5; the sequence form gives 12 for both and
  // tests the enable even for drilling.
  MachineRunning = 1;
  loaders.answer = 7;
  EXPECT_EQ(Start(4, "P.ISO"), 1);
  EXPECT_EQ(error_, 5);
  EXPECT_EQ(ExecSubSystemSequenceMethod(4, "", "P.ISO", 0, 0, nullptr, 0, &error_, -1), 1);
  EXPECT_EQ(error_, 12);
  MachineRunning = 0;
  // The bit that let the CNC start through above does not help in the sequence form: with the
  // servo off the answer is still 4.
  EXPECT_EQ(ExecSubSystemSequenceMethod(5, "", "P.ISO", kStartWithoutEnableBit, 0, nullptr, 0,
                                        &error_, -1),
            1);
  EXPECT_EQ(error_, 4);

  // Held without a cycle start: the start is taken, the state words stay.
  loaders.answer = 0;
  MachineRunning = 1;
  ResetMachineStateWords();
  HoldActive = 1;
  EXPECT_EQ(Start(2, "P.ISO"), 0);
  // -1 is what the reset leaves. A start that is not held writes 0 into its head's word, so -1
  // shows that this one left it alone.
  EXPECT_EQ(MachineState().headWords[0][0], -1);
  EXPECT_EQ(HoldActive, 1);
}

// The server's drilling loader in library mode on an in-process library.
std::vector<std::string> g_openedLists;
// The lambdas used as library entries capture nothing, so they record through these globals.
std::vector<int> g_cancelledLists;
int g_listAnswer = 0;

TEST_F(ProcessMethodsTest, ADrillingProgramStartsFromTheLibraryIsListedAndKilled) {
  Paths().PathSistema = "C:\\SISTEMA\\";
  DrillLibraryEntries entries;
  entries.CreaFileIstruzioniForatura = [](const char* folder, const char* name) {
    g_openedLists.push_back(std::string(folder) + "|" + name);
    // A positive answer counts up, so each opened list gets its own number, 42 and then 43; 0
    // stays 0 and acts as a refusal.
    return g_listAnswer > 0 ? g_listAnswer++ : g_listAnswer;
  };
  entries.CancellaFileIstruzioniForatura = [](int list) {
    g_cancelledLists.push_back(list);
    return 0;
  };
  UseDrillLibraryEntries(&entries);
  ServerIsoProgramLoaders loaders;
  SetIsoProgramLoaders(&loaders);
  IsoExecutiveServices services;
  SetExecutiveServices(&services);
  SetIsoChannelStops({.drill = StopIsoDrillChannel});
  DrillHeadSettings row{};  // process 0's row: a second start finds its channel
  DrillHeadTable[0] = &row;
  DrillHeadCount = 1;
  const int32_t channels = Count(DrillChannelList);
  g_listAnswer = 42;
  EXPECT_EQ(Start(5, "loop.f", 0, {}, 7, 1, "C:\\DRILL\\"), 1);
  EXPECT_EQ(error_, 5) << "a missing program";
  // The missing file is noticed before the library is asked.
  EXPECT_TRUE(g_openedLists.empty());
  std::filesystem::create_directories(registry_.DriveC() + "/DRILL");
  { std::ofstream(registry_.DriveC() + "/DRILL/LOOP.F") << ""; }
  g_listAnswer = 0;
  EXPECT_EQ(Start(5, "loop.f", 0, {}, 7, 1, "C:\\DRILL\\"), 1);
  EXPECT_EQ(error_, 5) << "the library refuses the program";
  EXPECT_EQ(Count(DrillChannelList), channels);
  const std::string longName(130, 'N');
  EXPECT_EQ(Start(5, longName, 0, {}, 7, 1, "C:\\DRILL\\"), 1);
  // The one entry is the call that the library answered with 0; the long name never got that far.
  EXPECT_EQ(g_openedLists.size(), 1u) << "a program path too long is refused, never cut";

  g_listAnswer = 42;
  EXPECT_EQ(Start(5, "loop.f", 0, {}, 7, 1, "C:\\DRILL\\"), 0);
  EXPECT_EQ(g_openedLists.back(), "C:\\DRILL\\|LOOP.F");
  ASSERT_EQ(Count(DrillChannelList), channels + 1);
  int result = -1;
  EXPECT_EQ(Listing(5, &result), (std::vector<std::string>{"C:\\DRILL\\LOOP.F"}));
  EXPECT_EQ(result, 0);
  // This start opens list 43 before it finds the channel taken, so it has to hand that list back,
  // while 42 stays with the running program.
  EXPECT_EQ(Start(5, "loop.f", 0, {}, 8, 1, "C:\\DRILL\\"), 1);
  EXPECT_EQ(error_, 12) << "the process's channel runs";
  EXPECT_EQ(g_cancelledLists, (std::vector<int>{43})) << "the refused start keeps nothing";

  EXPECT_EQ(KillSubSystemProcessMethod(5, "C:\\DRILL\\", "LOOP.F", &error_), 0);
  EXPECT_EQ(g_cancelledLists, (std::vector<int>{43, 42})) << "handed back once";
  EXPECT_EQ(Count(DrillChannelList), channels);
  int completions = 0;
  for (const FiredEvent& e : env_.Events()) {
    if (e.name != "OnCompleteCommand") continue;
    ++completions;
    // Key 8 was refused, so only the first start, with key 7 and client 1, may report an end.
    EXPECT_EQ(e.secondParameter, 7);
    EXPECT_EQ(e.target, 1);
  }
  EXPECT_EQ(completions, 1);
  (void)Listing(5, &result);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(error_, 3);

  // The row, the entries and the services are local to the test, so every global that points to
  // them is cleared before they go out of scope.
  DrillHeadTable[0] = nullptr;
  DrillHeadCount = 0;
  SetIsoChannelStops({});
  SetExecutiveServices(nullptr);
  UseDrillLibraryEntries(nullptr);
}

TEST_F(ProcessMethodsTest, OnePlcProgramAtATimeAndItsBootName) {
  EXPECT_EQ(Start(3, "", 0, {}, 0, -1, ""), 0);
  EXPECT_EQ(Settings().IO_PLC_management, 1) << "an empty name turns sampling on";

  // Leaves values from an earlier run, so the checks below show that a start sets the flag and
  // clears the counters itself.
  PlcRunState().runFlag = 0;
  PlcRunState().scanCounters[0] = 9;
  // The fake counts input reads over its whole life, so the start's single read is checked as a
  // difference.
  const int reads = env_.language.plcInputReads.load();
  EXPECT_EQ(Start(3, "main.awl", 0, {}, 0, -1, "C:\\AWL\\"), 0);
  ASSERT_EQ(Count(PlcSignalList), 1);
  const CommandRecord* plc = CommandPool.ListGetAt(PlcSignalList, 1);
  EXPECT_GE(plc->handle, 2500);
  EXPECT_LE(plc->handle, 3499);
  EXPECT_EQ(plc->caller, -1);
  EXPECT_EQ(PlcRunState().runFlag, 1);
  EXPECT_EQ(PlcRunState().scanCounters[0], 0);
  EXPECT_EQ(env_.language.plcInputReads.load(), reads + 1);
  EXPECT_EQ(StringaLancio(), "C:\\AWL\\MAIN.AWL");

  // The program already running gives 11; a different one gives 12, because the PLC is taken.
  EXPECT_EQ(Start(3, "MAIN.AWL", 0, {}, 0, -1, "C:\\AWL\\"), 1);
  EXPECT_EQ(error_, 11);
  EXPECT_EQ(Start(3, "SECOND.AWL", 0, {}, 0, -1, "C:\\AWL\\"), 1);
  EXPECT_EQ(error_, 12);
  EXPECT_EQ(Count(PlcSignalList), 1);

  int result = -1;
  EXPECT_EQ(Listing(3, &result), (std::vector<std::string>{"C:\\AWL\\MAIN.AWL"}));

  EXPECT_EQ(KillSubSystemProcessMethod(3, "C:\\AWL\\", "MAIN.AWL", &error_), 0);
  EXPECT_EQ(StringaLancio(), "");
  EXPECT_EQ(KillSubSystemProcessMethod(3, "C:\\AWL\\", "MAIN.AWL", &error_), 1);
  // With empty names the kill succeeds although no program runs: it turns sampling off, the
  // reverse of the start with an empty name at the top.
  EXPECT_EQ(KillSubSystemProcessMethod(3, "", "", &error_), 0);
  EXPECT_EQ(Settings().IO_PLC_management, 0);

  // A program that cannot be loaded, or a name the file could not hold, starts nothing.
  EXPECT_EQ(Start(3, "NONE.AWL", 0, {}, 0, -1, "C:\\AWL\\"), 1);
  EXPECT_EQ(error_, 3);
  EXPECT_EQ(Start(3, "A\r\nB", 0, {}, 0, -1, "C:\\AWL\\"), 1);
  EXPECT_EQ(error_, 3);
  EXPECT_EQ(StringaLancio(), "");
}

TEST_F(ProcessMethodsTest, TwoClientsStartingPlcProgramsAtOnceStartOne) {
  // Which client wins depends on timing, so the race is repeated to give the threads many chances
  // to overlap.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> started{0};
    std::atomic<int> refused{0};
    const auto start = [&](const char* name) {
      int error = -1;
      if (ExecSubSystemProcessMethod(3, "C:\\AWL\\", name, 0, {}, 0, &error, -1) == 0) {
        ++started;
      } else if (error == 11 || error == 12) {
        ++refused;
      }
    };
    std::thread first(start, "MAIN.AWL");
    std::thread second(start, "SECOND.AWL");
    first.join();
    second.join();
    ASSERT_EQ(started.load(), 1) << round;
    ASSERT_EQ(refused.load(), 1) << round;
    ASSERT_EQ(Count(PlcSignalList), 1) << round;
    const CommandRecord* plc = CommandPool.ListGetAt(PlcSignalList, 1);
    // The name is copied because the kill recycles the command. It is split after the last
    // backslash, giving "C:\\AWL\\" and, when the first client won, "MAIN.AWL".
    const std::string running = plc->programContext->program->name;
    const size_t slash = running.rfind('\\');
    ASSERT_EQ(KillSubSystemProcessMethod(3, running.substr(0, slash + 1), running.substr(slash + 1),
                                         &error_),
              0);
    // The list has to be empty again, or the next round would refuse both clients.
    ASSERT_EQ(Count(PlcSignalList), 0) << round;
  }
}

TEST_F(ProcessMethodsTest, OutOfRangeAndOverlongNames) {
  EXPECT_EQ(Start(6, "TASK.PP"), 1);
  EXPECT_EQ(error_, 1);
  // Path and name make 300 characters together; the start is refused and no shortened name is
  // looked up.
  EXPECT_EQ(Start(1, std::string(200, 'A'), 0, {}, 0, -1, std::string(100, 'B')), 1);
  EXPECT_EQ(error_, 3);
  EXPECT_EQ(Count(ProcessStepList), 0);
}

// Checks the conversion the starts rely on: only an array of doubles yields values, held directly
// or by reference. A byte array is not converted, and a single double or a null pointer gives an
// empty list, not an error.
TEST(VariantDoubles, OnlyDoubleArraysCarryParameters) {
  com::VARIANT doubles = com::Variant::Array(com::SafeArray::FromDoubles({1.0, 2.0}));
  com::VARIANT byRef = com::Variant::Array(com::SafeArray::FromDoubles({3.0}), true);
  com::VARIANT bytes = com::Variant::Array(com::SafeArray::FromBytes({1, 2}));
  com::VARIANT scalar = com::Variant::Double(4.0);
  EXPECT_EQ(VariantDoubles(&doubles), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(VariantDoubles(&byRef), (std::vector<double>{3.0}));
  EXPECT_TRUE(VariantDoubles(&bytes).empty());
  EXPECT_TRUE(VariantDoubles(&scalar).empty());
  EXPECT_TRUE(VariantDoubles(nullptr).empty());
}

}  // namespace
}  // namespace server_testing
