// The server's start-up on a copy of the plain sample machine (its own device list), against
// the real driver in the driver host: discovery, the core creation, the declarations of axes,
// pairs, spindles and points, the kernel wait (which the core's axis start now ends), and the I/O
// layer on the core's points. Then the axes switched on by servo on (-2) as the server sends it,
// over their axis models, and X moved. Then the same start-up with no driver device at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/lock.h"
#include "platform/win32/tests/fakes/test_environment.h"
#include "server/com/system_status_methods.h"
#include "server/config/configuration_tables.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_declarations.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/fieldbus_modules.h"
#include "server/devicelink/io_points.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/global_operations.h"
#include "server/executive/motion_signal_rows.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_io_words.h"
#include "server/iso/block/iso_line_parser_cnc.h"
#include "server/iso/block/iso_line_parser_tornio.h"
#include "server/iso/block/iso_parse_error.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/drill/drill_block_reader.h"
#include "server/process/global_settings.h"
#include "server/process/tests/host/clock_pump.h"
#include "server/process/tests/host/host_machine.h"
#include "server/process/tests/host/hosted_driver.h"
#include "server/process/tests/host/hosted_servo.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

using server_host_testing::ClockPump;
using server_host_testing::HostedDriver;
using server_host_testing::SampleMachineCopy;
using server_host_testing::SentCommand;
using server_host_testing::SentDeclaration;
using server_host_testing::TappedDriverLink;

constexpr int16_t kCoreCreation = -11;
constexpr int16_t kKernelCode = static_cast<int16_t>(DeclarationCode::KernelInit);
constexpr int16_t kAxisCode = static_cast<int16_t>(DeclarationCode::PhysicalAxis);
constexpr int16_t kPairCode = static_cast<int16_t>(DeclarationCode::VirtualAxes);
constexpr int16_t kSpindleCode = static_cast<int16_t>(DeclarationCode::Spindle);

// The start-up's machine side and the shutdown's release of it, with the stand-ins of the
// device link at their defaults and every device name discovery tries noted.
class ServerStartup {
 public:
  ServerStartup() : blocksAtStart_(LiveBlockCount()) {
    ResetDriveBuses();
    RestoreDefaultDeviceLinkHooks();
    RestoreDefaultFieldbusLoaderHooks();
    ClearStandInCalls();
    ResetDriverCallFailures();
    SetDeviceOpenObserver([this](const std::string& name) {
      std::lock_guard<std::mutex> lk(mutex_);
      attempts_.push_back(name);
    });
  }
  ~ServerStartup() {
    SetDeviceOpenObserver(nullptr);
    RestoreDefaultDeviceLinkHooks();
    ClearStandInCalls();
    ResetDriverCallFailures();
    ResetDriveBuses();
    EXPECT_EQ(LiveBlockCount(), blocksAtStart_) << "the shutdown left blocks behind";
  }

  // Global set-up, then LoadFieldbusModules as the program's step 8 runs it.
  bool Run() {
    if (!LoadGlobalSettings()) return false;
    started_ = true;
    LoadFieldbusModules();
    return true;
  }
  // The shutdown's device and table steps.
  void Stop() {
    if (!started_) return;
    started_ = false;
    CloseDriverDevice();
    StopExchangeTimer();
    UnloadFieldbusModules();
    FreeConfigurationTables();
    TeardownGlobalSettings();
  }

  std::vector<std::string> Attempts() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return attempts_;
  }

 private:
  int64_t blocksAtStart_;
  bool started_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> attempts_;
};

std::vector<int> UsedSlots(IoPointDefinition* const* table, int slots) {
  std::vector<int> used;
  for (int slot = 0; slot < slots; ++slot) {
    if (table[slot] != nullptr) used.push_back(slot);
  }
  return used;
}

std::string Describe(const std::vector<win32::Notice>& notices) {
  std::string text;
  for (const win32::Notice& notice : notices)
    text += "[" + notice.caption + "] " + notice.text + "\n";
  return text;
}

// ---- on the driver host ----

class ServerOnDriverHost : public ::testing::Test {
 protected:
  ~ServerOnDriverHost() override {
    startup_.Stop();
    if (loaded_) {
      EXPECT_TRUE(host_.Unload().Clean()) << "the driver left something behind";
    }
  }

