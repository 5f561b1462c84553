/*
 * Runs the server's serial, modem and TCP channels: their numbered slots, their receive rings and
 * the start and end of their threads. The serial reader takes a chunk from the line, pushes it
 * into the ring under ExecutiveLock, leaves the lock, and only then wakes the consumer and logs a
 * loss. Close raises the closing flag and waits for the thread before the descriptors go; a reader
 * waiting for the lock in EnterUnlessClosed gives up on that flag, so even a holder of the lock
 * can close a port. Channels made by NewChannelObject are closed by their deleter before they are
 * freed.
 */
#include "server/remote/remote_channels.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/win32/lock.h"
#include "server/records/event_log.h"
#include "server/records/server_globals.h"

namespace {

constexpr int16_t kDropReportSeverity = 0;
// How often a channel thread looks again at a busy ExecutiveLock (while it may be closed).
constexpr auto kLockRetry = std::chrono::milliseconds(1);
constexpr int kLockSpins = 200;
// Sends and writes run on the transmit thread under ExecutiveLock: they take what the
// kernel's buffer takes now and never wait for a peer or a line that is not draining.
constexpr int kSendTimeoutMs = 0;
constexpr int kSerialWriteTimeoutMs = 0;
constexpr size_t kChannelChunkBytes = 24;
constexpr size_t kGsmChunkBytes = 511;
constexpr size_t kSecondModemChunkBytes = 299;
// Sizes the reader's stack buffer, so it must stay the largest of the three chunk sizes.
constexpr size_t kLargestChunkBytes = kGsmChunkBytes;
constexpr size_t kSettingsParts = 5;  // port, baud, parity, data bits, stop bits
constexpr size_t kSettingsPartChars = 25;
// The pause a line driver gets after DTR/RTS change, busy: a sleep may last far longer.
constexpr auto kLineSettle = std::chrono::milliseconds(2);

void SettleLine() {
  const auto until = std::chrono::steady_clock::now() + kLineSettle;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// A whole decimal number of the settings text, else false.
bool ParseNumber(const std::string& text, uint32_t* value) {
  // Nine digits at most: 999999999 fits a uint32_t, so the loop needs no overflow test.
  if (text.empty() || text.size() > 9) return false;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  *value = n;
  return true;
}

bool ParseLine(const std::vector<std::string>& parts, win32::SerialLineSettings* line) {
  uint32_t baud = 0;
  uint32_t bits = 0;
  uint32_t stop = 0;
  // Reads parts[1] to parts[4] unchecked; Open resizes the list to five first. A missing part is
  // an empty string, which fails here.
  if (!ParseNumber(parts[1], &baud) || parts[2].size() != 1 || !ParseNumber(parts[3], &bits) ||
      !ParseNumber(parts[4], &stop)) {
    return false;
  }
  line->baud = baud;
  line->parity = static_cast<char>(std::tolower(static_cast<unsigned char>(parts[2][0])));
  line->dataBits = static_cast<int>(bits);
  line->stopBits = static_cast<int>(stop);
  return win32::SerialSettingsSupported(*line);
}

std::array<std::shared_ptr<CSerialPort>, kChannelSlotCount> g_serial;
std::array<std::shared_ptr<CTcpChannel>, kChannelSlotCount> g_tcp;

// Threads of channels that ended on their own, to be joined.
std::mutex g_endedMutex;
std::vector<std::thread> g_ended;

bool IsSlotNumber(int32_t number) { return number >= 1 && number <= kChannelSlotCount; }

// The n of "COMn" (any case), a whole decimal number from 1; 0 for anything else.
int32_t PortNumberOf(const std::string& name) {
  // Four to seven characters means "COM1" to "COM9999".
  if (name.size() < 4 || name.size() > 7) return 0;
  for (size_t i = 0; i < 3; ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return 0;
  }
  uint32_t n = 0;
  if (!ParseNumber(name.substr(3), &n) || n == 0) return 0;
  return static_cast<int32_t>(n);
}

template <class Channel, class... Args>
std::shared_ptr<Channel> NewChannelObject(Args... args) {
  // Held while both the object and the shared_ptr's control block are allocated. The destructor
  // calls Close once more inside the deleter's lock, but by then the thread has been joined or
  // detached.
  win32::Guard allocator(AllocatorLock());
  return std::shared_ptr<Channel>(new Channel(args...), [](Channel* channel) {
    channel->Close();  // outside the lock: a join may wait for a thread that logs
    win32::Guard freeing(AllocatorLock());
    delete channel;
  });
}

}  // namespace

// ---- ReceiveRing ----

ReceiveRing::ReceiveRing(size_t capacity) : bytes_(capacity) {}

// Copied in at most two pieces (up to the end of the buffer, then from its start): the
// receive threads push whole chunks while they hold ExecutiveLock.
size_t ReceiveRing::Push(const uint8_t* bytes, size_t count) {
  if (bytes == nullptr) return 0;
  const size_t capacity = bytes_.size();
  // Bytes that do not fit are dropped from the end of the new data; what is already stored stays.
  // With capacity 8, head_ 6 and size_ 1, three bytes start at tail 7: one goes there and two go
  // to positions 0 and 1.
  const size_t taken = std::min(count, capacity - size_);
  if (taken == 0) return 0;
  const size_t tail = head_ + size_ < capacity ? head_ + size_ : head_ + size_ - capacity;
  const size_t first = std::min(taken, capacity - tail);
  std::memcpy(bytes_.data() + tail, bytes, first);
  std::memcpy(bytes_.data(), bytes + first, taken - first);
  size_ += taken;
  return taken;
}

bool ReceiveRing::Pop(uint8_t* byte) {
  if (size_ == 0 || byte == nullptr) return false;
  *byte = bytes_[head_];
  if (++head_ == bytes_.size()) head_ = 0;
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

// The lock covers only the push; waking the transmit thread and logging come after it, so that the
// log does not hold up the executive.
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
  // One report for each stretch of overflow, allowed again once a push finds the ring empty. With
  // 10 bytes free and 24 arriving, the text says 14 lost; further losses before the ring empties
  // are not reported.
  if (receiveRing.Size() == 0) dropReported_ = false;
  const size_t taken = receiveRing.Push(bytes, count);
  if (taken == count || dropReported_) return {};
  dropReported_ = true;
  return ChannelName() + ": buffer di ricezione pieno, " + std::to_string(count - taken) +
         " byte persi";
}

int AutomationChannel::SetBufferSize(int n) {
  // The new ring starts empty, so unread bytes are lost. A negative size becomes 0, a ring that
  // accepts nothing.
  receiveRing = ReceiveRing(static_cast<size_t>(std::clamp(n, 0, kLargestChannelRingBytes)));
  dropReported_ = false;
  return 1;
}

// ---- serial ----

CSerialPort::~CSerialPort() { Close(); }

CSerialPort::CSerialPort() = default;

CSerialPort::CSerialPort(SerialVariant variant, win32::Event* consumer)
    : variant_(variant), consumer_(consumer) {}

std::string CSerialPort::ChannelName() const {
  switch (variant_) {
    case SerialVariant::GsmModem:
      return "Modem GSM";
    case SerialVariant::SecondModem:
      return "Secondo modem";
    case SerialVariant::Channel:
      break;
  }
  return "Canale seriale " + std::to_string(number);
}

size_t CSerialPort::ChunkBytes() const {
  switch (variant_) {
    case SerialVariant::GsmModem:
      return kGsmChunkBytes;
    case SerialVariant::SecondModem:
      return kSecondModemChunkBytes;
    case SerialVariant::Channel:
      break;
  }
  return kChannelChunkBytes;
}

int CSerialPort::Open(const char* settings, int ringSize, int /*reserved*/, int switching) {
  if (settings == nullptr || IsOpen()) return 0;
  settingsText = settings;
  std::vector<std::string> parts;
  std::string part;
  // "COM4,4800,n,8,1" gives five parts, and anything after a fifth comma is ignored. The end of
  // the text closes the last part and must stop the loop before p moves past it.
  for (const char* p = settings; parts.size() < kSettingsParts; ++p) {
    if (*p == ',' || *p == '\0') {
      parts.push_back(part.substr(0, kSettingsPartChars));
      part.clear();
      if (*p == '\0') break;
    } else {
      part += *p;
    }
  }
  parts.resize(kSettingsParts);
  controlText = parts[0] + ":" + parts[1] + "," + parts[2] + "," + parts[3] + "," + parts[4];
  // The whole number: COM10 is not COM1.
  portNumber = PortNumberOf(parts[0]);
  if (portNumber == 0 || !ParseLine(parts, &line)) return 0;
  fd_ = win32::OpenSerialLine(win32::SerialDevicePath("COM" + std::to_string(portNumber)), line);
  if (fd_ < 0) return 0;
  dtrRtsSwitching = switching != 0 ? 1 : 0;
  (void)SetBufferSize(ringSize);
  // Started only after the ring has its size: the reader pushes into it, and replacing it later
  // from here would race with that. If no thread can be had, the line is closed again, so Open
  // leaves no port without a reader.
  try {
    reader_ = std::thread(&CSerialPort::ReadUntilClosed, this);
  } catch (const std::system_error&) {
    win32::CloseSerialLine(&fd_);
    return 0;
  }
  (void)win32::SetModemLines(fd_, true, true);
  return 1;
}

int CSerialPort::Write(const uint8_t* buffer, uint16_t length) {
  if (!IsOpen() || buffer == nullptr) return 0;
  // With switching on, DTR and RTS are up only around the write. The two pauses together keep the
  // calling thread busy for about 4 ms.
  if (dtrRtsSwitching != 0) {
    (void)win32::SetModemLines(fd_, true, true);
    SettleLine();
  }
  const bool written = win32::WriteSerial(fd_, buffer, length, kSerialWriteTimeoutMs);
  if (dtrRtsSwitching != 0) {
    SettleLine();
    (void)win32::SetModemLines(fd_, false, false);
  }
  return written ? 1 : 0;
}

void CSerialPort::Close() {
  // The reader uses fd_ until it ends, so it is told to stop and joined before the line is closed.
  // The reader itself must not call this: it would join itself.
  BeginClose();
  if (reader_.joinable()) reader_.join();
  if (IsOpen()) (void)win32::SetModemLines(fd_, false, false);
  win32::CloseSerialLine(&fd_);
}

int CSerialPort::PutByte(uint8_t byte) { return receiveRing.Push(&byte, 1) == 1 ? 1 : 0; }

std::string CSerialPort::OnDataReceived(const uint8_t* data, size_t length) {
  std::string report = PushUnderLock(data, length);
  if (variant_ == SerialVariant::Channel) return report;
  // Byte after byte, not one per chunk: "RING" and the +CLIP line often come in one read.
  bool truncated = false;
  uint8_t byte = 0;
  // DetectsCalls is asked before each Pop, so when a byte ends the detection, the bytes after it
  // stay in the ring. FeedCallByte stands left of the || so that it still gets each byte after a
  // truncation.
  while (DetectsCalls(call) && receiveRing.Pop(&byte)) {
    truncated = FeedCallByte(call, byte) || truncated;
  }
  if (truncated) {
    if (!report.empty()) report += "\n";
    report += ChannelName() + ": numero chiamante oltre " + std::to_string(kCallerNumberChars) +
              " caratteri, troncato";
  }
  return report;
}

void CSerialPort::WakeConsumer() {
  if (variant_ == SerialVariant::Channel) {
    SignalTransmitThread();
  } else if (consumer_ != nullptr) {
    consumer_->Set();
  }
}

void CSerialPort::ReadUntilClosed() {
  uint8_t chunk[kLargestChunkBytes];
  const size_t chunkBytes = std::min(ChunkBytes(), sizeof chunk);
  for (;;) {
    const long n = win32::ReadSerial(fd_, Wake(), chunk, chunkBytes);
    // Zero or a negative result ends the thread, as does a close while it waits for the lock. Past
    // this line ExecutiveLock is held and must be left by hand below.
    if (n <= 0 || !EnterUnlessClosed()) return;
    const std::string report = OnDataReceived(chunk, static_cast<size_t>(n));
    ExecutiveLock().Leave();
    WakeConsumer();
    if (!report.empty()) LogEvent(report, kDropReportSeverity);
  }
}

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
  BeginClose();
  if (thread.joinable()) {
    // A thread cannot join itself; this happens when it drops the last reference to its own
    // channel.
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

void AutomationChannel::BeginClose() {
  {
    // Under the mutex, so the flag cannot change between a waiter's test of it and its sleep,
    // where the notification would be lost.
    std::lock_guard<std::mutex> hold(closeMutex_);
    closing_.store(true);
  }
  closed_.notify_all();
  wake_.Signal();
}

// True means ExecutiveLock is held and the caller must leave it; false means the channel is
// closing and the lock is not held. It tries rather than blocks because the thread that closes the
// channel may hold the lock while it joins this one. After 200 quick tries it looks again every
// millisecond.
bool AutomationChannel::EnterUnlessClosed() {
  // A short busy phase first: the lock is mostly held for a moment (a drain of the ring).
  for (int i = 0; i < kLockSpins && !closing_.load(); ++i) {
    if (ExecutiveLock().TryEnter()) return true;
    std::this_thread::yield();
  }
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

std::shared_ptr<CSerialPort> NewSerialChannel() { return NewChannelObject<CSerialPort>(); }
std::shared_ptr<CTcpChannel> NewTcpChannel() { return NewChannelObject<CTcpChannel>(); }
std::shared_ptr<CSerialPort> NewModemPort(SerialVariant variant, win32::Event* consumer) {
  return NewChannelObject<CSerialPort>(variant, consumer);
}

// Null for a number out of range or an empty slot. The pointer does not own the channel: it is
// good only while the slot or another owner keeps it.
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
  // Moving it out empties the slot before Close waits for the thread, so a lookup no longer finds
  // a channel that is ending. Close is called outright because another owner may keep the object
  // alive.
  std::shared_ptr<CSerialPort> port = std::move(g_serial[static_cast<size_t>(number - 1)]);
  if (port) port->Close();
}

void DeleteTcpChannel(int32_t number) {
  if (!IsSlotNumber(number)) return;
  std::shared_ptr<CTcpChannel> channel = std::move(g_tcp[static_cast<size_t>(number - 1)]);
  if (channel) channel->Close();
}

// The caller must hold its own reference: the reset may drop the slot's, and channel.thread is
// used after it. With the thread handed to g_ended, a later Close finds nothing to join, and
// JoinEndedChannelThreads does it from another thread.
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
    // Taken out under the mutex but joined without it, so that a thread just ending can still add
    // itself to g_ended.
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
  // Built on first use, so the event exists whichever thread or start-up code asks for it first.
  static win32::Event event{false, false};
  return event;
}

void SignalTransmitThread() { TransmitEvent().Set(); }
