// The server's ETEL board support against the real driver in the driver host: the DSTEB3
// board's start (regions, the bitstream clocked in through the bridge, the FPGA and node set-up,
// its failures and boxes) and its request channels on the simulated TEB board; the Brodda
// board's mailbox (frames, both rings, transactions beside the driver's own requests on the
// same rings, the node operations and the node poll) on the simulated Brodda board; programs
// whose node requests and reset poll wait for the board's answers off ExecutiveLock while
// another program runs on.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/board_transport.h"
#include "platform/win32/lock.h"
#include "platform/win32/main_loop.h"
#include "platform/win32/tests/fakes/test_environment.h"
#include "platform/win32/win32_api.h"
#include "server/com/system_status_methods.h"
#include "server/config/axis_definition.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/instruction_table.h"
#include "server/config/server_paths.h"
#include "server/config/system_elements.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/driver_protocol.h"
#include "server/devicelink/etel_board.h"
#include "server/executive/board_mailbox.h"
#include "server/executive/executive_services.h"
#include "server/executive/node_requests.h"
#include "server/executive/process_step_thread.h"
#include "server/language/automation_runtime.h"
#include "server/process/server_languages.h"
#include "server/process/server_process.h"
#include "server/process/tests/host/clock_pump.h"
#include "server/process/tests/host/host_machine.h"
#include "server/process/tests/host/hosted_driver.h"
#include "server/records/command_lists.h"
#include "server/records/event_dispatch.h"
#include "server/records/general_parameters.h"
#include "server/records/handle_pools.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/eventually.h"
#include "server/testing/executive_pools_environment.h"
#include "server/testing/recording_event_firing.h"
#include "sim/brodda_board.h"
#include "sim/teb_board.h"

namespace {

using server_host_testing::ClockPump;

class EtelBoards : public ::testing::Test {
 protected:
  EtelBoards() {
    Paths().PathSistema = "C:\\";
    Settings().NoMessageBox = 0;
    Settings().XilinxFileETHEL = "dsteb3.bin";
    Settings().Campionatura = 1000;
    std::memset(&x_, 0, sizeof x_);
    std::strcpy(x_.name, "X");
    x_.kindBoardDac = 220;
    x_.physicalNumberDac = 1;
    savedAxis_ = AxisTable[0];
    savedCount_ = AxisCount;
    AxisTable[0] = &x_;
    AxisCount = 1;
  }
  ~EtelBoards() override {
    etel::CloseEtelBoard();
    mailbox::ForgetBoardMailbox();
    DeviceFlags().brodda = false;
    if (handle_ != 0) win32::CloseHandle(handle_);
    DriverDevice().main = kNoHandle;
    DriverDevice().board = kFreeHandle;
    AxisTable[0] = savedAxis_;
    AxisCount = savedCount_;
  }

  void Load(const std::string& devices) {
    std::ofstream(copy_.File("devices.txt")) << devices << "\n";
    const wdm::LoadReport report = driver_.LoadDeviceListFile(copy_.File("devices.txt"));
    ASSERT_EQ(report.devicesStarted, 1u) << (report.failures.empty() ? "" : report.failures[0]);
  }
  void OpenBoard(const char* name) {
    handle_ = win32::CreateFile(name);
    ASSERT_NE(handle_, win32::INVALID_HANDLE_VALUE);
    DriverDevice().main = handle_;
    DriverDevice().board = handle_;
  }
  void WriteBitstream(size_t bytes) {
    std::vector<char> data(bytes);
    for (size_t n = 0; n < bytes; ++n) data[n] = static_cast<char>(n * 7 + 1);
    std::ofstream(copy_.File("dsteb3.bin"), std::ios::binary).write(data.data(), data.size());
  }
  std::vector<std::string> Boxes() {
    std::vector<std::string> texts;
    for (const auto& notice : notifier_->Notices()) texts.push_back(notice.text);
    return texts;
  }

