// The I/O-wait threads: every wait kind polled as its thread polls it, on a machine link
// whose points and driver answers the test sets, the language fake and a manual clock.
#include "server/executive/io_wait_threads.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/tests/fakes/fake_driver.h"
#include "platform/win32/win32_api.h"
#include "server/com/system_status_methods.h"
#include "server/com/wait_io_method.h"
#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/config/global_variables.h"
#include "server/config/system_elements.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/driver_link.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/global_operations.h"
#include "server/executive/io_wait_support.h"
#include "server/executive/process_step_thread.h"
#include "server/executive/worker_threads.h"
#include "server/records/command_lists.h"
#include "server/records/general_parameters.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/automation_task_environment.h"
#include "server/testing/eventually.h"
#include "server/testing/worker_thread_run.h"

namespace {

using server_testing::AutomationTaskEnvironment;
using server_testing::Handler;
using server_testing::Result;
using win32::testing::FakeAnswer;
using win32::testing::FakePatch;

// Points by number and driver answers by command code; every request counted.
class MachineLink final : public DriverLink {
 public:
  // The link makes itself the current one for as long as it lives and withdraws in its destructor,
  // so code under test reaches it without being handed a pointer.
  MachineLink() { SetCurrentDriverLink(this); }
  ~MachineLink() override { SetCurrentDriverLink(nullptr); }

  void SendDriverCommand(VosDrvCommandRecord* record) override {
    // The lock is held while the answer runs, so an answer must not call the link's own locking
    // methods: the mutex is not recursive and the thread would block on itself.
    std::lock_guard<std::mutex> lock(mutex_);
    auto* bytes = reinterpret_cast<uint8_t*>(record);
    // The request is copied before the answer writes its reply into the same record, so sent keeps
    // what was asked and not what was answered.
    sent.emplace_back(bytes, bytes + record->length);
    auto found = answers.find(record->code);
    if (found != answers.end()) found->second(bytes);
  }
  void SendServiceCommand(VosDrvServiceRecord*) override {}
  int16_t SendPlcRequest(VosDrvPlcRecord* record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Failed reads are counted too. They return 1000 and leave the record's entries as they were.
    ++plcRequests;
    if (failReads) return 1000;
    // A code that is neither the digital input read nor the digital output read is served from the
    // analog table.
    std::map<int16_t, int16_t>& table =
        record->code == static_cast<int16_t>(PlcCode::ReadDigitalInputs)    ? inputs
        : record->code == static_cast<int16_t>(PlcCode::ReadDigitalOutputs) ? outputs
                                                                            : analog;
    // Bounded by the record's count and by the batch capacity. A point the test never set reads as
    // 0, because the map creates the missing entry.
    for (int i = 0; i < record->count && i < kPlcBatchMaxEntries; ++i) {
      record->entries[i].value = table[record->entries[i].point];
    }
    return 0;
  }
  bool HasMainDevice() const override { return true; }

  int PlcRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return plcRequests;
  }
  // For tests that have a wait thread running. Tests that poll on their own thread write to the
  // tables directly.
  void SetInput(int16_t point, int16_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    inputs[point] = value;
  }
  std::vector<std::vector<uint8_t>> SentWithCode(int16_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& s : sent) {
      // The command code is the first two bytes of every captured record.
      int16_t c = 0;
      std::memcpy(&c, s.data(), sizeof c);
      if (c == code) out.push_back(s);
    }
    return out;
  }

  std::map<int16_t, int16_t> inputs, outputs, analog;
  std::map<int16_t, std::function<void(uint8_t*)>> answers;
  std::vector<std::vector<uint8_t>> sent;
  bool failReads = false;
  int plcRequests = 0;

 private:
  std::mutex mutex_;
};

