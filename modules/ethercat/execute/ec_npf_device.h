#pragma once
// The raw-Ethernet EtherCAT device: the adapter whose address is the device's, a receive
// thread filling a ring of 100 received frames, synchronous sends.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/ethercat/execute/ec_device.h"
#include "modules/ethercat/execute/ec_raw_ethernet.h"
#include "platform/win32/packet_library.h"

namespace ethercat {

inline constexpr std::uint32_t kErrAlreadyOpen = 0x98110712u;
inline constexpr std::uint32_t kErrNoAdapter = 0x98110700u;
inline constexpr int kErrEmptyBuffer = 1803;

inline constexpr std::size_t kAdapterEntries = 10;
inline constexpr std::size_t kAdapterTextBytes = 256;  // 255 characters and the zero
inline constexpr std::size_t kReceiveRingEntries = 100;

// What the device tick needs of a raw-Ethernet device. Received frames are handed on by
// their data pointer; the 20-byte capture header before it is the start of the block to free.
class EcRawDevice {
 public:
  virtual ~EcRawDevice() = default;
  virtual int Send(const std::uint8_t* frame, std::uint32_t length) = 0;
  using ReceiveFilter = std::function<bool(std::uint8_t* data, std::uint32_t length, bool& keep)>;
  virtual int HandReceived(const ReceiveFilter& filter) = 0;
  virtual int LinkState() const = 0;  // 0 up, 1 down, 2 undetermined
};

struct AdapterEntry {
  char name[kAdapterTextBytes]{};
  char description[kAdapterTextBytes]{};
};

class CEcNpfDevice : public EcRawDevice {
 public:
  explicit CEcNpfDevice(win32::PacketLibrary& library = win32::PcapPacketLibrary());
  ~CEcNpfDevice() override;
  CEcNpfDevice(const CEcNpfDevice&) = delete;
  CEcNpfDevice& operator=(const CEcNpfDevice&) = delete;

  int AddReference();
  int Release();  // at 0 the object deletes itself

  // The master side's open runs once the adapter is found; its result is the open's.
  using MasterOpen = std::function<int()>;
  std::uint32_t Open(EcDeviceExecute* device, const MasterOpen& masterOpen = {});
  void Close();
  int LinkSpeed() const { return 100; }
  int Receive(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* length);
  int Send(const std::uint8_t* frame, std::uint32_t length) override;
  // Takes a received frame; keep asks the device not to free it (its owner releases it
  // with ReleaseBuffer). False: not taken, freed here.
  int HandReceived(const ReceiveFilter& filter) override;
  int LinkState() const override { return 2; }  // neither up nor down
  static void ReleaseBuffer(std::uint8_t* data);

  // The adapter list (-1 until read), at most 10 entries, texts cut to 255 characters.
  int ReadAdapterList();
  int AdapterCount() const { return adapterCount_; }
  const AdapterEntry& Adapter(int i) const { return adapters_[i]; }

  bool IsOpen() const { return adapter_ != nullptr; }
  // The name of the adapter the open took; empty when closed.
  const std::string& AdapterName() const { return adapterName_; }
  std::size_t Waiting() const;
  std::uint64_t Dropped() const { return dropped_.load(); }
  int ThreadResult() const { return threadResult_; }

 private:
  bool ListAdapters(std::vector<ListedAdapter>& listed);
  int ReceiveThread();
  bool Push(std::uint8_t* frame);  // false: the ring is full

  win32::PacketLibrary& library_;
  EcDeviceExecute* device_ = nullptr;
  std::atomic<int> references_{1};
  win32::PacketAdapter* adapter_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  StopEvent stopEvent_;
  std::mutex startMutex_;
  std::condition_variable startCv_;
  bool started_ = false;
  int threadResult_ = 0;

  mutable std::mutex ringMutex_;
  std::uint8_t* ring_[kReceiveRingEntries]{};  // received buffers (their data pointers)
  std::size_t read_ = 0, write_ = 0, count_ = 0;
  std::atomic<std::uint64_t> dropped_{0};

  std::string adapterName_;
  AdapterEntry adapters_[kAdapterEntries];
  int adapterCount_ = -1;
};

}  // namespace ethercat
