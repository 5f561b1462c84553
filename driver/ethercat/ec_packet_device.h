#pragma once
// The kernel master's reach to the wire: one adapter of the packet library, chosen by the
// master's MAC address from the names the server loaded, and a ring of the frames received.
//
// The EtherCAT thread reads capture buffers (ReceiveCapture) and splits them into frames of
// their own, each pushed into the 100-slot ring (the 101st waiting frame is freed, counted);
// the cycle hands the ring to the device's frame dispatch (ProcessReceived). Sends go out
// one frame at a time through the library's send, which is bounded: a send never waits on
// the wire, and a failed one answers 1825.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/ethercat/ec_containers.h"
#include "platform/win32/packet_library.h"

// Results of the packet device.
inline constexpr uint32_t kEcatNoAdapter = 1810;
inline constexpr uint32_t kEcatNoPacket = 1802;
inline constexpr uint32_t kEcatZeroBuffer = 1803;
inline constexpr uint32_t kEcatRingEmpty = 1792;
inline constexpr uint32_t kEcatSendFailed = 1825;

inline constexpr uint32_t kEcatReceiveRing = 100;
inline constexpr uint32_t kEcatCaptureBytes = 256000;
inline constexpr int kEcatDriverBufferBytes = 512000;
inline constexpr uint32_t kEcatLinkNeither = 2;  // neither up (0) nor down (1)

// One received frame: its capture lengths, then its bytes from the destination address on.
struct EcatRxFrame {
  uint32_t capturedLength;
  uint32_t wireLength;
  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }

  static EcatRxFrame* Create(const uint8_t* bytes, uint32_t captured, uint32_t wire);
  // Frees a pool frame; a frame inside the static records is left alone.
  static void Free(EcatRxFrame* frame);
  // The records of a carrier that receives into static memory (the network card's ring),
  // which no free may touch; null, 0: none.
  static void SetStaticRecords(const void* begin, size_t bytes);
};

class EcatPacketDevice {
 public:
  explicit EcatPacketDevice(win32::PacketLibrary& library) : library_(library) {}
  ~EcatPacketDevice();
  EcatPacketDevice(const EcatPacketDevice&) = delete;
  EcatPacketDevice& operator=(const EcatPacketDevice&) = delete;

  // Opens the first of names (each "\Device\<interface>") whose current address is mac, with
  // the capture settings the master relies on. False: no adapter (each tried one closed).
  bool OpenAdapter(const std::vector<std::string>& names, const uint8_t mac[6]);
  void CloseAdapter();
  bool HasAdapter() const { return adapter_ != nullptr; }
  // The descriptor that polls readable when a capture is ready (-1: none).
  int ReadEvent() const;

  // One capture buffer read and split into the ring; the frames it queued.
  uint32_t ReceiveCapture();

  uint32_t Send(const uint8_t* frame, uint32_t length);
  uint32_t Receive(uint8_t* buffer, uint32_t size, uint32_t& length);
  // Every waiting frame to dispatch; a frame it keeps (true) is the keeper's to free.
  uint32_t ProcessReceived(const std::function<bool(EcatRxFrame*)>& dispatch);
  // A producer's frame into the ring; false (and freed) when the ring is full.
  bool Queue(EcatRxFrame* frame);

  uint32_t GetLinkState() const { return kEcatLinkNeither; }
  uint32_t GetBitRate() const { return 100; }
  uint32_t Waiting() { return ring_.Count(); }
  uint32_t DroppedFrames() const { return dropped_; }
  // Frames sent and frames read (queued or dropped) since the device was made.
  uint64_t SentFrames() const { return sent_; }
  uint64_t ReadFrames() const { return read_; }

 private:
  win32::PacketLibrary& library_;
  win32::PacketAdapter* adapter_ = nullptr;
  win32::Packet* capture_ = nullptr;
  std::vector<uint8_t> captureBuffer_;
  PointerQueue<EcatRxFrame, kEcatReceiveRing> ring_;
  uint32_t dropped_ = 0;
  uint64_t sent_ = 0;
  uint64_t read_ = 0;
};
