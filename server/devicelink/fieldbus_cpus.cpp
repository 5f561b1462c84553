/*
 * Fills a table of Modbus CPUs from the settings file in one pass. The table behind FieldbusCpus
 * lives as long as the process, because the field-bus exchange walks it again to add the CPUs back
 * after reopening the module.
 */
#include "server/devicelink/fieldbus_cpus.h"

#include <cstdio>
#include <string>

#include "platform/win32/text.h"
#include "server/config/settings_convention.h"

FieldbusCpuTable& FieldbusCpus() {
  static FieldbusCpuTable table;
  return table;
}

namespace {

// "CPUPort_" + "07".
std::string CpuKey(std::string_view stem, int n) {
  char digits[12];  // any int, so the formatter never truncates
  std::snprintf(digits, sizeof digits, "%02d", n);
  return std::string(stem) + digits;
}

}  // namespace

void ReadFieldbusCpus(std::string_view sistemaPath, FieldbusCpuTable& table) {
  // Starting from an empty table leaves zeros in the slots past the count and no CPU of an earlier
  // read.
  table = FieldbusCpuTable{};
  int16_t count = ReadSettingInt16(sistemaPath, kTcpIoSection, "NumeroCPU", "0");
  // The count is limited before it is stored because it bounds the index into the 32 slots: 40
  // becomes 32, and -1 becomes 0, which reads no CPU.
  if (count > kMaxFieldbusCpus) count = kMaxFieldbusCpus;
  if (count < 0) count = 0;
  table.NumeroCPU = count;
  for (int n = 1; n <= count; ++n) {
    // Keys count from 01 and slots from 0, so CPU 01 is in cpus[0].
    FieldbusCpu& cpu = table.cpus[static_cast<size_t>(n - 1)];
    const std::string address =
        ReadSetting(sistemaPath, kTcpIoSection, CpuKey("CPUAddress_", n), "0");
    win32::CopyText(cpu.CPUAddress, sizeof cpu.CPUAddress, address);
    // The port's default is used without being written back.
    const std::string port =
        ReadSettingRaw(sistemaPath, kTcpIoSection, CpuKey("CPUPort_", n), kMissingSetting);
    cpu.CPUPort = port == kMissingSetting ? 0 : SettingToInt16(port);
    cpu.AddressInput =
        ReadSettingInt16(sistemaPath, kTcpIoSection, CpuKey("AddressInput_", n), "0");
    cpu.DataStartInput =
        ReadSettingInt16(sistemaPath, kTcpIoSection, CpuKey("DataStartInput_", n), "0");
    cpu.NumBytesInput =
        ReadSettingInt16(sistemaPath, kTcpIoSection, CpuKey("NumBytesInput_", n), "0");
    cpu.AddressOutput =
        ReadSettingInt16(sistemaPath, kTcpIoSection, CpuKey("AddressOutput_", n), "0");
    cpu.DataStartOutput =
        ReadSettingInt16(sistemaPath, kTcpIoSection, CpuKey("DataStartOutput_", n), "0");
    cpu.NumBytesOutput =
        ReadSettingInt16(sistemaPath, kTcpIoSection, CpuKey("NumBytesOutput_", n), "0");
  }
}
