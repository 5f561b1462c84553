// The sample machine on other boards, as a client on the bus sees it: run_server_bus_tests.sh
// lays a variant over the machine copy (VELOMARCH_VARIANT_MACHINE, VELOMARCH_VARIANT) and the
// bus starts the server program for the first client.
//   quenby  the motion board's interrupt paces the core (ORV2000Device0); X stays on the
//           periodic-timer line's axis model;
//   tarvik  two Tarvik boards, unit 0 pacing the core (TarvikDevice0); X is a type-30 axis on
//           board 0's channel 1, whose counter follows the channel's axis model.
//   controller  X through the controller module (Dovrin) on the simulated stepper controller;
//           its servo on ends when the module reports X powered (the status register of a
//           module axis is its powered-off flag). Its own rows: homing, and points on the
//           serial I/O unit (VELOMARCH_SERIAL_UNIT_PANEL) and on a Dii board
//           (VELOMARCH_DII_PANEL).
//   twincat  X through the TwinCAT module (Brissel) on the TwinCAT I/O library's stand-in,
//           whose drive program moves and homes it; its register 0 reads 1.0, so its servo on
//           ends with a homing (a positioning needs a homed axis) once the stand-in's panel
//           (VELOMARCH_TWINCAT_PANEL) shows the drive enabled. Its own row: a fault injected
//           through the panel ends a move and is logged once.
//   canopen  Y through the CANopen module (Quarnel) on a DS402 drive of the simulated CAN line
//           (a "-" CanBus line of devices.txt); its servo on ends when the module reports Y
//           powered (the status register of a module axis is its powered-off flag). Its own
//           rows: Y busy while the module moves it, a homing by the drive's method 33, read
//           back through the line's panel (VELOMARCH_CANBUS_PANEL), and a drive fault
//           injected through it ends a move with one "CanOPEN:" record of code 25; and Z,
//           interpolated by the driver on the drive of node 2, moved and jogged through the
//           exchange area with one driver cycle per SYNC.
//   ethercat-user  the user-mode EtherCAT master (EtherCAT 3) on a veth pair of the part's own
//           namespace, the simulated slaves on its far end (VELOMARCH_ECAT_WIRE_SIM): an I/O
//           terminal whose outputs loop back and a drive with a CoE mailbox; X stays on its
//           simulated drive of devices.txt. Its own rows: both slaves reach OP; last, the
//           slaves are ended and their dump read back by tshark (the drive's CoE init commands
//           as the description gives them, held by the drive when it first reports SAFEOP).
// The rows: servo on until every axis reports it, X moved to 20 and read back, a jog and its
// stop (a module's axis then moved back to 20). Every wait polls the server with a deadline;
// nothing waits a fixed time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/bus_client.h"
#include "server/process/tests/bus/child_process.h"

