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
//           simulated drive of devices.txt. Its own rows: both slaves reach OP; the
//           terminal's field-bus points (board kind 5) written and read back through the
//           slave's loop; X's servo switch and drive ready on the drive's controlword and
//           status word, X stopped by the drive dropping its ready (the ready file beside the
//           slaves' state file); the slaves
//           are ended and their dump read back by tshark (the drive's CoE init commands as the
//           description gives them, held by the drive when it first reports SAFEOP); last, the
//           server ends in order and a description that does not fit the image fails to open
//           once.
//   ethercat  the kernel master of the driver (EtherCAT 1) on a veth pair of the part's own
//           namespace, the simulated position line on its far end: X a type-300 axis on the
//           drive, whose axis model the drive table's target and enable move. Its own row:
//           the slaves switched off through the line's panel (VELOMARCH_ECAT_PANEL) and on
//           again are walked back to OP, X's servo on again, and X moves on the drive again;
//           last, the slaves are ended and their dump read back by tshark.
//   rtl8139  the same line and rows, the kernel master carried by the RTL8139 card on the veth
//           pair's ecm0 (its chip model): the card's timer paces the core (the server opens
//           RTL8139Device0 as its main device) and its interrupt sends and receives the frames.
//   mechatrolink2-ethercat  the same line and rows, the kernel master carried by the
//           MECHATROLINK-II board (the server's main device, its link pacing the core): the
//           master's thread walks the bus on the veth pair's ecm0, the board's interrupt moves
//           the drive table around the tick.
//   mlink  a MECHATROLINK board paces the core once its DSP runs (M_LINKDevice0, the program
//           and data memory loaded by the server from C:\QUILO\); X is a type-11 axis, the
//           board's axis 1, whose counter follows its axis model.
//   mechatrolink2  a MECHATROLINK-II board's link paces the core (YaskawaIIDevice0); X is a
//           type-210 axis on station 1: its stations walk to SMON, the servo on sends SV_ON and
//           the move goes out as INTERPOLATE targets. The station confirms the servo on a cycle
//           after the request, and the first move is taken once it has.
//   cavrel  two Cavrel units cycle on the kernel clock; unit 0's interrupt serves both and
//           ticks the core once their configuration and calibration have gone down; X is a
//           type-100 axis on drive unit 1 of unit 0, its enable and ready in the unit images.
//   ethercat-kolvane  the ethercat-user variant's line and rows with the external module Kolvane
//   (EtherCAT 2):
//           its split pair on the server's tick brings the slaves up along its own steps.
//   sercos3  X on the drive at address 6 of the SERCOS III ring (the core binds SERCOS drives
//           1-6), which the server brings up at discovery; the board's cycle interrupt paces
//           the core. Its own row: X's drive values (registers 91, 92) read from its drive.
//   rawmodules  the kernel master with only its MAC address on a veth pair of the part's own
//           namespace, the raw-Ethernet axis modules on its far end: X a type-50 axis on
//           family-A module 0 channel 1, Y a type-61 axis on family-B module 0 bank 2, each
//           commanding the module's frequency output, whose pulses the module counts back. Its
//           own row: Y's servo on, X and Y moved to 20 and read back, the modules' own counts.
//   sercos  X on the drive at address 1 of the SERCOS ring, which the server's start brings to
//           phase 4; the board then cycles and its cycle interrupt paces the core. Its own row,
//           against the board's state file (VELOMARCH_SERCOS_STATE): the ring in phase 4, X's
//           drive enabled by the servo on, its drive values read from its telegram, the reset
//           written to the ring.
// The rows: servo on until every axis reports it, X moved to 20 and read back, a jog and its
// stop (a module's axis then moved back to 20). Every wait polls the server with a deadline;
// nothing waits a fixed time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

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
constexpr int kServoOnBit = 0x400;        // of the status word
constexpr int kDriveNotReadyBit = 0x800;  // its error: the drive not ready
constexpr int kMachineRunningBit = 1 << 3;
constexpr double kMoveVelocity = 6000.0;
constexpr double kJogVelocity = 500.0;
constexpr double kModuleVelocity = 600.0;  // the module axes' VEL_MAX is 1200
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
// The variants of an EtherCAT line on the wire: the user-mode master, or the external module.
bool EtherCatUserVariant() {
  const std::string variant = Environment("VELOMARCH_VARIANT");
  return variant == "ethercat-user" || variant == "ethercat-kolvane";
}
// The kernel master's line: on the timer device (ethercat), on the RTL8139 card (rtl8139) or
// on the MECHATROLINK-II board (mechatrolink2-ethercat).
bool EtherCatVariant() {
  const std::string variant = Environment("VELOMARCH_VARIANT");
  return variant == "ethercat" || variant == "rtl8139" || variant == "mechatrolink2-ethercat";
}
bool Mechatrolink2Variant() { return Environment("VELOMARCH_VARIANT") == "mechatrolink2"; }
// An axis on a MECHATROLINK-II station: X (mechatrolink2) or Y (mechatrolink2-ethercat).
bool StationAxisVariant() {
  return Mechatrolink2Variant() || Environment("VELOMARCH_VARIANT") == "mechatrolink2-ethercat";
}
bool BroddaVariant() { return Environment("VELOMARCH_VARIANT") == "brodda"; }
bool SercosIIIVariant() { return Environment("VELOMARCH_VARIANT") == "sercos3"; }
bool SercosVariant() { return Environment("VELOMARCH_VARIANT") == "sercos"; }
bool TebVariant() { return Environment("VELOMARCH_VARIANT") == "teb"; }
bool RawModulesVariant() { return Environment("VELOMARCH_VARIANT") == "rawmodules"; }
double MoveVelocity() { return RawModulesVariant() ? kModuleVelocity : kMoveVelocity; }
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

