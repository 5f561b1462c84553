/*
 * Gives access to Ethernet interfaces through libpcap and answers service-control calls with a
 * probe of the capture right. An open applies every capture setting in one go, and the later
 * setting calls only report whether the request matches what is already in force. A receive drains
 * the waiting frames into the caller's buffer as records padded to 4 bytes, and
 * SplitCaptureRecords walks such a buffer with the same rounding, so the two must change together.
 * Interface kind and hardware address come from the kernel by ioctl, not from libpcap.
 */
#include "platform/win32/packet_library.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <pcap/pcap.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace win32 {

// The handle a caller holds between PacketOpenAdapter, which creates it, and PacketCloseAdapter,
// which closes the capture and deletes it. The interface name is kept without the device prefix
// because the kernel is asked by that name.
class PacketAdapter {
 public:
  pcap_t* pcap = nullptr;
  std::string interface;
  int bufferBytes = 0;
};

namespace {

constexpr const char* kDevicePrefix = "\\Device\\";
constexpr int kDriverBuffer = 512000;
constexpr int kSnapLength = 2048;  // an Ethernet frame with a VLAN tag, rounded up
// EtherCAT, and the raw-Ethernet axis modules' answers (by their first destination bytes).
constexpr const char* kEtherCatFilter =
    "ether proto 0x88a4 or (vlan and ether proto 0x88a4) or ether[0:4] = 0x01020304 or "
    "ether[0:4] = 0x0a0b0e0b";

// The interface's hardware address and kind, asked of the kernel in the process's own
// network namespace (sysfs shows the namespace it was mounted in).
bool HardwareAddress(const std::string& interface, std::uint8_t (&mac)[6], bool& ethernet) {
  // IFNAMSIZ counts the closing zero, so a name must be shorter than it; the zeroed request then
  // leaves the copied name terminated.
  if (interface.empty() || interface.size() >= IFNAMSIZ) return false;
  // The socket only carries the ioctl and sends nothing. SOCK_CLOEXEC keeps it out of programs
  // started meanwhile by other threads.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::memcpy(request.ifr_name, interface.c_str(), interface.size());
  const bool ok = ::ioctl(fd, SIOCGIFHWADDR, &request) == 0;
  ::close(fd);
  if (!ok) return false;
  ethernet = request.ifr_hwaddr.sa_family == ARPHRD_ETHER;
  std::memcpy(mac, request.ifr_hwaddr.sa_data, 6);
  return true;
}

bool IsEthernet(const std::string& interface) {
  std::uint8_t mac[6];
  bool ethernet = false;
  return HardwareAddress(interface, mac, ethernet) && ethernet;
}

class Pcap final : public PacketLibrary {
 public:
  // With the single interface eth0 and no description the text is 20 bytes: 12 + 1 for the
  // prefixed name, 1 to end the names, 4 + 1 for the description, 1 to end the list. With no
  // Ethernet interface it is just the two closing zeros.
  bool PacketGetAdapterNames(char* buffer, std::uint32_t* size) override {
    pcap_if_t* all = nullptr;
    char error[PCAP_ERRBUF_SIZE];
    if (pcap_findalldevs(&all, error) != 0) return false;
    std::vector<std::string> names, descriptions;
    for (pcap_if_t* d = all; d; d = d->next) {
      if (!IsEthernet(d->name)) continue;
      names.push_back(kDevicePrefix + std::string(d->name));
      // The interface name stands in for a missing description, so both lists have the same length
      // and order and can be paired by position.
      descriptions.push_back(d->description ? d->description : d->name);
    }
    pcap_freealldevs(all);
    std::string text;
    for (const std::string& n : names) text += n + '\0';
    text += '\0';
    for (const std::string& d : descriptions) text += d + '\0';
    text += '\0';
    if (!size) return false;
    // A null buffer works as a size query: the call returns false with the needed size filled in.
    if (!buffer || *size < text.size()) {
      *size = static_cast<std::uint32_t>(text.size());
      return false;
    }
    std::memcpy(buffer, text.data(), text.size());
    *size = static_cast<std::uint32_t>(text.size());
    return true;
  }