  // The start-up, with the clock moving while it waits (the kernel wait polls the core
  // until every axis has started).
  bool RunStartup() {
    ClockPump pump(host_.Clock());
    const bool ran = startup_.Run();
    EXPECT_FALSE(pump.ReachedLimit()) << "the start-up waited without end";
    return ran;
  }

  // A system code as the server sends it (GlobalRequestRecord on the global identifier),
  // sent again once per cycle while the driver says it is pending; the last answer.
  VosDrvCommandRecord SendUntilDone(GlobalRequestCode code, double value, int64_t periodUnits,
                                    int boundCycles) {
    GlobalRequestRecord request;
    request.header.code = static_cast<int16_t>(code);
    request.header.id = kGlobalHandleId;
    request.header.length = sizeof request;
    request.value = value;
    SendDriverCommand(&request.header);
    for (int n = 0; n < boundCycles && request.header.pending != 0; ++n) {
      host_.Clock().Advance(periodUnits);
      SendDriverCommand(&request.header);
    }
    return request.header;
  }

  void LoadHost() {
    const wdm::LoadReport report = host_.LoadDeviceListFile(machine_.File("devices.txt"));
    loaded_ = true;
    ASSERT_EQ(report.devicesStarted, 1u) << (report.failures.empty() ? "" : report.failures[0]);
  }

  SampleMachineCopy machine_;
  HostedDriver host_;  // its kernel clock is the server's Clock from here on
  win32::testing::ScopedRecordingNotifier notifier_;
  TappedDriverLink link_;
  ServerStartup startup_;
  bool loaded_ = false;
};

