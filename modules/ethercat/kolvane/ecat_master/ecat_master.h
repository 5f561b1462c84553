#pragma once
// The master library the Kolvane module runs on: a lock, the device base its Ethernet
// devices derive from, the master with its mailbox, and the callbacks into the module. This
// is a stand-in of our own: inside, the execution module's engine runs the network (an
// adapter turns the descriptors into its records); a recording fake of the same calls serves
// the unit tests (recording_core.h). Only what the module calls is bound.
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "modules/ethercat/kolvane/ecat_master/ec_descriptors.h"
#include "platform/com/hresult.h"
#include "platform/com/iunknown.h"

namespace ecatmaster {

class COsCriticalSection {
 public:
  COsCriticalSection() = default;
  ~COsCriticalSection() = default;
  COsCriticalSection(const COsCriticalSection&) = delete;
  COsCriticalSection& operator=(const COsCriticalSection&) = delete;
  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

struct TETHERNET_ADDRESS {
  std::uint8_t b[6];
};

// A raw EtherCAT frame to send: its EtherCAT header word (length, type), then the datagrams.
#pragma pack(push, 1)
struct TETYPE_EC_HEADER {
  std::uint16_t lengthType;
  std::uint8_t datagrams[1498];
};
#pragma pack(pop)
static_assert(sizeof(TETYPE_EC_HEADER) == 1500);

// The mailbox command record (allocated by the mailbox with the size asked for, zeroed): 2
// slave, 4 identifier, 12 room or data length, 16 command, 20 kind, 24 selector (CoE: the
// subindex, 26 the index), 28 the data (write-and-read: its length, then the data from 32).
// Its answer: 4 identifier, 8 result, 12 data length, 28 the data.
inline constexpr std::size_t kCmdSlave = 2;
inline constexpr std::size_t kCmdIdentifier = 4;
inline constexpr std::size_t kCmdResult = 8;
inline constexpr std::size_t kCmdLength = 12;
inline constexpr std::size_t kCmdCommand = 16;
inline constexpr std::size_t kCmdKind = 20;
inline constexpr std::size_t kCmdSelector = 24;
inline constexpr std::size_t kCmdCoeIndex = 26;
inline constexpr std::size_t kCmdData = 28;
inline constexpr std::uint32_t kKindUpload = 1;
inline constexpr std::uint32_t kKindDownload = 2;
inline constexpr std::uint32_t kKindWriteRead = 3;

class IEcMailboxClient;

class IEcMailbox {
 public:
  virtual ~IEcMailbox() = default;
  // A zeroed record of size bytes; null when memory runs out.
  virtual std::uint8_t* AllocCommand(std::uint32_t size) = 0;
  virtual int RegisterClient(IEcMailboxClient* client) = 0;
  // 0: submitted, the answer comes through the client. The record is the library's either way.
  virtual int Submit(std::uint8_t* record) = 0;
};

// States: 1 INIT, 2 PREOP, 4 SAFEOP, 8 OP.
class IEcMaster {
 public:
  virtual ~IEcMaster() = default;
  virtual IEcMailbox* Mailbox() = 0;
  virtual int RequestState(std::uint16_t state) = 0;
  virtual std::uint16_t GetState() = 0;
  // Non-zero: accepted.
  virtual int AddSlave(const std::uint8_t* descriptor, std::size_t size) = 0;
  virtual int AddCyclicFrame(const std::uint8_t* descriptor, std::size_t size) = 0;
  // The mailbox-state area given by the master descriptor.
  virtual std::uint32_t MailboxStateStart() const = 0;
  virtual std::uint16_t MailboxStateBits() const = 0;
};

// The client's slots: the library calls the first only.
class IEcMailboxClient {
 public:
  virtual void OnMailboxAnswer(const std::uint8_t* answer) = 0;
  virtual ~IEcMailboxClient() = default;
  virtual int FrameRequest(std::uint32_t id, std::uint32_t expected, const TETYPE_EC_HEADER* header,
                           std::uint8_t* destination) = 0;
  virtual void SetTimeout(std::uint32_t ms) = 0;
  virtual std::uint32_t GetTimeout() const = 0;
  virtual int CoeUpload(std::uint32_t id, std::uint16_t slave, std::uint32_t command,
                        std::uint16_t index, std::uint8_t subIndex, std::uint32_t room,
                        std::uint8_t* destination, std::uint32_t* received) = 0;
  virtual int SoeUpload(std::uint32_t id, std::uint16_t slave, std::uint32_t command,
                        std::uint32_t idnWord, std::uint32_t room, std::uint8_t* destination,
                        std::uint32_t* received) = 0;
  virtual int CoeDownload(std::uint32_t id, std::uint16_t slave, std::uint32_t command,
                          std::uint16_t index, std::uint8_t subIndex, std::uint32_t length,
                          const std::uint8_t* data) = 0;
  virtual int SoeDownload(std::uint32_t id, std::uint16_t slave, std::uint32_t command,
                          std::uint32_t idnWord, std::uint32_t length,
                          const std::uint8_t* data) = 0;
  virtual int WriteAndRead(std::uint32_t id, std::uint16_t slave, std::uint32_t command,
                           std::uint32_t selector, std::uint32_t room, std::uint8_t* destination,
                           std::uint32_t length, const std::uint8_t* data,
                           std::uint32_t* received) = 0;
  virtual int SubmitAndWait(std::uint8_t* record, std::uint32_t room, std::uint8_t* destination,
                            std::uint32_t* received) = 0;
};

class IEcDeviceCallback {
 public:
  virtual void OnFrameAnswer(int result, std::uint32_t id, std::uint32_t length,
                             const std::uint8_t* data) = 0;
  virtual void OnLog(int level, const char* format, std::va_list args) = 0;