  PacketAdapter* PacketOpenAdapter(const char* name) override {
    if (!name) return nullptr;
    std::string interface = name;
    // The prefix is optional: "\Device\eth0" and "eth0" open the same interface.
    if (interface.rfind(kDevicePrefix, 0) == 0) interface.erase(0, std::strlen(kDevicePrefix));
    if (!IsEthernet(interface)) return nullptr;
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* pcap = pcap_create(interface.c_str(), error);
    if (!pcap) return nullptr;
    bpf_program filter{};
    // The order matters: libpcap takes the first four settings only before the activate, while
    // direction and filter need an activated handle. An activate that returns a warning (above 0)
    // fails the open, unlike in RawCapturePermitted.
    const bool ok = pcap_set_promisc(pcap, 1) == 0 && pcap_set_immediate_mode(pcap, 1) == 0 &&
                    pcap_set_snaplen(pcap, kSnapLength) == 0 &&
                    pcap_set_buffer_size(pcap, kDriverBuffer) == 0 && pcap_activate(pcap) == 0 &&
                    // Linux captures the handle's own sends too: the master would take them
                    // for answers.
                    pcap_setdirection(pcap, PCAP_D_IN) == 0 &&
                    pcap_compile(pcap, &filter, kEtherCatFilter, 1, PCAP_NETMASK_UNKNOWN) == 0;
    const bool filtered = ok && pcap_setfilter(pcap, &filter) == 0;
    // The compile is the last link of the chain, so ok means there is a compiled program to free,
    // whether or not it could be installed.
    if (ok) pcap_freecode(&filter);
    // Non-blocking mode is what ends the loop in PacketReceivePacket: with no frame waiting, the
    // read returns 0 instead of holding the caller.
    if (!filtered || pcap_setnonblock(pcap, 1, error) != 0) {
      pcap_close(pcap);
      return nullptr;
    }
    auto* adapter = new PacketAdapter;
    adapter->pcap = pcap;
    adapter->interface = interface;
    adapter->bufferBytes = kDriverBuffer;
    return adapter;
  }

  void PacketCloseAdapter(PacketAdapter* adapter) override {
    if (!adapter) return;
    pcap_close(adapter->pcap);
    delete adapter;
  }

  bool PacketGetNetType(PacketAdapter* adapter, std::uint32_t* linkType) override {
    if (!adapter || !linkType) return false;
    // A link type other than Ethernet still returns true, so the caller has to look at the value
    // as well as the result.
    const int type = pcap_datalink(adapter->pcap);
    *linkType = type == DLT_EN10MB ? kNetTypeEthernet : 0xFFFFFFFFu;
    return true;
  }

  bool PacketRequest(PacketAdapter* adapter, bool set, PacketOid* oid) override {
    // Only reading the current address is answered. The caller sets length to the room it offers,
    // at least 6, and gets back the 6 bytes used.
    if (!adapter || !oid || set || oid->oid != kOid8023CurrentAddress || oid->length < 6)
      return false;
    std::uint8_t mac[6];
    bool ethernet = false;
    if (!HardwareAddress(adapter->interface, mac, ethernet)) return false;
    std::memcpy(oid->data, mac, 6);
    oid->length = 6;
    return true;
  }

  // What the open applied: promiscuous, immediate, its buffer, no time-out.
  bool PacketSetHwFilter(PacketAdapter* adapter, std::uint32_t filter) override {
    return adapter && filter == kPacketFilterPromiscuous;
  }
  bool PacketSetMinToCopy(PacketAdapter* adapter, int bytes) override {
    // Immediate mode delivers frames as they arrive, so a threshold above one byte cannot be
    // honoured.
    return adapter && bytes <= 1;
  }
  bool PacketSetBuff(PacketAdapter* adapter, int bytes) override {
    return adapter && bytes == adapter->bufferBytes;
  }
  bool PacketSetReadTimeout(PacketAdapter* adapter, int ms) override { return adapter && ms == -1; }
  int PacketGetReadEvent(PacketAdapter* adapter) override {
    return adapter ? pcap_get_selectable_fd(adapter->pcap) : -1;
  }

  Packet* PacketAllocatePacket() override { return new (std::nothrow) Packet; }
  // The packet borrows the buffer: it must outlive each receive or send made with it, and
  // PacketFreePacket does not release it.
  void PacketInitPacket(Packet* packet, void* buffer, std::uint32_t length) override {
    packet->buffer = buffer;
    packet->length = length;
    packet->bytesReceived = 0;
  }
  void PacketFreePacket(Packet* packet) override { delete packet; }

