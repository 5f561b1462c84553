/*
 * Backs the device base with a core object: each device builds one core in its constructor and
 * passes its calls on to it, with null and size checks at the border so that a core can take its
 * arguments as present. The base itself holds only the address and the opened flag. The two size
 * functions are the rules by which a core walks descriptor blocks.
 */
#include "modules/ethercat/kolvane/ecat_master/ecat_master.h"

#include <cstring>

#include "modules/ethercat/kolvane/ecat_master/engine_core.h"

namespace ecatmaster {
namespace {

std::mutex factoryMutex;
CoreFactory& Factory() {
  static CoreFactory factory;
  return factory;
}

std::unique_ptr<EcCore> MakeCore(IEthernetProtDevice& device) {
  // The factory is copied under the lock and called outside it, so a factory may itself call
  // SetCoreFactory without locking the mutex twice. A change affects only devices built later.
  CoreFactory factory;
  {
    std::lock_guard lock(factoryMutex);
    factory = Factory();
  }
  return factory ? factory(device) : MakeEngineCore(device);
}

}  // namespace

void SetCoreFactory(CoreFactory factory) {
  std::lock_guard lock(factoryMutex);
  Factory() = std::move(factory);
}

std::size_t InitCmdDescSize(const std::uint8_t* record, std::size_t room) {
  if (room < sizeof(TEcInitCmdDesc)) return 0;
  const auto h = ReadRecord<TEcInitCmdDesc>(record);
  const std::size_t n = h.length & kInitCmdLengthMask;
  // Data of 4 bytes with both validation flags and a 5-byte comment gives 24 + 4 * 3 + 5 + 1 = 42.
  const std::size_t parts =
      1 + ((h.flags & kValidateData) ? 1 : 0) + ((h.flags & kValidateMask) ? 1 : 0);
  const std::size_t size = sizeof h + n * parts + h.commentLength + 1;
  return size <= room ? size : 0;
}

std::size_t MailboxCmdDescSize(const std::uint8_t* record, std::size_t room) {
  if (room < sizeof(TEcMailboxCmdDesc)) return 0;
  const auto h = ReadRecord<TEcMailboxCmdDesc>(record);
  const std::size_t size = sizeof h + std::size_t{h.length} + 1;
  // The first comparison matters where size_t has 32 bits: a huge length could wrap the sum to a
  // small number that fits.
  return h.length <= room && size <= room ? size : 0;
}

// The core is made before the derived device exists, so a factory may keep the reference but must
// not call the device's virtual methods yet.
CEcDevice::CEcDevice(const TETHERNET_ADDRESS& mac) : mac_(mac), core_(MakeCore(*this)) {}

CEcDevice::~CEcDevice() = default;

std::uint8_t* CEcDevice::ProcessDataPtr(int /*zero*/, int direction, int /*zero2*/,
                                        std::uint32_t size) {
  return core_->ProcessDataPtr(direction, size);
}

int CEcDevice::ProcessDataSize(int /*zero*/, int direction) {
  return core_->ProcessDataSize(direction);
}

IEcMaster* CEcDevice::CreateMaster(const TEcMasterDesc* descriptor, std::size_t size,
                                   IEcMailboxClient* client, bool /*flag*/) {
  if (!descriptor || size < sizeof(TEcMasterDesc)) return nullptr;
  return core_->CreateMaster(reinterpret_cast<const std::uint8_t*>(descriptor), size, client);
}

int CEcDevice::CreateSwitch(const TEthernetCreateSwitch* sw) {
  return sw ? core_->CreateSwitch(*sw) : -1;
}

int CEcDevice::CreateImage(std::uint32_t outputs, std::uint32_t inputs) {
  return core_->CreateImage(outputs, inputs);
}

void CEcDevice::SetMacAddress(const TETHERNET_ADDRESS& mac) {
  mac_ = mac;
  core_->SetMacAddress(mac);
}

int CEcDevice::CheckFrame(std::uint8_t* frame, std::uint32_t length, int* keep) {
  if (keep) *keep = 0;
  if (!frame) return 0;
  return core_->CheckFrame(frame, length, keep);
}

int CEcDevice::Open() {
  const int result = core_->Open();
  // A negative result leaves the flag as it was.
  if (result >= 0) opened_ = true;
  return result;
}

int CEcDevice::Close() {
  opened_ = false;
  return core_->Close();
}

int CEcDevice::OnTimer() { return core_->OnTimer(); }
int CEcDevice::GetIoState() { return core_->GetIoState(); }
int CEcDevice::StartIo() { return core_->StartIo(); }
IEcMaster* CEcDevice::GetMaster() { return core_->Master(); }

void CEcDevice::GetMacAddress(TETHERNET_ADDRESS* mac) {
  if (mac) *mac = mac_;
}

int CEcDevice::SendEcFrame(std::uint32_t id, std::uint32_t expected,
                           const TETYPE_EC_HEADER* header) {
  if (!header) return -1;
  return core_->SendEcFrame(id, expected, header);
}

void CEcDevice::SetDeviceCallback(IEcDeviceCallback* callback) {
  core_->SetDeviceCallback(callback);
}

}  // namespace ecatmaster