TEST_F(ServerOnDriverHost, SampleMachineStartsAgainstTheRealCore) {
  LoadHost();
  // One time for both sides: the server's waits and the driver's timers.
  ASSERT_EQ(&win32::CurrentClock(), static_cast<win32::Clock*>(&host_.Clock()));
  ASSERT_TRUE(RunStartup());

  // Discovery ends on the timer device, which stays the main handle.
  const std::vector<std::string> attempts = startup_.Attempts();
  ASSERT_FALSE(attempts.empty());
  EXPECT_NE(attempts.back().find("VelomarchTimerDevice0"), std::string::npos) << attempts.back();
  EXPECT_NE(DriverDevice().main, kNoHandle);
  EXPECT_EQ(DriverCallFailuresInRun(), 0);

  // The core is created, and every axis, pair and spindle is taken.
  const std::vector<SentCommand> creation = link_.CommandsWithCode(kCoreCreation);
  ASSERT_EQ(creation.size(), 1u);
  EXPECT_EQ(creation[0].status, 0);
  EXPECT_EQ(link_.CommandsWithCode(kAxisCode).size(), 8u);
  EXPECT_EQ(link_.CommandsWithCode(kPairCode).size(), 1u);
  EXPECT_EQ(link_.CommandsWithCode(kSpindleCode).size(), 3u);
  for (int16_t code : {kAxisCode, kPairCode, kSpindleCode}) {
    for (const SentCommand& command : link_.CommandsWithCode(code)) {
      EXPECT_EQ(command.status, 0) << "code " << code << " (length " << command.length << ")";
      EXPECT_EQ(command.pending, 0) << "code " << code;
    }
  }

  // The kernel wait: polled while the axes start, then ended with status 0; no message.
  const std::vector<SentCommand> kernel = link_.CommandsWithCode(kKernelCode);
  ASSERT_FALSE(kernel.empty());
  for (size_t i = 0; i < kernel.size(); ++i) {
    EXPECT_EQ(kernel[i].id, kKernelInitIdentifier);
    EXPECT_EQ(kernel[i].status, 0) << "pass " << i;
    EXPECT_EQ(kernel[i].pending, i + 1 < kernel.size() ? 1 : 0) << "pass " << i;
  }
  EXPECT_TRUE(notifier_->Notices().empty()) << Describe(notifier_->Notices());
  EXPECT_TRUE(server_host_testing::EventLogRecords().empty());

  // Every point is declared and taken: 8 inputs, 4 outputs and the CNC head's control words
  // (16 + 8), 1 analog input, 3 analog outputs.
  const std::vector<SentDeclaration> declarations = link_.Declarations();
  EXPECT_EQ(declarations.size(), 40u);
  for (const SentDeclaration& d : declarations) {
    EXPECT_EQ(d.status, 0) << "class " << d.pointClass << " point " << d.point << " direction "
                           << d.direction;
  }

  // Each output written and read back, each input read (and forced), through the I/O layer.
  for (int slot : UsedSlots(DigitalOutputTable, kDigitalPointSlots)) {
    const int16_t point = DigitalOutputTable[slot]->number;
    for (uint8_t value : {uint8_t{1}, uint8_t{0}}) {
      EXPECT_EQ(WriteOutputBit(point, value, slot), 0) << "output " << point;
      uint8_t back = 0xEE;
      EXPECT_EQ(ReadOutputBit(point, &back, slot), 0) << "output " << point;
      EXPECT_EQ(back, value) << "output " << point;
    }
  }
  for (int slot : UsedSlots(DigitalInputTable, kDigitalPointSlots)) {
    const int16_t point = DigitalInputTable[slot]->number;
    uint8_t value = 0xEE;
    EXPECT_EQ(ReadInputBit(point, &value, slot), 0) << "input " << point;
    EXPECT_LE(value, 1) << "input " << point;
    for (uint8_t forced : {uint8_t{1}, uint8_t{0}}) {
      EXPECT_EQ(WriteInputBit(point, forced, slot), 0) << "input " << point;
      value = 0xEE;
      EXPECT_EQ(ReadInputBit(point, &value, slot), 0) << "input " << point;
      EXPECT_EQ(value, forced) << "input " << point;
    }
  }
  // All inputs in one batch, forced to a pattern: the answers come back in batch order.
  const std::vector<int> inputs = UsedSlots(DigitalInputTable, kDigitalPointSlots);
  ASSERT_LE(inputs.size(), static_cast<size_t>(kPlcBatchMaxEntries));
  VosDrvPlcRecord batch;
  batch.count = static_cast<int16_t>(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const int16_t point = DigitalInputTable[inputs[i]]->number;
    ASSERT_EQ(WriteInputBit(point, static_cast<uint8_t>(i % 3 == 0), inputs[i]), 0);
    batch.entries[i].point = point;
    batch.entries[i].value = 0x55;
  }
  EXPECT_EQ(ReadInputBits(&batch, inputs.data()), 0);
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(batch.entries[i].value, i % 3 == 0 ? 1 : 0) << "batch entry " << i;
  }

  for (int slot : UsedSlots(AnalogOutputTable, kAnalogPointSlots)) {
    const int16_t point = AnalogOutputTable[slot]->number;
    const uint16_t written = static_cast<uint16_t>(1000 + 111 * slot);
    EXPECT_EQ(WriteAnalogOutput(point, written, slot), 0) << "analog output " << point;
    VosDrvPlcRecord one;
    one.count = 1;
    one.entries[0].point = point;
    const int slots[] = {slot};
    EXPECT_EQ(ReadAnalogOutputs(&one, slots), 0) << "analog output " << point;
    EXPECT_EQ(static_cast<uint16_t>(one.entries[0].value), written) << "analog output " << point;
  }
  for (int slot : UsedSlots(AnalogInputTable, kAnalogPointSlots)) {
    const int16_t point = AnalogInputTable[slot]->number;
    uint16_t value = 0xEEEE;
    EXPECT_EQ(ReadAnalogInput(point, &value, slot), 0) << "analog input " << point;
  }
  EXPECT_EQ(DriverCallFailuresInRun(), 0);
}

