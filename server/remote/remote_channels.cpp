#include "server/remote/remote_channels.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/win32/lock.h"
#include "server/records/event_log.h"
#include "server/records/server_globals.h"

namespace {

constexpr int16_t kDropReportSeverity = 0;
// How often a channel thread looks again at a busy ExecutiveLock (while it may be closed).
constexpr auto kLockRetry = std::chrono::milliseconds(1);
constexpr int kSendTimeoutMs = 1000;

std::array<std::shared_ptr<CSerialPort>, kChannelSlotCount> g_serial;
std::array<std::shared_ptr<CTcpChannel>, kChannelSlotCount> g_tcp;
std::atomic<int32_t> g_telephonyPolls{0};

// Threads of channels that ended on their own, to be joined.
std::mutex g_endedMutex;
std::vector<std::thread> g_ended;

bool IsSlotNumber(int32_t number) { return number >= 1 && number <= kChannelSlotCount; }

}  // namespace

// ---- ReceiveRing ----

ReceiveRing::ReceiveRing(size_t capacity) : bytes_(capacity) {}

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
  std::string report;
  {
    win32::Guard guard(ExecutiveLock());
    report = PushUnderLock(bytes, count);
  }
  SignalTransmitThread();
  if (!report.empty()) LogEvent(report, kDropReportSeverity);
}

std::string AutomationChannel::PushUnderLock(const uint8_t* bytes, size_t count) {
  if (receiveRing.Size() == 0) dropReported_ = false;
  const size_t taken = receiveRing.Push(bytes, count);
  if (taken == count || dropReported_) return {};
  dropReported_ = true;
  return ChannelName() + ": buffer di ricezione pieno, " + std::to_string(count - taken) +
         " byte persi";
}

int AutomationChannel::SetBufferSize(int n) {
  receiveRing = ReceiveRing(static_cast<size_t>(std::clamp(n, 0, kLargestChannelRingBytes)));
  dropReported_ = false;
  return 1;
}

int CSerialPort::Write(const uint8_t* /*buffer*/, uint16_t /*length*/) { return 0; }

CTcpChannel::~CTcpChannel() { Close(); }

int CTcpChannel::Send(const uint8_t* buffer, uint16_t length) {
  int socket = -1;
  if (state == static_cast<int32_t>(TcpState::Accepted)) socket = acceptedSocket;
  if (state == static_cast<int32_t>(TcpState::Client)) socket = clientSocket;
  if (socket < 0 || buffer == nullptr) return 0;
  return win32::SendAll(socket, buffer, length, kSendTimeoutMs) ? 1 : 0;
}

int CTcpChannel::PutByte(uint8_t byte) { return receiveRing.Push(&byte, 1) == 1 ? 1 : 0; }

void CTcpChannel::Close() {
  {
    std::lock_guard<std::mutex> hold(closeMutex_);
    closing_.store(true);
  }
  closed_.notify_all();
  wake_.Signal();
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // the thread deletes its own channel as it ends
    } else {
      thread.join();
    }
  }
  win32::CloseSocket(&listenSocket);
  win32::CloseSocket(&acceptedSocket);
  win32::CloseSocket(&clientSocket);
  state = static_cast<int32_t>(TcpState::Closed);
}

bool CTcpChannel::EnterUnlessClosed() {
  std::unique_lock<std::mutex> hold(closeMutex_);
  while (!closing_.load()) {
    if (ExecutiveLock().TryEnter()) return true;
    (void)closed_.wait_for(hold, kLockRetry, [this] { return closing_.load(); });
  }
  return false;
}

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

bool InstallSerialChannel(int32_t number, std::shared_ptr<CSerialPort> channel) {
  if (!IsSlotNumber(number)) return false;
  DeleteSerialChannel(number);
  g_serial[static_cast<size_t>(number - 1)] = std::move(channel);
  return true;
}

bool InstallTcpChannel(int32_t number, std::shared_ptr<CTcpChannel> channel) {
  if (!IsSlotNumber(number)) return false;
  DeleteTcpChannel(number);
  g_tcp[static_cast<size_t>(number - 1)] = std::move(channel);
  return true;
}

void DeleteSerialChannel(int32_t number) {
  if (!IsSlotNumber(number)) return;
  std::shared_ptr<CSerialPort> port = std::move(g_serial[static_cast<size_t>(number - 1)]);
  if (port) port->Close();
}

void DeleteTcpChannel(int32_t number) {
  if (!IsSlotNumber(number)) return;
  std::shared_ptr<CTcpChannel> channel = std::move(g_tcp[static_cast<size_t>(number - 1)]);
  if (channel) channel->Close();
}

void ReleaseTcpSlotFromItsThread(CTcpChannel& channel) {
  channel.state = static_cast<int32_t>(TcpState::Closed);
  for (auto& slot : g_tcp) {
    if (slot.get() == &channel) slot.reset();
  }
  if (channel.thread.joinable()) {
    std::lock_guard<std::mutex> hold(g_endedMutex);
    g_ended.push_back(std::move(channel.thread));
  }
}

void JoinEndedChannelThreads() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> hold(g_endedMutex);
    ended.swap(g_ended);
  }
  for (std::thread& thread : ended) {
    if (thread.joinable()) thread.join();
  }
}

bool AnyTcpChannel() {
  return std::any_of(g_tcp.begin(), g_tcp.end(), [](const auto& slot) { return slot != nullptr; });
}

void DeleteAllChannels() {
  for (int32_t n = 1; n <= kChannelSlotCount; ++n) {
    DeleteSerialChannel(n);
    DeleteTcpChannel(n);
  }
  JoinEndedChannelThreads();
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