namespace {

using bus_testing::kHangGuard;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kByName = 1;
constexpr int kJog = 1, kStop = 2, kMove = 3, kHome = 4;
constexpr int kDigitalInput = 1, kDigitalOutput = 2, kBit = 1;
constexpr int kAbsolute = 1;
constexpr int kPositionRegister = 1;
constexpr int kStatusRegister = 12;
constexpr int kBusyRegister = 28;
constexpr int kServoOnBit = 0x400;  // of the status word
constexpr int kMachineRunningBit = 1 << 3;
constexpr double kMoveVelocity = 6000.0;
constexpr double kJogVelocity = 500.0;
constexpr double kTarget = 20.0;
constexpr double kArrived = 1e-3;  // within a count of X's 0.001 mm step
constexpr milliseconds kPollInterval(5);

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool ControllerVariant() { return Environment("VELOMARCH_VARIANT") == "controller"; }
bool TwinCatVariant() { return Environment("VELOMARCH_VARIANT") == "twincat"; }
bool CanOpenVariant() { return Environment("VELOMARCH_VARIANT") == "canopen"; }
bool EtherCatUserVariant() { return Environment("VELOMARCH_VARIANT") == "ethercat-user"; }
// The axis the shared row moves: Y on the CANopen line, X elsewhere.
std::string Moved() { return CanOpenVariant() ? "Y" : "X"; }

std::string ReadText(const std::string& file) {
  std::ifstream in(file);
  std::string word;
  in >> word;
  return word;
}

std::string ErrorLog() {
  std::ifstream in(Environment("VELOMARCH_VARIANT_MACHINE") + "/VosError.txt", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Records of the server's error log, each opened by "/*".
size_t LoggedRecords() {
  const std::string log = ErrorLog();
  size_t n = 0;
  for (size_t at = log.find("/*"); at != std::string::npos; at = log.find("/*", at + 2)) ++n;
  return n;
}

void WriteText(const std::string& file, const std::string& text) {
  const std::string part = file + ".part";
  std::ofstream(part, std::ios::trunc) << text << "\n";
  std::rename(part.c_str(), file.c_str());
}

class BoardVariantOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Environment("VELOMARCH_VARIANT_MACHINE").empty()) {
      GTEST_SKIP() << "run by run_server_bus_tests.sh, which lays the variant over a copy";
    }
    ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&proxy_), com::S_OK) << "server not reached";
  }
  void TearDown() override {
    if (proxy_) proxy_->Release();
  }

  std::optional<double> Register(int kind, const std::string& axis = Moved()) {
    double value = -1.0;
    int error = -1;
    if (proxy_->ReadAxisRegister(kByName, com::BSTR(axis.c_str()), 0, kind, &value, &error) !=
            com::S_OK ||
        error != 0) {
      return std::nullopt;
    }
    return value;
  }
  int Command(int kind, double position = 0.0, double velocity = 0.0,
              const std::string& axis = Moved()) {
    int error = -1;
    proxy_->SendCommandAxis(kByName, com::BSTR(axis.c_str()), 0, kind, position, kAbsolute,
                            velocity, 0.0, 0.0, &error);
    return error;
  }
  template <typename Condition>
  bool PollUntil(Condition condition, milliseconds bound = kHangGuard) {
    const SteadyClock::time_point until = SteadyClock::now() + bound;
    for (;;) {
      if (condition()) return true;
      if (SteadyClock::now() >= until) return false;
      std::this_thread::sleep_for(kPollInterval);
    }
  }
  bool Running() {
    int status = 0;
    proxy_->GetSystemStatus(&status);
    return (status & kMachineRunningBit) != 0;
  }
  bool AtRest(const std::string& axis = Moved()) {
    const std::optional<double> busy = Register(kBusyRegister, axis);
    return busy && *busy == 0.0;
  }
  // A servo on is refused while the axes are not yet out: asked again until the machine runs,
  // and not again once it does (a module powers its axes on again at every servo on, and
  // refuses a move meanwhile). A module axis's status register is its powered-off flag.
  void ServoOn() {
    ASSERT_TRUE(PollUntil([&] {
      if (Running()) return true;
      proxy_->SystemCommand(2);
      return Running();
    })) << "servo on";
    if (TwinCatVariant()) {
      // The stand-in's drive 0 enabled (0x233): a request before it would reset the power-on.
      const std::string state = Environment("VELOMARCH_TWINCAT_PANEL") + ".state";
      ASSERT_TRUE(PollUntil([&] {
        const unsigned status = std::stoul("0" + ReadText(state), nullptr, 16);
        return (status & 0x233) == 0x233;
      })) << "drive 0's status "
          << ReadText(state);
      ASSERT_EQ(Command(kHome), 0);
      ASSERT_TRUE(MovedTo(0.0)) << "X homed at " << Register(kPositionRegister).value_or(-1);
      return;
    }
    ASSERT_TRUE(PollUntil([&] {
      const std::optional<double> status = Register(kStatusRegister);
      if (!status) return false;
      return ControllerVariant() || CanOpenVariant()
                 ? *status == 0.0
                 : (static_cast<int>(*status) & kServoOnBit) != 0;
    })) << "X's servo-on end";
  }
  bool MovedTo(double target, const std::string& axis = Moved()) {
    return PollUntil([&] {
      const std::optional<double> at = Register(kPositionRegister, axis);
      return AtRest(axis) && at && std::fabs(*at - target) <= kArrived;
    });
  }
  std::optional<double> Point(const char* name, int kind) {
    double value = -1.0;
    int error = -1;
    if (proxy_->ReadIO(kByName, com::BSTR(name), 0, kind, kBit, &value, &error) != com::S_OK ||
        error != 0) {
      return std::nullopt;
    }
    return value;
  }

  std::shared_ptr<com::bus::BusVelomarchProxy> proxy_;
};

