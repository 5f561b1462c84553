// An automation task's MOV against the real driver and core in the driver host, on the one
// manual clock of server and timer device, after servo on: the language fake's "MOV X 50"
// sends the move request with the task's handle and parks the task on the motion-wait list;
// the core's own levels move X; the motion-signal thread, woken only by the driver's motion
// event, polls the request and completes the task when the block has ended; the task's next
// instruction then runs, and its end releases the handle in the driver. An ISO channel's
// node queues three moves in the core and their motion blocks in its ring: the same thread's
// sends announce the blocks as the core ends them, and POSITIONS follows the one it runs. A
// program of the real language holds the machine through the core until a cycle start lets
// it go on. MMA 0 stops a jog of the task's own, another task's or a client's, and the task
// goes on once X stands. A kill of a channel's program stops its node's move through the
// node chain. A drilling text program, loaded as a client's start loads it, runs on the
// drilling block thread's passes through its points and its arc to its end.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/lock.h"
#include "platform/win32/main_loop.h"
#include "platform/win32/program_file.h"
#include "platform/win32/tests/fakes/test_environment.h"
#include "platform/win32/user_mappings.h"
#include "server/com/io_methods.h"
#include "server/com/process_methods.h"
#include "server/com/process_record_method.h"
#include "server/com/system_status_methods.h"
#include "server/config/configuration_tables.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/server_paths.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/fieldbus_modules.h"
#include "server/devicelink/io_points.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/global_operations.h"
#include "server/executive/io_wait_threads.h"
#include "server/executive/language_runtime.h"
#include "server/executive/motion_block.h"
#include "server/executive/motion_signal_rows.h"
#include "server/executive/motion_signal_thread.h"
#include "server/executive/process_step_thread.h"
#include "server/executive/real_time_timer.h"
#include "server/executive/service_signal_thread.h"
#include "server/executive/spindle_following.h"
#include "server/executive/timed_wait_timer.h"
#include "server/executive/worker_threads.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_line_parser_cnc.h"
#include "server/iso/block/iso_parse_error.h"
#include "server/iso/block/iso_value_readers.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/channel/motion_progress.h"
#include "server/iso/channel/motion_ring.h"
#include "server/iso/cnc/cnc_g_executor.h"
#include "server/iso/cnc/cnc_m_executor.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/dispatch/head_block_step.h"
#include "server/iso/dispatch/head_block_threads.h"
#include "server/iso/drill/drill_channel_end.h"
#include "server/iso/drill/drill_program_load.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/head_notifications.h"
#include "server/iso/lathe/lathe_m_executor.h"
#include "server/iso/lathe/lathe_motion_executor.h"
#include "server/iso/lathe/lathe_spindle_command.h"
#include "server/language/automation_runtime.h"
#include "server/language/hold_instruction.h"
#include "server/language/timer_instructions.h"
#include "server/process/global_settings.h"
#include "server/process/server_process.h"
#include "server/process/tests/host/client_jog.h"
#include "server/process/tests/host/clock_pump.h"
#include "server/process/tests/host/host_machine.h"
#include "server/process/tests/host/hosted_driver.h"
#include "server/process/tests/host/hosted_events.h"
#include "server/process/tests/host/hosted_servo.h"
#include "server/records/command_lists.h"
#include "server/records/event_dispatch.h"
#include "server/records/execution_context.h"
#include "server/records/general_parameters.h"
#include "server/records/handle_pools.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/event_test_support.h"
#include "server/testing/eventually.h"
#include "server/testing/fake_language.h"
#include "server/testing/fake_language_mov.h"
#include "server/testing/recording_event_firing.h"

namespace {

using server_host_testing::ClockPump;
using server_host_testing::HostedAxisReading;
using server_host_testing::SentCommand;

constexpr const char* kFolder = "C:\\PP\\";
constexpr double kMoveMm = 50.0;
constexpr int16_t kMoveCode = 6;
constexpr int16_t kHandleStateCode = -21;
constexpr uint16_t kHandleStateBytes = 30;
constexpr int16_t kBadRequestStatus = 16;  // the core's refusal of a move it cannot make
constexpr size_t kHandleStateFirstAnswerByte = 14;
constexpr uint8_t kUntouched = 0xA5;

// Whether condition became true within ms of real time.
bool Within(int ms, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

constexpr int16_t kCloseCode = 0;
constexpr int kRestCycles = 50;  // cycles without a set-point change that count as rest
constexpr double kWindowMm = 0.05;

// The program's services, as the start-up installs them before its workers start.
struct ScopedServerServices {
  ScopedServerServices() { InstallServerServices(); }
  ~ScopedServerServices() { UninstallServerServices(); }
  ScopedServerServices(const ScopedServerServices&) = delete;
  ScopedServerServices& operator=(const ScopedServerServices&) = delete;
};

// Whether the driver's -21 for the slot of id wrote the state of a core motion handle (a
// slot without one is answered with status 0 and nothing written).
bool HoldsCoreMotionHandle(int16_t id) {
  uint8_t bytes[kHandleStateBytes];
  std::memset(bytes, kUntouched, sizeof bytes);
  VosDrvCommandRecord header{};
  header.code = kHandleStateCode;
  header.id = id;
  header.length = kHandleStateBytes;
  std::memcpy(bytes, &header, sizeof header);
  SendDriverCommand(reinterpret_cast<VosDrvCommandRecord*>(bytes));
  std::memcpy(&header, bytes, sizeof header);
  EXPECT_EQ(header.status, 0) << "-21 refused";
  for (size_t i = kHandleStateFirstAnswerByte; i < sizeof bytes; ++i) {
    if (bytes[i] != kUntouched) return true;
  }
  return false;
}

// A line that notes X's set-point each time it runs.
server_testing::FakeLine NotingLine(server_host_testing::HostedServo& servo,
                                    std::vector<int64_t>& setPoints) {
  server_testing::FakeLine line;
  line.text = "AFTER";
  line.action = server_testing::Handler([&servo, &setPoints](CommandRecord&) {
    setPoints.push_back(servo.Read("X").setPoint);
    return int16_t{0};
  });
  return line;
}

class MotionTaskOnDriverHost : public ::testing::Test {
 protected:
  MotionTaskOnDriverHost() : blocksAtStart_(LiveBlockCount()) {
    ResetDriveBuses();
    RestoreDefaultDeviceLinkHooks();
    RestoreDefaultFieldbusLoaderHooks();
    ClearStandInCalls();
    ResetDriverCallFailures();
  }

  ~MotionTaskOnDriverHost() override {
    StopMotionSignalThread();
    if (started_) {
      win32::Guard guard(ExecutiveLock());
      for (CommandList* list : {MotionWaitList, ProcessStepList}) {
        while (CommandRecord* c = CommandPool.ListGetAt(list, 1)) EndGpTask(c);
      }
    }
    language_.reset();  // its programs live in the pools the shutdown frees
    servo_.reset();     // gives level 18 back while the core runs
    if (started_) {
      CloseDriverDevice();
      StopExchangeTimer();
      UnloadFieldbusModules();
      FreeConfigurationTables();
      TeardownGlobalSettings();
    }
    Paths() = savedPaths_;
    if (loaded_) {
      EXPECT_TRUE(host_.Unload().Clean()) << "the driver left something behind";
    }
    RestoreDefaultDeviceLinkHooks();
    ClearStandInCalls();
    ResetDriverCallFailures();
    ResetDriveBuses();
    EXPECT_EQ(LiveBlockCount(), blocksAtStart_) << "the shutdown left blocks behind";
  }

  // The driver on the sample machine's device list, the server's start-up (which creates
  // the core) with the clock moving while it waits, then servo on as SystemCommand(2) sends
  // it. The core keeps its own motion levels.
  void StartMachineWithServoOn() {
    const wdm::LoadReport report = host_.LoadDeviceListFile(machine_.File("devices.txt"));
    loaded_ = true;
    ASSERT_EQ(report.devicesStarted, 1u) << (report.failures.empty() ? "" : report.failures[0]);
    {
      ClockPump pump(host_.Clock());
      ASSERT_TRUE(LoadGlobalSettings());
      started_ = true;
      LoadFieldbusModules();
      ASSERT_FALSE(pump.ReachedLimit()) << "the start-up waited without end";
    }
    servo_ = std::make_unique<server_host_testing::HostedServo>(
        server_host_testing::HostedMotionLevels::Core);
    server_host_testing::HostedServo& servo = *servo_;
    ASSERT_TRUE(servo.Ready());
    periodUnits_ = std::llround(servo.CyclePeriodMs() * wdm::kUnitsPerMs);
    ASSERT_GT(periodUnits_, 0);
    ASSERT_EQ(SystemCommandMethod(2), 0);
    for (int n = 0; n < 1000 && Waiting(static_cast<int32_t>(PseudoCommandCode::ServoOn)); ++n) {
      host_.Clock().Advance(periodUnits_);
      HandleMotionEvent();
    }
    ASSERT_FALSE(Waiting(static_cast<int32_t>(PseudoCommandCode::ServoOn)))
        << "servo on did not end";
    ASSERT_TRUE(servo.Read("X").servoOn);
  }

  // Whether a command with the code waits on the motion-wait list.
  static bool Waiting(int32_t code) {
    win32::Guard guard(ExecutiveLock());
    for (int32_t position = 1;; ++position) {
      CommandRecord* c = CommandPool.ListGetAt(MotionWaitList, position);
      if (c == nullptr) return false;
      if (c->commandCode == code) return true;
    }
  }

  static bool OnList(CommandList* list, const CommandRecord* record) {
    win32::Guard guard(ExecutiveLock());
    for (int32_t position = 1;; ++position) {
      CommandRecord* c = CommandPool.ListGetAt(list, position);
      if (c == nullptr) return false;
      if (c == record) return true;
    }
  }

  void StartMotionSignalThread() {
    control_.runFlag = 1;
    control_.state = 0;
    motionThread_ = std::thread([this] { (void)MotionSignalThread(control_); });
  }

  // The thread looks at its run flag before every wait, so a stop asked before it holds its
  // event still ends it.
  void StopMotionSignalThread() {
    if (!motionThread_.joinable()) return;
    RequestSignalThreadStop(control_);
    motionThread_.join();
  }

  // The language fake with the MOV line, the programs in kFolder, and the motion-signal
  // thread with its event registered in the driver.
  void UseLanguageAndMotionSignals() {
    Paths().PathPartProgramGP = kFolder;
    language_ = std::make_unique<server_testing::FakeLanguage>();
    server_testing::InstallMovInstruction(*language_);
    StartMotionSignalThread();
    ASSERT_TRUE(Eventually(server_host_testing::MotionSignalEventRegistered))
        << "the motion event never reached the driver";
  }

  // A new task of kFolder + name + ".PP" (mode 0), last on the process-step list.
  static CommandRecord* StartTask(const std::string& name) {
    win32::Guard guard(ExecutiveLock());
    int32_t before = 0;
    while (CommandPool.ListGetAt(ProcessStepList, before + 1) != nullptr) ++before;
    std::string program = name;
    if (StartGpTask(program.data(), "", 0, 0, 0, 0) != 0) return nullptr;
    return CommandPool.ListGetAt(ProcessStepList, before + 1);
  }

  // Cycles until task has left the motion-wait list (at most bound). At X's target the
  // signal of the block's end may still be on its way to the thread: it gets the time to
  // take it before the clock moves on. moving sees each set-point of X between start and
  // target. Answers X's set-point once the task had left, or nothing.
  std::optional<int64_t> CyclesUntilLeft(const CommandRecord* task, int64_t start, int64_t target,
                                         const std::function<void(int64_t)>& moving,
                                         int bound = 20000) {
    for (int n = 0; n < bound; ++n) {
      host_.Clock().Advance(periodUnits_);
      const int64_t setPoint = servo_->Read("X").setPoint;
      const bool atTarget = setPoint == target;
      if (atTarget ? Within(200, [&] { return !OnList(MotionWaitList, task); })
                   : !OnList(MotionWaitList, task)) {
        return servo_->Read("X").setPoint;
      }
      if (setPoint != start && !atTarget && moving) moving(setPoint);
    }
    return std::nullopt;
  }

  // Cycles until X's set-point has not changed for kRestCycles cycles (at most bound);
  // answers where it rests, or nothing.
  std::optional<int64_t> CyclesUntilXRests(int bound = 20000) {
    int64_t last = servo_->Read("X").setPoint;
    int still = 0;
    for (int n = 0; n < bound && still < kRestCycles; ++n) {
      host_.Clock().Advance(periodUnits_);
      const int64_t setPoint = servo_->Read("X").setPoint;
      still = setPoint == last ? still + 1 : 0;
      last = setPoint;
    }
    if (still < kRestCycles) return std::nullopt;
    return last;
  }

  server_host_testing::SampleMachineCopy machine_;
  server_host_testing::HostedDriver host_;  // its kernel clock is the server's Clock
  win32::testing::ScopedRecordingNotifier notifier_;
  server_host_testing::TappedDriverLink link_;
  std::unique_ptr<server_host_testing::HostedServo> servo_;
  std::unique_ptr<server_testing::FakeLanguage> language_;
  MotionSignalControl control_;
  std::thread motionThread_;
  ServerPaths savedPaths_ = Paths();
  int64_t periodUnits_ = 0;
  int64_t blocksAtStart_;
  bool loaded_ = false;
  bool started_ = false;
};

// MOVE.PP: "MOV X 50", a line that notes X's set-point, the end. The task must wait while
// X moves, go on exactly when the block has ended, and leave nothing held behind.
TEST_F(MotionTaskOnDriverHost, AMovTaskWaitsWhileTheCoreMovesXAndGoesOnWhenTheBlockEnds) {
  ASSERT_NO_FATAL_FAILURE(StartMachineWithServoOn());
  server_host_testing::HostedServo& servo = *servo_;
  const HostedAxisReading x0 = servo.Read("X");
  ASSERT_GT(x0.countsPerUnit, 0);
  const int64_t target = x0.setPoint + std::llround(kMoveMm * x0.countsPerUnit);

  ASSERT_NO_FATAL_FAILURE(UseLanguageAndMotionSignals());
  std::vector<int64_t> afterSetPoints;  // X's set-point each time the second line ran
  language_->AddProgram(std::string(kFolder) + "MOVE.PP",
                        {{"", 1, "MOV X 50", server_testing::Instruction("MOV")},
                         NotingLine(servo, afterSetPoints),
                         {"", 1, "END", server_testing::Result(9999)}},
                        "MOVE.PP");
  CommandRecord* task = StartTask("MOVE");
  ASSERT_NE(task, nullptr);
  const int16_t handle = task->handle;
  ASSERT_GE(handle, 151);

  RunProcessStepPass();  // the MOV: sent, the task waits
  ASSERT_TRUE(OnList(MotionWaitList, task));
  EXPECT_EQ(task->commandCode, static_cast<int32_t>(MotionCode::Mov));
  const std::vector<SentCommand> sends = link_.CommandsWithCode(kMoveCode);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].id, handle);
  EXPECT_EQ(sends[0].length, 338);
  ASSERT_EQ(sends[0].status, 0) << "the core refused the move";
  ASSERT_NE(sends[0].pending, 0) << "the core answered the move as done at once";

