// The port boards on simulated cards: start programming, point declarations and the cycle
// scan, and the two port codes through the win32 device calls.
#include "driver/port_boards.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "driver/driver_cells.h"
#include "driver/io_resolvers.h"
#include "driver/port_board_devices.h"
#include "driver/request_protocol.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "platform/wdm/port_space.h"
#include "platform/win32/win32_api.h"
#include "sim/boards.h"

namespace {

using driver_testing::Answer;
using driver_testing::Bytes;
using driver_testing::DriverMachine;
using driver_testing::Ioctl;
using driver_testing::ListedDevice;
using sim::PortAccess;

constexpr uint32_t k8255Base = 0x300;
constexpr uint32_t kPciBase = 0x320;

// Packs a point declaration: bit 31 for an output, the kind from bit 24, the unit from bit 16 and
// the port from bit 8. Unit 1, port 2 as an input gives 0x00010200 plus the kind. The kind must
// stay below 0x80 to leave the direction bit alone.
uint32_t Plc(int kind, bool output, int unit, int port) {
  return (output ? 0x80000000u : 0u) | static_cast<uint32_t>(kind) << 24 |
         static_cast<uint32_t>(unit) << 16 | static_cast<uint32_t>(port) << 8;
}

// Keeps the order of the writes, since the order of programming is part of what is checked, and
// drops the reads made in between.
std::vector<PortAccess> Writes(const std::vector<PortAccess>& log) {
  std::vector<PortAccess> writes;
  for (const PortAccess& a : log) {
    if (a.write) writes.push_back(a);
  }
  return writes;
}

class PortBoards : public ::testing::Test {
 protected:
  void SetUp() override {
    card8255 = std::make_shared<sim::PortBoardCard>(false);
    cardPci = std::make_shared<sim::PortBoardCard>(true);
    // The pins are set before the load because the start already reads ports B and C into the
    // board image.
    card8255->Board().SetInputPins(1, 0x3C);
    card8255->Board().SetInputPins(2, 0xC3);
    const auto report = machine.Load({ListedDevice("VEMOTIME8255", card8255, k8255Base),
                                      ListedDevice("PCI\\VEN_6666&DEV_0001", cardPci, kPciBase)});
    ASSERT_EQ(report.devicesStarted, 2u);
  }

  DriverMachine machine;
  std::shared_ptr<sim::PortBoardCard> card8255;
  std::shared_ptr<sim::PortBoardCard> cardPci;
};

TEST_F(PortBoards, StartProgramsTheCountersAndBothChips) {
  // Offset 11 takes the three counters' control bytes, and offset 8 then takes counter 0's count,
  // low byte first: 0x17 and 0x04 make 0x0417. Offsets 3 and 7 are the two chips' control words,
  // and offsets 0 and 4 their A ports, set to zero last.
  const std::vector<PortAccess> expected8255 = {
      {true, 11, 0x36}, {true, 11, 0x76}, {true, 11, 0xB6}, {true, 8, 0x17}, {true, 8, 0x04},
      {true, 3, 0x8B},  {true, 7, 0x8B},  {true, 0, 0},     {true, 4, 0}};
  EXPECT_EQ(Writes(card8255->Board().Accesses()), expected8255);
  EXPECT_EQ(card8255->Board().InitialCount(0), 0x0417);
  EXPECT_EQ(card8255->Board().CounterMode(2), 3);
  EXPECT_EQ(card8255->Board().ControlWord(1), 0x8B);
  auto* device = machine.DeviceAs<PortBoardDevice>("Timer8255Device0");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->BoardImage(1), 0x3C);  // B and C read at start
  EXPECT_EQ(device->BoardImage(2), 0xC3);
  // The PCI card gets a different count, 0x07D0 or 2000, where the other one has 0x0417 or 1047.
  EXPECT_EQ(cardPci->Board().InitialCount(0), 0x07D0);
  EXPECT_EQ(machine.State().PortBoard8255[0], device);
  EXPECT_NE(machine.State().PortBoardPci[0], nullptr);
}