  server_host_testing::SampleMachineCopy copy_;
  server_host_testing::HostedDriver driver_;
  win32::testing::ScopedRecordingNotifier notifier_;
  win32::HANDLE handle_ = 0;
  AxisDefinition x_;
  AxisDefinition* savedAxis_ = nullptr;
  int16_t savedCount_ = 0;
};

// ---- the DSTEB3 board ----

class Dsteb3 : public EtelBoards {
 protected:
  void SetUp() override {
    Load("PCI\\VEN_10B5&DEV_9030 TebBoard drives=2 period_us=1000 port=0xE000");
    board = driver_.BoardOf<sim::TebBoard>();
    ASSERT_NE(board, nullptr);
    OpenBoard("\\\\.\\DXTebDevice0");
  }
  sim::TebBoard* board = nullptr;
};

TEST_F(Dsteb3, TheStartLoadsTheBitstreamSetsTheFpgaUpAndInitialisesEachNode) {
  WriteBitstream(5);
  int16_t result = 1;
  {
    ClockPump pump(driver_.Clock());
    result = etel::InitEtelBoard();
  }
  ASSERT_EQ(result, 0);
  EXPECT_TRUE(Boxes().empty());
  EXPECT_TRUE(etel::EtelBoardMapped());
  // Five bytes and the end's 0xFF, a bit per clock rise.
  std::vector<uint8_t> sent = board->Bitstream();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[1], 8);
  EXPECT_EQ(sent[5], 0xFF);
  EXPECT_EQ(board->ClockEdges(), 48u);
  sim::WatchedWindow& fpga = board->Window2();
  EXPECT_EQ(fpga.Word32(0x3C40), 0x41u);
  EXPECT_EQ(fpga.Word32(0x3C44), 1000u / 166 - 1);
  EXPECT_EQ(fpga.Word32(0xB00), 0x1046u);
  EXPECT_EQ(fpga.Word32(0x800), 3u);  // the default image
  EXPECT_EQ(fpga.Word32(0x2300 + 16 * 3), 3u << 6);
  EXPECT_EQ(board->IntCsr() & 0x43, 0x43u);
  // X's node 0: three register writes on channel 0, each carried out.
  std::vector<std::vector<uint32_t>> writes;
  for (const auto& c : board->Taken()) {
    if (c.cls == 32 && c.tag == 1) writes.push_back({c.words[0], c.words[1], c.words[2]});
  }
  const std::vector<std::vector<uint32_t>> expected = {{0x027B0020, 0x40000066, 0},
                                                       {0x027B0020, 0x400000DB, 0x3000002},
                                                       {0x027B0020, 0x400100DB, 0x3000007}};
  EXPECT_EQ(writes, expected);

  // The node's status word, never what the caller had there.
  uint32_t status = 100;
  etel::GetEtelNodeStatus(0, &status);
  EXPECT_NE(status, 100u);
  EXPECT_NE(status & etel::kNodePresent, 0u);
}

