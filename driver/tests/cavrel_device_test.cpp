// The Cavrel units on the driver host: two simulated boards, unit 0's interrupt serving
// both, the configuration and calibration block going down in packets (read back from the
// boards' packet logs), the running images and the window requests.
#include "driver/boards/cavrel_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/boards/cavrel_io_link.h"
#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "driver/io_resolvers.h"
#include "driver/request_protocol.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "driver/tests/fakes/recording_core.h"
#include "platform/wdm/board_firmware.h"
#include "platform/wdm/irp.h"
#include "platform/win32/win32_api.h"
#include "sim/boards.h"

namespace {

using driver_testing::Answer;
using driver_testing::DriverMachine;
using driver_testing::Ioctl;
using driver_testing::ListedDevice;
using sim::CavrelUnitWindow;

constexpr const char* kCavrelId = "PCI\\VEN_5045&DEV_0001";
constexpr uint32_t kConfigure = 0x222068;

// Copies through memcpy because the packet offsets passed in need not be aligned for a uint32_t.
// The bytes are taken in host order, so the constants compared against hold on a little-endian
// host.
uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A block whose every value tells where it came from: table 2 values carry only a low byte
// (never 0), so what the packet adds above it shows plane, row and column.
std::vector<uint8_t> PatternBlock() {
  std::vector<uint8_t> block(kCavrelBlockBytes);
  uint8_t* configuration = block.data();
  uint8_t* calibration = block.data() + kCavrelConfigurationBytes;
  for (uint32_t e = 0; e < 12; ++e) {
    for (uint32_t v = 0; v < 60; ++v) {
      // Each entry is 240 bytes, 60 words, and a word names its own place: entry 5, value 2 is
      // 0xC0000502, which the transfer test later looks for in a packet.
      const uint32_t value = 0xC0000000u | e << 8 | v;
      std::memcpy(configuration + kCavrelConfigurationEntries + 240 * e + 4 * v, &value, 4);
    }
  }
  for (uint32_t n = 0; n < 5120; ++n) calibration[kCavrelTable1 + n] = static_cast<uint8_t>(n * 7);
  // Set after the loop above, which would otherwise overwrite them. Four distinct bytes make the
  // byte order visible: as they stand they read 0x04030201 little-endian, while the packet must
  // hold 0x01020304.
  calibration[0] = 1, calibration[1] = 2, calibration[2] = 3, calibration[3] = 4;
  for (uint32_t n = 0; n < 1200; ++n) {
    // The remainder keeps every value between 1 and 251, so it fits the low byte and a zero word
    // in a packet can only be an unused slot. The 1200 values are 12 planes of 10 rows by 10
    // columns.
    const uint32_t value = n % 251 + 1;
    std::memcpy(calibration + kCavrelTable2 + 4 * n, &value, 4);
  }
  // Lands at index 325, where the loop had left 325 % 251 + 1 = 75. With its indices added the
  // packet word becomes 0x0302057F, which the transfer test searches for.
  const uint32_t marked = 0x7F;  // plane 3, row 2, column 5
  std::memcpy(calibration + kCavrelTable2 + 4 * ((3 * 10 + 2) * 10 + 5), &marked, 4);
  for (uint32_t n = 0; n < 3840; ++n)
    calibration[kCavrelTable3 + n] = static_cast<uint8_t>(n * 3 + 1);
  for (uint32_t n = 0; n < 32; ++n) calibration[kCavrelTable4 + n] = static_cast<uint8_t>(0xA0 + n);
  return block;
}

// Drives the driver and the simulated boards in lockstep: nothing advances until a test calls
// Phase, so counts of phases, ticks and packets are exact. A test loads the units, sends a block
// with Configure, steps the phases and then reads the board windows, the packet logs and the
// core's tick count.
class CavrelUnits : public ::testing::Test {
 protected:
  // With one unit boards[1] stays null; Phase allows for that, but Board(1) must not be used then.
  // The fixture shares ownership of the boards, so their windows can still be read after a unit is
  // stopped. A failed assertion here leaves only this helper, not the calling test.
  void Load(int units = 2) {
    std::vector<wdm::DeviceEntry> devices;
    for (int n = 0; n < units; ++n) {
      boards[n] = std::make_shared<sim::CavrelUnitBoard>();
      devices.push_back(ListedDevice(kCavrelId, boards[n]));
    }
    ASSERT_EQ(machine.Load(std::move(devices)).devicesStarted, static_cast<size_t>(units));
  }
  void TearDown() override {
    // CloseUnit puts INVALID_HANDLE_VALUE back, so a handle the test closed itself is not closed a
    // second time here.
    for (win32::HANDLE& h : handles) {
      if (h != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(h);
    }
  }

  VemoCavrelDevice* Unit(int n) {
    return machine.DeviceAs<VemoCavrelDevice>("VemoCavrelDevice" + std::to_string(n));
  }
  CavrelUnitWindow& Board(int n) { return boards[n]->Window(); }
  win32::HANDLE Open(int n) {
    handles[n] = win32::CreateFile("\\\\.\\VemoCavrelDevice" + std::to_string(n));
    EXPECT_NE(handles[n], win32::INVALID_HANDLE_VALUE);
    return handles[n];
  }
  void CloseUnit(int n) {
    win32::CloseHandle(handles[n]);
    handles[n] = win32::INVALID_HANDLE_VALUE;
  }
  Answer Configure(int n, std::vector<uint8_t> block = PatternBlock()) {
    // Opens the unit only on first use, so a second Configure goes through the same handle and
    // reaches a unit that was never closed in between. The restart test depends on this.
    if (handles[n] == win32::INVALID_HANDLE_VALUE) Open(n);
    return Ioctl(handles[n], kConfigure, block, 0);
  }
  // One phase of every board, unit 1 first; unit 0's interrupt serves them all.
  void Phase() {
    // Unit 1 must have moved on before unit 0's interrupt comes, since that interrupt does the
    // work for both. In the other order unit 1 would be served on its previous phase.
    if (boards[1]) boards[1]->Cycle();
    ASSERT_TRUE(boards[0]->Cycle());
  }
  void Phases(int n) {
    for (int k = 0; k < n; ++k) Phase();
  }
  void Stop(int n) {
    // The request lives on this stack frame, so the stop has to be finished by the time
    // IoCallDriver returns. The tests rely on that too: they look at the board right after Stop.
    wdm::Irp irp;
    irp.stack.majorFunction = wdm::IrpMajor::Pnp;
    irp.stack.minorFunction = static_cast<uint8_t>(wdm::PnpMinor::StopDevice);
    irp.stack.deviceObject = Unit(n)->Object();
    wdm::IoCallDriver(Unit(n)->Object(), &irp);
  }
  // Runs until unit n is running (link state 5), at most that many phases.
  bool RunUntilRunning(int n, int phases = 2000) {
    // Looks before it steps, so a unit that is already running costs no phase. Each step moves
    // both boards, so waiting for unit 0 and then for unit 1 lets unit 0 carry on exchanging
    // meanwhile.
    for (int k = 0; k < phases; ++k) {
      if (Unit(n)->UnitRecord().linkState == kCavrelLinkRunning) return true;
      Phase();
    }
    return false;
  }

  // Declared ahead of machine so that it is built first and destroyed last, outliving the driver
  // that ticks it.
  driver_testing::RecordingCore core;
  DriverMachine machine;
  std::shared_ptr<sim::CavrelUnitBoard> boards[2];
  win32::HANDLE handles[2] = {win32::INVALID_HANDLE_VALUE, win32::INVALID_HANDLE_VALUE};
};

// ---- the service ----

TEST_F(CavrelUnits, UnitZeroAloneEchoesItsOwnPhase) {
  Load(1);
  ASSERT_TRUE(Configure(0).ok);
  for (int k = 0; k < 12; ++k) {
    Phase();
    EXPECT_EQ(Board(0).ReadWord(CavrelUnitWindow::kPhaseEcho), Board(0).Phase()) << k;
  }
  EXPECT_TRUE(Board(0).HostPresent());
}

TEST_F(CavrelUnits, UnitZerosPhaseGoesToBothBoards) {
  Load();
  // Without this offset the two counters would agree, and the echo on board 1 could not show whose
  // phase was written.
  Board(1).SetPhase(2);  // unit 1's own counter runs two phases apart
  ASSERT_TRUE(Configure(0).ok);
  ASSERT_TRUE(Configure(1).ok);
  for (int k = 0; k < 12; ++k) {
    Phase();
    // Guards the two checks below: if the counters ever met, an echo of the wrong unit's phase
    // would pass unnoticed.
    ASSERT_NE(Board(1).Phase(), Board(0).Phase());
    EXPECT_EQ(Board(0).ReadWord(CavrelUnitWindow::kPhaseEcho), Board(0).Phase()) << k;
    EXPECT_EQ(Board(1).ReadWord(CavrelUnitWindow::kPhaseEcho), Board(0).Phase()) << k;
  }
}

// Unit 1 writes unit 0's echo only once it is configured itself; until then unit 0 does.
TEST_F(CavrelUnits, AnUnconfiguredUnitOneLeavesUnitZeroItsOwnEcho) {
  Load();
  Board(1).SetPhase(2);
  ASSERT_TRUE(Configure(0).ok);
  for (int k = 0; k < 8; ++k) {
    Phase();
    EXPECT_EQ(Board(0).ReadWord(CavrelUnitWindow::kPhaseEcho), Board(0).Phase()) << k;
    EXPECT_EQ(Board(1).ReadWord(CavrelUnitWindow::kPhaseEcho), Board(1).Phase()) << k;
  }
}

TEST_F(CavrelUnits, BeforeTheBlockNothingTicksAndNoImageMoves) {
  Load();
  Open(0);
  Open(1);
  // Gives the input image a value other than zero, so the zero expected in the feedback image
  // below proves that nothing was copied rather than that there was nothing to copy.
  std::memset(Board(0).InputImage(), 0x5A, 576);
  for (int k = 0; k < 16; ++k) {
    Phase();
    EXPECT_EQ(Board(0).ReadWord(CavrelUnitWindow::kPhaseEcho), Board(0).Phase()) << k;
    EXPECT_EQ(Board(1).ReadWord(CavrelUnitWindow::kPhaseEcho), Board(1).Phase()) << k;
  }
  EXPECT_EQ(core.Ticks(), 0);
  EXPECT_EQ(GetCavrelFeedbackImage(0)[0], 0);
  EXPECT_TRUE(Board(0).Packets().empty());
  EXPECT_TRUE(Board(1).Packets().empty());
}

TEST_F(CavrelUnits, TheCoreRunsOncePerBoardCycle) {
  Load();
  ASSERT_TRUE(Configure(0).ok);
  Phases(8);
  // Sixteen phases are four board cycles of four phases each, so exactly four ticks are expected.
  // The eight phases run beforehand keep the start-up out of the list.
  std::vector<uint32_t> tickedAt;
  for (int k = 0; k < 16; ++k) {
    const int before = core.Ticks();
    Phase();
    if (core.Ticks() != before) tickedAt.push_back(Board(0).Phase());
  }
  // The phase back at 0 right after 3 is skipped; the core runs at phase 1.
  EXPECT_EQ(tickedAt, (std::vector<uint32_t>{1, 1, 1, 1}));
  // Equal counts mean that no tick was recorded outside the core mutex.
  EXPECT_EQ(core.TicksInCoreMutex(), core.Ticks());

  // A counter back at 0 from another phase runs the core at 0.
  while (Board(0).Phase() != 1) Phase();
  Phase();  // 2
  Board(0).SetPhase(0);
  const int before = core.Ticks();
  Phase();
  EXPECT_EQ(core.Ticks(), before + 1);
  Phase();  // 1: the cycle has run already
  EXPECT_EQ(core.Ticks(), before + 1);
}

TEST_F(CavrelUnits, TheHeartbeatFlipsEvery200Cycles) {
  Load(1);
  ASSERT_TRUE(Configure(0).ok);
  std::vector<int> flips;
  uint32_t bit = Board(0).ReadWord(CavrelUnitWindow::kHeartbeat);
  // 900 cycles leave room for at least three flips at 200 cycles each, wherever the count stood at
  // the start. Only the distances between flips are checked, 800 phases each, so the position of
  // the first one does not matter.
  for (int k = 0; k < 4 * 900; ++k) {
    Phase();
    const uint32_t now = Board(0).ReadWord(CavrelUnitWindow::kHeartbeat);
    if (now != bit) flips.push_back(k);
    bit = now;
  }
  ASSERT_GE(flips.size(), 3u);
  for (size_t n = 1; n < flips.size(); ++n) EXPECT_EQ(flips[n] - flips[n - 1], 4 * 200);
}

TEST_F(CavrelUnits, ImagesMoveEachWayOnceRunning) {
  Load();
  ASSERT_TRUE(Configure(0).ok);
  ASSERT_TRUE(Configure(1).ok);
  ASSERT_TRUE(RunUntilRunning(0));
  ASSERT_TRUE(RunUntilRunning(1));
  for (int n = 0; n < 2; ++n) {
    // The offset of 16 makes the two input images differ at every byte, so feedback taken from the
    // wrong board would fail the comparison.
    for (uint32_t b = 0; b < 576; ++b) Board(n).InputImage()[b] = static_cast<uint8_t>(b + 16 * n);
  }
  std::vector<uint8_t> seen[2];
  // The action runs inside the core's tick and stands in for the control program: it copies the
  // feedback it is given and leaves a command byte to be sent. It holds seen by reference, so no
  // phase may run once this test has returned.
  core.SetTickAction([&] {
    for (int n = 0; n < 2; ++n) {
      seen[n].assign(GetCavrelFeedbackImage(n), GetCavrelFeedbackImage(n) + 576);
      GetCavrelCommandImage(n)[100] = static_cast<uint8_t>(0x40 + n);
    }
  });
  Phases(16);  // unit 1 is served before unit 0's tick: its output goes a cycle later
  for (int n = 0; n < 2; ++n) {
    ASSERT_EQ(seen[n].size(), 576u);
    EXPECT_TRUE(std::equal(seen[n].begin(), seen[n].end(), Board(n).InputImage())) << n;
    ASSERT_FALSE(Board(n).Packets().empty());
    // The last packet is the one that counts, because earlier ones were written before the tick
    // action had set byte 100. Bytes 576 and 578 carry the command and the phase, and 250 with 203
    // is the pair seen in the running state.
    const auto& last = Board(n).Packets().back().bytes;
    EXPECT_EQ(last[100], 0x40 + n);
    EXPECT_EQ(last[576], 250);
    EXPECT_EQ(last[578], 203);
  }
  EXPECT_EQ(GetCavrelFeedbackImage(), GetCavrelFeedbackImage(0));  // unit 0's cells
}

TEST_F(CavrelUnits, AReleasedUnitOneIsNeverTouchedAgain) {
  Load();
  ASSERT_TRUE(Configure(0).ok);
  ASSERT_TRUE(Configure(1).ok);
  ASSERT_TRUE(RunUntilRunning(1));
  Stop(1);
  EXPECT_EQ(Board(1).ReadWord(CavrelUnitWindow::kMarker), 0u);  // let go
  // Callers of the getter receive the dummy cell instead of a pointer into a unit that has been
  // released, so they need no null check.
  EXPECT_EQ(GetCavrelFeedbackImage(1), DummyCell);
  std::memset(Board(1).Base() + 0x3000, 0xAA, 0x1000);
  const int before = core.Ticks();
  // Steps board 0 directly instead of calling Phase, which would also cycle board 1. That keeps
  // board 1's own simulation out of the check on the 0xAA bytes, and any change to them would come
  // from serving unit 0.
  for (int k = 0; k < 16; ++k) ASSERT_TRUE(boards[0]->Cycle());
  EXPECT_GT(core.Ticks(), before);  // unit 0 goes on
  EXPECT_TRUE(std::all_of(Board(1).Base() + 0x3000, Board(1).Base() + 0x4000,
                          [](uint8_t b) { return b == 0xAA; }));
}

TEST_F(CavrelUnits, AReleasedUnitZeroLetsItsBoardGoAndServesNothing) {
  Load();
  ASSERT_TRUE(Configure(0).ok);
  ASSERT_TRUE(Configure(1).ok);
  ASSERT_TRUE(RunUntilRunning(1));
  Stop(0);
  EXPECT_EQ(Board(0).ReadWord(CavrelUnitWindow::kMarker), 0u);
  const int before = core.Ticks();
  boards[1]->Cycle();  // takes what was written before the stop
  // Clears the log only after the cycle above has taken the pending packet. Done earlier, that
  // packet would show up below as if unit 1 were still being served.
  Board(1).ClearPackets();
  for (int k = 0; k < 8; ++k) {
    boards[1]->Cycle();
    EXPECT_TRUE(boards[1]->Window().InterruptRegister() == 0);  // still acknowledged
    EXPECT_FALSE(boards[0]->Cycle());                           // nobody claims it
  }
  EXPECT_EQ(core.Ticks(), before);
  EXPECT_TRUE(Board(1).Packets().empty());
}

// ---- the transfer, as the board sees it ----

struct Seen {
  // One packet reduced to the two bytes that tell the stage of the transfer, command from byte 576
  // and phase from byte 578. The defaulted comparison is what lets EXPECT_EQ match it against the
  // expected sequence.
  int command;
  int phase;
  bool operator==(const Seen&) const = default;
};

TEST_F(CavrelUnits, TheBlockGoesDownInPacketsThenTheImages) {
  Load();
  const std::vector<uint8_t> block = PatternBlock();
  ASSERT_TRUE(Configure(0, block).ok);
  ASSERT_TRUE(RunUntilRunning(0));
  Phases(12);
  const auto& packets = Board(0).Packets();

  // Lists the transfer in order, 42 packets in all: index 0 is table 4, 1 to 11 table 1, 12 to 20
  // table 2, 21 to 32 table 3 and 33 to 41 the configuration. The packet indices used further down
  // come from these counts.
  std::vector<Seen> expected;
  auto add = [&](int count, int command, int phase) {
    for (int n = 0; n < count; ++n) expected.push_back({command, phase});
  };
  add(1, 245, 201);
  add(11, 248, 201);
  add(9, 246, 201);
  add(10 + 1 + 1, 247, 201);  // ten, an empty one, and that one again
  add(8 + 1, 249, 202);       // eight and the last again
  // Makes sure that at least two image packets follow the 42 transfer packets, so the second loop
  // below has something to check and no index runs past the log.
  ASSERT_GT(packets.size(), expected.size() + 1);
  for (size_t n = 0; n < expected.size(); ++n) {
    EXPECT_EQ((Seen{packets[n].bytes[576], packets[n].bytes[578]}), expected[n]) << n;
    if (n > 0) EXPECT_GE(packets[n].cycle - packets[n - 1].cycle, 2u) << n;
  }
  for (size_t n = expected.size(); n < packets.size(); ++n) {
    EXPECT_EQ((Seen{packets[n].bytes[576], packets[n].bytes[578]}), (Seen{250, 203})) << n;
  }

  // Table 4 alone in the first packet.
  const uint8_t* first = packets[0].bytes.data();
  EXPECT_TRUE(std::all_of(first, first + 576, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::memcmp(first + 584, block.data() + kCavrelConfigurationBytes + kCavrelTable4, 32),
            0);
  EXPECT_EQ(first[579], 1);
  // Table 1 row 0's first four bytes, reversed.
  const uint8_t* row0 = packets[1].bytes.data();
  EXPECT_EQ(row0[0], 0);
  EXPECT_EQ(row0[3], 1);
  EXPECT_EQ(Le32(row0 + 8), 0x01020304u);
  EXPECT_EQ(packets[11].bytes[7 * 48], 127);    // the eighth record of the last: row 127
  EXPECT_EQ(packets[11].bytes[8 * 48 + 3], 0);  // and nothing after it

  // Table 2: 972 values, none of row or column 9, the marked one with its indices.
  std::vector<uint32_t> values;
  // Nine packets of 12 records are 108, one for each of 9 rows in 12 planes. Each carries nine
  // values and leaves its tenth word zero, which gives 12 * 9 * 9 = 972 values; zeros can be
  // skipped because the pattern has none.
  for (size_t n = 12; n < 21; ++n) {
    for (uint32_t r = 0; r < 12; ++r) {
      for (uint32_t k = 0; k < 10; ++k) {
        const uint32_t v = Le32(packets[n].bytes.data() + 48 * r + 8 + 4 * k);
        if (v != 0) values.push_back(v);
      }
    }
  }
  EXPECT_EQ(values.size(), 972u);
  EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](uint32_t v) {
    // The packet puts the column above the value, then the row, then the plane: 0x0302057F is
    // plane 3, row 2, column 5, value 0x7F.
    return (v >> 16 & 0xFF) < 9 && (v >> 8 & 0xFF) < 9 && (v >> 24) < 12;
  }));
  EXPECT_NE(std::find(values.begin(), values.end(), 0x0302057Fu), values.end());

