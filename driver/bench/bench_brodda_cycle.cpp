// Benchmark brodda_cycle: the Brodda board's channel polling around one tick for 32 channels,
// us per tick, against the floor the polling sets, done bare on the same window in the same
// run.
//
// The driver is loaded on the driver host with one Brodda board on its simulated board with
// 32 nodes; the open maps each node's parameters 7, 2, 60 and 450 into cyclic slots, and the
// resolver declares channels 1-32 (no enable requested, so no message goes out). Each tick:
//   - PollMaskedChannels: per channel three checked cyclic reads (slots A, B and C), the start
//     position on the first pass, values A and B and the ready bit into the record;
//   - PollMaskedChannelsEx: per channel the commanded value into both output areas and the
//     enable sequence's step.
// Floor, bare on the same window: the same accesses to the same slot words as register calls
// (the window is watched, so each costs the platform's lookup, as the driver's do): per cyclic
// read both sequence words, 0x40D4, the slot word and its buffer's sequence word again; per
// write both output words; the same record stores.
//
// Rounds of both loops run in turn; each figure is the best round's us per tick. Printed: both
// figures, the allocations per measured tick (target 0); the last line
// brodda_cycle: <us> vs <floor us> = ratio <r> (target: at most 1.5).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "driver/bench/bench_board_host.h"
#include "driver/boards/brodda_device.h"
#include "driver/boards/brodda_nodes.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "driver/entry/velomarch_driver.h"
#include "driver/io_resolvers.h"
#include "platform/bench/allocation_counter.h"
#include "platform/wdm/driver_host.h"
#include "platform/wdm/io_memory.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/kernel_clock.h"
#include "platform/win32/win32_api.h"
#include "sim/board_base.h"
#include "sim/boards.h"
#include "sim/brodda_board.h"

namespace {

constexpr int kChannels = 32;
constexpr int kTicks = 20000;
constexpr int kRounds = 15;
constexpr const char* kBroddaId = "PCI\\VEN_1556&DEV_2022";
uint32_t g_torn = 0;  // the floor's torn reads, kept as the driver keeps its result

uint32_t Read(uint8_t* window, uint32_t offset) {
  return wdm::READ_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(window + offset));
}
void Write(uint8_t* window, uint32_t offset, uint32_t value) {
  wdm::WRITE_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(window + offset), value);
}

uint32_t FloorRead(uint8_t* window, uint32_t slot) {
  const uint32_t a = Read(window, brodda::kInputA);
  const uint32_t b = Read(window, brodda::kInputB);
  const bool current = (Read(window, brodda::kInputSelect) & 1) != 0;
  const uint32_t buffer = current ? brodda::kInputA : brodda::kInputB;
  const uint32_t value = Read(window, buffer + 4 * slot);
  if (Read(window, buffer) != (current ? a : b)) ++g_torn;
  return value;
}

struct Slots {
  uint32_t a, b, c, out;
};

void FloorTick(uint8_t* window, const Slots (&slots)[kChannels], BroddaBoardCells& cells) {
  for (int n = 1; n <= kChannels; ++n) {
    const Slots& s = slots[n - 1];
    BroddaChannelRecord& record = cells.records[n];
    const uint32_t a = FloorRead(window, s.a);
    const uint32_t b = FloorRead(window, s.b);
    const uint32_t c = FloorRead(window, s.c);
    record.valueA = static_cast<int32_t>(a);
    record.valueB = static_cast<int32_t>(b);
    record.status = (c & 0x400) == 0 ? record.status | BroddaChannelRecord::kNodeReady
                                     : record.status & ~BroddaChannelRecord::kNodeReady;
  }
  for (int n = 1; n <= kChannels; ++n) {
    const uint32_t command = static_cast<uint32_t>(cells.records[n].command);
    Write(window, brodda::kOutput1 + 4 * slots[n - 1].out, command);
    Write(window, brodda::kOutput2 + 4 * slots[n - 1].out, command);
  }
}

}  // namespace

int main() {
  board_bench::BoardHost rig;
  wdm::DriverHost& host = rig.host;
  auto board = std::make_shared<sim::BroddaBoard>(kChannels, false);
  const wdm::DeviceEntry entry = board_bench::Listed(kBroddaId, board);
  if (host.Load(&VelomarchFrameworkEntry, {entry}).devicesStarted != 1 ||
      DriverStateCell == nullptr || DriverStateCell->BroddaDevices[0] == nullptr) {
    std::fprintf(stderr, "brodda_cycle: the board did not start\n");
    return 1;
  }
  BroddaDevice* device = DriverStateCell->BroddaDevices[0];
  const win32::HANDLE handle = win32::CreateFile("\\\\.\\BroddaDevice0");
  if (DriverStateCell->BroddaPresentNodes != (uint64_t{1} << kChannels) - 1) {
    std::fprintf(stderr, "brodda_cycle: the open did not find the 32 nodes\n");
    return 1;
  }
  {
    wdm::SpinLockGuard core(CoreRequestLock);
    for (int n = 1; n <= kChannels; ++n) ResolveIoPoint((18u << 24) | static_cast<uint32_t>(n));
  }
  Slots slots[kChannels];
  const brodda::BoardChannels& channels = device->Channels();
  for (int n = 0; n < kChannels; ++n) {
    slots[n] = {channels.slotA[n], channels.slotB[n], channels.slotC[n], channels.slotOut[n]};
    if (slots[n].a == 0 || slots[n].out == 0) {
      std::fprintf(stderr, "brodda_cycle: node %d has no slots\n", n);
      return 1;
    }
  }
  board->Cycle();  // the input buffers filled once
  uint8_t* window = device->Window();
  const brodda::PollContext context = device->PollContextOf();
  BroddaBoardCells bare;

  double polling = 1e9, floor = 1e9;
  uint64_t allocations = 0;
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t before = bench_support::AllocationCount();
    polling = std::min(polling, board_bench::RoundUs(kTicks, [&] {
                         brodda::PollMaskedChannels(context);
                         brodda::PollMaskedChannelsEx(context);
                       }));
    allocations += bench_support::AllocationCount() - before;
    floor = std::min(floor, board_bench::RoundUs(kTicks, [&] { FloorTick(window, slots, bare); }));
  }
  std::printf("ticks: %d per round, %d rounds; %d channels, 3 cyclic reads and 1 write each\n",
              kTicks, kRounds, kChannels);
  std::printf("polling: %.3f us per tick, floor %.3f us\n", polling, floor);
  std::printf("allocations per measured tick: %.4f (target 0)\n",
              static_cast<double>(allocations) / (static_cast<double>(kRounds) * kTicks));
  std::printf("brodda_cycle: %.3f us vs %.3f us = ratio %.2f\n", polling, floor, polling / floor);
  win32::CloseHandle(handle);
  host.Unload();
  return 0;
}
