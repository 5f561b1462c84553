#pragma once
// The Kolvane module's Ethernet devices on the master library's device base: raw Ethernet
// through the packet library, and the EtherCAT part of each frame in UDP datagrams. Each has
// a receive thread that only queues what comes in; the library takes the queue when it asks
// the device to process received frames.
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "modules/ethercat/execute/ec_raw_ethernet.h"
#include "modules/ethercat/kolvane/ecat_master/ecat_master.h"
#include "platform/win32/packet_library.h"

namespace kolvane {

inline constexpr int kErrNothingReceived = 1792;
inline constexpr int kErrWrongLength = 1797;
inline constexpr int kErrNoPacket = 1802;
inline constexpr int kErrNoRoom = 1803;
inline constexpr int kErrNotOpen = 1810;
inline constexpr int kErrSendFailed = 1825;
inline constexpr int kErrConnectionReset = 10054;
inline constexpr std::uint32_t kErrOpenFailed = 0x98110700u;
inline constexpr std::uint32_t kErrNoUdpAdapter = 0x9811070Cu;
inline constexpr std::uint32_t kErrAlreadyOpen = 0x98110712u;
inline constexpr std::uint16_t kUdpPort = 34980;  // 0x88A4
inline constexpr std::uint32_t kUdpPayloadBytes = 1492;

// A bounded queue of received frames under its own lock.
template <class T, std::size_t N>
class CFiFoList {
 public:
  bool Add(T item) {
    lock_.Enter();
    const bool room = count_ < N;
    if (room) {
      slots_[write_] = item;
      write_ = (write_ + 1) % N;
      ++count_;
    }
    lock_.Leave();
    return room;
  }
  bool Remove(T& item) {
    lock_.Enter();
    const bool any = count_ > 0;
    if (any) {
      item = slots_[read_];
      read_ = (read_ + 1) % N;
      --count_;
    }
    lock_.Leave();
    return any;
  }
  std::size_t Count() {
    lock_.Enter();
    const std::size_t n = count_;
    lock_.Leave();
    return n;
  }

 private:
  T slots_[N]{};
  std::size_t read_ = 0, write_ = 0, count_ = 0;
  ecatmaster::COsCriticalSection lock_;
};

// The reference count and interface answers both devices share.
class DeviceIdentity {
 public:
  com::HRESULT Answer(const com::IID& iid, ecatmaster::IEcDevice* self, void** object);
  unsigned long Increment() { return ++references_; }
  unsigned long Decrement() { return --references_; }

 private:
  std::atomic<unsigned long> references_{1};
};

class CEcNpfDevice final : public ecatmaster::CEcDevice {
 public:
  explicit CEcNpfDevice(const ecatmaster::TETHERNET_ADDRESS& mac,
                        win32::PacketLibrary& library = win32::PcapPacketLibrary());
  ~CEcNpfDevice() override;

  com::HRESULT QueryInterface(const com::IID& iid, void** object) override {
    return identity_.Answer(iid, this, object);
  }
  unsigned long AddRef() override { return identity_.Increment(); }
  unsigned long Release() override;

  int Open() override;
  int Close() override;
  int SendFrame(const std::uint8_t* frame, std::uint32_t length) override;
  void FreeRecvFrame(std::uint8_t* frame) override;
  int ProcessRecvFrames() override;
  int LinkStatus() override;
  int RecvFrame(std::uint8_t* destination, std::uint32_t room, std::uint32_t* length);

  std::size_t Waiting() { return received_.Count(); }
  std::uint64_t Dropped() const { return dropped_.load(); }
  int ThreadResult() const { return threadResult_.load(); }
  // The interface the adapter was opened on ("" when closed).
  const std::string& Interface() const { return interface_; }

 private:
  int ReceiveLoop();

  DeviceIdentity identity_;
  win32::PacketLibrary& library_;
  ethercat::StopEvent stopEvent_;
  std::mutex startMutex_;
  std::condition_variable startCv_;
  bool started_ = false, ended_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> threadResult_{0};
  win32::PacketAdapter* adapter_ = nullptr;
  std::string interface_;
  CFiFoList<std::uint8_t*, 100> received_;
  std::atomic<std::uint64_t> dropped_{0};
};

class CEcUdpDevice final : public ecatmaster::CEcDevice {
 public:
  explicit CEcUdpDevice(const ecatmaster::TETHERNET_ADDRESS& mac);
  ~CEcUdpDevice() override;

  com::HRESULT QueryInterface(const com::IID& iid, void** object) override {
    return identity_.Answer(iid, this, object);
  }
  unsigned long AddRef() override { return identity_.Increment(); }
  unsigned long Release() override;

  int Open() override;
  int Close() override;
  int LinkSpeed() override { return linkSpeed_; }
  int SendFrame(const std::uint8_t* frame, std::uint32_t length) override;
  void FreeRecvFrame(std::uint8_t* frame) override;
  int ProcessRecvFrames() override;
  int LinkStatus() override { return linkDown_.load() ? 1 : 0; }

  // Datagrams dropped for a source outside the adapter's subnet.
  std::uint64_t Foreign() const { return foreign_.load(); }
  // Datagrams recognised as the device's own broadcasts.
  std::uint64_t OwnEchoes() const { return echoes_.load(); }
  std::uint64_t SocketOpens() const { return socketOpens_.load(); }
  std::size_t Queued();
  const std::string& Interface() const { return interface_; }
  bool OnReceiveThread() const { return std::this_thread::get_id() == threadId_.load(); }
  // The receive thread has returned (or never ran).
  bool ThreadEnded() const { return threadEnded_.load(); }
  // Runs on the receive thread after each receive pass (the tests' way onto that thread).
  void SetPassHook(std::function<void()> hook);

  struct Node {
    Node* next = nullptr;
    Node* previous = nullptr;
    std::uint32_t length = 0;  // payload bytes
    std::uint8_t frame[14 + kUdpPayloadBytes]{};
  };
  struct List {
    Node* first = nullptr;
    Node* last = nullptr;
    void Append(Node* n);
    Node* TakeFirst();
    void Remove(Node* n);
    bool Empty() const { return first == nullptr; }
  };

 private:
  bool FindAddress();
  void CheckLink();
  int OpenSockets();
  void CloseSockets();  // under the lock
  int ReceiveOnce();
  int ReceiveLoop();
  void ReceiveThread();

  DeviceIdentity identity_;
  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};
  std::atomic<bool> threadEnded_{true};
  std::atomic<bool> stop_{false};
  int receiveSocket_ = -1;
  int sendSocket_ = -1;
  in_addr_t address_ = 0;  // network order; 0 until found
  in_addr_t mask_ = 0;
  std::string interface_;
  List freeReceive_, receiveQueue_, sent_, freeSend_;
  Node receivePool_[10];
  Node sendPool_[10];
  std::atomic<bool> linkDown_{true};
  ecatmaster::COsCriticalSection lock_;
  std::atomic<std::uint64_t> foreign_{0}, echoes_{0}, socketOpens_{0};
  std::function<void()> passHook_;
};

}  // namespace kolvane
