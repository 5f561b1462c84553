/*
 * Implements the port, unit and base boards and registers the factories that turn device-list
 * settings into board models. A factory reads its settings when a board is created, and a value
 * out of range is mostly reported and replaced, so that a board still results. The interrupting
 * boards here update their registers first and raise the line afterwards, so that the driver's
 * interrupt routine finds the cause in place. The base board keeps its pending tick under a mutex
 * until the driver acknowledges it.
 */
#include "sim/boards.h"

#include <optional>
#include <string>

#include "sim/axis_images.h"
#include "sim/board_windows.h"
#include "sim/can_bus.h"
#include "sim/cif_card.h"
#include "sim/hardware_timer.h"
#include "sim/quenby_board.h"
#include "sim/rtl8139_chip.h"
#include "sim/sercos3_board.h"
#include "sim/tarvik_board.h"
#include "sim/teb_board.h"
#include "sim/zelmir_board.h"

namespace sim {

std::vector<uint8_t> PortBoardCard::ConfigSpace() const {
  return pci_ ? PciConfigSpace(0x6666, 0x0001) : std::vector<uint8_t>{};
}

uint8_t PortBoardCard::ReadPort8(uint32_t offset) {
  return board_.Read(static_cast<uint16_t>(offset));
}

void PortBoardCard::WritePort8(uint32_t offset, uint8_t value) {
  board_.Write(static_cast<uint16_t>(offset), value);
}

// The cycle is only prepared here; it starts in Attach, once there is a line to raise. A period of
// 0 also tells the window not to follow the drives.
CavrelUnitBoard::CavrelUnitBoard(uint32_t periodUs)
    : cycle_([this] { Cycle(); }, [periodUs] { return PeriodOfMicroseconds(periodUs); }) {
  window_.FollowDrives(periodUs > 0);
}

// Stops the cycle while the window it works on still exists; its callback uses this object.
CavrelUnitBoard::~CavrelUnitBoard() { Detach(); }

void CavrelUnitBoard::Attach(const wdm::InterruptLine* line) {
  // The line is stored before the cycle starts, so the first cycle can already raise it.
  InterruptingBoard::Attach(line);
  cycle_.Start();
}

void CavrelUnitBoard::Detach() {
  // The reverse order of Attach: the cycle is stopped before the line is taken away.
  cycle_.Stop();
  InterruptingBoard::Detach();
}

std::vector<wdm::SimBoard::MemoryWindow> CavrelUnitBoard::MemoryWindows() {
  return {{0, window_.Base(), static_cast<uint32_t>(window_.Size())}};
}

bool CavrelUnitBoard::Interrupt() {
  window_.RaiseInterrupt();
  return RaiseLine();
}

// Reads back the last control byte with bit 0 set as well while stick_ holds: 0x10 reads as 0x11.
// Other ports read 0.
uint8_t VisaCavrelBoard::ReadPort8(uint32_t offset) {
  if (offset != kControlPort) return 0;
  return static_cast<uint8_t>(control_.load() | (stick_.load() ? 1 : 0));
}

void VisaCavrelBoard::WritePort8(uint32_t offset, uint8_t value) {
  if (offset == kControlPort) control_.store(value);
}

bool CavrelUnitBoard::Cycle() {
  window_.Cycle();
  return Interrupt();
}

// Both windows write to the same log, which keeps the driver's writes to bridge and board in one
// sequence. Only the board window has a callback, as the acknowledge register lies there.
BaseBoard::BaseBoard(uint16_t boardNumber)
    : boardNumber_(boardNumber), bridge_(0, kBridgeBytes, &log_), window_(2, kBoardBytes, &log_) {
  window_.OnWrite([this](uint32_t offset, unsigned width, uint32_t value) {
    OnBoardWrite(offset, width, value);
  });
}

std::vector<wdm::SimBoard::MemoryWindow> BaseBoard::MemoryWindows() {
  return {bridge_.Describe(), window_.Describe()};
}

bool BaseBoard::Tick() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    // Pending is one bit, not a count: a second tick before the acknowledgement changes nothing
    // here, and one acknowledgement clears both.
    tickStatus_ |= 0x01;
    window_.SetByte(kAcknowledge, tickStatus_);
    window_.SetByte(kStatusA, static_cast<uint8_t>(window_.Byte(kStatusA) | 0x80));
    window_.SetByte(kStatusB, static_cast<uint8_t>(window_.Byte(kStatusB) | 0x01));
  }
  return RaiseLine();  // without the board's lock: the interrupt routine comes back to it
}