template <class T>
void Put(uint8_t* bytes, size_t at, T value) {
  // Copies bytes instead of casting the pointer, since fields sit at odd offsets such as 23, where
  // a double would be misaligned.
  std::memcpy(bytes + at, &value, sizeof value);
}
template <class T>
T Get(const std::vector<uint8_t>& bytes, size_t at) {
  T value{};
  // A field that would run past the captured bytes reads as zero instead of reading beyond the
  // vector.
  if (at + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

std::vector<CommandRecord*> OnList(CommandList* list) {
  std::vector<CommandRecord*> out;
  // Positions start at 1 and the first null marks the end of the list.
  for (int32_t p = 1; CommandRecord* c = CommandPool.ListGetAt(list, p); ++p) out.push_back(c);
  return out;
}

// The array reference accepts exactly four characters and the terminator, which is why shorter
// codes are padded, as in "WIN ". Points and expected values may differ in number: AIN looks for
// one value among several points.
IoWaitRecord Wait(const char (&code)[5], std::vector<int16_t> points, std::vector<int16_t> expected,
                  const char* label = "", uint32_t start = 0, uint32_t end = 0) {
  IoWaitRecord w{};
  w.code = WaitCode(code);
  // The count follows the points. Tests overwrite it where a code reads it differently, as IAWB
  // does with 2 for a whole word.
  w.count = static_cast<int16_t>(points.size());
  for (size_t i = 0; i < points.size(); ++i) w.points[i] = points[i];
  for (size_t i = 0; i < expected.size(); ++i) w.expected[i] = expected[i];
  // The record starts zeroed and the last byte is never written, so even a label that is cut stays
  // terminated.
  std::strncpy(w.label, label, sizeof w.label - 1);
  // A start tick of 0 means that the wait has no time-out.
  w.startTick = start;
  w.endTick = end;
  return w;
}

// Names the variable that receives result i. Kind 'G' with 20 is GlobalVariables[20], while kind
// 'L' with 2 is locals[1], because locals are numbered from 1.
void Result(IoWaitRecord& w, int i, char kind, int16_t number) {
  w.resultKinds[i] = kind;
  w.resultVariables[i] = number;
}

// Statements of WAIT.PP count from 1: WAIT, AFTER, the labelled one, END. A jump to OUT therefore
// shows as program counter 3.
constexpr int32_t kLabelPosition = 3;  // "OUT" below
// The tail of each logged time-out message: program, line and statement of the wait. It is
// compared character for character.
const std::string kLocation = "\rPart Pogram:WAIT.PP\rLinea: 1\rCodice: WAIT";

class IoWaitTest : public ::testing::Test {
 protected:
  IoWaitTest() {
    Settings().TimeBeforeSendErrorToGUI = 0;
    // Moves the clock on before a test takes Now() as a start tick, because a start tick of 0
    // would switch the time-out off.
    env_.clock.Advance(1);
    // The field-bus transfers go through this driver handle, so it is opened on the fake device,
    // whose scripted replies then answer them.
    DriverDevice().main = win32::CreateFile(device_.Name());
    // The program's first statement stands in for a real wait command: it attaches next_ to the
    // task and moves the task to nextList_. Each test can thus park a task with whatever record
    // and list it has chosen.
    env_.language.AddProgram(AutomationTaskEnvironment::PathOf("WAIT.PP"),
                             {{"", 1, "WAIT", Handler([this](CommandRecord& c) {
                                 ArgumentRecord* a = ArgumentPool.NewArgument(ArgumentList);
                                 // The task gets its own copy of the record, so next_ can be
                                 // refilled for the next one.
                                 std::memcpy(a->data, &next_, sizeof next_);
                                 c.requestArgument = a;
                                 c.commandCode = 5;
                                 // Must be set before the move, while owner still names the list
                                 // the task is running on; that is the list it goes back to after
                                 // the wait.
                                 c.returnList = c.owner;
                                 CommandPool.MoveCommand(c.owner, nextList_, &c);
                                 return int16_t{0};
                               })},
                              {"", 1, "AFTER"},
                              {"OUT", 1, "AT LABEL"},
                              {"", 1, "END", Result(9999)}},
                             "WAIT.PP");
  }
  ~IoWaitTest() override {
    // Ends whatever a test left parked. FinishCommand takes a command off its list, so reading
    // position 1 again and again empties the list.
    env_.Locked([] {
      for (CommandList* list :
           {IoWaitList, IoWaitList2, WinWaitList, MotionWaitList, ProcessStepList}) {
        while (CommandRecord* c = CommandPool.ListGetAt(list, 1)) FinishCommand(c);
      }
    });
    // From here on, process-wide state is put back, since it would otherwise carry over into the
    // next test.
    CloseDriverDevice();
    MachineState().servoOnRequested = 0;
    MachineState().ioWaitBusy = 0;
    SetHilscherMailbox(nullptr);
    // Tests enter the addresses of their own local variables in these tables, and those are gone
    // once the test body has returned.
    for (auto& slot : AxisTable) slot = nullptr;
    for (auto& slot : SpindleTable) slot = nullptr;
    // A leftover count would shift the number of passes that the fast-mode test expects before the
    // first sleep.
    IoWaitPassCounter = 0;
  }

  // A task of WAIT.PP parked with the wait on list.
  CommandRecord* Park(const IoWaitRecord& wait, CommandList* list = IoWaitList) {
    // The record and the list must be set before the pass below, because the WAIT statement reads
    // both when it runs.
    next_ = wait;
    nextList_ = list;
    std::string name = "WAIT";
    env_.Locked([&] { EXPECT_EQ(StartGpTask(name.data(), "", 0, 0, 0, 0), 0); });
    env_.Pass();
    // The newest command is the last one on the list, so this also finds the right task when
    // others are parked.
    const auto parked = OnList(list);
    EXPECT_FALSE(parked.empty());
    return parked.empty() ? nullptr : parked.back();
  }
  // A record without task (WaitIO's).
  CommandRecord* Bare(const IoWaitRecord& wait, CommandList* list = IoWaitList) {
    // Without a program context there is nothing to continue or to jump, so the outcome of such a
    // wait shows as an event.
    CommandRecord* c = nullptr;
    env_.Locked([&] {
      c = CommandPool.NewCommand(list);
      ArgumentRecord* a = ArgumentPool.NewArgument(ArgumentList);
      std::memcpy(a->data, &wait, sizeof wait);
      c->requestArgument = a;
    });
    return c;
  }
  void Poll(CommandList* list = IoWaitList) {
    env_.Locked([&] {
      // A polled command may leave the list, and the one behind it then moves into its position.
      // So p advances only if the command stayed: if number 1 leaves, the former number 2 is
      // polled next, again at position 1.
      for (int32_t p = 1; CommandRecord* c = CommandPool.ListGetAt(list, p);) {
        // IoWaitList goes through the first thread's routine, any other list through the second's.
        list == IoWaitList ? RunIoWaitCommand(c) : RunIoWaitCommand2(c);
        if (c->owner == list) ++p;
      }
    });
  }
  uint32_t Now() const { return env_.clock.TickCount(); }
  // The task after its wait: back on the process-step list at the label, or ended.
  bool Waiting(CommandList* list = IoWaitList) { return !OnList(list).empty(); }
  // Poll does not run the program any further, so the counter still shows where the wait left the
  // task: 3 after a jump to OUT, 1 after simply going on.
  bool AtLabel() {
    const auto tasks = OnList(ProcessStepList);
    return tasks.size() == 1 && tasks[0]->programContext != nullptr &&
           tasks[0]->programContext->programCounter == kLabelPosition;
  }
  bool Continued() {
    const auto tasks = OnList(ProcessStepList);
    // Counter 1 is the WAIT statement itself; AFTER is next and has not been fetched yet.
    return tasks.size() == 1 && tasks[0]->programContext != nullptr &&
           tasks[0]->programContext->programCounter == 1;
  }
  // Looks at the step list and the first wait list only. For a wait on IoWaitList2, check Waiting
  // with that list as well.
  bool Ended() { return OnList(ProcessStepList).empty() && OnList(IoWaitList).empty(); }
  // The events of that name fired since the last call.
  std::vector<server_testing::FiredEvent> Fired(const std::string& name) {
    std::vector<server_testing::FiredEvent> out;
    const auto events = env_.Events();
    for (size_t i = seenEvents_; i < events.size(); ++i) {
      if (events[i].name == name) out.push_back(events[i]);
    }
    // Moves past every event, not only those with the name asked for. Fired("") therefore discards
    // what has gathered so far, and a second name has to be asked for after new events.
    seenEvents_ = events.size();
    return out;
  }

  // Declared first so that it is destroyed last, after link_ has withdrawn itself as the current
  // link.
  AutomationTaskEnvironment env_;
  win32::testing::ScopedFakeDevice device_{"\\\\.\\Velomarch"};
  MachineLink link_;
  IoWaitRecord next_{};
  CommandList* nextList_ = nullptr;
  size_t seenEvents_ = 0;
};

// ---- inputs and outputs ----

TEST_F(IoWaitTest, WinWaitsForEveryInputAndNeverTimesOutWithoutAStartTick) {
  link_.inputs = {{1, 1}, {2, 0}, {3, 0}};
  // Input 3 reads 0 where 1 is expected, and one mismatch is enough to hold the wait through 500
  // seconds of clock time.
  Park(Wait("WIN ", {1, 2, 3}, {1, 0, 1}, "OUT", 0, 0));
  for (int i = 0; i < 5; ++i) {
    env_.clock.Advance(100000);
    Poll();
  }
  EXPECT_TRUE(Waiting()) << "two of three match; start tick 0: no time-out";
  link_.inputs[3] = 1;
  Poll();
  EXPECT_TRUE(Continued());
}

TEST_F(IoWaitTest, TimeOutsJumpToTheLabelOrLogAndEndTheTask) {
  struct Case {
    const char code[5];
    CommandList* list;
    int16_t unmet;  // an expected value (or threshold) the point does not satisfy
    const char* label;
    const char* message;  // empty: the task continues at the label
  };
  // The value that keeps a wait waiting depends on its code. WIN and WOU wait for equality, so 0
  // against a point at 1 holds them; CPI, IDI and IDO end on a difference, so the point's own
  // value 1 does. WAI needs 5 to reach 9. The message depends on the list as well: WOU is reported
  // as WDO from IoWaitList and as WOU from IoWaitList2.
  const Case cases[] = {
      {"WIN ", IoWaitList, 0, "OUT", ""},
      {"WIN ", IoWaitList, 0, "NOPE", "Label di WIN non trovata"},
      {"WIN ", IoWaitList2, 0, "NOPE", "Label di WIN non trovata"},
      {"WOU ", IoWaitList, 0, "NOPE", "Label di WDO non trovata"},
      {"WOU ", IoWaitList2, 0, "NOPE", "Label di WOU non trovata"},
      {"WAI ", IoWaitList, 9, "NOPE", "Label di WAI non trovata"},
      {"CPI ", IoWaitList2, 1, "NOPE", "Label di CPI non trovata"},
      {"IDI ", IoWaitList, 1, "NOPE", "Label di IDI non trovata"},
      {"IDO ", IoWaitList, 1, "OUT", ""},
      {"EVW ", IoWaitList, 0, "NOPE", "Label di EVW non trovata"},
      {"EVW ", IoWaitList, 0, "OUT", ""},
  };
  link_.inputs = {{1, 1}};
  link_.outputs = {{1, 1}};
  link_.analog = {{1, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + c.label);
    // The log keeps growing over the cases, so only the text added after this length belongs to
    // the present one.
    const size_t logged = env_.Log().size();
    const uint32_t now = Now();
    // The end tick itself already counts as timed out: after 499 ms the wait still holds, after
    // 500 ms it is over.
    Park(Wait(c.code, {1}, {c.unmet}, c.label, now, now + 500), c.list);
    env_.clock.Advance(499);
    Poll(c.list);
    ASSERT_TRUE(Waiting(c.list)) << "inside its window";
    env_.clock.Advance(1);
    Poll(c.list);
    EXPECT_FALSE(Waiting(c.list));
    const std::string log = env_.Log().substr(logged);
    if (c.message[0] == '\0') {
      EXPECT_TRUE(AtLabel());
      EXPECT_EQ(log, "");
    } else {
      EXPECT_TRUE(Ended());
      EXPECT_NE(log.find(std::string(c.message) + "\r" + c.label + kLocation), std::string::npos)
          << log;
    }
    // A task that jumped is still on the step list. It has to go, because AtLabel expects exactly
    // one task there.
    env_.Locked([] {
      while (CommandRecord* t = CommandPool.ListGetAt(ProcessStepList, 1)) FinishCommand(t);
    });
  }
}

TEST_F(IoWaitTest, ImmediateAndHeldPointWaits) {
  link_.inputs = {{1, 1}, {2, 0}, {3, 1}};
  link_.outputs = {{1, 0}};
  struct Case {
    const char* name;
    IoWaitRecord wait;
    int advance;     // ms after the first poll
    bool continued;  // task continues after the wait (else it still waits, or jumped)
    bool atLabel;
  };
  // Taken once for all cases, while the clock adds up their advances. The order matters: "TDI
  // held" needs a window of 1000 ms that is still open and must come before the case that advances
  // by 1000.
  const uint32_t t = Now();
  // IDI and IDO go on as soon as the point differs, and at once when there is no time-out or no
  // label. TDI and TDO work the other way round: a change jumps to the label, and holding through
  // the window lets the task go on, though without a label it keeps waiting. WAI needs every
  // analog value at or above its threshold, so 7 meets 7 but not 8. An unknown code does not hold
  // the task.
  const Case cases[] = {
      {"IDI differs", Wait("IDI ", {1}, {0}, "OUT", t, t + 1000), 0, true, false},
      {"IDI no time-out", Wait("IDI ", {1}, {1}, "", 0, 0), 0, true, false},
      {"IDI no label", Wait("IDI ", {1}, {1}, "", t, t + 1000), 0, true, false},
      {"IDI same", Wait("IDI ", {1}, {1}, "OUT", t, t + 100000), 0, false, false},
      {"IDO differs", Wait("IDO ", {1}, {1}, "OUT", t, t + 1000), 0, true, false},
      {"TDI start 0", Wait("TDI ", {1}, {0}, "OUT", 0, 0), 0, true, false},
      {"TDI changed", Wait("TDI ", {1}, {0}, "OUT", t, t + 1000), 0, false, true},
      {"TDI held", Wait("TDI ", {1}, {1}, "OUT", t, t + 1000), 0, false, false},
      {"TDI held past window", Wait("TDI ", {1}, {1}, "OUT", t, t + 1000), 1000, true, false},
      {"TDI no label", Wait("TDI ", {1}, {1}, "", t, t + 1000), 5000, false, false},
      {"TDO changed", Wait("TDO ", {1}, {1}, "OUT", t, t + 1000), 0, false, true},
      {"WAI reached", Wait("WAI ", {1, 2}, {5, 7}, "", 0, 0), 0, true, false},
      {"WAI below", Wait("WAI ", {1, 2}, {5, 8}, "", 0, 0), 0, false, false},
      {"unknown code", Wait("XYZ ", {1}, {1}, "", 0, 0), 0, true, false},
  };
  link_.analog = {{1, 5}, {2, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Park(c.wait);
    env_.clock.Advance(static_cast<uint64_t>(c.advance));
    Poll();
    EXPECT_EQ(Continued(), c.continued);
    EXPECT_EQ(AtLabel(), c.atLabel);
    // The three outcomes exclude each other: a task that neither went on nor jumped must still be
    // on the wait list.
    EXPECT_EQ(Waiting(), !c.continued && !c.atLabel);
    env_.Locked([] {
      for (CommandList* list : {IoWaitList, ProcessStepList}) {
        while (CommandRecord* t = CommandPool.ListGetAt(list, 1)) FinishCommand(t);
      }
    });
  }
}

TEST_F(IoWaitTest, ResultsOfCpiAndAin) {
  link_.inputs = {{1, 1}, {2, 0}, {3, 1}};
  // Input 3 reads 1 where 0 was expected. That one change ends the wait, and the result holds the
  // state of all three inputs.
  IoWaitRecord cpi = Wait("CPI ", {1, 2, 3}, {1, 0, 0});
  Result(cpi, 0, 'G', 20);
  Park(cpi);
  Poll();
  EXPECT_TRUE(Continued());
  // The first listed input is bit 0 and the third is bit 2: 1 + 0 + 4 = 5.
  EXPECT_EQ(GlobalVariables[20], 5.0) << "inputs 1 and 3 packed from bit 0";

  env_.Locked([] { FinishCommand(CommandPool.ListGetAt(ProcessStepList, 1)); });
  // AIN looks for the one expected value among the listed inputs. Input 2 reads 0 and input 3
  // reads 1, so the result is 2, the position in the list and not the input's number.
  IoWaitRecord ain = Wait("AIN ", {2, 3}, {1});
  Result(ain, 0, 'L', 2);
  CommandRecord* task = Park(ain);
  Poll();
  ASSERT_TRUE(Continued());
  EXPECT_EQ(task->programContext->locals[1], 2.0) << "second listed input matched";

  env_.Locked([] { FinishCommand(CommandPool.ListGetAt(ProcessStepList, 1)); });
  // Starts at 7 so that the 0 stored on time-out can be told from a variable that was never
  // written.
  GlobalVariables[21] = 7.0;
  const uint32_t t = Now();
  IoWaitRecord timed = Wait("AIN ", {2}, {1}, "OUT", t, t + 10);
  Result(timed, 0, 'G', 21);
  Park(timed);
  env_.clock.Advance(10);
  Poll();
  EXPECT_TRUE(AtLabel());
  EXPECT_EQ(GlobalVariables[21], 0.0) << "0 stored before the jump";
}

TEST_F(IoWaitTest, FailedReadsDecideNothingButTimeOutsStillApply) {
  link_.failReads = true;
  const uint32_t t = Now();
  // CPI ends on a difference from 1, so a failed read taken as 0 would let the task go on by
  // mistake.
  Park(Wait("CPI ", {1}, {1}, "OUT", t, t + 100));  // a failed read must not look like a change
  Poll();
  EXPECT_TRUE(Waiting());
  env_.clock.Advance(100);
  Poll();
  EXPECT_TRUE(AtLabel());
}

TEST_F(IoWaitTest, EventOptionPostsAndParksOnTheWinWaitList) {
  link_.inputs = {{1, 0}};
  struct Case {
    CommandList* list;
    int16_t twoValues;
    const char* fired;
  };
  // The two-value flag picks the event only on the first list. On IoWaitList2 the same flag still
  // gives the plain "Evento".
  for (const Case& c : {Case{IoWaitList, 0, "Evento"}, Case{IoWaitList, 1, "EventoDoppio"},
                        Case{IoWaitList2, 1, "Evento"}}) {
    SCOPED_TRACE(c.fired);
    const uint32_t t = Now();
    // With the event option set, the label is the text of the event and not a jump target; WAIT.PP
    // has no statement labelled DOOR.
    IoWaitRecord w = Wait("WIN ", {1}, {1}, "DOOR", t, t + 50);
    w.eventOption = 1;
    w.eventValue = 7;
    w.secondEventValue = 8;
    w.twoValueFlag = c.twoValues;
    CommandRecord* task = Park(w, c.list);
    env_.clock.Advance(50);
    (void)Fired("");
    Poll(c.list);
    // The task neither jumps nor ends on its time-out. It moves to WinWaitList and stays parked
    // there.
    EXPECT_EQ(OnList(WinWaitList), std::vector<CommandRecord*>{task});
    const auto fired = Fired(c.fired);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].kind, 1);
    EXPECT_EQ(fired[0].text, "DOOR");
    EXPECT_EQ(fired[0].value, 7.0);
    if (std::string(c.fired) == "EventoDoppio") {
      EXPECT_EQ(fired[0].secondValue, 8.0);
    }
    env_.Locked([task] { FinishCommand(task); });
  }
}

// ---- WaitIO ----

TEST_F(IoWaitTest, WaitIoReportsInsideItsWindowOrAfterItsTime) {
  link_.analog = {{4, 300}};
  IoWaitRecord inside = Wait("IAWB", {4}, {});
  // Count 2 makes IAWB take the whole word. The low byte of 300 is 44, which would miss the window
  // from 250 to 350.
  inside.count = 2;
  inside.lowLimit = 250;
  inside.highLimit = 350;
  inside.notifyValue = 77;
  Bare(inside);
  Poll();
  auto done = Fired("OnCompleteCommand");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].messageText, "WaitIO");
  // The first parameter tells how the wait ended, 0 for inside the window and 1 for timed out. The
  // second returns the notify value.
  EXPECT_EQ(done[0].firstParameter, 0);
  EXPECT_EQ(done[0].secondParameter, 77);
  EXPECT_EQ(done[0].count, 1);
  ASSERT_TRUE(done[0].variant.has_value());
  EXPECT_EQ(done[0].variant->AsDoubles(), std::vector<double>{300.0});
  EXPECT_TRUE(OnList(IoWaitList).empty());

  link_.inputs = {{1, 1}, {2, 1}};
  const uint32_t t = Now();
  // Both inputs are set, so the bits give 1 + 2 = 3, above the high limit of 1. Only the time-out
  // can end this wait, and its report still carries the value read, 3.
  IoWaitRecord outside = Wait("IDWB", {1, 2}, {}, "", t, t + 2000);
  outside.lowLimit = 0;
  outside.highLimit = 1;
  Bare(outside);
  env_.clock.Advance(1999);
  Poll();
  EXPECT_TRUE(Fired("OnCompleteCommand").empty());
  env_.clock.Advance(1);
  Poll();
  done = Fired("OnCompleteCommand");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].firstParameter, 1);
  EXPECT_EQ(done[0].variant->AsDoubles(), std::vector<double>{3.0});
}