  // Table 3: plane and row in each record, its eight values, then two zeros.
  const uint8_t* t3 = packets[21].bytes.data() + 48 * 11;  // plane 1, row 1
  EXPECT_EQ(t3[0], 1);
  EXPECT_EQ(t3[1], 1);
  EXPECT_EQ(
      std::memcmp(t3 + 8, block.data() + kCavrelConfigurationBytes + kCavrelTable3 + 32 * 11, 32),
      0);
  EXPECT_EQ(Le32(t3 + 40) | Le32(t3 + 44), 0u);
  const uint8_t* empty = packets[31].bytes.data();
  EXPECT_TRUE(std::all_of(empty, empty + 576, [](uint8_t b) { return b == 0; }));

  // The configuration: headers only with flag 255, then the values of each step.
  const uint8_t* headers = packets[33].bytes.data();
  for (uint32_t e = 0; e < 12; ++e) {
    EXPECT_EQ(headers[48 * e], e);
    EXPECT_EQ(headers[48 * e + 3], 255);
    for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(Le32(headers + 48 * e + 8 + 4 * k), 0u);
  }
  // Step 1 carries nine values and leaves the tenth word zero. Value 2 goes first, at word 0, so
  // value 10 stands at word 8 as 0xC000050A; step 7 starts at value 51, which is 0x33.
  const uint8_t* step1 = packets[34].bytes.data() + 48 * 5;  // entry 5: values 2-10
  EXPECT_EQ(step1[3], 0);
  EXPECT_EQ(Le32(step1 + 8), 0xC0000502u);
  EXPECT_EQ(Le32(step1 + 8 + 4 * 8), 0xC000050Au);
  EXPECT_EQ(Le32(step1 + 8 + 4 * 9), 0u);
  const uint8_t* step7 = packets[40].bytes.data() + 48 * 11;  // entry 11: values 51-58
  EXPECT_EQ(Le32(step7 + 8), 0xC0000B33u);
  EXPECT_EQ(Le32(step7 + 8 + 4 * 7), 0xC0000B3Au);
}

