// Benchmark board_exchange: the cycle's field-bus exchange with the Hilscher CIF card, in its
// two forms, each against the floor the form sets, done bare on the same card in the same run.
//
// The driver is loaded on the driver host with one device, the CIF card on its simulated
// board (sim::CifCard, answering each exchange by itself), started and published as the
// cycle sources see it. Each cycle moves 2048 output bytes and 2048 input bytes:
//   - direct (the boards' deferred routine on the card): ExchangeFieldBusImages, the core's
//     images to and from the card's areas;
//   - staged (the classes that stage): HandOverStagedInputs, StageFieldBusOutputs and
//     ExchangeStagedImages, the core's images to and from the staging buffers and those to
//     and from the card.
// Floors, bare on the same card: direct one copy per direction, staged two (image and
// staging, staging and card), both with the handshake's flag reads and the toggle's write.
// After a check that every path moves the bytes and is answered, the card answers each
// toggle at once without copying, so that the rounds time the host's side alone.
//
// Rounds of each of the four loops run in turn, so that the machine's load falls on all of
// them alike; each figure is the best round's us per cycle. Printed: both forms with their
// floors, the allocations per measured cycle (target 0); the last line
// board_exchange: <direct us> vs <floor us> = ratio <r>; staged <us> vs <floor us> = ratio <r>
// (target: each ratio at most 1.5).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/bench/bench_board_host.h"
#include "driver/board_frame.h"
#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "driver/entry/velomarch_driver.h"
#include "driver/field_bus_card.h"
#include "platform/bench/allocation_counter.h"
#include "platform/wdm/driver_host.h"
#include "platform/wdm/io_memory.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/kernel_clock.h"
#include "sim/boards.h"
#include "sim/cif_card.h"

namespace {

constexpr uint16_t kBytes = 2048;
constexpr int kCycles = 50000;
constexpr int kRounds = 15;
constexpr const char* kCardId = "PCI\\VEN_10B5&DEV_9050&SUBSYS_108010B5";

// The card as the cycle finds it published.
struct CardView {
  uint8_t* outputs;
  uint8_t* inputs;
  uint8_t* control;
};

// The handshake as the exchange does it: both flag bytes read, the exchange due, the host's
// bit toggled (which the card answers).
inline bool HandshakeDue(const CardView& card, uint8_t* hostFlags) {
  const uint8_t cardFlags = wdm::READ_REGISTER_UCHAR(card.control + PublishedCard::kCardFlags);
  *hostFlags = wdm::READ_REGISTER_UCHAR(card.control + PublishedCard::kHostFlags);
  return (cardFlags & PublishedCard::kReady) != 0 &&
         ((cardFlags ^ *hostFlags) & PublishedCard::kHandshake) != 0;
}

inline void Toggle(const CardView& card, uint8_t hostFlags) {
  wdm::WRITE_REGISTER_UCHAR(card.control + PublishedCard::kHostFlags,
                            static_cast<uint8_t>(hostFlags ^ PublishedCard::kHandshake));
}

void DirectFloor(const CardView& card) {
  uint8_t host = 0;
  if (!HandshakeDue(card, &host)) return;
  std::memcpy(card.outputs, FieldBusOutputImage, kBytes);
  std::memcpy(FieldBusInputImage, card.inputs, kBytes);
  Toggle(card, host);
}

void StagedFloor(const CardView& card) {
  std::memcpy(FieldBusInputImage, FieldBusInputStaging, kBytes);
  std::memcpy(FieldBusOutputStaging, FieldBusOutputImage, kBytes);
  uint8_t host = 0;
  if (!HandshakeDue(card, &host)) return;
  std::memcpy(card.outputs, FieldBusOutputStaging, kBytes);
  std::memcpy(FieldBusInputStaging, card.inputs, kBytes);
  Toggle(card, host);
}

void Direct(DriverState& state) { ExchangeFieldBusImages(state, kBytes, kBytes); }

void Staged(DriverState& state) {
  StagedInputFresh.store(1);  // as after every exchange with the card: the hand-over copies
  HandOverStagedInputs(kBytes);
  StageFieldBusOutputs(kBytes);
  ExchangeStagedImages(state, kBytes, kBytes);
}

}  // namespace

