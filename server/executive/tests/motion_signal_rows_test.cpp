// Motion completion: the rows of HandleMotionSignal and the walk over the motion-wait list,
// on the scripted driver device behind the real driver link and the language fake.
#include "server/executive/motion_signal_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/tests/fakes/fake_driver.h"
#include "platform/win32/win32_api.h"
#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/config/global_variables.h"
#include "server/config/system_elements.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/module_callbacks.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/executive/module_callback_hooks.h"
#include "server/executive/process_step_thread.h"
#include "server/executive/worker_threads.h"
#include "server/records/command_lists.h"
#include "server/records/general_parameters.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/automation_task_environment.h"
#include "server/testing/fake_language_mov.h"

namespace {

using server_testing::AutomationTaskEnvironment;
using server_testing::FakeLine;
using server_testing::Handler;
using server_testing::Instruction;
using server_testing::Result;
using win32::testing::FakeAnswer;
using win32::testing::FakePatch;
using win32::testing::FakeRequest;
using win32::testing::Word;

// Every motion request of these tests goes out under this one control code: the sends of MOV, the
// polls of waiting records, the read-back after a touch and the aborts. Scripts and request counts
// keyed on it therefore see all of them in one sequence.
const uint32_t kMotionIoControl = IoControlCode(DriverIoControl::HandlingMov);

// Builds the bytes of a double to be written into the driver's answer at a byte offset. The value
// is copied as raw memory because the offsets used here, such as 23 and 39, are not aligned for a
// double.
FakePatch DoublePatch(uint32_t offset, double value) {
  FakePatch patch;
  patch.offset = offset;
  patch.bytes.resize(sizeof value);
  std::memcpy(patch.bytes.data(), &value, sizeof value);
  return patch;
}

// Shapes one driver answer: the pending word goes to byte 6 and the status word to byte 8 of the
// request header. Answer(7, 0) thus means finished with status 7, and Answer(0, 1) means still
// running. Further patches follow in the order given, for rows that read data behind the header.
FakeAnswer Answer(int16_t status, int16_t pending, std::vector<FakePatch> more = {}) {
  FakeAnswer answer;
  answer.patches = {Word(6, pending), Word(8, status)};
  for (FakePatch& p : more) answer.patches.push_back(std::move(p));
  return answer;
}

// Reads a field at any byte offset of a recorded request by copying, so alignment does not matter.
// A buffer too short for the field gives a zero value instead of a read past its end, so a test
// that must tell the two apart checks the size as well.
template <class T>
T FieldOf(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  if (offset + sizeof value <= bytes.size())
    std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Takes a snapshot of a list in its order. List positions start at 1, and the null returned past
// the last record ends the loop.
std::vector<CommandRecord*> OnList(CommandList* list) {
  std::vector<CommandRecord*> out;
  for (int32_t p = 1; CommandRecord* c = CommandPool.ListGetAt(list, p); ++p) out.push_back(c);
  return out;
}

// Module offers in order, with the driver requests sent before each.
class RecordingModules final : public DriveModules {
 public:
  // One call of HandlerDrive. The number of motion requests the driver had received by then is
  // kept with it, which lets a test prove that a module was asked before the driver and not after
  // it.
  struct Offer {
    DriveModule module;
    int16_t code;
    int16_t id;
    int type;
    size_t driverRequestsBefore;
  };
  // Claims a handler for every module, so none is passed over, and answers 0 to each offer. With
  // that answer the caller goes on to the next module and in the end to the driver, as the manual
  // command test checks.
  explicit RecordingModules(win32::testing::FakeDriver& driver) : driver_(driver) {}
  bool HasHandlerDrive(DriveModule) const override { return true; }
  int HandlerDrive(DriveModule module, CommandRecord*, VosDrvCommandRecord* request,
                   int type) override {
    // The count is taken at the moment of the offer. Read after the signal, it would include the
    // abort request as well, and the order could no longer be seen.
    offers.push_back({module, request->code, request->id, type,
                      driver_.RequestsWithCode(kMotionIoControl).size()});
    return 0;
  }
  std::vector<Offer> offers;

 private:
  win32::testing::FakeDriver& driver_;
};

// Program positions count from 1: in ROW.PP, WAIT is 1, AFTER is 2 and the line labelled HERE is
// 3. A task that goes on without a jump still shows 1, the line it waited in.
constexpr int32_t kLabelPosition = 3;
// The tail of a report about a command that belongs to a ROW.PP task. Reports for records without
// a task end after the axis name, as the manual and spindle tests expect.
const std::string kLocation = "\rPart Pogram:ROW.PP\rLinea: 1\rCodice: WAIT";

// Sets up one physical axis X, one virtual pair U/V, three small programs and a scripted driver. A
// test puts records on the motion-wait list, scripts the driver's answers, calls HandleMotionEvent
// and then looks at the lists, the requests sent and the reports. The tables, the hooks and the
// device handle are global, so the constructor fills them and the destructor must put them back.
class MotionSignalRowsTest : public ::testing::Test {
 protected:
  MotionSignalRowsTest() {
    Settings().TimeBeforeSendErrorToGUI = 0;  // every report reaches the clients as Evento 5
    env_.clock.Advance(1);                    // past the start: the error window is over
    // Opens the fake under its device name and hands the handle to the driver link, so requests
    // take the link's normal path. The fake exists already, since members are built before the
    // constructor body runs.
    DriverDevice().main = win32::CreateFile(device_.Name());
    SetCurrentDriveModules(&modules_);
    std::strcpy(axisX_.name, "X");
    // Number 3, group 2 and program ERR are what the axis error task is later checked against: the
    // number arrives in its second local and the group in its third.
    axisX_.number = 3;
    axisX_.machineGroup = 2;
    axisX_.errorTaskSet = 1;
    std::strcpy(axisX_.taskErrorPp, "ERR");
    axisX_.busyFlag = 0;
    // The global tables hold plain pointers to members of this fixture. The destructor clears them
    // so that no entry outlives the objects.
    AxisTable[0] = &axisX_;
    AxisCount = 1;
    std::strcpy(pair_.abscissaName, "U");
    std::strcpy(pair_.ordinateName, "V");
    VirtualAxesTable[0] = &pair_;
    server_testing::InstallMovInstruction(env_.language);
    // The task parks itself on the motion-wait list with the case's code, as an instruction
    // that sent a request would.
    env_.language.AddProgram(AutomationTaskEnvironment::PathOf("ROW.PP"),
                             {{"", 1, "WAIT", Handler([this](CommandRecord& c) {
                                 // The code is read when the instruction runs, not when the
                                 // program is added. WaitingTask must therefore set nextCode_
                                 // before it lets the task run.
                                 c.commandCode = nextCode_;
                                 // The current list has to be noted before the move, because
                                 // MoveCommand changes the owner. Taken afterwards, the return
                                 // list would be the motion-wait list itself and a completed task
                                 // would go back to waiting.
                                 c.returnList = c.owner;
                                 CommandPool.MoveCommand(c.owner, MotionWaitList, &c);
                                 return int16_t{0};
                               })},
                              {"", 1, "AFTER"},
                              {"HERE", 1, "AT LABEL"},
                              {"", 1, "END", Result(9999)}},
                             "ROW.PP");
    // The first MOV names the configured axis X. The second names Q, which is not in the axis
    // table but still gives a task something to wait for after its first motion.
    env_.language.AddProgram(AutomationTaskEnvironment::PathOf("MOVE.PP"),
                             {{"", 1, "MOV X 50", Instruction("MOV")},
                              {"", 1, "MOV Q 1", Instruction("MOV")},
                              {"", 1, "END", Result(9999)}},
                             "MOVE.PP");
    env_.language.AddProgram(AutomationTaskEnvironment::PathOf("ERR.PP"), {{"", 1, "ON ERROR"}},
                             "ERR.PP");
  }

  ~MotionSignalRowsTest() override {
    // Each loop takes the record at position 1 until there is none, since finishing a record
    // removes it and moves the rest up. The records go first, while the device, the tables and the
    // hooks are still in place.
    env_.Locked([] {
      while (CommandRecord* c = CommandPool.ListGetAt(MotionWaitList, 1)) FinishCommand(c);
      while (CommandRecord* c = CommandPool.ListGetAt(ProcessStepList, 1)) FinishCommand(c);
      while (CommandRecord* c = CommandPool.ListGetAt(IoWaitList, 1)) FinishCommand(c);
    });
    CloseDriverDevice();
    SetCurrentDriveModules(nullptr);
    AxisTable[0] = nullptr;
    AxisCount = 0;
    VirtualAxesTable[0] = nullptr;
    RestoreDefaultModuleCallbackHooks();
    RestoreDefaultMotionRingHooks();
  }

  // A task of ROW.PP, waiting on the motion-wait list with code.
  CommandRecord* WaitingTask(int32_t code) {
    // Starts the task and runs one pass, in which WAIT parks it. The check for exactly one record
    // means the motion-wait list must be empty on entry, so a test that calls this in a loop has
    // to drain the list after each round.
    nextCode_ = code;
    std::string name = "ROW";
    env_.Locked([&] { EXPECT_EQ(StartGpTask(name.data(), "", 0, 0, 0, 0), 0); });
    env_.Pass();
    const std::vector<CommandRecord*> waiting = OnList(MotionWaitList);
    EXPECT_EQ(waiting.size(), 1u);
    return waiting.empty() ? nullptr : waiting.back();
  }

  // A record on the motion-wait list without task.
  static CommandRecord* Pseudo(int32_t code) {
    // The lists are shared with the worker code, so the tests call this inside env_.Locked. No
    // return list is set: unless a test adds one, a completed record simply disappears from the
    // motion-wait list.
    CommandRecord* c = CommandPool.NewCommand(MotionWaitList);
    c->commandCode = code;
    return c;
  }

  // The request argument: code, id, an 8-byte name at nameAt.
  static void AttachRequest(CommandRecord* c, int16_t requestCode, int16_t id = 0,
                            size_t nameAt = 82, const char* name = "X") {
    // Fills only the header and the name. The place of the name depends on the row that reads it:
    // byte 82 for the MOV-like rows, 15 for RAV and 12 for SPD. A request without the name in the
    // right place would give a report with the wrong axis text.
    ArgumentRecord* a = ArgumentPool.NewArgument(ArgumentList);
    VosDrvCommandRecord header{};
    header.code = requestCode;
    header.id = id;
    // The same length that a real MOV request has in this suite, where the bytes sent are checked
    // to be 338.
    header.length = 338;
    std::memcpy(a->data, &header, sizeof header);
    std::strncpy(reinterpret_cast<char*>(a->data + nameAt), name, 8);
    c->requestArgument = a;
  }

  // A readable form of the result argument: each variable is a kind, 'L' for a local or 'G' for a
  // global, with its number, followed by the jump label and the names of the axes to read back.
  // Fields left empty stay zero in the record.
  struct ResultShape {
    std::vector<std::pair<char, int32_t>> variables;
    std::string label;
    std::vector<std::string> axes;
  };
  static void AttachResult(CommandRecord* c, const ResultShape& shape) {
    ArgumentRecord* a = ArgumentPool.NewArgument(ArgumentList);
    MotionResultArgument result{};
    result.count = static_cast<int16_t>(shape.variables.size());
    // The argument has room for eight variables and eight axis names, so both copies stop there
    // whatever the shape holds.
    for (size_t i = 0; i < shape.variables.size() && i < 8; ++i) {
      result.variables[i].kind = shape.variables[i].first;
      result.variables[i].number = shape.variables[i].second;
    }
    // One byte is held back, and the struct starts zeroed, so the label always ends in a zero even
    // when the text is cut.
    std::strncpy(result.label, shape.label.c_str(), sizeof result.label - 1);
    for (size_t i = 0; i < shape.axes.size() && i < 8; ++i) {
      std::strncpy(result.axisNames[i], shape.axes[i].c_str(), 8);
    }
    std::memcpy(a->data, &result, sizeof result);
    c->resultArgument = a;
  }

  // Answers are used up in order, one per motion request, whether that is a send, a poll or an
  // abort. The last one stays in force for later requests: tests script two answers for three
  // polls and rely on it.
  void Script(std::vector<FakeAnswer> answers) {
    device_->ScriptSequence(kMotionIoControl, std::move(answers));
  }
  std::vector<FakeRequest> MotionRequests() { return device_->RequestsWithCode(kMotionIoControl); }
  // The handle ids of the motion requests polled, in order.
  std::vector<int16_t> PolledIds() {
    // The id is the second word of the request, at byte 2. Aborts and read-backs would appear here
    // too, so it suits tests whose rows send nothing beyond the poll.
    std::vector<int16_t> ids;
    for (const FakeRequest& r : MotionRequests()) ids.push_back(FieldOf<int16_t>(r.input, 2));
    return ids;
  }

  // Error reports (Evento 5) since the last call: text and code.
  std::vector<std::pair<std::string, double>> Reports() {
    std::vector<std::pair<std::string, double>> out;
    const auto events = env_.Events();
    // The environment hands out the whole event history, so seenEvents_ marks how far earlier
    // calls have read. Calling this and dropping the result is how a loop discards what came
    // before its next case.
    for (size_t i = seenEvents_; i < events.size(); ++i) {
      const auto& e = events[i];
      if (e.name == "Evento" && e.kind == 5) out.emplace_back(e.text, e.value);
    }
    seenEvents_ = events.size();
    return out;
  }

  AutomationTaskEnvironment env_;
  // Must stay declared ahead of modules_, which takes a reference to this fake when it is built
  // and uses it until it is destroyed.
  win32::testing::ScopedFakeDevice device_{"\\\\.\\Velomarch"};
  RecordingModules modules_{*device_};
  AxisDefinition axisX_{};
  VirtualAxisDefinition pair_{};
  int32_t nextCode_ = 0;
  size_t seenEvents_ = 0;
};

// ---- the rows of a task ----

TEST_F(MotionSignalRowsTest, RowsOfAWaitingTask) {
  // One waiting task per case, one scripted poll, one signal. The case states what the driver
  // answers and what must follow: reports, values stored and where the task ends up.
  struct Case {
    const char* name;
    int32_t code;
    int16_t status;
    int16_t pending;
    ResultShape result;
    std::vector<FakePatch> answered;  // what the poll writes besides pending and status
    std::vector<std::pair<std::string, double>> reports;
    // Waits means still on the motion-wait list, Continues back on the process-step list at the
    // same line, Jumps back there at the label, and Ends on neither list.
    enum { Waits, Continues, Jumps, Ends } outcome;
    std::vector<std::optional<double>> locals;  // locals 1.. after the row (nullopt: untouched)
  };
  // Written into the locals and globals before each row. No case stores -77, so finding it
  // afterwards proves that the row left the variable alone.
  const double kUntouched = -77.0;
  // In the DCS and DCT rows the status picks the stored value: 0 gives 0, -1005 gives 1, -1007
  // gives -1, -1008 gives -2, and a real error such as 5 is stored as it is. The negative codes
  // lead to the label, 0 does not. TMS is the reverse, jumping on 0, while TMT goes on at -1005. A
  // missing label ends the task, but only after the value was stored; DCT then reports the status
  // and DCS reports -1.
  const std::vector<Case> cases = {
      {"DCS -1005 stores 1 and jumps",
       22,
       -1005,
       0,
       {{{'L', 1}}, "HERE", {}},
       {},
       {},
       Case::Jumps,
       {1.0}},
      {"DCS -1007 stores -1 and jumps",
       22,
       -1007,
       0,
       {{{'L', 1}}, "HERE", {}},
       {},
       {},
       Case::Jumps,
       {-1.0}},
      {"DCS -1008 stores -2",
       22,
       -1008,
       0,
       {{{'G', 40}}, "HERE", {}},
       {},
       {},
       Case::Jumps,
       {kUntouched}},
      {"DCS 0 stores 0 and does not jump",
       22,
       0,
       0,
       {{{'L', 1}}, "HERE", {}},
       {},
       {},
       Case::Continues,
       {0.0}},
      {"DCS error: reported, stored, no jump",
       22,
       5,
       0,
       {{{'L', 1}}, "HERE", {}},
       {},
       {{"Errore in attesa DCS:5\rNome  asse: X" + kLocation, 5}},
       Case::Ends,
       {5.0}},
      {"DCT missing label reports with the status",
       23,
       -1005,
       0,
       {{{'L', 1}}, "NOWHERE", {}},
       {},
       {{"Label di DCT non trovata\rNOWHERE" + kLocation, -1005}},
       Case::Ends,
       {1.0}},
      {"DCS missing label reports -1",
       22,
       -1005,
       0,
       {{{'L', 1}}, "NOWHERE", {}},
       {},
       {{"Label di DCS non trovata\rNOWHERE" + kLocation, -1}},
       Case::Ends,
       {1.0}},
      {"TOUCH -1005 does nothing",
       12,
       -1005,
       0,
       {{{'L', 1}, {'L', 2}}, "HERE", {"X", "Y"}},
       {},
       {},
       Case::Continues,
       {kUntouched, kUntouched}},
      {"TOUCH error ends the task",
       12,
       9,
       0,
       {{{'L', 1}}, "HERE", {"X"}},
       {},
       {{"Errore in attesa TOUCH:9\rNome  asse: X" + kLocation, 9}},
       Case::Ends,
       {kUntouched}},
      {"TMS 0 jumps", 15, 0, 0, {{}, "HERE", {}}, {}, {}, Case::Jumps, {}},
      {"TMT -1005 continues", 16, -1005, 0, {{}, "HERE", {}}, {}, {}, Case::Continues, {}},
      {"TMS error",
       15,
       4,
       0,
       {{}, "HERE", {}},
       {},
       {{"Errore in attesa TMS:4\rNome  asse: X" + kLocation, 4}},
       Case::Ends,
       {}},
      {"MOR pending 2 is finished", 21, 0, 2, {}, {}, {}, Case::Continues, {}},
      {"MOR pending 1 waits", 21, 0, 1, {}, {}, {}, Case::Waits, {}},
      {"MOR error",
       21,
       3,
       0,
       {},
       {},
       {{"Errore in attesa MOR:3\rNome  asse: X" + kLocation, 3}},
       Case::Ends,
       {}},
      {"RAV count 3 stores bytes 23, 39, 55",
       9,
       0,
       0,
       {{{'L', 1}, {'L', 2}, {'G', 41}}, "", {}},
       {Word(12, 3), DoublePatch(23, 1.5), DoublePatch(39, -2.5), DoublePatch(55, 7.0)},
       {},
       Case::Continues,
       {1.5, -2.5}},
      {"RAV stores no more than the result variables",
       9,
       0,
       0,
       {{{'L', 1}}, "", {}},
       {Word(12, 40), DoublePatch(23, 4.0), DoublePatch(39, 5.0)},
       {},
       Case::Continues,
       {4.0, kUntouched}},
      {"RAV out-of-range variables store nothing, logged once",
       9,
       0,
       0,
       {{{'L', 99}, {'G', 0}}, "", {}},
       {Word(12, 2), DoublePatch(23, 4.0), DoublePatch(39, 5.0)},
       {{"Variabile fuori campo: L99" + kLocation, 0}},
       Case::Continues,
       {kUntouched}},
      {"RAV error",
       9,
       6,
       0,
       {{{'L', 1}}, "", {}},
       {},
       {{"Errore in attesa RAV:6\rNome  asse: X" + kLocation, 6}},
       Case::Ends,
       {kUntouched}},
      {"a pending request waits",
       12,
       0,
       1,
       {{{'L', 1}}, "HERE", {"X"}},
       {},
       {},
       Case::Waits,
       {kUntouched}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)Reports();
    // Global variables survive from case to case, so both that the table uses are reset here.
    // Otherwise a value stored by an earlier case could pass for one stored by this one.
    GlobalVariables[40] = kUntouched;
    GlobalVariables[41] = kUntouched;
    CommandRecord* task = WaitingTask(c.code);
    ASSERT_NE(task, nullptr);
    // Kept apart from the task because the later checks read the counter, step and locals through
    // it. Those reads are limited to outcomes in which the task lives on.
    ExecutionContext* context = task->programContext;
    for (int i = 0; i < 2; ++i) context->locals[i] = kUntouched;
    // Names at 82 (MOV-like rows) and at 15 (RAV).
    AttachRequest(task, 0, 0, 82, "X");
    std::strncpy(reinterpret_cast<char*>(task->requestArgument->data + 15), "X", 8);
    AttachResult(task, c.result);
    std::vector<FakePatch> answered = c.answered;
    // A new script replaces the rest of the previous one, so each case starts with its own answer.
    Script({Answer(c.status, c.pending, answered)});
    const int16_t handle = task->handle;

    HandleMotionEvent();

    EXPECT_EQ(Reports(), c.reports);
    // Both lists are read before the outcome is judged, because a task can only be told to have
    // ended by its absence from the two.
    const bool waiting = OnList(MotionWaitList).size() == 1;
    const bool back = OnList(ProcessStepList).size() == 1;
    switch (c.outcome) {
      case Case::Waits:
        EXPECT_TRUE(waiting);
        break;
      case Case::Continues:
        ASSERT_TRUE(back);
        EXPECT_EQ(context->programCounter, 1);
        EXPECT_EQ(task->handle, handle);
        break;
      case Case::Jumps:
        ASSERT_TRUE(back);
        EXPECT_EQ(context->programCounter, kLabelPosition);
        // A jump also resets the step within the instruction, so the task enters the labelled line
        // at its beginning.
        EXPECT_EQ(context->step, 0);
        break;
      case Case::Ends:
        EXPECT_FALSE(waiting);
        EXPECT_FALSE(back) << "the task ended";
        break;
    }
    if (c.outcome != Case::Ends) {
      for (size_t i = 0; i < c.locals.size(); ++i)
        EXPECT_EQ(context->locals[i], *c.locals[i]) << "local " << i + 1;
    }
    // The RAV case with three values sends the third, from byte 55, to a global. Globals are not
    // covered by the locals column, so this case and the DCS -1008 case are picked out by the
    // start of their names; renaming either one switches its check off.
    if (std::string(c.name).rfind("RAV count 3", 0) == 0) {
      EXPECT_EQ(GlobalVariables[41], 7.0);
    }
    if (std::string(c.name).rfind("DCS -1008", 0) == 0) {
      EXPECT_EQ(GlobalVariables[40], -2.0);
    }
    // Tasks that wait or continue are still alive here. They must go before the next round, since
    // WaitingTask expects to find only its own record.
    env_.Locked([] {
      while (CommandRecord* r = CommandPool.ListGetAt(MotionWaitList, 1)) FinishCommand(r);
      while (CommandRecord* r = CommandPool.ListGetAt(ProcessStepList, 1)) FinishCommand(r);
    });
    device_->ClearRequests();
  }
}

// A touch that ends with status 0 takes two requests. The first is the poll; the second asks for
// the positions of the axes named in the result argument, and its answer fills the variables
// before the task jumps.
TEST_F(MotionSignalRowsTest, TouchReadsThePositionsBackStoresThemAndJumps) {
  CommandRecord* task = WaitingTask(12);
  ASSERT_NE(task, nullptr);
  AttachRequest(task, 0);
  AttachResult(task, {{{'L', 1}, {'L', 2}}, "HERE", {"X", "YY"}});
  // The poll, then the read-back answering two positions.
  Script({Answer(0, 0), Answer(0, 0, {DoublePatch(23, 12.5), DoublePatch(39, -3.25)})});

  HandleMotionEvent();

  const std::vector<FakeRequest> requests = MotionRequests();
  ASSERT_EQ(requests.size(), 2u);
  const std::vector<uint8_t>& readBack = requests[1].input;
  // Fifteen bytes of head and eight slots of 16 bytes make 143. A slot is an 8-byte name followed
  // by an 8-byte double, so names lie at 15 and 31 and values at 23 and 39. The full size is sent
  // even though only two slots are in use.
  ASSERT_EQ(readBack.size(), 143u);
  EXPECT_EQ(FieldOf<int16_t>(readBack, 0), 13);
  EXPECT_EQ(FieldOf<int16_t>(readBack, 2), -1);
  EXPECT_EQ(FieldOf<uint16_t>(readBack, 10), 143);
  EXPECT_EQ(FieldOf<int16_t>(readBack, 12), 2);
  EXPECT_EQ(readBack[14], 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&readBack[15])), "X");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&readBack[31])), "YY");
  // The value slot goes out as zero. The 12.5 found in the first local can therefore only come
  // from the driver's answer.
  EXPECT_EQ(FieldOf<double>(readBack, 23), 0.0);
  EXPECT_EQ(task->programContext->locals[0], 12.5);
  EXPECT_EQ(task->programContext->locals[1], -3.25);
  EXPECT_EQ(task->programContext->programCounter, kLabelPosition);
  EXPECT_EQ(OnList(ProcessStepList).size(), 1u);
  EXPECT_TRUE(Reports().empty());
}