// The board's busy byte holds the configuration (and the images); the calibration transfer
// does not refresh it and goes on every second cycle.
TEST_F(CavrelUnits, ABusyBoardHoldsTheConfiguration) {
  Load(1);
  // Six board cycles of four phases each, well above the two cycles between calibration packets,
  // so the two kinds of pacing can be told apart.
  Board(0).SetBusyPhases(4 * 6);
  ASSERT_TRUE(Configure(0).ok);
  ASSERT_TRUE(RunUntilRunning(0, 4000));
  const auto& packets = Board(0).Packets();
  ASSERT_GE(packets.size(), 41u);
  // Packets 0 to 32 are the calibration, spaced exactly two cycles apart however long the board
  // stays busy. The gap before packet 33, the first of the configuration, is in neither loop
  // because it belongs to the change from one to the other.
  for (size_t n = 1; n < 33; ++n) EXPECT_EQ(packets[n].cycle - packets[n - 1].cycle, 2u) << n;
  for (size_t n = 34; n < 41; ++n) EXPECT_GE(packets[n].cycle - packets[n - 1].cycle, 6u) << n;
}

TEST_F(CavrelUnits, CloseSendsTwoClosingPacketsThenGoesIdle) {
  Load(1);
  ASSERT_TRUE(Configure(0).ok);
  ASSERT_TRUE(RunUntilRunning(0));
  Phases(8);
  CloseUnit(0);
  Phase();  // the board takes the image written before the close
  Board(0).ClearPackets();
  // Sixteen cycles are far more than two packets need, so a count of exactly two also shows that
  // the unit stopped sending afterwards.
  Phases(64);
  const auto& packets = Board(0).Packets();
  ASSERT_EQ(packets.size(), 2u);
  for (const auto& p : packets) {
    EXPECT_EQ(p.bytes[578], 205);
    EXPECT_EQ(p.bytes[576], 0);
  }
  const int ticks = core.Ticks();
  Phases(8);
  EXPECT_GT(core.Ticks(), ticks);  // the core goes on ticking after Close
}

