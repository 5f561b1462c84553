/*
 * Binds one network adapter to an EtherCAT device and passes received frames from a capture thread
 * to the caller through a ring guarded by ringMutex_. Open finds the adapter by the device's
 * address, starts the thread and returns once it has reported in; Push then fills the ring while
 * Receive and HandReceived empty it. Sends bypass the ring and run on the caller's thread. Close
 * joins the thread before closing the adapter, then frees the frames still waiting.
 */
#include "modules/ethercat/execute/ec_npf_device.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace ethercat {
namespace {

void CopyCut(char (&to)[kAdapterTextBytes], const std::string& from) {
  std::strncpy(to, from.c_str(), kAdapterTextBytes - 1);
  // strncpy writes no terminator when the text fills all 255 places, so the last byte is set by
  // hand.
  to[kAdapterTextBytes - 1] = '\0';
}

}  // namespace

CEcNpfDevice::CEcNpfDevice(win32::PacketLibrary& library) : library_(library) {}

CEcNpfDevice::~CEcNpfDevice() { Close(); }

int CEcNpfDevice::AddReference() { return ++references_; }

int CEcNpfDevice::Release() {
  const int left = --references_;
  // The result comes from the local copy, because the object no longer exists after the delete.
  if (left == 0) delete this;
  return left;
}

int CEcNpfDevice::ReadAdapterList() {
  std::vector<ListedAdapter> listed;
  return ListAdapters(listed) ? 1 : 0;
}

bool CEcNpfDevice::ListAdapters(std::vector<ListedAdapter>& listed) {
  if (!ListPacketAdapters(library_, kAdapterEntries, listed)) return false;
  // The limit passed above keeps i inside adapters_; a failed listing leaves the earlier entries
  // and count as they were.
  for (std::size_t i = 0; i < listed.size(); ++i) {
    CopyCut(adapters_[i].name, listed[i].name);
    CopyCut(adapters_[i].description, listed[i].description);
  }
  adapterCount_ = static_cast<int>(listed.size());
  return true;
}

std::uint32_t CEcNpfDevice::Open(EcDeviceExecute* device, const MasterOpen& masterOpen) {
  if (adapter_) return kErrAlreadyOpen;
  device_ = device;
  std::vector<ListedAdapter> listed;
  if (!device || !ListAdapters(listed)) return kErrNoAdapter;
  // By the whole names: a name cut for the list may be another adapter's or none.
  std::size_t found = 0;
  adapter_ = OpenAdapterOfAddress(library_, listed, device->mac, &found);
  if (!adapter_) return kErrNoAdapter;
  adapterName_ = listed[found].name;
  // A nonzero result is returned but does not undo the open: the thread still starts, and Close is
  // needed to end it.
  const int result = masterOpen ? masterOpen() : 0;
  // Both are reset before the thread exists: a stop_ left true by Close would end the capture at
  // once, and an old started_ would let the wait below pass early.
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
  const int result = RunCapture(library_, adapter_, stopEvent_, stop_, started,
                                [this](std::uint8_t* frame) { return Push(frame); });
  started();  // the open waits for the thread either way; once more is harmless
  return result;
}

bool CEcNpfDevice::Push(std::uint8_t* frame) {
  std::lock_guard lock(ringMutex_);
  // A full ring keeps its old frames and turns the new one away; false makes RunCapture free it.
  if (count_ == kReceiveRingEntries) {
    ++dropped_;
    return false;
  }
  ring_[write_] = frame;
  write_ = (write_ + 1) % kReceiveRingEntries;
  ++count_;
  return true;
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
    stopEvent_.Set();
    thread_.join();
    // Drained only after the join, so the thread cannot miss the stop and the next Open's capture
    // does not wake to an old one.
    stopEvent_.Reset();
  }
  if (adapter_) {
    library_.PacketCloseAdapter(adapter_);
    adapter_ = nullptr;
    adapterName_.clear();
  }
  std::lock_guard lock(ringMutex_);
  while (count_ > 0) {
    FreeCapturedFrame(ring_[read_]);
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
  // A 60-byte frame read into a 40-byte buffer yields 40 bytes; the rest goes with the freed
  // frame. A null buffer still consumes the frame and reports n.
  const std::uint32_t n = std::min(CapturedLengthOf(data), size);
  if (buffer) std::memcpy(buffer, data, n);
  if (length) *length = n;
  ReleaseBuffer(data);
  return 0;
}

int CEcNpfDevice::Send(const std::uint8_t* frame, std::uint32_t length) {
  return SendRawFrame(library_, adapter_, frame, length);
}

int CEcNpfDevice::HandReceived(const ReceiveFilter& filter) {
  for (;;) {
    std::uint8_t* data = nullptr;
    {
      // The lock covers only the removal, so the capture thread can push while the filter runs;
      // frames arriving meanwhile are handed on in this same call.
      std::lock_guard lock(ringMutex_);
      if (count_ == 0) return 0;
      data = ring_[read_];
      ring_[read_] = nullptr;
      read_ = (read_ + 1) % kReceiveRingEntries;
      --count_;
    }
    bool keep = false;
    const bool taken = filter && filter(data, CapturedLengthOf(data), keep);
    if (!taken || !keep) ReleaseBuffer(data);
  }
}

void CEcNpfDevice::ReleaseBuffer(std::uint8_t* data) { FreeCapturedFrame(data); }

}  // namespace ethercat