  // The clock moves one cycle at a time; the test thread never walks the list itself.
  const int passesBefore = control_.passes.load();
  bool sawMotion = false;
  const std::optional<int64_t> leftAt = CyclesUntilLeft(task, x0.setPoint, target, [&](int64_t) {
    if (sawMotion) return;
    sawMotion = true;
    EXPECT_TRUE(HoldsCoreMotionHandle(handle)) << "no core motion handle while X moves";
    RunProcessStepPass();  // a waiting task runs nothing
    EXPECT_TRUE(afterSetPoints.empty()) << "the next line ran while X moved";
  });
  ASSERT_TRUE(leftAt.has_value()) << "the MOV still waits";
  EXPECT_TRUE(sawMotion) << "X never was between its start and its target";
  EXPECT_EQ(*leftAt, target) << "the task went on before the block ended";
  EXPECT_GT(control_.passes.load(), passesBefore) << "completed by something else than the signal";
  ASSERT_TRUE(OnList(ProcessStepList, task)) << "the task is back where it came from";
  EXPECT_TRUE(afterSetPoints.empty());

  // Every poll before the last found the move pending; the last found it done, status 0.
  const std::vector<SentCommand> polls = link_.CommandsWithCode(kMoveCode);
  ASSERT_GE(polls.size(), 2u);
  for (size_t i = 1; i + 1 < polls.size(); ++i) {
    EXPECT_NE(polls[i].pending, 0) << "poll " << i;
    EXPECT_EQ(polls[i].status, 0) << "poll " << i;
  }
  EXPECT_EQ(polls.back().pending, 0);
  EXPECT_EQ(polls.back().status, 0);

  RunProcessStepPass();  // the next instruction
  ASSERT_EQ(afterSetPoints.size(), 1u) << "the line after the MOV did not run once";
  EXPECT_EQ(afterSetPoints[0], target);
  // The block's end let go of the core's motion handle; the task's end frees its own.
  EXPECT_FALSE(HoldsCoreMotionHandle(handle)) << "the core's motion handle was kept";
  RunProcessStepPass();  // the end
  EXPECT_FALSE(OnList(ProcessStepList, task));
  const int16_t next = AllocHandle(HandleKind::Task);
  EXPECT_EQ(next, handle) << "the task's handle is still taken";
  FreeHandle(next);

  // X stays at its target, within its positioning window, with no error anywhere.
  for (int n = 0; n < 50; ++n) host_.Clock().Advance(periodUnits_);
  const HostedAxisReading x = servo.Read("X");
  EXPECT_EQ(x.setPoint, target);
  EXPECT_LE(std::llabs(target - x.actual), x.positioningWindow)
      << "X stands " << static_cast<double>(target - x.actual) / x.countsPerUnit << " mm off";
  EXPECT_EQ(x.errorCode, 0);
  EXPECT_TRUE(x.servoOn);
  EXPECT_FALSE(servo.Errors().someAxisInError);
  EXPECT_TRUE(server_host_testing::EventLogRecords().empty());
}

// The core refuses a MOV of an axis it does not know at once (16, pending 0), and nothing
// moves to signal it: the refusal is found at the next motion signal, here the end of a
// second task's block, and reported with the axis and the line. The refused task ends;
// the other goes on as if alone.
TEST_F(MotionTaskOnDriverHost, AMovTheCoreRefusesIsReportedAtTheNextMotionSignal) {
  ASSERT_NO_FATAL_FAILURE(StartMachineWithServoOn());
  server_host_testing::HostedServo& servo = *servo_;
  const HostedAxisReading x0 = servo.Read("X");
  const int64_t target = x0.setPoint + std::llround(kMoveMm * x0.countsPerUnit);
  ASSERT_NO_FATAL_FAILURE(UseLanguageAndMotionSignals());
  std::vector<int64_t> afterSetPoints;
  language_->AddProgram(std::string(kFolder) + "MOVQ.PP",
                        {{"", 1, "MOV Q 1", server_testing::Instruction("MOV")},
                         {"", 1, "END", server_testing::Result(9999)}},
                        "MOVQ.PP");
  language_->AddProgram(std::string(kFolder) + "MOVE.PP",
                        {{"", 1, "MOV X 50", server_testing::Instruction("MOV")},
                         NotingLine(servo, afterSetPoints),
                         {"", 1, "END", server_testing::Result(9999)}},
                        "MOVE.PP");
  CommandRecord* refused = StartTask("MOVQ");
  CommandRecord* moving = StartTask("MOVE");
  ASSERT_NE(refused, nullptr);
  ASSERT_NE(moving, nullptr);
  const int16_t refusedHandle = refused->handle;

  RunProcessStepPass();  // both MOVs sent, both tasks wait
  const std::vector<SentCommand> sends = link_.CommandsWithCode(kMoveCode);
  ASSERT_EQ(sends.size(), 2u);
  ASSERT_EQ(sends[0].id, refusedHandle);
  EXPECT_EQ(sends[0].status, kBadRequestStatus);
  EXPECT_EQ(sends[0].pending, 0);
  ASSERT_EQ(sends[1].status, 0);
  ASSERT_TRUE(OnList(MotionWaitList, refused));
  ASSERT_TRUE(OnList(MotionWaitList, moving));

  // Until X's block ends no signal comes, and the refusal waits unseen.
  bool refusedWaitedWhileMoving = true;
  const std::optional<int64_t> leftAt = CyclesUntilLeft(moving, x0.setPoint, target, [&](int64_t) {
    refusedWaitedWhileMoving = refusedWaitedWhileMoving && OnList(MotionWaitList, refused);
  });
  ASSERT_TRUE(leftAt.has_value()) << "the MOV of X still waits";
  EXPECT_EQ(*leftAt, target);
  EXPECT_TRUE(refusedWaitedWhileMoving);
  EXPECT_FALSE(OnList(MotionWaitList, refused)) << "the walk of the block's end passed it by";
  EXPECT_FALSE(OnList(ProcessStepList, refused)) << "the refused task did not end";
  ASSERT_TRUE(OnList(ProcessStepList, moving));

  const std::vector<std::string> log = server_host_testing::EventLogRecords();
  ASSERT_EQ(log.size(), 1u);
  for (const char* part : {"Errore in attesa MOV:16", "Nome  asse: Q", "MOVQ.PP", "MOV Q 1"}) {
    EXPECT_NE(log[0].find(part), std::string::npos) << part << " not in: " << log[0];
  }

  RunProcessStepPass();
  ASSERT_EQ(afterSetPoints.size(), 1u);
  EXPECT_EQ(afterSetPoints[0], target);
}

