/*
 * Emulates boards seen through a register window, and on the analog board the handshake of
 * starting a conversion and polling for its result. The window's write callback starts a
 * conversion and its read callback counts polls until the sample is published. Both share the
 * channel state with the test's setters and getters under one mutex.
 */
#include "sim/board_windows.h"

#include "sim/board_base.h"

namespace sim {

WindowBoard::WindowBoard(uint16_t boardNumber)
    : boardNumber_(boardNumber), window_(2, kWindowBytes, &log_) {}

std::vector<uint8_t> WindowBoard::ConfigSpace() const {
  return PciConfigSpace(kVendor, boardNumber_);
}

AnalogBoard::AnalogBoard(uint32_t readyAtPoll)
    : WindowBoard(kBoardNumber), readyAtPoll_(readyAtPoll) {
  window_.OnRead([this](uint32_t offset, unsigned width) { OnRead(offset, width); });
  window_.OnWrite([this](uint32_t offset, unsigned width, uint32_t) { OnWrite(offset, width); });
}

// Matches one field in either channel block: for the control byte at 10, offset 10 gives 0 and
// offset 42 gives 1.
int AnalogBoard::ChannelOf(uint32_t offset, uint32_t field) {
  if (offset == field) return 0;
  if (offset == field + kChannelStride) return 1;
  return -1;
}

// A one-byte write to the control register starts a conversion whatever its value, and restarts
// one still running with its poll count at zero.
void AnalogBoard::OnWrite(uint32_t offset, unsigned width) {
  const int c = ChannelOf(offset, kControl);
  if (c < 0 || width != 1) return;
  std::lock_guard<std::mutex> lk(mutex_);
  Channel& channel = channels_[c];
  channel.converting = true;
  channel.polls = 0;
  ++channel.conversions;
  window_.SetByte(offset, static_cast<uint8_t>(window_.Byte(offset) & ~0x01));
}

void AnalogBoard::OnRead(uint32_t offset, unsigned width) {
  const int c = ChannelOf(offset, kControl);
  if (c < 0 || width != 1) return;
  std::lock_guard<std::mutex> lk(mutex_);
  Channel& channel = channels_[c];
  if (!channel.converting) return;
  ++channel.polls;
  // kNeverReady is 0, which no poll count is below, so it needs its own test. With readyAtPoll_ 3,
  // polls 1 and 2 return here and the third publishes.
  if (readyAtPoll_ == kNeverReady || channel.polls < readyAtPoll_) return;
  const uint32_t base = kChannelStride * static_cast<uint32_t>(c);
  // The sample goes in before the ready bit, so ready never shows with an old sample. 0x0ABC is
  // stored as 0xABC0; bits above the low 12 are lost.
  window_.SetWord16(base + kSample, static_cast<uint16_t>(channel.sample << 4));
  window_.SetByte(offset, static_cast<uint8_t>(window_.Byte(offset) | 0x01));
  channel.converting = false;
}

void AnalogBoard::SetSample(int channel, uint16_t sample) {
  if (channel != 1 && channel != 2) return;
  std::lock_guard<std::mutex> lk(mutex_);
  channels_[channel - 1].sample = sample;
}

void AnalogBoard::SetReadyAtPoll(uint32_t poll) {
  std::lock_guard<std::mutex> lk(mutex_);
  readyAtPoll_ = poll;
}

uint32_t AnalogBoard::Polls(int channel) const {
  if (channel != 1 && channel != 2) return 0;
  std::lock_guard<std::mutex> lk(mutex_);
  return channels_[channel - 1].polls;
}

uint32_t AnalogBoard::Conversions(int channel) const {
  if (channel != 1 && channel != 2) return 0;
  std::lock_guard<std::mutex> lk(mutex_);
  return channels_[channel - 1].conversions;
}

int16_t AnalogBoard::Output(int channel) const {
  if (channel != 1 && channel != 2) return 0;
  return static_cast<int16_t>(
      window_.Word16(kChannelStride * static_cast<uint32_t>(channel - 1) + kOutput));
}

}  // namespace sim
