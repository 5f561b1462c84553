#include "sim/cif_card.h"

#include <algorithm>
#include <cstring>

#include "sim/boards.h"

namespace sim {

CifCard::CifCard(bool running) : memory_(2, kMemoryBytes, nullptr) {
  memory_.SetByte(kCardFlags, static_cast<uint8_t>((running ? kRunning : 0) | kHandshake));
  memory_.SetByte(kHostFlags, 0);
  memory_.OnWrite([this](uint32_t offset, unsigned width, uint32_t) {
    if (offset == kHostFlags && width == 1) Service();
  });
}

std::vector<uint8_t> CifCard::ConfigSpace() const {
  std::vector<uint8_t> space = PciConfigSpace(0x10B5, 0x9050);
  space[0x2C] = 0xB5;  // subsystem vendor 0x10B5
  space[0x2D] = 0x10;
  space[0x2E] = 0x80;  // subsystem 0x1080
  space[0x2F] = 0x10;
  return space;
}

void CifCard::SetRunning(bool running) {
  std::lock_guard<std::mutex> lk(mutex_);
  const uint8_t flags = CardFlags();
  memory_.SetByte(kCardFlags, static_cast<uint8_t>(running ? flags | kRunning : flags & ~kRunning));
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
  if ((CardFlags() & kRunning) == 0 || waitingAnswer_) return;
  if ((CardFlags() & kHandshake) != (HostFlags() & kHandshake)) return;  // still the host's
  const uint8_t* outputs = memory_.Bytes() + kOutputArea;
  taken_.assign(outputs, outputs + kAreaBytes);
  ++exchanges_;
  waitingAnswer_ = true;
  if (answering_) AnswerLocked();
}

void CifCard::Answer() {
  std::lock_guard<std::mutex> lk(mutex_);
  AnswerLocked();
}

void CifCard::AnswerLocked() {
  if (!waitingAnswer_) return;
  waitingAnswer_ = false;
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
