// VelomarchEtherCATConfig: the network description read into one configuration object, the
// object handed out and deleted, and any device object of its layout flattened into the
// kernel master's configuration area. Called from one thread at a time (the server's
// EtherCAT start and stop).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modules/ethercat/config/config_area.h"
#include "modules/ethercat/config/eni_reader.h"
#include "platform/win32/path_map.h"

#define ECCONFIG_EXPORT extern "C" __attribute__((visibility("default")))

using namespace ethercat;

namespace {

// Owned here: CreaEcDeviceConf hands out the bare pointer, which dies with the next good load or
// the matching delete.
EcDeviceConf* g_current = nullptr;  // the object of the last good load
std::uint8_t* g_area = nullptr;     // the area of the last DammiEcDeviceConf

// Gives the EtherCAT state codes 1, 2, 4 and 8, the same that RequestStateMasterConf accepts, and
// 0 for a word not listed. The low byte counts as well: 0x300 gives 4 but 0x301 gives 1.
int StateOfWord(std::uint32_t word) {
  switch (word) {
    case 0x100:
    case 0x102:
    case 0x201:
    case 0x301:
    case 0x401:
      return 1;
    case 0x200:
    case 0x202:
    case 0x302:
    case 0x402:
      return 2;
    case 0x300:
    case 0x303:
    case 0x403:
      return 4;
    case 0x400:
      return 8;
    default:
      return 0;
  }
}

}  // namespace

class __attribute__((visibility("default"))) CVelomarchEtherCATConfig {
 public:
  CVelomarchEtherCATConfig();
  CVelomarchEtherCATConfig& operator=(const CVelomarchEtherCATConfig&);
};
CVelomarchEtherCATConfig::CVelomarchEtherCATConfig() = default;
// The class has no data members, so there is nothing to copy.
CVelomarchEtherCATConfig& CVelomarchEtherCATConfig::operator=(const CVelomarchEtherCATConfig&) {
  return *this;
}

// Forgets the current object without releasing it, as the server expects at its start.
ECCONFIG_EXPORT void ApriConfDLL() { g_current = nullptr; }

ECCONFIG_EXPORT void ChiudiConfDLL() {}

ECCONFIG_EXPORT int CaricaEcDeviceConf(const char* windowsPath) {
  if (!windowsPath) return 0;
  const win32::MappedPath mapped = win32::MapWindowsPath(windowsPath);
  if (!mapped.ok) return 0;
  DevicePtr device = LoadEniConf(mapped.hostPath);
  if (!device) return 0;
  // The old object goes only after the new one has loaded, so a failed call leaves the previous
  // configuration current.
  FreeDeviceConf(g_current);
  g_current = device.release();
  return 1;
}

// Returns 1 even when nothing is loaded; the caller has to look at the pointer.
ECCONFIG_EXPORT int CreaEcDeviceConf(EcDeviceConf** device) {
  if (device) *device = g_current;
  return 1;
}

// Frees the current object only: any other pointer may not be one this module made.
ECCONFIG_EXPORT int DeleteEcDeviceConf(EcDeviceConf* device) {
  if (!device || device != g_current) return 1;
  FreeDeviceConf(g_current);
  g_current = nullptr;
  return 1;
}

// Accepts any device object, not just the current one. The outputs are cleared first, so on
// failure they read null and 0.
ECCONFIG_EXPORT int DammiEcDeviceConf(EcDeviceConf* device, std::uint8_t** area, int* size) {
  if (area) *area = nullptr;
  if (size) *size = 0;
  const std::size_t bytes = device ? ConfigAreaSize(*device) : 0;
  // The size is returned as an int, hence the upper limit.
  if (bytes == 0 || bytes > INT32_MAX) return 0;
  auto* memory = static_cast<std::uint8_t*>(std::malloc(bytes));
  if (!memory) return 0;
  WriteConfigArea(*device, memory);
  // The previous area is replaced only once the new one is written; a pointer from an earlier call
  // is invalid from here on.
  std::free(g_area);
  g_area = memory;
  if (area) *area = memory;
  if (size) *size = static_cast<int>(bytes);
  return 1;
}