TEST_F(IoWaitTest, IawbWithCountOneReadsTheLowByte) {
  link_.analog = {{4, 0x1234}};
  IoWaitRecord w = Wait("IAWB", {4}, {});
  // Both limits are 0x34, so the wait can end only if the high byte 0x12 is left out of the value.
  w.lowLimit = 0x34;
  w.highLimit = 0x34;
  Bare(w);
  Poll();
  const auto done = Fired("OnCompleteCommand");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].variant->AsDoubles(), std::vector<double>{0x34});
}

// ---- the WaitIO method ----

// Points of the three tables WaitIO looks in, by number, named "P<number>".
class WaitIoMethodTest : public IoWaitTest {
 protected:
  WaitIoMethodTest() {
    // The gaps in the numbering are used by the refusal cases: inputs end at 16 and resume at 40,
    // and a byte that starts at 40 would need points up to 47.
    for (int n = 1; n <= 16; ++n) Add(DigitalInputTable, DigitalInputTop, n);
    for (int n = 20; n <= 35; ++n) Add(DigitalOutputTable, DigitalOutputTop, n);
    for (int n = 40; n <= 44; ++n) Add(DigitalInputTable, DigitalInputTop, n);  // 45 is missing
    Add(AnalogInputTable, AnalogInputTop, 4);
    Add(AnalogOutputTable, AnalogOutputTop, 5);
  }
  ~WaitIoMethodTest() override {
    // The table entries point into points_, which goes away with this fixture.
    for (auto& slot : DigitalInputTable) slot = nullptr;
    for (auto& slot : DigitalOutputTable) slot = nullptr;
    for (auto& slot : AnalogInputTable) slot = nullptr;
    for (auto& slot : AnalogOutputTable) slot = nullptr;
    DigitalInputTop = DigitalOutputTop = AnalogInputTop = AnalogOutputTop = 0;
  }
  void Add(IoPointDefinition** table, int16_t& top, int n) {
    // Points live in a fixed array, so the addresses entered in the tables stay valid as more are
    // added. The constructor uses 39 of the 64 places.
    IoPointDefinition& p = points_[pointCount_++];
    p = IoPointDefinition{};
    p.number = static_cast<int16_t>(n);
    std::snprintf(p.name, sizeof p.name, "P%d", n);
    // Point n belongs in slot n - 1, and top follows the highest number entered.
    table[n - 1] = &p;
    if (top < n) top = static_cast<int16_t>(n);
  }
  std::array<IoPointDefinition, 64> points_{};
  int pointCount_ = 0;
};

