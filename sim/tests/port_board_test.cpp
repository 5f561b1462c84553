#include "sim/port_board.h"

#include <gtest/gtest.h>

namespace {

using sim::PortBoard;

TEST(PortBoard, ModeWordMakesPortsInputsOrOutputs) {
  PortBoard board;
  board.Write(3, 0x8B);  // A output, B and C input
  board.SetInputPins(0, 0x0F);
  board.SetInputPins(1, 0x5A);
  board.SetInputPins(2, 0xC3);
  board.Write(0, 0xA5);
  EXPECT_EQ(board.Read(0), 0xA5);  // an output reads back its latch, not the pins
  EXPECT_EQ(board.OutputPins(0), 0xA5);
  EXPECT_EQ(board.Read(1), 0x5A);
  EXPECT_EQ(board.Read(2), 0xC3);
  board.Write(1, 0xFF);  // a write to an input reaches no pin
  EXPECT_EQ(board.Read(1), 0x5A);
  EXPECT_EQ(board.OutputPins(1), 0x00);
}

TEST(PortBoard, ChipsAreIndependentAndModeWordClearsLatches) {
  PortBoard board;
  board.Write(7, 0x80);  // second chip: all outputs
  board.Write(4, 0x11);
  board.Write(6, 0x33);
  EXPECT_EQ(board.OutputPins(3), 0x11);
  EXPECT_EQ(board.OutputPins(5), 0x33);
  EXPECT_EQ(board.ControlWord(0), 0x9B);  // first chip untouched: all inputs
  board.Write(7, 0x80);
  EXPECT_EQ(board.OutputPins(3), 0x00);
}

TEST(PortBoard, PortCHalvesAndBitSetReset) {
  PortBoard board;
  board.Write(3, 0x88);  // C upper input, C lower output
  board.SetInputPins(2, 0xF0);
  board.Write(3, 0x01);  // set bit 0 of C
  board.Write(3, 0x07);  // set bit 3 of C
  EXPECT_EQ(board.Read(2), 0xF9);
  board.Write(3, 0x00);  // reset bit 0
  EXPECT_EQ(board.OutputPins(2), 0x08);
}

TEST(PortBoard, CounterLoadsLowThenHighAndCountsDown) {
  PortBoard board;
  board.Write(11, 0x38);  // counter 0, low then high, mode 4
  board.Write(8, 0x17);
  board.Write(8, 0x04);
  EXPECT_EQ(board.InitialCount(0), 0x0417);
  EXPECT_EQ(board.CounterMode(0), 4);
  board.Pulse(0, 0x18);
  EXPECT_EQ(board.Read(8), 0xFF);  // 0x0417 - 0x18 = 0x03FF
  EXPECT_EQ(board.Read(8), 0x03);
  board.Pulse(0, 0x400);
  EXPECT_EQ(board.Count(0), 0xFFFF);  // mode 4 wraps through 0xFFFF
}

TEST(PortBoard, LatchFreezesTheCountForOneReadPair) {
  PortBoard board;
  board.Write(11, 0x78);  // counter 1
  board.Write(9, 0x00);
  board.Write(9, 0x10);
  board.Write(11, 0x40);  // latch counter 1
  board.Pulse(1, 5);
  EXPECT_EQ(board.Read(9), 0x00);
  EXPECT_EQ(board.Read(9), 0x10);
  EXPECT_EQ(board.Read(9), 0xFB);  // free again: 0x1000 - 5
  EXPECT_EQ(board.Read(9), 0x0F);
}

TEST(PortBoard, SquareWaveCounterReloadsAtTerminalCount) {
  PortBoard board;
  board.Write(11, 0xB6);  // counter 2, mode 3
  board.Write(10, 10);
  board.Write(10, 0);
  board.Pulse(2, 9);
  EXPECT_EQ(board.Count(2), 1);
  board.Pulse(2, 1);
  EXPECT_EQ(board.Count(2), 10);
  board.Pulse(2, 23);  // two periods and three
  EXPECT_EQ(board.Count(2), 7);
}

TEST(PortBoard, LogsAccessesAndIgnoresOffsetsPastTheBoard) {
  PortBoard board;
  board.Write(3, 0x8B);
  EXPECT_EQ(board.Read(12), 0xFF);
  board.Write(40, 1);
  const auto log = board.Accesses();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0].write);
  EXPECT_EQ(log[0].offset, 3);
  EXPECT_EQ(log[0].value, 0x8B);
  EXPECT_FALSE(log[1].write);
  EXPECT_EQ(log[1].value, 0xFF);
}

}  // namespace