// ---- MOV and the axis error task ----

TEST_F(MotionSignalRowsTest, MovErrorEndsTheTaskAndStartsTheAxisErrorTask) {
  std::string name = "MOVE";
  env_.Locked([&] { ASSERT_EQ(StartGpTask(name.data(), "", 0, 0, 0, 0), 0); });
  // Has to be scripted before the pass, because MOV sends its request while the pass runs.
  Script({Answer(0, 1)});  // the MOV's own send: pending
  env_.Pass();
  std::vector<CommandRecord*> waiting = OnList(MotionWaitList);
  ASSERT_EQ(waiting.size(), 1u);
  const int16_t handle = waiting[0]->handle;
  ASSERT_GE(handle, 151);
  EXPECT_EQ(waiting[0]->commandCode, 1);
  // The request as built by the instruction: the task's handle serves as id, the axis name stands
  // at byte 82 and the target of MOV X 50 at byte 90. The same handle is expected again in the
  // abort.
  const std::vector<uint8_t> sent = MotionRequests().at(0).input;
  EXPECT_EQ(sent.size(), 338u);
  EXPECT_EQ(FieldOf<int16_t>(sent, 0), 6);
  EXPECT_EQ(FieldOf<int16_t>(sent, 2), handle);
  EXPECT_EQ(FieldOf<int16_t>(sent, 12), 0x4000);
  EXPECT_EQ(FieldOf<int16_t>(sent, 14), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sent[82])), "X");
  EXPECT_EQ(FieldOf<double>(sent, 90), 50.0);
  // Drops the MOV's own send, so that the count below starts with the poll.
  device_->ClearRequests();

  // Status 7 answers the poll and, being the last answer, the abort that follows it. Only one
  // report comes out, so the abort's answer is not reported a second time.
  Script({Answer(7, 0)});
  HandleMotionEvent();

  EXPECT_EQ(
      Reports(),
      (std::vector<std::pair<std::string, double>>{
          {"Errore in attesa MOV:7\rNome  asse: X\rPart Pogram:MOVE.PP\rLinea: 1\rCodice: MOV X 50",
           7}}));
  // The handle's motion aborted: modules first, then the driver.
  const std::vector<FakeRequest> requests = MotionRequests();
  // The poll comes first and the abort second. The abort carries code 0 and the handle of the
  // moving task.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(FieldOf<int16_t>(requests[1].input, 0), 0);
  EXPECT_EQ(FieldOf<int16_t>(requests[1].input, 2), handle);
  EXPECT_TRUE(OnList(MotionWaitList).empty());
  const std::vector<CommandRecord*> tasks = OnList(ProcessStepList);
  ASSERT_EQ(tasks.size(), 1u) << "the moving task ended, the error task started";
  const ExecutionContext* error = tasks[0]->programContext;
  // The axis holds just ERR; the start of the task turns it into the full program path. Its first
  // three locals receive the status 7, the axis number 3 and the machine group 2.
  EXPECT_EQ(std::string(error->program->name), "C:\\PP\\ERR.PP");
  EXPECT_EQ(error->locals[0], 7.0);
  EXPECT_EQ(error->locals[1], 3.0);
  EXPECT_EQ(error->locals[2], 2.0) << "MACHINEGROUP";
  EXPECT_EQ(std::string(axisX_.taskErrorPp), "ERR") << "the table's field is not touched";
}

