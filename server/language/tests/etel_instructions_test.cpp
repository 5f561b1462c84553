// ESE, CLM, ECM, EWS, EWR and ERR on a fake Caldor and on recorded drive nodes.
#include "server/language/etel_instructions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/lock.h"
#include "server/config/axis_definition.h"
#include "server/config/global_variables.h"
#include "server/config/system_elements.h"
#include "server/devicelink/drive_buses.h"
#include "server/executive/node_requests.h"
#include "server/language/machine_instructions.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/server_globals.h"
#include "server/testing/eventually.h"
#include "server/testing/late_answers.h"

namespace {

// One call as the fake module entries saw it. A register read has no sequence number, so it leaves
// numbers empty and puts its five registers in values.
struct CaldorCall {
  std::string entry;
  std::string axis;
  std::vector<double> numbers;
  std::vector<double> values;
};

// The fake entries are plain functions with no object behind them, so their record and their
// scripted answer and status live in globals, which EtelTest resets before a test.
std::vector<CaldorCall> g_calls;
int g_answer = 0;
int16_t g_status = 0;

// The values are copied because the array belongs to the caller. The status is written whatever
// the answer is, so a test can script a refusal (answer) and an error status separately.
int Sequence(const char* entry, const char* axis, int number, int count, double* values,
             int16_t* status) {
  g_calls.push_back(
      {entry, axis, {static_cast<double>(number)}, std::vector<double>(values, values + count)});
  *status = g_status;
  return g_answer;
}
int SendSequence(int, const char* axis, int number, int count, double* values, int16_t* status) {
  return Sequence("SendSequenceEtel", axis, number, count, values, status);
}
int Function(int, const char* axis, int number, int count, double* values, int16_t* status) {
  return Sequence("ComandoPerEtel", axis, number, count, values, status);
}
int Read(int, const char* axis, double r1, double r2, double r3, double r4, double r5,
         double* result, int16_t* status) {
  g_calls.push_back({"GetValueRegisterEtel", axis, {}, {r1, r2, r3, r4, r5}});
  *result = 42.0;
  *status = g_status;
  return g_answer;
}

// The module's entries are stored as one variadic pointer type. A call through such a pointer is
// defined only after it has been cast back to the function's own signature.
template <class F>
int (*Entry(F* f))(...) {
  return reinterpret_cast<int (*)(...)>(f);
}

// Records each node operation and whether its caller held ExecutiveLock (the waiting ones
// come from the node-request thread).
class RecordingNodes : public DriveNodeOperations {
 public:
  void SetNodeValue(int node, int sequence, int a, int b) override {
    Note({"set", node, sequence, a, b});
  }
  // The top bit is set on purpose: the value must reach its global as the unsigned 2147483649,
  // where a signed reading would give a negative number.
  uint32_t GetNodeStatus(int node) override {
    Note({"status", node, 0, 0, 0});
    return 0x80000001u;
  }
  void WriteNodeRegister(int node, int a, int b, int c, int value) override {
    Note({"write", node, a, b, c, value});
  }
  int32_t ReadNodeRegister(int node, int a, int b, int c) override {
    Note({"read", node, a, b, c});
    return -7;
  }
  struct Call {
    std::string what;
    int node, a, b, c, d = 0;
    bool underLock = false;
  };
  std::vector<Call> calls;

 private:
  // The lock is asked about here, inside the operation, because the answer holds for the calling
  // thread at this moment; a test thread asking later would learn nothing about it.
  void Note(Call call) {
    call.underLock = ExecutiveLock().HeldByCurrentThread();
    calls.push_back(call);
  }
};

// Axis X sits on an ETEL board and Y does not. A test that calls LoadCaldor sends its instructions
// to the fake module and finds them in g_calls; without it they go to the drive node and are found
// in nodes.
class EtelTest : public language_testing::TaskTest {
 protected:
  EtelTest() {
    std::memcpy(x_.name, "X", 1);
    x_.number = 1;
    x_.kindBoardDac = kEtelBoardKind;
    // Physical number 4 shows up as node 3 in the recorded calls: axes count from 1, nodes from 0.
    x_.physicalNumberDac = 4;
    std::memcpy(y_.name, "Y", 1);
    y_.number = 2;
    AxisTable[0] = &x_;
    AxisTable[1] = &y_;
    AxisCount = 2;
    g_calls.clear();
    g_answer = 0;
    g_status = 0;
    SetDriveNodeOperations(&nodes);
  }
  ~EtelTest() override {
    // Requests still under way use nodes and may write globals, so they have to finish before the
    // tables, the module state and the operations pointer are reset.
    EXPECT_TRUE(Eventually([] { return PendingNodeRequests() == 0; }));
    AxisTable[0] = AxisTable[1] = nullptr;
    AxisCount = 0;
    EtelModule() = EtelModuleState();
    SetDriveNodeOperations(nullptr);
    EtelSpecialValue = 0.0;
    for (int n = 1; n <= 12; ++n) GlobalVariables[n] = 0.0;
    env.Locked([] {
      // Moving the first command takes it off the wait list, so asking for position 1 again walks
      // through the whole list until it is empty.
      while (CommandRecord* c = CommandPool.ListGetAt(EtelWaitList, 1)) {
        CommandPool.MoveCommand(EtelWaitList, ProcessStepList, c);
      }
    });
  }
  void LoadCaldor() {
    EtelModuleState& etel = EtelModule();
    etel.loaded = true;
    etel.api.SendSequenceEtel = Entry(&SendSequence);
    etel.api.ComandoPerEtel = Entry(&Function);
    etel.api.GetValueRegisterEtel = Entry(&Read);
  }
  // Whether the task came back from the ETEL wait list (its node's answer).
  bool Back(CommandRecord* task) {
    // The answer comes from another thread, so the owner is polled, and read under the lock each
    // time.
    return Eventually([&] {
      bool back = false;
      env.Locked([&] { back = task->owner != EtelWaitList; });
      return back;
    });
  }
  CommandRecord* Run(const char* line, int16_t expected) {
    CommandRecord* task = NewTask(line);
    EXPECT_EQ(Exec(task, ExecMachineInstruction), expected) << line;
    return task;
  }

