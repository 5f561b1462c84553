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

}  // namespace
