// Benchmark cavrel_cycle: unit 0's interrupt service for two running Cavrel units on an empty
// core, us per board cycle (four interrupts, phases 0-3), against the floor the service sets,
// done bare on the same windows in the same run.
//
// The driver is loaded on the driver host with two Cavrel units on their simulated boards,
// both opened and configured (the whole transfer runs on the manual clock first) until they
// exchange their images. Each measured cycle sets the phase counter and the interrupt bit of
// unit 0's board four times and calls the interrupt routine: both units' status and phase
// read and echoed, the marker written, the 624-byte input image of each unit moved in at
// phase 0 and its output image moved out after the tick, the heartbeat, one tick of the
// empty core.
// Floor, bare on the same windows: the same four images moved in CopyBoardMemory's form
// (8-byte moves), the status, phase, echo and marker accesses as the driver's register
// calls (the windows are watched, so each costs the platform's lookup), the interrupt word
// read and acknowledged, and one tick of the empty core.
//
// Rounds of both loops run in turn; each figure is the best round's us per cycle. Printed:
// both figures, the allocations per measured cycle (target 0; the driver host's dispatch of
// the deferred routine that each tick queues makes one); the last line
// cavrel_cycle: <us> vs <floor us> = ratio <r> (target: at most 1.5).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/bench/bench_board_host.h"
#include "driver/boards/cavrel_device.h"
#include "driver/core_services.h"
#include "driver/driver_state.h"
#include "driver/entry/velomarch_driver.h"
#include "platform/bench/allocation_counter.h"
#include "platform/wdm/board_firmware.h"
#include "platform/wdm/driver_host.h"
#include "platform/wdm/io_memory.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/kernel_clock.h"
#include "platform/win32/win32_api.h"
#include "sim/boards.h"

namespace {

constexpr int kCycles = 20000;
constexpr int kRounds = 15;
constexpr const char* kCavrelId = "PCI\\VEN_5045&DEV_0001";

volatile uint32_t* Reg(uint8_t* window, uint32_t offset) {
  return reinterpret_cast<volatile uint32_t*>(window + offset);
}

void Move8(uint8_t* destination, const uint8_t* source, uint32_t bytes) {
  uint32_t n = 0;
  for (; n + 8 <= bytes; n += 8) {
    uint64_t word;
    std::memcpy(&word, source + n, 8);
    std::memcpy(destination + n, &word, 8);
  }
  for (; n < bytes; ++n) destination[n] = source[n];
}

struct Unit {
  uint8_t* window;
  uint8_t* input;
  uint8_t* output;
};

// One board cycle as the floor does it.
void FloorCycle(const Unit (&units)[2], uint16_t& heartbeat) {
  for (uint32_t phase = 0; phase < 4; ++phase) {
    wdm::WRITE_REGISTER_ULONG(Reg(units[0].window, kCavrelPhase), phase);
    wdm::WRITE_REGISTER_ULONG(Reg(units[0].window, kCavrelInterruptWord), 1);
    InterruptsOff off;
    if ((wdm::READ_REGISTER_ULONG(Reg(units[0].window, kCavrelInterruptWord)) & 1) == 0) return;
    wdm::WRITE_REGISTER_ULONG(Reg(units[0].window, kCavrelInterruptWord), 0);
    // Unit 1 first: its own words, then unit 0's phase echoed to both boards.
    for (int n = 1; n >= 0; --n) {
      const Unit& u = units[n];
      const uint32_t status = wdm::READ_REGISTER_ULONG(Reg(u.window, kCavrelStatus));
      wdm::READ_REGISTER_ULONG(Reg(u.window, kCavrelPhase));
      wdm::WRITE_REGISTER_ULONG(Reg(u.window, kCavrelMarker), wdm::kCavrelHostPresentMarker);
      wdm::WRITE_REGISTER_ULONG(Reg(u.window, kCavrelStatusEcho), status);
      if (n == 1) {
        const uint32_t shared = wdm::READ_REGISTER_ULONG(Reg(units[0].window, kCavrelPhase));
        wdm::WRITE_REGISTER_ULONG(Reg(u.window, kCavrelPhaseEcho), shared);
        wdm::WRITE_REGISTER_ULONG(Reg(units[0].window, kCavrelPhaseEcho), shared);
      }
    }
    if (phase == 0) {
      heartbeat = static_cast<uint16_t>((heartbeat + 1) % kCavrelHeartbeatCycles);
      if (heartbeat == 0) wdm::WRITE_REGISTER_ULONG(Reg(units[0].window, kCavrelHeartbeat), 1);
      for (const Unit& u : units) Move8(u.input, u.window + kCavrelInputImage, kCavrelImageBytes);
    }
    if (phase == 1) {
      RunCoreTick();
      for (const Unit& u : units) Move8(u.window + kCavrelOutputImage, u.output, kCavrelImageBytes);
    }
  }
}

void ServiceCycle(VemoCavrelDevice* unit0, uint8_t* window) {
  for (uint32_t phase = 0; phase < 4; ++phase) {
    wdm::WRITE_REGISTER_ULONG(Reg(window, kCavrelPhase), phase);
    wdm::WRITE_REGISTER_ULONG(Reg(window, kCavrelInterruptWord), 1);
    VemoCavrelDevice::InterruptEntry(nullptr, static_cast<BoardFrameDevice*>(unit0));
  }
}

}  // namespace

