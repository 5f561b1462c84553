/*
 * Serves the driver's command ring and posts the results in an answer ring, at once or some cycles
 * later. Command writes, reads of the read index and Cycle all lead to TakeCommands, which passes
 * each request through Execute and Serve to PostDueAnswers. Cycle also ages the waiting answers,
 * moves the drive models, fills the idle input buffer and raises the interrupt. mutex_ guards the
 * queues, slots and node flags; it is not recursive, so TakeCommands and the helpers it calls
 * expect it held.
 */
#include "sim/brodda_board.h"

#include <string>

namespace sim {

namespace {

constexpr uint32_t kCommandWrite = 0x0004;
constexpr uint32_t kCommandRead = 0x0008;
constexpr uint32_t kCommandRing = 0x000C;
constexpr uint32_t kAnswerWrite = 0x080C;
constexpr uint32_t kAnswerRead = 0x0810;
constexpr uint32_t kAnswerRing = 0x0814;
// Counted in 32-bit words, like the ring indexes: 512 * 4 = 0x800 bytes, so the command ring at
// 0x000C ends at 0x080C, where the answer indexes begin.
constexpr uint32_t kRing = 512;
constexpr uint32_t kInputSelect = 0x40D4;
constexpr uint32_t kOutput1 = 0x6000;
constexpr uint32_t kInputA = 0x8000;
constexpr uint32_t kInputB = 0x8800;
constexpr uint32_t kDivider = 0xF024;
constexpr uint32_t kStatus = 0xF500;
constexpr uint32_t kEnable = 0xF504;
constexpr int kBoardNode = 63;
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
constexpr size_t kMostRequests = 4096;
constexpr uint16_t kPosition = 7;
constexpr uint16_t kOffset = 2;
constexpr uint16_t kStatusParameter = 60;
constexpr uint16_t kPresentParameter = 512;
constexpr uint32_t kNodeStatusWords = 0x1014;  // the server's view: bit 19 present
constexpr uint32_t kNodePresentBit = 0x80000;

// Write 3 and read 510 give (3 + 512 - 510) % 512 = 5 words. Equal indexes mean empty, so a ring
// holds at most 511.
uint32_t Used(uint32_t write, uint32_t read) { return (write + kRing - read) % kRing; }

// The value words of a typed message of that length (no raw words).
std::vector<uint32_t> ValuesOf(const std::vector<uint32_t>& message) {
  const auto length = static_cast<uint32_t>(message.size());
  for (uint32_t n = 0; n < length; ++n) {
    // One type word covers up to four values. Length 4 fits n = 2 (1 + 1 + 2), with the values
    // from word 2; length 7 fits no n (4 gives 6, 5 gives 8) and yields none.
    const uint32_t types = (n + 3) / 4;
    if (1 + types + n == length) {
      return {message.begin() + 1 + types, message.end()};
    }
  }
  return {};
}

}  // namespace

BroddaBoard::BroddaBoard(int nodes, bool periodic)
    : window_(0, kWindowBytes, &log_),
      periodic_(periodic),
      timer_([this] { Cycle(); },
             [this] {
               const uint32_t divider = window_.Word32(kDivider);
               return PeriodOfMicroseconds(100 * (divider == 0 ? 10 : divider));
             }) {
  for (int n = 0; n < kNodes; ++n) nodes_[n].present = n < nodes;
  window_.OnWrite([this](uint32_t offset, unsigned, uint32_t value) { OnWrite(offset, value); });
  window_.OnRead([this](uint32_t offset, unsigned) { OnRead(offset); });
  RefreshNodeStatus();
}

BroddaBoard::~BroddaBoard() { Detach(); }

void BroddaBoard::Detach() {
  // The timer goes first, so that no timed Cycle raises the line while the base class detaches.
  timer_.Stop();
  InterruptingBoard::Detach();
}

void BroddaBoard::OnWrite(uint32_t offset, uint32_t value) {
  if (offset == kEnable) {
    // The divider must be in the window before the enable is written; setting it later does not
    // start the timer. This branch returns before mutex_ is taken, so the timer is not stopped
    // under the lock Cycle needs.
    const bool on = (value & 1) != 0 && window_.Word32(kDivider) != 0;
    if (periodic_ && on) timer_.Start();
    if (!on) timer_.Stop();
    return;
  }
  if (offset != kCommandWrite) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (holdPolls_ == 0) TakeCommands();
}

void BroddaBoard::OnRead(uint32_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (offset == kStatus) {
    // With a tick pending this writes 1 and drops the flag; the word falls to 0 at the next read
    // unless another cycle has ticked.
    window_.SetWord32(kStatus, tickPending_ ? 1 : 0);  // a read clears it
    tickPending_ = false;
  } else if (offset == kCommandRead && holdPolls_ > 0 && --holdPolls_ == 0) {
    // HoldCommands(2) gets here on the second read. The count then stays 0, so later commands are
    // taken as soon as they are published.
    TakeCommands();
  }
}

void BroddaBoard::TakeCommands() {
  uint32_t read = window_.Word32(kCommandRead) % kRing;
  const uint32_t write = window_.Word32(kCommandWrite) % kRing;
  auto at = [&](uint32_t n) { return window_.Word32(kCommandRing + 4 * ((read + n) % kRing)); };
  // Two mask words come before the header, whose low byte is the message length, so the length is
  // readable only from three words on.
  while (Used(write, read) >= 3) {
    const uint32_t header = at(2);
    const uint32_t length = (header & 0xFF) == 0 ? 1 : header & 0xFF;
    if (Used(write, read) < 2 + length) break;
    const uint64_t mask = uint64_t{at(0)} | uint64_t{at(1)} << 32;
    std::vector<uint32_t> message;
    for (uint32_t n = 0; n < length; ++n) message.push_back(at(2 + n));
    // With read 510 and length 4 the request fills words 510, 511 and 0 to 3; the next starts at
    // (510 + 6) % 512 = 4.
    read = (read + 2 + length) % kRing;
    Execute(mask, message);
  }
  window_.SetWord32(kCommandRead, read);
}

void BroddaBoard::Execute(uint64_t mask, const std::vector<uint32_t>& message) {
  if (requests_.size() < kMostRequests) requests_.push_back({mask, message});
  const uint32_t opcode = message[0] >> 24;
  const uint32_t code = (message[0] >> 16) & 0xFF;
  const std::vector<uint32_t> values = ValuesOf(message);
  bool served = false;
  bool ok = true;
  std::vector<uint32_t> payload;
  for (int n = 0; n <= kBoardNode; ++n) {
    if ((mask & (uint64_t{1} << n)) == 0) continue;
    if (n < kNodes && !nodes_[n].present) continue;
    bool nodeOk = true;
    // Each served node overwrites the payload, so a request for several nodes gets one answer with
    // the highest node's values; one refusal clears the success bit.
    payload = Serve(n, opcode, code, values, &nodeOk);
    ok = ok && nodeOk;
    served = true;
  }
  if (!served) return;  // nobody there: no answer
  // Opcode 18 with code 0 and three payload words gives 0x12008004; a refusal carries no payload
  // and gives 0x12000001.
  std::vector<uint32_t> answer{opcode << 24 | code << 16 | (ok ? 0x8000u : 0u) |
                               static_cast<uint32_t>(1 + payload.size())};
  answer.insert(answer.end(), payload.begin(), payload.end());
  // Queued ahead of the real answer, and only once, since the mask is cleared here.
  if (foreignMask_ != 0) {
    answers_.push_back({answerDelay_, foreignMask_, answer});
    foreignMask_ = 0;
  }
  answers_.push_back({answerDelay_, mask, answer});
  if (answerDelay_ == 0) PostDueAnswers();
}

std::vector<uint32_t> BroddaBoard::Serve(int n, uint32_t opcode, uint32_t code,
                                         const std::vector<uint32_t>& values, bool* ok) {
  auto value = [&](size_t i) { return i < values.size() ? values[i] : 0u; };
  const auto index = static_cast<uint16_t>(value(0) & 0xFFFF);
  if (n == kBoardNode) {
    if (opcode == 34 && code == 0x12) {
      uint32_t slot = kNoSlot;
      // The lowest free slot wins. Slot 0 is skipped: word 0 of an input buffer carries the
      // sequence number, and 0 stands for unmapped.
      for (uint32_t s = 1; s < kRing && !slotsExhausted_; ++s) {
        if (!slotUsed_[s]) {
          slotUsed_[s] = true;
          slot = s;
          break;
        }
      }
      return {0, slot};
    }
    if (opcode == 34 && code == 0x13) {
      // Only the mark is cleared; a node mapped to the slot keeps its mapping until 0xE8 or 0xE7
      // changes it.
      if (value(0) < kRing) slotUsed_[value(0)] = false;
      return {};
    }
    if (opcode == 18 && index == kPresentParameter) {
      const uint64_t present = PresentMask();
      return {0, static_cast<uint32_t>(present), static_cast<uint32_t>(present >> 32)};
    }
    return {};
  }
  Node& node = nodes_[n];
  *ok = !node.refuses;
  if (node.refuses) return {};
  if (opcode == 18) return {0, NodeParameter(node, index), 0};
  if (opcode != 32) return {};
  switch (code) {
    case 0x4F:
      node.enabled = false;
      break;
    case 0x7C:
      // A position drive: from its enable it stands at its position then plus the command.
      if (value(0) != 0 && !node.enabled) node.base = node.offset + node.model.EncoderCount();
      // A repeated enable keeps the old base, which is taken only on the change from disabled.
      node.enabled = value(0) != 0;
      break;
    case 0x7B:
      // Values stored for parameters 2, 7 and 60 are not read back: NodeParameter answers those
      // from the live node.
      node.parameters[index] = value(1);
      break;
    case 0xE8:
      if (value(0) == 0) {
        for (auto it = node.inputs.begin(); it != node.inputs.end();) {
          it = it->second == value(1) ? node.inputs.erase(it) : std::next(it);
        }
      } else {
        node.inputs[index] = value(1);
      }
      break;
    case 0xE7:
      node.outputSlot = value(1) == kNoSlot ? 0 : value(1);
      break;
    default:
      break;
  }
  return {};
}

void BroddaBoard::PutAnswer(uint64_t mask, const std::vector<uint32_t>& words) {
  uint32_t write = window_.Word32(kAnswerWrite) % kRing;
  auto put = [&](uint32_t word) {
    window_.SetWord32(kAnswerRing + 4 * write, word);
    write = (write + 1) % kRing;
  };
  put(static_cast<uint32_t>(mask));
  put(static_cast<uint32_t>(mask >> 32));
  for (uint32_t word : words) put(word);
  window_.SetWord32(kAnswerWrite, write);  // published last
}

void BroddaBoard::PostDueAnswers() {
  for (auto it = answers_.begin(); it != answers_.end();) {
    const uint32_t used =
        Used(window_.Word32(kAnswerWrite) % kRing, window_.Word32(kAnswerRead) % kRing);
    // The first answer that is not due or does not fit holds back those behind it. A four-word
    // answer takes 6 words, so at most 505 may be in use: 511 is still a valid fill, 512 would
    // look empty.
    if (it->dueIn > 0 || kRing - used <= it->words.size() + 2) break;  // in order
    PutAnswer(it->mask, it->words);
    it = answers_.erase(it);
  }
}

uint32_t BroddaBoard::NodeParameter(const Node& node, uint16_t index) const {
  switch (index) {
    case kPosition:
      return static_cast<uint32_t>(node.model.EncoderCount());
    case kOffset:
      return node.offset;
    case kStatusParameter:
      return (node.enabled ? kStatusEnabled : 0) | (node.fault ? kStatusFault : 0);
    default: {
      const auto it = node.parameters.find(index);
      return it == node.parameters.end() ? 0 : it->second;
    }
  }
}

void BroddaBoard::RefreshNodeStatus() {
  for (int n = 0; n < kNodes; ++n) {
    const Node& node = nodes_[n];
    // Enabled with a fault gives 0x80401. SetFault and the enable command do not refresh this
    // word, so it follows at the next Cycle.
    const uint32_t word =
        node.present ? kNodePresentBit | NodeParameter(node, kStatusParameter) : 0;
    window_.SetWord32(kNodeStatusWords + 4 * static_cast<uint32_t>(n), word);
  }
}

uint64_t BroddaBoard::PresentMask() const {
  uint64_t mask = 0;
  for (int n = 0; n < kNodes; ++n) {
    if (nodes_[n].present) mask |= uint64_t{1} << n;
  }
  return mask;
}

bool BroddaBoard::Cycle() {
  bool raise = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ageing comes before new commands are taken, so an answer queued below with delay 1 waits for
    // the next cycle.
    for (Answer& a : answers_) --a.dueIn;
    PostDueAnswers();
    if (holdPolls_ == 0) TakeCommands();
    // Bit 0 set names buffer A, so B is filled now. The select word changes only after the slots
    // and the sequence word are written, so the buffer it names holds a finished set.
    const bool currentA = (window_.Word32(kInputSelect) & 1) != 0;
    const uint32_t idle = currentA ? kInputB : kInputA;
    for (Node& node : nodes_) {
      if (!node.present) continue;
      const int32_t command =
          node.outputSlot != 0
              ? static_cast<int32_t>(window_.Word32(kOutput1 + 4 * node.outputSlot))
              : 0;
      if (node.enabled) {
        // Base 150 and command -20 give travel 130; without an output slot the command is 0 and
        // the drive holds its base.
        node.model.SetTravel(static_cast<double>(node.base + command));
      } else {
        node.model.StepWith(0);
      }
      for (const auto& [parameter, slot] : node.inputs) {
        if (slot != 0 && slot < kRing)
          window_.SetWord32(idle + 4 * slot, NodeParameter(node, parameter));
      }
    }
    RefreshNodeStatus();
    window_.SetWord32(idle, ++sequence_);
    window_.SetWord32(kInputSelect, currentA ? 0 : 1);
    if ((window_.Word32(kEnable) & 1) != 0 && window_.Word32(kDivider) != 0) {
      tickPending_ = true;
      window_.SetWord32(kStatus, 1);
      raise = true;
    }
  }
  // Raised after mutex_ is released: an interrupt routine that reads 0xF500 comes back through
  // OnRead, which would deadlock on a held lock.
  return raise && RaiseLine();
}