// Q has no entry in the axis table, so there is no axis from which to take an error program. The
// error is still reported with the name from the request and the moving task still ends, which
// leaves both lists empty.
TEST_F(MotionSignalRowsTest, MovErrorOnAnUnknownAxisStartsNoTask) {
  env_.language.AddProgram(AutomationTaskEnvironment::PathOf("MOVQ.PP"),
                           {{"", 1, "MOV Q 1", Instruction("MOV")}}, "MOVQ.PP");
  std::string name = "MOVQ";
  env_.Locked([&] { ASSERT_EQ(StartGpTask(name.data(), "", 0, 0, 0, 0), 0); });
  Script({Answer(0, 1)});  // the MOV's own send: pending
  env_.Pass();
  ASSERT_EQ(OnList(MotionWaitList).size(), 1u);
  Script({Answer(7, 0)});
  HandleMotionEvent();
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  // Searching backwards from position 0 can only match at the start, so this compares the
  // beginning of the text and leaves the program location open.
  EXPECT_EQ(reports[0].first.rfind("Errore in attesa MOV:7\rNome  asse: Q\r", 0), 0u);
  EXPECT_TRUE(OnList(MotionWaitList).empty());
  EXPECT_TRUE(OnList(ProcessStepList).empty());
}

TEST_F(MotionSignalRowsTest, MovDoneResumesTheTaskAtItsNextInstruction) {
  std::string name = "MOVE";
  env_.Locked([&] { ASSERT_EQ(StartGpTask(name.data(), "", 0, 0, 0, 0), 0); });
  Script({Answer(0, 1)});  // the MOV's own send: pending
  env_.Pass();
  // The first signal gets pending and leaves the task where it is; the second gets finished and
  // releases it. Two signals are needed because a record is polled once per signal.
  Script({Answer(0, 1), Answer(0, 0)});
  HandleMotionEvent();
  ASSERT_EQ(OnList(MotionWaitList).size(), 1u) << "pending: waits";
  HandleMotionEvent();
  ASSERT_TRUE(OnList(MotionWaitList).empty());
  env_.Pass();  // the next instruction is the second MOV: waits again
  const std::vector<CommandRecord*> waiting = OnList(MotionWaitList);
  ASSERT_EQ(waiting.size(), 1u);
  // Counted from 1, this is the line MOV Q 1, so the task went on to the following instruction and
  // did not repeat the first.
  EXPECT_EQ(waiting[0]->programContext->programCounter, 2);
  EXPECT_TRUE(Reports().empty());
}

