#pragma once
// The Hilscher CIF field-bus card: a PCI board (PLX 9050 bridge, vendor 0x10B5, device
// 0x9050, subsystem 0x108010B5) with three memory windows, base address registers 0 and 1
// (the bridge's) and 2, the dual-port memory:
//
//   0x0000  output area, (8 KB - 1 KB) / 2 = 3584 bytes: the host's outputs to the bus
//   0x0E00  input area, 3584 bytes: the bus's inputs for the host
//   0x1C00  control page, 1 KB: watchdog cell +0x3F3, signature "CIF" at +0x3FB, card flags
//           +0x3FE, host flags +0x3FF
//
// Card flags: bit 7 ready, bit 6 running, bit 5 its answer to the host's bit 5, bit 2 the
// handshake. While the card's bit 2 differs from the host's, the card has answered and the
// host may exchange: it writes the outputs, reads the inputs and toggles its own bit 2,
// which hands the areas back to the card. The card then takes the outputs and answers (its
// new inputs in the input area, its own bit 2 toggled): at once when it answers by itself,
// else when the test calls Answer(). The card sees the host's writes through
// WRITE_REGISTER_UCHAR, or when the test calls Service():
//   - a host flag byte with a reset bit (7 or 6) set is taken at once: the host flags go to
//     0 and the card comes back ready (and running when it runs), answered;
//   - the host's bit 5 (host not ready) is answered in the card's bit 5 (its complement);
//   - a 0 written to the watchdog cell is answered with 1.
// Its PCI command register (configuration offset 4) reads 0x0007 unless the test sets it.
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
  static constexpr uint32_t kHandshakeArea = 0x1C00;  // the control page
  static constexpr uint32_t kWatchdog = kHandshakeArea + 0x3F3;
  static constexpr uint32_t kSignature = kHandshakeArea + 0x3FB;
  static constexpr uint32_t kCardFlags = kHandshakeArea + 0x3FE;
  static constexpr uint32_t kHostFlags = kHandshakeArea + 0x3FF;
  static constexpr uint32_t kMemoryBytes = 0x2000;
  static constexpr uint32_t kBridgeBytes = 0x80;
  static constexpr uint8_t kReady = 0x80;
  static constexpr uint8_t kRunning = 0x40;
  static constexpr uint8_t kHostState = 0x20;
  static constexpr uint8_t kHandshake = 0x04;

  // Ready (and running when running), answered (card bit 2 set, host bit 2 clear),
  // answering by itself.
  explicit CifCard(bool running = true);

  std::vector<uint8_t> ConfigSpace() const override;
  std::vector<MemoryWindow> MemoryWindows() override {
    return {bridge_.Describe(), bridgeIo_.Describe(), memory_.Describe()};
  }
  void SetCommandRegister(uint16_t value) { command_ = value; }
  uint32_t ResetsTaken() const;

  WatchedWindow& Memory() { return memory_; }
  void SetRunning(bool running);
  void SetAnswering(bool byItself);
  // The inputs the card puts into the input area at its next answer (cut to the area).
  void SetInputs(const std::vector<uint8_t>& inputs);
  // Looks at the host's flags: after a toggle, takes the outputs and, when answering by
  // itself, answers.
  void Service();
  void Answer();  // answers a taken exchange now (nothing when none waits)
  // Whether a take keeps a copy of the output area (TakenOutputs); a benchmark that times
  // the host's side alone turns it off.
  void SetKeepsOutputs(bool keeps);

  uint8_t CardFlags() const { return memory_.Byte(kCardFlags); }
  uint8_t HostFlags() const { return memory_.Byte(kHostFlags); }
  std::vector<uint8_t> TakenOutputs() const;  // the output area at the last take
  uint32_t Exchanges() const;                 // takes so far

 private:
  void ServiceLocked();
  void AnswerLocked();

  void OnHostWrite(uint32_t offset, uint8_t value);

  WatchedWindow bridge_;
  WatchedWindow bridgeIo_;
  WatchedWindow memory_;
  uint16_t command_ = 0x0007;
  bool runs_ = true;
  uint32_t resets_ = 0;
  mutable std::mutex mutex_;
  bool answering_ = true;
  bool waitingAnswer_ = false;
  bool keepsOutputs_ = true;
  std::vector<uint8_t> inputs_;
  std::vector<uint8_t> taken_;
  uint32_t exchanges_ = 0;
};

}  // namespace sim
