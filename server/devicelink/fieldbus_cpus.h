#pragma once
// The CPUs of the Modbus-over-TCP field bus: section TCP-IO of sistema.txt, read at start-up
// when ModuloFieldBusTCP-IO is on, handed one by one to the Modbus module.
//
//   [TCP-IO]
//   NumeroCPU=2
//   CPUAddress_01=192.168.0.10   CPUPort_01=502   AddressInput_01=... NumBytesOutput_01=...
#include <array>
#include <cstdint>
#include <string_view>

inline constexpr std::string_view kTcpIoSection = "TCP-IO";
inline constexpr int kMaxFieldbusCpus = 32;
inline constexpr size_t kFieldbusCpuAddressCapacity = 32;  // at most 31 characters

struct FieldbusCpu {
  char CPUAddress[kFieldbusCpuAddressCapacity];  // host name or address
  int16_t CPUPort;
  int16_t AddressInput;
  int16_t DataStartInput;
  int16_t NumBytesInput;
  int16_t AddressOutput;
  int16_t DataStartOutput;
  int16_t NumBytesOutput;
};

struct FieldbusCpuTable {
  int16_t NumeroCPU = 0;  // 0 to 32
  std::array<FieldbusCpu, kMaxFieldbusCpus> cpus{};
};

FieldbusCpuTable& FieldbusCpus();

// Reads the section by the settings convention: NumeroCPU (above 32 reads 32, below 0 as 0),
// then the keys of CPUs 01 to NumeroCPU; CPUPort_n's default is used without being written.
void ReadFieldbusCpus(std::string_view sistemaPath, FieldbusCpuTable& table);
