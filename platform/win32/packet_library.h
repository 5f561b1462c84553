#pragma once
// The packet library the EtherCAT devices reach their adapters through: the adapter list,
// open and close, the capture settings, a read event, synchronous receive of capture records
// and synchronous send. Over libpcap (library `win32_packet`); a test may give the devices
// another implementation.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/win32/service_control.h"

namespace win32 {

inline constexpr std::uint32_t kOid8023CurrentAddress = 0x01010102;
inline constexpr std::uint32_t kPacketFilterPromiscuous = 0x20;
inline constexpr std::uint32_t kNetTypeEthernet = 0;  // 802.3
inline constexpr std::size_t kCaptureHeaderBytes = 20;

// One capture record's header as the receive lays it out: the records follow each other,
// each at a multiple of 4.
struct CaptureHeader {
  std::uint32_t seconds;
  std::uint32_t microseconds;
  std::uint32_t capturedLength;
  std::uint32_t wireLength;
  std::uint16_t headerLength;  // 20
  std::uint16_t reserved;
};
static_assert(sizeof(CaptureHeader) == kCaptureHeaderBytes);

struct PacketOid {
  std::uint32_t oid = 0;
  std::uint32_t length = 0;
  std::uint8_t data[64]{};
};

// A buffer for one receive or one send.
struct Packet {
  void* buffer = nullptr;
  std::uint32_t length = 0;
  std::uint32_t bytesReceived = 0;
};

class PacketAdapter;

class PacketLibrary {
 public:
  virtual ~PacketLibrary() = default;
  // Names separated by single zero bytes and ended by an empty name, then the descriptions
  // likewise. False when size is too small, size then the size needed.
  virtual bool PacketGetAdapterNames(char* buffer, std::uint32_t* size) = 0;
  virtual PacketAdapter* PacketOpenAdapter(const char* name) = 0;
  virtual void PacketCloseAdapter(PacketAdapter* adapter) = 0;
  virtual bool PacketGetNetType(PacketAdapter* adapter, std::uint32_t* linkType) = 0;
  virtual bool PacketRequest(PacketAdapter* adapter, bool set, PacketOid* oid) = 0;
  virtual bool PacketSetHwFilter(PacketAdapter* adapter, std::uint32_t filter) = 0;
  virtual bool PacketSetMinToCopy(PacketAdapter* adapter, int bytes) = 0;
  virtual bool PacketSetBuff(PacketAdapter* adapter, int bytes) = 0;
  virtual bool PacketSetReadTimeout(PacketAdapter* adapter, int ms) = 0;
  // A descriptor that polls readable when captured data are ready; -1 when none.
  virtual int PacketGetReadEvent(PacketAdapter* adapter) = 0;
  virtual Packet* PacketAllocatePacket() = 0;
  virtual void PacketInitPacket(Packet* packet, void* buffer, std::uint32_t length) = 0;
  virtual bool PacketReceivePacket(PacketAdapter* adapter, Packet* packet, bool sync) = 0;
  virtual bool PacketSendPacket(PacketAdapter* adapter, Packet* packet, bool sync) = 0;
  virtual void PacketFreePacket(Packet* packet) = 0;
};

// The packet library on libpcap: Ethernet interfaces only, named "\Device\<interface>";
// opened promiscuous, in immediate mode, with a 512000-byte buffer, capturing only what comes
// in (a handle would otherwise see its own sends) and only EtherCAT frames.
PacketLibrary& PcapPacketLibrary();

// The packet "service" on Linux: nothing to install; it runs when this process may capture
// raw frames (tried with an activate of a capture handle).
ServiceControl& PacketServiceControl();

// Splits what a receive wrote into its capture records. A record that would overrun the
// buffer ends the split. Returns the records handed on.
std::size_t SplitCaptureRecords(
    const std::uint8_t* buffer, std::size_t bytes,
    const std::function<void(const CaptureHeader&, const std::uint8_t*)>& record);

}  // namespace win32
