#include "modules/ethercat/execute/ec_npf_device.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ethercat {
namespace {

constexpr std::uint32_t kUserBuffer = 256000;
constexpr int kDriverBuffer = 512000;

void CopyCut(char (&to)[kAdapterTextBytes], const char* from) {
  std::strncpy(to, from, kAdapterTextBytes - 1);
  to[kAdapterTextBytes - 1] = '\0';
}

// A received buffer: its 20-byte capture header, then the frame; known by its data pointer.
std::uint8_t* BufferOf(std::uint8_t* data) { return data - win32::kCaptureHeaderBytes; }
std::uint32_t CapturedLength(const std::uint8_t* data) {
  win32::CaptureHeader header;
  std::memcpy(&header, data - win32::kCaptureHeaderBytes, sizeof header);
  return header.capturedLength;
}

}  // namespace

CEcNpfDevice::CEcNpfDevice(win32::PacketLibrary& library)
    : library_(library), stopEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CEcNpfDevice::~CEcNpfDevice() {
  Close();
  if (stopEvent_ >= 0) ::close(stopEvent_);
}

int CEcNpfDevice::AddReference() { return ++references_; }

int CEcNpfDevice::Release() {
  const int left = --references_;
  if (left == 0) delete this;
  return left;
}

int CEcNpfDevice::ReadAdapterList() {
  std::vector<char> buffer(8192);
  std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
  if (!library_.PacketGetAdapterNames(buffer.data(), &size)) {
    if (size <= buffer.size()) return 0;
    buffer.assign(size, 0);
    if (!library_.PacketGetAdapterNames(buffer.data(), &size)) return 0;
  }
  // Names up to an empty one, then the descriptions in the same order.
  std::size_t at = 0;
  int names = 0;
  const std::size_t end = std::min<std::size_t>(size, buffer.size());
  while (at < end && buffer[at] != '\0') {
    const std::size_t length = ::strnlen(&buffer[at], end - at);
    if (names < static_cast<int>(kAdapterEntries)) {
      CopyCut(adapters_[names].name, std::string(&buffer[at], length).c_str());
      ++names;
    }
    at += length + 1;
  }
  ++at;
  for (int i = 0; i < names && at < end; ++i) {
    const std::size_t length = ::strnlen(&buffer[at], end - at);
    CopyCut(adapters_[i].description, std::string(&buffer[at], length).c_str());
    at += length + 1;
  }
  adapterCount_ = names;
  return 1;
}

std::uint32_t CEcNpfDevice::Open(EcDeviceExecute* device, const MasterOpen& masterOpen) {
  if (adapter_) return kErrAlreadyOpen;
  device_ = device;
  if (!device || !ReadAdapterList()) return kErrNoAdapter;
  for (int i = 0; i < adapterCount_ && !adapter_; ++i) {
    win32::PacketAdapter* candidate = library_.PacketOpenAdapter(adapters_[i].name);
    if (!candidate) continue;
    std::uint32_t type = 0xFFFFFFFFu;
    win32::PacketOid oid;
    oid.oid = win32::kOid8023CurrentAddress;
    oid.length = 6;
    if (library_.PacketGetNetType(candidate, &type) && type == win32::kNetTypeEthernet &&
        library_.PacketRequest(candidate, false, &oid) &&
        std::memcmp(oid.data, device->mac, 6) == 0) {
      adapter_ = candidate;
      adapterName_ = adapters_[i].name;
    } else {
      library_.PacketCloseAdapter(candidate);
    }
  }
  if (!adapter_) return kErrNoAdapter;
  const int result = masterOpen ? masterOpen() : 0;
  stop_ = false;
  started_ = false;
  thread_ = std::thread([this] { threadResult_ = ReceiveThread(); });
  std::unique_lock lock(startMutex_);
  startCv_.wait(lock, [this] { return started_; });
  return static_cast<std::uint32_t>(result);
}

int CEcNpfDevice::ReceiveThread() {
  const auto started = [this] {
    std::lock_guard lock(startMutex_);
    started_ = true;
    startCv_.notify_all();
  };
  sched_param priority{};
  priority.sched_priority = sched_get_priority_max(SCHED_FIFO);
  if (const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority); error != 0) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      std::fprintf(stderr, "EtherCAT receive thread at normal priority: %s\n",
                   std::strerror(error));
    }
  }
  if (!adapter_) {
    started();
    return kErrNoAdapterOpen;
  }
  if (!library_.PacketSetHwFilter(adapter_, win32::kPacketFilterPromiscuous) ||
      !library_.PacketSetMinToCopy(adapter_, 1) ||
      !library_.PacketSetBuff(adapter_, kDriverBuffer) ||
      !library_.PacketSetReadTimeout(adapter_, -1)) {
    started();
    return kErrNothingReceived;
  }
  win32::Packet* packet = library_.PacketAllocatePacket();
  std::vector<std::uint8_t> buffer(kUserBuffer);
  if (!packet) {
    started();
    return kErrNoMemory;
  }
  library_.PacketInitPacket(packet, buffer.data(), kUserBuffer);
  started();
  const int readEvent = library_.PacketGetReadEvent(adapter_);
  while (!stop_) {
    pollfd fds[2] = {{stopEvent_, POLLIN, 0}, {readEvent, POLLIN, 0}};
    const int ready = ::poll(fds, readEvent >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || stop_ || (fds[0].revents & POLLIN)) break;
    if (!(fds[1].revents & (POLLIN | POLLERR))) continue;
    if (!library_.PacketReceivePacket(adapter_, packet, true)) continue;
    win32::SplitCaptureRecords(
        buffer.data(), packet->bytesReceived,
        [this](const win32::CaptureHeader& h, const std::uint8_t* d) { Push(h, d); });
  }
  library_.PacketFreePacket(packet);
  return 0;
}