// Raises the line with both status registers cleared, as when another device on a shared line
// interrupts. The tick status and the acknowledge register stay as they are.
bool BaseBoard::ForeignInterrupt() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    window_.SetByte(kStatusA, 0);
    window_.SetByte(kStatusB, 0);
  }
  return RaiseLine();
}

// Only a one-byte write to the acknowledge register counts; other writes return before the lock is
// taken.
void BaseBoard::OnBoardWrite(uint32_t offset, unsigned width, uint32_t value) {
  if (offset != kAcknowledge || width != 1) return;
  std::lock_guard<std::mutex> lk(mutex_);
  ++acknowledgements_;
  // Written ones clear: with status 0x01, writing 0x01 leaves 0, while writing 0x00 leaves the
  // tick pending and the status registers set.
  tickStatus_ = static_cast<uint8_t>(tickStatus_ & ~value);
  // Makes the register show the status that remains instead of the value the driver wrote.
  window_.SetByte(kAcknowledge, tickStatus_);
  if ((tickStatus_ & 0x01) == 0) {  // the tick is taken: the board stops interrupting
    window_.SetByte(kStatusA, static_cast<uint8_t>(window_.Byte(kStatusA) & ~0x80));
    window_.SetByte(kStatusB, static_cast<uint8_t>(window_.Byte(kStatusB) & ~0x01));
  }
}

uint64_t BaseBoard::Acknowledgements() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return acknowledgements_;
}