// A MOV task completed while X moves, with nobody to deliver it to, is cancelled and
// finished: with no return list, or marked to end its channel while it has no head link.
// Either way the cancel closes the task's handle in the driver at once and X stops short of
// its target. The second case starts where the first left X.
TEST_F(MotionTaskOnDriverHost, AMovTaskCompletedWithoutADeliveryStopsXShortOfItsTarget) {
  ASSERT_NO_FATAL_FAILURE(StartMachineWithServoOn());
  server_host_testing::HostedServo& servo = *servo_;
  const HostedAxisReading x0 = servo.Read("X");
  ASSERT_GT(x0.countsPerUnit, 0);
  ASSERT_NO_FATAL_FAILURE(UseLanguageAndMotionSignals());
  ScopedServerServices services;

  struct Case {
    const char* program;
    double targetMm;
    std::function<void(CommandRecord&)> undeliverable;
  };
  const std::vector<Case> cases = {
      {"AWAY", kMoveMm, [](CommandRecord& c) { c.returnList = nullptr; }},
      {"FURTHER", 2 * kMoveMm, [](CommandRecord& c) { c.resumeMode = kResumeEndsChannel; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string line = "MOV X " + std::to_string(c.targetMm);
    language_->AddProgram(std::string(kFolder) + c.program + ".PP",
                          {{"", 1, line, server_testing::Instruction("MOV")},
                           {"", 1, "END", server_testing::Result(9999)}},
                          std::string(c.program) + ".PP");
    const int64_t start = servo.Read("X").setPoint;
    const int64_t target = x0.setPoint + std::llround(c.targetMm * x0.countsPerUnit);
    CommandRecord* task = StartTask(c.program);
    ASSERT_NE(task, nullptr);
    const int16_t handle = task->handle;
    RunProcessStepPass();  // the MOV: sent, the task waits
    ASSERT_TRUE(OnList(MotionWaitList, task));

    int64_t cancelledAt = start;
    for (int n = 0; n < 20000 && cancelledAt == start; ++n) {
      host_.Clock().Advance(periodUnits_);
      cancelledAt = servo.Read("X").setPoint;
    }
    ASSERT_NE(cancelledAt, start) << "X never started";
    ASSERT_TRUE(HoldsCoreMotionHandle(handle));
    const size_t closesBefore = link_.CommandsWithCode(kCloseCode).size();
    {
      win32::Guard guard(ExecutiveLock());
      c.undeliverable(*task);
      CompleteCommand(task);
    }
    EXPECT_FALSE(OnList(MotionWaitList, task));
    EXPECT_FALSE(OnList(ProcessStepList, task)) << "the task was not finished";
    const std::vector<SentCommand> closes = link_.CommandsWithCode(kCloseCode);
    ASSERT_EQ(closes.size(), closesBefore + 1) << "no close of the task's handle";
    EXPECT_EQ(closes.back().id, handle);
    EXPECT_EQ(closes.back().status, 0);
    EXPECT_FALSE(HoldsCoreMotionHandle(handle)) << "the driver still holds the motion";

    const std::optional<int64_t> rest = CyclesUntilXRests();
    ASSERT_TRUE(rest.has_value()) << "X never came to rest";
    EXPECT_NE(*rest, target) << "X went on to its target";
    EXPECT_LT(std::llabs(*rest - start), std::llabs(target - start)) << "X did not stop short";
    EXPECT_FALSE(HoldsCoreMotionHandle(handle));
    const HostedAxisReading x = servo.Read("X");
    EXPECT_EQ(x.errorCode, 0);
    EXPECT_TRUE(x.servoOn);
  }
  EXPECT_FALSE(servo.Errors().someAxisInError);
}

constexpr int16_t kDefineHandleCode = 1;
constexpr uint16_t kDefineHandleBytes = 94;
constexpr size_t kDefineOptionAt = 60;
// Option 5 with every value at -1 changes nothing but gives the handle options: it queues
// its moves, answered at once, and blends them.
constexpr int16_t kBlendOption = 5;
constexpr uint16_t kCloseBytes = 12;
constexpr int kHangGuardMs = 10000;

// A head's channel on the running machine, its blocks announced to a main loop; for a channel
// moving two axes of a plane, the program's services, servo on and the motion-signal thread,
// and the two axes measured from where they stood at the start.
class HeadChannelOnDriverHost : public MotionTaskOnDriverHost {
 protected:
  HeadChannelOnDriverHost() {
    InstallEventDropHandler(loop_);
    SetServerMainLoop(&loop_);
  }
  ~HeadChannelOnDriverHost() override {
    (void)loop_.RunPending([](const win32::ThreadMessage& m) { (void)DispatchEventMessage(m); });
    SetServerMainLoop(nullptr);
  }

  void StartOnPlane(const char* first, const char* second) {
    ASSERT_NO_FATAL_FAILURE(StartMachineWithServoOn());
    ASSERT_NO_FATAL_FAILURE(UseLanguageAndMotionSignals());
    services_.emplace();
    axes_ = {first, second};
    for (int i = 0; i < 2; ++i) {
      origin_[i] = servo_->Read(axes_[i]);
      ASSERT_GT(origin_[i].countsPerUnit, 0) << axes_[i];
    }
  }
  // Axis i (0 first, 1 second) in mm from where it stood: set-point, or actual position.
  double Mm(int i, bool actual = false) const {
    const HostedAxisReading r = servo_->Read(axes_[i]);
    const HostedAxisReading& o = origin_[i];
    return ((actual ? r.actual : r.setPoint) - (actual ? o.actual : o.setPoint)) / o.countsPerUnit;
  }
  // Cycles until both axes have rested together for kRestCycles (at most bound); sample sees
  // each cycle.
  bool CyclesUntilRest(const std::function<void()>& sample = nullptr, int bound = 40000) {
    int64_t last[2] = {servo_->Read(axes_[0]).actual, servo_->Read(axes_[1]).actual};
    int still = 0;
    for (int n = 0; n < bound && still < kRestCycles; ++n) {
      host_.Clock().Advance(periodUnits_);
      if (sample) sample();
      const int64_t now[2] = {servo_->Read(axes_[0]).actual, servo_->Read(axes_[1]).actual};
      still = now[0] == last[0] && now[1] == last[1] ? still + 1 : 0;
      last[0] = now[0];
      last[1] = now[1];
    }
    return still >= kRestCycles;
  }
  // Whether axis i's actual position is at mm within its positioning window.
  bool AtWithinWindow(int i, double mm) const {
    const HostedAxisReading r = servo_->Read(axes_[i]);
    const HostedAxisReading& o = origin_[i];
    return std::llabs(r.actual - o.actual - std::llround(mm * o.countsPerUnit)) <=
           r.positioningWindow;
  }
  // Both axes at (a, b) within their positioning windows (actual positions).
  void ExpectAt(double a, double b) {
    EXPECT_TRUE(AtWithinWindow(0, a)) << axes_[0] << " at " << Mm(0, true) << ", not " << a;
    EXPECT_TRUE(AtWithinWindow(1, b)) << axes_[1] << " at " << Mm(1, true) << ", not " << b;
  }
  // The events fired so far, the main loop's held ones first.
  std::vector<server_testing::FiredEvent> Fired() {
    (void)loop_.RunPending(
        [this](const win32::ThreadMessage& m) { (void)DispatchEventMessage(m, firing_); });
    return firing_.Events();
  }
  // Element of the block notifications fired so far (by default the line index, line - 1).
  std::vector<double> Announced(int element = kElementLineIndex) {
    std::vector<double> values;
    for (const server_testing::FiredEvent& e : Fired()) {
      if (e.name == "OnCompleteElement" && !e.messageText.empty()) {
        values.push_back(e.elements.value[element]);
      }
    }
    return values;
  }

  win32::MainLoop loop_;
  server_testing::RecordingEventFiring firing_;
  std::optional<ScopedServerServices> services_;
  std::array<std::string, 2> axes_;
  HostedAxisReading origin_[2]{};
};

// One CNC channel on head 0 with one node on X, its blocks announced to a main loop.
class QueuedBlocksOnDriverHost : public HeadChannelOnDriverHost {
 protected:
  QueuedBlocksOnDriverHost() {
    std::strcpy(program_.name, "C:\\PROGRAMMI\\TRE.ISO");
    context_.program = &program_;
  }

  ~QueuedBlocksOnDriverHost() override {
    StopMotionSignalThread();  // nothing posts any more
    if (channel_ != nullptr) {
      win32::Guard guard(ExecutiveLock());
      FlushMotionRingCnc(node_);
      {
        win32::Guard allocator(AllocatorLock());
        ReleaseIsoChannelRecord(channel_->cncChannel);
      }
      channel_->cncChannel = nullptr;
      channel_->programContext = nullptr;
      node_->cncHeadLink = nullptr;
      RecycleCommand(CommandPool, node_->owner, node_);
      RecycleCommand(CommandPool, channel_->owner, channel_);
    }
    if (handle_ != 0) {
      SendToCore(0, kCloseBytes, nullptr);
      FreeHandle(handle_);
    }
  }

  // Servo on, the language and motion signals, the program's services, then the channel;
  // X as it stood at the start in x0_.
  void StartChannelOnRunningMachine() {
    ASSERT_NO_FATAL_FAILURE(StartMachineWithServoOn());
    x0_ = servo_->Read("X");
    ASSERT_GT(x0_.countsPerUnit, 0);
    ASSERT_NO_FATAL_FAILURE(UseLanguageAndMotionSignals());
    services_.emplace();
    ASSERT_NO_FATAL_FAILURE(MakeChannel());
  }

  // The channel command, its record on head 0 (X its first mapped slot, moving at feed), the
  // node command waiting on the motion-wait list with a handle of its own. Blocks are
  // announced with the graphics switch on (the machine copy restores the settings).
  void MakeChannel() {
    Settings().GraficaCNC = 1;
    HeadArea* head = GetHeadArea(0);
    ASSERT_NE(head, nullptr);
    head->axisIndexMap[0] = 1;
    head->feedCommand = 1;  // the blocks move at feed: a block of motion code 0 is not announced
    handle_ = AllocHandle(HandleKind::IsoProgram);
    ASSERT_GT(handle_, 0);
    win32::Guard guard(ExecutiveLock());
    channel_ = CommandPool.NewCommand(CncChannelList);
    channel_->ownerKind = kOwnerCncHead;
    channel_->programContext = &context_;
    IsoChannelRecord* record = nullptr;
    {
      win32::Guard allocator(AllocatorLock());
      record = AllocIsoChannelRecord();
    }
    record->headNumber = 0;
    channel_->cncChannel = record;
    node_ = CommandPool.NewCommand(MotionWaitList);
    node_->handle = handle_;
    node_->cncHeadLink = AddChannelHead(record, channel_, node_, 1);
  }

  // A record of code and length on the node's handle, body bytes from 12 on; answers the
  // record as the core left it.
  std::vector<uint8_t> SendToCore(int16_t code, uint16_t length,
                                  const std::function<void(uint8_t*)>& body) {
    std::vector<uint8_t> bytes(length, 0);
    VosDrvCommandRecord header{};
    header.code = code;
    header.id = handle_;
    header.length = length;
    std::memcpy(bytes.data(), &header, sizeof header);
    if (body) body(bytes.data());
    SendDriverCommand(reinterpret_cast<VosDrvCommandRecord*>(bytes.data()));
    return bytes;
  }
  static VosDrvCommandRecord HeaderOf(const std::vector<uint8_t>& bytes) {
    VosDrvCommandRecord header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    return header;
  }

  // The blocks of the node's handle the core has done (the -21 read count), asked apart
  // from the server's progress.
  uint32_t CoreDoneCount() {
    const std::vector<uint8_t> answer = SendToCore(kHandleStateCode, kHandleStateBytes, nullptr);
    uint32_t done = 0;
    std::memcpy(&done, answer.data() + 18, sizeof done);
    return done;
  }

  // Block n (N 10 n) of a streamed program, with its element moving X from start to end.
  void QueueBlock(int n, double startMm, double endMm) {
    IsoBlock block;
    ClearIsoBlock(block);
    block.nFlag = 1;
    block.nValue = 10.0 * n;
    block.lineNumber = n;
    block.streamFlag = 1;
    MotionElement x{};
    x.kind = 1;
    x.axisProgrammed[0] = 1;
    x.start[0] = startMm;
    x.end[0] = endMm;
    win32::Guard guard(ExecutiveLock());
    (void)QueueMotionBlockCnc(channel_, node_, &block, &x, kQueueTag);
  }

  // The block numbers fired so far.
  std::vector<double> Announced() {
    return HeadChannelOnDriverHost::Announced(kElementBlockNumber);
  }

  // Element N of POSITIONS for head 0, or -1 when it refused.
  double PositionsBlockNumber() {
    double elements[kHeadStatusElements];
    int error = -1;
    const ProcessRecordOutcome outcome = GetSubSystemProcessRecordMethod(
        -2, "", "0", "POSITIONS", nullptr, nullptr, elements, &error);
    if (outcome != ProcessRecordOutcome::Done) return -1.0;
    return elements[kElementBlockNumber];
  }

  int32_t ProgressMark() {
    win32::Guard guard(ExecutiveLock());
    return channel_->cncChannel->progressMark;
  }

  HostedAxisReading x0_{};
  ProgramRecord program_{};
  ExecutionContext context_{};
  CommandRecord* channel_ = nullptr;
  CommandRecord* node_ = nullptr;
  int16_t handle_ = 0;
};

// Three code-6 moves of X on a channel node's handle, which has options, so the core queues
// each and answers it at once; each move's stream block is queued in the channel's ring. As
// the core ends each block the driver wakes the motion-signal thread, whose send announces
// the blocks passed and the one in execution, once each and in order. POSITIONS, asked only
// after that thread has taken the core's read count, reports the block the core runs.
TEST_F(QueuedBlocksOnDriverHost, TheCoresBlocksAreAnnouncedOnceEachAndReportedWhileTheyRun) {
  ASSERT_NO_FATAL_FAILURE(StartChannelOnRunningMachine());
  const HostedAxisReading& x0 = x0_;

  const std::vector<uint8_t> define =
      SendToCore(kDefineHandleCode, kDefineHandleBytes, [](uint8_t* bytes) {
        const int16_t option = kBlendOption;
        std::memcpy(bytes + kDefineOptionAt, &option, sizeof option);
        const double values[4] = {-1.0, -1.0, -1.0, -1.0};
        std::memcpy(bytes + kDefineOptionAt + 2, values, sizeof values);
      });
  ASSERT_EQ(HeaderOf(define).status, 0) << "the core refused the handle's options";

  constexpr int kBlocks = 3;
  constexpr double kStepMm = 10.0;
  for (int n = 1; n <= kBlocks; ++n) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> move =
        SendToCore(kMoveCode, server_testing::kMoveRequestBytes, [&](uint8_t* bytes) {
          const int16_t oneAxis = 1;
          const double target = n * kStepMm;  // absolute: each block ends where the next starts
          std::memcpy(bytes + 14, &oneAxis, sizeof oneAxis);
          std::memcpy(bytes + server_testing::kMoveEntriesAt, "X", 1);
          std::memcpy(bytes + server_testing::kMoveEntriesAt + 8, &target, sizeof target);
        });
    ASSERT_EQ(HeaderOf(move).status, 0) << "the core refused the move";
    ASSERT_EQ(HeaderOf(move).pending, 0) << "the core did not queue the move";
    QueueBlock(n, (n - 1) * kStepMm, n * kStepMm);
  }
  EXPECT_EQ(node_->queuedMotion, 1);
  EXPECT_TRUE(Announced().empty()) << "announced before the core ended a block";

  // Block 1's end passes it and puts 2 in execution; 2's end puts 3 there; 3's end is
  // already announced.
  const std::vector<std::vector<double>> announcedAfter = {
      {}, {10.0, 20.0}, {10.0, 20.0, 30.0}, {10.0, 20.0, 30.0}};
  std::vector<double> reported;  // POSITIONS' N, each time it changed
  uint32_t done = 0;
  for (int cycle = 0; cycle < 20000 && done < kBlocks; ++cycle) {
    host_.Clock().Advance(periodUnits_);
    const uint32_t now = CoreDoneCount();
    if (now != done) {
      ASSERT_EQ(now, done + 1) << "two blocks ended in one cycle";
      done = now;
      ASSERT_TRUE(Within(kHangGuardMs, [&] { return ProgressMark() >= static_cast<int>(done); }))
          << "the motion-signal thread never took read count " << done;
      EXPECT_EQ(Announced(), announcedAfter[done]) << "after block " << done << " ended";
    }
    if (done < kBlocks) {
      const double n = PositionsBlockNumber();
      if (reported.empty() || reported.back() != n) reported.push_back(n);
    }
  }
  ASSERT_EQ(done, static_cast<uint32_t>(kBlocks)) << "the core did not end the three blocks";
  EXPECT_EQ(reported, (std::vector<double>{10.0, 20.0, 30.0}))
      << "POSITIONS did not report each block while it ran";
  EXPECT_EQ(Announced(), (std::vector<double>{10.0, 20.0, 30.0}));
  const std::optional<int64_t> rest = CyclesUntilXRests();
  ASSERT_TRUE(rest.has_value()) << "X never came to rest";
  EXPECT_EQ(*rest, x0.setPoint + std::llround(kBlocks * kStepMm * x0.countsPerUnit));
  EXPECT_EQ(ProgressMark(), kBlocks);
}

// The real language on the same machine: programs in the machine's C:\GP\, the main loop
// and a recording firing for the sinks, the real-time tick that reads the core's state words.
// No motion-signal thread: the test answers the motion events itself, between cycles.
class HoldTaskOnDriverHost : public MotionTaskOnDriverHost {
 protected:
  HoldTaskOnDriverHost() {
    ResetRealTimeTimerState();
    ResetStopwatches();
  }
  ~HoldTaskOnDriverHost() override {
    if (dwell_ != 0) CloseHandle(dwell_);
    if (started_) {
      win32::Guard guard(ExecutiveLock());  // ended while the language that made them is in
      for (CommandList* list : {TimedWaitList, MotionWaitList, ProcessStepList}) {
        while (CommandRecord* c = CommandPool.ListGetAt(list, 1)) EndGpTask(c);
      }
    }
    SetLanguageRuntime(nullptr);
    ResetRealTimeTimerState();
  }

  void UseRealLanguage() {
    Paths().PathPartProgramGP = "C:\\GP\\";
    SetLanguageRuntime(&TheAutomationRuntime());
    std::filesystem::create_directories(machine_.File("GP"));
  }
  void WriteProgram(const std::string& name, const std::string& text) {
    std::ofstream(machine_.File("GP/" + name), std::ios::binary) << text;
  }
  // One pass of the process-step thread; a held pass that waits on the clock moves it, so
  // that a hold the thread does not expect fails the test instead of hanging it.
  void Pass() {
    ClockPump pump(host_.Clock());
    RunProcessStepPass();
    EXPECT_FALSE(pump.ReachedLimit());
  }
  // One timer-11 tick; the clock moves only while the tick waits on it.
  void RealTimeTick() {
    ClockPump pump(host_.Clock());
    RealTimeTimerProc();
    EXPECT_FALSE(pump.ReachedLimit());
  }
  // GetSystemStatus's bit of sub-system 1's hold word.
  static bool StatusShowsHold() {
    int status = 0;
    EXPECT_EQ(GetSystemStatusMethod(&status), 0);
    return (status & kStatusHoldBit) != 0;
  }
  // Cycles with a real-time tick each until the status's hold bit reads held (at most bound).
  bool CyclesUntilStatusHold(bool held, int bound = 1000) {
    for (int n = 0; n < bound; ++n) {
      host_.Clock().Advance(periodUnits_);
      RealTimeTick();
      if (StatusShowsHold() == held) return true;
    }
    return false;
  }

  // A dwell of an hour on a handle of its own: the core takes a hold only while some motion
  // handle is open (it refuses one, pending 0, on a machine where nothing was ever started).
  void OpenDwellHandle() {
    GlobalRequestRecord dwell;
    dwell.header.code = kDwellCode;
    dwell.header.id = AllocHandle(HandleKind::Task);
    dwell.header.length = sizeof dwell;
    dwell.value = 3600.0;
    SendDriverCommand(&dwell.header);
    EXPECT_EQ(dwell.header.status, 0) << "the dwell was refused";
    EXPECT_NE(dwell.header.pending, 0) << "the dwell ended at once";
    dwell_ = dwell.header.id;
  }
  static void CloseHandle(int16_t id) {
    VosDrvCommandRecord close{};
    close.code = kCloseCode;
    close.id = id;
    close.length = sizeof close;
    SendDriverCommand(&close);
    EXPECT_EQ(close.status, 0);
    FreeHandle(id);
  }

  static constexpr int16_t kDwellCode = 11;
  static constexpr int kStatusHoldBit = 1 << 4;  // sub-system 1's first word: the hold state
  server_testing::ScopedServerMainLoop mainLoop_;
  server_testing::RecordingEventFiring firing_;
  int16_t dwell_ = 0;
};

// PAUSE.PP times 100 ms, reads its stopwatch, holds the machine with "Pausa" on every message
// line and starts a second stopwatch as its last line. The hold must reach the core as the
// machine's hold, park the task until the core has answered, stop free-running tasks, and
// stay until a cycle start.
TEST_F(HoldTaskOnDriverHost, AProgramsHoldReachesTheCoreAndACycleStartLetsItGoOn) {
  ASSERT_NO_FATAL_FAILURE(StartMachineWithServoOn());
  UseRealLanguage();
  OpenDwellHandle();
  const std::vector<std::string> logBefore = server_host_testing::EventLogRecords();
  WriteProgram("PAUSE.PP", "-SWA/1\r\n-TIM/10\r\n-RWA/L1,1\r\n-HLD/-1,Pausa\r\n-SWA/2\r\n-END\r\n");
  WriteProgram("FREE.PP", "-NEX\r\n-NEX\r\n-END\r\n");
  CommandRecord* task = StartTask("PAUSE.PP");
  ASSERT_NE(task, nullptr);

  for (int n = 0; n < 10 && !OnList(TimedWaitList, task); ++n) Pass();
  ASSERT_TRUE(OnList(TimedWaitList, task)) << "TIM did not wait";
  int cycles = 0;
  for (; cycles < 1000 && OnList(TimedWaitList, task); ++cycles) {
    host_.Clock().Advance(periodUnits_);
    TimedWaitTimerProc();
  }
  ASSERT_FALSE(OnList(TimedWaitList, task)) << "TIM never ended";
  for (int n = 0; n < 10 && !OnList(MotionWaitList, task); ++n) Pass();
  ASSERT_TRUE(OnList(MotionWaitList, task)) << "the hold did not wait for the core";
  EXPECT_EQ(task->commandCode, static_cast<int32_t>(PseudoCommandCode::Hold));
  EXPECT_GE(task->programContext->locals[0], 0.100);
  EXPECT_LE(task->programContext->locals[0], 0.150);

  const std::vector<SentCommand> holds = link_.CommandsWithCode(-4);
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[0].id, -129);
  EXPECT_EQ(holds[0].status, 0);
  EXPECT_NE(holds[0].pending, 0);
  GlobalRequestRecord sent;
  ASSERT_GE(holds[0].request.size(), sizeof sent);
  std::memcpy(&sent, holds[0].request.data(), sizeof sent);
  EXPECT_EQ(sent.value, 120.0);

  // The task stays parked while the core has not answered; each cycle's signal polls it.
  int answeredAfter = 0;
  for (; answeredAfter < 1000 && OnList(MotionWaitList, task); ++answeredAfter) {
    host_.Clock().Advance(periodUnits_);
    HandleMotionEvent();
  }
  ASSERT_FALSE(OnList(MotionWaitList, task)) << "the core never answered the hold";
  EXPECT_GE(link_.CommandsWithCode(-4).size(), 2u) << "left without a poll of the core";
  EXPECT_EQ(link_.CommandsWithCode(-4).back().pending, 0);
  ASSERT_TRUE(OnList(ProcessStepList, task));
  ASSERT_TRUE(CyclesUntilStatusHold(true)) << "GetSystemStatus never showed the hold";

  mainLoop_.RunPending();
  bool posted = false;
  for (const server_testing::FiredEvent& event : firing_.Events()) {
    posted = posted || (event.name == "Evento" && event.kind == kMessageLineEventKind &&
                        event.text == "Pausa" && event.target == kAllSinks);
  }
  EXPECT_TRUE(posted) << "no Evento 7 \"Pausa\" for the sinks";

  // Held: neither the held task nor a free-running one steps on.
  CommandRecord* free = StartTask("FREE.PP");
  ASSERT_NE(free, nullptr);
  for (int n = 0; n < 5; ++n) {
    host_.Clock().Advance(periodUnits_);
    RealTimeTick();
    Pass();
  }
  EXPECT_EQ(free->programContext->programCounter, 0) << "a free-running task stepped";
  EXPECT_EQ(Stopwatches[1].state, 0) << "the held task ran its last line";
  EXPECT_TRUE(StatusShowsHold());

  int error = 0;
  ASSERT_EQ(SubSystemCommandMethod(1, "CYCLESTART", 0, &error), 0);
  EXPECT_EQ(error, 0);
  ASSERT_TRUE(CyclesUntilStatusHold(false)) << "the core stayed held after the cycle start";
  for (int n = 0; n < 20 && ProcessStepList->list.count != 0; ++n) Pass();
  EXPECT_EQ(Stopwatches[1].state, 1) << "the last line did not run";
  EXPECT_EQ(ProcessStepList->list.count, 0) << "a task did not end";
  EXPECT_EQ(server_host_testing::EventLogRecords(), logBefore);
}