// ---- manual commands ----

TEST_F(MotionSignalRowsTest, ManualeClearsTheBusyFlagsAndAbortsThroughTheModulesFirst) {
  // The descriptor in the result argument tells which element was moved by hand. Kind 1 is a
  // physical axis, looked up by name; the other case names V, the ordinate of the virtual pair.
  struct Case {
    const char* name;
    ManualDescriptor descriptor;
    int16_t status;
  };
  const Case cases[] = {
      {"physical axis", {1, 0, 0, "X"}, 0},
      {"physical axis, failed", {1, 0, 0, "X"}, 8},
      {"ordinate of a pair", {2, 0, 2, "V"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)Reports();
    modules_.offers.clear();
    device_->ClearRequests();
    // Everything is set to busy before each case, also the elements that are not addressed. That
    // way the checks show both that the right flags were cleared and that the others were spared.
    axisX_.busyFlag = 1;
    axisX_.stateBytes[0] = 1;  // homing pending
    axisX_.completionFlag = 0;
    pair_.abscissaState.busyFlag = 1;
    pair_.ordinateState.busyFlag = 1;
    env_.Locked([&] {
      CommandRecord* manual = Pseudo(4);
      AttachRequest(manual, -8, 3, 82, c.descriptor.name);
      manual->resultArgument = ArgumentPool.NewArgument(ArgumentList);
      std::memcpy(manual->resultArgument->data, &c.descriptor, sizeof c.descriptor);
    });
    Script({Answer(c.status, 0)});

    HandleMotionEvent();

    EXPECT_TRUE(OnList(MotionWaitList).empty());
    // Applies to the failed case too: status 8 is reported, yet the axis is freed just as after a
    // success. If the flags stayed set, the axis would still count as busy after its command had
    // gone.
    if (c.descriptor.elementKind == 1) {
      EXPECT_EQ(axisX_.busyFlag, 0);
      EXPECT_EQ(axisX_.stateBytes[0], 0);
      EXPECT_EQ(axisX_.completionFlag, 1);
    } else {
      EXPECT_EQ(pair_.ordinateState.busyFlag, 0);
      EXPECT_EQ(pair_.abscissaState.busyFlag, 1) << "only the pair's named axis";
      EXPECT_EQ(axisX_.busyFlag, 1);
    }
    // The abort is offered to all four modules in a fixed order with the request's id 3. Each
    // offer saw exactly one driver request, the poll, so the driver gets its abort only after the
    // last module was asked.
    ASSERT_EQ(modules_.offers.size(), 4u);
    const DriveModule order[] = {DriveModule::Etel, DriveModule::TwinCat, DriveModule::CanOpen,
                                 DriveModule::Controller};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(modules_.offers[i].module, order[i]);
      EXPECT_EQ(modules_.offers[i].code, 0);
      EXPECT_EQ(modules_.offers[i].id, 3);
      EXPECT_EQ(modules_.offers[i].type, 0);
      EXPECT_EQ(modules_.offers[i].driverRequestsBefore, 1u) << "offered before it is sent";
    }
    const std::vector<FakeRequest> requests = MotionRequests();
    ASSERT_EQ(requests.size(), 2u);
    // Twelve bytes are the header alone: the length word at byte 10 is its last field, and an
    // abort has no data behind it.
    EXPECT_EQ(requests[1].input.size(), 12u);
    EXPECT_EQ(FieldOf<int16_t>(requests[1].input, 2), 3);
    const auto reports = Reports();
    if (c.status != 0) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0],
                (std::pair<std::string, double>{"Errore in attesa MANUALE:8\rNome  asse: X", 8}));
    } else {
      EXPECT_TRUE(reports.empty());
    }
  }
}