  AxisDefinition x_{}, y_{};
  RecordingNodes nodes;
};

TEST_F(EtelTest, EseSendsItsSequenceAndWaitsOnTheEtelList) {
  LoadCaldor();
  CommandRecord* task = Run("-ESE/X,3", 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].entry, "SendSequenceEtel");
  EXPECT_EQ(g_calls[0].axis, "X");
  EXPECT_EQ(g_calls[0].numbers, std::vector<double>{3});
  EXPECT_TRUE(g_calls[0].values.empty());
  EXPECT_EQ(task->owner, EtelWaitList);
  EXPECT_EQ(task->commandCode, kEtelWaitCommandCode);
  EXPECT_NE(task->moduleToken, 0);
  // Refused by the module, or an error status: nothing waits.
  g_answer = 1;
  // A non-zero answer of the module gives -112. An answer of 0 with a status of 9 gives -105, and
  // the 9 is appended to the logged text. In both cases the task stays on the process-step list.
  EXPECT_EQ(Run("-ESE/X,3", -112)->owner, ProcessStepList);
  g_answer = 0;
  g_status = 9;
  EXPECT_EQ(Run("-ESE/X,3", -105)->owner, ProcessStepList);
  EXPECT_NE(env.Log().find("Errore nell'esecuzione sequenza ETEL9"), std::string::npos);
  (void)env.Events();
}

TEST_F(EtelTest, ClmHandsAStarredNameAndSetsTheSpecialValue) {
  LoadCaldor();
  GlobalVariables[10] = 2.75;
  // The minus before the axis reaches the module as a star before its name. Range bounds are
  // inclusive, so G10,G10 is a range of one value.
  Run("-CLM/-X,8,G10,G10", 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].axis, "*X");
  EXPECT_EQ(g_calls[0].values, std::vector<double>{2.75});
  EXPECT_DOUBLE_EQ(EtelSpecialValue.load(), 2.75);
}