TEST_F(CavrelUnits, ANewBlockRestartsTheTransfer) {
  Load(1);
  ASSERT_TRUE(Configure(0).ok);
  ASSERT_TRUE(RunUntilRunning(0));
  ASSERT_TRUE(Configure(0).ok);
  // Clearing the log before this phase would leave a packet of the first transfer at its front,
  // and the check for command 245 would look at the wrong one.
  Phase();  // the board takes the last configuration packet
  Board(0).ClearPackets();
  Phases(16);
  ASSERT_FALSE(Board(0).Packets().empty());
  EXPECT_EQ(Board(0).Packets()[0].bytes[576], 245);
  // No packet with the running command may appear: the new block takes the unit out of the
  // exchange until the whole transfer has been repeated.
  EXPECT_TRUE(std::none_of(Board(0).Packets().begin(), Board(0).Packets().end(),
                           [](const auto& p) { return p.bytes[576] == 250; }));
}

// ---- requests ----

struct WindowCase {
  const char* name;
  uint32_t code;
  uint32_t offset;
  uint32_t inBytes;
  uint32_t outBytes;
  bool ok;
  uint32_t returned;
};

TEST_F(CavrelUnits, WindowRequestsStayInsideTheWindow) {
  Load();
  const win32::HANDLE h = Open(0);
  const uint32_t end = CavrelUnitWindow::kSize;
  // A block covers 1024 bytes and a quad 16, and a reply or write adds 4 bytes for the offset. A
  // quad at end - 16 just fits, while end - 12 would run 4 bytes over. In the last case 0xFFFFFFF8
  // + 16 wraps to 8 in 32 bits, so a check on the plain sum would let it through.
  const WindowCase cases[] = {
      {"byte read", 0x224830, 0x2008, 8, 8, true, 8},
      {"byte read past the end", 0x224830, end, 8, 8, false, 0},
      {"byte read, reply too short", 0x224830, 0x2008, 8, 4, false, 0},
      {"byte write past the end", 0x224834, end, 8, 0, false, 0},
      {"block read at the end", 0x22483C, end - 1024, 4, 1028, true, 1028},
      {"block read across the end", 0x22483C, end - 1020, 4, 1028, false, 0},
      {"block write across the end", 0x224840, end - 1020, 1028, 0, false, 0},
      {"block write, short input", 0x224840, 0, 1000, 0, false, 0},
      {"quad read at the end", 0x224844, end - 16, 4, 20, true, 20},
      {"quad read across the end", 0x224844, end - 12, 4, 20, false, 0},
      {"quad write across the end", 0x224848, end - 12, 20, 0, false, 0},
      {"offset that wraps", 0x224844, 0xFFFFFFF8u, 4, 20, false, 0},
  };
  // The marker goes into unit 1's window because block requests sent through unit 0's handle land
  // there. The inputs are filled with 0xEE, so a refused write that got through would replace a
  // 0x33.
  std::memset(Board(1).Base() + end - 1024, 0x33, 1024);
  for (const WindowCase& c : cases) {
    std::vector<uint8_t> in(c.inBytes, 0xEE);
    std::memcpy(in.data(), &c.offset, 4);
    const Answer a = Ioctl(h, c.code, in, c.outBytes);
    EXPECT_EQ(a.ok, c.ok) << c.name;
    EXPECT_EQ(a.returned, c.returned) << c.name;
  }
  // Refused writes touched nothing; the block requests go to the unit that started last.
  EXPECT_TRUE(std::all_of(Board(1).Base() + end - 1024, Board(1).Base() + end,
                          [](uint8_t b) { return b == 0x33; }));
  const Answer block = Ioctl(h, 0x22483C, driver_testing::RequestWords(end - 1024, 0), 1028);
  ASSERT_TRUE(block.ok);
  EXPECT_EQ(block.out[4], 0x33);
  Board(0).Base()[0x2008] = 0x42;
  const Answer byte = Ioctl(h, 0x224830, driver_testing::RequestWords(0x2008, 0), 8);
  EXPECT_EQ(driver_testing::ReplyWord(byte), 0x42u);  // its own window
}

