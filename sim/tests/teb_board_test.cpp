// The TEB board's bitstream port, clocked as the server's loader clocks it through the
// bridge's general-purpose I/O register.
#include "sim/teb_board.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/wdm/io_memory.h"
#include "platform/wdm/tests/fakes/manual_kernel.h"

namespace {

using sim::TebBoard;

class TebBitstream : public ::testing::Test {
 protected:
  volatile uint32_t* Gpio() {
    return reinterpret_cast<volatile uint32_t*>(board.Bridge().Bytes() + TebBoard::kGpio);
  }
  uint32_t Read() { return wdm::READ_REGISTER_ULONG(Gpio()); }
  void Write(uint32_t value) { wdm::WRITE_REGISTER_ULONG(Gpio(), value); }
  // The loader's start: bits 26, 23 and 17 low, then 17 high.
  void Start() {
    Write(Read() & ~(TebBoard::kGpioClock | TebBoard::kGpioData | TebBoard::kGpioProgram));
    Write(Read() | TebBoard::kGpioProgram);
  }
  void Send(uint8_t byte) {
    for (int bit = 0; bit < 8; ++bit) {
      const bool one = ((byte >> bit) & 1) != 0;
      Write(one ? 0x2C30492 : 0x2430492);
      Write(one ? 0x6C30492 : 0x6430492);
    }
  }
  void End() { Write(Read() & ~TebBoard::kGpioClock); }

  wdm::testing::ManualKernel kernel;
  TebBoard board{0};
};

TEST_F(TebBitstream, TheBoardTakesEachClockRiseAndReportsReadyAndDone) {
  EXPECT_EQ(Read() & TebBoard::kGpioReady, 0u);
  board.SetDoneBytes(4);
  Start();
  EXPECT_NE(Read() & TebBoard::kGpioReady, 0u);
  for (uint8_t byte : {0xA5, 0x01, 0x80}) Send(byte);
  End();
  EXPECT_EQ(Read() & TebBoard::kGpioDone, 0u);  // three bytes of four
  Send(0xFF);
  End();
  EXPECT_NE(Read() & TebBoard::kGpioDone, 0u);
  EXPECT_EQ(board.ClockEdges(), 32u);
  EXPECT_EQ(board.Bitstream(), (std::vector<uint8_t>{0xA5, 0x01, 0x80, 0xFF}));
  EXPECT_EQ(board.Loads(), 1);

  // A second load starts afresh.
  Start();
  Send(0x3C);
  EXPECT_EQ(board.Loads(), 2);
  EXPECT_EQ(board.Bitstream(), (std::vector<uint8_t>{0x3C}));
}

TEST_F(TebBitstream, ABoardThatNeverGetsReadyOrDoneSaysSo) {
  board.SetNeverReady(true);
  board.SetNeverDone(true);
  Start();
  EXPECT_EQ(Read() & TebBoard::kGpioReady, 0u);
  Send(0x55);
  End();
  EXPECT_EQ(Read() & TebBoard::kGpioDone, 0u);
  EXPECT_EQ(board.Bitstream(), (std::vector<uint8_t>{0x55}));
  // The host cannot set the board's bits itself.
  Write(Read() | TebBoard::kGpioReady | TebBoard::kGpioDone);
  EXPECT_EQ(Read() & (TebBoard::kGpioReady | TebBoard::kGpioDone), 0u);
}

// The drives take a position: from the servo on each stands at its count then plus the axis
// slot's command value, and rests where it is once the servo is off.
class TebPositionDrive : public ::testing::Test {
 protected:
  void Put(uint32_t offset, uint32_t value) {
    wdm::WRITE_REGISTER_ULONG(
        reinterpret_cast<volatile uint32_t*>(board.Window2().Bytes() + offset), value);
  }
  // A class-32 command to axis 0 on channel 0, carried out on the next cycle.
  void Send(uint32_t opcode, uint32_t parameter) {
    Put(0x2000, 1);
    Put(0x2004, opcode << 16 | 0x20);
    Put(0x2008, parameter);
    Put(0x400, 1);
    board.Cycle();
  }
  int32_t Feedback() {
    board.Cycle();
    return static_cast<int32_t>(board.Window2().Word32(0x3100) + board.Window2().Word32(0x3104));
  }

  wdm::testing::ManualKernel kernel;
  TebBoard board{1};
};

TEST_F(TebPositionDrive, StandsAtItsServoOnCountPlusTheCommandValue) {
  board.Model(0).SetTravel(100);
  board.SetFeedbackOffset(0, 7);
  Put(0x220C, 250);
  EXPECT_EQ(Feedback(), 107) << "servo off: the command moves nothing";
  Send(124, 1);
  for (int n = 0; n < 4; ++n) board.Cycle();
  Send(116, 1);
  ASSERT_TRUE(board.ServoOn(0));
  EXPECT_EQ(Feedback(), 357);
  EXPECT_EQ(Feedback(), 357) << "a position, not a velocity: the drive stays";
  Put(0x220C, static_cast<uint32_t>(-40));
  EXPECT_EQ(Feedback(), 67);
  Send(116, 0);
  Put(0x220C, 1000);
  EXPECT_EQ(Feedback(), 67) << "servo off: at rest where it was";
  // The next servo on starts from there.
  Put(0x220C, 0);
  Send(116, 1);
  Put(0x220C, 5);
  EXPECT_EQ(Feedback(), 72);
}

}  // namespace
