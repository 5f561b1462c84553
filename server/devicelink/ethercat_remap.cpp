/*
 * Turns the remap entries of the settings file into two forms at once: raw records for the kernel
 * master and byte pieces for the server's own copies between the EtherCAT images and the exchange
 * area. A load clears both directions, then reads inputs and outputs through the same routine,
 * which tests each entry against the kernel's limits and the server's separately. The copies and
 * the table request read this one shared state, so a load has to come before them.
 */
#include "server/devicelink/ethercat_remap.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "platform/win32/bit_remap.h"
#include "platform/win32/exchange_access.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/devicelink/device_discovery.h"
#include "server/records/event_log.h"

namespace {

constexpr uint32_t kValueBuffer = 64;
constexpr int16_t kRemapLogSeverity = 0;

struct Direction {
  const char* section;
  BitRemap pieces{kEtherCatServerImageBytes, kExchangeHalfBytes};  // the server's copies
  BitRemap kernel{kKernelRemapBusBytes, kKernelRemapCoreBytes};    // what the driver takes
  std::array<EtherCatRemapEntry, kEtherCatRemapEntries> raw{};
  uint32_t rawCount = 0;

  // The raw entries are zeroed along with the count because the driver is handed all 1024 of them:
  // a shorter second load must not leave old entries behind the new ones.
  void Clear() {
    pieces.Clear();
    kernel.Clear();
    raw.fill({});
    rawCount = 0;
  }
};

struct Tables {
  Direction inputs{"EtherCAT_RemapInput"};
  Direction outputs{"EtherCAT_RemapOutput"};
};

Tables& State() {
  static Tables tables;
  return tables;
}

void LogSkipped(const Direction& d, uint32_t n, const char* why) {
  LogEvent(std::string("EtherCAT remap ") + d.section + " entry " + std::to_string(n) +
               " skipped: " + why,
           kRemapLogSeverity);
}

const char* Why(RemapAdd result) {
  switch (result) {
    case RemapAdd::TooManyFields:
      return "too many entries";
    case RemapAdd::TooManyPieces:
      return "more than 1024 pieces";
    case RemapAdd::PastImage:
      return "bits past the images";
    case RemapAdd::Added:
      break;
  }
  return "";
}

// A missing key ends the section, while a bad value only skips its entry and the numbering goes
// on. The two limits are tried independently, so an entry can reach the kernel table, the server's
// pieces, both or neither.
void LoadDirection(Direction& d, std::string_view path) {
  auto read = [&](const char* key, uint32_t n) {
    return ReadSettingRaw(path, d.section, key + std::to_string(n), kMissingSetting, kValueBuffer);
  };
  for (uint32_t n = 1; n <= kEtherCatRemapEntries; ++n) {
    const std::string size = read("BitSize_", n);
    if (size == kMissingSetting) return;
    const std::string etherCat = read("BitOffsEtherCAT_", n);
    if (etherCat == kMissingSetting) return;
    int64_t fieldBus;
    const std::string bit = read("BitOffsFieldBus_", n);
    if (bit != kMissingSetting) {
      // Both forms end as a bit offset from 0: BitOffsFieldBus_n = 17 gives 16, and so does
      // ByteOffsFieldBus_n = 2. Working in 64 bits keeps the - 1 and the x 8 from overflowing
      // before the range test below.
      fieldBus = int64_t{SettingToInt32(bit)} - 1;
    } else {
      const std::string byte = read("ByteOffsFieldBus_", n);
      if (byte == kMissingSetting) return;
      fieldBus = int64_t{SettingToInt32(byte)} * 8;
    }
    const int32_t bits = SettingToInt32(size);
    const int32_t etherCatBit = SettingToInt32(etherCat);
    if (bits <= 0) {
      LogSkipped(d, n, "no bits");
      continue;
    }
    if (etherCatBit < 0 || fieldBus < 0 || fieldBus > INT32_MAX) {
      LogSkipped(d, n, "negative offset");
      continue;
    }
    const auto fieldBusBit = static_cast<int32_t>(fieldBus);
    const RemapAdd kernel =
        d.kernel.Add(static_cast<uint32_t>(bits), static_cast<uint32_t>(etherCatBit),
                     static_cast<uint32_t>(fieldBusBit));
    if (kernel == RemapAdd::Added) {
      // Kept entries are packed: if entry 3 is skipped, entry 4 stands at index 2. The loop's 1024
      // passes keep the index inside the array.
      d.raw[d.rawCount++] = {bits, etherCatBit, fieldBusBit};
    } else {
      LogSkipped(d, n, Why(kernel));
    }
    const RemapAdd own =
        d.pieces.Add(static_cast<uint32_t>(bits), static_cast<uint32_t>(etherCatBit),
                     static_cast<uint32_t>(fieldBusBit));
    // When the kernel refused the entry too, its reason is already logged.
    if (own != RemapAdd::Added && kernel == RemapAdd::Added) {
      LogSkipped(d, n, "past the server's images, not copied by the server");
    }
  }
}

EcatExchangeArea* MappedArea() {
  const ExchangeAreaState& area = ExchangeArea();
  if (area.address == 0 || area.bytes.size() < sizeof(EcatExchangeArea)) return nullptr;
  return reinterpret_cast<EcatExchangeArea*>(area.bytes.data());
}

}  // namespace

