/*
 * Receives and sends Ethernet frames through one adapter of the packet library. ReceiveCapture
 * splits a capture buffer into separately allocated frames and queues them in the ring, from which
 * either Receive copies one out or ProcessReceived hands over all that wait. A frame has one owner
 * at a time: the ring, then whoever pops it, who must pass it to EcatRxFrame::Free. OpenAdapter
 * has to succeed before frames can be captured, sent or fetched with Receive, but Queue and
 * ProcessReceived work without an adapter.
 */
#include "driver/ethercat/ec_packet_device.h"

#include <atomic>
#include <cstring>

#include "driver/driver_utilities.h"
#include "platform/wdm/pool.h"

namespace {

bool AdapterHasAddress(win32::PacketLibrary& library, win32::PacketAdapter* adapter,
                       const uint8_t mac[6]) {
  win32::PacketOid oid;
  oid.oid = win32::kOid8023CurrentAddress;
  oid.length = 6;
  // The false asks for a query, not a set; the length is checked again because the request may
  // return fewer than 6 bytes.
  return library.PacketRequest(adapter, false, &oid) && oid.length >= 6 &&
         std::memcmp(oid.data, mac, 6) == 0;
}

std::atomic<const uint8_t*> staticBegin{nullptr};
std::atomic<const uint8_t*> staticEnd{nullptr};

}  // namespace

void EcatRxFrame::SetStaticRecords(const void* begin, size_t bytes) {
  const auto* first = static_cast<const uint8_t*>(begin);
  staticBegin.store(first);
  // With a null begin the range is empty, so Free gives every frame back to the pool.
  staticEnd.store(first != nullptr ? first + bytes : nullptr);
}

EcatRxFrame* EcatRxFrame::Create(const uint8_t* bytes, uint32_t captured, uint32_t wire) {
  // Header and bytes share one block, which is why Data() can start right after the header and a
  // single free releases both.
  void* block = wdm::ExAllocatePoolWithTag(wdm::PoolType::NonPaged, sizeof(EcatRxFrame) + captured,
                                           kDriverPoolTag);
  if (block == nullptr) return nullptr;
  auto* frame = new (block) EcatRxFrame{captured, wire};
  if (captured > 0) std::memcpy(frame->Data(), bytes, captured);
  return frame;
}

void EcatRxFrame::Free(EcatRxFrame* frame) {
  if (frame == nullptr) return;
  const auto* at = reinterpret_cast<const uint8_t*>(frame);
  // The end is exclusive: a frame starting exactly at staticEnd goes to the pool.
  if (at >= staticBegin.load() && at < staticEnd.load()) return;
  wdm::ExFreePoolWithTag(frame, kDriverPoolTag);
}

EcatPacketDevice::~EcatPacketDevice() {
  // Frames still waiting belong to the ring and would leak if they were not freed here.
  EcatRxFrame* frame = nullptr;
  while (ring_.Pop(frame)) EcatRxFrame::Free(frame);
  CloseAdapter();
}

bool EcatPacketDevice::OpenAdapter(const std::vector<std::string>& names, const uint8_t mac[6]) {
  CloseAdapter();
  for (const std::string& name : names) {
    win32::PacketAdapter* adapter = library_.PacketOpenAdapter(name.c_str());
    if (adapter == nullptr) continue;
    // An adapter that fails here is only skipped; once the address matches, a failed setting below
    // ends the search without trying the later names.
    if (library_.PacketGetReadEvent(adapter) < 0 || !AdapterHasAddress(library_, adapter, mac)) {
      library_.PacketCloseAdapter(adapter);
      continue;
    }
    library_.PacketSetHwFilter(adapter, win32::kPacketFilterPromiscuous);
    if (!library_.PacketSetMinToCopy(adapter, 1) ||
        !library_.PacketSetBuff(adapter, kEcatDriverBufferBytes)) {
      library_.PacketCloseAdapter(adapter);
      return false;
    }
    library_.PacketSetReadTimeout(adapter, -1);
    capture_ = library_.PacketAllocatePacket();
    if (capture_ == nullptr) {
      library_.PacketCloseAdapter(adapter);
      return false;
    }
    captureBuffer_.assign(kEcatCaptureBytes, 0);
    // The packet keeps pointing into captureBuffer_, so the vector must not be resized while
    // capture_ is in use.
    library_.PacketInitPacket(capture_, captureBuffer_.data(), kEcatCaptureBytes);
    // Set last, so that adapter_ is non-null only with the packet and its buffer ready.
    adapter_ = adapter;
    return true;
  }
  return false;
}

