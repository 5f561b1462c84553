/*
 * Plays the card's side of a two-sided handshake in shared memory. Byte writes by the host arrive
 * through the window's write hook, and tests can trigger the same check by hand. Both lead to one
 * routine that takes the outputs and, if allowed, answers. The flag bytes live in the memory
 * window itself, while the mutex guards the bookkeeping around them, so the Locked routines expect
 * it to be held.
 */
#include "sim/cif_card.h"

#include <algorithm>
#include <cstring>

#include "sim/board_base.h"

namespace sim {

CifCard::CifCard(bool running)
    : bridge_(0, kBridgeBytes, nullptr),
      bridgeIo_(1, kBridgeBytes, nullptr),
      memory_(2, kMemoryBytes, nullptr),
      runs_(running) {
  // Card bit 2 starts set and host bit 2 clear, so the bits differ and the host may make the first
  // exchange.
  memory_.SetByte(kCardFlags, static_cast<uint8_t>(kReady | (running ? kRunning : 0) | kHandshake));
  memory_.SetByte(kHostFlags, 0);
  memory_.SetByte(kSignature, 'C');
  memory_.SetByte(kSignature + 1, 'I');
  memory_.SetByte(kSignature + 2, 'F');
  memory_.OnWrite([this](uint32_t offset, unsigned width, uint32_t value) {
    if (width == 1) OnHostWrite(offset, static_cast<uint8_t>(value));
  });
}

void CifCard::OnHostWrite(uint32_t offset, uint8_t value) {
  if (offset == kWatchdog && value == 0) {
    // Returns before the mutex is taken, since no other state is involved.
    memory_.SetByte(kWatchdog, 1);
    return;
  }
  if (offset != kHostFlags) return;
  std::lock_guard<std::mutex> lk(mutex_);
  // A reset drops any exchange still waiting for its answer. A running card comes back with 0xE4,
  // a stopped one with 0xA4.
  if ((value & (kReady | kRunning)) != 0) {
    ++resets_;
    waitingAnswer_ = false;
    memory_.SetByte(kHostFlags, 0);
    memory_.SetByte(kCardFlags, static_cast<uint8_t>(kReady | (runs_ ? kRunning : 0) | kHostState |
                                                     kHandshake));
    return;
  }
  // The card answers the host's readiness (bit 5 clear) with its own bit 5 set.
  const uint8_t card = CardFlags();
  const uint8_t answer = (value & kHostState) != 0 ? 0 : kHostState;
  memory_.SetByte(kCardFlags, static_cast<uint8_t>((card & ~kHostState) | answer));
  ServiceLocked();
}

uint32_t CifCard::ResetsTaken() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return resets_;
}

std::vector<uint8_t> CifCard::ConfigSpace() const {
  std::vector<uint8_t> space = PciConfigSpace(0x10B5, 0x9050);
  space[4] = static_cast<uint8_t>(command_);
  space[5] = static_cast<uint8_t>(command_ >> 8);
  space[0x2C] = 0xB5;  // subsystem vendor 0x10B5
  space[0x2D] = 0x10;
  space[0x2E] = 0x80;  // subsystem 0x1080
  space[0x2F] = 0x10;
  return space;
}

void CifCard::SetRunning(bool running) {
  std::lock_guard<std::mutex> lk(mutex_);
  runs_ = running;
  const uint8_t flags = CardFlags();
  const uint8_t bits = kReady | kRunning;
  // Stopping clears ready too, so ServiceLocked takes nothing until a restart or a host reset sets
  // it again.
  memory_.SetByte(kCardFlags, static_cast<uint8_t>(running ? flags | bits : flags & ~bits));
}

void CifCard::SetAnswering(bool byItself) {
  std::lock_guard<std::mutex> lk(mutex_);
  answering_ = byItself;
}

void CifCard::SetInputs(const std::vector<uint8_t>& inputs) {
  std::lock_guard<std::mutex> lk(mutex_);
  inputs_.assign(inputs.begin(), inputs.begin() + std::min<size_t>(inputs.size(), kAreaBytes));
}

void CifCard::Service() {
  std::lock_guard<std::mutex> lk(mutex_);
  ServiceLocked();
}

void CifCard::ServiceLocked() {
  // The handshake bits stay equal until the answer, so without waitingAnswer_ a second look would
  // take the same exchange twice.
  if ((CardFlags() & kReady) == 0 || waitingAnswer_) return;
  if ((CardFlags() & kHandshake) != (HostFlags() & kHandshake)) return;  // still the host's
  const uint8_t* outputs = memory_.Bytes() + kOutputArea;
  if (keepsOutputs_) taken_.assign(outputs, outputs + kAreaBytes);
  ++exchanges_;
  waitingAnswer_ = true;
  if (answering_) AnswerLocked();
}

void CifCard::SetKeepsOutputs(bool keeps) {
  std::lock_guard<std::mutex> lk(mutex_);
  keepsOutputs_ = keeps;
}

void CifCard::Answer() {
  std::lock_guard<std::mutex> lk(mutex_);
  AnswerLocked();
}

void CifCard::AnswerLocked() {
  if (!waitingAnswer_) return;
  waitingAnswer_ = false;
  // The inputs go in before the toggle below, which hands the area to the host. A shorter set
  // leaves the rest of the area as it was.
  if (!inputs_.empty()) std::memcpy(memory_.Bytes() + kInputArea, inputs_.data(), inputs_.size());
  memory_.SetByte(kCardFlags, static_cast<uint8_t>(CardFlags() ^ kHandshake));
}

std::vector<uint8_t> CifCard::TakenOutputs() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return taken_;
}

uint32_t CifCard::Exchanges() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return exchanges_;
}

}  // namespace sim