TEST_F(EtelTest, MalformedArgumentsGive112AndAMissingAxis105) {
  LoadCaldor();
  // In order: no sequence number, an unclosed expression, a plain number as a range bound, a range
  // running backwards, a range mixing G and L, and ranges of four registers for EWR and ERR.
  for (const char* line : {"-ESE/X", "-ESE/X,(1+", "-ESE/X,1,5,G2", "-ESE/X,1,G3,G2",
                           "-ESE/X,1,G1,L2", "-EWR/X,G1,G4,5", "-ERR/X,G9,G1,G4"}) {
    Run(line, -112);
  }
  Run("-ESE/Q,1", -105);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(EtelTest, ErrReadsFiveRegistersThroughTheModule) {
  LoadCaldor();
  for (int n = 1; n <= 5; ++n) GlobalVariables[n] = n;
  CommandRecord* task = Run("-ERR/X,G9,G1,G5", 0);
  ASSERT_EQ(g_calls.size(), 1u);
  // With the module loaded the range holds five registers, G1 to G5; the node road further down
  // takes three.
  EXPECT_EQ(g_calls[0].values, (std::vector<double>{1, 2, 3, 4, 5}));
  EXPECT_EQ(task->owner, EtelWaitList);
  // The module wrote into a place of the server, not into the task's variable: the task
  // copies it when the module's done callback sends it back and the line runs again.
  EXPECT_DOUBLE_EQ(GlobalVariables[9], 0.0);
  // The step has not moved on, so the same line will be executed a second time, and that second
  // run is the one that stores the value.
  EXPECT_EQ(task->programContext->step, 0);
  // The test plays the module's done callback here by sending the task back itself.
  env.Locked([&] { CommandPool.MoveCommand(EtelWaitList, ProcessStepList, task); });
  EXPECT_EQ(Exec(task, ExecMachineInstruction), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[9], 42.0);
  // The block that held the answer is off the task once the value is copied; were it still there,
  // a later run could take an old answer for a new one.
  EXPECT_EQ(task->ownedBlock1, nullptr);
  EXPECT_EQ(g_calls.size(), 1u);  // nothing asked a second time
  g_status = 5;
  Run("-ERR/X,G9,G1,G5", -105);
  EXPECT_NE(env.Log().find("Errore nella lettura dei registri ETEL5\r"), std::string::npos);
  (void)env.Events();
}

TEST_F(EtelTest, WithoutTheModuleClmDoesNothingAndEcmFails) {
  Run("-CLM/X,8,G10,G10", 0);
  Run("-ECM/X,1,2,3,4", -112);
  // A task without a context has no local variables to offer. The same L range gives -8888 while
  // the module is absent and -112 once it is loaded, so the module's presence decides which code
  // comes out.
  EXPECT_EQ(Exec(NewTask("-CLM/X,8,L1,L2", nullptr), ExecMachineInstruction), -8888);
  LoadCaldor();
  EXPECT_EQ(Exec(NewTask("-ESE/X,8,L1,L2", nullptr), ExecMachineInstruction), -112);
  EtelModule() = EtelModuleState();
  EXPECT_EQ(Exec(NewTask("-ESE/X,8,L1,L2", nullptr), ExecMachineInstruction), -8888);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_DOUBLE_EQ(EtelSpecialValue.load(), 0.0);
  (void)env.Events();
}

TEST_F(EtelTest, TheNodeRoadTalksToTheDriveNodeOfAnEtelBoardAxis) {
  GlobalVariables[1] = 11.0;
  GlobalVariables[2] = 12.0;
  GlobalVariables[3] = 13.0;
  // Reading the status does not queue anything: G5 holds the value as soon as the line returns,
  // and the task never goes to the wait list.
  EXPECT_EQ(Run("-EWS/X,1,G5,G6", 0)->owner, ProcessStepList);  // at once
  EXPECT_DOUBLE_EQ(GlobalVariables[5], 2147483649.0);
  struct Case {
    const char* line;
    const char* what;
    int a, b, c, d;
  };
  // G1 to G3 hold 11, 12 and 13, so the expected numbers show which global went into which place.
  // The last argument of EWR, 2+3.7 = 5.7, arrives as 5: the fraction is cut off, not rounded.
  const Case cases[] = {
      {"-ESE/X,3,G1,G1", "set", 3, 11, 0, 0},  // one range value: the other is 0
      {"-EWR/X,G1,G3,(2+3.7)", "write", 11, 12, 13, 5},
      {"-ERR/X,G8,G1,G3", "read", 11, 12, 13, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The status read above and the earlier cases are recorded too, so the list is emptied before
    // a case expects exactly one call.
    nodes.calls.clear();
    ASSERT_TRUE(Back(Run(c.line, 0)));
    ASSERT_EQ(nodes.calls.size(), 1u);
    EXPECT_EQ(nodes.calls[0].what, c.what);
    EXPECT_EQ(nodes.calls[0].node, 3);
    EXPECT_EQ(
        std::vector<int>({nodes.calls[0].a, nodes.calls[0].b, nodes.calls[0].c, nodes.calls[0].d}),
        std::vector<int>({c.a, c.b, c.c, c.d}));
    // The operation must run without ExecutiveLock, since a slow drive would otherwise hold up the
    // tasks that need it.
    EXPECT_EQ(nodes.calls[0].underLock, false);
  }
  EXPECT_DOUBLE_EQ(GlobalVariables[8], 0.0);  // copied when the line runs again
  CommandRecord* read = Run("-ERR/X,G8,G1,G3", 0);
  ASSERT_TRUE(Back(read));
  EXPECT_EQ(Exec(read, ExecMachineInstruction), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[8], -7.0);
  // A command without a context does not wait: the value reaches its global when it comes.
  CommandRecord* alone = NewTask("-ERR/X,G9,G1,G3", nullptr);
  EXPECT_EQ(Exec(alone, ExecMachineInstruction), 0);
  EXPECT_EQ(alone->owner, ProcessStepList);
  // This task never joins the wait list, so there is no return to watch for; the count of pending
  // requests tells when the value has been stored.
  EXPECT_TRUE(Eventually([] { return PendingNodeRequests() == 0; }));
  EXPECT_DOUBLE_EQ(GlobalVariables[9], -7.0);
  nodes.calls.clear();
  Run("-ESE/Y,3", 0);  // not an ETEL-board axis: nothing
  EXPECT_TRUE(Eventually([] { return PendingNodeRequests() == 0; }));
  EXPECT_TRUE(nodes.calls.empty());
}

// Programs on the process-step passes: one waits for a node that answers late (or never),
// the other counts meanwhile.
class EtelNodeWaitTest : public EtelTest {
 protected:
  // The base constructor has already installed the recording nodes; this replaces them with the
  // late ones. COUNT.PP loops without end, so a growing G20 shows that the passes go on.
  EtelNodeWaitTest() {
    SetDriveNodeOperations(&late);
    Write("COUNT.PP", "LOOP -ADD/G20,1\r\n-JMP/LOOP\r\n");
  }
  // This runs before the base destructor, and late is destroyed right after it. Pending requests
  // must therefore end here, and the operations pointer must be dropped before the object it
  // points to is gone.
  ~EtelNodeWaitTest() override {
    EXPECT_TRUE(Eventually([] { return PendingNodeRequests() == 0; }));
    EXPECT_EQ(late.answers.UnderLock(), 0) << "a node operation waited under ExecutiveLock";
    for (int n = 20; n <= 21; ++n) GlobalVariables[n] = 0.0;
    SetDriveNodeOperations(nullptr);
  }
  // Starts COUNT.PP and program, and passes until program's task waits for its node.
  CommandRecord* StartWaiting(const std::string& program) {
    Write("WAIT.PP", program + "\r\n-ADD/G21,1\r\n-END\r\n");
    EXPECT_EQ(Start("COUNT.PP"), 0);
    EXPECT_EQ(Start("WAIT.PP"), 0);
    EXPECT_TRUE(PassUntil([this] { return late.answers.UnderLock() > 0 || Waiting() != nullptr; }));
    return Waiting();
  }
  static CommandRecord* Waiting() { return FirstOf(EtelWaitList); }
  // The counter goes on while the waiting task stays where it is.
  void ExpectOthersRunWhileItWaits(CommandRecord* task) {
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(late.answers.Asked(++asked));
    const double before = GlobalVariables[20];
    for (int i = 0; i < 5; ++i) env.Pass();
    EXPECT_GT(GlobalVariables[20], before + 1);
    EXPECT_EQ(Waiting(), task);
    EXPECT_DOUBLE_EQ(GlobalVariables[21], 0.0);
  }
  bool RunsOn() {
    return Eventually([this] {
      env.Pass();
      return GlobalVariables[21] == 1.0;
    });
  }

  // Each operation blocks in Wait until the test answers or the time runs out. A read gives 77
  // when answered and 0 when not, so the two endings can be told apart in the global.
  class Late : public DriveNodeOperations {
   public:
    void SetNodeValue(int, int, int, int) override { (void)answers.Wait(); }
    void WriteNodeRegister(int, int, int, int, int) override { (void)answers.Wait(); }
    int32_t ReadNodeRegister(int, int, int, int) override { return answers.Wait() ? 77 : 0; }
    server_testing::LateAnswers answers;
  } late;
  int asked = 0;
};

TEST_F(EtelNodeWaitTest, EseWaitsForALateNodeWhileTheOtherTasksRun) {
  CommandRecord* task = StartWaiting("-ESE/X,3,G1,G2");
  ExpectOthersRunWhileItWaits(task);
  late.answers.Answer();
  EXPECT_TRUE(RunsOn());
}

TEST_F(EtelNodeWaitTest, ErrTakesTheLateValueOrZeroAfterTheTimeOut) {
  struct Case {
    bool answers;
    double value;
  };
  for (const Case& c : {Case{true, 77.0}, Case{false, 0.0}}) {
    SCOPED_TRACE(c.answers);
    // The preset 5 differs from both possible results, 77 and 0, so it proves that nothing is
    // stored while the task waits.
    GlobalVariables[8] = 5.0;
    GlobalVariables[21] = 0.0;
    CommandRecord* task = StartWaiting("-ERR/X,G8,G1,G3");
    ExpectOthersRunWhileItWaits(task);
    EXPECT_DOUBLE_EQ(GlobalVariables[8], 5.0);
    if (c.answers) {
      late.answers.Answer();
    } else {
      // Moving the test clock by the longest wait lets the time-out happen without waiting in real
      // time.
      env.clock.Advance(server_testing::LateAnswers::kLongestWaitMs);
    }
    EXPECT_TRUE(RunsOn());
    EXPECT_DOUBLE_EQ(GlobalVariables[8], c.value);
    // COUNT.PP never ends by itself. Both programs are ended here so that the next round starts
    // its own pair and finds no leftover task.
    env.Locked([] {
      while (CommandRecord* t = CommandPool.ListGetAt(ProcessStepList, 1)) EndGpTask(t);
    });
  }
}

}  // namespace