int main() {
  board_bench::BoardHost rig;
  wdm::DriverHost& host = rig.host;
  std::shared_ptr<sim::CavrelUnitBoard> boards[2] = {std::make_shared<sim::CavrelUnitBoard>(),
                                                     std::make_shared<sim::CavrelUnitBoard>()};
  std::vector<wdm::DeviceEntry> devices;
  for (auto& board : boards) devices.push_back(board_bench::Listed(kCavrelId, board));
  if (host.Load(&VelomarchFrameworkEntry, devices).devicesStarted != 2 ||
      DriverStateCell == nullptr || DriverStateCell->CavrelUnits[1] == nullptr) {
    std::fprintf(stderr, "cavrel_cycle: the two units did not start\n");
    return 1;
  }
  VemoCavrelDevice* units[2] = {DriverStateCell->CavrelUnits[0], DriverStateCell->CavrelUnits[1]};
  std::vector<uint8_t> block(kCavrelBlockBytes, 1);
  win32::HANDLE handles[2];
  for (int n = 0; n < 2; ++n) {
    handles[n] = win32::CreateFile("\\\\.\\VemoCavrelDevice" + std::to_string(n));
    uint32_t returned = 0;
    if (!win32::DeviceIoControl(handles[n],
                                static_cast<uint32_t>(CavrelCode::ConfigureAndCalibrate),
                                block.data(), kCavrelBlockBytes, nullptr, 0, &returned)) {
      std::fprintf(stderr, "cavrel_cycle: unit %d refused its block\n", n);
      return 1;
    }
  }
  uint8_t* window0 = boards[0]->Window().Base();
  for (int n = 0; n < 200 && units[1]->UnitRecord().linkState != kCavrelLinkRunning; ++n) {
    boards[1]->Window().Cycle();
    ServiceCycle(units[0], window0);
  }
  if (units[0]->UnitRecord().linkState != kCavrelLinkRunning ||
      units[1]->UnitRecord().linkState != kCavrelLinkRunning) {
    std::fprintf(stderr, "cavrel_cycle: the transfer did not complete\n");
    return 1;
  }
  const Unit bare[2] = {
      {window0, units[0]->Images().input, units[0]->Images().output},
      {boards[1]->Window().Base(), units[1]->Images().input, units[1]->Images().output}};
  uint16_t heartbeat = 0;

  double service = 1e9, floor = 1e9;
  uint64_t allocations = 0;
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t before = bench_support::AllocationCount();
    service =
        std::min(service, board_bench::RoundUs(kCycles, [&] { ServiceCycle(units[0], window0); }));
    allocations += bench_support::AllocationCount() - before;
    floor = std::min(floor, board_bench::RoundUs(kCycles, [&] { FloorCycle(bare, heartbeat); }));
  }
  std::printf("cycles: %d per round, %d rounds; two units, 624-byte images each way\n", kCycles,
              kRounds);
  std::printf("service: %.3f us per board cycle, floor %.3f us\n", service, floor);
  std::printf("allocations per measured cycle: %.4f (target 0)\n",
              static_cast<double>(allocations) / (static_cast<double>(kRounds) * kCycles));
  std::printf("cavrel_cycle: %.3f us vs %.3f us = ratio %.2f\n", service, floor, service / floor);
  for (win32::HANDLE h : handles) win32::CloseHandle(h);
  host.Unload();
  return 0;
}