// The real motion family and TKM against the core: programs of C:\GP\ with the
// motion-signal thread running.
class RealMotionOnDriverHost : public HoldTaskOnDriverHost {
 protected:
  void StartRealLanguageWithSignals() {
    UseRealLanguage();
    StartMotionSignalThread();
    ASSERT_TRUE(Eventually(server_host_testing::MotionSignalEventRegistered))
        << "the motion event never reached the driver";
  }
  // Passes until the task waits on list (at most bound).
  bool PassUntilOn(CommandList* list, const CommandRecord* task, int bound = 20) {
    for (int n = 0; n < bound && !OnList(list, task); ++n) Pass();
    return OnList(list, task);
  }
};

// SFP, then MOV X,20, then a marker line: the code-5 request carries the task's handle, the
// task waits with code 1 while X rises, the block's end sends it on and X stands at 20.
TEST_F(RealMotionOnDriverHost, AMovOfTheRealLanguageWaitsWhileXMovesAndGoesOnAtTheBlocksEnd) {
  ASSERT_NO_FATAL_FAILURE(StartMachineWithServoOn());
  ASSERT_NO_FATAL_FAILURE(StartRealLanguageWithSignals());
  const std::vector<std::string> logBefore = server_host_testing::EventLogRecords();
  server_host_testing::HostedServo& servo = *servo_;
  const HostedAxisReading x0 = servo.Read("X");
  ASSERT_GT(x0.countsPerUnit, 0);
  const int64_t target = std::llround(20.0 * x0.countsPerUnit);
  WriteProgram("MOVE.PP", "-SFP/6000,10000,10000\r\n-MOV/X,20\r\n-SWA/1\r\n-END\r\n");
  CommandRecord* task = StartTask("MOVE.PP");
  ASSERT_NE(task, nullptr);
  const int16_t handle = task->handle;
  ASSERT_TRUE(PassUntilOn(MotionWaitList, task)) << "the MOV did not wait";
  EXPECT_EQ(task->commandCode, static_cast<int32_t>(MotionCode::Mov));
  const std::vector<SentCommand> moves = link_.CommandsWithCode(5);
  ASSERT_GE(moves.size(), 1u);
  EXPECT_EQ(moves[0].id, handle);
  EXPECT_EQ(moves[0].length, 130);
  ASSERT_EQ(moves[0].status, 0) << "the core refused the move";

  std::vector<int64_t> rising;
  const std::optional<int64_t> leftAt =
      CyclesUntilLeft(task, x0.setPoint, target, [&](int64_t p) { rising.push_back(p); });
  ASSERT_TRUE(leftAt.has_value()) << "the MOV still waits";
  EXPECT_EQ(*leftAt, target) << "the task went on before the block ended";
  ASSERT_GE(rising.size(), 2u) << "X did not move tick by tick";
  for (size_t i = 1; i < rising.size(); ++i) EXPECT_GE(rising[i], rising[i - 1]);
  for (int n = 0; n < 20 && ProcessStepList->list.count != 0; ++n) Pass();
  EXPECT_EQ(Stopwatches[0].state, 1) << "the marker line did not run";
  for (int n = 0; n < 50; ++n) host_.Clock().Advance(periodUnits_);
  const HostedAxisReading x = servo.Read("X");
  EXPECT_LE(std::llabs(target - x.actual), x.positioningWindow);
  EXPECT_EQ(server_host_testing::EventLogRecords(), logBefore);
}

// A slow MOV X,200 of task A; task B waits 1 s and kills A while X moves: the core gets the
// code-29 stop of A's handle from B, B waits for it, X comes to rest short of 200, A ends
// with its handle gone from the core and B goes on with its result.
TEST_F(RealMotionOnDriverHost, ATaskKillsAMovingTaskThroughTheCore) {
  ASSERT_NO_FATAL_FAILURE(StartMachineWithServoOn());
  ASSERT_NO_FATAL_FAILURE(StartRealLanguageWithSignals());
  server_host_testing::HostedServo& servo = *servo_;
  const HostedAxisReading x0 = servo.Read("X");
  const int64_t far = std::llround(200.0 * x0.countsPerUnit);
  WriteProgram("PROGA.PP", "-SFP/600,1000,1000\r\n-MOV/X,200\r\n-END\r\n");
  WriteProgram("PROGB.PP", "-TIM/100\r\n-TKM/0,,PROGA,G10\r\n-END\r\n");
  GlobalVariables[10] = 0.0;
  CommandRecord* a = StartTask("PROGA.PP");
  CommandRecord* b = StartTask("PROGB.PP");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const int16_t handleA = a->handle;
  const int16_t handleB = b->handle;
  ASSERT_TRUE(PassUntilOn(MotionWaitList, a));
  ASSERT_TRUE(OnList(TimedWaitList, b));
  for (int n = 0; n < 5000 && OnList(TimedWaitList, b); ++n) {
    host_.Clock().Advance(periodUnits_);
    TimedWaitTimerProc();
  }
  ASSERT_FALSE(OnList(TimedWaitList, b)) << "TIM never ended";
  const int64_t moving = servo.Read("X").setPoint;
  EXPECT_GT(moving, x0.setPoint) << "X did not move";
  EXPECT_LT(moving, far);
  Pass();  // B's TKM
  const std::vector<SentCommand> stops = link_.CommandsWithCode(29);
  ASSERT_GE(stops.size(), 1u) << "no stop of A's handle";
  EXPECT_EQ(stops[0].id, handleB);
  ASSERT_GE(stops[0].request.size(), 24u);
  int16_t stopped = 0;
  double rate = 0.0;
  std::memcpy(&stopped, stops[0].request.data() + 14, sizeof stopped);
  std::memcpy(&rate, stops[0].request.data() + 16, sizeof rate);
  EXPECT_EQ(stopped, handleA);
  EXPECT_EQ(rate, 100.0);
  EXPECT_NE(stops[0].pending, 0);
  EXPECT_TRUE(OnList(MotionWaitList, b)) << "B goes on while the stop runs";
  EXPECT_EQ(b->commandCode, static_cast<int32_t>(MotionCode::Tkm));
  const std::optional<int64_t> rest = CyclesUntilXRests();
  ASSERT_TRUE(rest.has_value()) << "X never came to rest";
  EXPECT_LT(*rest, far) << "X was not stopped";
  for (int n = 0; n < 200 && (OnList(MotionWaitList, a) || OnList(MotionWaitList, b)); ++n) {
    host_.Clock().Advance(periodUnits_);
    HandleMotionEvent();
  }
  EXPECT_FALSE(OnList(MotionWaitList, a)) << "A did not end";
  EXPECT_FALSE(OnList(ProcessStepList, a));
  EXPECT_FALSE(HoldsCoreMotionHandle(handleA)) << "A's handle is still in the core";
  for (int n = 0; n < 20 && ProcessStepList->list.count != 0; ++n) Pass();
  EXPECT_EQ(GlobalVariables[10], 1.0);
}

// B holds the moving A, waits 1 s and resumes it: X stands while A is held, then reaches
// its target and A goes on.
TEST_F(RealMotionOnDriverHost, AHeldMovingTaskStandsAndAResumeTakesItToItsTarget) {
  ASSERT_NO_FATAL_FAILURE(StartMachineWithServoOn());
  ASSERT_NO_FATAL_FAILURE(StartRealLanguageWithSignals());
  server_host_testing::HostedServo& servo = *servo_;
  const HostedAxisReading x0 = servo.Read("X");
  const int64_t target = std::llround(30.0 * x0.countsPerUnit);
  WriteProgram("PROGA.PP", "-SFP/600,1000,1000\r\n-MOV/X,30\r\n-SWA/3\r\n-END\r\n");
  WriteProgram("PROGB.PP", "-TIM/100\r\n-TKM/1,,PROGA\r\n-TIM/100\r\n-TKM/2,,PROGA\r\n-END\r\n");
  CommandRecord* a = StartTask("PROGA.PP");
  CommandRecord* b = StartTask("PROGB.PP");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(PassUntilOn(MotionWaitList, a));
  // B's two waits and its two TKM, each TKM's request followed to its end.
  auto runB = [&] {
    for (int n = 0; n < 5000 && OnList(TimedWaitList, b); ++n) {
      host_.Clock().Advance(periodUnits_);
      TimedWaitTimerProc();
    }
    ASSERT_FALSE(OnList(TimedWaitList, b));
    Pass();
  };
  ASSERT_NO_FATAL_FAILURE(runB());
  EXPECT_EQ(a->owner, HeldCommandList) << "A is not held";
  const std::vector<SentCommand> holds = link_.CommandsWithCode(29);
  ASSERT_EQ(holds.size(), 1u);
  int16_t mode = -1;
  std::memcpy(&mode, holds[0].request.data() + 12, sizeof mode);
  EXPECT_EQ(mode, 1);
  const std::optional<int64_t> standing = CyclesUntilXRests();
  ASSERT_TRUE(standing.has_value()) << "X does not stand while A is held";
  EXPECT_LT(*standing, target);
  for (int n = 0; n < 50 && !OnList(TimedWaitList, b); ++n) {
    host_.Clock().Advance(periodUnits_);
    HandleMotionEvent();
    Pass();
  }
  ASSERT_NO_FATAL_FAILURE(runB());  // the resume
  EXPECT_NE(a->owner, HeldCommandList);
  const std::optional<int64_t> leftAt = CyclesUntilLeft(a, *standing, target, nullptr);
  ASSERT_TRUE(leftAt.has_value()) << "A never went on";
  EXPECT_EQ(*leftAt, target);
  for (int n = 0; n < 20 && ProcessStepList->list.count != 0; ++n) {
    host_.Clock().Advance(periodUnits_);
    HandleMotionEvent();
    Pass();
  }
  EXPECT_EQ(Stopwatches[2].state, 1) << "A's line after the MOV did not run";
}

// MMA 0 after each kind of jog of X: the task's own MMA 1, another task's that has ended, a
// client's through SendCommandAxis. The stop's end closes the jog's identifier before the
// stop is polled again; the stopping task waits only until X stands, then goes on.
TEST_F(RealMotionOnDriverHost, MmaZeroAfterEachKindOfJogStopsXAndTheTaskGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartMachineWithServoOn());
  ASSERT_NO_FATAL_FAILURE(StartRealLanguageWithSignals());
  const std::vector<std::string> logBefore = server_host_testing::EventLogRecords();
  server_host_testing::HostedServo& servo = *servo_;
  const int client = 0;  // the calling client object, as the bus names it
  struct Case {
    const char* what;
    std::function<void()> jog;  // a jog that does not end with the instruction that starts it
    const char* stopper;        // the program that stops X
  };
  const Case cases[] = {
      {"its own jog", [] {}, "-MMA/1: X,250\r\n-TIM/200\r\n-MMA/0: X\r\n-SWA/1\r\n-END\r\n"},
      {"another task's jog",
       [&] {
         WriteProgram("JOG.PP", "-MMA/1: X,250\r\n-END\r\n");
         ASSERT_NE(StartTask("JOG.PP"), nullptr);
         for (int n = 0; n < 20 && ProcessStepList->list.count != 0; ++n) Pass();
         ASSERT_EQ(ProcessStepList->list.count, 0) << "the jogging task did not end";
       },
       "-TIM/200\r\n-MMA/0: X\r\n-SWA/2\r\n-END\r\n"},
      {"a client's jog",
       [&] {
         int error = 0;
         ASSERT_EQ(server_host_testing::ClientJog(&client, "X", 250.0, &error), 0);
         EXPECT_EQ(error, 0);
       },
       "-TIM/200\r\n-MMA/0: X\r\n-SWA/3\r\n-END\r\n"},
  };
  int marker = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t start = servo.Read("X").setPoint;
    ASSERT_NO_FATAL_FAILURE(c.jog());
    const std::string program = "STOP" + std::to_string(marker + 1) + ".PP";
    WriteProgram(program, c.stopper);
    CommandRecord* task = StartTask(program);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(PassUntilOn(TimedWaitList, task)) << "TIM did not wait";
    for (int n = 0; n < 5000 && OnList(TimedWaitList, task); ++n) {
      host_.Clock().Advance(periodUnits_);
      TimedWaitTimerProc();
    }
    ASSERT_FALSE(OnList(TimedWaitList, task)) << "TIM never ended";
    EXPECT_GT(servo.Read("X").setPoint, start) << "X did not jog";
    ASSERT_TRUE(PassUntilOn(MotionWaitList, task)) << "MMA 0 did not wait for the stop";

    int64_t leftAt = 0;
    for (int n = 0; n < 2000 && OnList(MotionWaitList, task); ++n) {
      host_.Clock().Advance(periodUnits_);
      HandleMotionEvent();
      leftAt = servo.Read("X").setPoint;
    }
    ASSERT_FALSE(OnList(MotionWaitList, task)) << "the task stays parked after the stop";
    const std::optional<int64_t> rest = CyclesUntilXRests();
    ASSERT_TRUE(rest.has_value()) << "X never came to rest";
    EXPECT_EQ(*rest, leftAt) << "the task went on while X still moved";
    for (int n = 0; n < 20 && ProcessStepList->list.count != 0; ++n) Pass();
    EXPECT_EQ(ProcessStepList->list.count, 0) << "the task did not end";
    EXPECT_EQ(Stopwatches[marker++].state, 1) << "the line after MMA 0 did not run";
  }
  EXPECT_FALSE(servo.Errors().someAxisInError);
  EXPECT_EQ(server_host_testing::EventLogRecords(), logBefore);
}

