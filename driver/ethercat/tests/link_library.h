/*
 * Stands in for the packet driver, so that the code above it runs unchanged without a network
 * card. Tests name the adapters first, because an open finds only names already added. A sent
 * packet is recorded and, with a segment, passed to its link, whose answers wait there until the
 * next receive. That receive drains injected frames and answers together into one buffer of
 * capture records. The settings the caller makes are kept in public fields for the tests to
 * compare.
 */
#pragma once
// A packet library over the simulated segment, in process: one adapter per name given, each
// with its address; sends go through the segment (or to a list when none), receives hand
// back every waiting answer as capture records, laid out as the library lays them out.
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/packet_library.h"
#include "sim/ethercat/ec_segment.h"

namespace ecat_testing {

class LinkLibrary : public win32::PacketLibrary {
 public:
  // The segment is borrowed, not owned. Without one there is no link: sends are only recorded, and
  // receives return injected frames alone.
  explicit LinkLibrary(sim::ethercat::Segment* segment = nullptr) : segment_(segment) {
    if (segment_ != nullptr) link_ = std::make_unique<sim::ethercat::FakeLink>(*segment_);
    // A read event that never fires: the tests pump the receives themselves.
    if (::pipe(event_) != 0) event_[0] = event_[1] = -1;
  }
  ~LinkLibrary() override {
    for (int fd : event_) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Adding a name again replaces its address under the same handle.
  void AddAdapter(const std::string& name, const uint8_t mac[6]) {
    adapters_[name].assign(mac, mac + 6);
  }
  // A frame the next receive returns, before the segment's answers.
  void Inject(std::vector<uint8_t> frame) { injected_.push_back(std::move(frame)); }

  std::vector<std::vector<uint8_t>> sent;
  std::vector<std::string> opened, closed;
  bool sendFails = false;
  // They start at 0, so an expected 1 or -1 proves that the setter was called.
  int minToCopy = 0, bufferBytes = 0, readTimeout = 0;
  uint32_t filter = 0;

  bool PacketGetAdapterNames(char*, uint32_t*) override { return false; }
  win32::PacketAdapter* PacketOpenAdapter(const char* name) override {
    auto it = adapters_.find(name);
    if (it == adapters_.end()) return nullptr;
    opened.push_back(name);
    // The handle is the address of the map's own vector. Map nodes do not move, so it stays valid
    // when more adapters are added.
    return reinterpret_cast<win32::PacketAdapter*>(&it->second);
  }
  void PacketCloseAdapter(win32::PacketAdapter* adapter) override {
    for (auto& [name, mac] : adapters_) {
      if (reinterpret_cast<win32::PacketAdapter*>(&mac) == adapter) closed.push_back(name);
    }
  }
  bool PacketGetNetType(win32::PacketAdapter*, uint32_t* type) override {
    *type = win32::kNetTypeEthernet;
    return true;
  }
  bool PacketRequest(win32::PacketAdapter* adapter, bool set, win32::PacketOid* oid) override {
    // Only reading the current address is answered; setting, or any other identifier, fails.
    if (set || oid->oid != win32::kOid8023CurrentAddress) return false;
    const auto& mac = *reinterpret_cast<std::vector<uint8_t>*>(adapter);
    std::memcpy(oid->data, mac.data(), 6);
    oid->length = 6;
    return true;
  }
  bool PacketSetHwFilter(win32::PacketAdapter*, uint32_t f) override { return filter = f, true; }
  bool PacketSetMinToCopy(win32::PacketAdapter*, int b) override { return minToCopy = b, true; }
  bool PacketSetBuff(win32::PacketAdapter*, int b) override { return bufferBytes = b, true; }
  bool PacketSetReadTimeout(win32::PacketAdapter*, int ms) override {
    return readTimeout = ms, true;
  }
  int PacketGetReadEvent(win32::PacketAdapter*) override { return event_[0]; }
  // The caller gives the packet back through PacketFreePacket; the data buffer stays the caller's
  // own.
  win32::Packet* PacketAllocatePacket() override { return new win32::Packet; }
  void PacketInitPacket(win32::Packet* p, void* buffer, uint32_t length) override {
    p->buffer = buffer;
    p->length = length;
    p->bytesReceived = 0;
  }
  // Succeeds even when nothing waits, with 0 bytes received.
  bool PacketReceivePacket(win32::PacketAdapter*, win32::Packet* p, bool) override {
    std::deque<std::vector<uint8_t>> frames;
    // Taking the whole queue empties it for the next receive.
    frames.swap(injected_);
    sim::ethercat::Frame answer;
    while (link_ != nullptr && link_->Receive(answer)) frames.push_back(answer);
    auto* out = static_cast<uint8_t*>(p->buffer);
    size_t at = 0;
    for (const auto& f : frames) {
      const size_t need = win32::kCaptureHeaderBytes + f.size();
      // Frames from here on are lost, not kept for a later receive, because the local queue ends
      // with the call.
      if (at + need > p->length) break;
      win32::CaptureHeader h{};
      h.capturedLength = static_cast<uint32_t>(f.size());
      h.wireLength = h.capturedLength;
      h.headerLength = win32::kCaptureHeaderBytes;
      std::memcpy(out + at, &h, sizeof h);
      std::memcpy(out + at + sizeof h, f.data(), f.size());
      // The next record starts on a multiple of 4: an end at 49 becomes 52.
      at = (at + need + 3) & ~size_t{3};
    }
    // Rounding up can pass the buffer's end: a last record ending at 50 of 50 gives 52, which is
    // cut back to 50.
    p->bytesReceived = static_cast<uint32_t>(std::min(at, size_t{p->length}));
    return true;
  }
  bool PacketSendPacket(win32::PacketAdapter*, win32::Packet* p, bool) override {
    // A failed send leaves no trace in sent and does not reach the segment.
    if (sendFails) return false;
    const auto* bytes = static_cast<const uint8_t*>(p->buffer);
    sent.emplace_back(bytes, bytes + p->length);
    if (link_ != nullptr) link_->Send(bytes, p->length);
    return true;
  }
  void PacketFreePacket(win32::Packet* p) override { delete p; }

 private:
  sim::ethercat::Segment* segment_;
  std::unique_ptr<sim::ethercat::FakeLink> link_;
  std::map<std::string, std::vector<uint8_t>> adapters_;
  std::deque<std::vector<uint8_t>> injected_;
  int event_[2] = {-1, -1};
};

// An EtherCAT frame of one datagram: command, index, data length (its data zero).
inline std::vector<uint8_t> EtherCatFrame(uint8_t command, uint8_t index, uint16_t length,
                                          uint8_t type = 1) {
  // Broadcast destination, source 02:00:00:00:00:01 and EtherType 0x88A4.
  std::vector<uint8_t> f = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 1, 0x88, 0xA4};
  // The low 11 bits count the datagram: 10 header bytes, the data and 2 of working counter. The
  // type sits in the top 4. Two data bytes of type 1 give 0x100E, sent as 0E 10. Beyond 2035 data
  // bytes the length would wrap.
  const uint16_t etherCat = static_cast<uint16_t>(((length + 12) & 0x7FF) | type << 12);
  f.push_back(static_cast<uint8_t>(etherCat));
  f.push_back(static_cast<uint8_t>(etherCat >> 8));
  const uint8_t header[10] = {
      command, index, 0, 0, 0, 0, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
      0,       0};
  f.insert(f.end(), header, header + 10);
  // The data and the 2-byte working counter, all zero; the frame is length + 28 bytes in total.
  f.insert(f.end(), length + 2u, 0);
  return f;
}

}  // namespace ecat_testing