// Before the shared row, while X is near its home.
TEST_F(BoardVariantOnTheBus, ControllerAxisHomesAndItsPointsReachTheUnitAndTheBoard) {
  if (!ControllerVariant()) GTEST_SKIP() << "the controller variant's rows";
  ASSERT_NO_FATAL_FAILURE(ServoOn());
  const size_t logged = LoggedRecords();
  ASSERT_EQ(Command(kMove, 10.0, kMoveVelocity), 0);
  EXPECT_TRUE(MovedTo(10.0)) << "X at " << Register(kPositionRegister).value_or(-1);
  ASSERT_EQ(Command(kHome), 0);
  EXPECT_TRUE(MovedTo(0.0)) << "X homed at " << Register(kPositionRegister).value_or(-1);
  EXPECT_EQ(LoggedRecords(), logged) << "the move and the homing end through the module quietly";

  const std::string unit = Environment("VELOMARCH_SERIAL_UNIT_PANEL");
  int error = -1;
  ASSERT_EQ(proxy_->WriteIO(kByName, com::BSTR("OUT_UNIT"), 0, kDigitalOutput, kBit, 1.0, &error),
            com::S_OK);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(PollUntil([&] { return ReadText(unit + "/outputs") == "0001"; }))
      << "the unit's outputs " << ReadText(unit + "/outputs");
  WriteText(unit + "/inputs", "0001");
  EXPECT_TRUE(PollUntil([&] { return Point("IN_UNIT", kDigitalInput) == 1.0; }));
  WriteText(unit + "/inputs", "0000");
  EXPECT_TRUE(PollUntil([&] { return Point("IN_UNIT", kDigitalInput) == 0.0; }));

  const std::string dii = Environment("VELOMARCH_DII_PANEL");
  WriteText(dii, "1 0 0");
  EXPECT_TRUE(PollUntil([&] { return Point("IN_DII", kDigitalInput) == 1.0; }));
  WriteText(dii, "0 0 0");
  EXPECT_TRUE(PollUntil([&] { return Point("IN_DII", kDigitalInput) == 0.0; }));
}

TEST_F(BoardVariantOnTheBus, ServoOnThenXMovesToTwentyAndJogsOnTheBoardsCycle) {
  SCOPED_TRACE(Environment("VELOMARCH_VARIANT"));
  ASSERT_NO_FATAL_FAILURE(ServoOn());

  ASSERT_EQ(Command(kMove, kTarget, kMoveVelocity), 0);
  EXPECT_TRUE(MovedTo(kTarget)) << "X at " << Register(kPositionRegister).value_or(-1);

  ASSERT_EQ(Command(kJog, 0.0, kJogVelocity), 0);
  EXPECT_TRUE(PollUntil([&] {
    const std::optional<double> at = Register(kPositionRegister);
    return at && *at > kTarget + 0.5;
  })) << "X jogged to "
      << Register(kPositionRegister).value_or(-1);
  ASSERT_EQ(Command(kStop), 0);
  EXPECT_TRUE(PollUntil([&] { return AtRest(); })) << "stop";
  if (!TwinCatVariant() && !CanOpenVariant()) return;
  // A module's axis reads at rest once the stop is taken, while the drive still ends its
  // quick stop: it moves again once the module takes a move, back to 20.
  ASSERT_TRUE(PollUntil([&] { return Command(kMove, kTarget, kMoveVelocity) == 0; }));
  EXPECT_TRUE(MovedTo(kTarget)) << "back at " << Register(kPositionRegister).value_or(-1);
}

// While the module moves Y the server reads it busy, until the module's end: a client that
// waits for rest may then move it again at once.
TEST_F(BoardVariantOnTheBus, CanOpenAxisIsBusyUntilTheModuleEndsItsMove) {
  if (!CanOpenVariant()) GTEST_SKIP() << "the canopen variant's rows";
  ASSERT_NO_FATAL_FAILURE(ServoOn());
  ASSERT_TRUE(PollUntil([&] { return AtRest(); }));
  const size_t logged = LoggedRecords();
  ASSERT_EQ(Command(kMove, kTarget + 10.0, kMoveVelocity), 0);
  EXPECT_EQ(Register(kBusyRegister), 1.0) << "busy as soon as the module has the move";
  EXPECT_TRUE(MovedTo(kTarget + 10.0)) << "Y at " << Register(kPositionRegister).value_or(-1);
  EXPECT_EQ(Command(kMove, kTarget, kMoveVelocity), 0) << "taken at once after the rest";
  EXPECT_TRUE(MovedTo(kTarget)) << "Y at " << Register(kPositionRegister).value_or(-1);
  EXPECT_EQ(LoggedRecords(), logged) << ErrorLog();
}

