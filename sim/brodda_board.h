#pragma once
// The Brodda FPGA board (PCI 1556:2022) with drive nodes on axis models. What the driver finds:
// the 64-KB board window at memory register 0 (layout: driver/boards/brodda_nodes.h) and one
// interrupt line.
//
// The board takes the command ring when the driver publishes its write index (unless the
// test holds it: then after that many reads of the read index, or never) and answers each
// request answerDelay cycles later (0: at once) in the answer ring, with the request's node
// mask, opcode and code and bit 15 unless the node refuses. Nodes 0-62 understand reset (79),
// enable (124; parameter 60's bit 0 follows at once), parameter write (123) and read (opcode
// 18), and the cyclic mapping of a parameter into a slot (0xE8 in, 0xE7 out); the board's own
// node 63 hands out cyclic slots 1-511 (0x212; -1 when none is left or the test refuses) and
// takes them back (0x213), and answers the present-node mask as parameter 512.
//
// Each Cycle(): answers fall due, each enabled node (a position drive) stands at its position
// at the enable (parameters 2 + 7) plus its output slot's value (parameter 450), the mapped input
// parameters go into the idle input buffer, whose sequence word grows, then 0x40D4 names it; with
// the tick enabled (0xF504 bit 0 and a divider at 0xF024) the status bit 0xF500 bit 0 is set and
// the line raised. Reading 0xF500 clears it. A node's parameters: 7 its position (the model's
// count), 2 an offset the test sets, 60 bit 0 enabled and bit 10 a fault the test sets, 61 the mode
// last written. Each node's status word at 0x1014 + 4n: bit 0x80000 while present, with parameter
// 60's bits. With periodic, once the driver enables the tick, one Cycle() per divider x 100 us on
// the kernel clock.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "sim/axis_model.h"
#include "sim/board_base.h"
#include "sim/periodic_timer.h"
#include "sim/watched_window.h"

namespace sim {

class BroddaBoard final : public InterruptingBoard {
 public:
  static constexpr uint32_t kWindowBytes = 0x10000;
  static constexpr int kNodes = 63;
  static constexpr uint32_t kStatusEnabled = 1u << 0;
  static constexpr uint32_t kStatusFault = 1u << 10;

  // Nodes 0 to nodes - 1 present.
  explicit BroddaBoard(int nodes = 1, bool periodic = false);
  ~BroddaBoard() override;

  std::vector<uint8_t> ConfigSpace() const override { return PciConfigSpace(0x1556, 0x2022); }
  std::vector<MemoryWindow> MemoryWindows() override { return {window_.Describe()}; }
  void Detach() override;

  // One board cycle; true when an interrupt routine claimed the tick interrupt.
  bool Cycle();

  void SetAnswerDelay(int cycles);
  // The command ring stays unread until the driver has read its read index that many times
  // (-1: never; 0: read at once).
  void HoldCommands(int polls);
  void SetPresent(int node, bool present);
  void SetRefuses(int node, bool refuses);  // answers without the success bit
  void SetSlotsExhausted(bool exhausted);
  void SetFault(int node, bool fault);
  void SetOffset(int node, uint32_t offset);
  // Before the next answer: an answer of the same opcode and code for another node mask.
  void AnswerOtherNodeFirst(uint64_t mask);

  AxisModel& Model(int node) { return nodes_.at(node).model; }
  bool Enabled(int node) const;
  uint32_t Parameter(int node, uint16_t index) const;
  uint32_t MappedSlot(int node, uint16_t index) const;  // 0 when not mapped
  size_t SlotsInUse() const;
  // The requests taken, in order: node mask and the message's words.
  struct Request {
    uint64_t mask;
    std::vector<uint32_t> words;
  };
  std::vector<Request> Requests() const;
  void ClearRequests();
  uint32_t Divider() const { return window_.Word32(0xF024); }

  WatchedWindow& Window() { return window_; }
  // The driver's writes to the window, in order.
  std::vector<RegisterWrite> Writes() const { return log_.Writes(); }
  void ClearWrites() { log_.Clear(); }

 private:
  struct Node {
    AxisModel model;
    bool present = false;
    bool refuses = false;
    bool enabled = false;
    bool fault = false;
    uint32_t offset = 0;
    std::map<uint16_t, uint32_t> parameters;
    std::map<uint16_t, uint32_t> inputs;  // parameter -> slot
    uint32_t outputSlot = 0;              // of parameter 450
    int64_t base = 0;                     // offset + count at the enable
  };
  struct Answer {
    int dueIn;
    uint64_t mask;
    std::vector<uint32_t> words;
  };

  void OnWrite(uint32_t offset, uint32_t value);
  void OnRead(uint32_t offset);
  void TakeCommands();  // callers hold mutex_
  void Execute(uint64_t mask, const std::vector<uint32_t>& message);
  std::vector<uint32_t> Serve(int node, uint32_t opcode, uint32_t code,
                              const std::vector<uint32_t>& values, bool* ok);
  void PutAnswer(uint64_t mask, const std::vector<uint32_t>& words);
  void PostDueAnswers();
  uint32_t NodeParameter(const Node& node, uint16_t index) const;
  uint64_t PresentMask() const;
  void RefreshNodeStatus();  // callers hold mutex_

  mutable std::mutex mutex_;
  RegisterWriteLog log_;
  WatchedWindow window_;
  std::array<Node, kNodes> nodes_;
  std::vector<bool> slotUsed_ = std::vector<bool>(512, false);
  std::vector<Answer> answers_;
  std::vector<Request> requests_;
  int answerDelay_ = 0;
  int holdPolls_ = 0;
  bool slotsExhausted_ = false;
  uint64_t foreignMask_ = 0;
  bool tickPending_ = false;
  uint32_t sequence_ = 0;
  bool periodic_;
  PeriodicTimer timer_;  // last: it stops before the rest goes
};

}  // namespace sim
