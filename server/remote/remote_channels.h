#pragma once
// The channels of the automation language as the executive sees them: nine serial channel
// slots (CSerialPort) and nine TCP channel slots (CTcpChannel), numbered 1-9.
//
// A channel has its send buffer, its receive ring, its end-read mark and (TCP) its connected
// flag. The TCP channels' sockets and threads are in tcp_channel.h; a channel that no
// socket stands behind (the base class as constructed) sends nothing and answers 0. Tests
// install channels of their own (server/testing/fake_channels.h).
//
// Ownership: a slot holds its channel shared with the channel's own threads, so that a
// thread that wakes after the channel left its slot still finds the object alive and can
// see, by its address, that the slot no longer holds it.
//
// Locking: the slots, the rings and the marks are read and changed under ExecutiveLock. The
// receive paths push a chunk under ExecutiveLock and then set the transmit event. A ring
// that drops bytes logs once, and again only after it has been emptied.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/event.h"
#include "platform/win32/serial_line.h"
#include "platform/win32/sockets.h"
#include "platform/win32/wake_signal.h"
#include "server/remote/modem_call.h"
#include "server/remote/modem_listing.h"

constexpr int kChannelSlotCount = 9;                // channels 1-9 of each kind
constexpr int32_t kDefaultSendCapacity = 1024;      // bytes of a channel's send buffer
constexpr size_t kDefaultReceiveRingBytes = 4096;   // bytes a receive ring holds
constexpr int32_t kDefaultChannelRingBytes = 1024;  // the ring a channel instruction sizes
constexpr int32_t kLargestChannelRingBytes = 2048;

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
  // The chunk into the ring (caller holds ExecutiveLock). Answers the drop report to log
  // once the lock is left: empty unless this chunk is the first to drop bytes since the
  // ring was last empty.
  std::string PushUnderLock(const uint8_t* bytes, size_t count);
  // The ring emptied and made n bytes (0..2048); its drop report re-armed.
  int SetBufferSize(int n);
  // What a drop report calls the channel ("Canale TCP 3").
  virtual std::string ChannelName() const { return "Canale"; }

  // ---- for the channel's own thread ----
  // ExecutiveLock taken (true), unless the close began first (false, nothing taken): a
  // closer that holds ExecutiveLock can join the thread.
  bool EnterUnlessClosed();
  bool Closing() const { return closing_.load(); }
  const win32::WakeSignal& Wake() const { return wake_; }

  std::vector<uint8_t> sendBuffer;  // sendCapacity bytes
  int32_t sendCapacity;             // bytes the send buffer holds
  int32_t sendLength = 0;           // bytes of the send buffer in use by the last write
  ReceiveRing receiveRing;
  int32_t endReadMark = 0;  // 1 or more: a pending read ends with what it has
  int32_t number = 0;       // the slot, 1-9, once a channel instruction opened it

 protected:
  // The close begun: EnterUnlessClosed answers false from now on, the thread's waits end.
  void BeginClose();

 private:
  bool dropReported_ = false;  // a drop logged since the ring was last empty
  std::atomic<bool> closing_{false};
  std::mutex closeMutex_;
  std::condition_variable closed_;
  win32::WakeSignal wake_;
};

// Who a serial port serves: the reader's chunk size, whose event it sets, and whether it
// watches for incoming calls differ.
enum class SerialVariant : int32_t {
  Channel = 0,      // a channel of the automation language: 24-byte chunks, transmit event
  GsmModem = 1,     // the GSM modem: 511-byte chunks, call detection
  SecondModem = 2,  // the second modem: 299-byte chunks, call detection
};

// A serial port: a termios port (platform/win32/serial_line.h) and its reader thread, which
// moves what arrives into the ring under ExecutiveLock and wakes the consumer. Close ends
// and joins the reader (from any thread, with or without ExecutiveLock) and closes the port.
class CSerialPort : public AutomationChannel {
 public:
  using AutomationChannel::AutomationChannel;
  // A channel port (NewSerialChannel) or a modem port whose bytes set consumer.
  CSerialPort();
  CSerialPort(SerialVariant variant, win32::Event* consumer);
  ~CSerialPort() override;
  // Opens from "COMn,baud,parity,bits,stop" (COM4,4800,n,8,1): port n, its whole number,
  // takes its device from SYSTEM\SerialPorts. The ring gets ringSize bytes; reserved is not
  // used; dtrRtsSwitching raises DTR and RTS around each write. 1 opened; 0 when already
  // open, for a port name that is not COM and a number, a setting termios cannot take, a port
  // without a device, a device that does not open, or a reader that cannot start.
  int Open(const char* settings, int ringSize, int reserved, int dtrRtsSwitching);
  // 1 when every byte was written; 0 when the port is closed, the write fails or the
  // driver's buffer cannot take them now (no wait).
  virtual int Write(const uint8_t* buffer, uint16_t length);
  // Ends the reader and closes the port; nothing without one.
  virtual void Close();
  // 1 stored, 0 the ring was full (caller holds ExecutiveLock).
  int PutByte(uint8_t byte);
  bool IsOpen() const { return fd_ >= 0; }
  std::string ChannelName() const override;
  // A received chunk (the reader, ExecutiveLock held): into the ring, then (modem ports) the
  // incoming-call detection over what the ring holds. Answers what to log once the lock is
  // left; the consumer is woken by the caller after that.
  virtual std::string OnDataReceived(const uint8_t* data, size_t length);
  // The reader's chunk size of this variant.
  size_t ChunkBytes() const;
  SerialVariant Variant() const { return variant_; }