TEST_F(WaitIoMethodTest, InsideItsWindowItReportsAtOnceOutsideItReportsTheTimeOutAfterTwoSeconds) {
  link_.analog = {{4, 300}};
  int error = -1;
  // Arguments in order: 1 looks the point up by name and 2 by number, then name, number, kind of
  // point (1 digital input, 2 digital output, 3 analog input, 4 analog output), width (1 bit, 2
  // byte, 3 word, 4 double word), low and high limit, time in seconds and notify value.
  EXPECT_EQ(WaitIoMethod(1, "P4", 0, 3, 3, 250.7, 350.2, 0.0, 77, &error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(WorkerEvent(WorkerId::IoWait).Wait(0)) << "the I/O-wait thread is woken";
  ASSERT_EQ(OnList(IoWaitList).size(), 1u);
  Poll();
  auto done = Fired("OnCompleteCommand");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].messageText, "WaitIO");
  EXPECT_EQ(done[0].firstParameter, 0);
  EXPECT_EQ(done[0].secondParameter, 77);
  EXPECT_EQ(done[0].count, 1);
  ASSERT_TRUE(done[0].variant.has_value());
  EXPECT_EQ(done[0].variant->AsDoubles(), std::vector<double>{300.0});
  EXPECT_TRUE(OnList(IoWaitList).empty());

  // Inputs 1..8 as a byte: 1 and 2 set reads 3, outside [200, 255].
  link_.inputs = {{1, 1}, {2, 1}};
  // The time is given in seconds, so 2.0 becomes a window of 2000 ms; the wait is still queued at
  // 1999.
  EXPECT_EQ(WaitIoMethod(2, "", 1, 1, 2, 200.0, 255.0, 2.0, 5, &error), 0);
  env_.clock.Advance(1999);
  Poll();
  EXPECT_TRUE(Fired("OnCompleteCommand").empty());
  EXPECT_EQ(OnList(IoWaitList).size(), 1u);
  env_.clock.Advance(1);
  Poll();
  done = Fired("OnCompleteCommand");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].firstParameter, 1);
  EXPECT_EQ(done[0].secondParameter, 5);
  EXPECT_EQ(done[0].variant->AsDoubles(), std::vector<double>{3.0});
  EXPECT_TRUE(OnList(IoWaitList).empty());
}

