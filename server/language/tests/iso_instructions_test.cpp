// ISO and MDI on a fake CNC channel: what the program start is handed, the second try with the
// extension, ISOCNC's restart, and the parked wait the channel's end completes.
#include "server/language/iso_instructions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/config/server_paths.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/language/machine_instructions.h"
#include "server/language/machine_neighbours.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/general_parameters.h"
#include "server/records/program_wait_request.h"

namespace {

// The CNC channel: takes the programs whose name passes accept and keeps what it was handed.
struct FakeCncChannel {
  // The inputs are copied out of the start by pointer and count, so a test can still read them
  // after the call that handed them over has returned.
  struct Started {
    std::string path, name;
    std::vector<double> inputs;
    CommandRecord* parent;
    uint32_t code;
    uint32_t flags;
    int32_t block;
    int32_t head;
  };
  std::vector<Started> starts;  // every call, refused ones too
  std::function<bool(const std::string&)> accept = [](const std::string&) { return true; };
  std::vector<std::string> blocks;
  int blockAnswer = 0;
  CommandRecord* parent = nullptr;  // the last parent handed over

  // The program (or block) has ended: its parent goes on.
  void Finish() {
    // Clearing the parent makes a second call do nothing until another start or block is taken.
    // The tests call this under the executive lock, because completing a command moves it between
    // lists.
    if (parent != nullptr) CompleteCommand(parent);
    parent = nullptr;
  }
};

class IsoInstructionTest : public language_testing::TaskTest {
 protected:
  // Sets up two heads: the base head with number 0 and process FRESA, and Testa1 with number 3 and
  // process TORNIO1. Only Testa1 has a services file and a last chosen program, so only TORNIO1
  // can be restarted. The blanks before the serv1.txt path are deliberate input: the restart has
  // to cope with them.
  IsoInstructionTest() {
    Paths().PathPartProgramCNC = "C:\\CNC\\";
    Paths().PathSistema = "C:\\SISTEMA\\";
    Paths().FileSistemaTxt = "C:\\SISTEMA\\sistema.txt";
    machine.WriteSystemFile(
        "sistema.txt",
        "[AbbinamentoNumeroTesta]\r\nBase_NumeroTesta=0\r\nTesta1_NumeroTesta=3\r\n"
        "[AbbinamentoNomeProcesso]\r\nBase_NOME_PROCESSO=FRESA\r\n"
        "Testa1_NOME_PROCESSO=TORNIO1\r\n"
        "[AbbinamentoFileServizi]\r\nTesta1_FILE_Servizi=  C:\\SISTEMA\\serv1.txt\r\n");
    machine.WriteSystemFile("serv1.txt", "[TORNIO1]\r\nNumeroBlocco=-1\r\n");
    machine.WriteSystemFile("calvorin.ini",
                            "[TORNIO1]\r\nUltimoProgrammaScelto=C:\\CNC\\PEZZI\\P7.PRG\r\n");
    MachineNeighbours& n = MachineInstructionNeighbours();
    // Records the start before asking accept, so refused tries are counted too. The answer 2
    // stands for a refusal and 0 for a start taken; the parent is kept only in the second case and
    // may be null when the program does not wait.
    n.loadIsoProgramCnc = [this](const IsoProgramStart& start) {
      channel.starts.push_back({start.path, start.name,
                                std::vector<double>(start.inputs, start.inputs + start.inputCount),
                                start.parent, start.completionCode, start.startFlags,
                                start.restartBlock, start.head});
      if (!channel.accept(start.name)) return 2;
      channel.parent = start.parent;
      return 0;
    };
    n.reloadIsoProgramCnc = [this](const std::string& block, int32_t, CommandRecord* parent,
                                   uint32_t) {
      channel.blocks.push_back(block);
      if (channel.blockAnswer == 0) channel.parent = parent;
      return channel.blockAnswer;
    };
  }
  // The neighbours hold lambdas that capture this fixture, so they are replaced before it goes
  // away. Commands still parked are then moved back to the step list; position 1 is read each time
  // because every move shortens the list.
  ~IsoInstructionTest() override {
    MachineInstructionNeighbours() = MachineNeighbours();
    env.Locked([] {
      while (CommandRecord* c = CommandPool.ListGetAt(ServiceRequestWaitList, 1)) {
        CommandPool.MoveCommand(ServiceRequestWaitList, ProcessStepList, c);
      }
    });
    for (int n = 1; n <= 4; ++n) GlobalVariables[n] = 0.0;
  }
  // Returns the task so that a test can check which list it ended on: the step list when it goes
  // on, the wait list when it is parked.
  CommandRecord* Run(const char* line, int16_t expected = 0) {
    CommandRecord* task = NewTask(line);
    EXPECT_EQ(Exec(task, ExecMachineInstruction), expected) << line;
    return task;
  }