TEST_F(PortBoards, ADeclaredInputIsConfiguredByTheNextScanBeforeItIsRead) {
  const uintptr_t cell = ResolvePlcPoint(Plc(kPort8255Kind, false, 0, 2));
  // Points of the 8255 board live in slot B, those of the PCI board in slot A.
  AuxiliaryCard& slot = AuxiliaryCards.cards[static_cast<int>(PortSlot::B)];
  EXPECT_EQ(cell, reinterpret_cast<uintptr_t>(&slot.inputImage[2]));
  // 0x80 is the 8255's mode-set flag, and 0x09 makes both halves of port C inputs.
  EXPECT_EQ(slot.control[0], 0x89);
  // The declaration itself does not touch the board; clearing this flag leaves the control words
  // to the next scan.
  EXPECT_EQ(slot.programmed, 0);
  card8255->Board().ClearAccesses();
  ServiceAuxiliaryCards(machine.State(), AuxiliaryForm::SplitFourCards, AuxiliaryHalf::Inputs);
  const auto log = card8255->Board().Accesses();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], (PortAccess{true, 3, 0x89}));
  // No point of the second chip was declared, so its control word is still 0x00 when the scan
  // writes it out.
  EXPECT_EQ(log[1], (PortAccess{true, 7, 0x00}));
  EXPECT_EQ(log[2], (PortAccess{false, 2, 0xC3}));
  EXPECT_EQ(slot.inputImage[2], 0xC3);
  EXPECT_EQ(slot.programmed, 1);
  card8255->Board().ClearAccesses();
  ServiceAuxiliaryCards(machine.State(), AuxiliaryForm::SplitFourCards,
                        AuxiliaryHalf::Inputs);  // configured: the inputs only
  EXPECT_EQ(card8255->Board().Accesses().size(), 1u);
}

TEST_F(PortBoards, InputModeBitsStayOnceSet) {
  ResolvePlcPoint(Plc(kPort8255Kind, false, 0, 0));
  ResolvePlcPoint(Plc(kPort8255Kind, false, 0, 1));
  AuxiliaryCard& slot = AuxiliaryCards.cards[static_cast<int>(PortSlot::B)];
  // Port A adds 0x10 and port B 0x02 to the mode-set flag 0x80, which gives 0x92.
  EXPECT_EQ(slot.control[0], 0x92);
  ResolvePlcPoint(Plc(kPort8255Kind, true, 0, 0));
  // Declaring port A as an output as well sets its output enable but does not take the input bit
  // 0x10 away again.
  EXPECT_EQ(slot.control[0], 0x92);
  EXPECT_EQ(slot.outputEnable[0], 1);
}

TEST_F(PortBoards, OutputsAreWrittenAfterTheTickAndOtherSlotsStayApart) {
  // The resolver returns the address of the byte in the output image; the program writes there,
  // and only the scan carries it to the card.
  const auto cell = reinterpret_cast<uint8_t*>(ResolvePlcPoint(Plc(kPciPortKind, true, 0, 3)));
  AuxiliaryCard& pci = AuxiliaryCards.cards[static_cast<int>(PortSlot::A)];
  ASSERT_EQ(cell, &pci.outputImage[3]);
  // Ports 3 to 5 belong to the second chip. An output adds no input bit, so only the mode-set flag
  // is there.
  EXPECT_EQ(pci.control[1], 0x80);
  *cell = 0x5A;
  // The input half runs first and programs the chips, so that the output half logged below
  // consists of the single data write to offset 4.
  ServiceAuxiliaryCards(machine.State(), AuxiliaryForm::SplitFourCards, AuxiliaryHalf::Inputs);
  cardPci->Board().ClearAccesses();
  card8255->Board().ClearAccesses();
  ServiceAuxiliaryCards(machine.State(), AuxiliaryForm::SplitFourCards, AuxiliaryHalf::Outputs);
  EXPECT_EQ(cardPci->Board().Accesses(), (std::vector<PortAccess>{{true, 4, 0x5A}}));
  EXPECT_TRUE(card8255->Board().Accesses().empty());
  EXPECT_EQ(cardPci->Board().OutputPins(3), 0x5A);
}

TEST_F(PortBoards, CountersAddWhatTheyCountedAcrossTheWrapInTheFormsWithCounters) {
  sim::PortBoard& board = cardPci->Board();
  ServiceAuxiliaryCards(machine.State(), AuxiliaryForm::InterleavedWithCounters);  // programs
  // Totals are numbered from 1, so total 1 belongs to the board's counter 0; the numbers 0 and 7
  // below have none.
  std::atomic<uint32_t>& total = *TimerPciTotal(1);
  EXPECT_EQ(total.load(), 0u);  // the first reading is the base
  // The counter counts down, and the raw reading is its complement. This leaves it at 1, just
  // short of the wrap, with a raw value of 0xFFFE.
  board.Pulse(0, static_cast<uint16_t>(board.Count(0) - 1));
  ASSERT_EQ(board.Count(0), 1);  // raw 0xFFFE
  ServiceAuxiliaryCards(machine.State(), AuxiliaryForm::InterleavedWithCounters);
  const uint32_t before = total.load();
  // Three pulses take the count through 0 and 0xFFFF to 0xFFFE. In 16 bits the raw difference
  // 0x0001 - 0xFFFE is 3, so the wrap loses nothing.
  board.Pulse(0, 3);
  ASSERT_EQ(board.Count(0), 0xFFFE);  // raw 0x0001
  // Another form with counters goes on from the same last reading, so changing between the two
  // neither repeats nor drops pulses.
  ServiceAuxiliaryCards(machine.State(), AuxiliaryForm::SplitWithCounters, AuxiliaryHalf::Inputs);
  EXPECT_EQ(total.load(), before + 3);

  // The forms without counters never read them.
  board.Pulse(0, 5);
  board.ClearAccesses();
  for (AuxiliaryForm form : {AuxiliaryForm::SplitFourCards, AuxiliaryForm::SplitThreeCards}) {
    ServiceAuxiliaryCards(machine.State(), form, AuxiliaryHalf::Inputs);
    ServiceAuxiliaryCards(machine.State(), form, AuxiliaryHalf::Outputs);
  }
  // The two chips take up offsets 0 to 7 and the counters start at 8, so an access from 8 upwards
  // would be a counter access.
  for (const PortAccess& a : board.Accesses()) EXPECT_LT(a.offset, 8) << int(a.offset);
  EXPECT_EQ(total.load(), before + 3);
  EXPECT_EQ(TimerPciTotal(0), nullptr);
  EXPECT_EQ(TimerPciTotal(7), nullptr);
}