TEST_F(Dsteb3, TheBitstreamIsSentWholeWithOneEndByteOrCutAtItsLimit) {
  struct Case {
    size_t bytes;
    size_t clocked;
  };
  const Case cases[] = {
      {0, 1}, {1000, 1001}, {etel::kBitstreamMostBytes + 9, etel::kBitstreamMostBytes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    WriteBitstream(c.bytes);
    board->SetDoneBytes(1);
    ClockPump pump(driver_.Clock());
    ASSERT_EQ(etel::InitEtelBoard(), 0);
    EXPECT_EQ(board->ClockEdges(), 8 * c.clocked);
    if (c.clocked == c.bytes + 1) EXPECT_EQ(board->Bitstream().back(), 0xFF);
    DriverDevice().board = handle_;  // for the next start
  }
}

TEST_F(Dsteb3, AFailedStartShowsItsBoxLeavesTheBoardUnmappedAndNodeOperationsDoNothing) {
  // No file: text 221.
  {
    ClockPump pump(driver_.Clock());
    EXPECT_EQ(etel::InitEtelBoard(), -1);
  }
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Non trova file d'inizializzazione Xilinx"}));
  EXPECT_FALSE(etel::EtelBoardMapped());
  uint32_t status = 100;
  etel::GetEtelNodeStatus(0, &status);
  EXPECT_EQ(status, 100u);
  EXPECT_EQ(etel::InitEtelBoard(), -2);  // the board handle went with it

  // An FPGA that never reports ready: at most 10 s, then text 220.
  DriverDevice().board = handle_;
  WriteBitstream(4);
  board->SetNeverReady(true);
  ClockPump pump(driver_.Clock());
  EXPECT_EQ(etel::InitEtelBoard(), -1);
  EXPECT_GE(pump.Advanced(), 10'000 * 10'000);
  EXPECT_FALSE(pump.ReachedLimit());
  EXPECT_EQ(Boxes().back(), "Scrittura Xilinx");
  EXPECT_EQ(board->ClockEdges(), 0u);
}

TEST_F(Dsteb3, ABoardStatusOtherThan0EndsTheStartWithItsCode) {
  WriteBitstream(4);
  board->SetBoardFault(0x12);
  // An axis of the board's, so that its hooks keep the status around every tick.
  server_host_testing::HostedDriver::ResolveDriverPoint((18u << 24) | 1);
  ClockPump pump(driver_.Clock());
  EXPECT_EQ(etel::InitEtelBoard(), -3);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Motore Etel non presente12"}));
  EXPECT_FALSE(etel::EtelBoardMapped());
}

TEST_F(Dsteb3, OneRequestPerKindAndChannelIsPendingUntilItsAnswerIsTaken) {
  WriteBitstream(4);
  ClockPump pump(driver_.Clock());
  ASSERT_EQ(etel::InitEtelBoard(), 0);
  board->SetAnswerDelay(1000);  // the board sits on its doorbells
  etel::Request write;
  write.words[0] = 0x7B0020;
  etel::Request read;
  read.words[0] = 0x12;
  EXPECT_EQ(etel::PostEtelRequest(1, write, 2), 0);
  EXPECT_EQ(etel::PostEtelRequest(1, write, 2), -9);
  EXPECT_EQ(etel::PostEtelRequest(1, read, 2), 0);   // another kind on the channel
  EXPECT_EQ(etel::PostEtelRequest(2, write, 4), 0);  // another channel
  etel::Request unknown;
  unknown.words[0] = 0x3F;
  EXPECT_EQ(etel::PostEtelRequest(1, unknown, 2), -10);
  etel::Request answer;
  uint32_t mask = 0;
  EXPECT_EQ(etel::WaitEtelAnswer(1, &answer, &mask), -1);  // 20 rounds, then given up
  board->SetAnswerDelay(1);
  EXPECT_EQ(etel::WaitEtelAnswer(3, &answer, &mask), -1);  // nothing pending there
  // While the driver's hooks hold the channels a register write is not posted (-1).
  SetupWords words;
  words.first = 2;
  SetupWords region;
  ASSERT_TRUE(SetupRequest(handle_, DriverIoControl::BoardRegion, &words, sizeof words, &region,
                           sizeof region));
  win32::BoardTransportLock* lock =
      win32::BoardTransportLockOf(static_cast<uint32_t>(region.value));
  ASSERT_NE(lock, nullptr);
  ASSERT_TRUE(lock->TryTake(win32::BoardTransportLock::kDriverInterrupt));
  EXPECT_EQ(etel::WriteEtelRegister(8, 2, 1, 0, 5, 3), -1);
  for (const auto& c : board->Taken()) EXPECT_NE(c.words[2], 5u) << "posted without the lock";
  lock->Give(win32::BoardTransportLock::kDriverInterrupt);
}

// ---- the Brodda board's mailbox ----

class Mailbox : public EtelBoards {
 protected:
  void SetUp() override {
    Load("PCI\\VEN_1556&DEV_2022 BroddaBoard nodes=2 periodic=0");
    board = driver_.BoardOf<sim::BroddaBoard>();
    ASSERT_NE(board, nullptr);
    OpenBoard("\\\\.\\BroddaDevice0");
    DeviceFlags().brodda = true;
    ASSERT_EQ(mailbox::MapBoardMailbox(), 0);
    board->ClearRequests();
  }
  sim::WatchedWindow& W() { return board->Window(); }
  sim::BroddaBoard* board = nullptr;
};

TEST_F(Mailbox, FramesCarryTheirDescriptorsAndCounts) {
  ASSERT_TRUE(mailbox::MailboxMapped());
  uint32_t frame[16];
  ASSERT_EQ(mailbox::PackMailboxRequest(frame, sizeof frame, 0x20, 79, nullptr, {}), 0);
  EXPECT_EQ(frame[0], 0x204F0001u);
  const mailbox::MailboxArg args[] = {mailbox::Int(2, 0x4000003D), mailbox::Int(0, 36)};
  ASSERT_EQ(mailbox::PackMailboxRequest(frame, 16, 0x20, 0x7B, "%i%i", args), 0);
  EXPECT_EQ(frame[0], 0x207B0004u);
  EXPECT_EQ(frame[1], 0x00000002u);
  const mailbox::MailboxArg wide[] = {mailbox::Real(0x20, 1.5), mailbox::Int(0x40, -2)};
  ASSERT_EQ(mailbox::PackMailboxRequest(frame, sizeof frame, 0x18, 0x101, "%d%l", wide), 0);
  EXPECT_EQ(frame[0], 0x19010006u);  // flagged base + 1, code 1, 1 + 1 + 4 words
  EXPECT_EQ(frame[1], 0x44402420u);
  const mailbox::MailboxArg one[] = {mailbox::Int(0x21, 0)};
  EXPECT_EQ(mailbox::PackMailboxRequest(frame, sizeof frame, 0x20, 1, "%l", one), -10);
  EXPECT_EQ(mailbox::PackMailboxRequest(frame, sizeof frame, 0x20, 1, "%q", one), -10);
  EXPECT_EQ(mailbox::PackMailboxRequest(frame, 8, 0x20, 1, "%i", one), -10);  // 3 words
  // A write of kind 3 is refused before the ring; a 32-bit read of kind 3 goes.
  EXPECT_EQ(mailbox::WriteMailboxRegister(1, 3, 60, 0, 1, 2000), -10);
  EXPECT_TRUE(board->Requests().empty());
  uint32_t value = 0;
  ClockPump pump(driver_.Clock());
  EXPECT_EQ(mailbox::ReadMailboxRegister32(0, 3, 60, 0, &value, 2000), 0);
  EXPECT_EQ(board->Requests().size(), 1u);
}

TEST_F(Mailbox, ARequestAcrossTheRingEndStoresItsIndexLast) {
  W().SetWord32(mailbox::kRequestWrite, 510);
  W().SetWord32(mailbox::kRequestRead, 510);
  board->ClearWrites();
  ClockPump pump(driver_.Clock());
  ASSERT_EQ(mailbox::SendMailboxCommand(1, 79, false, 2000, nullptr, {}), 0);
  std::vector<uint32_t> ring;
  for (const auto& w : board->Writes()) {
    if (w.offset < 0x80C) ring.push_back(w.offset);
  }
  const std::vector<uint32_t> expected = {0xC + 4 * 510, 0xC + 4 * 511, 0xC,
                                          mailbox::kRequestWrite};
  EXPECT_EQ(ring, expected);
  ASSERT_EQ(board->Requests().size(), 1u);
  EXPECT_EQ(board->Requests()[0].words, (std::vector<uint32_t>{0x204F0001u}));
}

TEST_F(Mailbox, TransactionsDropStaleAndForeignAnswersAndEndAtTheirTimeOut) {
  board->SetOffset(0, 4321);
  // A stale read answer in the ring before the transaction: not this read's.
  const uint32_t stale[] = {1, 0, 0x12008004u, 0, 0xBAD, 0};
  for (uint32_t n = 0; n < 6; ++n) W().SetWord32(mailbox::kAnswerRing + 4 * n, stale[n]);
  W().SetWord32(mailbox::kAnswerWrite, 6);
  W().SetWord32(mailbox::kAnswerRead, 0);
  board->AnswerOtherNodeFirst(2);
  ClockPump pump(driver_.Clock());
  uint32_t value = 0;
  ASSERT_EQ(mailbox::ReadMailboxRegister32(0, 3, 2, 0, &value, 2000), 0);
  EXPECT_EQ(value, 4321u);

  // The driver side holds the rings: the transaction waits its time-out and posts nothing.
  win32::BoardTransportLock* lock = win32::BoardTransportLockOf(mailbox::MailboxAddress());
  ASSERT_NE(lock, nullptr);
  ASSERT_TRUE(lock->TryTake(win32::BoardTransportLock::kDriverInterrupt));
  board->ClearRequests();
  EXPECT_EQ(mailbox::WriteMailboxRegister(1, 2, 61, 0, 1, 50), -11);
  EXPECT_TRUE(board->Requests().empty());
  lock->Give(win32::BoardTransportLock::kDriverInterrupt);
  EXPECT_EQ(mailbox::WriteMailboxRegister(1, 2, 61, 0, 1, 2000), 0);
  EXPECT_EQ(board->Parameter(0, 61), 1u);
  EXPECT_EQ(lock->HeldBy(), win32::BoardTransportLock::kNone);

  // A refusal is -2; a ring that never frees room is -11 after 2000 ms.
  board->SetRefuses(1, true);
  EXPECT_EQ(mailbox::WriteMailboxRegister(2, 2, 61, 0, 1, 2000), -2);
  board->HoldCommands(-1);
  W().SetWord32(mailbox::kRequestRead, 0);
  W().SetWord32(mailbox::kRequestWrite, 511);
  const int64_t before = pump.Advanced();
  EXPECT_EQ(mailbox::WriteMailboxRegister(1, 2, 61, 0, 1, 2000), -11);
  EXPECT_GE(pump.Advanced() - before, 2000 * 10'000);
}

TEST_F(Mailbox, NodeValuesAndThePollReachTheNodes) {
  ClockPump pump(driver_.Clock());
  uint32_t status = 100;
  mailbox::GetNodeStatus(1, &status);
  EXPECT_NE(status & mailbox::kNodePresent, 0u);
  mailbox::SetDriveNodeValue(0, -1, 0, 0);
  EXPECT_EQ(etel::NodeFlag(0), 1);
  EXPECT_EQ(board->Parameter(0, 61), 1u);
  mailbox::SetDriveNodeValue(0, -99, 0, 0);
  EXPECT_EQ(etel::NodeFlag(0), 0);
  EXPECT_EQ(board->Parameter(0, 61), 36u);
  mailbox::WriteNodeRegister(1, 2, 300, 0, 77);
  EXPECT_EQ(board->Parameter(1, 300), 77u);
  uint32_t read = 0;
  mailbox::ReadNodeRegister(1, 2, 300, 0, &read);
  EXPECT_EQ(read, 77u);
  mailbox::ReadNodeRegister(5, 2, 300, 0, &read);  // not present: nothing asked
  EXPECT_EQ(read, 77u);

  // The poll resets the node whose register 60 reports bit 0x400, and only that one.
  board->SetFault(1, true);
  board->ClearRequests();
  mailbox::PollDriveNodes();
  std::vector<uint64_t> resets;
  for (const auto& r : board->Requests()) {
    if (r.words[0] == 0x204F0001u) resets.push_back(r.mask);
  }
  EXPECT_EQ(resets, (std::vector<uint64_t>{2}));
}

// ---- programs on the node road ----

// Programs of the real language on the process-step passes, with the server's own node road
// (the Brodda board's mailbox) and the reset's node poll: a task that asks a node waits for the
// answer on the ETEL wait list while COUNT.PP counts in G6; the board answers when the test
// cycles it, or never.
class MailboxPrograms : public Mailbox {
 protected:
  MailboxPrograms() {
    InstallEventDropHandler(loop_);
    SetServerMainLoop(&loop_);
    InitHandlePools();
    SetExpressionGlobals(GlobalVariables, kHighestGlobalVariable);
    WorkerThreadEvents().ResetAll();
    ProcessStepThreadStarting();
    GpInstructionTable.Load("C:\\TabIstr.txt");
    Paths().PathPartProgramGP = "C:\\GP\\";
    InstallServerLanguages();            // the board's node road and the reset's node poll
    InstallServerSubSystemOperations();  // the reset's node poll as the server has it
    for (int n = 1; n <= 8; ++n) GlobalVariables[n] = 0.0;
    WriteProgram("COUNT.PP", "LOOP -ADD/G6,1\r\n-JMP/LOOP\r\n");
  }
  ~MailboxPrograms() override {
    EXPECT_TRUE(Eventually([] { return PendingNodeRequests() == 0; }));
    {
      win32::Guard guard(ExecutiveLock());
      EndTasks();
    }
    EXPECT_TRUE(StopNodeRequests(1000));
    SetSubSystemOperations(nullptr);
    UninstallServerLanguages();
    GpInstructionTable.Clear();
    SetExpressionGlobals(nullptr, 0);
    loop_.RunPending([](const win32::ThreadMessage& m) { DispatchEventMessage(m); });
    SetServerMainLoop(nullptr);
    InitHandlePools();
    for (int n = 1; n <= 8; ++n) GlobalVariables[n] = 0.0;
  }
  // Caller holds ExecutiveLock. COUNT.PP yields to the timed-wait list while time passes.
  static void EndTasks() {
    for (CommandList* list : {EtelWaitList, ProcessStepList, TimedWaitList}) {
      while (CommandRecord* c = CommandPool.ListGetAt(list, 1)) EndGpTask(c);
    }
  }
  void WriteProgram(const std::string& name, const std::string& text) {
    std::ofstream(copy_.File("GP/" + name), std::ios::binary) << text;
  }
  // COUNT.PP and WAIT.PP (lines, then G7 := 1) started; passes until WAIT.PP's task waits on
  // the ETEL wait list for its node.
  CommandRecord* StartWaiting(const std::string& lines) {
    WriteProgram("WAIT.PP", lines + "\r\n-ADD/G7,1\r\n-END\r\n");
    for (const char* name : {"COUNT.PP", "WAIT.PP"}) {
      std::string program = name;
      win32::Guard guard(ExecutiveLock());
      EXPECT_EQ(StartGpTask(program.data(), "", 0, 0, 0, 0), 0) << name;
    }
    for (int n = 0; n < 50 && Parked() == nullptr; ++n) RunProcessStepPass();
    return Parked();
  }
  static CommandRecord* Parked() {
    win32::Guard guard(ExecutiveLock());
    return CommandPool.ListGetAt(EtelWaitList, 1);
  }
  // Passes while the task waits; the counter must go on.
  void ExpectCountingWhileParked(CommandRecord* task) {
    const double counted = GlobalVariables[6];
    for (int n = 0; n < 6; ++n) RunProcessStepPass();
    EXPECT_GT(GlobalVariables[6], counted + 1) << "the other task stood while the node was asked";
    EXPECT_EQ(Parked(), task);
    EXPECT_EQ(GlobalVariables[7], 0.0);
  }
  // Passes until WAIT.PP has run the line after its node's (the clock moving as it waits).
  bool RunsOn() {
    ClockPump pump(driver_.Clock());
    return Eventually([] {
      RunProcessStepPass();
      return GlobalVariables[7] == 1.0;
    });
  }

  server_testing::ExecutivePoolsEnvironment pools_;
  win32::MainLoop loop_;
  server_testing::RecordingEventFiring firing_;
};

TEST_F(MailboxPrograms, ARegisterWriteWaitsForALateNodeWhileAnotherTaskCounts) {
  GlobalVariables[1] = 2;  // kind, index, subindex
  GlobalVariables[2] = 300;
  board->SetAnswerDelay(1);  // the answer at the board's next cycle
  CommandRecord* task = StartWaiting("-EWR/X,G1,G3,77");
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(Eventually([&] { return !board->Requests().empty(); })) << "nothing posted";
  ExpectCountingWhileParked(task);
  board->Cycle();
  EXPECT_TRUE(RunsOn());
  EXPECT_EQ(board->Parameter(0, 300), 77u);
}

TEST_F(MailboxPrograms, AReadOfANodeThatNeverAnswersEndsAfterItsTimeOutWithZero) {
  board->SetOffset(0, 4321);
  GlobalVariables[1] = 3;  // parameter 2: the offset
  GlobalVariables[2] = 2;
  GlobalVariables[8] = 5;
  board->HoldCommands(-1);
  CommandRecord* task = StartWaiting("-ERR/X,G8,G1,G3");
  ASSERT_NE(task, nullptr);
  ExpectCountingWhileParked(task);
  ClockPump pump(driver_.Clock());
  EXPECT_TRUE(Eventually([] {
    RunProcessStepPass();
    return GlobalVariables[7] == 1.0;
  }));
  EXPECT_GE(pump.Advanced(), int64_t{mailbox::kNodeTimeoutMs} * wdm::kUnitsPerMs);
  EXPECT_FALSE(pump.ReachedLimit());
  EXPECT_EQ(GlobalVariables[8], 0.0);
  // The same read of a node that answers: its value.
  board->HoldCommands(0);
  board->SetAnswerDelay(1);
  GlobalVariables[7] = 0;
  {
    win32::Guard guard(ExecutiveLock());
    EndTasks();
  }
  const size_t taken = board->Requests().size();
  ASSERT_NE(StartWaiting("-ERR/X,G8,G1,G3"), nullptr);
  ASSERT_TRUE(Eventually([&] { return board->Requests().size() > taken; })) << "nothing posted";
  board->Cycle();
  EXPECT_TRUE(RunsOn());
  EXPECT_EQ(GlobalVariables[8], 4321.0);
}

TEST_F(MailboxPrograms, TheResetPollsTheNodesWhileTheOtherTasksRun) {
  board->SetFault(1, true);
  board->SetAnswerDelay(1);
  CommandRecord* task = StartWaiting("-RST/1");
  ASSERT_NE(task, nullptr);
  // The poll's three transactions, each answered at a board cycle.
  const double counted = GlobalVariables[6];
  for (int n = 0; n < 20000 && Parked() == task; ++n) {
    RunProcessStepPass();
    board->Cycle();
    driver_.Clock().Advance(wdm::kUnitsPerMs);
  }
  EXPECT_NE(Parked(), task);
  EXPECT_GT(GlobalVariables[6], counted + 1);
  EXPECT_TRUE(RunsOn());
  std::vector<uint64_t> resets;
  for (const auto& r : board->Requests()) {
    if (r.words[0] == 0x204F0001u) resets.push_back(r.mask);
  }
  EXPECT_EQ(resets, (std::vector<uint64_t>{2}));
}

}  // namespace