// A CNC line of head 0 switches the sample machine's coolant on through the real core when its
// block runs, and a second line reads the output back into a global variable.
TEST_F(ServerOnDriverHost, AnIsoLineSetsTheCoolantOutputAndReadsItBack) {
  LoadHost();
  ASSERT_TRUE(RunStartup());
  const int slot = FindIoPointSlot(ElementKind::DigitalOutput, "OUT_COOL");
  ASSERT_GE(slot, 0);
  const int16_t point = DigitalOutputTable[slot]->number;
  // Off, then on: each state written by a line, read back by the I/O layer and by a line.
  for (int value : {0, 1}) {
    SCOPED_TRACE(value);
    GlobalVariables[5] = -1.0;
    IsoBlock block{};
    char output[kIsoLineChars] = {};
    std::snprintf(output, sizeof output, "OUTPUT(OUT_COOL)=%d", value);
    char input[kIsoLineChars] = "L5=INPUT(OUT_COOL)";
    {
      win32::Guard guard(ExecutiveLock());
      ASSERT_EQ(ParseIsoLineCncMode1(output, block, 0, 0), 1) << IsoParseErrorWord;
      ASSERT_EQ(WriteIsoOutputWords(block.words.outputs), 0);
    }
    uint8_t back = 0xEE;
    EXPECT_EQ(ReadOutputBit(point, &back, slot), 0);
    EXPECT_EQ(back, value);
    {
      win32::Guard guard(ExecutiveLock());
      ClearIsoBlock(block);
      ASSERT_EQ(ParseIsoLineCncMode1(input, block, 0, 0), 1) << IsoParseErrorWord;
    }
    EXPECT_EQ(GlobalVariables[5], value);
  }
  EXPECT_EQ(DriverCallFailuresInRun(), 0);
}

