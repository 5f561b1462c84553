#include "server/remote/remote_channels.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "platform/win32/lock.h"
#include "server/records/server_globals.h"

namespace {

std::array<std::unique_ptr<CSerialPort>, kChannelSlotCount> g_serial;
std::array<std::unique_ptr<CTcpChannel>, kChannelSlotCount> g_tcp;
std::atomic<int32_t> g_telephonyPolls{0};

bool IsSlotNumber(int32_t number) { return number >= 1 && number <= kChannelSlotCount; }

}  // namespace

// ---- ReceiveRing ----

ReceiveRing::ReceiveRing(size_t capacity) : bytes_(std::max<size_t>(capacity, 1)) {}

size_t ReceiveRing::Push(const uint8_t* bytes, size_t count) {
  if (bytes == nullptr) return 0;
  const size_t taken = std::min(count, bytes_.size() - size_);
  for (size_t i = 0; i < taken; ++i) {
    bytes_[(head_ + size_) % bytes_.size()] = bytes[i];
    ++size_;
  }
  return taken;
}

bool ReceiveRing::Pop(uint8_t* byte) {
  if (size_ == 0 || byte == nullptr) return false;
  *byte = bytes_[head_];
  head_ = (head_ + 1) % bytes_.size();
  --size_;
  return true;
}

void ReceiveRing::Clear() {
  head_ = 0;
  size_ = 0;
}

// ---- channels ----

AutomationChannel::AutomationChannel(int32_t capacity, size_t ringCapacity)
    : sendBuffer(static_cast<size_t>(std::max<int32_t>(capacity, 0))),
      sendCapacity(std::max<int32_t>(capacity, 0)),
      receiveRing(ringCapacity) {}

int AutomationChannel::GetByte(uint8_t* byte) { return receiveRing.Pop(byte) ? 1 : 0; }

void AutomationChannel::ReceiveChunk(const uint8_t* bytes, size_t count) {
  {
    win32::Guard guard(ExecutiveLock());
    (void)receiveRing.Push(bytes, count);
  }
  SignalTransmitThread();
}

int CSerialPort::Write(const uint8_t* /*buffer*/, uint16_t /*length*/) { return 0; }

int CTcpChannel::Send(const uint8_t* /*buffer*/, uint16_t /*length*/) { return 0; }

void CTcpChannel::MarkConnected() {
  {
    win32::Guard guard(ExecutiveLock());
    connectedFlag = 1;
  }
  SignalTransmitThread();
}

// ---- slots ----

CSerialPort* SerialChannel(int32_t number) {
  return IsSlotNumber(number) ? g_serial[static_cast<size_t>(number - 1)].get() : nullptr;
}

CTcpChannel* TcpChannel(int32_t number) {
  return IsSlotNumber(number) ? g_tcp[static_cast<size_t>(number - 1)].get() : nullptr;
}

bool InstallSerialChannel(int32_t number, std::unique_ptr<CSerialPort> channel) {
  if (!IsSlotNumber(number)) return false;
  g_serial[static_cast<size_t>(number - 1)] = std::move(channel);
  return true;
}

bool InstallTcpChannel(int32_t number, std::unique_ptr<CTcpChannel> channel) {
  if (!IsSlotNumber(number)) return false;
  g_tcp[static_cast<size_t>(number - 1)] = std::move(channel);
  return true;
}

void DeleteSerialChannel(int32_t number) {
  if (IsSlotNumber(number)) g_serial[static_cast<size_t>(number - 1)].reset();
}

void DeleteTcpChannel(int32_t number) {
  if (IsSlotNumber(number)) g_tcp[static_cast<size_t>(number - 1)].reset();
}

void DeleteAllChannels() {
  for (auto& slot : g_serial) slot.reset();
  for (auto& slot : g_tcp) slot.reset();
}

void FlushChannel(AutomationChannel& channel) {
  channel.receiveRing.Clear();
  channel.endReadMark = 1;
  SignalTransmitThread();
}

win32::Event& TransmitEvent() {
  static win32::Event event{false, false};
  return event;
}

void SignalTransmitThread() { TransmitEvent().Set(); }

// ---- telephony ----

void PollTelephonyCommands() { ++g_telephonyPolls; }
int32_t TelephonyPollCount() { return g_telephonyPolls.load(); }
void ResetTelephonyPollCount() { g_telephonyPolls.store(0); }