TEST_F(CavrelUnits, BadAndUnservedRequests) {
  Load(1);
  const win32::HANDLE h = Open(0);
  // The request succeeds yet reports no bytes, even though a two-byte reply buffer is offered.
  const Answer number = Ioctl(h, static_cast<uint32_t>(DriverRequestCode::ReadNumberDevice), {}, 2);
  EXPECT_TRUE(number.ok);
  EXPECT_EQ(number.returned, 0u);
  for (uint32_t code :
       {static_cast<uint32_t>(DriverRequestCode::HandlingHec), 0x224C64u, 0x224C9Cu}) {
    const Answer a = Ioctl(h, code, std::vector<uint8_t>(64, 0), 64);
    EXPECT_EQ(a.error, win32::Win32Error::InvalidParameter) << std::hex << code;
  }
  // A short block is refused whole: the unit stays unconfigured and ticks nothing.
  std::vector<uint8_t> shortBlock = PatternBlock();
  // One byte less than the full block is enough for a refusal, so the length has to match and is
  // not rounded or padded.
  shortBlock.pop_back();
  const Answer refused = Ioctl(h, kConfigure, shortBlock, 0);
  EXPECT_EQ(refused.error, win32::Win32Error::InvalidParameter);
  EXPECT_EQ(Unit(0)->UnitState(), kCavrelNotConfigured);
  Phases(16);
  EXPECT_EQ(core.Ticks(), 0);
  EXPECT_TRUE(Board(0).Packets().empty());
}

