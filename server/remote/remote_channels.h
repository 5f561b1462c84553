#pragma once
// The channels of the automation language as the executive sees them: nine serial channel
// slots (CSerialPort) and nine TCP channel slots (CTcpChannel), numbered 1-9, and the
// telephony poll of the real-time timer.
//
// This is the executive's side only. A channel here has its send buffer, its receive ring,
// its end-read mark and (TCP) its connected flag; nothing opens a port or a socket yet, so
// Write and Send send nothing and answer 0 (the port is closed) until the serial lines and
// sockets of remote communication take their place behind the same calls. Tests install
// channels of their own (server/testing/fake_channels.h).
//
// Locking: the slots, the rings and the marks are read and changed under ExecutiveLock. The
// receive paths push a chunk under ExecutiveLock and then set the transmit event.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/win32/event.h"

constexpr int kChannelSlotCount = 9;               // channels 1-9 of each kind
constexpr int32_t kDefaultSendCapacity = 1024;     // bytes of a channel's send buffer
constexpr size_t kDefaultReceiveRingBytes = 4096;  // bytes a receive ring holds

// Bytes received and not yet read, oldest first. A full ring keeps what it has and drops
// what does not fit.
class ReceiveRing {
 public:
  explicit ReceiveRing(size_t capacity = kDefaultReceiveRingBytes);
  // Bytes taken (fewer than count when the ring fills).
  size_t Push(const uint8_t* bytes, size_t count);
  // false when empty.
  bool Pop(uint8_t* byte);
  void Clear();
  size_t Size() const { return size_; }
  size_t Capacity() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
  size_t head_ = 0;  // index of the oldest byte
  size_t size_ = 0;  // bytes held
};

// What a serial and a TCP channel share.
class AutomationChannel {
 public:
  explicit AutomationChannel(int32_t sendCapacity = kDefaultSendCapacity,
                             size_t ringCapacity = kDefaultReceiveRingBytes);
  virtual ~AutomationChannel() = default;
  AutomationChannel(const AutomationChannel&) = delete;
  AutomationChannel& operator=(const AutomationChannel&) = delete;

  // 1 with the next received byte, 0 when the ring is empty. Under ExecutiveLock.
  int GetByte(uint8_t* byte);
  // The receive path: the chunk pushed under ExecutiveLock, then the transmit event set.
  // Takes ExecutiveLock itself; any thread.
  void ReceiveChunk(const uint8_t* bytes, size_t count);

  std::vector<uint8_t> sendBuffer;  // sendCapacity bytes
  int32_t sendCapacity;             // bytes the send buffer holds
  int32_t sendLength = 0;           // bytes of the send buffer in use by the last write
  ReceiveRing receiveRing;
  int32_t endReadMark = 0;  // 1 or more: a pending read ends with what it has
};

// A serial channel of the automation language.
class CSerialPort : public AutomationChannel {
 public:
  using AutomationChannel::AutomationChannel;
  // 1 when sent; 0 when the port is closed or the write fails. No port stands behind this
  // one: nothing is sent.
  virtual int Write(const uint8_t* buffer, uint16_t length);
};

// A TCP channel of the automation language.
class CTcpChannel : public AutomationChannel {
 public:
  using AutomationChannel::AutomationChannel;
  // 1 when sent; 0 otherwise. No socket stands behind this one: nothing is sent.
  virtual int Send(const uint8_t* buffer, uint16_t length);
  // The connect path: connected flag 1, then the transmit event set. Takes ExecutiveLock.
  void MarkConnected();

  int32_t connectedFlag = 0;  // 1 once the client connection is made
};

// ---- the slots (caller holds ExecutiveLock) ----

// The channel in slot number, or null: an empty slot, or a number outside 1-9.
CSerialPort* SerialChannel(int32_t number);
CTcpChannel* TcpChannel(int32_t number);
// Puts a channel in slot number (deleting the one there); false, channel deleted, outside 1-9.
bool InstallSerialChannel(int32_t number, std::unique_ptr<CSerialPort> channel);
bool InstallTcpChannel(int32_t number, std::unique_ptr<CTcpChannel> channel);
// Deletes the channel of slot number and empties the slot; nothing outside 1-9.
void DeleteSerialChannel(int32_t number);
void DeleteTcpChannel(int32_t number);
// Every slot of both kinds emptied, its channel deleted (the worker start and stop).
void DeleteAllChannels();

// The flush instruction: the receive ring emptied, the end-read mark 1, the transmit
// event set. Caller holds ExecutiveLock.
void FlushChannel(AutomationChannel& channel);

// The event that wakes the transmit thread (auto-reset, initially not signalled); it lives
// with the channels that signal it, and the worker start hands it to the thread.
win32::Event& TransmitEvent();
// Sets the transmit thread's event.
void SignalTransmitThread();

// ---- telephony ----

// The telephony step of every command queued for the telephony service (real-time timer,
// every 100 ms while TELEFONO is on). No telephony service exists yet: each call is only
// counted.
void PollTelephonyCommands();
int32_t TelephonyPollCount();
void ResetTelephonyPollCount();
