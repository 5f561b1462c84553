/*
 * Trades output and input words with the I/O modules through the board's mapped window,
 * alternating between two banks of output slots. Start stops the link, rebuilds both banks, sets
 * the run bit and makes the first exchange; Cycle then waits for the done bit, switches banks,
 * clears the status and exchanges again. The phase field carries the bank between cycles: 2 after
 * an exchange with the bank bit set, 1 after one with it clear. Service starts the link on request
 * and copies words between the core's cells and the link record.
 */
#include "driver/boards/cavrel_io_link.h"

#include <algorithm>

#include "platform/wdm/io_memory.h"

namespace {

constexpr uint32_t kRun = 1u << 0;
constexpr uint32_t kBank = 1u << 1;
constexpr uint32_t kModeBits = 3u << 2;
constexpr uint32_t kSlotBytes = 16;
constexpr uint32_t kSlots = 32;

CavrelIoLinkConfig g_link;

volatile uint32_t* Reg32(const CavrelIoLinkConfig& link, uint32_t offset) {
  return reinterpret_cast<volatile uint32_t*>(link.window + offset);
}

uint32_t Read32(const CavrelIoLinkConfig& link, uint32_t offset) {
  return wdm::READ_REGISTER_ULONG(Reg32(link, offset));
}

void Write32(const CavrelIoLinkConfig& link, uint32_t offset, uint32_t value) {
  wdm::WRITE_REGISTER_ULONG(Reg32(link, offset), value);
}

void SetControl(const CavrelIoLinkConfig& link, uint32_t clear, uint32_t set) {
  Write32(link, kCavrelIoControl, (Read32(link, kCavrelIoControl) & ~clear) | set);
}

uint32_t ModeCode(uint32_t mode) { return mode == 0 || mode == 1 || mode == 3 ? mode : 2; }

uint32_t Count(const CavrelIoLinkConfig& link) {
  return std::min(link.moduleCount, kCavrelIoLinkModules);
}

void ZeroSlots(const CavrelIoLinkConfig& link) {
  for (uint32_t n = 0; n < kSlots * kSlotBytes; n += 4) Write32(link, kCavrelIoOutputs + n, 0);
}

void WriteSlot(const CavrelIoLinkConfig& link, uint32_t k) {
  const uint32_t base = kCavrelIoOutputs + kSlotBytes * k;
  // Modules 29 and up get kind 9, the others 6; with descriptor 29 the first word becomes 0x91D.
  const uint32_t kind = k >= 29 ? 9 : 6;
  Write32(link, base, (link.descriptors[k] & 0xFF) | kind << 8);
  Write32(link, base + 4, 1u << 16);  // byte 6: 1
  Write32(link, base + 8, 0);
  Write32(link, base + 12, 0);
}

void WriteOutput(const CavrelIoLinkConfig& link, uint32_t k) {
  // The write covers all 32 bits, so byte 6 has to be set to 1 again: word 0x1234 goes out as
  // 0x11234.
  Write32(link, kCavrelIoOutputs + kSlotBytes * k + 4, link.outputWords[k] | 0x10000u);
}

void ReadInput(CavrelIoLinkConfig& link, uint32_t k) {
  const uint32_t word = Read32(link, kCavrelIoInputs + kSlotBytes * k + 12);
  link.inputWords[k] = static_cast<uint16_t>(word);
}

void Exchange(CavrelIoLinkConfig& link) {
  for (uint32_t k = 1; k <= Count(link); ++k) {
    WriteOutput(link, k);
    ReadInput(link, k);
  }
}

}  // namespace

CavrelIoLinkConfig& CavrelIoLink() { return g_link; }

void CavrelIoLinkReset(uint8_t* window) {
  g_link = CavrelIoLinkConfig{};
  g_link.window = window;
}

void CavrelIoLinkInit(CavrelIoLinkConfig& link) {
  if (link.window == nullptr) return;
  SetControl(link, kRun | kModeBits, ModeCode(link.mode) << 2);
  // The bank bit decides which copy the slot area addresses, so clearing and filling are done once
  // with it off and once with it on.
  SetControl(link, kBank, 0);
  ZeroSlots(link);
  SetControl(link, 0, kBank);
  ZeroSlots(link);
  for (uint32_t k = 1; k <= Count(link); ++k) {
    SetControl(link, kBank, 0);
    WriteSlot(link, k);
    SetControl(link, 0, kBank);
    WriteSlot(link, k);
  }
}

int32_t CavrelIoLinkStart(CavrelIoLinkConfig& link) {
  if (link.window == nullptr) return -1;
  CavrelIoLinkInit(link);
  SetControl(link, kBank, 0);
  // Bank 0 holds the current output words before the run bit goes on.
  for (uint32_t k = 1; k <= Count(link); ++k) WriteOutput(link, k);
  SetControl(link, 0, kRun);
  SetControl(link, 0, kBank);
  Write32(link, kCavrelIoStatus, 0);
  Exchange(link);
  link.phase = 2;
  return 0;
}

int32_t CavrelIoLinkCycle(CavrelIoLinkConfig& link) {
  if (link.window == nullptr || (link.phase != 1 && link.phase != 2)) return -1;
  const uint32_t done = Read32(link, kCavrelIoStatus) & kCavrelIoDone;
  // Phase and bank stay as they are, so the next call tests the same exchange again.
  if (done == 0) return 0;
  if (link.phase == 2) {
    SetControl(link, kBank, 0);
  } else {
    SetControl(link, 0, kBank);
  }
  Write32(link, kCavrelIoStatus, 0);
  Exchange(link);
  link.phase = link.phase == 2 ? 1 : 2;
  return static_cast<int32_t>(done);
}

void CavrelIoLinkService(CavrelIoLinkConfig& link, CavrelIoLinkCells& cells) {
  if (cells.request == 0 || link.window == nullptr) return;
  if (cells.request == 1) {
    cells.request = 2;
    link.mode = 2;
    link.moduleCount = std::min<uint32_t>(cells.moduleCount, kCavrelIoLinkModules);
    for (uint32_t k = 1; k <= link.moduleCount; ++k) link.descriptors[k] = k;
    CavrelIoLinkStart(link);
    return;
  }
  CavrelIoLinkCycle(link);
  for (uint32_t k = 1; k <= Count(link); ++k) {
    // Copied after the cycle, so these outputs reach the board at the next exchange, while the
    // inputs come from the latest one.
    link.outputWords[k] = static_cast<uint16_t>(cells.outputs[k]);
    cells.inputs[k] = link.inputWords[k];
  }
}