TEST_F(CavrelUnits, StartedUnitsPublishTheirImages) {
  Load();
  EXPECT_EQ(machine.State().CavrelUnits[0], Unit(0));
  EXPECT_EQ(machine.State().CavrelUnits[1], Unit(1));
  EXPECT_EQ(GetCavrelFeedbackImage(1), Unit(1)->Images().input);
  EXPECT_EQ(GetCavrelCommandImage(0), Unit(0)->Images().output);
  EXPECT_EQ(GetCavrelFeedbackImage(), Unit(0)->Images().input);  // unit 0's, not the last

  const uint32_t input = 11u << 24 | 1u << 16 | 10u << 8 | 35u;
  EXPECT_EQ(ResolvePlcPoint(input), reinterpret_cast<uintptr_t>(CavrelPlcImages[2].bytes));
  // Unloading removes the devices while the image pointers are globals that live on, so they must
  // be cleared with them. This has to stay the last step, since Unit(n) has no device to return
  // afterwards.
  machine.Unload();
  EXPECT_EQ(CavrelFeedbackImages[1], nullptr);  // nothing points into a removed unit
  EXPECT_EQ(LastCavrelFeedbackImage, nullptr);
}

// ---- the I/O link ----

std::vector<uint8_t> Selection(uint32_t count,
                               const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
  // The record is a count, then 32 flags from byte 4, then 32 values from byte 132, 260 bytes in
  // all. At most 32 entries fit: the flag of a 33rd would fall on the first value.
  std::vector<uint8_t> record(kCavrelSelectionBytes, 0);
  std::memcpy(record.data(), &count, 4);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::memcpy(record.data() + 4 + 4 * i, &entries[i].first, 4);
    std::memcpy(record.data() + 132 + 4 * i, &entries[i].second, 4);
  }
  return record;
}