  FakeCncChannel channel;
};

// The name arrives as " p1 " and leaves trimmed and in upper case. After the colon the first value
// is the wait; being 0, it gives the start neither parent nor completion code. With no head named
// the start carries head 0, and with no input range it carries the single value 0.0.
TEST_F(IsoInstructionTest, WaitZeroReturnsAtOnceWithOneInputValue) {
  CommandRecord* task = Run("-ISO/ p1 :0,1.5,2,3");
  EXPECT_EQ(task->owner, ProcessStepList);
  ASSERT_EQ(channel.starts.size(), 1u);
  const auto& s = channel.starts[0];
  EXPECT_EQ(s.path, "C:\\CNC\\P1");
  EXPECT_EQ(s.name, "P1");
  EXPECT_EQ(s.parent, nullptr);
  EXPECT_EQ(s.code, 0u);
  EXPECT_EQ(s.head, 0);
  EXPECT_EQ(s.inputs, std::vector<double>{0.0});
}

// The arguments after the name are the head, the wait, three more values, then the input range G1
// to G2 and the output range G3 to G4. The inputs are therefore 4.0 and 5.0, and the outputs start
// at 3 with a count of 4 - 3 + 1 = 2.
TEST_F(IsoInstructionTest, AWaitingIsoParksUntilTheChannelCompletesIt) {
  GlobalVariables[1] = 4.0;
  GlobalVariables[2] = 5.0;
  CommandRecord* task = Run("-ISO/P2,TORNIO1,-1,0,0,0,G1,G2,G3,G4");
  ASSERT_EQ(task->owner, ServiceRequestWaitList);
  EXPECT_EQ(static_cast<uint32_t>(task->commandCode), kProgramWaitCode);
  ProgramWaitRequest request{};
  std::memcpy(&request, task->requestArgument->data, sizeof request);
  EXPECT_EQ(request.completionCode, kProgramWaitCode);
  EXPECT_EQ(request.outputCount, 2);
  EXPECT_EQ(request.outputFirst, 3);
  EXPECT_EQ(request.startTick, 0u);  // -1: no window
  EXPECT_EQ(task->requestArgument->endTick, 0u);
  ASSERT_EQ(channel.starts.size(), 1u);
  EXPECT_EQ(channel.starts[0].parent, task);
  EXPECT_EQ(channel.starts[0].code, kProgramWaitCode);
  // TORNIO1 is the process of Testa1, whose number in sistema.txt is 3.
  EXPECT_EQ(channel.starts[0].head, 3);
  EXPECT_EQ(channel.starts[0].inputs, (std::vector<double>{4.0, 5.0}));
  env.Locked([&] { channel.Finish(); });
  EXPECT_EQ(task->owner, ProcessStepList);
}

// The plain name P3 is refused first, then path and name both gain the extension for the second
// try, hence index 1 below. When both tries fail, the result depends on the wait: -105 without
// one, -102 with a wait of -1.
TEST_F(IsoInstructionTest, AProgramFoundOnlyWithTheExtensionStartsAtTheSecondTry) {
  channel.accept = [](const std::string& name) { return name.ends_with(".PRG"); };
  Run("-ISO/P3");
  ASSERT_EQ(channel.starts.size(), 2u);
  EXPECT_EQ(channel.starts[1].path, "C:\\CNC\\P3.PRG");
  EXPECT_EQ(channel.starts[1].name, "P3.PRG");
  channel.accept = [](const std::string&) { return false; };
  Run("-ISO/P4", -105);
  EXPECT_EQ(Run("-ISO/P4:-1", -102)->owner, ProcessStepList);  // nothing waits
}

// ISOCNC is not taken as a program name. The path comes from UltimoProgrammaScelto in the section
// of the head's process in calvorin.ini, and the name is what follows its last backslash.
TEST_F(IsoInstructionTest, IsocncRestartsTheHeadsLastChosenProgram) {
  Run("-ISO/ISOCNC,TORNIO1");
  ASSERT_EQ(channel.starts.size(), 1u);
  EXPECT_EQ(channel.starts[0].path, "C:\\CNC\\PEZZI\\P7.PRG");
  EXPECT_EQ(channel.starts[0].name, "P7.PRG");
  EXPECT_EQ(channel.starts[0].flags, kIsoRestartFlag);
  EXPECT_EQ(channel.starts[0].block, -1);
  Run("-ISO/ISOCNC,FRESA", -105);  // the base head names no services or last program
}

// Among the faults are an unknown head, an unclosed parenthesis in the wait or in the value after
// it, and a range whose end is a plain number instead of a G variable. Each must be found before
// the channel is called, or a program would run with half-read arguments.
TEST_F(IsoInstructionTest, MalformedArgumentsStartNothing) {
  for (const char* line :
       {"-ISO/P1,NESSUNA", "-ISO/P1:(1+", "-ISO/P1:0,(1+", "-ISO/P1:0,0,0,0,G1,5,G3",
        "-ISO/P1:0,0,0,0,G1,G2,G3,7", "-ISO/P1:0,0,0,0,G1,G2,G3,G4,A,B,1,X"}) {
    Run(line, -105);
  }
  EXPECT_TRUE(channel.starts.empty());
  // An empty argument is no error: the result is 0, yet nothing starts.
  Run("-ISO/");
  EXPECT_TRUE(channel.starts.empty());
}

// The block reaches the channel with its blanks intact. A comma ends it, so a third argument gives
// -105, as does an unknown head. A block the channel refuses gives -102 and leaves the task on the
// step list, since nobody would ever complete it.
TEST_F(IsoInstructionTest, MdiQueuesTheBlockAndWaitsForIt) {
  CommandRecord* task = Run("-MDI/TORNIO1,G1 X10 F500");
  ASSERT_EQ(channel.blocks, std::vector<std::string>{"G1 X10 F500"});
  ASSERT_EQ(task->owner, ServiceRequestWaitList);
  env.Locked([&] { channel.Finish(); });
  EXPECT_EQ(task->owner, ProcessStepList);
  channel.blockAnswer = 2;
  EXPECT_EQ(Run("-MDI/TORNIO1,G77", -102)->owner, ProcessStepList);
  Run("-MDI/TORNIO1,G1,X", -105);
  Run("-MDI/NESSUNA,G1", -105);
}

}  // namespace