TEST_F(WaitIoMethodTest, AWindowAcrossTheTickCountersWrapLastsItsWholeTime) {
  // Starting 500 ms before the wrap, a window of 2000 ms ends at tick 1500. The end is then
  // numerically smaller than the start, and a plain comparison with the current tick would report
  // the time-out on the first poll.
  env_.clock.Advance(0x100000000ull - 500 - Now());  // 500 ms before the wrap
  link_.inputs = {{1, 0}};
  int error = -1;
  ASSERT_EQ(WaitIoMethod(2, "", 1, 1, 1, 1.0, 1.0, 2.0, 8, &error), 0);
  Poll();
  env_.clock.Advance(1999);
  Poll();
  EXPECT_TRUE(Fired("OnCompleteCommand").empty()) << "the window ends past the wrap";
  env_.clock.Advance(1);
  Poll();
  const auto done = Fired("OnCompleteCommand");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].firstParameter, 1);
}

TEST_F(WaitIoMethodTest, WhatCannotBeWaitedForIsRefusedOrQueuesNothing) {
  struct Case {
    const char* what;
    int kindName;
    const char* name;
    int number, kindIo, width;
    int result, error;
  };
  // Error 2 covers points that cannot be found or combined: the word from input 5 needs 5 to 20,
  // but inputs stop at 16, and P20 is an output looked for among the inputs. The last two cases
  // return 0 and still queue nothing, so a result of 0 does not prove that a wait is pending.
  const Case cases[] = {
      {"analog output", 2, "", 5, 4, 3, 1, 2},
      {"unknown name", 1, "NOPE", 0, 1, 1, 1, 2},
      {"name of another table", 1, "P20", 0, 1, 1, 1, 2},
      {"unknown number", 2, "", 17, 1, 1, 1, 2},
      {"neither name nor number", 3, "P1", 1, 1, 1, 1, 2},
      {"analog bit", 2, "", 4, 3, 1, 1, 2},
      {"byte over a missing point", 2, "", 40, 1, 2, 1, 2},
      {"word past the table's points", 2, "", 5, 1, 3, 1, 2},
      {"double word of inputs", 2, "", 1, 1, 4, 1, 2},
      {"double word of an analog input", 2, "", 4, 3, 4, 1, 2},
      {"double word of outputs", 2, "", 20, 2, 4, 0, 0},
      {"other width", 2, "", 1, 1, 9, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int error = -1;
    EXPECT_EQ(WaitIoMethod(c.kindName, c.name, c.number, c.kindIo, c.width, 0, 1, 1.0, 1, &error),
              c.result);
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(OnList(IoWaitList).empty());
  }
}

TEST_F(WaitIoMethodTest, TheRecordCarriesThePointsTheWindowAndTheNotifyValue) {
  IoWaitRecord w{};
  // A word that starts at P20 takes the 16 outputs 20 to 35. The time of 0.0015 s is 1.5 ms, cut
  // to 1, so the end tick is 1001.
  ASSERT_EQ(BuildWaitIoRecord(1, "P20", 0, 2, 3, -2.9, 7.9, 0.0015, 9, 1000, &w), 0);
  // The unary plus hands the macro a temporary value instead of a reference to the record's own
  // member.
  EXPECT_EQ(+w.code, WaitCode("ODWB"));
  ASSERT_EQ(+w.count, 16);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(+w.points[k], 20 + k);
  EXPECT_EQ(+w.lowLimit, -2);  // truncated toward zero
  EXPECT_EQ(+w.highLimit, 7);
  EXPECT_EQ(+w.startTick, 1000u);
  EXPECT_EQ(+w.endTick, 1001u);  // 1.5 ms truncated
  EXPECT_EQ(+w.notifyValue, 9);
  EXPECT_EQ(+w.label[0], '\0');

  // The same record is filled again, so this also shows that the 16 points of the previous call do
  // not linger. A limit that is not a number becomes 0, and one too large for 32 bits stops at
  // INT32_MAX.
  ASSERT_EQ(BuildWaitIoRecord(2, "", 4, 3, 2, std::nan(""), 1e12, 0.0, 0, 1000, &w), 0);
  EXPECT_EQ(+w.code, WaitCode("IAWB"));
  EXPECT_EQ(+w.count, 1) << "an analog byte: the thread reads the low byte";
  EXPECT_EQ(+w.points[0], 4);
  EXPECT_EQ(+w.lowLimit, 0);
  EXPECT_EQ(+w.highLimit, INT32_MAX);
  EXPECT_EQ(+w.startTick, 0u) << "time 0: no time-out";
  EXPECT_EQ(+w.endTick, 0u);

  // Added as it stands, -3.0 s would put the end 3000 ms before tick 1000, below zero in an
  // unsigned counter. The end is set equal to the start instead.
  ASSERT_EQ(BuildWaitIoRecord(2, "", 1, 1, 1, 1, 1, -3.0, 0, 1000, &w), 0);
  EXPECT_EQ(+w.code, WaitCode("IDWB"));
  EXPECT_EQ(+w.count, 1);
  EXPECT_EQ(+w.startTick, 1000u);
  EXPECT_EQ(+w.endTick, 1000u) << "a negative time is an empty window, not a wrapped one";
}

// Has no fixture, because IoWaitTest would install a MachineLink. Without a device the call is
// refused with error 1, unlike error 2 for a point that cannot be used.
TEST(WaitIoWithoutDevice, RefusesWithErrorOne) {
  SetCurrentDriverLink(nullptr);
  ASSERT_FALSE(DriverDeviceOpen());
  int error = -1;
  EXPECT_EQ(WaitIoMethod(2, "", 1, 1, 1, 0, 1, 0, 0, &error), 1);
  EXPECT_EQ(error, 1);
}

// ---- the acknowledge form released by SystemCommand 4 ----

TEST_F(IoWaitTest, AReleasedAcknowledgeWaitPostsItsTextAndWaitsAgainInANewWindow) {
  link_.inputs = {{1, 0}};
  const uint32_t t = Now();
  IoWaitRecord w = Wait("WIN ", {1}, {1}, "DOOR", t, t + 100);
  w.eventOption = 1;
  w.eventValue = 7;
  // This text makes it the acknowledge form: after the release the task goes back to waiting, with
  // timeoutMs as the length of the new window.
  std::strcpy(w.acknowledgeText, "Conferma porta");
  w.timeoutMs = 100;
  CommandRecord* task = Park(w);
  env_.clock.Advance(100);
  (void)Fired("");
  Poll();
  ASSERT_EQ(OnList(WinWaitList), std::vector<CommandRecord*>{task});
  ASSERT_EQ(Fired("Evento").size(), 1u);

  // Longer than the first window. Had the old end tick been kept, the poll after the release would
  // time out at once.
  env_.clock.Advance(500);
  EXPECT_EQ(SystemCommandMethod(4), 0);
  const auto posted = Fired("Evento");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].text, "Conferma porta");
  EXPECT_EQ(posted[0].value, 7.0);
  ASSERT_EQ(OnList(IoWaitList), std::vector<CommandRecord*>{task});
  Poll();
  EXPECT_TRUE(Waiting()) << "the new window runs from the release";
  // 99 of the new 100 ms, so the wait still holds and the input can end it in the normal way.
  env_.clock.Advance(99);
  Poll();
  EXPECT_TRUE(Waiting());
  link_.SetInput(1, 1);
  Poll();
  EXPECT_TRUE(Continued());
}