// After the shared row (whose servo on homed X through the drive program): the fault leaves X
// powered off.
TEST_F(BoardVariantOnTheBus, TwinCatAxisFaultEndsItsMoveAndIsLoggedOnce) {
  if (!TwinCatVariant()) GTEST_SKIP() << "the twincat variant's rows";
  ASSERT_NO_FATAL_FAILURE(ServoOn());
  // The server may see the homing's end before the module has ended its job: the move is
  // asked again while the module refuses it as busy.
  ASSERT_TRUE(PollUntil([&] { return Command(kMove, 900.0, kJogVelocity) == 0; }));
  ASSERT_TRUE(PollUntil([&] { return Register(kPositionRegister).value_or(0) > 0.5; }));
  const size_t logged = LoggedRecords();
  const size_t logLength = ErrorLog().size();
  const std::string panel = Environment("VELOMARCH_TWINCAT_PANEL");
  WriteText(panel, "0 1 0");
  EXPECT_TRUE(PollUntil([&] { return AtRest(); })) << "the fault ends the move";
  EXPECT_TRUE(PollUntil([&] { return LoggedRecords() == logged + 1; }))
      << LoggedRecords() - logged << " records";
  EXPECT_NE(ErrorLog().find("999", logLength), std::string::npos) << ErrorLog().substr(logLength);
  const std::optional<double> stopped = Register(kPositionRegister);
  ASSERT_TRUE(stopped);
  EXPECT_LT(*stopped, 900.0);
  WriteText(panel, "0 0 0");
}

// After the shared row: the homing runs the drive's own homing, with the method of
// CanOpenConfig.txt (33 by default), as the line's panel reads the drive back.
TEST_F(BoardVariantOnTheBus, CanOpenAxisHomesThroughTheDrivesHomingMethod) {
  if (!CanOpenVariant()) GTEST_SKIP() << "the canopen variant's rows";
  ASSERT_NO_FATAL_FAILURE(ServoOn());
  ASSERT_EQ(Command(kHome), 0);
  EXPECT_TRUE(MovedTo(0.0)) << "Y homed at " << Register(kPositionRegister).value_or(-1);
  const std::string state = Environment("VELOMARCH_CANBUS_PANEL") + ".state";
  EXPECT_TRUE(PollUntil([&] {
    std::ifstream in(state);
    std::string node, status;
    long position = -1, method = 0, homings = 0;
    in >> node >> status >> position >> method >> homings;
    return node == "1" && method == 33 && homings >= 1 && position == 0;
  })) << "the drive's "
      << ReadText(state);
}

// The line's panel: the position of the drive on a node, in its counts (-1 when not listed).
long CanDrivePosition(int node) {
  std::ifstream in(Environment("VELOMARCH_CANBUS_PANEL") + ".state");
  int at = 0;
  std::string status;
  long position = -1, method = 0, homings = 0;
  while (in >> at >> status >> position >> method >> homings) {
    if (at == node) return position;
  }
  return -1;
}

// Z is interpolated by the driver: the module hands the drive's position to the driver and
// takes its position command back through the exchange area, one driver cycle per SYNC, and
// the drive on node 2 follows in interpolated-position mode.
TEST_F(BoardVariantOnTheBus, CanOpenDriverInterpolatedAxisMovesThroughTheExchangeArea) {
  if (!CanOpenVariant()) GTEST_SKIP() << "the canopen variant's rows";
  ASSERT_NO_FATAL_FAILURE(ServoOn());
  ASSERT_EQ(Command(kMove, -kTarget, kMoveVelocity, "Z"), 0);
  EXPECT_TRUE(MovedTo(-kTarget, "Z")) << "Z at " << Register(kPositionRegister, "Z").value_or(-1);
  EXPECT_TRUE(PollUntil([&] { return CanDrivePosition(2) == -20000; }))
      << "node 2's drive at " << CanDrivePosition(2);

  ASSERT_EQ(Command(kJog, 0.0, -kJogVelocity, "Z"), 0);
  EXPECT_TRUE(PollUntil([&] { return CanDrivePosition(2) < -20500; }))
      << "node 2's drive at " << CanDrivePosition(2);
  ASSERT_EQ(Command(kStop, 0.0, 0.0, "Z"), 0);
  EXPECT_TRUE(PollUntil([&] { return AtRest("Z"); })) << "Z's stop";
  const std::optional<double> stopped = Register(kPositionRegister, "Z");
  ASSERT_TRUE(stopped);
  EXPECT_LT(*stopped, -kTarget - 0.5);
  EXPECT_TRUE(PollUntil([&] {
    return std::labs(CanDrivePosition(2) - std::lround(*stopped * 1000)) <= 1;
  })) << "node 2's drive at "
      << CanDrivePosition(2) << ", Z at " << *stopped;
}

