/*
 * Ties the two process images, the send queue and the packet device to the master. Open must
 * succeed before OnTimer does any work. In normal running GetIoState passes received frames
 * through DispatchFrame to the master, and StartIo has the cyclic frames queued and flushes them;
 * when StartIo stays away, OnTimer receives and flushes instead. A queued buffer belongs to the
 * device until SendFrame or the destructor frees it.
 */
#include "driver/ethercat/ec_device.h"

#include <algorithm>
#include <cstring>

#include "driver/driver_utilities.h"
#include "platform/wdm/pool.h"

namespace {

uint16_t BigEndianWord(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

constexpr uint32_t kFirstIndexOffset = 3;  // behind the EtherCAT header: command, index

}  // namespace

uint32_t EcatHeaderOffset(const uint8_t* frame, uint32_t length) {
  if (length < 14) return 0;
  uint32_t at = 12;
  uint16_t type = BigEndianWord(frame + at);
  if (type == kEcatVlanType) {
    if (length < 18) return 0;
    at = 16;
    type = BigEndianWord(frame + at);
  }
  // Both header bytes must be there: 16 bytes in all for a plain frame, 20 behind a VLAN tag. 0
  // can mean no header because a real offset is 14 or 18.
  if (type != kEcatEtherType || length < at + 4) return 0;
  return at + 2;
}

EcatDevice::EcatDevice(const uint8_t mac[6], uint32_t outputSize, uint32_t inputSize,
                       EcatPacketDevice* packets)
    : outputs_(outputSize, 0), inputs_(inputSize, 0), packets_(packets) {
  std::memcpy(mac_, mac, sizeof mac_);
}

EcatDevice::~EcatDevice() {
  uint8_t* frame = nullptr;
  while (queue_.Pop(frame)) FreeFrame(frame);
}

uint8_t* EcatDevice::OutputPointer(uint32_t offset, uint32_t size) {
  // The sum is 64-bit: offset 0xFFFFFFFF with size 2 would wrap to 1 in 32 bits and pass.
  return uint64_t{offset} + size <= outputs_.size() ? outputs_.data() + offset : nullptr;
}

uint8_t* EcatDevice::InputPointer(uint32_t offset, uint32_t size) {
  return uint64_t{offset} + size <= inputs_.size() ? inputs_.data() + offset : nullptr;
}

uint16_t EcatDevice::StatusWord() const {
  return inputs_.size() >= 2 ? Word(inputs_.data() + inputs_.size() - 2) : 0;
}

void EcatDevice::SetStatusBits(uint16_t bits, bool on) {
  if (inputs_.size() < 2) return;
  uint8_t* word = inputs_.data() + inputs_.size() - 2;
  uint16_t value = Word(word);
  value = on ? static_cast<uint16_t>(value | bits) : static_cast<uint16_t>(value & ~bits);
  word[0] = static_cast<uint8_t>(value);
  word[1] = static_cast<uint8_t>(value >> 8);
}

uint32_t EcatDevice::Open() {
  if (inputs_.size() < 2 || outputs_.size() < 2) return kEcatOpenRefused;
  SetStatusBits(kEcatStatusOpenCleared, false);
  if (master_ != nullptr) {
    const uint32_t bound = master_->Bind(*this);
    // The master's error goes back unchanged and opened_ is not set, so after a failed first open
    // OnTimer keeps refusing.
    if (bound != 0) return bound;
  }
  opened_ = true;
  bitRate_ = packets_ != nullptr ? packets_->GetBitRate() : 100;
  return 1;
}

void EcatDevice::PollLink() {
  if (tick_ % kEcatLinkPollTicks != 0 || packets_ == nullptr) return;
  const uint32_t state = packets_->GetLinkState();
  // Only a change of state acts, and a value other than 0 or 1 leaves the link as it was.
  if (state == 1 && !linkDown_) {
    linkDown_ = true;
    SetStatusBits(kEcatStatusLinkDown, true);
  } else if (state == 0 && linkDown_) {
    bitRate_ = packets_->GetBitRate();
    linkDown_ = false;
    SetStatusBits(kEcatStatusLinkDown, false);
  }
}

void EcatDevice::ProcessReceived() {
  if (packets_ == nullptr) return;
  packets_->ProcessReceived([this](EcatRxFrame* frame) {
    bool kept = false;
    DispatchFrame(frame, kept);
    return kept;
  });
}

uint32_t EcatDevice::OnTimer() {
  if (!opened_) return kEcatNotOpened;
  PollLink();
  // Calls 1 to 10 only count. The 11th sets the status bit and moves the count to 11, so later
  // idle ticks skip that step until StartIo zeroes the count.
  if (idleTicks_ < kEcatIdleTicks) {
    ++idleTicks_;
  } else {
    // Ten ticks without start-I/O: the timer receives and sends by itself.
    if (idleTicks_ == kEcatIdleTicks) {
      SetStatusBits(kEcatStatusNoStartIo, true);
      ++idleTicks_;
    }
    ProcessReceived();
    FlushQueue();
  }
  if (master_ != nullptr) {
    master_->StateMachineStep();
    master_->Timer(tick_);
    ++tick_;
  }
  return 1;
}

uint32_t EcatDevice::GetIoState() {
  SetStatusBits(kEcatStatusLinkDown, linkDown_);
  SetStatusBits(kEcatStatusNoStartIo, false);
  ProcessReceived();
  return 0;
}

uint32_t EcatDevice::StartIo() {
  // With the link down idleTicks_ is not reset, so after ten ticks the timer takes over receiving
  // and flushing.
  if (linkDown_) return 1;
  if (master_ != nullptr) master_->QueueCyclicFrames(*this);
  FlushQueue();
  idleTicks_ = 0;
  return 1;
}

bool EcatDevice::DispatchFrame(EcatRxFrame* frame, bool& kept) {
  kept = false;
  const uint8_t* bytes = frame->Data();
  const uint32_t length = frame->capturedLength;
  const uint32_t header = EcatHeaderOffset(bytes, length);
  if (header == 0) {
    if (rawFrames_ && rawFrames_(bytes, length)) return true;
    ++dropped_;
    return false;
  }
  if ((Word(bytes + header) >> 12) != 1) {
    ++dropped_;
    return false;
  }
  // Called before the index test, so a frame of index 255 still counts as seen although it is
  // dropped.
  if (frameSeen_ != nullptr) frameSeen_(frameSeenContext_);
  if (length < header + kFirstIndexOffset + 1 || bytes[header + kFirstIndexOffset] == 255) {
    ++dropped_;
    return false;
  }
  if (master_ == nullptr) return false;
  return master_->ReceiveFrame(frame, kept);
}

uint8_t* EcatDevice::AllocFrame(uint32_t size) {
  void* block = wdm::ExAllocatePoolWithTag(wdm::PoolType::NonPaged, size, kDriverPoolTag);
  if (block != nullptr) std::memset(block, 0, size);
  return static_cast<uint8_t*>(block);
}

void EcatDevice::FreeFrame(uint8_t* buffer) {
  if (buffer != nullptr) wdm::ExFreePoolWithTag(buffer, kDriverPoolTag);
}

bool EcatDevice::QueueFrame(uint8_t* buffer) { return queue_.Push(buffer); }

// The buffer is freed on every path, a failed send included, so the caller must not touch or free
// it afterwards.
uint32_t EcatDevice::SendFrame(uint8_t* buffer, uint32_t length) {
  if (cardTransmit_ != nullptr) {
    cardTransmit_(cardContext_, buffer, length);
    FreeFrame(buffer);
    return 1;
  }
  const uint32_t result = packets_ != nullptr ? packets_->Send(buffer, length) : kEcatNoAdapter;
  FreeFrame(buffer);
  return result;
}

uint32_t EcatDevice::FlushQueue() {
  uint32_t wireTime = 0;
  uint8_t* frame = nullptr;
  while (queue_.Pop(frame)) {
    // Our own frames: the EtherCAT header right after the (optional) VLAN tag.
    const uint32_t header = BigEndianWord(frame + 12) == kEcatVlanType ? 18 : 14;
    // Worked out before SendFrame frees the buffer. An untagged frame with 224 in the low 11 bits
    // is 224 + 14 + 2 = 240 bytes long.
    const uint32_t length = (Word(frame + header) & 0x7FFu) + header + 2;
    SendFrame(frame, length);
    // At a bit rate of 100, 240 bytes add (1920 + 192) / 100 = 21. Frames below 60 bytes count as
    // 60, and the lower bound of 1 avoids dividing by a zero rate.
    wireTime += (std::max<uint32_t>(60, length) * 8 + 192) / std::max<uint32_t>(bitRate_, 1);
  }
  return wireTime;
}