// Does not check the length, so the reply must hold at least 4 * (n + 1) bytes. Word 33 of a
// selection reply is byte 132, the first value.
uint32_t Word(const Answer& a, int n) { return Le32(a.out.data() + 4 * n); }

TEST_F(CavrelUnits, TheIoLinkBuildsItsSlotsInBothBanks) {
  Load();
  const win32::HANDLE h = Open(1);  // any unit: the link is unit 0's
  struct ModeCase {
    uint32_t mode;
    uint32_t code;
  };
  // The mode takes effect at the start request, so each case sets it and starts again before bits
  // 2 and 3 of the control word are read. Modes 7 and 2 share code 2.
  for (const ModeCase c : {ModeCase{0, 0}, {1, 1}, {3, 3}, {7, 2}, {2, 2}}) {
    ASSERT_TRUE(Ioctl(h, 0x224460, driver_testing::RequestWords(0, c.mode), 0).ok);
    ASSERT_TRUE(Ioctl(h, 0x22446C, {}, 8).ok);
    EXPECT_EQ(Board(0).ReadWord(CavrelUnitWindow::kIoControl) >> 2 & 3, c.code) << c.mode;
  }
  ASSERT_TRUE(Ioctl(h, 0x224464, driver_testing::RequestWords(0, 40), 0).ok);  // reads as 31
  std::vector<std::pair<uint32_t, uint32_t>> descriptors;
  for (uint32_t i = 0; i < 32; ++i) descriptors.push_back({1, 0x100 + i + 1});
  ASSERT_TRUE(Ioctl(h, 0x224468, Selection(32, descriptors), 0).ok);
  const Answer start = Ioctl(h, 0x22446C, {}, 8);
  ASSERT_TRUE(start.ok);
  EXPECT_EQ(Word(start, 1), 0u);
  for (int bank = 0; bank < 2; ++bank) {
    // 28 and 29 are the two sides of the change from 6 to 9 in byte 1, and 31 is the highest
    // module once the requested 40 has been cut down.
    for (int k : {1, 28, 29, 31}) {
      EXPECT_EQ(Board(0).OutputSlotByte(bank, k, 0), k) << bank << " " << k;
      EXPECT_EQ(Board(0).OutputSlotByte(bank, k, 1), k >= 29 ? 9 : 6) << k;
      EXPECT_EQ(Board(0).OutputSlotByte(bank, k, 6), 1) << k;
    }
    EXPECT_EQ(Board(0).OutputSlotByte(bank, 0, 6), 0);  // slot 0 serves no module
  }
  EXPECT_EQ(Board(0).ReadWord(CavrelUnitWindow::kIoControl) & 3, 3u);  // running, bank 1
}