TEST_F(PortBoards, DeclarationsOnAbsentBoardsOrPortsGiveDummyCell) {
  const uintptr_t dummy = reinterpret_cast<uintptr_t>(DummyCell);
  EXPECT_EQ(ResolvePlcPoint(Plc(kPort8255Kind, false, 1, 0)), dummy);  // no second board
  // A board has six ports, 0 to 5, so 6 is the first number out of range.
  EXPECT_EQ(ResolvePlcPoint(Plc(kPort8255Kind, false, 0, 6)), dummy);
  EXPECT_EQ(AuxiliaryCards.cards[static_cast<int>(PortSlot::D)].control[0], 0);
}

TEST_F(PortBoards, PortCodesReadAndWriteSinglePorts) {
  const win32::HANDLE device = win32::CreateFile("\\\\.\\Timer8255Device0");
  ASSERT_NE(device, win32::INVALID_HANDLE_VALUE);
  // Selector 0 reads the first chip's port B at offset 1, and selector 2 the second chip's at
  // offset 5.
  const auto read = [&](uint32_t selector, uint32_t outLength) {
    return Ioctl(device, static_cast<uint32_t>(DriverRequestCode::PortRead),
                 Bytes(PortReadRequest{selector}), outLength);
  };
  card8255->Board().SetInputPins(4, 0x81);  // second chip's B, offset 5
  Answer answer = read(2, 1);
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.returned, 1u);
  EXPECT_EQ(answer.out[0], 0x81);
  EXPECT_EQ(read(0, 1).out[0], 0x3C);

  card8255->Board().ClearAccesses();
  // An unknown selector is no error: the call succeeds with the fixed byte 0x55, and one byte is
  // returned although four would fit.
  answer = read(7, 4);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.returned, 1u);
  EXPECT_EQ(answer.out[0], 0x55);
  EXPECT_TRUE(card8255->Board().Accesses().empty());  // the board is not touched

  answer = read(0, 0);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, win32::Win32Error::InvalidParameter);

  // Selector 1 writes the second chip's port A, port 3. The 0xFFFF in the middle field does not
  // keep the data byte from going out.
  PortWriteRequest write{1, 0xFFFF, 0xA7};
  answer = Ioctl(device, static_cast<uint32_t>(DriverRequestCode::PortWrite), Bytes(write), 0);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(card8255->Board().OutputPins(3), 0xA7);
  auto shortWrite = Bytes(write);
  // Four bytes are less than the whole request, so the call is refused as an invalid parameter.
  shortWrite.resize(4);
  answer = Ioctl(device, static_cast<uint32_t>(DriverRequestCode::PortWrite), shortWrite, 0);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, win32::Win32Error::InvalidParameter);
  // A selector without an output port succeeds as well, but nothing reaches the board.
  write.selector = 2;
  card8255->Board().ClearAccesses();
  EXPECT_TRUE(
      Ioctl(device, static_cast<uint32_t>(DriverRequestCode::PortWrite), Bytes(write), 0).ok);
  EXPECT_TRUE(card8255->Board().Accesses().empty());

  // The common codes, with the port boards' differences.
  answer = Ioctl(device, static_cast<uint32_t>(DriverRequestCode::ReadNumberDevice), {}, 2);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.returned, 0u);
  answer = Ioctl(device, static_cast<uint32_t>(DriverRequestCode::HandlingHec),
                 std::vector<uint8_t>(12, 0), 12);
  EXPECT_FALSE(answer.ok);
  win32::CloseHandle(device);
}

TEST(PortBoardStart, WithoutAPortRangeTheStartFailsAndNoSlotStays) {
  DriverMachine machine;
  // The device is listed without a card and a port base, so its start has no range to work with; a
  // failed start must leave neither a device name nor a pointer in the driver's state.
  const auto report = machine.Load({ListedDevice("VEMOTIME8255")});
  EXPECT_EQ(report.devicesStarted, 0u);
  EXPECT_TRUE(machine.DeviceNames().empty());
  EXPECT_EQ(machine.State().PortBoard8255[0], nullptr);
}

}  // namespace