namespace {

class TaskStateTest : public language_testing::TaskTest {
 protected:
  // Four locals for each program make the count that GTK reports a known number.
  TaskStateTest() { Settings().NumeroLocali = 4; }
  ~TaskStateTest() override {
    Settings().NumeroLocali = savedLocals_;
    // Covers up to G40 because the widest GTK range below ends there.
    for (int n = 1; n <= 40; ++n) GlobalVariables[n] = 0.0;
  }
  int16_t Run(const char* line) { return Exec(NewTask(line), ExecMachineInstruction); }

 private:
  // Member initialisers run before the constructor body, so this keeps the setting as it was
  // before 4 is written.
  int32_t savedLocals_ = Settings().NumeroLocali;
};

// With the first argument empty, GTK looks the task up by program name, with or without the
// extension and with blanks around it. The first variable gets the state: 1 running, 2 held, 0 not
// there. The second gets the local count, and the last two bound a range for the locals: G3 to G5
// takes the first three of four, 10, 20 and 30.
TEST_F(TaskStateTest, ATaskByItsProgramRunsIsHeldOrIsNotThere) {
  Write("OTHER.PP", "-NEX\r\n");
  CommandRecord* other = NewTask("-YHL/0", "OTHER.PP");
  for (int n = 1; n <= 4; ++n) other->programContext->locals[n - 1] = 10.0 * n;
  ASSERT_EQ(Run("-GTK/,OTHER,G1,G2,G3,G5"), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[1], 1.0);
  EXPECT_DOUBLE_EQ(GlobalVariables[2], 4.0);  // its local count
  EXPECT_DOUBLE_EQ(GlobalVariables[3], 10.0);
  EXPECT_DOUBLE_EQ(GlobalVariables[5], 30.0);
  // Held by YHL: a hold that arrived under NHL taken now.
  other->holdRequest = 1;
  ASSERT_EQ(Exec(other, ExecMachineInstruction), 0);
  ASSERT_EQ(other->owner, HeldCommandList);
  ASSERT_EQ(Run("-GTK/, OTHER.PP ,G1"), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[1], 2.0);
  // A marker value: it shows that a missing task sets the state and leaves the second variable
  // alone.
  GlobalVariables[2] = -1.0;
  ASSERT_EQ(Run("-GTK/,NONE,G1,G2"), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[1], 0.0);
  EXPECT_DOUBLE_EQ(GlobalVariables[2], -1.0);  // nothing more written
  env.Locked([&] { CommandPool.MoveCommand(HeldCommandList, ProcessStepList, other); });
}

// Two numbers are in play: GTK finds the head as 7 in the channel's head list, while the values
// come from the head area of the channel's own number, 4.
TEST_F(TaskStateTest, AHeadByItsNumberGivesItsBlockAndState) {
  IsoChannelRecord channel{};
  ChannelHeadRecord node{};
  node.headNumber = 7;
  channel.headList = &node;
  channel.currentMotionBlock.blockNumber = 12;
  CommandRecord* head = nullptr;
  env.Locked([&] {
    head = CommandPool.NewCommand(CncChannelList);
    head->ownerKind = kOwnerCncHead;
    head->cncChannel = &channel;
  });
  channel.headNumber = 4;
  HeadArea* area = GetHeadArea(4);
  ASSERT_NE(area, nullptr);
  // Head areas outlive the test, so the whole area is copied here and put back after the last
  // reading.
  const HeadArea saved = *area;
  area->activeOrigin = 3;
  area->speed = 800.0;
  area->speed2 = 900.0;
  area->lastMCode = 6;
  area->newestPreparedPosition[0] = 12.5;
  ASSERT_EQ(Run("-GTK/7:G1,G2,G3,G8"), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[1], 1.0);
  EXPECT_DOUBLE_EQ(GlobalVariables[2], 12.0);
  // The range starts at G3 with value 1, so value n lands in G(n + 2): value 3 in G5, value 5 in
  // G7 and, with the wider range, value 11 in G13.
  EXPECT_DOUBLE_EQ(GlobalVariables[3], 3.0);    // 1: the active origin
  EXPECT_DOUBLE_EQ(GlobalVariables[5], 6.0);    // 3: the modal M word
  EXPECT_DOUBLE_EQ(GlobalVariables[7], 800.0);  // 5: the first speed field
  for (int n = 1; n <= 8; ++n) GlobalVariables[n] = -1.0;
  ASSERT_EQ(Run("-GTK/7:G1,G2,G3,G40"), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[13], 12.5);  // 11: X's newest prepared position
  *area = saved;
  ASSERT_EQ(Run("-GTK/8:G1,G2"), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[1], 0.0);
  // The channel and its node live on this test's stack, so the record must drop its pointer and
  // leave the channel list before they go out of scope.
  env.Locked([&] {
    head->cncChannel = nullptr;  // not the record's to free
    CommandPool.MoveCommand(CncChannelList, ProcessStepList, head);
    EndGpTask(head);
  });
  // A destination that is a plain number and a missing destination are both refused.
  EXPECT_EQ(Run("-GTK/7:5"), -105);
  EXPECT_EQ(Run("-GTK/7"), -105);
}

}  // namespace