// The simulated slaves' state (setup.sh of the variant): "al <slave 1> <slave 2>", the
// terminal's outputs and inputs, the drive's
// controlword and statusword, its axis's position (the position line) or its objects as
// hexadecimal bytes, the frames read, "safeop <those objects when the
// drive first reported SAFEOP>", "ended" once they have stopped.
std::string WireState() { return bus_testing::ReadFile(Environment("VELOMARCH_ECAT_STATE")); }
bool SlavesInOp() { return WireState().rfind("al 8 8\n", 0) == 0; }

// A word of the wire's state: the number after "<key> " at the start of a line; -1 without.
long WireValue(const std::string& key) {
  const std::string state = "\n" + WireState();
  const size_t at = state.find("\n" + key + " ");
  return at == std::string::npos ? -1 : std::atol(state.c_str() + at + key.size() + 2);
}

// The simulated SERCOS board's state (setup.sh of the variant): the numbers after "<key> " on
// its line, in that base; empty without the line.
std::string SercosState() { return bus_testing::ReadFile(Environment("VELOMARCH_SERCOS_STATE")); }
std::vector<long> SercosValues(const std::string& key, int base = 10) {
  const std::string state = "\n" + SercosState();
  const size_t at = state.find("\n" + key + " ");
  std::vector<long> values;
  if (at == std::string::npos) return values;
  const char* p = state.c_str() + at + key.size() + 2;
  for (;;) {
    char* end = nullptr;
    const long value = std::strtol(p, &end, base);
    if (end == p) return values;
    values.push_back(value);
    p = end;
  }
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
  // refuses a move meanwhile). An ETEL drive's servo on is taken at the first request and
  // ends without a refusal. A module axis's status register is its powered-off flag.
  void ServoOn() {
    if (EtherCatVariant()) {
      // The drive's data count only from 300 cycles after the OP request: until the drive
      // table copies them (its controlword reaches the drive), X would servo on a position
      // that stands, and its first move end in a following error.
      ASSERT_TRUE(PollUntil([] { return WireValue("drive") > 0; })) << WireState();
    }
    if (EtherCatUserVariant()) {
      // X's enable and ready are the line's drive's: switched on before OP, the enable would go
      // out as zeros and X stop, its drive not ready.
      ASSERT_TRUE(PollUntil(SlavesInOp)) << WireState();
    }
    if (RawModulesVariant()) {
      // The modules' frames on the wire before the servo on.
      ASSERT_TRUE(PollUntil([] { return WireValue("frames") > 100; }, milliseconds(20000)))
          << WireState();
    }
    if (TebVariant() || BroddaVariant()) {
      const size_t logged = LoggedRecords();
      if (!Running()) ASSERT_EQ(proxy_->SystemCommand(2), com::S_OK);
      ASSERT_TRUE(PollUntil([&] { return Running(); })) << "servo on\n" << ErrorLog();
      EXPECT_EQ(LoggedRecords(), logged) << ErrorLog();
    } else {
      ASSERT_TRUE(PollUntil([&] {
        if (Running()) return true;
        proxy_->SystemCommand(2);
        return Running();
      })) << "servo on";
    }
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
    })) << "X's servo-on end; status "
        << Register(kStatusRegister).value_or(-1) << (RawModulesVariant() ? WireState() : "");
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

  // The copy's sistema.txt gives X's drive the ETEL board kind 220.
  static void ExpectXsDriveOnTheEtelBoard() {
    std::ifstream in(Environment("VELOMARCH_VARIANT_MACHINE") + "/sistema.txt");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t x = text.find("[X]");
    ASSERT_NE(x, std::string::npos);
    EXPECT_EQ(text.find("KIND_BOARD_DAC=220", x), text.find("KIND_BOARD_DAC=", x))
        << "X's drive is not on the board";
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

  if (StationAxisVariant()) {
    ASSERT_TRUE(PollUntil([&] { return Command(kMove, kTarget, MoveVelocity()) == 0; }));
  } else {
    ASSERT_EQ(Command(kMove, kTarget, MoveVelocity()), 0);
  }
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

// The reset reaches the drive nodes through the board's mailbox; X, a drive node of the
// Brodda board, is switched on again through the node's enable sequence and moves again.
TEST_F(BoardVariantOnTheBus, BroddaResetReachesTheNodesAndXMovesAgainOnItsNode) {
  if (!BroddaVariant()) GTEST_SKIP() << "the brodda variant's rows";
  ASSERT_NO_FATAL_FAILURE(ExpectXsDriveOnTheEtelBoard());

  ASSERT_NO_FATAL_FAILURE(ServoOn());
  ASSERT_EQ(Command(kMove, 5.0, kMoveVelocity), 0);
  ASSERT_TRUE(MovedTo(5.0)) << "X at " << Register(kPositionRegister).value_or(-1);
  EXPECT_EQ(proxy_->SystemCommand(3), com::S_OK);
  ASSERT_NO_FATAL_FAILURE(ServoOn());
  ASSERT_TRUE(PollUntil([&] { return Command(kMove, kTarget, kMoveVelocity) == 0; }));
  EXPECT_TRUE(MovedTo(kTarget)) << "X at " << Register(kPositionRegister).value_or(-1);
}

// X, an ETEL drive on the TEB board: the server's start loaded the board's FPGA without a box,
// and X is switched on through the board's command channel and moves on its drive.
TEST_F(BoardVariantOnTheBus, TebBoardStartsQuietlyAndXMovesOnItsDrive) {
  if (!TebVariant()) GTEST_SKIP() << "the teb variant's rows";
  ASSERT_NO_FATAL_FAILURE(ExpectXsDriveOnTheEtelBoard());
  const std::string boxes = bus_testing::ReadFile(Environment("VELOMARCH_VARIANT_SERVER_STDERR"));
  EXPECT_EQ(boxes.find("ETEL"), std::string::npos) << boxes;

  ASSERT_NO_FATAL_FAILURE(ServoOn());
  ASSERT_EQ(Command(kMove, 5.0, kMoveVelocity), 0);
  EXPECT_TRUE(MovedTo(5.0)) << "X at " << Register(kPositionRegister).value_or(-1);
}

// After the shared row: X's drive values come from its own drive's telegram (drive 6, record
// 5): the word the simulated drive sends (0x100 + record) and its position in counts.
TEST_F(BoardVariantOnTheBus, SercosIIIDriveValuesAreReadFromXsOwnDrive) {
  if (!SercosIIIVariant()) GTEST_SKIP() << "the sercos3 variant's rows";
  ASSERT_NO_FATAL_FAILURE(ServoOn());
  ASSERT_EQ(Command(kMove, kTarget, kMoveVelocity), 0);
  ASSERT_TRUE(MovedTo(kTarget)) << "X at " << Register(kPositionRegister).value_or(-1);
  EXPECT_EQ(Register(91), std::optional<double>((0x100 + 5) * 0.1));
  const std::optional<double> position = Register(92);  // counts of 0.001 mm, x 0.0001
  ASSERT_TRUE(position);
  EXPECT_NEAR(*position, kTarget / 0.001 * 0.0001, 1e-9);
}

// After the shared row: the ring the server's start brought up is in phase 4, the servo on
// enabled X's drive (control word 0xE001) and X moves on it; its drive values come from its
// telegram: word 0x100 (drive 0), the position in counts of 0.001 mm x 0.0001, the following
// distance (value 3) x 0.001 as the board holds it; SystemCommand 3 writes the ring's
// reset-errors command.
TEST_F(BoardVariantOnTheBus, SercosRingRunsXsDriveAndTakesTheReset) {
  if (!SercosVariant()) GTEST_SKIP() << "the sercos variant's rows";
  ASSERT_TRUE(PollUntil([] { return SercosValues("phase") == std::vector<long>{4}; }))
      << SercosState();
  ASSERT_NO_FATAL_FAILURE(ServoOn());
  EXPECT_TRUE(PollUntil([] {
    const std::vector<long> control = SercosValues("control", 16);
    return !control.empty() && control[0] == 0xE001;
  })) << SercosState();
  ASSERT_EQ(Command(kMove, kTarget, kMoveVelocity), 0);
  ASSERT_TRUE(MovedTo(kTarget)) << "X at " << Register(kPositionRegister).value_or(-1);
  EXPECT_EQ(Register(91), std::optional<double>(0x100 * 0.1));
  const std::optional<double> position = Register(92);
  ASSERT_TRUE(position);
  EXPECT_NEAR(*position, kTarget / 0.001 * 0.0001, 1e-9);
  std::optional<double> following;
  EXPECT_TRUE(PollUntil([&] {
    following = Register(94);
    const std::vector<long> values = SercosValues("following");
    return following && !values.empty() && std::fabs(*following - values[0] * 0.001) < 1e-9;
  })) << following.value_or(-1)
      << "; " << SercosState();

  const std::vector<long> resets = SercosValues("resets");
  ASSERT_EQ(resets, std::vector<long>{0}) << SercosState();
  EXPECT_EQ(proxy_->SystemCommand(3), com::S_OK);
  EXPECT_TRUE(PollUntil([] { return SercosValues("resets") == std::vector<long>{1}; }))
      << SercosState();
}

// While the module moves Y the server reads it busy, until the module's end: a client that
// waits for rest may then move it again at once.
TEST_F(BoardVariantOnTheBus, CanOpenAxisIsBusyUntilTheModuleEndsItsMove) {
  if (!CanOpenVariant()) GTEST_SKIP() << "the canopen variant's rows";
  ASSERT_NO_FATAL_FAILURE(ServoOn());
  ASSERT_TRUE(PollUntil([&] { return AtRest(); }));
  const size_t logged = LoggedRecords();
  ASSERT_EQ(Command(kMove, kTarget + 10.0, kMoveVelocity), 0);
  // Busy, then where the axis stands: free before it stands at the target is the fault (a
  // loaded host may read the register only once the move has ended).
  const std::optional<double> busy = Register(kBusyRegister);
  const std::optional<double> at = Register(kPositionRegister);
  EXPECT_TRUE(busy == 1.0 || (busy == 0.0 && at && std::fabs(*at - (kTarget + 10.0)) <= kArrived))
      << "busy as soon as the module has the move: busy " << busy.value_or(-1) << " at "
      << at.value_or(-1);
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

// X on the drive: the drive's own axis model reaches the target the core sent, enabled by the
// servo on. The slaves switched off stop answering; once the master has gone without frames
// for well over its 500 cycles they are switched on again in INIT, the master walks them back
// to OP and X moves on the drive again from where it stood.
TEST_F(BoardVariantOnTheBus, EtherCatDriveMovesXAndTheLineComesBackAfterItsSlavesWereOff) {
  if (!EtherCatVariant()) GTEST_SKIP() << "the ethercat variant's rows";
  ASSERT_NO_FATAL_FAILURE(ServoOn());
  ASSERT_EQ(Command(kMove, kTarget, kMoveVelocity), 0);
  EXPECT_TRUE(MovedTo(kTarget)) << "X at " << Register(kPositionRegister).value_or(-1);
  EXPECT_TRUE(PollUntil([] { return WireValue("position") == 20000; })) << WireState();
  EXPECT_EQ(WireValue("drive"), 31) << "the enabled drive's controlword: " << WireState();

  const std::string panel = Environment("VELOMARCH_ECAT_PANEL");
  const long before = WireValue("frames");
  WriteText(panel, "0");
  // At most two frames a cycle (the cyclic one and an acyclic one): 500 cycles at least.
  ASSERT_TRUE(PollUntil([&] { return WireValue("frames") > before + 1000; })) << WireState();
  EXPECT_NEAR(Register(kPositionRegister).value_or(-1), kTarget, kArrived) << "X stood";
  WriteText(panel, "1");
  ASSERT_TRUE(PollUntil([] { return WireValue("al") == 1; })) << "switched on in INIT";
  ASSERT_TRUE(PollUntil(SlavesInOp)) << WireState();
  // Valid again: the table sends the enable X kept through the silence.
  ASSERT_TRUE(PollUntil([] { return WireValue("drive") == 31; })) << WireState();
  EXPECT_TRUE(PollUntil([&] {
    return (static_cast<int>(Register(kStatusRegister).value_or(0)) & kServoOnBit) != 0;
  })) << "X's servo on again; status "
      << Register(kStatusRegister).value_or(-1);
  EXPECT_EQ(WireValue("position"), 20000) << "the drive stood where it was";
  ASSERT_EQ(Command(kMove, kTarget + 10.0, kMoveVelocity), 0);
  EXPECT_TRUE(MovedTo(kTarget + 10.0)) << "X at " << Register(kPositionRegister).value_or(-1);
  EXPECT_TRUE(PollUntil([] { return WireValue("position") == 30000; })) << WireState();
}

// X and Y on the modules: servo on enables both channels' outputs, and each axis moves to 20
// (X from where the shared row's jog left it, Y from 0) on the pulses its module emits (1 um a
// pulse): at least the move's length in pulses (a settling swing adds some, as both families
// count pulses whatever their sign), and the axis the pulses drive stands at 20 as well.
TEST_F(BoardVariantOnTheBus, RawModuleAxesMoveXAndYOnThePulsesOfTheirModules) {
  if (!RawModulesVariant()) GTEST_SKIP() << "the rawmodules variant's rows";
  ASSERT_NO_FATAL_FAILURE(ServoOn());
  EXPECT_TRUE(PollUntil([&] {
    const std::optional<double> status = Register(kStatusRegister, "Y");
    return status && (static_cast<int>(*status) & kServoOnBit) != 0;
  })) << "Y's servo-on end; status "
      << Register(kStatusRegister, "Y").value_or(-1);
  const struct {
    const char* axis;
    const char* count;
    const char* driven;
  } axes[] = {{"X", "moduleA", "axisA"}, {"Y", "moduleB", "axisB"}};
  for (const auto& a : axes) {
    SCOPED_TRACE(a.axis);
    ASSERT_TRUE(PollUntil([&] { return AtRest(a.axis); }));
    const std::optional<double> from = Register(kPositionRegister, a.axis);
    ASSERT_TRUE(from.has_value());
    const long before = WireValue(a.count);
    const long pulses = std::lround(std::fabs(kTarget - *from) * 1000.0);
    ASSERT_EQ(Command(kMove, kTarget, kModuleVelocity, a.axis), 0);
    EXPECT_TRUE(MovedTo(kTarget, a.axis))
        << a.axis << " at " << Register(kPositionRegister, a.axis).value_or(-1) << "; status "
        << Register(kStatusRegister, a.axis).value_or(-1) << "\n"
        << WireState();
    EXPECT_TRUE(PollUntil([&] { return WireValue(a.count) - before >= pulses - 2; }))
        << pulses << " pulses from " << before << ": " << WireState();
    EXPECT_TRUE(PollUntil([&] { return std::labs(WireValue(a.driven) - 20000) <= 2; }))
        << "the driven axis: " << WireState();
  }
}

// Both slaves reach OP under the server's own ticks (PREOP asked on the first, OP on the 11th).
TEST_F(BoardVariantOnTheBus, EtherCatSlavesReachOpUnderTheServersUserModeMaster) {
  if (!EtherCatUserVariant()) GTEST_SKIP() << "the ethercat-user variant's rows";
  EXPECT_TRUE(PollUntil(SlavesInOp)) << WireState();
}

// The terminal's first byte as the slaves' state file shows it: the outputs, then the inputs
// they loop back to.
std::string TerminalByte(bool outputs) {
  const std::string state = WireState();
  const size_t at = state.find("\nio ");
  if (at == std::string::npos) return "";
  return state.substr(at + (outputs ? 4 : 11), 2);
}

// Field-bus points of the line's terminal over D-Bus: a written output reaches the slave, its
// input reads it back through the slave's loop, and a second output of the same word leaves
// the first as it was.
TEST_F(BoardVariantOnTheBus, EtherCatTerminalOutputsReachTheSlaveAndLoopBackAsInputs) {
  if (!EtherCatUserVariant()) GTEST_SKIP() << "the ethercat-user variant's rows";
  ASSERT_TRUE(PollUntil(SlavesInOp)) << WireState();
  const auto write = [&](const char* name, double value) {
    int error = -1;
    ASSERT_EQ(proxy_->WriteIO(kByName, com::BSTR(name), 0, kDigitalOutput, kBit, value, &error),
              com::S_OK);
    ASSERT_EQ(error, 0);
  };
  struct Step {
    const char* output;
    double value;
    const char* terminal;  // the terminal's first output byte, and its looped input byte
    double input;          // IN_IO, bit 1 of that byte
  };
  const Step steps[] = {
      {"OUT_IO", 1.0, "01", 1.0},
      {"OUT_IO2", 1.0, "03", 1.0},
      {"OUT_IO", 0.0, "02", 0.0},
      {"OUT_IO2", 0.0, "00", 0.0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.output << " = " << step.value);
    ASSERT_NO_FATAL_FAILURE(write(step.output, step.value));
    EXPECT_TRUE(PollUntil([&] {
      return TerminalByte(true) == step.terminal && TerminalByte(false) == step.terminal;
    })) << WireState();
    EXPECT_TRUE(PollUntil([&] { return Point("IN_IO", kDigitalInput) == step.input; }))
        << Point("IN_IO", kDigitalInput).value_or(-1);
  }
}

// X's servo switch is the drive's enable and its drive ready the drive's ready bit, both over
// the line: the servo on enables the drive, whose ready then lets X on; X moving, the drive
// drops its ready on the line (the simulated drive's ready file), and X stops short of its
// target, out of servo, with the core's drive-not-ready error in its status register.
TEST_F(BoardVariantOnTheBus, EtherCatXStopsWhenTheDriveDropsItsReady) {
  if (!EtherCatUserVariant()) GTEST_SKIP() << "the ethercat-user variant's rows";
  ASSERT_TRUE(PollUntil(SlavesInOp)) << WireState();
  ASSERT_NO_FATAL_FAILURE(ServoOn());
  constexpr int kEnable = 1, kReady = 1;  // of the controlword, of the statusword
  ASSERT_TRUE(PollUntil([] { return (WireValue("drive") & kEnable) != 0; })) << WireState();
  ASSERT_TRUE(PollUntil([&] { return Point("DRV_RDY", kDigitalInput) == 1.0; })) << WireState();
  ASSERT_EQ(static_cast<int>(Register(kStatusRegister).value_or(0)) & kDriveNotReadyBit, 0);

  const double from = Register(kPositionRegister).value_or(0.0);
  const double target = from + 100.0;
  ASSERT_EQ(Command(kMove, target, kJogVelocity), 0);
  ASSERT_TRUE(PollUntil([&] { return Register(kPositionRegister).value_or(from) > from + 0.5; }))
      << "X did not move";
  const std::string readyFile = Environment("VELOMARCH_ECAT_STATE") + ".ready";
  WriteText(readyFile, "0");
  EXPECT_TRUE(PollUntil([] {
    const std::string state = WireState();
    const size_t at = state.find("\ndrive ");
    if (at == std::string::npos) return false;
    const long status = std::atol(state.c_str() + state.find(' ', at + 7) + 1);
    return (status & kReady) == 0;
  })) << WireState();
  EXPECT_TRUE(PollUntil([&] { return AtRest(); })) << "X did not stop";
  const double stood = Register(kPositionRegister).value_or(target);
  EXPECT_LT(stood, target - 1.0) << "X ran on to its target";
  // Its error: the drive not ready, and X out of servo.
  EXPECT_TRUE(PollUntil([&] {
    const int status = static_cast<int>(Register(kStatusRegister).value_or(kServoOnBit));
    return (status & kServoOnBit) == 0 && (status & kDriveNotReadyBit) != 0;
  })) << "X's status "
      << Register(kStatusRegister).value_or(-1);
  WriteText(readyFile, "1");
}

// It ends the simulated slaves to read their dump whole.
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

// The last row of the variant: the slaves ended, their dump of both directions (the walk,
// the silence and the walk back included) decodes clean.
TEST_F(BoardVariantOnTheBus, EtherCatKernelMastersWireDecodesClean) {
  if (!EtherCatVariant()) GTEST_SKIP() << "the ethercat variant's rows";
  ASSERT_TRUE(PollUntil(SlavesInOp)) << WireState();
  ASSERT_EQ(::kill(std::stoi(Environment("VELOMARCH_ECAT_SIM_PID")), SIGTERM), 0);
  ASSERT_TRUE(PollUntil([] { return WireState().find("ended\n") != std::string::npos; }));
  const std::string dump = Environment("VELOMARCH_ECAT_DUMP");
  EXPECT_EQ(TsharkLines({"-r", dump, "-Y", "_ws.malformed || _ws.expert.severity >= warning"}),
            std::vector<std::string>{});
  EXPECT_FALSE(TsharkLines({"-r", dump, "-Y", "ecat", "-c", "1"}).empty()) << "EtherCAT frames";
}

bool Gone(pid_t pid) {
  const std::string stat = bus_testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0);
}

bool KolvaneVariant() { return Environment("VELOMARCH_VARIANT") == "ethercat-kolvane"; }

// The line's modules: the external module Kolvane, or the user-mode master's two.
bool MapsAModule(pid_t pid) {
  const std::string maps = bus_testing::ReadFile("/proc/" + std::to_string(pid) + "/maps");
  if (KolvaneVariant()) return maps.find("Kolvane") != std::string::npos;
  return maps.find("VelomarchEtherCATConfig") != std::string::npos ||
         maps.find("VelomarchEtherCATExecute") != std::string::npos;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

constexpr const char* kThreadLeft = "un thread non e' terminato";
constexpr const char* kFailedToOpen = "Failed to open EtherCAT device";
constexpr const char* kKolvaneFailedToOpen = "Kolvane: Failed to open EtherCAT device (error = 0x";
constexpr const char* kKolvaneClosed = "Kolvane: EtherCAT device closed";

// After the dump: the server running the line ends in order on SIGTERM (its line's timer and
// receive thread stopped before the modules go: a thread left in an unloaded module would
// crash it; on Kolvane's line CloseKolvane ends the device's receive thread, and the module
// says so once in the server's stderr). Then a
// description whose cyclic command reaches one byte past the image: the server started on it
// says "Failed to open EtherCAT device" once and serves on without the line, and ends with
// exit code 0. The user-mode master's two modules are unloaded then; Kolvane stays loaded
// until the end, and its own open-failure text comes once before the server's.
TEST_F(BoardVariantOnTheBus, EtherCatServerEndsInOrderAndADescriptionThatDoesNotFitFailsToOpen) {
  if (!EtherCatUserVariant()) GTEST_SKIP() << "the ethercat-user variant's rows";
  const std::string machine = Environment("VELOMARCH_VARIANT_MACHINE");
  const std::string err = Environment("VELOMARCH_VARIANT_SERVER_STDERR");
  pid_t pid = bus_testing::ServerPidOnTheBus();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(MapsAModule(pid));
  proxy_->Release();
  proxy_.reset();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(PollUntil([&] { return Gone(pid); })) << "the server did not end";
  EXPECT_EQ(ErrorLog().find(kThreadLeft), std::string::npos) << ErrorLog();
  const std::string ended = bus_testing::ReadFile(err);
  EXPECT_EQ(ended.find("Sanitizer"), std::string::npos) << ended;
  EXPECT_EQ(ended.find("runtime error"), std::string::npos) << ended;
  EXPECT_EQ(Occurrences(ended, kFailedToOpen), 0u) << ended;
  if (KolvaneVariant()) EXPECT_EQ(Occurrences(ended, kKolvaneClosed), 1u) << ended;

  // Output image 16 bytes: 10 + 6 fits, 10 + 7 does not.
  const std::string eni =
      machine + (KolvaneVariant() ? "/ethercat_kolvane.xml" : "/ethercat_user.xml");
  std::string description = bus_testing::ReadFile(eni);
  const std::string fits = "<DataLength>6</DataLength><Cnt>6</Cnt>";
  const size_t at = description.find(fits);
  ASSERT_NE(at, std::string::npos);
  description.replace(at, fits.size(), "<DataLength>7</DataLength><Cnt>6</Cnt>");
  WriteText(eni, description);

  const std::string ownErr = machine + "/server_bad_eni.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, ownErr.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid = bus_testing::Spawn({Environment("VELOMARCH_SERVER")}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(PollUntil([&] { return bus_testing::ServerPidOnTheBus() == pid; }))
      << bus_testing::ReadFile(ownErr);
  ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&proxy_), com::S_OK);
  int status = -1;
  EXPECT_EQ(proxy_->GetSystemStatus(&status), com::S_OK);
  if (KolvaneVariant()) {
    // The refusal is the module's open; the server keeps the module and says it once.
    EXPECT_TRUE(PollUntil([&] {
      return Occurrences(bus_testing::ReadFile(ownErr), kFailedToOpen) == 2;
    })) << bus_testing::ReadFile(ownErr);
    EXPECT_EQ(Occurrences(bus_testing::ReadFile(ownErr), kKolvaneFailedToOpen), 1u)
        << bus_testing::ReadFile(ownErr);
    EXPECT_TRUE(MapsAModule(pid)) << "Kolvane stays loaded after a failed open";
  } else {
    EXPECT_TRUE(PollUntil([&] { return !MapsAModule(pid); })) << "a module stayed loaded";
    EXPECT_EQ(Occurrences(bus_testing::ReadFile(ownErr), kFailedToOpen), 1u)
        << bus_testing::ReadFile(ownErr);
  }
  proxy_->Release();
  proxy_.reset();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(bus_testing::WaitForExitCode(pid, kHangGuard), 0) << bus_testing::ReadFile(ownErr);
}

}  // namespace