// ---- spindles and canned cycles ----

TEST_F(MotionSignalRowsTest, SpdSubCommandStepsItsCodeFiftyOwner) {
  std::vector<CommandRecord*> stepped;
  // The hook only records the call and does not complete the owner, which is why the owner is
  // still on the list afterwards. The destructor restores the default hook, since this one refers
  // to a local vector.
  ModuleCallbackNeighbours().StepCannedCycle = [&](CommandRecord* c) { stepped.push_back(c); };
  CommandRecord* owner = nullptr;
  env_.Locked([&] {
    owner = Pseudo(50);
    CommandRecord* sub = Pseudo(14);
    AttachRequest(sub, 24, 0, 12, "S1");
    // A return list is set on purpose. The process-step list staying empty then proves that the
    // row cleared it, and not merely that there was nowhere to go.
    sub->returnList = ProcessStepList;
    sub->spindleOwner = owner;
    owner->spindleSubCommand = sub;
  });
  // The named spindle's speed change is over; another spindle's is not.
  SpindleDefinition s1{}, s2{};
  std::strcpy(s1.name, "S1");
  std::strcpy(s2.name, "S2");
  s1.speedChangePending = s2.speedChangePending = 1;
  s1.targetSpeed = s2.targetSpeed = 500.0;
  // The table is global and is about to point at two local objects. The old entries return right
  // after the signal, before any assertion that could leave the test early.
  SpindleDefinition* saved[2] = {SpindleTable[0], SpindleTable[1]};
  SpindleTable[0] = &s1;
  SpindleTable[1] = &s2;
  Script({Answer(0, 0)});
  HandleMotionEvent();
  SpindleTable[0] = saved[0];
  SpindleTable[1] = saved[1];
  EXPECT_EQ(s1.speedChangePending, 0);
  EXPECT_EQ(s1.targetSpeed, 0.0);
  EXPECT_EQ(s2.speedChangePending, 1);
  EXPECT_EQ(s2.targetSpeed, 500.0);
  const std::vector<CommandRecord*> left = OnList(MotionWaitList);
  ASSERT_EQ(left.size(), 1u) << "the sub-command ended, the owner waits on";
  EXPECT_EQ(left[0], owner);
  EXPECT_EQ(owner->spindleSubCommand, nullptr);
  EXPECT_EQ(stepped, (std::vector<CommandRecord*>{owner}));
  EXPECT_TRUE(OnList(ProcessStepList).empty()) << "not returned: its return list was cleared";
  EXPECT_EQ(MotionRequests().size(), 1u) << "the code-50 owner is not polled";
}