 protected:
  ~IEcDeviceCallback() = default;
};

class IUnknown {
 public:
  virtual com::HRESULT QueryInterface(const com::IID& iid, void** object) = 0;
  virtual unsigned long AddRef() = 0;
  virtual unsigned long Release() = 0;

 protected:
  ~IUnknown() = default;
};

class IEcDevice : public IUnknown {
 public:
  virtual int Open() = 0;  // negative: failure
  virtual int Close() = 0;
  virtual int OnTimer() = 0;
  virtual int GetIoState() = 0;
  virtual int StartIo() = 0;
  virtual IEcMaster* GetMaster() = 0;
  virtual void GetMacAddress(TETHERNET_ADDRESS* mac) = 0;
  virtual std::uint8_t* ProcessDataPtr(int zero, int direction, int zero2, std::uint32_t size) = 0;
  virtual int ProcessDataSize(int zero, int direction) = 0;
  virtual int SendEcFrame(std::uint32_t id, std::uint32_t expected,
                          const TETYPE_EC_HEADER* header) = 0;
  virtual void SetDeviceCallback(IEcDeviceCallback* callback) = 0;
  virtual std::uint8_t GetFlag() = 0;

 protected:
  ~IEcDevice() = default;
};

// What a device sends and receives through (the module's devices implement it).
class IEthernetProtDevice {
 public:
  virtual int LinkSpeed() = 0;
  virtual int SendFrame(const std::uint8_t* frame, std::uint32_t length) = 0;
  virtual void FreeRecvFrame(std::uint8_t* frame) = 0;
  virtual ~IEthernetProtDevice() = default;
  // The received frames, each handed to CheckFrame.
  virtual int ProcessRecvFrames() = 0;
  virtual int LinkStatus() = 0;  // 0 up, 1 down, 2 neither
};

// The library's half of a device: one per device, made by the current core factory.
class EcCore {
 public:
  virtual ~EcCore() = default;
  virtual int CreateSwitch(const TEthernetCreateSwitch& sw) = 0;
  virtual IEcMaster* CreateMaster(const std::uint8_t* descriptor, std::size_t size,
                                  IEcMailboxClient* client) = 0;
  virtual int CreateImage(std::uint32_t outputs, std::uint32_t inputs) = 0;
  virtual void SetMacAddress(const TETHERNET_ADDRESS& mac) = 0;
  virtual int Open() = 0;
  virtual int Close() = 0;
  virtual int OnTimer() = 0;
  virtual int GetIoState() = 0;
  virtual int StartIo() = 0;
  virtual IEcMaster* Master() = 0;
  virtual std::uint8_t* ProcessDataPtr(int direction, std::uint32_t size) = 0;
  virtual int ProcessDataSize(int direction) = 0;
  virtual int CheckFrame(std::uint8_t* frame, std::uint32_t length, int* keep) = 0;
  virtual int SendEcFrame(std::uint32_t id, std::uint32_t expected,
                          const TETYPE_EC_HEADER* header) = 0;
  virtual void SetDeviceCallback(IEcDeviceCallback* callback) = 0;
};
using CoreFactory = std::function<std::unique_ptr<EcCore>(IEthernetProtDevice& device)>;
// The engine unless a test installs another; {} restores the engine.
void SetCoreFactory(CoreFactory factory);

inline constexpr int kErrNotOpen = -1;

class CEcDevice : public IEthernetProtDevice, public IEcDevice {
 public:
  explicit CEcDevice(const TETHERNET_ADDRESS& mac);
  ~CEcDevice() override;
  CEcDevice(const CEcDevice&) = delete;
  CEcDevice& operator=(const CEcDevice&) = delete;

  int LinkSpeed() override { return linkSpeed_; }
  std::uint8_t* ProcessDataPtr(int zero, int direction, int zero2, std::uint32_t size) override;
  int ProcessDataSize(int zero, int direction) override;
  IEcMaster* CreateMaster(const TEcMasterDesc* descriptor, std::size_t size,
                          IEcMailboxClient* client, bool flag);
  int CreateSwitch(const TEthernetCreateSwitch* sw);
  int CreateImage(std::uint32_t outputs, std::uint32_t inputs);
  void SetMacAddress(const TETHERNET_ADDRESS& mac);
  // Non-zero when the library took the frame; keep non-zero when it keeps the buffer.
  int CheckFrame(std::uint8_t* frame, std::uint32_t length, int* keep);

  int Open() override;
  int Close() override;
  int OnTimer() override;
  int GetIoState() override;
  int StartIo() override;
  IEcMaster* GetMaster() override;
  void GetMacAddress(TETHERNET_ADDRESS* mac) override;
  int SendEcFrame(std::uint32_t id, std::uint32_t expected,
                  const TETYPE_EC_HEADER* header) override;
  void SetDeviceCallback(IEcDeviceCallback* callback) override;
  std::uint8_t GetFlag() override { return 0; }

  const TETHERNET_ADDRESS& Mac() const { return mac_; }
  bool Opened() const { return opened_; }

 protected:
  TETHERNET_ADDRESS mac_;
  bool opened_ = false;
  int linkSpeed_ = 100;

 private:
  std::unique_ptr<EcCore> core_;
};

}  // namespace ecatmaster