void LoadEtherCatRemap() { LoadEtherCatRemap(Paths().FileSistemaTxt); }

void LoadEtherCatRemap(std::string_view sistemaPath) {
  Tables& t = State();
  t.inputs.Clear();
  t.outputs.Clear();
  LoadDirection(t.inputs, sistemaPath);
  LoadDirection(t.outputs, sistemaPath);
}

void FreeEtherCatRemap() {
  // The raw tables stay until the next load; the pieces go.
  State().inputs.pieces.Clear();
  State().outputs.pieces.Clear();
}

void RemapEtherCatInputs(const uint8_t* etherCatInputs, int32_t size) {
  EcatExchangeArea* area = MappedArea();
  if (area == nullptr || etherCatInputs == nullptr || size <= 0) return;
  ExchangeHalfAccess access(area->inputAccess);
  if (!access.Granted()) return;
  // The test above has ruled out negative sizes, which as unsigned would be huge and count as a
  // full 8192 bytes.
  const auto bytes = std::min(static_cast<uint32_t>(size), kEtherCatServerImageBytes);
  State().inputs.pieces.BusToLocal(etherCatInputs, bytes, area->inputs);
}

void RemapEtherCatOutputs(uint8_t* etherCatOutputs, int32_t size) {
  if (etherCatOutputs == nullptr) return;
  const auto bytes = static_cast<uint32_t>(
      std::clamp<int32_t>(size, 0, static_cast<int32_t>(kEtherCatServerImageBytes)));
  EcatExchangeArea* area = MappedArea();
  if (area == nullptr) {
    std::memset(etherCatOutputs, 0, bytes);
    return;
  }
  // A half the driver holds this tick: the last outputs stay rather than a tick of zeros.
  ExchangeHalfAccess access(area->outputAccess);
  if (!access.Granted()) return;
  State().outputs.pieces.LocalToBus(area->outputs, etherCatOutputs, bytes);
}

// The block is static, so the pointer stays valid but the next call rewrites what it points to.
// Each table takes 1024 x 12 = 12288 bytes, which is where the outputs start.
const uint8_t* EtherCatRemapTables() {
  static uint8_t block[kEtherCatRemapBytes];
  const Tables& t = State();
  std::memcpy(block, t.inputs.raw.data(), sizeof t.inputs.raw);
  std::memcpy(block + sizeof t.inputs.raw, t.outputs.raw.data(), sizeof t.outputs.raw);
  return block;
}

uint32_t EtherCatRemapEntryCount(int direction) {
  return direction == 0 ? State().inputs.rawCount : State().outputs.rawCount;
}