TEST_F(MotionSignalRowsTest, SpdOfAnIoWaitCommandCompletesThenWakesTheIoWaitThread) {
  // Clears a wake-up left by earlier work, so that the waits below answer for this test's signals
  // alone.
  WorkerEvent(WorkerId::IoWait).Reset();
  env_.Locked([&] {
    CommandRecord* spd = Pseudo(14);
    AttachRequest(spd, 24, 0, 12, "S1");
    spd->returnList = IoWaitList;
  });
  Script({Answer(2, 0)});
  HandleMotionEvent();
  EXPECT_TRUE(OnList(MotionWaitList).empty());
  EXPECT_TRUE(OnList(IoWaitList).empty()) << "the error report ended it";
  EXPECT_FALSE(WorkerEvent(WorkerId::IoWait).Wait(0)) << "nothing returns to the I/O-wait list";
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            (std::pair<std::string, double>{"Errore in attesa SPD:2\rNome  asse: S1", 2}));

  // The same record once more, now ending with status 0. This time it goes back to its return list
  // and the thread serving that list is woken; after the error above there was nothing to wake it
  // for.
  env_.Locked([&] {
    CommandRecord* spd = Pseudo(14);
    AttachRequest(spd, 24, 0, 12, "S1");
    spd->returnList = IoWaitList;
  });
  Script({Answer(0, 0)});
  HandleMotionEvent();
  EXPECT_EQ(OnList(IoWaitList).size(), 1u) << "done: back to the I/O-wait list";
  EXPECT_TRUE(WorkerEvent(WorkerId::IoWait).Wait(0));
}