// ---- WND ----

void AnswerStatusWord(MachineLink& link, uint16_t word) {
  // The wait reads the status word from bytes 12 and 13 of the reply to command -9.
  link.answers[-9] = [word](uint8_t* b) { Put<uint16_t>(b, 12, word); };
}

TEST_F(IoWaitTest, AxisErrorWaitReasonCodesFirstMatch) {
  AxisDefinition x{}, y{};
  std::strcpy(x.name, "X");
  x.number = 3;
  std::strcpy(y.name, "Y");
  y.number = 4;
  AxisTable[0] = &x;
  AxisTable[1] = &y;
  struct Case {
    uint32_t xStatus, yStatus;
    int32_t mask;
    double axis, code;
  };
  // Combined bits show the order in which reasons are tried: 0x8 goes before 0x10, and 0x10000000
  // before 0x4000000, although its code 8 is the higher one. 0x8000000 gives 7 only together with
  // another error bit. Mask 0 accepts any error, while a non-zero mask passes over an axis that
  // carries none of its bits, as X does in the case with 0x100.
  const Case cases[] = {
      {0x8 | 0x10, 0, 0, 3, 1},
      {0x10000000 | 0x4000000, 0, 0, 3, 8},
      {0x4000000 | 0x8000000, 0, 0, 3, 6},
      {0x8000000 | 0x800, 0, 0, 3, 7},
      {0x8000000, 0, 0, 0, 0},  // not an error bit by itself
      {0x10 | 0x20, 0, 0, 3, 2},
      {0x20 | 0x40, 0, 0, 3, 3},
      {0x40, 0, 0, 3, 4},
      {0x2000000, 0, 0, 3, 5},
      {0x800, 0, 0, 3, 5},
      {0, 0x10, 0, 4, 2},
      {0x10, 0x10 | 0x100, 0x100, 4, 2},  // only Y carries the mask
      {0x1000, 0, 0, 0, 0},               // no error bit at all: nothing reported
  };
  AnswerStatusWord(link_, 0x1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.xStatus) + "/" + std::to_string(c.yStatus));
    link_.answers[13] = [&c](uint8_t* b) {
      // The request carries the axis name from byte 15 on, so its first letter tells which axis is
      // being asked about. The status goes back as a double at byte 23.
      const bool isX = b[15] == 'X';
      Put<double>(b, 23, static_cast<double>(isX ? c.xStatus : c.yStatus));
    };
    MachineState().servoOnRequested = 1;
    // Set to -1 so that a variable left unwritten cannot pass for a result.
    GlobalVariables[31] = GlobalVariables[32] = -1;
    IoWaitRecord w = Wait("WND ", {}, {});
    // WND takes its mask from lowLimit, unless result 1 names a variable to read it from, as the
    // next test does.
    w.lowLimit = c.mask;
    Result(w, 1, 'G', 31);
    Result(w, 2, 'G', 32);
    Park(w);
    Poll();
    if (c.axis == 0) {
      EXPECT_TRUE(Waiting());
      // Without a report the request flag must stay set, since it is cleared only together with a
      // reported error.
      EXPECT_EQ(MachineState().servoOnRequested.load(), 1);
    } else {
      EXPECT_TRUE(Continued());
      EXPECT_EQ(GlobalVariables[31], c.axis);
      EXPECT_EQ(GlobalVariables[32], c.code);
      EXPECT_EQ(MachineState().servoOnRequested.load(), 0) << "the report is consumed";
    }
    env_.Locked([] {
      for (CommandList* list : {IoWaitList, ProcessStepList}) {
        while (CommandRecord* t = CommandPool.ListGetAt(list, 1)) FinishCommand(t);
      }
    });
  }
}

TEST_F(IoWaitTest, AxisErrorWaitSystemErrorsAndQuietStatus) {
  link_.answers[13] = [](uint8_t* b) {
    EXPECT_EQ(b[14], 100);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 15), 6), "SYSTEM");
    // 0x28 is 40, with bits 3 and 5 set. The lowest one, counted from 1, gives 4 as the first
    // reported value, and the whole number 40 is the second.
    Put<double>(b, 23, 0x28);
  };
  AnswerStatusWord(link_, 0x400);
  // As a double this is 2147483648, beyond the signed 32-bit range. It shares no bit with 0x28,
  // and the system error is reported all the same.
  GlobalVariables[40] = static_cast<double>(0x80000000u);
  IoWaitRecord w = Wait("WND ", {}, {});
  Result(w, 0, 'G', 40);  // the mask from result 1's variable
  Result(w, 1, 'G', 41);
  Result(w, 2, 'G', 42);
  Park(w);
  Poll();
  EXPECT_TRUE(Continued());
  EXPECT_EQ(GlobalVariables[41], 4.0) << "lowest set bit, 1-based";
  EXPECT_EQ(GlobalVariables[42], 40.0);

  env_.Locked([] { FinishCommand(CommandPool.ListGetAt(ProcessStepList, 1)); });
  AnswerStatusWord(link_, 0);
  const uint32_t t = Now();
  Park(Wait("WND ", {}, {}, "NOPE", t, t + 20));
  Poll();
  EXPECT_TRUE(Waiting()) << "no error";
  env_.clock.Advance(20);
  Poll();
  EXPECT_TRUE(Ended());
  EXPECT_NE(env_.Log().find("Label di WND non trovata\rNOPE"), std::string::npos);
}

// ---- SPD ----

