#pragma once
// The Hilscher CIF field-bus card: a PCI board (PLX 9050 bridge, vendor 0x10B5, device
// 0x9050, subsystem 0x108010B5) whose dual-port memory is the window at base address
// register 2:
//
//   0x0000  output area, 3584 bytes: the host's outputs to the bus
//   0x0E00  input area, 3584 bytes: the bus's inputs for the host
//   0x1C00  handshake area, 1024 bytes: card flags at +0x3FE, host flags at +0x3FF
//
// Card flags bit 7: the card runs. Bit 2 is the handshake: while the card's bit 2 differs
// from the host's, the card has answered and the host may exchange: it writes the outputs,
// reads the inputs and toggles its own bit 2, which hands the areas back to the card. The
// card then takes the outputs and answers (its new inputs in the input area, its own bit 2
// toggled): at once when it answers by itself, else when the test calls Answer(). The card
// sees the host's toggle through WRITE_REGISTER_UCHAR, or when the test calls Service().
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/wdm/sim_board.h"
#include "sim/watched_window.h"

namespace sim {

class CifCard final : public wdm::SimBoard {
 public:
  static constexpr uint32_t kOutputArea = 0x0000;
  static constexpr uint32_t kInputArea = 0x0E00;
  static constexpr uint32_t kAreaBytes = 0x0E00;
  static constexpr uint32_t kHandshakeArea = 0x1C00;
  static constexpr uint32_t kCardFlags = kHandshakeArea + 0x3FE;
  static constexpr uint32_t kHostFlags = kHandshakeArea + 0x3FF;
  static constexpr uint32_t kMemoryBytes = 0x2000;
  static constexpr uint8_t kRunning = 0x80;
  static constexpr uint8_t kHandshake = 0x04;

  // Running, answered (card bit 2 set, host bit 2 clear), answering by itself.
  explicit CifCard(bool running = true);

  std::vector<uint8_t> ConfigSpace() const override;
  std::vector<MemoryWindow> MemoryWindows() override { return {memory_.Describe()}; }

  WatchedWindow& Memory() { return memory_; }
  void SetRunning(bool running);
  void SetAnswering(bool byItself);
  // The inputs the card puts into the input area at its next answer (cut to the area).
  void SetInputs(const std::vector<uint8_t>& inputs);
  // Looks at the host's flags: after a toggle, takes the outputs and, when answering by
  // itself, answers.
  void Service();
  void Answer();  // answers a taken exchange now (nothing when none waits)

  uint8_t CardFlags() const { return memory_.Byte(kCardFlags); }
  uint8_t HostFlags() const { return memory_.Byte(kHostFlags); }
  std::vector<uint8_t> TakenOutputs() const;  // the output area at the last take
  uint32_t Exchanges() const;                 // takes so far

 private:
  void ServiceLocked();
  void AnswerLocked();

  WatchedWindow memory_;
  mutable std::mutex mutex_;
  bool answering_ = true;
  bool waitingAnswer_ = false;
  std::vector<uint8_t> inputs_;
  std::vector<uint8_t> taken_;
  uint32_t exchanges_ = 0;
};

}  // namespace sim