// Codes 50 and 77 have a request but no row, and code 2 has a row but no request. Neither kind can
// be polled, so the records stay in their order however many signals arrive.
TEST_F(MotionSignalRowsTest, CodesWithoutARowStayThroughTenSignals) {
  env_.Locked([&] {
    AttachRequest(Pseudo(50), 1);
    AttachRequest(Pseudo(77), 1);
    Pseudo(2);  // a row, but no request: waits as well
  });
  for (int i = 0; i < 10; ++i) HandleMotionEvent();
  std::vector<int32_t> codes;
  for (CommandRecord* c : OnList(MotionWaitList)) codes.push_back(c->commandCode);
  EXPECT_EQ(codes, (std::vector<int32_t>{50, 77, 2}));
  EXPECT_TRUE(MotionRequests().empty()) << "nothing to poll";
}

TEST_F(MotionSignalRowsTest, CycleEndingsStepTheCannedCycleOrReleaseTheGroups) {
  std::vector<int32_t> stepped, released;
  bool groups = false;
  // Here the hooks take over the end of the command and complete it themselves, unlike in the
  // spindle test, where the hook only notes the call.
  ModuleCallbackNeighbours().StepCannedCycle = [&](CommandRecord* c) {
    stepped.push_back(c->commandCode);
    CompleteCommand(c);
  };
  // Reads the local flag by reference, so each case can switch the answer without installing the
  // hook again.
  ModuleCallbackNeighbours().TaskGroupsInUse = [&] { return groups; };
  ModuleCallbackNeighbours().ReleaseCommandGroups = [&](CommandRecord* c) {
    released.push_back(c->commandCode);
    CompleteCommand(c);
  };
  struct Case {
    int32_t code;
    int16_t requestCode;
    bool cycle;
    bool groupsInUse;
    std::vector<int32_t> stepped, released;
  };
  // Code 21 steps the cycle when the record has one, releases the groups when they are in use and
  // otherwise just completes. Code 22 never releases groups. For code 55 the request code decides:
  // 11 steps the cycle, 12 does not. Code 3 completes even with a cycle attached.
  const Case cases[] = {
      {21, 0, true, false, {21}, {}},  // MOR: cycle-or-groups
      {21, 0, false, true, {}, {21}},
      {21, 0, false, false, {}, {}},
      {22, 0, false, true, {}, {}},  // DCS: cycle, never groups
      {58, 0, true, false, {58}, {}},
      {55, 11, true, false, {55}, {}},  // ABC/TMM of a cycle: code 11 steps it
      {55, 12, true, false, {}, {}},
      {3, 0, true, false, {}, {}},  // HLC: complete
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    stepped.clear();
    released.clear();
    groups = c.groupsInUse;
    env_.Locked([&] {
      CommandRecord* r = Pseudo(c.code);
      AttachRequest(r, c.requestCode);
      if (c.cycle) r->cannedCycle = AllocateBlock(16);  // owned: freed with the record
    });
    Script({Answer(0, 0)});
    HandleMotionEvent();
    EXPECT_EQ(stepped, c.stepped);
    EXPECT_EQ(released, c.released);
    env_.Locked([] {
      while (CommandRecord* r = CommandPool.ListGetAt(MotionWaitList, 1)) FinishCommand(r);
    });
  }
}

// The resume record points to the command that started it, which waits on the child list for code
// 5. When the resume finishes, the starter goes to its own return list, its wait fields are
// cleared and the head thread is woken to pick it up.
TEST_F(MotionSignalRowsTest, HeadResumeMovesTheStarterBackAndWakesItsThread) {
  WorkerThreadEvents().cncHead.Reset();
  CommandRecord* starter = nullptr;
  env_.Locked([&] {
    starter = CommandPool.NewCommand(CncChildWaitList);
    // The owner kind is what ties the starter to the head thread, whose event is checked below.
    starter->ownerKind = kOwnerCncHead;
    starter->waitingChildCode = 5;
    starter->returnList = CncChannelList;
    CommandRecord* resume = Pseudo(19);
    AttachRequest(resume, 0);
    resume->starterTask = starter;
  });
  Script({Answer(0, 0)});
  HandleMotionEvent();
  EXPECT_TRUE(OnList(MotionWaitList).empty());
  EXPECT_EQ(starter->owner, CncChannelList);
  EXPECT_EQ(starter->returnList, nullptr);
  EXPECT_EQ(starter->waitingChildCode, 0);
  EXPECT_TRUE(WorkerThreadEvents().cncHead.Wait(0));
  // The starter now sits on the CNC channel list, which the destructor does not drain, so it is
  // finished here.
  env_.Locked([&] { FinishCommand(starter); });
}