TEST_F(CavrelUnits, TheIoLinkRequestsExchangeSelectedWords) {
  Load();
  const win32::HANDLE h = Open(0);
  const Answer early = Ioctl(h, 0x224470, {}, 8);
  ASSERT_TRUE(early.ok);
  EXPECT_EQ(Word(early, 1), 0xFFFFFFFFu);  // not started

  ASSERT_TRUE(Ioctl(h, 0x224464, driver_testing::RequestWords(0, 3), 0).ok);
  ASSERT_TRUE(Ioctl(h, 0x224478, Selection(3, {{1, 0x1111}, {1, 0x2222}, {1, 0x3333}}), 0).ok);
  // The second selection runs over the first so that a skipped entry can be seen: module 2 has
  // flag 0 and must keep 0x2222, while modules 1 and 3 take their new words.
  ASSERT_TRUE(Ioctl(h, 0x224478, Selection(3, {{1, 0xA1}, {0, 0xA2}, {1, 0x1A3}}), 0).ok);
  for (int k = 1; k <= 3; ++k) Board(0).SetModuleInput(k, static_cast<uint16_t>(0x500 + k));
  ASSERT_TRUE(Ioctl(h, 0x22446C, {}, 8).ok);
  EXPECT_EQ(Board(0).ModuleOutput(1), 0xA1);
  EXPECT_EQ(Board(0).ModuleOutput(2), 0x2222);  // flag 0: left as it was
  EXPECT_EQ(Board(0).ModuleOutput(3), 0x1A3);

  const Answer inputs = Ioctl(h, 0x224474, Selection(3, {{1, 7}, {0, 7}, {1, 7}}), 260);
  ASSERT_TRUE(inputs.ok);
  EXPECT_EQ(inputs.returned, 260u);
  // Entry i serves module i + 1, so module 1's input 0x501 comes back in the first value, word 33.
  EXPECT_EQ(Word(inputs, 33), 0x501u);
  EXPECT_EQ(Word(inputs, 34), 7u);  // flag 0: the value stays
  EXPECT_EQ(Word(inputs, 35), 0x503u);

  // The board has not finished: nothing moves. Then one exchange on the other bank.
  Board(0).HoldIoExchange(true);
  // Starting the link has already written outputs, so the counters are reset to see the exchange
  // requests alone.
  Board(0).ClearBankWrites();
  EXPECT_EQ(Word(Ioctl(h, 0x224470, {}, 8), 1), 0u);
  EXPECT_EQ(Board(0).Bank(0).outputWrites + Board(0).Bank(1).outputWrites, 0);
  // With the exchange held, the test sets the completion status itself. The request then returns
  // that status, writes three outputs to bank 0, as the start had left the link on bank 1, and
  // clears the word for the next round.
  Board(0).WriteWord(CavrelUnitWindow::kIoStatus, 0x10000);
  EXPECT_EQ(Word(Ioctl(h, 0x224470, {}, 8), 1), 0x10000u);
  EXPECT_EQ(Board(0).Bank(0).outputWrites, 3);
  EXPECT_EQ(Board(0).Bank(1).outputWrites, 0);
  EXPECT_EQ(Board(0).ReadWord(CavrelUnitWindow::kIoStatus), 0u);

  for (uint32_t code : {0x224468u, 0x224474u, 0x224478u}) {  // short selection records
    EXPECT_EQ(Ioctl(h, code, std::vector<uint8_t>(256, 1), 260).error,
              win32::Win32Error::InvalidParameter)
        << std::hex << code;
  }
}

TEST_F(CavrelUnits, TheCoreStartsTheIoLinkAndExchangesEveryCycle) {
  Load();
  ASSERT_TRUE(Configure(0).ok);
  ASSERT_TRUE(RunUntilRunning(0));
  for (int k = 1; k <= 3; ++k) Board(0).SetModuleInput(k, static_cast<uint16_t>(0x700 + k));
  Board(0).ClearBankWrites();
  CavrelIoLinkPoints.moduleCount = 3;
  CavrelIoLinkPoints.request = 1;
  // One full cycle gives the core one tick, and that single tick has to take the request from 1 to
  // 2, build the slots and make the first exchange.
  Phases(4);
  EXPECT_EQ(CavrelIoLinkPoints.request, 2);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(Board(0).OutputSlotByte(0, k, 0), k);
  EXPECT_EQ(Board(0).OutputSlotByte(0, 4, 0), 0);
  // Each module's slot built, then its word written, in both banks: the first exchange
  // writes the outputs once per bank.
  EXPECT_EQ(Board(0).Bank(0).outputWrites, 2 * 3);
  EXPECT_EQ(Board(0).Bank(1).outputWrites, 2 * 3);

  // Bit 16 is set on purpose: 0x10061 must reach module 1 as 0x0061. Index 0 is left out because
  // slot 0 serves no module.
  for (int k = 1; k <= 3; ++k) CavrelIoLinkPoints.outputs[k] = 0x10000u + 0x60u + k;
  Phases(12);
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(CavrelIoLinkPoints.inputs[k], 0x700u + k) << k;
    EXPECT_EQ(Board(0).ModuleOutput(k), 0x60 + k) << k;  // low 16 bits
  }
}

TEST_F(CavrelUnits, AReleasedUnitZeroTakesTheIoLinkWithIt) {
  Load();
  const win32::HANDLE h = Open(1);
  ASSERT_TRUE(Ioctl(h, 0x224464, driver_testing::RequestWords(0, 2), 0).ok);
  Stop(0);
  // Fills the upper part of the window after the stop, so the start request below would show as a
  // changed byte if it still reached board 0. The request itself succeeds and reports the missing
  // link in its reply word.
  std::memset(Board(0).Base() + 0x4000, 0xAA, 0x4000);
  const Answer start = Ioctl(h, 0x22446C, {}, 8);
  ASSERT_TRUE(start.ok);
  EXPECT_EQ(Word(start, 1), 0xFFFFFFFFu);
  EXPECT_TRUE(std::all_of(Board(0).Base() + 0x4000, Board(0).Base() + 0x8000,
                          [](uint8_t b) { return b == 0xAA; }));
}

}  // namespace