TEST_F(BoardVariantOnTheBus, CanOpenDriveFaultEndsItsMoveWithOneReport) {
  if (!CanOpenVariant()) GTEST_SKIP() << "the canopen variant's rows";
  ASSERT_NO_FATAL_FAILURE(ServoOn());
  const double from = Register(kPositionRegister).value_or(0);
  // The server may see the homing's end before the module has ended its job: the move is
  // asked again while the module refuses it as busy.
  ASSERT_TRUE(PollUntil([&] { return Command(kMove, 50.0, kJogVelocity) == 0; }));
  ASSERT_TRUE(PollUntil([&] { return Register(kPositionRegister).value_or(0) > from + 0.5; }));
  const size_t logged = LoggedRecords();
  const size_t logLength = ErrorLog().size();
  const std::string panel = Environment("VELOMARCH_CANBUS_PANEL");
  WriteText(panel, "1 1");
  EXPECT_TRUE(PollUntil([&] { return AtRest(); })) << "the fault ends the move";
  EXPECT_TRUE(PollUntil([&] { return LoggedRecords() == logged + 1; }))
      << LoggedRecords() - logged << " records";
  const std::string record = ErrorLog().substr(logLength);
  EXPECT_NE(record.find("CanOPEN:"), std::string::npos) << record;
  EXPECT_NE(record.find("25"), std::string::npos) << record;
  EXPECT_LT(Register(kPositionRegister).value_or(50.0), 50.0);
  WriteText(panel, "1 0");
}

// The simulated slaves' state (setup.sh of the variant): "al <slave 1> <slave 2>", the
// terminal's outputs and inputs, the drive's
// controlword and statusword, its objects as hexadecimal bytes, "safeop <those objects when the
// drive first reported SAFEOP>", "ended" once they have stopped.
std::string WireState() { return bus_testing::ReadFile(Environment("VELOMARCH_ECAT_STATE")); }
bool SlavesInOp() { return WireState().rfind("al 8 8\n", 0) == 0; }

std::vector<std::string> TsharkLines(const std::vector<std::string>& arguments) {
  // tshark from the PATH, the arguments passed whole.
  std::vector<std::string> command = {"/bin/sh", "-c", "exec tshark \"$@\"", "tshark"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const bus_testing::Finished run =
      bus_testing::RunToEnd(command, bus_testing::EnvironmentWith({}), kHangGuard);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> lines;
  for (size_t at = 0; at < run.out.size();) {
    const size_t end = run.out.find('\n', at);
    lines.push_back(run.out.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// Both slaves reach OP under the server's own ticks (PREOP asked on the first, OP on the 11th).
TEST_F(BoardVariantOnTheBus, EtherCatSlavesReachOpUnderTheServersUserModeMaster) {
  if (!EtherCatUserVariant()) GTEST_SKIP() << "the ethercat-user variant's rows";
  EXPECT_TRUE(PollUntil(SlavesInOp)) << WireState();
}

// The last row of the variant: it ends the simulated slaves to read their dump whole.
TEST_F(BoardVariantOnTheBus, EtherCatDrivesCoeInitCommandsWentBeforeItsFirstSafeop) {
  if (!EtherCatUserVariant()) GTEST_SKIP() << "the ethercat-user variant's rows";
  ASSERT_TRUE(PollUntil(SlavesInOp)) << WireState();
  ASSERT_EQ(::kill(std::stoi(Environment("VELOMARCH_ECAT_SIM_PID")), SIGTERM), 0);
  ASSERT_TRUE(PollUntil([] { return WireState().find("ended\n") != std::string::npos; }));
  // The drive held the init commands' values when it first reported SAFEOP, and holds them.
  const std::string state = WireState();
  EXPECT_NE(state.find("safeop 6060=08 6065=a0860100 "), std::string::npos) << state;
  EXPECT_NE(state.find("6060 08\n"), std::string::npos) << state;
  EXPECT_NE(state.find("6065 a0860100\n"), std::string::npos) << state;

  const std::string dump = Environment("VELOMARCH_ECAT_DUMP");
  EXPECT_EQ(TsharkLines({"-r", dump, "-Y", "_ws.malformed || _ws.expert.severity >= warning"}),
            std::vector<std::string>{});
  // The downloads as the master sent them: index, subindex and data as the description gives.
  const std::vector<std::string> downloads =
      TsharkLines({"-r", dump, "-Y", "ecat_mailbox.coe.sdoccsid", "-T", "fields", "-e",
                   "ecat_mailbox.coe.sdoidx", "-e", "ecat_mailbox.coe.sdosub", "-e",
                   "ecat_mailbox.coe.sdodata"});
  for (const char* download : {"0x6060\t0x00\t0x08", "0x6065\t0x00\t0x000186a0"}) {
    EXPECT_NE(std::find(downloads.begin(), downloads.end(), download), downloads.end())
        << download << " in " << testing::PrintToString(downloads);
  }
}

}  // namespace
