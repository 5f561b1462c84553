#pragma once
// The Zelmir six-channel board (PCI 10E8:4750, an S5933 controller), ports at base address
// register 0 (32-bit registers):
//
//   0x00, 0x04 outgoing mailboxes 1, 2: a 1 in mailbox 1 is answered with a 1 in incoming
//              mailbox 1 (0x10), whose status bits 16-19 at 0x34 read full until it is read
//   0x1C       incoming mailbox 4: the board's cycle count, written every cycle
//   0x20       the FIFO: writes go to the host-to-board FIFO (8 words), reads take the
//              board-to-host FIFO
//   0x38       INTCSR: bit 17 the mailbox interrupt (write 1 to clear), bit 12 its enable
//   0x3C       MCSR: bit 2 host-to-board FIFO empty, bit 5 board-to-host FIFO empty
//
// Each cycle the board steps its channels' axis models (command: a frame's low 16 bits,
// signed), takes a complete command frame from the host FIFO and puts its reply frame (word
// 0 the kind, words 1-6 the channels' 24-bit counters, word 7 the kind's data) into the
// board FIFO, then writes mailbox 4 and, when enabled, raises its interrupt. Kinds: 0xE
// digital outputs in / inputs out, 0xF an analog pair, 0xC a status pair (channel bits at
// 16 + j, 20 + j, 22 + j, 24 + j, 26 + j; a capture waiting at bit 2 + j), 0xD a captured
// value, 0x8 arms (data 0xF) or disarms a pair's capture; the frame 0x00000090 stops.
// A periodic board cycles on the kernel clock once its interrupt is enabled; Cycle() does
// the same at once.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/axis_model.h"
#include "sim/board_base.h"
#include "sim/periodic_timer.h"
#include "sim/word_ports.h"

namespace sim {

class ZelmirBoard final : public InterruptingBoard {
 public:
  static constexpr uint32_t kPorts = 0x40;
  static constexpr int kChannels = 6;
  static constexpr uint32_t kDefaultPeriodUs = 1000;

  explicit ZelmirBoard(bool periodic = false, uint32_t periodUs = kDefaultPeriodUs);
  ~ZelmirBoard() override;

  std::vector<uint8_t> ConfigSpace() const override { return PciConfigSpace(0x10E8, 0x4750); }
  uint32_t PortCount() const override { return kPorts; }
  int PortBar() const override { return 0; }
  uint8_t ReadPort8(uint32_t offset) override;
  void WritePort8(uint32_t offset, uint8_t value) override;
  void Detach() override;

  // One board cycle; true when an interrupt routine claimed the interrupt.
  bool Cycle();

  AxisModel& Model(int channel) { return models_.at(channel); }
  void SetAnswersHandshake(bool answers);
  void SetStalled(bool stalled);  // takes no command frame from the host FIFO
  void SetChannelValue(int channel, std::optional<uint32_t> raw);  // in place of the counter
  void SetChannelStatus(int channel, uint8_t bits5);
  void SetDigitalInputs(uint32_t word);
  void SetAnalogInputs(const std::array<uint16_t, 4>& values);
  void TriggerCapture(int channel, uint32_t value);  // latched when the channel is armed
  void SetReplyWords(int words);                     // of the next replies (8: whole)

  std::vector<uint32_t> Kinds() const;  // the kinds of the command frames taken, in order
  std::vector<uint32_t> LastFrame() const;
  uint32_t DigitalOutputsWord() const;
  std::array<uint16_t, 4> AnalogOutputs() const;
  uint32_t StopFrames() const;
  uint32_t OutgoingMailbox2() const;
  size_t HostFifoWords() const;
  size_t BoardFifoWords() const;
  uint32_t IntCsr() const;
  bool Armed(int channel) const;
  void ClearLogs();

 private:
  uint32_t ReadRegister(uint32_t offset);
  void WriteRegister(uint32_t offset, uint32_t value);
  void TakeFrame();  // caller holds mutex_
  uint32_t ReplyData(uint32_t kind, uint32_t data);
  uint32_t ChannelWord(int channel) const;

  bool periodic_;
  uint32_t periodUs_;
  WordPorts ports_;
  mutable std::mutex mutex_;
  std::array<AxisModel, kChannels> models_;
  std::array<uint32_t, kChannels> commands_{};
  std::array<std::optional<uint32_t>, kChannels> values_{};
  std::array<uint8_t, kChannels> status_{};
  std::array<bool, kChannels> armed_{};
  std::array<bool, kChannels> captureWaiting_{};
  std::array<uint32_t, kChannels> captured_{};
  std::array<uint16_t, 4> analogInputs_{};
  std::array<uint16_t, 4> analogOutputs_{};
  uint32_t digitalInputs_ = 0;
  uint32_t digitalOutputs_ = 0;
  std::deque<uint32_t> hostFifo_;
  std::deque<uint32_t> boardFifo_;
  std::vector<uint32_t> kinds_;
  std::vector<uint32_t> lastFrame_;
  bool answers_ = true;
  bool stalled_ = false;
  int replyWords_ = 8;
  uint32_t incoming1_ = 0;
  uint32_t mailboxStatus_ = 0;
  uint32_t outgoing2_ = 0;
  uint32_t cycles_ = 0;
  uint32_t intCsr_ = 0;
  uint32_t stopFrames_ = 0;
  PeriodicTimer timer_;  // last: it stops before the rest goes
};

}  // namespace sim