// ---- the walk ----

TEST_F(MotionSignalRowsTest, TheWalkVisitsEveryRecordOnceAfterACompletion) {
  // Counts the sends for queued motion. Only the third record has queuedMotion set, and the count
  // rises by one with each signal.
  int sends = 0;
  MotionRingNeighbours().SendMotionBlocksCnc = [&](CommandRecord*) { ++sends; };
  env_.Locked([&] {
    for (int16_t id : {1, 2, 3}) AttachRequest(Pseudo(2), 0, id);
    CommandPool.ListGetAt(MotionWaitList, 3)->queuedMotion = 1;
  });
  // The first completes; the other two stay pending.
  Script({Answer(0, 0), Answer(0, 1)});
  HandleMotionEvent();
  std::vector<int16_t> polled;
  for (const FakeRequest& r : MotionRequests()) polled.push_back(FieldOf<int16_t>(r.input, 2));
  EXPECT_EQ(polled, (std::vector<int16_t>{1, 2, 3})) << "positions 1, 1, 2: none skipped";
  EXPECT_EQ(OnList(MotionWaitList).size(), 2u);
  EXPECT_EQ(sends, 1);

  device_->ClearRequests();
  HandleMotionEvent();
  polled.clear();
  for (const FakeRequest& r : MotionRequests()) polled.push_back(FieldOf<int16_t>(r.input, 2));
  EXPECT_EQ(polled, (std::vector<int16_t>{2, 3})) << "a pending record is polled once per signal";
  EXPECT_EQ(sends, 2);

  env_.Locked([] { WalkMotionWaitList(MotionWalk::WithoutSends); });
  EXPECT_EQ(sends, 2) << "the walk of a held command's release sends nothing";
  EXPECT_EQ(OnList(MotionWaitList).size(), 2u);
}

// More records than one lookup of the walk fetches, with completions at the start, at the
// end and in runs: every record is polled once per signal, in list order.
TEST_F(MotionSignalRowsTest, ALongListIsPolledOnceInOrderAcrossCompletions) {
  constexpr int16_t kRecords = 40;
  // Nine of the 40 complete: the first, the last, and the runs 15 to 18 and 32 to 34. Each removal
  // shifts the records behind it, and a run does so several times in succession. The other 31 must
  // remain in order.
  const std::vector<int16_t> completing = {1, 15, 16, 17, 18, 32, 33, 34, 40};
  std::vector<FakeAnswer> answers;
  std::vector<int16_t> all, pending;
  env_.Locked([&] {
    for (int16_t id = 1; id <= kRecords; ++id) AttachRequest(Pseudo(2), 0, id);
  });
  for (int16_t id = 1; id <= kRecords; ++id) {
    const bool done = std::find(completing.begin(), completing.end(), id) != completing.end();
    answers.push_back(Answer(0, done ? 0 : 1));
    all.push_back(id);
    if (!done) pending.push_back(id);
  }
  answers.push_back(Answer(0, 1));  // from here on everything stays pending
  Script(answers);
  HandleMotionEvent();
  EXPECT_EQ(PolledIds(), all);
  std::vector<int16_t> left;
  for (CommandRecord* c : OnList(MotionWaitList)) {
    // Ids are read back from the request header, so the comparison covers which records are left
    // and their order, not just how many.
    left.push_back(reinterpret_cast<VosDrvCommandRecord*>(c->requestArgument->data)->id);
  }
  EXPECT_EQ(left, pending);

  device_->ClearRequests();
  HandleMotionEvent();
  EXPECT_EQ(PolledIds(), pending);
}

// A row that moves a later record off the list: the walk does not visit it there.
TEST_F(MotionSignalRowsTest, ARecordThatARowMovedAwayIsNotPolled) {
  // Ending the SPD sub-command, id 2, steps its owner, id 4, which this hook moves to the
  // process-step list in the middle of the walk. The owner stood further down the list, so the
  // walk has to notice that it is gone.
  ModuleCallbackNeighbours().StepCannedCycle = [](CommandRecord* c) {
    c->commandCode =
        static_cast<int32_t>(MotionCode::Stc);  // the cycle's next step waits elsewhere
    CommandPool.MoveCommand(c->owner, ProcessStepList, c);
  };
  env_.Locked([&] {
    AttachRequest(Pseudo(2), 0, 1);
    CommandRecord* sub = Pseudo(14);
    AttachRequest(sub, 24, 2, 12, "S1");
    AttachRequest(Pseudo(2), 0, 3);
    CommandRecord* owner = Pseudo(50);
    AttachRequest(owner, 0, 4);
    AttachRequest(Pseudo(2), 0, 5);
    sub->spindleOwner = owner;
    owner->spindleSubCommand = sub;
  });
  // Three answers serve four polls, the last one twice. Ids 1, 3 and 5 stay pending and 2
  // completes; a poll of the moved owner would show up as 4 between 3 and 5.
  Script({Answer(0, 1), Answer(0, 0), Answer(0, 1)});
  HandleMotionEvent();
  EXPECT_EQ(PolledIds(), (std::vector<int16_t>{1, 2, 3, 5}));
  EXPECT_EQ(OnList(MotionWaitList).size(), 3u);
  EXPECT_EQ(OnList(ProcessStepList).size(), 1u);
}

// With no driver there is nobody to ask, so one signal empties the list without a report. That
// includes code 50 and the records without a request, which stay through any number of signals
// while a device is open.
TEST_F(MotionSignalRowsTest, WithoutADeviceEverythingCompletesAtTheNextSignal) {
  CloseDriverDevice();
  env_.Locked([&] {
    AttachRequest(Pseudo(1), 0);
    AttachRequest(Pseudo(50), 0);
    Pseudo(77);
    Pseudo(91);
  });
  HandleMotionEvent();
  EXPECT_TRUE(OnList(MotionWaitList).empty());
  EXPECT_TRUE(Reports().empty());
}

}  // namespace
