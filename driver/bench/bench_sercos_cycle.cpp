// Benchmark sercos_cycle: the SERCOS III board's interrupt service for 32 drives on an empty
// core, us per cycle, against the floor the service sets, done bare on the same board memory
// in the same run.
//
// The driver is loaded on the driver host with one SERCOS III board on its simulated board
// (no cycle of its own), opened, its cycle enabled and 32 drives bound; every drive's
// service channel is then idle. Each measured cycle sets the board's cycle status and calls
// the interrupt routine: per drive the telegram block read (status, values 1 and 2, the
// word, value 3), the answer container's busy check of the idle service channel, the status
// bits, then one tick of the empty core and per drive the connection word, control word and
// command value written; the interrupt and cycle-counter words.
// Floor, bare on the same memory: the same reads and writes of the same words as the
// driver's register calls (the memory is watched, so each costs the platform's lookup), in
// the same order, into plain arrays, and one tick of the empty core, without the records or
// the scheduler.
//
// Rounds of both loops run in turn; each figure is the best round's us per cycle. Printed:
// both figures, the allocations per measured cycle (target 0; the driver host's dispatch of
// the deferred routine that each tick queues makes one); the last line
// sercos_cycle: <us> vs <floor us> = ratio <r> (target: at most 1.5).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "driver/bench/bench_board_host.h"
#include "driver/boards/sercos3_device.h"
#include "driver/core_services.h"
#include "driver/driver_state.h"
#include "driver/entry/velomarch_driver.h"
#include "platform/bench/allocation_counter.h"
#include "platform/wdm/driver_host.h"
#include "platform/wdm/io_memory.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/kernel_clock.h"
#include "platform/win32/win32_api.h"
#include "sim/boards.h"
#include "sim/sercos3_board.h"

namespace {

constexpr int kCycles = 20000;
constexpr int kRounds = 15;
constexpr int kDrives = 32;
constexpr const char* kBoardId = "PCI\\VEN_104A&DEV_4000";
constexpr uint32_t kCommandBlock = 0x80;
constexpr uint32_t kTelegramBlock = 0x1082;
constexpr uint32_t kStride = 128;
constexpr uint32_t kHostCycleCounter = 0x20010;
constexpr uint32_t kInterruptRegister = 0x20014;
constexpr uint32_t kInterruptStatus = 0x20038;
constexpr uint32_t kAnswers = 0x44000;
constexpr uint32_t kContainerBytes = 32;
constexpr uint32_t kContainerWords = 16;

struct Bare {
  uint8_t* memory;
  uint16_t status[kDrives];
  uint32_t value1[kDrives], value2[kDrives], value3[kDrives];
  uint16_t word[kDrives];
  uint16_t answer[kContainerWords];
  uint32_t bits[kDrives];
  int32_t command[kDrives];
  uint16_t connection;
};

uint16_t Read16(uint8_t* memory, uint32_t offset) {
  return wdm::READ_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(memory + offset));
}
uint32_t Read32(uint8_t* memory, uint32_t offset) {
  return static_cast<uint32_t>(Read16(memory, offset)) |
         (static_cast<uint32_t>(Read16(memory, offset + 2)) << 16);
}
void Write16(uint8_t* memory, uint32_t offset, uint16_t value) {
  wdm::WRITE_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(memory + offset), value);
}
void Write32(uint8_t* memory, uint32_t offset, uint32_t value) {
  Write16(memory, offset, static_cast<uint16_t>(value));
  Write16(memory, offset + 2, static_cast<uint16_t>(value >> 16));
}