void RegisterBoardModels(wdm::BoardModels& models) {
  RegisterCanBusModel(models);
  models.Register("PortBoard8255",
                  [](const wdm::BoardSettings&) { return std::make_unique<PortBoardCard>(false); });
  models.Register("PortBoardPci",
                  [](const wdm::BoardSettings&) { return std::make_unique<PortBoardCard>(true); });
  // period_us=<n>: one phase of the unit per n us of the kernel clock (four make its cycle).
  models.Register("CavrelUnit", [](const wdm::BoardSettings& settings) {
    const uint64_t us = settings.Get("period_us", 0);
    // The setting is compared in 64 bits and narrowed only when in range; 4294967297 would
    // otherwise turn into a period of 1. The value 0 leaves the unit without a period of its own.
    if (us > 1'000'000) settings.Problem("period_us=" + std::to_string(us) + ": 0 taken");
    return std::make_unique<CavrelUnitBoard>(us <= 1'000'000 ? static_cast<uint32_t>(us) : 0u);
  });
  models.Register("VisaCavrel",
                  [](const wdm::BoardSettings&) { return std::make_unique<VisaCavrelBoard>(); });
  models.Register("BaseBoard", [](const wdm::BoardSettings& settings) {
    return std::make_unique<BaseBoard>(static_cast<uint16_t>(settings.Get("board", 0x41)));
  });
  models.Register("BoardWindow", [](const wdm::BoardSettings& settings) {
    return std::make_unique<WindowBoard>(static_cast<uint16_t>(settings.Get("board", 0x42)));
  });
  models.Register("AnalogBoard", [](const wdm::BoardSettings& settings) {
    return std::make_unique<AnalogBoard>(static_cast<uint32_t>(settings.Get("ready", 1)));
  });
  models.Register("CifCard", [](const wdm::BoardSettings& settings) {
    return std::make_unique<CifCard>(settings.Get("running", 1) != 0);
  });
  models.Register("HardwareTimer", [](const wdm::BoardSettings& settings) {
    const std::optional<uint64_t> given = settings.Find("period_us");
    const uint64_t us = given.value_or(0);
    // Microseconds to nanoseconds: 1000 gives 1000000. Zero, a missing key and a value above the
    // limit all give 0, so the check below looks at given to report only a period that was written
    // down.
    const int64_t periodNs = us > 0 && us <= 1'000'000 ? static_cast<int64_t>(us) * 1000 : 0;
    // Without the key only a test fires the timer; a period given must be one.
    if (given && periodNs == 0) {
      settings.Problem("period_us=" + std::to_string(us) +
                       " is not a period of 1 to 1000000 us: the timer never ticks by itself");
    }
    return std::make_unique<HardwareTimer>(periodNs);
  });
  // One class serves both names. The flag is captured by value because the factory runs later,
  // when the loop variable is gone.
  for (const bool digitalIO : {false, true}) {
    models.Register(digitalIO ? "DigitalIOBoard" : "QuenbyBoard",
                    [digitalIO](const wdm::BoardSettings& settings) {
                      return std::make_unique<QuenbyBoard>(digitalIO,
                                                           settings.Get("window_b", 1) != 0,
                                                           settings.Get("periodic", 1) != 0);
                    });
  }
  models.Register("TarvikBoard", [](const wdm::BoardSettings& settings) {
    const uint64_t permille = settings.Get("gain_permille", 1000);
    if (permille == 0) settings.Problem("gain_permille=0 gives the drives no speed: 1000 taken");
    // Floating-point division keeps fractions: 1500 gives a factor of 1.5.
    return std::make_unique<TarvikBoard>(settings.Get("periodic", 1) != 0,
                                         (permille != 0 ? permille : 1000) / 1000.0);
  });
  models.Register("ZelmirBoard", [](const wdm::BoardSettings& settings) {
    const uint64_t us = settings.Get("period_us", ZelmirBoard::kDefaultPeriodUs);
    if (us == 0 || us > 1'000'000) {
      settings.Problem("period_us=" + std::to_string(us) + " is not a period of 1 to 1000000 us");
    }
    // The range test is repeated here because reporting a problem does not stop the factory; a bad
    // period falls back to the default.
    return std::make_unique<ZelmirBoard>(
        settings.Get("periodic", 1) != 0,
        us == 0 || us > 1'000'000 ? ZelmirBoard::kDefaultPeriodUs : static_cast<uint32_t>(us));
  });
  models.Register("TebBoard", [](const wdm::BoardSettings& settings) {
    // drives=0 is accepted without a report, and so is a period of 0; only values above the limits
    // are replaced, so drives=12 becomes 8.
    const uint64_t drives = settings.Get("drives", 1);
    if (drives > TebBoard::kAxes)
      settings.Problem("drives=" + std::to_string(drives) + ": 8 taken");
    const uint64_t us = settings.Get("period_us", 0);
    if (us > 1'000'000) settings.Problem("period_us=" + std::to_string(us) + ": 1000 taken");
    return std::make_unique<TebBoard>(static_cast<int>(drives > TebBoard::kAxes ? 8 : drives),
                                      us > 1'000'000 ? 1000 : static_cast<uint32_t>(us));
  });
  models.Register("RTL8139Card", [](const wdm::BoardSettings& settings) {
    auto chip = std::make_unique<Rtl8139Chip>();
    // wire=1: the private segment's master side, ecm0 (sim/ethercat/veth_segment.h).
    if (settings.Get("wire", 0) != 0) {
      // The result is the reason for a failure, empty on success. A failed wire does not fail the
      // card: it is returned and works without one.
      const std::string why = chip->OpenPacketWire("ecm0");
      if (!why.empty()) settings.Problem("wire=1: " + why + "; the card has no wire");
    }
    return chip;
  });
  RegisterMechatrolinkModels(models);
  RegisterBroddaBoardModel(models);
  RegisterSercosBoardModel(models);
  models.Register("SercosIIIBoard", [](const wdm::BoardSettings& settings) {
    auto board = std::make_unique<SercosIIIBoard>(
        CyclePeriodSetting(settings, SercosIIIBoard::kDefaultPeriodUs));
    board->SetPhaseLimit(static_cast<uint32_t>(settings.Get("phase_limit", 4)));
    const uint64_t node = settings.Get("other_idn_node", 0);
    // Node 0, which a missing key also gives, and numbers from kNodes up leave the board's answers
    // as built, without a report.
    if (node > 0 && node < SercosIIIBoard::kNodes) board->SetAnswerIdn(static_cast<int>(node), 0);
    return board;
  });
  RegisterAxisImageModels(models);
}

}  // namespace sim