// A drilling program stored in mixed case under the copy's CNC folder, named in upper case,
// read by the drilling block reader on a channel of drilling head 0: its blocks arrive in line
// order, and the OUTPUT lines' blocks set the coolant output through the real core.
TEST_F(ServerOnDriverHost, ADrillingProgramSwitchesTheCoolantOnAsItsBlocksRun) {
  LoadHost();
  ASSERT_TRUE(RunStartup());
  std::filesystem::create_directories(machine_.File("CNC"));  // the sample machine's own
  {
    std::FILE* file = std::fopen(machine_.File("CNC/Drill1.prg").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("N10 X5 Y5\r\nOUTPUT(OUT_COOL)=0\r\nN20 X6\r\nOUTPUT(OUT_COOL)=1\r\nM30\r\n", file);
    std::fclose(file);
  }
  const int slot = FindIoPointSlot(ElementKind::DigitalOutput, "OUT_COOL");
  ASSERT_GE(slot, 0);
  const int16_t point = DigitalOutputTable[slot]->number;
  HeadArea& area = *GetHeadArea(0);
  const int16_t mode = area.InterpreterMode;
  area.InterpreterMode = 1;
  std::vector<std::string> texts;
  std::vector<int> coolant;  // the output after each block
  IsoChannelRecord* channel = AllocIsoChannelRecord();
  channel->headNumber = 0;
  CommandRecord* command = nullptr;
  {
    win32::Guard guard(ExecutiveLock());
    command = CommandPool.NewCommand(DrillChannelList);
    ASSERT_NE(command, nullptr);
    command->ownerKind = kOwnerDrillHead;
    command->drillChannel = channel;
    command->programContext = OpenIsoProgramForatrice(-1, "C:\\CNC\\DRILL1.PRG", "DRILL1.PRG", 0);
  }
  ASSERT_NE(command->programContext, nullptr);
  DrillPreparedBlockRing* ring = NewDrillPreparedBlockRing();
  IsoBlockForatrice block{};
  for (int16_t read = 1; read == 1 && texts.size() < 10;) {
    {
      win32::Guard guard(ExecutiveLock());
      read = ReadNextBlockForatrice(command, block, ring);
    }
    if (read != 1) break;
    texts.push_back(block.text);
    {
      win32::Guard guard(ExecutiveLock());
      EXPECT_EQ(WriteIsoOutputWords(block.words.outputs), 0);
    }
    uint8_t value = 0xEE;
    EXPECT_EQ(ReadOutputBit(point, &value, slot), 0);
    coolant.push_back(value);
  }
  {
    win32::Guard guard(ExecutiveLock());
    FreeIsoContextForatrice(command->programContext);
    command->programContext = nullptr;
    command->drillChannel = nullptr;
    RecycleCommand(CommandPool, command->owner, command);
  }
  ReleaseIsoChannelRecord(channel);
  FreePreparedBlockRing(ring);
  area.InterpreterMode = mode;
  EXPECT_EQ(texts, (std::vector<std::string>{"N10 X5 Y5", "OUTPUT(OUT_COOL)=0", "N20 X6",
                                             "OUTPUT(OUT_COOL)=1", "M30"}));
  ASSERT_EQ(coolant.size(), 5u);
  EXPECT_EQ(coolant[1], 0);
  EXPECT_EQ(coolant[2], 0);
  EXPECT_EQ(coolant[3], 1);
  EXPECT_EQ(coolant[4], 1);
  EXPECT_EQ(DriverCallFailuresInRun(), 0);
}

// A line of lathe head 0 in the older dialect (mode 1, point names in square brackets) sets the
// sample machine's coolant through the real core, and a second line reads the output back into
// the head's P5. Off first, in case an earlier test left the coolant on.
TEST_F(ServerOnDriverHost, ALatheLineSetsTheCoolantOutputAndReadsItIntoAParameter) {
  LoadHost();
  ASSERT_TRUE(RunStartup());
  const int slot = FindIoPointSlot(ElementKind::DigitalOutput, "OUT_COOL");
  ASSERT_GE(slot, 0);
  const int16_t point = DigitalOutputTable[slot]->number;
  HeadArea& area = *GetHeadArea(0);
  const int16_t mode = area.InterpreterMode;
  const int32_t parameterCount = area.ParameterCount;
  area.InterpreterMode = 1;
  area.ParameterCount = 8;
  ASSERT_EQ(SelectIsoParserTornio(area.InterpreterMode), &ParseIsoLineTornioMode1);
  for (int value : {0, 1}) {
    SCOPED_TRACE(value);
    area.Parameters[4] = -1.0;
    IsoBlockTornio block{};
    char output[kIsoLineChars] = {};
    std::snprintf(output, sizeof output, "OUTPUT(OUT_COOL]=%d", value);
    char input[kIsoLineChars] = "P5=INPUT(OUT_COOL]";
    {
      win32::Guard guard(ExecutiveLock());
      ASSERT_EQ(ParseIsoLineTornio(area.InterpreterMode, output, block, 0, 0), 1)
          << IsoParseErrorWordTornio;
      ASSERT_EQ(WriteIsoOutputWords(block.words.outputs), 0);
    }
    uint8_t back = 0xEE;
    EXPECT_EQ(ReadOutputBit(point, &back, slot), 0);
    EXPECT_EQ(back, value);
    {
      win32::Guard guard(ExecutiveLock());
      ClearIsoBlock(block);
      ASSERT_EQ(ParseIsoLineTornio(area.InterpreterMode, input, block, 0, 0), 1)
          << IsoParseErrorWordTornio;
    }
    EXPECT_EQ(area.Parameters[4], static_cast<double>(value));
  }
  area.InterpreterMode = mode;
  area.ParameterCount = parameterCount;
  EXPECT_EQ(DriverCallFailuresInRun(), 0);
}

// The axes started by the kernel wait and switched on by servo on (-2) as the server's
// SystemCommand(2) sends it, then X moved 10 mm by the probe at 6000 mm/min: the loop closes
// on the device list's axis models at the gains of sistema.txt, X settles on its target
// within its positioning window, Y and Z hold within their standstill windows, and nothing
// raises an error.
TEST_F(ServerOnDriverHost, XMovesTenMillimetresOnItsModelWhileYAndZStand) {
  LoadHost();
  ASSERT_TRUE(RunStartup());
  server_host_testing::HostedServo servo;
  ASSERT_TRUE(servo.Ready());
  ASSERT_EQ(host_.AxisModelBoards().size(), 1u) << "the device list gives the axes their models";
  const int64_t periodUnits = std::llround(servo.CyclePeriodMs() * wdm::kUnitsPerMs);
  ASSERT_GT(periodUnits, 0);
  // Cycles until done() or the bound; how many ran.
  auto runCycles = [&](int bound, const std::function<bool()>& done) {
    int n = 0;
    while (n < bound && !done()) {
      host_.Clock().Advance(periodUnits);
      ++n;
    }
    return n;
  };
  const std::vector<std::string> axes = {"X", "Y", "Z"};
  // Level 18's end codes of each axis from here on: 2 the enable (the binding's 1 went by in
  // the start-up).
  const std::vector<uint16_t> kEnabled = {2};
  for (const std::string& name : axes) {
    const server_host_testing::HostedAxisReading r = servo.Read(name);
    EXPECT_TRUE(r.found && r.bound) << name << ": bound by the kernel wait's axis start";
    EXPECT_EQ(r.endCode, 0) << name;
  }

  const VosDrvCommandRecord on = SendUntilDone(GlobalRequestCode::ServoOn, 5.0, periodUnits, 100);
  ASSERT_EQ(on.pending, 0) << "servo on did not end";
  ASSERT_EQ(on.status, 0);
  runCycles(5, [] { return false; });
  std::vector<server_host_testing::HostedAxisReading> before;
  for (const std::string& name : axes) {
    const server_host_testing::HostedAxisReading r = servo.Read(name);
    ASSERT_TRUE(r.found) << name;
    EXPECT_EQ(r.feedbackType, 0) << name;
    EXPECT_TRUE(r.servoOn && r.enableOn && r.inServoLevel) << name;
    EXPECT_EQ(servo.EndCodes(name), kEnabled) << name << ": enable done, once";
    before.push_back(r);
  }

  const server_host_testing::HostedAxisReading x0 = before[0];
  ASSERT_GT(x0.positioningWindow, 0) << "POSITION_ERROR of X";
  ASSERT_EQ(servo.MoveBy("X", 10.0, 6000.0), "");
  // 10 mm at 100 mm/s is a tenth of a second; the bound is generous.
  const int cycles = runCycles(1000, [&] { return servo.MoveDone("X"); });
  ASSERT_TRUE(servo.MoveDone("X")) << "the move did not end in " << cycles << " cycles";
  EXPECT_TRUE(servo.MoveInPosition("X"));
  runCycles(20, [] { return false; });  // and it stays there

  const int64_t target = servo.MoveTarget("X");
  EXPECT_EQ(target - x0.setPoint, std::llround(10.0 * x0.countsPerUnit));
  const server_host_testing::HostedAxisReading x = servo.Read("X");
  EXPECT_EQ(x.setPoint, target);
  EXPECT_LE(std::llabs(target - x.actual), x.positioningWindow)
      << "X stands " << static_cast<double>(target - x.actual) / x.countsPerUnit
      << " mm off its target";
  for (size_t i = 1; i < axes.size(); ++i) {
    const server_host_testing::HostedAxisReading r = servo.Read(axes[i]);
    SCOPED_TRACE(axes[i]);
    EXPECT_EQ(r.setPoint, before[i].setPoint);
    EXPECT_LE(std::llabs(r.setPoint - r.actual), r.standstillWindow);
    EXPECT_LE(std::llabs(r.actual - before[i].actual), r.standstillWindow);
  }
  for (const std::string& name : axes) {
    const server_host_testing::HostedAxisReading r = servo.Read(name);
    EXPECT_EQ(r.errorCode, 0) << name;
    EXPECT_TRUE(r.servoOn && r.inServoLevel) << name;
    EXPECT_EQ(servo.EndCodes(name), kEnabled) << name << ": no error end";
  }
  const server_host_testing::HostedCoreErrors errors = servo.Errors();
  EXPECT_FALSE(errors.someAxisInError);
  EXPECT_FALSE(errors.generalEmergency);
  EXPECT_EQ(errors.partialEmergencyMask, 0u);
  EXPECT_EQ(errors.generalErrorCode, 0);
}

// SystemCommand(2) and (1) as the COM methods run them, on the one manual clock of server
// and timer device: each queues its pseudo-command (94 servo on, 99 emergency) on the
// motion-wait list, and the motion signal that follows the end of its operation takes it
// off. The tick after SystemCommand(1) leaves every output at 0.
TEST_F(ServerOnDriverHost, ServoOnAndEmergencyLeaveTheMotionWaitListWhenTheirOperationsEnd) {
  LoadHost();
  ASSERT_TRUE(RunStartup());
  server_host_testing::HostedServo servo;
  ASSERT_TRUE(servo.Ready());
  const int64_t periodUnits = std::llround(servo.CyclePeriodMs() * wdm::kUnitsPerMs);
  ASSERT_GT(periodUnits, 0);
  const std::vector<std::string> axes = {"X", "Y", "Z", "XT", "ZT", "XF", "YF", "ZF1"};
  auto waiting = [](PseudoCommandCode pseudo) {
    for (int32_t position = 1;; ++position) {
      CommandRecord* c = CommandPool.ListGetAt(MotionWaitList, position);
      if (c == nullptr) return false;
      if (c->commandCode == static_cast<int32_t>(pseudo)) return true;
    }
  };
  // One cycle, then the motion signal's walk, until the pseudo-command has left; the
  // cycles it took (bound when it never left).
  auto cyclesUntilDone = [&](PseudoCommandCode pseudo, int bound) {
    int n = 0;
    while (n < bound && waiting(pseudo)) {
      host_.Clock().Advance(periodUnits);
      HandleMotionEvent();
      ++n;
    }
    return n;
  };

  ASSERT_EQ(SystemCommandMethod(2), 0);
  EXPECT_TRUE(waiting(PseudoCommandCode::ServoOn)) << "servo on runs over several cycles";
  EXPECT_LT(cyclesUntilDone(PseudoCommandCode::ServoOn, 1000), 1000);
  for (const std::string& name : axes) {
    const server_host_testing::HostedAxisReading r = servo.Read(name);
    EXPECT_TRUE(r.servoOn && r.inServoLevel) << name << ": on when servo on has left the list";
  }
  EXPECT_EQ(MachineRunning, 1);

  ASSERT_EQ(SystemCommandMethod(1), 0);
  EXPECT_EQ(MachineRunning, 0);
  host_.Clock().Advance(periodUnits);  // the first tick after the request
  for (const std::string& name : axes) {
    const server_host_testing::HostedAxisReading r = servo.Read(name);
    EXPECT_EQ(r.output, 0) << name;
    EXPECT_FALSE(r.servoOn) << name;
  }
  EXPECT_LT(cyclesUntilDone(PseudoCommandCode::EmergencyOrShutdown, 1000), 1000);
  for (const std::string& name : axes) EXPECT_FALSE(servo.Read(name).inServoLevel) << name;
  EXPECT_TRUE(server_host_testing::EventLogRecords().empty());
}

// SystemCommand(3) as the COM method runs it, after servo on: the reset's task stop sends the
// machine stop (-7) as pseudo-command 93, which waits on the motion-wait list while level 12
// brings the machine to rest; the reset answers only once the motion signal has taken it off
// after the stop has ended (a start before that would open its motion in the stopping core),
// with no refusal logged, the stop flag cleared and every axis still switched on. The reset
// runs on a thread of its own, as a COM call does, while this thread is the core's cycles and
// the motion signal.
TEST_F(ServerOnDriverHost, TheResetAnswersOnceTheMachineStopHasEnded) {
  LoadHost();
  ASSERT_TRUE(RunStartup());
  server_host_testing::HostedServo servo;
  ASSERT_TRUE(servo.Ready());
  const int64_t periodUnits = std::llround(servo.CyclePeriodMs() * wdm::kUnitsPerMs);
  ASSERT_GT(periodUnits, 0);
  const std::vector<std::string> axes = {"X", "Y", "Z", "XT", "ZT", "XF", "YF", "ZF1"};
  auto waiting = [](PseudoCommandCode pseudo) {
    win32::Guard guard(ExecutiveLock());
    for (int32_t position = 1;; ++position) {
      CommandRecord* c = CommandPool.ListGetAt(MotionWaitList, position);
      if (c == nullptr) return false;
      if (c->commandCode == static_cast<int32_t>(pseudo)) return true;
    }
  };
  ASSERT_EQ(SystemCommandMethod(2), 0);
  for (int n = 0; n < 1000 && waiting(PseudoCommandCode::ServoOn); ++n) {
    host_.Clock().Advance(periodUnits);
    HandleMotionEvent();
  }
  ASSERT_FALSE(waiting(PseudoCommandCode::ServoOn));

  std::atomic<bool> answered{false};
  bool stopWaitedAtTheAnswer = true;
  int16_t stopFlagAtTheAnswer = -1;
  std::thread reset([&] {
    EXPECT_EQ(SystemCommandMethod(3), 0);
    stopWaitedAtTheAnswer = waiting(PseudoCommandCode::Stop);
    stopFlagAtTheAnswer = StopInProgress.load();
    answered = true;
  });
  bool sawTheStopWait = false;
  int cycles = 0;
  for (; cycles < 100000 && !answered.load(); ++cycles) {
    sawTheStopWait = sawTheStopWait || waiting(PseudoCommandCode::Stop);
    host_.Clock().Advance(periodUnits);
    HandleMotionEvent();
    // Room for the reset's thread to look at the list as it answers, between two cycles.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  reset.join();
  EXPECT_TRUE(sawTheStopWait) << "the stop ends in a later cycle than the reset's";
  EXPECT_FALSE(stopWaitedAtTheAnswer) << "the reset answered while the machine stop ran";
  EXPECT_EQ(stopFlagAtTheAnswer, 0);
  EXPECT_LT(cycles, 100000) << "93 never left the motion-wait list";
  for (const std::string& name : axes) {
    const server_host_testing::HostedAxisReading r = servo.Read(name);
    EXPECT_TRUE(r.servoOn && r.inServoLevel) << name << ": a stop leaves the servo on";
    EXPECT_EQ(r.errorCode, 0) << name;
  }
  EXPECT_TRUE(server_host_testing::EventLogRecords().empty());
  EXPECT_TRUE(notifier_->Notices().empty()) << Describe(notifier_->Notices());
}

// ---- no driver device ----

// The plain sample machine with no device at all: the start-up goes through, every request
// is skipped and reads as built, and the missing device is said once.
class ServerWithoutDriverDevice : public ::testing::Test {
 protected:
  ~ServerWithoutDriverDevice() override { startup_.Stop(); }

  SampleMachineCopy machine_;
  win32::testing::ScopedManualClock clock_;
  win32::testing::ScopedRecordingNotifier notifier_;
  TappedDriverLink link_;
  ServerStartup startup_;
};

TEST_F(ServerWithoutDriverDevice, NothingIsSentAndTheMissingDeviceIsLoggedOnce) {
  ASSERT_TRUE(startup_.Run());

  EXPECT_FALSE(startup_.Attempts().empty());
  EXPECT_TRUE(NoDriverDevice());
  EXPECT_FALSE(link_.HasMainDevice());
  // A request that reached no device would have failed and counted here.
  EXPECT_EQ(DriverCallFailuresInRun(), 0);

  // Every command of the start-up was made, and reads as built: status 0, pending 0.
  EXPECT_EQ(link_.CommandsWithCode(kCoreCreation).size(), 1u);
  EXPECT_EQ(link_.CommandsWithCode(kAxisCode).size(), 8u);
  EXPECT_EQ(link_.CommandsWithCode(kSpindleCode).size(), 3u);
  for (const SentCommand& command : link_.Commands()) {
    EXPECT_EQ(command.status, 0) << "code " << command.code;
    EXPECT_EQ(command.pending, 0) << "code " << command.code;
  }
  // The kernel wait: one pass.
  EXPECT_EQ(link_.CommandsWithCode(kKernelCode).size(), 1u);
  for (const SentDeclaration& d : link_.Declarations())
    EXPECT_EQ(d.status, 0) << "point " << d.point;
  EXPECT_TRUE(notifier_->Notices().empty()) << Describe(notifier_->Notices());

  // Reads give 0 whatever the caller's buffer held; writes are accepted.
  for (int slot : UsedSlots(DigitalInputTable, kDigitalPointSlots)) {
    uint8_t value = 0xEE;
    EXPECT_EQ(ReadInputBit(DigitalInputTable[slot]->number, &value, slot), 0);
    EXPECT_EQ(value, 0);
  }
  for (int slot : UsedSlots(DigitalOutputTable, kDigitalPointSlots)) {
    const int16_t point = DigitalOutputTable[slot]->number;
    EXPECT_EQ(WriteOutputBit(point, 1, slot), 0);
    uint8_t value = 0xEE;
    EXPECT_EQ(ReadOutputBit(point, &value, slot), 0);
    EXPECT_EQ(value, 0);
  }
  for (int slot : UsedSlots(AnalogInputTable, kAnalogPointSlots)) {
    uint16_t value = 0xEEEE;
    EXPECT_EQ(ReadAnalogInput(AnalogInputTable[slot]->number, &value, slot), 0);
    EXPECT_EQ(value, 0);
  }
  EXPECT_EQ(DriverCallFailuresInRun(), 0);

  const std::vector<std::string> log = server_host_testing::EventLogRecords();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("Nessun dispositivo driver"), std::string::npos) << log[0];
}

}  // namespace