void BroddaBoard::SetAnswerDelay(int cycles) {
  std::lock_guard<std::mutex> lock(mutex_);
  answerDelay_ = cycles;
}

void BroddaBoard::HoldCommands(int polls) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Setting 0 takes nothing by itself; waiting commands go at the next command write or cycle.
  holdPolls_ = polls;
}

void BroddaBoard::SetPresent(int node, bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  // at() throws std::out_of_range for a node outside 0 to 62.
  nodes_.at(node).present = present;
  RefreshNodeStatus();
}

void BroddaBoard::SetRefuses(int node, bool refuses) {
  std::lock_guard<std::mutex> lock(mutex_);
  nodes_.at(node).refuses = refuses;
}

void BroddaBoard::SetSlotsExhausted(bool exhausted) {
  std::lock_guard<std::mutex> lock(mutex_);
  slotsExhausted_ = exhausted;
}

void BroddaBoard::SetFault(int node, bool fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  nodes_.at(node).fault = fault;
}

void BroddaBoard::SetOffset(int node, uint32_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  nodes_.at(node).offset = offset;
}

void BroddaBoard::AnswerOtherNodeFirst(uint64_t mask) {
  std::lock_guard<std::mutex> lock(mutex_);
  foreignMask_ = mask;
}

bool BroddaBoard::Enabled(int node) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nodes_.at(node).enabled;
}