int main() {
  board_bench::BoardHost rig;
  wdm::DriverHost& host = rig.host;
  auto board = std::make_shared<sim::CifCard>();
  const wdm::DeviceEntry card = board_bench::Listed(kCardId, board);
  const wdm::LoadReport report = host.Load(&VelomarchFrameworkEntry, {card});
  if (report.devicesStarted != 1 || DriverStateCell == nullptr ||
      DriverStateCell->FieldBusCard == nullptr) {
    std::fprintf(stderr, "board_exchange: the CIF card did not start\n");
    return 1;
  }
  DriverState& state = *DriverStateCell;
  PublishedCard& published = *state.FieldBusCard;
  if (published.IoAreaBytes() < kBytes) {
    std::fprintf(stderr, "board_exchange: the card's areas hold fewer than %u bytes\n", kBytes);
    return 1;
  }
  const CardView view{published.OutputArea(), published.InputArea(), published.ControlPage()};
  for (int n = 0; n < kBytes; ++n) FieldBusOutputImage[n] = static_cast<uint8_t>(n);
  board->SetInputs(std::vector<uint8_t>(kBytes, 0x5A));

  // Warm every path once, then the rounds in turn.
  const uint32_t exchangesBefore = board->Exchanges();
  Direct(state);
  Staged(state);
  DirectFloor(view);
  StagedFloor(view);
  if (board->Exchanges() - exchangesBefore != 4 || FieldBusInputImage[kBytes - 1] != 0x5A) {
    std::fprintf(stderr, "board_exchange: the card does not answer every exchange\n");
    return 1;
  }
  // From here the card answers each toggle at once and copies nothing: the rounds time the
  // host's side of the exchange.
  board->SetKeepsOutputs(false);
  board->SetInputs({});
  double direct = 1e9, directFloor = 1e9, staged = 1e9, stagedFloor = 1e9;
  uint64_t allocations = 0;
  for (int round = 0; round < kRounds; ++round) {
    uint64_t before = bench_support::AllocationCount();
    direct = std::min(direct, board_bench::RoundUs(kCycles, [&] { Direct(state); }));
    allocations += bench_support::AllocationCount() - before;
    directFloor = std::min(directFloor, board_bench::RoundUs(kCycles, [&] { DirectFloor(view); }));
    before = bench_support::AllocationCount();
    staged = std::min(staged, board_bench::RoundUs(kCycles, [&] { Staged(state); }));
    allocations += bench_support::AllocationCount() - before;
    stagedFloor = std::min(stagedFloor, board_bench::RoundUs(kCycles, [&] { StagedFloor(view); }));
  }
  const double measuredCycles = 2.0 * kRounds * kCycles;
  const uint64_t exchanges = board->Exchanges() - exchangesBefore;
  std::printf("cycles: %d per round, %d rounds of each form; the card took %llu exchanges\n",
              kCycles, kRounds, static_cast<unsigned long long>(exchanges));
  std::printf("direct: %.3f us per cycle, floor (one copy each way and the handshake) %.3f us\n",
              direct, directFloor);
  std::printf("staged: %.3f us per cycle, floor (two copies each way and the handshake) %.3f us\n",
              staged, stagedFloor);
  std::printf("allocations per measured cycle: %.4f (target 0)\n",
              static_cast<double>(allocations) / measuredCycles);
  std::printf(
      "board_exchange: %.3f us vs %.3f us = ratio %.2f; staged %.3f us vs %.3f us = ratio %.2f\n",
      direct, directFloor, direct / directFloor, staged, stagedFloor, staged / stagedFloor);
  host.Unload();
  return 0;
}
