/*
 * Turns the needs of both rings into driver requests on the handle the caller passes, and picks
 * their drives from the axis table. Board memory travels in fixed 520-byte requests headed by
 * offset and length; a drive value takes a two-word request whose answer is scaled by register
 * kind and axis. Nothing here keeps state between calls.
 */
#include "server/devicelink/sercos_ring_access.h"

#include <cstdio>
#include <cstring>

#include "platform/win32/notifier.h"
#include "server/config/axis_definition.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/config/system_elements.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/driver_protocol.h"
#include "server/records/general_parameters.h"
#include "server/records/message_ids.h"

namespace {

constexpr uint32_t kMostData = 512;
constexpr uint32_t kRequestBytes = 8 + kMostData;

bool IsSercosKind(int32_t kind) { return kind >= 200 && kind <= 202; }

const AxisDefinition* AxisNumbered(int number) {
  for (const AxisDefinition* a : AxisTable) {
    if (a != nullptr && a->number == number) return a;
  }
  return nullptr;
}

}  // namespace

// An axis with only one side on a SERCOS drive is left out. Past kMostSercosDrives the walk adds
// nothing more.
std::vector<SercosDrive> CollectSercosDrives() {
  std::vector<SercosDrive> drives;
  for (const AxisDefinition* axis : AxisTable) {
    if (axis == nullptr || static_cast<int>(drives.size()) >= kMostSercosDrives) continue;
    if (!IsSercosKind(axis->kindBoardTransducerPosition) || !IsSercosKind(axis->kindBoardDac)) {
      continue;
    }
    // The order is that of the struct's fields: board before port for the transducer, but port
    // before board for the DAC.
    drives.push_back({axis->kindBoardTransducerPosition, axis->boardNumberTransducerPosition,
                      axis->addressPortTransducerPosition, axis->physicalNumberTransducerPosition,
                      axis->kindBoardDac, axis->addressPortDac, axis->boardNumberDac,
                      axis->physicalNumberDac, axis->revolution});
  }
  return drives;
}

// The full 520 bytes travel both ways whatever the length, and the data follows the 8-byte header
// in the answer. The caller's buffer must hold length bytes even for a refused read, since they
// are zeroed.
bool ReadSercosMemory(win32::HANDLE device, uint32_t offset, void* data, uint32_t length) {
  uint8_t in[kRequestBytes] = {};
  uint8_t out[kRequestBytes] = {};
  std::memcpy(in, &offset, 4);
  std::memcpy(in + 4, &length, 4);
  // More than one request carries is refused unsent, and reads zeros as a failed read does.
  const bool ok = length <= kMostData && SetupRequest(device, DriverIoControl::BoardMemoryRead, in,
                                                      kRequestBytes, out, kRequestBytes);
  if (ok) {
    std::memcpy(data, out + 8, length);
  } else {
    std::memset(data, 0, length);
  }
  return ok;
}

bool WriteSercosMemory(win32::HANDLE device, uint32_t offset, const void* data, uint32_t length) {
  uint8_t in[kRequestBytes] = {};
  // Checked before the copy, which would otherwise run past the request buffer.
  if (length > kMostData) return false;
  std::memcpy(in, &offset, 4);
  std::memcpy(in + 4, &length, 4);
  std::memcpy(in + 8, data, length);
  return SetupRequest(device, DriverIoControl::BoardMemoryWrite, in, kRequestBytes, nullptr, 0);
}

SercosRingSettings ReadSercosRingSettings(const char* section, const char* cycleTimeKey) {
  const std::string& file = Paths().FileSistemaTxt;
  SercosRingSettings s{};
  s.dataRate = ReadSettingInt32(file, section, "DataRate", "0");
  s.cycleTime = ReadSettingInt32(file, section, cycleTimeKey, "2000");
  s.dwellTime = ReadSettingInt32(file, section, "DwellTime", "0");
  s.positionCode = ReadSettingInt32(file, section, "PositionCode", "3");
  s.opticalTransmitPower = ReadSettingInt32(file, section, "OpticalTransmPower", "3");
  return s;
}

// Address 3 gives 3 for kind 1, 19 for kind 2 and 11 for kind 4. The lowest selector is 1, which
// leaves 0 free to mean none.
uint32_t SercosDriveValueSelector(int address, int kind) {
  // The driver's table holds eight drives per value: a drive above address 8 would read
  // another drive's field, so it gets no selector.
  static constexpr uint32_t kOffsets[] = {0, 16, 32, 8, 24};
  if (address < 1 || address > kSercosValueDrives || kind < 1 || kind > 5) return 0;
  return static_cast<uint32_t>(address) + kOffsets[kind - 1];
}

bool ReadSercosDriveValue(win32::HANDLE device, int axisNumber, int kind, double* value) {
  if (device == kNoHandle) return false;
  const AxisDefinition* axis = AxisNumbered(axisNumber);
  if (axis == nullptr) return false;
  const uint32_t selector = SercosDriveValueSelector(axis->physicalNumberTransducerPosition, kind);
  if (selector == 0) return false;
  uint32_t words[2] = {selector, 0};
  if (!SetupRequest(device, DriverIoControl::ReadDriveValue, words, sizeof words, words,
                    sizeof words)) {
    return false;
  }
  const auto raw = static_cast<int32_t>(words[1]);
  switch (kind) {
    // The low half is signed: 0xFF9C is -100 and gives -10.0.
    case 1:
      *value = static_cast<int16_t>(words[1] & 0xFFFF) * 0.1;
      break;
    // A raw 360000 gives 36.0 when the revolution is exactly 360.0, and 360.0 otherwise.
    case 4:
      *value = raw * (axis->revolution == 360.0 ? 0.0001 : 0.001);
      break;
    default:
      *value = raw * 0.0001;
      break;
  }
  return true;
}

// The message text itself is the format string and receives the phase as an int, so an edited text
// must keep one integer conversion. The result is cut at 127 characters.
void ReportSercosPhaseFailure(uint32_t phase) {
  if (Settings().NoMessageBox != 0) return;
  char text[128];
  std::snprintf(text, sizeof text, MessageText(MessageId::SercosPhaseError).c_str(),
                static_cast<int>(phase));
  win32::CurrentNotifier().MessageBox(MessageText(MessageId::SercosErrorCaption), text);
}