ECCONFIG_EXPORT int CancellaAreaEcDeviceConf() {
  // Resetting the pointer lets this be called twice, as freeing null does nothing.
  std::free(g_area);
  g_area = nullptr;
  return 1;
}

ECCONFIG_EXPORT EcMasterConf* GetMasterPointerConf(EcDeviceConf* device) {
  return device ? device->master : nullptr;
}

ECCONFIG_EXPORT EcSlaveConf* GetSlavePointerConf(EcMasterConf* master, unsigned index) {
  if (!master || index >= master->slaveCount) return nullptr;
  return master->slaves[index];
}

// Only the low 16 bits count, so 0x10002 requests state 2. Any other value leaves the request
// unchanged, and the result is 1 either way.
ECCONFIG_EXPORT int RequestStateMasterConf(EcMasterConf* master, unsigned state) {
  const unsigned low = state & 0xFFFF;
  if (master && (low == 1 || low == 2 || low == 4 || low == 8)) master->requestedState = low;
  return 1;
}

ECCONFIG_EXPORT int GetStateMachineMasterConf(EcMasterConf* master) {
  return master ? StateOfWord(master->stateWord) : 0;
}

ECCONFIG_EXPORT int GetSlaveCountMasterConf(EcMasterConf* master) {
  return master ? static_cast<int>(master->slaveCount) : 0;
}

ECCONFIG_EXPORT int GetCyclicFrameCountMasterConf(EcMasterConf* master) {
  return master ? static_cast<int>(master->cyclicFrameCount) : 0;
}

// Each output pointer may be null, and none is written when the result is 0.
ECCONFIG_EXPORT int GetCyclicFrameInfoMasterConf(EcMasterConf* master, unsigned frame,
                                                 std::uint16_t* word1, std::uint16_t* word2,
                                                 std::uint16_t* count) {
  if (!master || frame >= master->cyclicFrameCount) return 0;
  const EcCyclicFrameConf& f = *master->cyclicFrames[frame];
  if (word1) *word1 = f.word1;
  if (word2) *word2 = f.word2;
  if (count) *count = f.commandCount;
  return 1;
}

ECCONFIG_EXPORT int GetCyclicCommandInfoMasterConf(EcMasterConf* master, unsigned frame,
                                                   unsigned command, std::uint16_t* length,
                                                   std::uint16_t* inputOffset,
                                                   std::uint16_t* outputOffset) {
  if (!master || frame >= master->cyclicFrameCount) return 0;
  const EcCyclicFrameConf& f = *master->cyclicFrames[frame];
  if (command >= f.commandCount) return 0;
  const EcCyclicCmdConf& c = f.Commands()[command];
  // The length word also carries the more-datagrams mark, which the mask takes off.
  if (length) *length = c.header.lengthWord & kLengthMask;
  if (inputOffset) *inputOffset = c.inputOffset;
  if (outputOffset) *outputOffset = c.outputOffset;
  return 1;
}

ECCONFIG_EXPORT const char* GetNameSlaveConf(EcSlaveConf* slave, char* buffer) {
  if (!slave) return nullptr;
  // Copies the whole array, not just the text, so the buffer must hold sizeof slave->name bytes.
  // The returned pointer lies inside the slave and lives as long as it does.
  if (buffer) std::memcpy(buffer, slave->name, sizeof slave->name);
  return slave->name;
}

ECCONFIG_EXPORT int HasSlaveConfMailBox(EcMailboxConf* mailbox) {
  if (!mailbox) return 0;
  // In boot mode the boot lengths decide. Both directions need a length: write 128 with read 0
  // gives 0.
  const bool boot = mailbox->flags & kMailboxBoot;
  const std::uint16_t write = boot ? mailbox->bootWriteLength : mailbox->writeLength;
  const std::uint16_t read = boot ? mailbox->bootReadLength : mailbox->readLength;
  return write != 0 && read != 0 ? 1 : 0;
}
