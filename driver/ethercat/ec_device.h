#pragma once
// The network end of the kernel master: the master's MAC address, the two process images,
// the queue of frames to send and the packet device. The cycle calls four entry points:
// Open, OnTimer (every tick), GetIoState (receive) and StartIo (send); every received frame
// goes through DispatchFrame to the master.
//
// Images: the last 2 bytes of the input image are the device status word (bit 0 link down,
// bit 5 no start-I/O for 10 ticks), the last 2 of the output image the control word; the
// configuration keeps every cyclic command's data before them. An image of less than 2
// bytes cannot open (0x98110720).
//
// Frames dropped and counted, never handed on: shorter than 14 bytes, an EtherCAT header of
// another type than 1, a first datagram of index 255.
#include <cstdint>
#include <functional>
#include <vector>

#include "driver/ethercat/ec_containers.h"
#include "driver/ethercat/ec_packet_device.h"

inline constexpr uint32_t kEcatOpenRefused = 0x98110720;
inline constexpr uint32_t kEcatNotOpened = 0x98110712;
inline constexpr uint16_t kEcatEtherType = 0x88A4;
inline constexpr uint16_t kEcatVlanType = 0x8100;
inline constexpr uint16_t kEcatStatusLinkDown = 0x0001;
inline constexpr uint16_t kEcatStatusNoStartIo = 0x0020;
inline constexpr uint16_t kEcatStatusOpenCleared = 0x0040;
inline constexpr uint32_t kEcatIdleTicks = 10;
inline constexpr uint32_t kEcatLinkPollTicks = 50;
inline constexpr uint32_t kEcatFrameQueue = 1000;

class EcatDevice;

// What the device needs of the master (the datagram engine and its state machine).
class EcatDeviceMaster {
 public:
  virtual ~EcatDeviceMaster() = default;
  // At open: the master's MAC address, INIT requested, the cyclic commands bound to the
  // images; 0, or the error that refuses the open.
  virtual uint32_t Bind(EcatDevice& device) = 0;
  virtual void StateMachineStep() = 0;
  virtual void Timer(uint32_t tick) = 0;
  // This cycle's cyclic frames, queued on the device.
  virtual void QueueCyclicFrames(EcatDevice& device) = 0;
  // An EtherCAT frame of type 1 (from the destination address on); true when taken, kept
  // when the master holds on to the frame (it frees it itself then).
  virtual bool ReceiveFrame(EcatRxFrame* frame, bool& kept) = 0;
};

class EcatDevice {
 public:
  EcatDevice(const uint8_t mac[6], uint32_t outputSize, uint32_t inputSize,
             EcatPacketDevice* packets);
  ~EcatDevice();
  EcatDevice(const EcatDevice&) = delete;
  EcatDevice& operator=(const EcatDevice&) = delete;

  void SetMaster(EcatDeviceMaster* master) { master_ = master; }
  // Called for each EtherCAT frame of type 1 (the master core clears its lost-frame count).
  void SetFrameSeen(void (*seen)(void*), void* context) {
    frameSeen_ = seen;
    frameSeenContext_ = context;
  }

  // Frames without an EtherCAT header (the axis modules'): true when taken.
  void SetRawFrameHandler(std::function<bool(const uint8_t*, uint32_t)> handler) {
    rawFrames_ = std::move(handler);
  }
  // The direct network-card mode: every frame goes out through the card's padded transmit
  // instead of the packet device (null: the packet device).
  using CardTransmit = void (*)(void* context, const uint8_t* frame, uint32_t length);
  void SetCardTransmit(CardTransmit transmit, void* context) {
    cardTransmit_ = transmit;
    cardContext_ = context;
  }

  uint32_t Open();
  uint32_t OnTimer();
  uint32_t GetIoState();
  uint32_t StartIo();
  // True when the master took the frame; kept frames are not the caller's to free.
  bool DispatchFrame(EcatRxFrame* frame, bool& kept);

  // Frame buffers: the Ethernet frame from its destination address on, pool memory.
  static uint8_t* AllocFrame(uint32_t size);
  static void FreeFrame(uint8_t* buffer);
  // True queued; false when 1000 frames wait (the caller keeps and frees the buffer).
  bool QueueFrame(uint8_t* buffer);
  // Sends and frees the buffer.
  uint32_t SendFrame(uint8_t* buffer, uint32_t length);
  // Every queued frame out; the wire time used, microseconds.
  uint32_t FlushQueue();

  const uint8_t* Mac() const { return mac_; }
  uint8_t* OutputImage() { return outputs_.data(); }
  uint8_t* InputImage() { return inputs_.data(); }
  uint32_t OutputSize() const { return static_cast<uint32_t>(outputs_.size()); }
  uint32_t InputSize() const { return static_cast<uint32_t>(inputs_.size()); }
  // Base + offset, or null when offset + size passes the image.
  uint8_t* OutputPointer(uint32_t offset, uint32_t size);
  uint8_t* InputPointer(uint32_t offset, uint32_t size);
  uint16_t StatusWord() const;
  bool Opened() const { return opened_; }
  bool LinkDown() const { return linkDown_; }
  uint32_t Tick() const { return tick_; }
  uint32_t DroppedFrames() const { return dropped_; }
  EcatPacketDevice* Packets() { return packets_; }

  bool stop = false;  // read by the receive thread

 private:
  void SetStatusBits(uint16_t bits, bool on);
  void PollLink();
  void ProcessReceived();

  uint8_t mac_[6];
  std::vector<uint8_t> outputs_;
  std::vector<uint8_t> inputs_;
  EcatDeviceMaster* master_ = nullptr;
  EcatPacketDevice* packets_;
  bool opened_ = false;
  uint32_t idleTicks_ = 0;
  uint32_t bitRate_ = 100;
  bool linkDown_ = false;
  uint32_t tick_ = 0;
  uint32_t dropped_ = 0;
  std::function<bool(const uint8_t*, uint32_t)> rawFrames_;
  PointerQueue<uint8_t, kEcatFrameQueue> queue_;
  void (*frameSeen_)(void*) = nullptr;
  void* frameSeenContext_ = nullptr;
  CardTransmit cardTransmit_ = nullptr;
  void* cardContext_ = nullptr;
};

// The EtherCAT payload of a frame: the EtherCAT header's offset (14, or 18 behind a VLAN tag)
// when the frame is an EtherCAT frame that holds its header, else 0.
uint32_t EcatHeaderOffset(const uint8_t* frame, uint32_t length);