// One cycle as the floor does it.
void FloorCycle(Bare& b) {
  uint8_t* m = b.memory;
  Write16(m, kInterruptStatus, 0x100);  // the board's side, as in the service's loop
  InterruptsOff off;
  if (Read16(m, kInterruptStatus) != 0x100) return;
  Write16(m, kInterruptRegister, 0);
  for (uint32_t i = 0; i < kDrives; ++i) {
    const uint32_t block = kTelegramBlock + kStride * i;
    b.status[i] = Read16(m, block);
    b.value1[i] = Read32(m, block + 2);
    b.value2[i] = Read32(m, block + 6);
    b.word[i] = Read16(m, block + 10);
    b.value3[i] = Read32(m, block + 12);
  }
  for (uint32_t i = 0; i < kDrives; ++i) {
    const uint32_t base = kAnswers + kContainerBytes * (i + 1);
    for (uint32_t w = 0; w < kContainerWords; ++w) b.answer[w] = Read16(m, base + 2 * w);
    if ((b.answer[9] & 0x40) != 0) b.bits[i] = 0;
  }
  for (uint32_t i = 0; i < kDrives; ++i) {
    b.bits[i] = (b.status[i] & 0xC000) == 0xC000 ? 1u : 0u;
  }
  RunCoreTick();
  b.connection = b.connection == 3 ? 1 : 3;
  for (uint32_t i = 0; i < kDrives; ++i) {
    const uint32_t block = kCommandBlock + kStride * i;
    Write16(m, block, b.connection);
    Write16(m, block + 2, b.bits[i] != 0 ? 0xE000 : 0x6000);
    Write32(m, block + 4, static_cast<uint32_t>(b.command[i]));
  }
  Write32(m, kHostCycleCounter, Read32(m, kHostCycleCounter) + 1);
}

void ServiceCycle(SercosIIIDevice* device, uint8_t* memory) {
  Write16(memory, kInterruptStatus, 0x100);
  SercosIIIDevice::InterruptEntry(nullptr, static_cast<BoardFrameDevice*>(device));
}

}  // namespace

int main() {
  board_bench::BoardHost rig;
  wdm::DriverHost& host = rig.host;
  auto board = std::make_shared<sim::SercosIIIBoard>();
  const wdm::DeviceEntry entry = board_bench::Listed(kBoardId, board);
  if (host.Load(&VelomarchFrameworkEntry, {entry}).devicesStarted != 1 ||
      DriverStateCell == nullptr || DriverStateCell->SercosIIIDevices[0] == nullptr) {
    std::fprintf(stderr, "sercos_cycle: the board did not start\n");
    return 1;
  }
  SercosIIIDevice* device = DriverStateCell->SercosIIIDevices[0];
  const win32::HANDLE handle = win32::CreateFile("\\\\.\\SercosIIIDevice0");
  const uint8_t reserved[8] = {};
  uint32_t returned = 0;
  if (handle == win32::INVALID_HANDLE_VALUE ||
      !win32::DeviceIoControl(handle, static_cast<uint32_t>(SercosIIICode::EnableCycle),
                              const_cast<uint8_t*>(reserved), sizeof reserved, nullptr, 0,
                              &returned)) {
    std::fprintf(stderr, "sercos_cycle: the cycle was not enabled\n");
    return 1;
  }
  device->Cells().driveCount = kDrives;
  for (int i = 0; i < kDrives; ++i) device->Record(i).state = 0;  // an idle service channel
  uint8_t* memory = board->Memory().Bytes();
  ServiceCycle(device, memory);
  if (!device->CycleEnabled() || device->ConnectionWord() == 0 ||
      board->ConnectionWord(kDrives - 1) != device->ConnectionWord()) {
    std::fprintf(stderr, "sercos_cycle: the cycle did not reach the 32nd drive\n");
    return 1;
  }
  auto bare = std::make_unique<Bare>();
  bare->memory = memory;

  double service = 1e9, floor = 1e9;
  uint64_t allocations = 0;
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t before = bench_support::AllocationCount();
    service =
        std::min(service, board_bench::RoundUs(kCycles, [&] { ServiceCycle(device, memory); }));
    allocations += bench_support::AllocationCount() - before;
    floor = std::min(floor, board_bench::RoundUs(kCycles, [&] { FloorCycle(*bare); }));
  }
  std::printf("cycles: %d per round, %d rounds; 32 drives, idle service channels\n", kCycles,
              kRounds);
  std::printf("service: %.3f us per cycle, floor %.3f us\n", service, floor);
  std::printf("allocations per measured cycle: %.4f (target 0)\n",
              static_cast<double>(allocations) / (static_cast<double>(kRounds) * kCycles));
  std::printf("sercos_cycle: %.3f us vs %.3f us = ratio %.2f\n", service, floor, service / floor);
  win32::CloseHandle(handle);
  host.Unload();
  return 0;
}