// A kill of the channel's program by name reaches its node's core handle through the
// channel's node chain: X stops short of its move, the channel ends once (its program
// file closed, its node and record gone).
TEST_F(QueuedBlocksOnDriverHost, AKilledChannelStopsItsNodesMoveThroughTheNodeChain) {
  ASSERT_NO_FATAL_FAILURE(StartChannelOnRunningMachine());
  const HostedAxisReading& x0 = x0_;
  std::filesystem::create_directories(machine_.File("PROGRAMMI"));
  std::ofstream(machine_.File("PROGRAMMI/KILL.ISO"), std::ios::binary) << "N10 X50\r\n";
  const win32::ProgramFileStats filesBefore = win32::GetProgramFileStats();
  {
    win32::Guard guard(ExecutiveLock());
    channel_->programContext = OpenIsoProgramContext(-1, "C:\\PROGRAMMI\\KILL.ISO", "KILL.ISO");
    ASSERT_NE(channel_->programContext, nullptr);
    CommandPool.MoveCommand(CncChannelList, CncChildWaitList, channel_);  // waits for its node
    node_->endsWith = channel_;
  }

  const std::vector<uint8_t> move =
      SendToCore(kMoveCode, server_testing::kMoveRequestBytes, [](uint8_t* bytes) {
        const int16_t oneAxis = 1;
        const double target = kMoveMm;
        std::memcpy(bytes + 14, &oneAxis, sizeof oneAxis);
        std::memcpy(bytes + server_testing::kMoveEntriesAt, "X", 1);
        std::memcpy(bytes + server_testing::kMoveEntriesAt + 8, &target, sizeof target);
      });
  ASSERT_EQ(HeaderOf(move).status, 0) << "the core refused the move";
  const int64_t start = servo_->Read("X").setPoint;
  const int64_t target = x0.setPoint + std::llround(kMoveMm * x0.countsPerUnit);
  int64_t moving = start;
  for (int n = 0; n < 20000 && moving == start; ++n) {
    host_.Clock().Advance(periodUnits_);
    moving = servo_->Read("X").setPoint;
  }
  ASSERT_NE(moving, start) << "X never started";

  const size_t killsBefore = link_.CommandsWithCode(kChannelMotionCode).size();
  int error = -1;
  EXPECT_EQ(KillSubSystemProcessMethod(2, "C:\\PROGRAMMI\\", "KILL.ISO", &error), 0);
  const std::vector<SentCommand> kills = link_.CommandsWithCode(kChannelMotionCode);
  ASSERT_EQ(kills.size(), killsBefore + 1) << "no kill through the node chain";
  int16_t killed = 0;
  std::memcpy(&killed, kills.back().request.data() + 14, sizeof killed);
  EXPECT_EQ(killed, handle_) << "the kill names the node's core handle";
  {
    win32::Guard guard(ExecutiveLock());
    EXPECT_EQ(CncChildWaitList->list.count, 0) << "the channel did not end";
    EXPECT_EQ(CncChannelList->list.count, 0);
  }
  channel_ = nullptr;  // ended and recycled, its node with it (and the node's handle)
  node_ = nullptr;
  handle_ = 0;
  const win32::ProgramFileStats filesAfter = win32::GetProgramFileStats();
  EXPECT_EQ(filesAfter.openHandles, filesBefore.openHandles) << "the program file stayed open";

  const std::optional<int64_t> rest = CyclesUntilXRests();
  ASSERT_TRUE(rest.has_value()) << "X never came to rest";
  EXPECT_LT(std::llabs(*rest - start), std::llabs(target - start)) << "X did not stop short";
  EXPECT_FALSE(servo_->Errors().someAxisInError);
}

// MOV X,20 then RAV 1: G10,X: the read answers X's actual position, 20 within X's
// positioning window.
TEST_F(RealMotionOnDriverHost, AReadAfterAMoveAnswersTheActualPosition) {
  ASSERT_NO_FATAL_FAILURE(StartMachineWithServoOn());
  ASSERT_NO_FATAL_FAILURE(StartRealLanguageWithSignals());
  const std::vector<std::string> logBefore = server_host_testing::EventLogRecords();
  const HostedAxisReading x0 = servo_->Read("X");
  ASSERT_GT(x0.countsPerUnit, 0);
  const int64_t target = std::llround(20.0 * x0.countsPerUnit);
  GlobalVariables[10] = -1.0;
  WriteProgram("READ.PP", "-SFP/6000,10000,10000\r\n-MOV/X,20\r\n-RAV/1: G10,X\r\n-END\r\n");
  CommandRecord* task = StartTask("READ.PP");
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(PassUntilOn(MotionWaitList, task)) << "the MOV did not wait";
  ASSERT_TRUE(CyclesUntilLeft(task, x0.setPoint, target, nullptr).has_value());
  for (int n = 0; n < 50; ++n) host_.Clock().Advance(periodUnits_);
  for (int n = 0; n < 20 && ProcessStepList->list.count != 0; ++n) Pass();
  ASSERT_EQ(ProcessStepList->list.count, 0) << "the read did not end";
  const std::vector<SentCommand> reads = link_.CommandsWithCode(13);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back().status, 0) << "the core refused the read";
  const HostedAxisReading x = servo_->Read("X");
  EXPECT_LE(std::fabs(GlobalVariables[10] - 20.0), x.positioningWindow / x.countsPerUnit)
      << GlobalVariables[10];
  EXPECT_EQ(server_host_testing::EventLogRecords(), logBefore);
}

// HEC's file form: the driver hands out its shared area, the request carries its address,
// the core refuses code 31 (the points table is not built), the refusal is logged with 162
// and the area is taken back.
TEST_F(RealMotionOnDriverHost, ATableFileGoesThroughTheSharedAreaAndTheAreaComesBack) {
  ASSERT_NO_FATAL_FAILURE(StartMachineWithServoOn());
  ASSERT_NO_FATAL_FAILURE(StartRealLanguageWithSignals());
  Paths().PathUtente = "C:\\UTENTE\\";
  std::filesystem::create_directories(machine_.File("UTENTE"));
  std::ofstream(machine_.File("UTENTE/cam.txt"), std::ios::binary) << "1 2 3\r\n4 5 6\r\n";
  const size_t mappedBefore = win32::MappedAreaCount();
  WriteProgram("TABLE.PP", "-HEC/8: 0 : 3, 0, C:\\UTENTE\\cam.txt\r\n-SWA/1\r\n-END\r\n");
  CommandRecord* task = StartTask("TABLE.PP");
  ASSERT_NE(task, nullptr);
  for (int n = 0; n < 20 && ProcessStepList->list.count != 0; ++n) Pass();
  const auto areas = link_.AreaRequests();
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(areas[0].first, kSharedAreaCreate);
  ASSERT_NE(areas[0].second, 0u) << "the driver handed out no area";
  EXPECT_EQ(areas[1].first, kSharedAreaRelease);
  const std::vector<SentCommand> tables = link_.CommandsWithCode(31);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].length, 282);
  uint32_t address = 0;
  std::memcpy(&address, tables[0].request.data() + 16, sizeof address);
  EXPECT_EQ(address, areas[0].second);
  ASSERT_NE(tables[0].status, 0) << "the core took the table";
  EXPECT_EQ(win32::MappedAreaCount(), mappedBefore) << "the area stayed mapped";
  EXPECT_EQ(Stopwatches[0].state, 0) << "the task went on after the refusal";
  bool logged = false;
  for (const std::string& record : server_host_testing::EventLogRecords()) {
    logged = logged || record.find("Anomalia movimentazione assi:" +
                                   std::to_string(tables[0].status)) != std::string::npos;
  }
  EXPECT_TRUE(logged) << "the refusal was not logged with 162";
}

// TMM 50 on a 10000 us cycle: a service request of 5 cycles that the driver's service queue
// counts on the manual clock; the task goes on after exactly that many ticks.
TEST_F(RealMotionOnDriverHost, ADriverTimedWaitEndsAfterItsCycles) {
  ASSERT_NO_FATAL_FAILURE(StartMachineWithServoOn());
  ASSERT_NO_FATAL_FAILURE(StartRealLanguageWithSignals());
  Settings().Campionatura = 10000;
  FieldbusLoaderSettings().TempoPrecisoTMM = 1000;
  WriteProgram("WAIT.PP", "-TMM/50\r\n-SWA/1\r\n-END\r\n");
  CommandRecord* task = StartTask("WAIT.PP");
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(PassUntilOn(ServiceWaitList, task)) << "the TMM did not wait";
  int ticks = 0;
  while (ticks < 100 && OnList(ServiceWaitList, task)) {
    host_.Clock().Advance(periodUnits_);
    ++ticks;
    WalkServiceWaitList();
  }
  EXPECT_EQ(ticks, 5);
  for (int n = 0; n < 20 && ProcessStepList->list.count != 0; ++n) Pass();
  EXPECT_EQ(Stopwatches[0].state, 1) << "the line after the wait did not run";
}

// EMC of one program switches the drives off; PWO of another asks the core for servo on with
// its task's handle and 10.0, the task waits with code 94 while the core brings the axes up and
// goes on once it has, X in servo again.
TEST_F(RealMotionOnDriverHost, PwoWaitsWithCode94WhileTheCoreSwitchesTheDrivesOn) {
  ASSERT_NO_FATAL_FAILURE(StartMachineWithServoOn());
  ASSERT_NO_FATAL_FAILURE(StartRealLanguageWithSignals());
  server_host_testing::HostedServo& servo = *servo_;
  WriteProgram("OFF.PP", "-EMC/-1,Stop\r\n-END\r\n");
  ASSERT_NE(StartTask("OFF.PP"), nullptr);
  for (int n = 0; n < 20 && ProcessStepList->list.count != 0; ++n) Pass();
  // The core takes the axes out of the servo level over a few cycles.
  bool out = false;
  for (int n = 0; n < 2000 && !out; ++n) {
    host_.Clock().Advance(periodUnits_);
    out = !servo.Read("X").servoOn;
  }
  ASSERT_TRUE(out) << "the emergency left X in servo";
  for (int n = 0; n < 100; ++n) host_.Clock().Advance(periodUnits_);
  WriteProgram("ON.PP", "-PWO/-1,Via\r\n-SWA/1\r\n-END\r\n");
  CommandRecord* on = StartTask("ON.PP");
  ASSERT_NE(on, nullptr);
  const int16_t handle = on->handle;
  ASSERT_TRUE(PassUntilOn(MotionWaitList, on)) << "PWO did not wait";
  EXPECT_EQ(on->commandCode, static_cast<int32_t>(PseudoCommandCode::ServoOn));
  const std::vector<SentCommand> requests = link_.CommandsWithCode(-2);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().id, handle);
  bool left = false;
  for (int n = 0; n < 2000 && !left; ++n) {
    host_.Clock().Advance(periodUnits_);
    left = !OnList(MotionWaitList, on);
  }
  ASSERT_TRUE(left) << "the servo on never ended";
  for (int n = 0; n < 20 && ProcessStepList->list.count != 0; ++n) Pass();
  EXPECT_EQ(Stopwatches[0].state, 1) << "the line after PWO did not run";
  EXPECT_TRUE(servo.Read("X").servoOn);
}

// SPD S1,1000: the task waits with kind 14 while the core ramps S1; RSV then reads 1000.
TEST_F(RealMotionOnDriverHost, ASpindleRunsUpAndItsSpeedReadsBack) {
  ASSERT_NO_FATAL_FAILURE(StartMachineWithServoOn());
  ASSERT_NO_FATAL_FAILURE(StartRealLanguageWithSignals());
  const std::vector<std::string> logBefore = server_host_testing::EventLogRecords();
  GlobalVariables[11] = -1.0;
  WriteProgram("SPIN.PP", "-SPD/S1,1000\r\n-RSV/G11,S1\r\n-END\r\n");
  CommandRecord* task = StartTask("SPIN.PP");
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(PassUntilOn(MotionWaitList, task)) << "the SPD did not wait";
  EXPECT_EQ(task->commandCode, static_cast<int32_t>(MotionCode::Spd));
  const std::vector<SentCommand> speeds = link_.CommandsWithCode(24);
  ASSERT_EQ(speeds.size(), 1u);
  EXPECT_EQ(speeds[0].status, 0) << "the core refused the speed";
  int cycles = 0;
  while (cycles < 20000 && OnList(MotionWaitList, task)) {
    host_.Clock().Advance(periodUnits_);
    ++cycles;
    // The motion-signal thread completes the wait on its own thread.
    (void)Within(1, [task] { return !OnList(MotionWaitList, task); });
  }
  ASSERT_FALSE(OnList(MotionWaitList, task)) << "the ramp never ended";
  for (int n = 0; n < 20 && ProcessStepList->list.count != 0; ++n) Pass();
  EXPECT_NEAR(GlobalVariables[11], 1000.0, 1e-3);  // within the core's resolution
  EXPECT_EQ(server_host_testing::EventLogRecords(), logBefore);
}

