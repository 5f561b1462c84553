#pragma once
// A packet library with one adapter whose frames the test delivers; what is sent is kept.
// Both raw-Ethernet devices' tests run on it.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/packet_library.h"

namespace ethercat_testing {

class ScriptedPackets final : public win32::PacketLibrary {
 public:
  ScriptedPackets() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ScriptedPackets() override {
    ::close(event_);
    if (faultFd_ >= 0) ::close(faultFd_);
  }

  std::string name = "\\Device\\kolfake0";
  std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
  bool failSetup = false;  // the receive thread's capture settings fail
  int opened = 0, closed = 0;

  // A read event broken for ever, set while closed: its descriptor hangs up, is no longer
  // valid or reports an error; or it stays signalled while every receive fails, or succeeds
  // with nothing (as a capture error looks through the library).
  enum class Fault { kNone, kHangUp, kInvalid, kError, kReceiveFails, kReceivesNothing };
  void Break(Fault fault) {  // kNone mends it, for the next open
    std::lock_guard lock(mutex_);
    fault_ = fault;
    if (faultFd_ >= 0) ::close(faultFd_);
    faultFd_ = -1;
    int ends[2];
    if ((fault == Fault::kHangUp || fault == Fault::kError) && ::pipe2(ends, O_CLOEXEC) == 0) {
      faultFd_ = ends[fault == Fault::kHangUp ? 0 : 1];  // the other end gone
      ::close(ends[fault == Fault::kHangUp ? 1 : 0]);
    }
    if (fault == Fault::kReceiveFails || fault == Fault::kReceivesNothing) Signal();
  }
  // Receives while broken; past kSpinBound the fault is healed (the read event goes quiet)
  // so that a loop which spins on it stops and the test can tell.
  static constexpr int kSpinBound = 100000;
  std::atomic<int> brokenReceives{0};
  std::atomic<bool> spun{false};
  // Packet objects freed: the capture frees its own when its loop ends.
  std::atomic<int> freed{0};

  // Queues frames for the next receive, all in one buffer.
  void Deliver(const std::vector<std::vector<std::uint8_t>>& frames) {
    std::lock_guard lock(mutex_);
    for (const auto& f : frames) pending_.push_back(f);
    Signal();
  }
  // A receive of its own ahead of the frames: the fill writes the receive buffer (of its
  // length) and answers the count of bytes the receive claims.
  using Fill = std::function<std::uint32_t(std::uint8_t* buffer, std::uint32_t length)>;
  void DeliverRaw(Fill fill) {
    std::lock_guard lock(mutex_);
    fills_.push_back(std::move(fill));
    Signal();
  }
  std::vector<std::vector<std::uint8_t>> Sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  bool PacketGetAdapterNames(char* buffer, std::uint32_t* size) override {
    const std::string text = name + '\0' + '\0' + "fake adapter" + '\0' + '\0';
    if (*size < text.size()) {
      *size = static_cast<std::uint32_t>(text.size());
      return false;
    }
    std::memcpy(buffer, text.data(), text.size());
    *size = static_cast<std::uint32_t>(text.size());
    return true;
  }
  win32::PacketAdapter* PacketOpenAdapter(const char* n) override {
    if (name != n) return nullptr;
    ++opened;
    return reinterpret_cast<win32::PacketAdapter*>(this);
  }
  void PacketCloseAdapter(win32::PacketAdapter*) override { ++closed; }
  bool PacketGetNetType(win32::PacketAdapter*, std::uint32_t* type) override {
    *type = win32::kNetTypeEthernet;
    return true;
  }
  bool PacketRequest(win32::PacketAdapter*, bool, win32::PacketOid* oid) override {
    std::memcpy(oid->data, mac, 6);
    return true;
  }
  bool PacketSetHwFilter(win32::PacketAdapter*, std::uint32_t) override { return true; }
  bool PacketSetMinToCopy(win32::PacketAdapter*, int) override { return !failSetup; }
  bool PacketSetBuff(win32::PacketAdapter*, int) override { return true; }
  bool PacketSetReadTimeout(win32::PacketAdapter*, int) override { return true; }
  int PacketGetReadEvent(win32::PacketAdapter*) override {
    std::lock_guard lock(mutex_);
    if (fault_ == Fault::kInvalid) return 1 << 20;  // far above any open descriptor
    return faultFd_ >= 0 ? faultFd_ : event_;
  }
  win32::Packet* PacketAllocatePacket() override { return new win32::Packet; }
  void PacketInitPacket(win32::Packet* p, void* buffer, std::uint32_t length) override {
    p->buffer = buffer;
    p->length = length;
  }
  bool PacketReceivePacket(win32::PacketAdapter*, win32::Packet* p, bool) override {
    if (bool answer = false; Broken(p, answer)) return answer;
    std::uint64_t drained;
    while (::read(event_, &drained, sizeof drained) > 0) {
    }
    std::lock_guard lock(mutex_);
    if (!fills_.empty()) {
      p->bytesReceived = fills_.front()(static_cast<std::uint8_t*>(p->buffer), p->length);
      fills_.pop_front();
      if (!fills_.empty() || !pending_.empty()) Signal();
      return true;
    }
    std::size_t at = 0;
    auto* out = static_cast<std::uint8_t*>(p->buffer);
    while (!pending_.empty()) {
      const std::vector<std::uint8_t>& f = pending_.front();
      const std::size_t record = (win32::kCaptureHeaderBytes + f.size() + 3) & ~std::size_t{3};
      if (at + record > p->length) break;
      win32::CaptureHeader h{};
      h.capturedLength = h.wireLength = static_cast<std::uint32_t>(f.size());
      h.headerLength = win32::kCaptureHeaderBytes;
      std::memcpy(out + at, &h, sizeof h);
      std::memcpy(out + at + sizeof h, f.data(), f.size());
      at += record;
      pending_.pop_front();
    }
    p->bytesReceived = static_cast<std::uint32_t>(at);
    return at > 0;
  }
  bool PacketSendPacket(win32::PacketAdapter*, win32::Packet* p, bool) override {
    std::lock_guard lock(mutex_);
    const auto* b = static_cast<const std::uint8_t*>(p->buffer);
    sent_.emplace_back(b, b + p->length);
    return true;
  }
  void PacketFreePacket(win32::Packet* p) override {
    delete p;
    ++freed;
  }

 private:
  // True while broken, with the receive's answer.
  bool Broken(win32::Packet* p, bool& answer) {
    std::lock_guard lock(mutex_);
    if (fault_ == Fault::kNone) return false;
    p->bytesReceived = 0;
    answer = fault_ == Fault::kReceivesNothing;
    if (++brokenReceives < kSpinBound) return true;
    spun = true;
    fault_ = Fault::kNone;
    std::uint64_t drained;
    while (::read(event_, &drained, sizeof drained) > 0) {
    }
    if (faultFd_ >= 0) ::dup2(event_, faultFd_);  // the same number, now a quiet event
    return false;
  }

  void Signal() {
    const std::uint64_t one = 1;
    if (::write(event_, &one, sizeof one) < 0) {
    }
  }

  int event_;
  int faultFd_ = -1;
  Fault fault_ = Fault::kNone;
  std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> pending_;
  std::deque<Fill> fills_;
  std::vector<std::vector<std::uint8_t>> sent_;
};

}  // namespace ethercat_testing