TEST_F(IoWaitTest, SpindleWaitRestartsStopsOrFails) {
  SpindleDefinition s{};
  std::strcpy(s.name, "S1");
  s.commandValues[0] = 1200;
  s.commandValues[1] = 2;
  s.commandValues[2] = 3;
  SpindleTable[0] = &s;
  // Both answers read these variables by reference, so the test changes the spindle's replies
  // simply by assigning to them.
  double state = 2;
  int16_t pending = 1;
  link_.answers[25] = [&](uint8_t* b) { Put<double>(b, 23, state); };
  link_.answers[24] = [&](uint8_t* b) { Put<int16_t>(b, 6, pending); };

  CommandRecord* task = Park(Wait("SPD ", {0}, {}, "S1"));
  const int16_t handle = task->handle;
  Poll();
  // State 2 makes the wait send a restart and hand the task over to the motion wait list, instead
  // of letting the program go on.
  EXPECT_EQ(OnList(MotionWaitList), std::vector<CommandRecord*>{task});
  EXPECT_EQ(task->commandCode, 14);
  ASSERT_NE(task->requestArgument, nullptr);
  const auto restart = link_.SentWithCode(24);
  ASSERT_EQ(restart.size(), 1u);
  EXPECT_EQ(Get<uint16_t>(restart[0], 10), 44);
  EXPECT_EQ(Get<int16_t>(restart[0], 2), handle);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(restart[0].data() + 12)), "S1");
  // This restart sends 0 as its first value. The stored 1200 goes out only with the restart code
  // further down.
  EXPECT_EQ(Get<double>(restart[0], 20), 0.0);
  EXPECT_EQ(s.turning, 1);
  const auto read = link_.SentWithCode(25);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(Get<uint16_t>(read[0], 10), 143);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read[0].data() + 15)), "S1");
  env_.Locked([task] { FinishCommand(task); });

  state = 1;
  Park(Wait("SPD ", {0}, {}, "S1"));
  Poll();
  EXPECT_TRUE(Waiting()) << "still running";
  // State 0 is the stop the wait was after: the task goes on and the turning mark is cleared.
  state = 0;
  Poll();
  EXPECT_TRUE(Continued());
  EXPECT_EQ(s.turning, 0);
  env_.Locked([] { FinishCommand(CommandPool.ListGetAt(ProcessStepList, 1)); });

  // The restart code waits while the spindle turns, then restarts with its stored values.
  s.turning = 1;
  pending = 0;
  IoWaitRecord again = Wait("SPD ", {0}, {}, "S1");
  // The restart code is a constant and not four letters, so it replaces the code after the record
  // has been built.
  again.code = kSpindleRestartWaitCode;
  Park(again);
  Poll();
  EXPECT_TRUE(Waiting());
  s.turning = 0;
  Poll();
  const auto sent = link_.SentWithCode(24);
  ASSERT_EQ(sent.size(), 2u);
  // The command's values are consecutive doubles from byte 20 on, so the third stands at 20 + 2 *
  // 8 = 36.
  EXPECT_EQ(Get<double>(sent[1], 20), 1200.0);
  EXPECT_EQ(Get<double>(sent[1], 36), 3.0);
  // The reply to the restart now carries 0 as pending, which counts as a failed spindle: the task
  // ends, the log says so and the turning mark is taken back.
  EXPECT_TRUE(Ended()) << "not pending: the spindle failed";
  EXPECT_NE(env_.Log().find("SPD non funzionante"), std::string::npos);
  EXPECT_EQ(s.turning, 0);
}

// ---- RFB, WFB ----

FakeAnswer TransferReply(uint8_t state, std::vector<uint8_t> data = {}) {
  FakeAnswer a;
  // In a transfer buffer the state is at byte 8 and the data starts at byte 15. Requests use the
  // same places for the operation and for the bytes to write.
  a.patches.push_back(FakePatch{8, {state}});
  if (!data.empty()) a.patches.push_back(FakePatch{15, data});
  return a;
}

TEST_F(IoWaitTest, DriverFieldBusTransfers) {
  // The first reply is not a finished state, so the wait must ask again. The second brings 0x34
  // 0x12, low byte first, which is 0x1234 = 4660; the length of 2 keeps the third byte, 0x77, out
  // of the value.
  device_->ScriptSequence(
      kFieldBusObjectIoControl,
      {TransferReply(18), TransferReply(kTransferReadFinished, {0x34, 0x12, 0x77})});
  IoWaitRecord rfb = Wait("RFB ", {}, {2});
  // For the field bus, the limit and tick fields carry the transfer's address and not a window:
  // lowLimit goes out at byte 9, highLimit at byte 11 and startTick at byte 0.
  rfb.lowLimit = 0x6040;
  rfb.highLimit = 3;
  rfb.startTick = 0x10005;  // node: the driver reads the low 16 bits
  rfb.endTick = 10;
  Result(rfb, 0, 'G', 50);
  Park(rfb);
  Poll();
  EXPECT_TRUE(Waiting()) << "not finished yet";
  Poll();
  EXPECT_TRUE(Continued());
  EXPECT_EQ(GlobalVariables[50], 4660.0);
  const auto requests = device_->RequestsWithCode(kFieldBusObjectIoControl);
  ASSERT_EQ(requests.size(), 2u) << "sent again on the next pass";
  const std::vector<uint8_t>& in = requests[1].input;
  ASSERT_EQ(in.size(), kFieldBusTransferBytes);
  EXPECT_EQ(Get<uint32_t>(in, 0), 0x10005u);
  EXPECT_EQ(in[8], kTransferRead);
  EXPECT_EQ(Get<uint16_t>(in, 9), 0x6040);
  EXPECT_EQ(Get<uint16_t>(in, 11), 3);
  EXPECT_EQ(Get<uint16_t>(in, 13), 2);

  env_.Locked([] { FinishCommand(CommandPool.ListGetAt(ProcessStepList, 1)); });
  device_->ScriptSequence(kFieldBusObjectIoControl, {TransferReply(kTransferWriteFinished)});
  // A write takes its data from the points, one byte from each. Of the six given, only AB, CD, 1
  // and 2 go out.
  IoWaitRecord wfb = Wait("WFB ", {0xAB, 0xCD, 1, 2, 3, 4}, {});
  wfb.eventOption = 9;  // cut to the 4 bytes of a value
  wfb.endTick = 11;
  Park(wfb);
  Poll();
  EXPECT_TRUE(Continued());
  const auto writes = device_->RequestsWithCode(kFieldBusObjectIoControl);
  const std::vector<uint8_t>& w = writes.back().input;
  EXPECT_EQ(w[8], kTransferWrite);
  EXPECT_EQ(Get<uint16_t>(w, 13), 4);
  EXPECT_EQ(w[15], 0xAB);
  EXPECT_EQ(w[18], 2);
  EXPECT_EQ(w[19], 0);
}

// A mailbox whose request runs on the test's script, with ExecutiveLock's state seen.
class ScriptedMailbox final : public HilscherMailbox {
 public:
  bool IsOpen() override { return true; }
  int MailboxState(uint16_t (&states)[2]) override {
    states[0] = mailboxBusy ? 1 : 0;
    return 0;
  }
  int PutMessage(uint8_t (&message)[kHilscherMessageBytes], uint32_t waitMs) override {
    return Call(message, waitMs);
  }
  int GetMessage(uint8_t (&message)[kHilscherMessageBytes], uint32_t waitMs) override {
    return Call(message, waitMs);
  }
  // Both directions end up here. The phase in bytes 4 to 7 tells the request, phase 1, from the
  // later calls that ask for the answer.
  int Call(uint8_t (&message)[kHilscherMessageBytes], uint32_t waitMs) {
    waits.push_back(waitMs);
    uint32_t phase = 0;
    std::memcpy(&phase, message + 4, sizeof phase);
    phases.push_back(phase);
    if (phase == 1) {
      // Notes whether the calling thread had let go of ExecutiveLock by the time the request was
      // made.
      lockFree = !ExecutiveLock().HeldByCurrentThread();
      if (duringRequest) duringRequest();
      return requestResult;
    }
    // While no answer is scripted, the mailbox keeps saying that it has none yet. Otherwise each
    // call uses up one scripted result.
    if (answers.empty()) return kHilscherNotYet;
    const int result = answers.front();
    answers.erase(answers.begin());
    std::memcpy(message + kHilscherDataAt, data, sizeof data);
    return result;
  }
  bool mailboxBusy = false;
  int requestResult = 0;
  std::vector<int> answers;
  uint8_t data[8] = {};
  std::vector<uint32_t> waits, phases;
  bool lockFree = false;
  std::function<void()> duringRequest;
};