// SBO 0,n,b with n OUT_COOL's point number: code 18 sets the output in the driver to b, and
// ReadIO reads b back.
TEST_F(RealMotionOnDriverHost, TheDriverOutputRequestSetsThePoint) {
  ASSERT_NO_FATAL_FAILURE(StartMachineWithServoOn());
  ASSERT_NO_FATAL_FAILURE(StartRealLanguageWithSignals());
  const int slot = FindIoPointSlot(ElementKind::DigitalOutput, "OUT_COOL");
  ASSERT_GE(slot, 0);
  const int number = DigitalOutputTable[slot]->number;
  for (int level : {0, 1}) {
    SCOPED_TRACE(level);
    const std::string name = "OUT" + std::to_string(level) + ".PP";
    WriteProgram(name,
                 "-SBO/0," + std::to_string(number) + "," + std::to_string(level) + "\r\n-END\r\n");
    CommandRecord* task = StartTask(name);
    ASSERT_NE(task, nullptr);
    for (int n = 0; n < 20 && ProcessStepList->list.count != 0; ++n) {
      host_.Clock().Advance(periodUnits_);
      Pass();
    }
    EXPECT_EQ(ProcessStepList->list.count, 0);
    const std::vector<SentCommand> sent = link_.CommandsWithCode(18);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().length, 15);
    EXPECT_EQ(sent.back().status, 0) << "the core refused the output";
    for (int n = 0; n < 5; ++n) host_.Clock().Advance(periodUnits_);
    double value = -1.0;
    int error = 0;
    EXPECT_EQ(ReadIoMethod(1, "OUT_COOL", 0, 2, 1, &value, &error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(value, level);
  }
}

// RTC 3: G1,1 reads the timer device's value for selector 1 through the driver's read
// request; selector 7, which the device does not count, reads 0.
TEST_F(RealMotionOnDriverHost, RtcReadsTheTimerDevicesValue) {
  ASSERT_NO_FATAL_FAILURE(StartMachineWithServoOn());
  ASSERT_NO_FATAL_FAILURE(StartRealLanguageWithSignals());
  ASSERT_TRUE(server_host_testing::HostedDriver::SetTimerPulseTotal(1, 4000000123u));
  GlobalVariables[1] = GlobalVariables[2] = -1.0;
  WriteProgram("RTC.PP", "-RTC/3: G1,1\r\n-RTC/3: G2,7\r\n-END\r\n");
  ASSERT_NE(StartTask("RTC.PP"), nullptr);
  for (int n = 0; n < 20 && ProcessStepList->list.count != 0; ++n) Pass();
  EXPECT_EQ(ProcessStepList->list.count, 0);
  EXPECT_EQ(GlobalVariables[1], 4000000123.0) << "read as unsigned";
  EXPECT_EQ(GlobalVariables[2], 0.0);
}

// WFB 10 on the mailbox's local block (index -11, sub-index 2): the request reaches the
// timer device, whose write block takes the two bytes, and, with an EtherCAT mode set, the
// task waits on the I/O wait list with the request as the I/O wait thread reads it. The
// thread's write-back finds no master here, so the task waits on.
TEST_F(RealMotionOnDriverHost, AFieldBusWriteReachesTheTimerDevicesMailboxAndWaitsForIoWait) {
  ASSERT_NO_FATAL_FAILURE(StartMachineWithServoOn());
  ASSERT_NO_FATAL_FAILURE(StartRealLanguageWithSignals());
  const int16_t savedEtherCat = Settings().EtherCAT;
  Settings().EtherCAT = 1;  // after the start-up, which reads sistema.txt's 0
  struct Restore {
    int16_t value;
    ~Restore() { Settings().EtherCAT = value; }
  } restore{savedEtherCat};
  WriteProgram("WFB.PP", "-WFB/10:1,-11,2,2,0x1234\r\n-END\r\n");
  WorkerEvent(WorkerId::IoWait).Reset();
  CommandRecord* task = StartTask("WFB.PP");
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(PassUntilOn(IoWaitList, task)) << "not queued for the I/O wait thread";
  EXPECT_TRUE(WorkerEvent(WorkerId::IoWait).IsSet()) << "the I/O wait thread not woken";
  std::vector<uint8_t> block;
  ASSERT_TRUE(server_host_testing::HostedDriver::ReadMailboxWriteBlock(&block));
  ASSERT_EQ(block.size(), 16u);
  EXPECT_EQ(block[2], 0x34) << "the mailbox did not get the write";
  EXPECT_EQ(block[3], 0x12);
  win32::Guard guard(ExecutiveLock());
  ASSERT_NE(task->requestArgument, nullptr);
  const auto& wait = *reinterpret_cast<const IoWaitRecord*>(task->requestArgument->data);
  EXPECT_EQ(wait.code, WaitCode("WFB "));
  EXPECT_EQ(wait.endTick, 10u) << "the bus kind";
  EXPECT_EQ(wait.startTick, 1u) << "the node";
  EXPECT_EQ(wait.lowLimit, -11);
  EXPECT_EQ(wait.highLimit, 2);
  EXPECT_EQ(wait.eventOption, 2) << "data bytes";
  EXPECT_EQ(wait.points[0], 0x34);
  RunIoWaitCommand(task);
  EXPECT_EQ(task->owner, IoWaitList);
  (void)CommandPool.MoveCommand(IoWaitList, ProcessStepList, task);  // ended by the fixture
}

// The channel's node holding X and Y (and, for the M codes, the CNC head's spindle and
// coolant point), on the process-step list; a cleared block in execution. The test plays
// the block steps.
class CncExecutorsOnDriverHost : public QueuedBlocksOnDriverHost {
 protected:
  void StartNodeOnXAndY() {
    ASSERT_NO_FATAL_FAILURE(StartChannelOnRunningMachine());
    y0_ = servo_->Read("Y");
    ASSERT_GT(y0_.countsPerUnit, 0);
    const int x = FindAxisIndex("X");
    const int y = FindAxisIndex("Y");
    ASSERT_GE(x, 0);
    ASSERT_GE(y, 0);
    win32::Guard guard(ExecutiveLock());
    ChannelHeadRecord* node = node_->cncHeadLink;
    node->slots[0] = {1, 1, static_cast<int16_t>(x)};
    node->slots[1] = {1, 1, static_cast<int16_t>(y)};
    CommandPool.MoveCommand(node_->owner, ProcessStepList, node_);
    {
      win32::Guard allocator(AllocatorLock());
      channel_->cncChannel->currentBlock =
          static_cast<IsoBlockBuffer*>(AllocateBlock(sizeof(IsoBlockBuffer)));
    }
    ClearIsoBlock(Block());
    HeadArea& head = *GetHeadArea(0);
    head.axisIndexMap[1] = 2;
    head.feed = 3000.0;
  }
  IsoBlock& Block() { return channel_->cncChannel->currentBlock->cnc; }

  // One step of a block under the lock; while the node runs the channel waits on it, and
  // the clock moves until it is back (sample sees each cycle).
  int16_t Step(const std::function<int16_t()>& call,
               const std::function<void()>& sample = nullptr) {
    int16_t result = -1;
    {
      win32::Guard guard(ExecutiveLock());
      Block().motionRingMark = 0;
      result = call();
    }
    for (int n = 0; n < 40000 && !OnList(CncChannelList, channel_); ++n) {
      host_.Clock().Advance(periodUnits_);
      if (sample) sample();
      (void)Within(1, [&] { return OnList(CncChannelList, channel_); });
    }
    EXPECT_TRUE(OnList(CncChannelList, channel_)) << "the channel never came back from its node";
    return result;
  }
  int16_t Element(MotionKind kind, double fromX, double fromY, double x, double y, double cx = 0.0,
                  double cy = 0.0, const std::function<void()>& sample = nullptr) {
    MotionElement e{};
    e.kind = static_cast<int16_t>(kind);
    e.axisProgrammed[0] = e.axisProgrammed[1] = 1;
    e.start[0] = fromX;
    e.start[1] = fromY;
    e.end[0] = x;
    e.end[1] = y;
    e.centre[0] = cx;
    e.centre[1] = cy;
    return Step([&] { return ExecuteMotionBlockCnc(&e, channel_); }, sample);
  }
  // X and Y in mm from where they stood at the start.
  double X() { return (servo_->Read("X").setPoint - x0_.setPoint) / x0_.countsPerUnit; }
  double Y() { return (servo_->Read("Y").setPoint - y0_.setPoint) / y0_.countsPerUnit; }
  // The move requests the core answered, in order; the motion-signal thread polls a running
  // request with its own record, so a repeat of the code counts once (each element here
  // differs in code from the one before).
  std::vector<SentCommand> Moves() const {
    std::vector<SentCommand> moves;
    for (const SentCommand& c : link_.Commands()) {
      if (c.code < 5 || c.code > 8) continue;
      if (!moves.empty() && moves.back().code == c.code) continue;
      moves.push_back(c);
    }
    return moves;
  }

  HostedAxisReading y0_{};
};

// A line to (10, 5), then a clockwise half circle about (15, 5) to (20, 5), each as the motion
// executor sends it (codes 6 and 7 on the node's handle, the node on the motion-wait list, the
// channel on its node); the motion-signal thread completes the node at the block's end.
TEST_F(CncExecutorsOnDriverHost, ALineAndAnArcEndOnTheirTargetsAndTheArcKeepsToItsCircle) {
  ASSERT_NO_FATAL_FAILURE(StartNodeOnXAndY());
  EXPECT_EQ(Element(MotionKind::Line, 0, 0, 10, 5), 0);
  ASSERT_TRUE(CyclesUntilXRests().has_value());
  EXPECT_NEAR(X(), 10.0, 1.0 / x0_.countsPerUnit);
  EXPECT_NEAR(Y(), 5.0, 1.0 / y0_.countsPerUnit);
  double worst = 0.0;  // the largest distance of a set-point from the circle
  EXPECT_EQ(Element(MotionKind::Clockwise, 10, 5, 20, 5, 15, 5,
                    [&] { worst = std::max(worst, std::fabs(std::hypot(X() - 15, Y() - 5) - 5)); }),
            0);
  ASSERT_TRUE(CyclesUntilXRests().has_value());
  EXPECT_NEAR(X(), 20.0, 1.0 / x0_.countsPerUnit);
  EXPECT_NEAR(Y(), 5.0, 1.0 / y0_.countsPerUnit);
  EXPECT_LE(worst, 0.05) << "the arc left its circle";
  std::vector<int16_t> codes;
  for (const SentCommand& c : Moves()) {
    codes.push_back(c.code);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.id, handle_);
  }
  EXPECT_EQ(codes, (std::vector<int16_t>{6, 7}));
}

// A staircase of 200 lines of 1 mm at feed, turning 90 degrees at every corner, in the path
// mode the executor starts (the handle's options, so the core queues the moves): the run-ahead
// parks the channel while the core's window is full, every move is taken (no 57, no 5) and
// X and Y end at (100, 100).
TEST_F(CncExecutorsOnDriverHost, AStaircaseAtFeedRunsToItsEndWithoutARefusal) {
  ASSERT_NO_FATAL_FAILURE(StartNodeOnXAndY());
  GetHeadArea(0)->modalFeedMotion = 1;
  GetHeadArea(0)->interpolatedMotion = 1;
  double x = 0.0;
  double y = 0.0;
  int parked = 0;
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    const double fromX = x;
    const double fromY = y;
    (i % 2 == 0 ? x : y) += 1.0;
    bool waited = false;
    ASSERT_EQ(Element(MotionKind::Line, fromX, fromY, x, y, 0, 0, [&] { waited = true; }), 0);
    if (waited) ++parked;
  }
  EXPECT_GT(parked, 0) << "the run-ahead never waited";
  ASSERT_TRUE(CyclesUntilXRests(200000).has_value());
  EXPECT_NEAR(X(), 100.0, 1.0 / x0_.countsPerUnit);
  EXPECT_NEAR(Y(), 100.0, 1.0 / y0_.countsPerUnit);
  int moves = 0;
  for (const SentCommand& c : link_.CommandsWithCode(kMoveCode)) {
    ++moves;
    EXPECT_EQ(c.status, 0) << "a refused move";
    EXPECT_EQ(c.pending, 0) << "the path mode queues each move in the core";
  }
  EXPECT_GE(moves, 200);
}

// The M and G executors with the CNC head's spindle S1 and first coolant point OUT_COOL:
// M3 S1000 runs S1 up to 1000, M8 sets OUT_COOL, G1 X10 moves X to 10 through the motion
// executor, M9 clears the coolant, M5 brings S1 to 0 and M30 ends with 9999; nothing is
// logged.
TEST_F(CncExecutorsOnDriverHost, SpindleCoolantAndMotionCodesActThroughTheRealCore) {
  ASSERT_NO_FATAL_FAILURE(StartNodeOnXAndY());
  const std::vector<std::string> logBefore = server_host_testing::EventLogRecords();
  ASSERT_GE(CncHeadCount, 1);
  const HeadSettings& settings = *CncHeadTable[0];
  const int coolant = FindIoPointSlot(ElementKind::DigitalOutput, "OUT_COOL");
  ASSERT_GE(coolant, 0);
  ASSERT_EQ(settings.primaryCoolant.slot, coolant) << "the head's first coolant point";
  const int16_t coolantPoint = DigitalOutputTable[coolant]->number;
  const int spindle = FindSpindleIndex("S1");
  ASSERT_GE(spindle, 0);
  {
    win32::Guard guard(ExecutiveLock());
    ChannelHeadRecord* node = node_->cncHeadLink;
    node->headNumber = settings.headNumber;
    node->spindleBound = 1;
    node->spindleIndex = static_cast<int16_t>(spindle);
    GetHeadArea(0)->feed = 1000.0;
  }
  const auto s1 = [&] {
    AxisParameterRequest read;
    read.header.code = 25;
    read.header.id = handle_;
    read.header.length = sizeof read;
    read.parameter = 2;
    std::memcpy(read.entries[0].name, "S1", 2);
    SendDriverCommand(&read.header);
    EXPECT_EQ(read.header.status, 0);
    return read.entries[0].value;
  };
  const auto coolantOut = [&] {
    for (int n = 0; n < 5; ++n) host_.Clock().Advance(periodUnits_);
    uint8_t value = 0xEE;
    EXPECT_EQ(ReadOutputBit(coolantPoint, &value, coolant), 0);
    return value;
  };
  const auto m = [&](bool groupA, int32_t code) {
    ClearIsoBlock(Block());
    IsoAddressWords& w = Block().words;
    (groupA ? w.mA1Flag : w.mB1Flag) = 1;
    (groupA ? w.mA1 : w.mB1) = code;
    if (code == 3) {
      w.sFlag = 1;
      w.sValue = 1000;
    }
    return Step(
        [&] { return groupA ? ExecuteMCodesACnc(channel_, 1) : ExecuteMCodesBCnc(channel_, 1); });
  };

  EXPECT_EQ(m(true, 3), 0);
  EXPECT_NEAR(s1(), 1000.0, 1e-3);
  EXPECT_EQ(m(true, 8), 0);
  EXPECT_EQ(coolantOut(), 1);

  ClearIsoBlock(Block());
  Block().words.motionFlag = 1;
  Block().words.motionCode = 1;
  Block().axisFlag[0] = 1;
  Block().prepared.target[0] = 10.0;
  EXPECT_EQ(Step([&] { return ExecuteGCodesCnc(channel_); }), 0);
  ASSERT_TRUE(CyclesUntilXRests().has_value());
  EXPECT_NEAR(X(), 10.0, 1.0 / x0_.countsPerUnit);

  EXPECT_EQ(m(false, 9), 0);
  EXPECT_EQ(coolantOut(), 0);
  EXPECT_EQ(m(false, 5), 0);
  EXPECT_NEAR(s1(), 0.0, 1e-3);
  EXPECT_EQ(m(false, 30), kProgramEnd);
  for (const SentCommand& c : link_.CommandsWithCode(24)) EXPECT_EQ(c.status, 0);
  EXPECT_EQ(server_host_testing::EventLogRecords(), logBefore);
}