void CEcNpfDevice::Push(const win32::CaptureHeader& header, const std::uint8_t* data) {
  auto* copy =
      static_cast<std::uint8_t*>(std::malloc(header.capturedLength + win32::kCaptureHeaderBytes));
  if (!copy) return;
  win32::CaptureHeader own = header;
  own.headerLength = win32::kCaptureHeaderBytes;
  std::memcpy(copy, &own, sizeof own);
  std::memcpy(copy + win32::kCaptureHeaderBytes, data, header.capturedLength);
  std::lock_guard lock(ringMutex_);
  if (count_ == kReceiveRingEntries) {
    std::free(copy);
    ++dropped_;
    return;
  }
  ring_[write_] = copy + win32::kCaptureHeaderBytes;
  write_ = (write_ + 1) % kReceiveRingEntries;
  ++count_;
}

std::size_t CEcNpfDevice::Waiting() const {
  std::lock_guard lock(ringMutex_);
  return count_;
}

void CEcNpfDevice::Close() {
  if (device_) {
    device_->opened = 0;
    if (device_->master) device_->master->stateWord = 0x100;
    device_ = nullptr;  // the device may go before this object
  }
  if (thread_.joinable()) {
    stop_ = true;
    const std::uint64_t one = 1;
    if (::write(stopEvent_, &one, sizeof one) < 0) {
      // The flag alone ends the thread at its next wake.
    }
    thread_.join();
    std::uint64_t drained = 0;
    while (::read(stopEvent_, &drained, sizeof drained) > 0) {
    }
  }
  if (adapter_) {
    library_.PacketCloseAdapter(adapter_);
    adapter_ = nullptr;
    adapterName_.clear();
  }
  std::lock_guard lock(ringMutex_);
  while (count_ > 0) {
    std::free(BufferOf(ring_[read_]));
    ring_[read_] = nullptr;
    read_ = (read_ + 1) % kReceiveRingEntries;
    --count_;
  }
}

int CEcNpfDevice::Receive(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* length) {
  if (!adapter_) return kErrNoAdapterOpen;
  if (size == 0) return kErrEmptyBuffer;
  if (length) *length = 0;
  std::uint8_t* data = nullptr;
  {
    std::lock_guard lock(ringMutex_);
    if (count_ == 0) return kErrNothingReceived;
    data = ring_[read_];
    ring_[read_] = nullptr;
    read_ = (read_ + 1) % kReceiveRingEntries;
    --count_;
  }
  const std::uint32_t n = std::min(CapturedLength(data), size);
  if (buffer) std::memcpy(buffer, data, n);
  if (length) *length = n;
  ReleaseBuffer(data);
  return 0;
}

int CEcNpfDevice::Send(const std::uint8_t* frame, std::uint32_t length) {
  if (!adapter_) return kErrNoAdapterOpen;
  win32::Packet* packet = library_.PacketAllocatePacket();
  if (!packet) return kErrNoMemory;
  library_.PacketInitPacket(packet, const_cast<std::uint8_t*>(frame), length);
  const bool sent = library_.PacketSendPacket(adapter_, packet, true);
  library_.PacketFreePacket(packet);
  return sent ? 0 : kErrSendRefused;
}

int CEcNpfDevice::HandReceived(const ReceiveFilter& filter) {
  for (;;) {
    std::uint8_t* data = nullptr;
    {
      std::lock_guard lock(ringMutex_);
      if (count_ == 0) return 0;
      data = ring_[read_];
      ring_[read_] = nullptr;
      read_ = (read_ + 1) % kReceiveRingEntries;
      --count_;
    }
    bool keep = false;
    const bool taken = filter && filter(data, CapturedLength(data), keep);
    if (!taken || !keep) ReleaseBuffer(data);
  }
}

void CEcNpfDevice::ReleaseBuffer(std::uint8_t* data) {
  if (data) std::free(BufferOf(data));
}

}  // namespace ethercat