TEST_F(IoWaitTest, HilscherReadOffTheLockDecodesItsFields) {
  ScriptedMailbox mailbox;
  SetHilscherMailbox(&mailbox);
  const uint8_t data[8] = {0x05, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0};
  std::memcpy(mailbox.data, data, sizeof data);
  // The expected values are field types here, and the fields follow each other without padding: 05
  // is the byte, 34 12 the word 0x1234, and 78 56 34 12 the 32-bit value 0x12345678.
  IoWaitRecord w = Wait("RFB ", {0, 0, 0}, {1, 2, 3});  // a byte, a word, a u32
  for (int i = 0; i < 3; ++i) Result(w, i, 'G', static_cast<int16_t>(60 + i));
  Park(w);
  mailbox.mailboxBusy = true;
  Poll();
  EXPECT_TRUE(mailbox.phases.empty()) << "the mailbox is busy: wait";
  mailbox.mailboxBusy = false;
  // Once the mailbox is free, a pass sends the request and nothing more; the answer is asked for
  // from the next pass on.
  Poll();
  ASSERT_EQ(mailbox.phases, (std::vector<uint32_t>{1}));
  EXPECT_EQ(mailbox.waits[0], kHilscherRequestWaitMs);
  EXPECT_TRUE(mailbox.lockFree) << "the 2500 ms wait runs without ExecutiveLock";
  // The busy mark stays set from the request until the exchange is over, across the passes in
  // between.
  EXPECT_EQ(MachineState().ioWaitBusy.load(), 1);
  Poll();
  EXPECT_TRUE(Waiting()) << "answer not there yet";
  mailbox.answers = {0};
  Poll();
  EXPECT_TRUE(Continued());
  EXPECT_EQ(GlobalVariables[60], 5.0);
  EXPECT_EQ(GlobalVariables[61], 0x1234);
  EXPECT_EQ(GlobalVariables[62], static_cast<double>(0x12345678));
  EXPECT_EQ(MachineState().ioWaitBusy.load(), 0);
}

TEST_F(IoWaitTest, HilscherErrorsEndTheTaskAndAKilledTaskKeepsNothing) {
  ScriptedMailbox mailbox;
  SetHilscherMailbox(&mailbox);
  // A non-zero result of the request ends the task with that number in the log, and the busy mark
  // has to be released on this path too.
  mailbox.requestResult = 7;
  Park(Wait("WFB ", {1}, {}));
  Poll();
  EXPECT_TRUE(Ended());
  EXPECT_NE(env_.Log().find("Com Field Bus in Error = 7\r"), std::string::npos);
  EXPECT_EQ(MachineState().ioWaitBusy.load(), 0);

  // The task is ended from another thread while the request waits off the lock.
  mailbox.requestResult = 0;
  CommandRecord* task = Park(Wait("RFB ", {0}, {1}));
  // Poll is inside env_.Locked when this runs, and the request does not return until the other
  // thread is done. That thread needs ExecutiveLock, so the test would hang here if the wait still
  // held it.
  mailbox.duringRequest = [task] {
    std::thread killer([task] {
      win32::Guard guard(ExecutiveLock());
      FinishCommand(task);
    });
    killer.join();
  };
  Poll();
  // After the request returns, the task is no longer waiting. The pass must notice that and
  // neither put it back nor keep the mailbox marked as busy.
  EXPECT_TRUE(OnList(IoWaitList).empty());
  EXPECT_EQ(MachineState().ioWaitBusy.load(), 0) << "the exchange was given up";
  mailbox.duringRequest = nullptr;
}

// ---- the threads on the manual clock ----

using ThreadRun = server_testing::WorkerThreadRun;

// Waits (bounded, seconds) until the condition holds.
TEST_F(IoWaitTest, SecondThreadPollsOncePerMillisecondAndSeesAChangeWithinOne) {
  // One parked wait on one input makes one read in each pass, so the request count is also the
  // number of passes.
  link_.inputs = {{1, 0}};
  Park(Wait("WIN ", {1}, {1}), IoWaitList2);
  ThreadRun run(IoWaitThread2, env_.clock);
  run.Event().Set();
  // A waiter on the manual clock means that the thread has finished its pass and is asleep.
  // Advancing before that could let it start its sleep after the tick it was meant to see.
  ASSERT_TRUE(
      Eventually([&] { return link_.PlcRequests() == 1 && env_.clock.WaiterCount() == 1; }));
  for (int ms = 1; ms <= 3; ++ms) {
    env_.clock.Advance(1);
    ASSERT_TRUE(
        Eventually([&] { return link_.PlcRequests() == 1 + ms && env_.clock.WaiterCount() == 1; }));
  }
  EXPECT_EQ(link_.PlcRequests(), 4) << "one pass per millisecond, no spin";
  // Goes through the locking setter because the thread may be reading the inputs at the same
  // moment.
  link_.SetInput(1, 1);
  env_.clock.Advance(1);
  ASSERT_TRUE(Eventually([&] {
    bool done = false;
    // The list is looked at under the lock, since the thread moves commands while the test is
    // watching.
    env_.Locked([&] { done = OnList(IoWaitList2).empty(); });
    return done;
  }));
}

TEST_F(IoWaitTest, FastModeSleepsOnceEverySixtyFivePasses) {
  Settings().FlagFastWaitIO = 1;
  // The thread sleeps once its pass count exceeds this setting, so 64 gives 65 passes in a row.
  Settings().NumeroIstruzioniMaxWait = 64;
  link_.inputs = {{1, 0}};
  Park(Wait("WIN ", {1}, {1}));
  ThreadRun run(IoWaitThread, env_.clock);
  run.Event().Set();
  ASSERT_TRUE(Eventually([&] { return env_.clock.WaiterCount() == 1; }));
  EXPECT_EQ(link_.PlcRequests(), 65);
  // The sleep lasts 10 ms. After it the count starts afresh, and another 65 passes bring the total
  // to 130.
  env_.clock.Advance(10);
  ASSERT_TRUE(
      Eventually([&] { return link_.PlcRequests() > 65 && env_.clock.WaiterCount() == 1; }));
  EXPECT_EQ(link_.PlcRequests(), 130);

  // Changed while the thread is asleep, so it takes effect at the next waking: one pass, 131 in
  // all, and then it sleeps again.
  Settings().FlagFastWaitIO = 0;
  env_.clock.Advance(10);
  ASSERT_TRUE(
      Eventually([&] { return link_.PlcRequests() > 130 && env_.clock.WaiterCount() == 1; }));
  EXPECT_EQ(link_.PlcRequests(), 131) << "slow mode: 10 ms after every pass";
}

}  // namespace