// An output word after a feed block acts in the motion's order: reading its line writes
// nothing while X runs to 10; its block waits for the move's end through the real core (the
// channel on its node), and OUT_COOL switches when the block step comes back, X standing at 10.
TEST_F(CncExecutorsOnDriverHost, AnOutputWordAfterAFeedBlockSwitchesOnceTheMoveHasEnded) {
  ASSERT_NO_FATAL_FAILURE(StartNodeOnXAndY());
  const int coolant = FindIoPointSlot(ElementKind::DigitalOutput, "OUT_COOL");
  ASSERT_GE(coolant, 0);
  const int16_t point = DigitalOutputTable[coolant]->number;
  const auto coolantOut = [&] {
    uint8_t value = 0xEE;
    EXPECT_EQ(ReadOutputBit(point, &value, coolant), 0);
    return value;
  };
  ASSERT_EQ(WriteOutputBit(point, 0, coolant), 0);
  {
    win32::Guard guard(ExecutiveLock());
    GetHeadArea(0)->feed = 1000.0;
    ClearIsoBlock(Block());
    Block().hasWords = 1;
    Block().words.motionFlag = 1;
    Block().words.motionCode = 1;
    Block().axisFlag[0] = 1;
    Block().prepared.target[0] = 10.0;
  }
  EXPECT_EQ(Step([&] { return ExecuteGCodesCnc(channel_); }), 0);
  ASSERT_LT(X(), 5.0) << "the move runs on in the core";

  char line[kIsoLineChars] = "OUTPUT(OUT_COOL)=1";
  {
    win32::Guard guard(ExecutiveLock());
    ClearIsoBlock(Block());
    ASSERT_EQ(ParseIsoLineCncMode1(line, Block(), kParseExecute, 0), 1) << IsoParseErrorWord;
  }
  EXPECT_EQ(coolantOut(), 0) << "reading the line wrote the point";
  double xWhenOn = -1.0;
  const auto watch = [&] {
    if (xWhenOn < 0.0 && coolantOut() == 1) xWhenOn = X();
  };
  channel_->blockStep = 0;
  EXPECT_EQ(Step([&] { return ExecuteCncBlock(channel_); }, watch), 0);
  EXPECT_LT(xWhenOn, 0.0) << "switched at X " << xWhenOn << ", while the channel waited";
  // The block thread brings the waiting block back to its step.
  EXPECT_GT(Block().execution.phase, 0);
  channel_->blockStep = 0;
  EXPECT_EQ(Step([&] { return ExecuteCncBlock(channel_); }), 0);
  EXPECT_EQ(coolantOut(), 1);
  EXPECT_NEAR(X(), 10.0, 1.0 / x0_.countsPerUnit);
  ASSERT_EQ(WriteOutputBit(point, 0, coolant), 0);
}

// A lathe channel on the sample machine's lathe head, built by the test: one node holding XT
// (the second plane axis) and ZT (the first) and the head's spindle S2, on the process-step
// list with a handle of its own; the channel's block in execution a cleared lathe block. The
// test plays the lathe executors' steps.
class LatheExecutorsOnDriverHost : public HeadChannelOnDriverHost {
 protected:
  static constexpr int kX = 0, kZ = 2;  // the element's slots of XT and ZT

  LatheExecutorsOnDriverHost() {
    std::strcpy(program_.name, "C:\\TORNIO\\HOST.PRG");
    context_.program = &program_;
  }
  ~LatheExecutorsOnDriverHost() override {
    StopMotionSignalThread();
    if (channel_ != nullptr) {
      win32::Guard guard(ExecutiveLock());
      if (CommandRecord* spindle = channel_->spindleFollowing) {
        spindle->spindleFollowing = nullptr;
        channel_->spindleFollowing = nullptr;
        FinishCommand(spindle);
      }
      FlushMotionRingTornio(node_);
      {
        win32::Guard allocator(AllocatorLock());
        ReleaseIsoChannelRecord(channel_->latheChannel);
      }
      channel_->latheChannel = nullptr;
      channel_->programContext = nullptr;
      node_->latheHeadLink = nullptr;
      RecycleCommand(CommandPool, node_->owner, node_);
      RecycleCommand(CommandPool, channel_->owner, channel_);
    }
    if (head_ >= 0) ClearCncMotionWords(head_);
    if (handle_ != 0) FreeHandle(handle_);
  }

  void StartLatheChannel() {
    ASSERT_NO_FATAL_FAILURE(StartOnPlane("XT", "ZT"));
    ASSERT_GE(LatheHeadCount, 1);
    head_ = LatheHeadTable[0]->headNumber;
    HeadArea* a = GetHeadArea(head_);
    ASSERT_NE(a, nullptr);
    const int xt = FindAxisIndex("XT");
    const int zt = FindAxisIndex("ZT");
    const int s2 = FindSpindleIndex("S2");
    ASSERT_GE(xt, 0);
    ASSERT_GE(zt, 0);
    ASSERT_GE(s2, 0);
    Settings().GraficaCNC = 1;
    constexpr int16_t kLatheSlotMap[kHeadAreaAxes] = {3, 1, 2, 4, 5, 6, 7, 8, 9};
    std::memcpy(a->axisIndexMap, kLatheSlotMap, sizeof a->axisIndexMap);
    a->feed = 500.0;
    a->rapidFeed = 3000.0;
    a->modalFeedMotion = 1;
    a->interpolatedMotion = 1;
    a->latheFactor = 1.0;
    ClearCncMotionWords(head_);
    handle_ = AllocHandle(HandleKind::IsoProgram);
    ASSERT_GT(handle_, 0);
    win32::Guard guard(ExecutiveLock());
    channel_ = CommandPool.NewCommand(LatheChannelList);
    channel_->ownerKind = kOwnerLatheHead;
    channel_->programContext = &context_;
    IsoChannelRecord* record = nullptr;
    {
      win32::Guard allocator(AllocatorLock());
      record = AllocIsoChannelRecord();
      record->currentBlock = static_cast<IsoBlockBuffer*>(AllocateBlock(sizeof(IsoBlockBuffer)));
    }
    std::memset(record->currentBlock, 0, sizeof(IsoBlockBuffer));
    record->headNumber = head_;
    channel_->latheChannel = record;
    node_ = CommandPool.NewCommand(ProcessStepList);
    node_->ownerKind = kOwnerLatheHead;
    node_->handle = handle_;
    ChannelHeadRecord* node = AddChannelHead(record, channel_, node_, 1);
    node->slots[kX] = {1, 1, static_cast<int16_t>(xt)};
    node->slots[kZ] = {1, 1, static_cast<int16_t>(zt)};
    node->spindleBound = 1;
    node->spindleIndex = static_cast<int16_t>(s2);
    node_->latheHeadLink = node;
  }
  HeadArea& Area() { return *GetHeadArea(head_); }
  IsoBlockTornio& Block() { return channel_->latheChannel->currentBlock->lathe; }

  // XT and ZT in mm from where they stood at the start: set-points, or actual positions.
  double XT(bool actual = false) const { return Mm(0, actual); }
  double ZT(bool actual = false) const { return Mm(1, actual); }

  // One step under the lock; while the channel waits on its node the clock moves until it
  // is back (sample sees each cycle). A -999 runs the step again once the channel is back.
  int16_t Step(const std::function<int16_t()>& call,
               const std::function<void()>& sample = nullptr) {
    int16_t result = kStepWait;
    for (int calls = 0; calls < 50 && result == kStepWait; ++calls) {
      {
        win32::Guard guard(ExecutiveLock());
        result = call();
      }
      for (int n = 0; n < 40000 && !OnList(LatheChannelList, channel_); ++n) {
        host_.Clock().Advance(periodUnits_);
        if (sample) sample();
        (void)Within(1, [&] { return OnList(LatheChannelList, channel_); });
      }
      EXPECT_TRUE(OnList(LatheChannelList, channel_)) << "the channel never came back";
    }
    return result;
  }
  // The element of block line from (fromX, fromZ) to (x, z), XT a radius; an arc's centre
  // on the plane (ZT first, XT second).
  int16_t Element(int line, MotionKind kind, double fromX, double fromZ, double x, double z,
                  double cz = 0.0, double cx = 0.0, const std::function<void()>& sample = nullptr) {
    MotionElement e{};
    e.kind = static_cast<int16_t>(kind);
    e.axisProgrammed[kX] = e.axisProgrammed[kZ] = 1;
    e.start[kX] = fromX;
    e.start[kZ] = fromZ;
    e.end[kX] = x;
    e.end[kZ] = z;
    e.centre[0] = cz;
    e.centre[1] = cx;
    return Step(
        [&] {
          std::memset(&Block(), 0, sizeof(IsoBlockTornio));
          Block().lineNumber = line;
          Area().feedCommand = kind == MotionKind::Rapid ? 0 : 1;  // as the block's G code sets it
          return ExecuteMotionBlockTornio(&e, channel_);
        },
        sample);
  }
  // The motion end as M30 asks for it: the path mode closed on the node.
  int16_t EndMotion() {
    return Step([&] { return EndLatheHeadMotion(channel_); });
  }
  // A rapid to XT 20, ZT -5, then M3 with the spindle's speed at 200.
  void AtThreadStartWithS2Turning() {
    EXPECT_EQ(Element(1, MotionKind::Rapid, 0, 0, 20, -5), kStepDone);
    ASSERT_TRUE(CyclesUntilRest());
    ExpectAt(20, -5);
    Area().speed = 200.0;
    Area().speed2 = 200.0;
    EXPECT_EQ(MWord(true, 3), kStepDone);
  }
  // A block of one M word of group A (M3) or B (M5), with S when speed is not 0.
  int16_t MWord(bool groupA, int32_t code, int32_t speed = 0) {
    return Step([&] {
      std::memset(&Block(), 0, sizeof(IsoBlockTornio));
      IsoAddressWords& w = Block().words;
      (groupA ? w.mA1Flag : w.mB1Flag) = 1;
      (groupA ? w.mA1 : w.mB1) = code;
      w.sFlag = speed != 0 ? 1 : 0;
      w.sValue = speed;
      return groupA ? ExecuteMCodesATornio(channel_, 1) : ExecuteMCodesBTornio(channel_, 1);
    });
  }
  // The thread element of a G32 at XT 20 from ZT -5 to ZT -20.
  static MotionElement ThreadToZ20() {
    MotionElement thread{};
    thread.kind = static_cast<int16_t>(MotionKind::ThreadLine);
    thread.axisProgrammed[kZ] = 1;
    thread.start[kX] = thread.end[kX] = 20.0;
    thread.start[kZ] = -5.0;
    thread.end[kZ] = -20.0;
    return thread;
  }

  ProgramRecord program_{};
  ExecutionContext context_{};
  CommandRecord* channel_ = nullptr;
  CommandRecord* node_ = nullptr;
  int16_t head_ = -1;
  int16_t handle_ = 0;
};

// A G0 to (XT 30, ZT -5), a G1 at F500 to (XT 20, ZT -20) and a clockwise G2 in Z-X about
// (ZT -25, XT 20) to (XT 20, ZT -30), the feed moves in the path mode the executor opens: each
// ends on its target within the axes' positioning windows, every sampled point of the arc
// lies within 0.05 of its radius, and by the motion end each block was announced once, in
// line order.
TEST_F(LatheExecutorsOnDriverHost, ARapidALineAndAnArcInZXEndOnTheirTargetsEachAnnouncedOnce) {
  ASSERT_NO_FATAL_FAILURE(StartLatheChannel());
  const std::vector<std::string> logBefore = server_host_testing::EventLogRecords();
  EXPECT_EQ(Element(1, MotionKind::Rapid, 0, 0, 30, -5), kStepDone);
  ASSERT_TRUE(CyclesUntilRest());
  ExpectAt(30, -5);
  EXPECT_EQ(Element(2, MotionKind::Line, 30, -5, 20, -20), kStepDone);
  ASSERT_TRUE(CyclesUntilRest());
  ExpectAt(20, -20);
  double worst = 0.0;
  int samples = 0;
  const auto onArc = [&] {
    const double z = ZT(true);
    const double x = XT(true);
    if (z > -20.0 - kWindowMm || z < -30.0 + kWindowMm) return;  // the arc's ends
    ++samples;
    worst = std::max(worst, std::fabs(std::hypot(z + 25.0, x - 20.0) - 5.0));
  };
  EXPECT_EQ(Element(3, MotionKind::Clockwise, 20, -20, 20, -30, -25, 20, onArc), kStepDone);
  ASSERT_TRUE(CyclesUntilRest(onArc));
  ExpectAt(20, -30);
  EXPECT_GT(samples, 100);
  EXPECT_LE(worst, 0.05) << "the arc left its circle";
  EXPECT_EQ(EndMotion(), kStepDone);
  EXPECT_EQ(Announced(), (std::vector<double>{0.0, 1.0, 2.0}));
  for (const SentCommand& c : link_.Commands()) {
    if (c.code >= 5 && c.code <= 8) {
      EXPECT_EQ(c.status, 0) << "a refused move, code " << c.code;
    }
  }
  EXPECT_EQ(server_host_testing::EventLogRecords(), logBefore);
}

// G96 S200 after M3 S200 with the reference at XT 30: as a G1 takes XT from 30 to 20, the
// I/O-wait pass over the spindle command (once a cycle, as the thread would) reads XT's
// measured position from the core and commands S2 ever faster, never above TURN_MAX (4000),
// ending at 30/20 of 200 within 1 %; M5 ends the command and stops S2.
TEST_F(LatheExecutorsOnDriverHost, UnderG96TheSpindleSpeedRisesAsXtGoesFrom30To20) {
  ASSERT_NO_FATAL_FAILURE(StartLatheChannel());
  const std::vector<std::string> logBefore = server_host_testing::EventLogRecords();
  constexpr double kSpeed = 200.0;
  constexpr double kTurnMax = 4000.0;  // S2's TURN_MAX in sistema.txt
  EXPECT_EQ(Element(1, MotionKind::Rapid, 0, 0, 30, -5), kStepDone);
  ASSERT_TRUE(CyclesUntilRest());
  ExpectAt(30, -5);
  Area().speed = kSpeed;
  Area().speed2 = kSpeed;
  EXPECT_EQ(MWord(true, 3, static_cast<int32_t>(kSpeed)), kStepDone);
  const size_t before = link_.CommandsWithCode(24).size();
  {
    win32::Guard guard(ExecutiveLock());
    Area().newestPreparedPosition[kX] = 30.0;
    Area().g96Word = 96;
    StartSpindleCommandTornio(channel_);
    ASSERT_NE(channel_->spindleFollowing, nullptr);
  }
  // A speed the core took pending parks the command on the motion-wait list: the pass polls
  // it there first, as the motion-signal thread does at the cycle's event, so the I/O-wait
  // pass finds it back whatever the thread's pace.
  const auto ioWaitPass = [&] {
    win32::Guard guard(ExecutiveLock());
    CommandRecord* spindle = channel_->spindleFollowing;
    if (spindle != nullptr && spindle->owner == MotionWaitList) HandleMotionSignal(spindle);
    spindle = channel_->spindleFollowing;
    if (spindle != nullptr && spindle->owner == IoWaitList) RunIoWaitCommand(spindle);
  };
  for (int n = 0; n < 5; ++n) {
    host_.Clock().Advance(periodUnits_);
    ioWaitPass();
  }
  EXPECT_EQ(link_.CommandsWithCode(24).size(), before) << "nothing sent at the reference";
  EXPECT_EQ(Element(2, MotionKind::Line, 30, -5, 20, -5, 0, 0, ioWaitPass), kStepDone);
  ASSERT_TRUE(CyclesUntilRest(ioWaitPass));
  for (int n = 0; n < 5; ++n) {
    host_.Clock().Advance(periodUnits_);
    ioWaitPass();
  }
  ExpectAt(20, -5);
  const std::vector<SentCommand> commands = link_.CommandsWithCode(24);
  std::vector<double> speeds;
  for (size_t i = before; i < commands.size(); ++i) {
    const SentCommand& c = commands[i];
    EXPECT_EQ(c.status, 0) << "the core refused a speed";
    ASSERT_GE(c.request.size(), 28u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.request.data()) + 12), "S2");
    double speed = 0.0;
    std::memcpy(&speed, c.request.data() + 20, sizeof speed);
    speeds.push_back(speed);
  }
  ASSERT_GT(speeds.size(), 10u) << "S2 was not followed as XT moved";
  for (size_t i = 0; i < speeds.size(); ++i) {
    EXPECT_LE(speeds[i], kTurnMax);
    if (i > 0) {
      EXPECT_GE(speeds[i], speeds[i - 1]) << "the speed fell as XT went in";
    }
  }
  EXPECT_NEAR(speeds.back() / kSpeed, 30.0 / 20.0, 0.01 * 30.0 / 20.0);
  EXPECT_EQ(MWord(false, 5, static_cast<int32_t>(kSpeed)), kStepDone);
  EXPECT_EQ(channel_->spindleFollowing, nullptr) << "M5 ended the spindle command";
  EXPECT_EQ(EndMotion(), kStepDone);
  EXPECT_EQ(server_host_testing::EventLogRecords(), logBefore);
}