  std::string settingsText;  // as given to Open
  std::string controlText;   // "COM3:9600,n,8,1"
  int32_t portNumber = 0;    // the n of COMn
  win32::SerialLineSettings line;
  int32_t dtrRtsSwitching = 0;
  ModemCallState call;        // modem ports (caller holds ExecutiveLock)
  ModemListingState listing;  // the GSM modem's (caller holds ExecutiveLock)

 private:
  void ReadUntilClosed();
  void WakeConsumer();

  SerialVariant variant_ = SerialVariant::Channel;
  win32::Event* consumer_ = nullptr;
  int fd_ = -1;
  std::thread reader_;
};

// TCP channel states.
enum class TcpState : int32_t { Closed = 0, Listening = 1, Accepted = 2, Client = 3 };

// A TCP channel of the automation language. Its sockets and its thread belong to it: the
// thread is started by tcp_channel.h and ended by Close (any thread, with or without
// ExecutiveLock: the channel's thread never waits for ExecutiveLock once Close began).
class CTcpChannel : public AutomationChannel {
 public:
  using AutomationChannel::AutomationChannel;
  ~CTcpChannel() override;
  // 1 when every byte went to the connected socket (accepted in state 2, client in state
  // 3); 0 otherwise, also when the socket's buffer cannot take them now (no wait).
  virtual int Send(const uint8_t* buffer, uint16_t length);
  // The connect path: connected flag 1, then the transmit event set. Takes ExecutiveLock.
  void MarkConnected();
  // 1 stored, 0 the ring was full (caller holds ExecutiveLock).
  int PutByte(uint8_t byte);
  // Ends the channel's thread (joined unless it is the caller) and closes its sockets.
  void Close();
  std::string ChannelName() const override { return "Canale TCP " + std::to_string(number); }

  int32_t state = 0;  // TcpState
  int32_t port = 0;
  int listenSocket = -1;
  int acceptedSocket = -1;
  int clientSocket = -1;
  win32::Ipv4Endpoint peer;      // the client side's server
  win32::PeerAllowList allowed;  // the server side's peers
  int32_t connectedFlag = 0;     // 1 once the client connection is made

  std::thread thread;  // the accept or connect thread (tcp_channel.cpp)
};

// A channel object made and, once its last owner lets it go, freed under AllocatorLock, as
// the server's shared records are. It is closed (its threads ended) before the lock is taken.
std::shared_ptr<CSerialPort> NewSerialChannel();
std::shared_ptr<CTcpChannel> NewTcpChannel();
// A modem port (GsmModem or SecondModem) whose received bytes set consumer, which outlives it.
std::shared_ptr<CSerialPort> NewModemPort(SerialVariant variant, win32::Event* consumer);

// ---- the slots (caller holds ExecutiveLock) ----

// The channel in slot number, or null: an empty slot, or a number outside 1-9.
CSerialPort* SerialChannel(int32_t number);
CTcpChannel* TcpChannel(int32_t number);
// Puts a channel in slot number (closing and deleting the one there); false, channel
// deleted, outside 1-9.
bool InstallSerialChannel(int32_t number, std::shared_ptr<CSerialPort> channel);
bool InstallTcpChannel(int32_t number, std::shared_ptr<CTcpChannel> channel);
// Closes the channel of slot number (its threads joined), deletes it and empties the slot;
// nothing outside 1-9.
void DeleteSerialChannel(int32_t number);
void DeleteTcpChannel(int32_t number);
// The TCP slot emptied by the channel's own thread, which ends: its thread handle is kept
// to be joined by the next caller of JoinEndedChannelThreads.
void ReleaseTcpSlotFromItsThread(CTcpChannel& channel);
// Joins the threads of channels that ended on their own (they wait for nothing any more).
void JoinEndedChannelThreads();
// True when some TCP slot holds a channel.
bool AnyTcpChannel();
// Every slot of both kinds emptied, its channel closed and deleted, every channel thread
// joined (the worker start and stop, the stop of all tasks).
void DeleteAllChannels();

// The flush instruction: the receive ring emptied, the end-read mark 1, the transmit
// event set. Caller holds ExecutiveLock.
void FlushChannel(AutomationChannel& channel);

// The event that wakes the transmit thread (auto-reset, initially not signalled); it lives
// with the channels that signal it, and the worker start hands it to the thread.
win32::Event& TransmitEvent();
// Sets the transmit thread's event.
void SignalTransmitThread();
