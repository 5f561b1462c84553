/*
 * Wraps the packet library for listing adapters, opening one by its hardware address, sending a
 * frame and capturing frames until told to stop. RunCapture waits on the adapter's read event and
 * a StopEvent together, splits each received batch into records and passes a heap copy of each to
 * the queue callback. Such a copy is known by its data pointer, with the capture header just
 * before it, so its length and its release both go through the helpers here. Whoever accepts a
 * frame owns it.
 */
#include "modules/ethercat/execute/ec_raw_ethernet.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ethercat {
namespace {

constexpr std::uint32_t kReceiveBufferBytes = 256000;
constexpr int kDriverBufferBytes = 512000;
// Size of the first attempt only; a longer list is fetched again with the size the library
// reports.
constexpr std::size_t kFirstNamesBuffer = 8192;

}  // namespace

bool ListPacketAdapters(win32::PacketLibrary& library, std::size_t most,
                        std::vector<ListedAdapter>& adapters) {
  std::vector<char> buffer(kFirstNamesBuffer);
  auto size = static_cast<std::uint32_t>(buffer.size());
  if (!library.PacketGetAdapterNames(buffer.data(), &size)) {
    // A failure that asks for no more room than was given is a real one; the caller's list is then
    // left untouched.
    if (size <= buffer.size()) return false;
    buffer.assign(size, 0);
    if (!library.PacketGetAdapterNames(buffer.data(), &size)) return false;
  }
  // Names up to an empty one, then the descriptions in the same order; the library's size is
  // not trusted past the buffer it was given.
  const std::size_t end = std::min<std::size_t>(size, buffer.size());
  std::size_t at = 0;
  const auto next = [&] {
    // The bounded length stops a last text without a terminator at the end of the data.
    const std::size_t length = ::strnlen(&buffer[at], end - at);
    std::string text(&buffer[at], length);
    at += length + 1;
    return text;
  };
  adapters.clear();
  // With the bytes "a\0b\0\0A\0B\0" the names end at index 4 and the descriptions start at 5.
  // Names past the limit are still stepped over, or the descriptions would be read from the wrong
  // place.
  while (at < end && buffer[at] != '\0') {
    std::string name = next();
    if (adapters.size() < most) adapters.push_back({std::move(name), {}});
  }
  ++at;
  for (ListedAdapter& adapter : adapters) {
    if (at >= end) break;
    adapter.description = next();
  }
  return true;
}

win32::PacketAdapter* OpenAdapterOfAddress(win32::PacketLibrary& library,
                                           const std::vector<ListedAdapter>& adapters,
                                           const std::uint8_t* mac, std::size_t* found) {
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    win32::PacketAdapter* candidate = library.PacketOpenAdapter(adapters[i].name.c_str());
    if (!candidate) continue;
    std::uint32_t type = 0xFFFFFFFFu;
    win32::PacketOid oid;
    oid.oid = win32::kOid8023CurrentAddress;
    oid.length = 6;
    // The checks run in order, so the address is queried only on an Ethernet adapter; the false
    // argument makes the request a query, not a set.
    if (library.PacketGetNetType(candidate, &type) && type == win32::kNetTypeEthernet &&
        library.PacketRequest(candidate, false, &oid) && std::memcmp(oid.data, mac, 6) == 0) {
      if (found) *found = i;
      return candidate;
    }
    library.PacketCloseAdapter(candidate);
  }
  return nullptr;
}

int SendRawFrame(win32::PacketLibrary& library, win32::PacketAdapter* adapter,
                 const std::uint8_t* frame, std::uint32_t length) {
  if (!adapter) return kErrNoAdapterOpen;
  win32::Packet* packet = library.PacketAllocatePacket();
  if (!packet) return kErrNoMemory;
  // The packet only refers to the frame, hence the cast; the synchronous send is over before the
  // packet is freed.
  library.PacketInitPacket(packet, const_cast<std::uint8_t*>(frame), length);
  const bool sent = library.PacketSendPacket(adapter, packet, true);
  library.PacketFreePacket(packet);
  return sent ? 0 : kErrSendRefused;
}

std::uint8_t* CopyCapturedFrame(const win32::CaptureHeader& header, const std::uint8_t* data) {
  auto* block =
      static_cast<std::uint8_t*>(std::malloc(win32::kCaptureHeaderBytes + header.capturedLength));
  if (!block) return nullptr;
  win32::CaptureHeader own = header;
  // In the copy the data follows directly after the header, whatever header length the source
  // record had. A 60-byte frame takes an 80-byte block, and the returned pointer is 20 bytes into
  // it.
  own.headerLength = win32::kCaptureHeaderBytes;
  own.reserved = 0;
  std::memcpy(block, &own, sizeof own);
  std::memcpy(block + win32::kCaptureHeaderBytes, data, header.capturedLength);
  return block + win32::kCaptureHeaderBytes;
}