// The sample machine's lathe turns S2 as a spindle, with no axis run for it: a G32 from
// ZT -5 to ZT -20 at XT 20 with S2 turning is refused before any phase of the thread (code
// 31) reaches the core, "Nome mandrino errato" names its block, and XT and ZT stay where
// they stood. Its phases 3-5 name the spindle axis alone, so the thread would have been
// skipped uncut, the core's table from phases 1 and 2 left behind.
TEST_F(LatheExecutorsOnDriverHost, AThreadWithoutASpindleAxisIsRefusedAndNothingMoves) {
  ASSERT_NO_FATAL_FAILURE(StartLatheChannel());
  ASSERT_NO_FATAL_FAILURE(AtThreadStartWithS2Turning());
  const std::vector<std::string> logBefore = server_host_testing::EventLogRecords();
  Area().threadLead = 1.5;
  std::strcpy(Block().text, "G32 Z-20 K1.5");
  MotionElement thread = ThreadToZ20();
  int16_t result = 0;
  {
    win32::Guard guard(ExecutiveLock());
    result = ExecuteMotionBlockTornio(&thread, channel_);
  }
  EXPECT_EQ(result, kStepError);
  EXPECT_TRUE(link_.CommandsWithCode(kThreadCycleCode).empty());
  const std::vector<std::string> log = server_host_testing::EventLogRecords();
  ASSERT_EQ(log.size(), logBefore.size() + 1);
  EXPECT_NE(log.back().find("Nome mandrino errato"), std::string::npos) << log.back();
  EXPECT_NE(log.back().find("Codice: G32 Z-20 K1.5"), std::string::npos) << log.back();
  ASSERT_TRUE(CyclesUntilRest());
  ExpectAt(20, -5);
  EXPECT_EQ(MWord(false, 5), kStepDone);
}

// The lathe's spindle S2 run as an axis, as a threading lathe has it: the copy gains a ninth,
// rotary axis CT (one revolution 360 degrees, 10 V for S2's 4000 rpm, so a degree of CT is a
// degree of the spindle), S2 drives it instead of its analog output, and the periodic-timer
// device carries a ninth drive. Before the start-up.
class LatheThreadOnDriverHost : public LatheExecutorsOnDriverHost {
 protected:
  void RunSpindleAsAxis() {
    Replace("devices.txt", "count=8", "count=9");
    Replace("sistema.txt", "NUMBER_DAC_SWITCH_PORT=\"AO_S2\"", "AXIS_SERVO_WITH_MOVE=\"CT\"");
    Replace("sistema.txt", "[S1]\r\n",
            "[CT]\r\n"
            "i=PHYSICAL_AXIS_NAME(\"CT\")\r\n"
            "b={\r\n"
            "DESCRIPTION=\"Tornio mandrino asse\"\r\n"
            "KIND_AXIS=\"ROTARY\"\r\n"
            "KIND_AXIS_1=393224\r\n"
            "REVOLUTION=360\r\n"
            "PHYSICAL_NUMBER_DAC=1\r\n"
            "KP=30\r\n"
            "MOLT_VFF=100\r\n"
            "VOLT_MAX=10\r\n"
            "VOLT_VEL=10\r\n"
            "K_DAC_1VOLT=3276.7\r\n"
            "STEP=0.001\r\n"
            "VEL_MAX=1440000\r\n"
            "ACC_MAX=100000\r\n"
            "DEC_MAX=100000\r\n"
            "SERVOERROR_STANDBY=10\r\n"
            "SERVOERROR_MOTION=50\r\n"
            "POSITION_ERROR=0.1\r\n"
            "CYCLES_POSITIONING=1\r\n"
            "NUMBER_SERVO_SWITCH_PORT=\"OUT_SERVO\"\r\n"
            "FALSETRUE_LOGIC_SERVO_SWITCH=1\r\n"
            "e=}\r\n\r\n[S1]\r\n");
  }

 private:
  void Replace(const char* name, const std::string& from, const std::string& to) {
    ASSERT_TRUE(server_host_testing::ReplaceInFile(machine_.File(name), from, to))
        << from << " in " << name;
  }
};

// G32 K1.5 from ZT -5 to ZT -20 at XT 20 with S2 (and so CT) turning at 200 rpm: the core
// takes the five phases of the thread (code 31) without a refusal, ZT moves with CT's angle
// at 1.5 mm a revolution while XT holds, and ZT ends at -20 within its window.
TEST_F(LatheThreadOnDriverHost, AThreadFollowsTheSpindleAxisAtItsLeadAndEndsOnItsTarget) {
  ASSERT_NO_FATAL_FAILURE(RunSpindleAsAxis());
  ASSERT_NO_FATAL_FAILURE(StartLatheChannel());
  const HeadSettings& row = *LatheHeadTable[0];
  ASSERT_NE(row.spindleServoAxis.assigned, 0) << "S2 names no axis";
  ASSERT_EQ(row.spindleServoAxis.slot, FindAxisIndex("CT"));
  node_->latheHeadLink->spindleAxisBound = 1;
  node_->latheHeadLink->spindleAxisIndex = row.spindleServoAxis.slot;
  ASSERT_NO_FATAL_FAILURE(AtThreadStartWithS2Turning());
  for (int n = 0; n < 1000; ++n) host_.Clock().Advance(periodUnits_);  // S2 up to speed
  const HostedAxisReading ct0 = servo_->Read("CT");
  ASSERT_GT(ct0.setPoint, 0) << "CT does not turn with S2";
  const std::vector<std::string> logBefore = server_host_testing::EventLogRecords();

  Area().threadLead = 1.5;
  MotionElement thread = ThreadToZ20();
  // Mid-thread, ZT's travel against CT's turning since the last sample.
  double lastCt = 0.0, lastZ = 0.0;
  int samples = 0;
  double worstLead = 0.0, worstX = 0.0;
  const auto sample = [&] {
    const HostedAxisReading ct = servo_->Read("CT");
    const double angle = static_cast<double>(ct.setPoint) / ct.countsPerUnit;
    const double z = ZT();
    worstX = std::max(worstX, std::fabs(XT() - 20.0));
    if (z < -6.0 && z > -19.0 && lastZ < -6.0 && angle - lastCt > 36.0) {
      ++samples;
      worstLead = std::max(worstLead, std::fabs((lastZ - z) / (angle - lastCt) * 360.0 - 1.5));
    }
    if (z > -6.0 || angle - lastCt > 36.0) {
      lastCt = angle;
      lastZ = z;
    }
  };
  EXPECT_EQ(Step(
                [&] {
                  std::memset(&Block(), 0, sizeof(IsoBlockTornio));
                  Block().lineNumber = 2;
                  std::strcpy(Block().text, "G32 Z-20 K1.5");
                  return ExecuteMotionBlockTornio(&thread, channel_);
                },
                sample),
            kStepDone);
  ASSERT_TRUE(CyclesUntilRest());
  ExpectAt(20, -20);
  EXPECT_GT(samples, 20) << "ZT did not follow CT";
  EXPECT_LE(worstLead, 0.015) << "ZT's travel a revolution strayed from the lead";
  EXPECT_LE(worstX, kWindowMm) << "XT moved during the thread";
  const std::vector<SentCommand> phases = link_.CommandsWithCode(kThreadCycleCode);
  ASSERT_FALSE(phases.empty());
  // The table's memory comes from the driver's deferred request: the first call may wait
  // with 69 until the driver has served it.
  for (const SentCommand& c : phases) {
    EXPECT_TRUE(c.status == 0 || (c.status == 69 && c.pending != 0))
        << "the core refused a phase with " << c.status;
  }
  EXPECT_EQ(server_host_testing::EventLogRecords(), logBefore);
  EXPECT_EQ(MWord(false, 5), kStepDone);
}

// The sample machine's drilling head 0 (XF, YF; its interpreter 1, the drilling dialect) runs
// a text program of the copy's C:\DRILL\ as a client's start loads it: the drilling block
// thread's passes, one whenever the channel is on its list, and the motion-signal thread
// between cycles. The drilling graphics switch, which the settings leave off, is on, so the
// blocks are announced.
class DrillProgramOnDriverHost : public HeadChannelOnDriverHost {
 protected:
  ~DrillProgramOnDriverHost() override {
    StopMotionSignalThread();
    DrillGraphicsSwitch = 0;
    if (command_ != nullptr && Running()) {
      win32::Guard guard(ExecutiveLock());
      (void)EndIsoProcessForatrice(command_, 0, kDrillEndNow);
      RecycleCommand(CommandPool, command_->owner, command_);
    }
  }

  // The copy's axis holds each move's end until it has stood within its positioning window
  // for the time (CYCLES_WAIT, seconds; the sample machine's axes end a move when their
  // set-point arrives). Before the start-up.
  void HoldMovesInWindow(const std::string& axis, double seconds) {
    ASSERT_TRUE(server_host_testing::ReplaceInFile(
        machine_.File("sistema.txt"), "e=}", "CYCLES_WAIT=" + std::to_string(seconds) + "\r\ne=}",
        "[" + axis + "]"))
        << axis;
  }
  // The program's lines, CR LF, as C:\DRILL\name.
  void WriteProgram(const char* name, const std::vector<std::string>& lines) {
    std::ofstream file(machine_.File(std::string("DRILL/") + name), std::ios::binary);
    for (const std::string& line : lines) file << line << "\r\n";
  }
  int16_t Load(const char* name, int32_t key) {
    const std::string path = std::string("C:\\DRILL\\") + name;
    DrillProgramStart start;
    start.path = path;
    start.name = name;
    start.key = key;
    start.cookie = -1;
    return LoadIsoProgramForatrice(start, &command_);
  }
  // The channel is on its thread's list, or waits on its process node.
  bool Running() const {
    return OnList(DrillChannelList, command_) || OnList(DrillChildWaitList, command_);
  }
  // Cycles while the channel runs (at most bound): a pass of the drilling thread when the
  // channel is on its list, then a cycle, and the motion-signal thread's time to hand the
  // channel back; sample sees each cycle. True once the channel has ended.
  bool CyclesUntilEnded(const std::function<void()>& sample, int bound = 40000) {
    for (int n = 0; n < bound && Running(); ++n) {
      if (OnList(DrillChannelList, command_)) (void)RunHeadBlockPass(DrillThreadKind());
      host_.Clock().Advance(periodUnits_);
      if (sample) sample();
      (void)Within(1, [&] { return OnList(DrillChannelList, command_); });
    }
    if (Running()) return false;
    command_ = nullptr;  // recycled by its end
    return true;
  }
  // The completions of the start with key, as the sinks hear them.
  int Completions(int32_t key) {
    int n = 0;
    for (const server_testing::FiredEvent& e : Fired()) {
      n += e.name == "OnCompleteCommand" && e.secondParameter == key ? 1 : 0;
    }
    return n;
  }

  CommandRecord* command_ = nullptr;
};

// G0 X50 Y20, G1 X80 F500, a clockwise G2 about (90, 30) to (100, 40), G0 X0 Y0 and M30: XF
// and YF come to each programmed point in turn within their positioning windows, every
// sampled point of the arc (its ends spared by the windows) lies within 0.05 of its radius,
// each motion block is announced once in line order, the start hears its one completion, no
// move is refused and the event log gains nothing.
TEST_F(DrillProgramOnDriverHost, ATextProgramRunsThroughItsPointsAndTheArcKeepsToItsRadius) {
  for (const char* axis : {"XF", "YF"}) ASSERT_NO_FATAL_FAILURE(HoldMovesInWindow(axis, 0.05));
  ASSERT_NO_FATAL_FAILURE(StartOnPlane("XF", "YF"));
  DrillGraphicsSwitch = 1;
  WriteProgram("ROW.F", {"G0 X50 Y20", "G1 X80 F500", "G2 X100 Y40 I90 J30", "G0 X0 Y0", "M30"});
  const std::vector<std::string> logBefore = server_host_testing::EventLogRecords();
  constexpr int32_t kKey = 7;
  ASSERT_EQ(Load("ROW.F", kKey), kLoadStarted);

  struct Point {
    double x, y;
  };
  const std::vector<Point> points = {{50, 20}, {80, 20}, {100, 40}, {0, 0}};
  constexpr Point kCentre{90, 30};
  const double radius = std::hypot(80.0 - kCentre.x, 20.0 - kCentre.y);
  size_t reached = 0;  // the programmed points reached so far, in order
  int samples = 0;
  double worst = 0.0;
  const auto sample = [&] {
    const double x = Mm(0, true);
    const double y = Mm(1, true);
    // On the arc: after its start was reached, before its end, off both ends by a window.
    if (reached == 2 && std::hypot(x - 80.0, y - 20.0) > kWindowMm &&
        std::hypot(x - 100.0, y - 40.0) > kWindowMm) {
      ++samples;
      worst = std::max(worst, std::fabs(std::hypot(x - kCentre.x, y - kCentre.y) - radius));
    }
    if (reached < points.size() && AtWithinWindow(0, points[reached].x) &&
        AtWithinWindow(1, points[reached].y)) {
      ++reached;
    }
  };
  ASSERT_TRUE(CyclesUntilEnded(sample)) << "the program did not end, " << reached << " reached";
  ASSERT_TRUE(CyclesUntilRest(sample));
  EXPECT_EQ(reached, points.size()) << "a point was passed outside its windows";
  ExpectAt(0, 0);
  EXPECT_GT(samples, 100);
  EXPECT_LE(worst, 0.05) << "the arc left its circle";
  EXPECT_EQ(Announced(), (std::vector<double>{0.0, 1.0, 2.0, 3.0}));
  EXPECT_EQ(Completions(kKey), 1);
  for (const SentCommand& c : link_.Commands()) {
    if (c.code >= 5 && c.code <= 8) {
      EXPECT_EQ(c.status, 0) << "a refused move, code " << c.code;
    }
  }
  EXPECT_EQ(server_host_testing::EventLogRecords(), logBefore);
}

}  // namespace