uint32_t BroddaBoard::Parameter(int node, uint16_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return NodeParameter(nodes_.at(node), index);
}

uint32_t BroddaBoard::MappedSlot(int node, uint16_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node& n = nodes_.at(node);
  if (index == 450) return n.outputSlot;
  const auto it = n.inputs.find(index);
  return it == n.inputs.end() ? 0 : it->second;
}

size_t BroddaBoard::SlotsInUse() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t used = 0;
  for (bool u : slotUsed_) used += u ? 1 : 0;
  return used;
}

std::vector<BroddaBoard::Request> BroddaBoard::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void BroddaBoard::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

void RegisterBroddaBoardModel(wdm::BoardModels& models) {
  models.Register("BroddaBoard", [](const wdm::BoardSettings& settings) {
    const uint64_t nodes = settings.Get("nodes", 1);
    if (nodes > BroddaBoard::kNodes)
      settings.Problem("nodes=" + std::to_string(nodes) + ": 63 taken");
    // Boards from the device list run periodically unless periodic=0, while the constructor's own
    // default is off.
    return std::make_unique<BroddaBoard>(
        static_cast<int>(nodes > BroddaBoard::kNodes ? BroddaBoard::kNodes : nodes),
        settings.Get("periodic", 1) != 0);
  });
}

}  // namespace sim
