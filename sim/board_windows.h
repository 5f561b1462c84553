#pragma once
// The boards that only publish a register window to the core: boards 0x42-0x48 (WindowBoard)
// and board 0x76 (AnalogBoard), PCI boards of the base board's vendor with their window at
// base address register 2. The driver's writes are logged in order.
//
// AnalogBoard is the kind-2 analog board. Channel c (1 or 2) has a block at 32 x (c - 1):
//
//   +8   16-bit  output value the driver writes
//   +10  byte    conversion control: the driver clears it to start a conversion, then polls
//                it until bit 0 (ready) is set
//   +12  16-bit  the converted sample, shifted left by 4
//
// A conversion is ready at the n-th poll after its start (SetReadyAtPoll): the polls before
// it read bit 0 clear; with kNeverReady it never is. Polls and starts are seen through
// READ_REGISTER_UCHAR and WRITE_REGISTER_UCHAR.
#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/wdm/sim_board.h"
#include "sim/watched_window.h"

namespace sim {

class WindowBoard : public wdm::SimBoard {
 public:
  static constexpr uint16_t kVendor = 0x1172;
  static constexpr uint32_t kWindowBytes = 0x1000;

  explicit WindowBoard(uint16_t boardNumber);

  uint16_t BoardNumber() const { return boardNumber_; }
  WatchedWindow& Window() { return window_; }
  uint32_t Word(uint32_t index) const { return window_.Word32(index * 4); }  // 32-bit word n

  std::vector<uint8_t> ConfigSpace() const override;
  std::vector<MemoryWindow> MemoryWindows() override { return {window_.Describe()}; }

  std::vector<RegisterWrite> Writes() const { return log_.Writes(); }
  void ClearWrites() { log_.Clear(); }

 private:
  uint16_t boardNumber_;
  RegisterWriteLog log_;

 protected:
  WatchedWindow window_;
};

class AnalogBoard final : public WindowBoard {
 public:
  static constexpr uint16_t kBoardNumber = 0x76;
  static constexpr uint32_t kNeverReady = 0;
  static constexpr uint32_t kChannelStride = 32;
  static constexpr uint32_t kOutput = 8;
  static constexpr uint32_t kControl = 10;
  static constexpr uint32_t kSample = 12;

  explicit AnalogBoard(uint32_t readyAtPoll = 1);

  // Channel 1 or 2; other channels are ignored (and read as 0).
  void SetSample(int channel, uint16_t sample);  // what the next conversion gives
  void SetReadyAtPoll(uint32_t poll);            // for conversions started from now on
  uint32_t Polls(int channel) const;             // polls of the last conversion
  uint32_t Conversions(int channel) const;       // conversions started
  int16_t Output(int channel) const;             // the output value written last

 private:
  struct Channel {
    uint16_t sample = 0;
    bool converting = false;
    uint32_t polls = 0;
    uint32_t conversions = 0;
  };
  static int ChannelOf(uint32_t offset, uint32_t field);  // 0 or 1, -1 for none
  void OnRead(uint32_t offset, unsigned width);
  void OnWrite(uint32_t offset, unsigned width);

  mutable std::mutex mutex_;
  uint32_t readyAtPoll_;
  std::array<Channel, 2> channels_{};
};

}  // namespace sim