void EcatPacketDevice::CloseAdapter() {
  // Both pointers are nulled once released, so a repeated call does nothing. Frames already in the
  // ring stay there.
  if (capture_ != nullptr) library_.PacketFreePacket(capture_);
  capture_ = nullptr;
  if (adapter_ != nullptr) library_.PacketCloseAdapter(adapter_);
  adapter_ = nullptr;
}

int EcatPacketDevice::ReadEvent() const {
  return adapter_ != nullptr ? library_.PacketGetReadEvent(adapter_) : -1;
}

uint32_t EcatPacketDevice::ReceiveCapture() {
  if (adapter_ == nullptr || capture_ == nullptr) return 0;
  capture_->bytesReceived = 0;
  if (!library_.PacketReceivePacket(adapter_, capture_, true)) return 0;
  const size_t bytes = std::min<size_t>(capture_->bytesReceived, captureBuffer_.size());
  uint32_t queued = 0;
  win32::SplitCaptureRecords(
      captureBuffer_.data(), bytes, [&](const win32::CaptureHeader& header, const uint8_t* data) {
        // Counted before the allocation, so a frame lost for want of memory or of a ring slot
        // counts as read and as dropped. With an empty ring, 105 frames in one capture give 100
        // queued and 5 dropped.
        ++read_;
        EcatRxFrame* frame = EcatRxFrame::Create(data, header.capturedLength, header.wireLength);
        if (frame == nullptr) {
          ++dropped_;
        } else if (Queue(frame)) {
          ++queued;
        }
      });
  return queued;
}

bool EcatPacketDevice::Queue(EcatRxFrame* frame) {
  // The frame is taken over either way; after false the caller must not touch it.
  if (ring_.Push(frame)) return true;
  EcatRxFrame::Free(frame);
  ++dropped_;
  return false;
}

uint32_t EcatPacketDevice::Send(const uint8_t* frame, uint32_t length) {
  if (adapter_ == nullptr) return kEcatNoAdapter;
  win32::Packet* packet = library_.PacketAllocatePacket();
  if (packet == nullptr) return kEcatNoPacket;
  library_.PacketInitPacket(packet, const_cast<uint8_t*>(frame), length);
  const bool sent = library_.PacketSendPacket(adapter_, packet, true);
  // Freed on success and failure alike; the frame bytes stay the caller's.
  library_.PacketFreePacket(packet);
  if (sent) ++sent_;
  return sent ? 0 : kEcatSendFailed;
}

uint32_t EcatPacketDevice::Receive(uint8_t* buffer, uint32_t size, uint32_t& length) {
  if (adapter_ == nullptr) return kEcatNoAdapter;
  if (buffer != nullptr && size == 0) return kEcatZeroBuffer;
  EcatRxFrame* frame = nullptr;
  if (!ring_.Pop(frame)) return kEcatRingEmpty;
  // A frame longer than the buffer is cut and its rest lost: 100 captured bytes into 60 give
  // length 60. A null buffer discards the frame and still sets length.
  length = std::min(size, frame->capturedLength);
  if (buffer != nullptr && length > 0) std::memcpy(buffer, frame->Data(), length);
  EcatRxFrame::Free(frame);
  return 0;
}

uint32_t EcatPacketDevice::ProcessReceived(const std::function<bool(EcatRxFrame*)>& dispatch) {
  EcatRxFrame* frame = nullptr;
  // Runs until the ring is empty, so frames queued during a dispatch are handled in the same call.
  while (ring_.Pop(frame)) {
    if (!dispatch(frame)) EcatRxFrame::Free(frame);
  }
  return 0;
}