std::uint32_t CapturedLengthOf(const std::uint8_t* frame) {
  win32::CaptureHeader header;
  std::memcpy(&header, frame - win32::kCaptureHeaderBytes, sizeof header);
  return header.capturedLength;
}

void FreeCapturedFrame(std::uint8_t* frame) {
  // The null test must come before the subtraction, which would otherwise give free a bogus
  // address.
  if (frame) std::free(frame - win32::kCaptureHeaderBytes);
}

StopEvent::StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopEvent::~StopEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void StopEvent::Set() {
  const std::uint64_t one = 1;
  if (::write(fd_, &one, sizeof one) < 0) {
    // The stop flag alone ends the loop at its next wake.
  }
}

void StopEvent::Reset() {
  std::uint64_t drained = 0;
  // The descriptor is non-blocking, so the read fails once the counter is empty and ends the loop;
  // a blocking one would hang here.
  while (::read(fd_, &drained, sizeof drained) > 0) {
  }
}

int RunCapture(win32::PacketLibrary& library, win32::PacketAdapter* adapter,
               const StopEvent& stopEvent, const std::atomic<bool>& stop,
               const std::function<void()>& ready,
               const std::function<bool(std::uint8_t* frame)>& queue) {
  if (!adapter) return kErrNoAdapterOpen;
  if (!library.PacketSetHwFilter(adapter, win32::kPacketFilterPromiscuous) ||
      !library.PacketSetMinToCopy(adapter, 1) ||
      !library.PacketSetBuff(adapter, kDriverBufferBytes) ||
      !library.PacketSetReadTimeout(adapter, -1)) {
    return kErrNothingReceived;
  }
  win32::Packet* packet = library.PacketAllocatePacket();
  if (!packet) return kErrNoMemory;
  std::vector<std::uint8_t> buffer(kReceiveBufferBytes);
  library.PacketInitPacket(packet, buffer.data(), kReceiveBufferBytes);
  // Signalled before the read event is checked, so an opener waiting on it is released even if the
  // capture then ends at once.
  if (ready) ready();
  const int readEvent = library.PacketGetReadEvent(adapter);
  // A thread at the highest priority must not spin on a read event that is dead or wakes
  // for nothing: it ends, says why once, and leaves the device to its Close.
  const char* lost = readEvent < 0 ? "the adapter gives no read event" : nullptr;
  int fruitless = 0;
  while (!lost && !stop) {
    pollfd fds[2] = {{stopEvent.Descriptor(), POLLIN, 0}, {readEvent, POLLIN, 0}};
    const int woken = ::poll(fds, 2, -1);
    if (woken < 0 && errno == EINTR) continue;
    // Stop is tested before the adapter's events, so it wins over frames that are ready at the
    // same time.
    if (stop || (woken > 0 && (fds[0].revents & POLLIN))) break;
    const short events = fds[1].revents;
    if (woken < 0) {
      lost = "waiting on the read event failed";
    } else if (events & POLLNVAL) {
      lost = "the adapter's read event is no longer valid";
    } else if ((events & POLLHUP) && !(events & POLLIN)) {
      lost = "the adapter's read event hung up";
    }
    // With lost set, continue leads to the loop condition, which ends the loop. POLLERR goes on to
    // the receive, so that its failures are counted.
    if (lost || !(events & (POLLIN | POLLERR))) continue;
    // Cleared so that a receive which brings nothing cannot pass with the previous count.
    packet->bytesReceived = 0;
    if (!library.PacketReceivePacket(adapter, packet, true) || packet->bytesReceived == 0) {
      if (++fruitless >= kFruitlessWakesBeforeLost) lost = "the capture keeps failing";
      continue;
    }
    fruitless = 0;
    // A count beyond the buffer it was given would have the split read past its end.
    win32::SplitCaptureRecords(
        buffer.data(), std::min<std::size_t>(packet->bytesReceived, buffer.size()),
        [&queue](const win32::CaptureHeader& header, const std::uint8_t* data) {
          std::uint8_t* frame = CopyCapturedFrame(header, data);
          if (frame && !(queue && queue(frame))) FreeCapturedFrame(frame);
        });
  }
  library.PacketFreePacket(packet);
  if (lost) {
    std::fprintf(stderr, "EtherCAT receive thread ended: %s\n", lost);
    return kErrNoAdapterOpen;
  }
  return 0;
}

}  // namespace ethercat