  // Every frame waiting, packed as capture records while a whole one still fits.
  bool PacketReceivePacket(PacketAdapter* adapter, Packet* packet, bool) override {
    if (!adapter || !packet || !packet->buffer) return false;
    auto* out = static_cast<std::uint8_t*>(packet->buffer);
    std::size_t at = 0;
    // Room for the largest record is required before a frame is taken: 20 + 2048 + 3 = 2071 bytes.
    // This keeps at from passing length, so the unsigned subtraction cannot wrap, and frames that
    // do not fit stay queued for the next call. A buffer below 2071 bytes gets nothing, yet the
    // call returns true.
    while (packet->length - at >= kCaptureHeaderBytes + kSnapLength + 3) {
      pcap_pkthdr* header = nullptr;
      const u_char* data = nullptr;
      const int got = pcap_next_ex(adapter->pcap, &header, &data);
      // No frame waiting (0) and a read error (negative) both end the loop; what was gathered so
      // far is still returned.
      if (got != 1) break;
      CaptureHeader record{};
      record.seconds = static_cast<std::uint32_t>(header->ts.tv_sec);
      record.microseconds = static_cast<std::uint32_t>(header->ts.tv_usec);
      record.capturedLength = std::min<std::uint32_t>(header->caplen, kSnapLength);
      record.wireLength = header->len;
      record.headerLength = kCaptureHeaderBytes;
      std::memcpy(out + at, &record, sizeof record);
      // The data pointer is valid only until the next read from the handle, so the frame is copied
      // now.
      std::memcpy(out + at + kCaptureHeaderBytes, data, record.capturedLength);
      // Rounds up to the next multiple of 4: a 61-byte frame at offset 0 gives 84 & ~3 = 84, a
      // 60-byte one 83 & ~3 = 80. The padding bytes are not written.
      at = (at + kCaptureHeaderBytes + record.capturedLength + 3) & ~std::size_t{3};
    }
    packet->bytesReceived = static_cast<std::uint32_t>(at);
    return true;
  }

  bool PacketSendPacket(PacketAdapter* adapter, Packet* packet, bool) override {
    if (!adapter || !packet || !packet->buffer) return false;
    return pcap_sendpacket(adapter->pcap, static_cast<const u_char*>(packet->buffer),
                           static_cast<int>(packet->length)) == 0;
  }
};

// Raw capture is what the packet driver gives a Windows program: here it is the right to
// open a capture handle, which an activate on any interface shows.
bool RawCapturePermitted() {
  char error[PCAP_ERRBUF_SIZE];
  // The "any" pseudo-device spares the probe from depending on a particular interface being
  // present.
  pcap_t* probe = pcap_create("any", error);
  if (!probe) return false;
  const int activated = pcap_activate(probe);
  pcap_close(probe);
  return activated == 0 || activated > 0;  // warnings still capture
}

// With nothing to install, the management calls simply succeed. Only QueryRunning and Start carry
// information, and both probe anew on each call, so a changed right shows at once.
class PacketService final : public ServiceControl {
 public:
  bool OpenManager() override { return true; }
  void CloseManager() override {}
  bool IsRegistered(const std::string&) override { return true; }
  bool Create(const std::string&, const std::string&, const std::string&) override { return true; }
  bool OpenService(const std::string&) override { return true; }
  void CloseService() override {}
  bool QueryRunning(bool& running) override {
    running = RawCapturePermitted();
    return true;
  }
  std::uint32_t Start() override { return RawCapturePermitted() ? 0 : kErrorAccessDenied; }
};

}  // namespace

ServiceControl& PacketServiceControl() {
  static PacketService service;
  return service;
}

PacketLibrary& PcapPacketLibrary() {
  static Pcap library;
  return library;
}

std::size_t SplitCaptureRecords(
    const std::uint8_t* buffer, std::size_t bytes,
    const std::function<void(const CaptureHeader&, const std::uint8_t*)>& record) {
  std::size_t at = 0;
  std::size_t count = 0;
  while (at + kCaptureHeaderBytes <= bytes) {
    CaptureHeader header;
    std::memcpy(&header, buffer + at, sizeof header);
    // Both lengths are compared with what is left instead of being added to at. The loop condition
    // and the check of headerLength keep the subtractions from going below zero, so a huge length
    // is rejected rather than wrapping.
    if (header.headerLength < kCaptureHeaderBytes || header.headerLength > bytes - at ||
        header.capturedLength > bytes - at - header.headerLength) {
      break;
    }
    // The data pointer points into the caller's buffer and lives no longer than it.
    record(header, buffer + at + header.headerLength);
    ++count;
    at += (std::size_t{header.headerLength} + header.capturedLength + 3) & ~std::size_t{3};
  }
  return count;
}

}  // namespace win32
