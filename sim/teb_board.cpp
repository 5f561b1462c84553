/*
 * Simulates a TEB interface board in memory windows so that a driver can be run against it without
 * hardware. Host writes arrive through two callbacks: bridge writes set the interrupt enables or
 * clock in the bitstream, and window writes ring doorbells. Cycle() then does the board's work:
 * Serve() takes the rung commands, RefreshAxes() steps the drives and rewrites the status words,
 * and the interrupt line is raised last. Host callbacks, the timer and the test's calls share the
 * state under mutex_, which is released before the line is raised or the timer started.
 */
#include "sim/teb_board.h"

#include "platform/wdm/kernel.h"

namespace sim {

namespace {

// These three tables share one index: 0 is class 32, 1 is class 18 and 2 is class 24. A reordering
// must change them together, along with the tests on cls in Execute().
constexpr uint32_t kDoorbells[] = {0x0400, 0x0408, 0x0438};
constexpr uint32_t kSlots[] = {0x2000, 0x2100, 0x2700};
constexpr uint32_t kClassNumbers[] = {32, 18, 24};
constexpr uint32_t kBoardStatus = 0x0C00;
constexpr uint32_t kBusy32 = 0x1000;
constexpr uint32_t kBusy24 = 0x1004;
constexpr uint32_t kPresentMask = 0x100C;
constexpr uint32_t kAxisCommand = 0x220C;
constexpr uint32_t kAnswers = 0x3080;
constexpr uint32_t kFeedback = 0x3100;
constexpr uint32_t kAxisStatus = 0x3180;
constexpr uint32_t kLocalEnable = 1u << 0;
constexpr uint32_t kPciEnable = 1u << 6;

constexpr uint32_t kReady = 1u << 16;
constexpr uint32_t kActive = 1u << 19;
constexpr uint32_t kCapture = 1u << 30;

}  // namespace

TebBoard::TebBoard(int drives, uint32_t periodUs)
    : bridge_(0, kBridgeBytes, &log_),
      window1_(2, kWindow1Bytes, &log_),
      window2_(3, kWindow2Bytes, &log_),
      periodUs_(periodUs),
      timer_([this] { Cycle(); }, [this] { return PeriodOfMicroseconds(periodUs_); }) {
  // A count above kAxes simply marks all the axes present.
  for (int k = 0; k < kAxes; ++k) drives_[k].present = k < drives;
  bridge_.OnWrite([this](uint32_t offset, unsigned width, uint32_t value) {
    OnBridgeWrite(offset, width, value);
  });
  window2_.OnWrite([this](uint32_t offset, unsigned width, uint32_t value) {
    OnWindowWrite(offset, width, value);
  });
  // RefreshAxes() expects mutex_ held. Running it here fills in the present mask and status words
  // before the first cycle, so the host finds its drives at once.
  std::lock_guard<std::mutex> lock(mutex_);
  RefreshAxes();
}

TebBoard::~TebBoard() { Detach(); }

void TebBoard::Detach() {
  // The timer stops first, because its callback is Cycle(), which would raise the line being
  // detached.
  timer_.Stop();
  InterruptingBoard::Detach();
}

std::vector<wdm::SimBoard::MemoryWindow> TebBoard::MemoryWindows() {
  return {bridge_.Describe(), window1_.Describe(), window2_.Describe()};
}

void TebBoard::OnBridgeWrite(uint32_t offset, unsigned, uint32_t value) {
  bool arm = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (offset == kGpio) {
      OnGpioWrite(value);
      return;
    }
    if (offset != kIntCsr) return;
    // Bit 2 belongs to the board, so it is masked out of what the host wrote: a write of 0x45 is
    // stored as 0x41.
    intCsr_ = value & ~kLocalActive;  // a driver write ends the interrupt
    pending_ = false;
    bridge_.SetWord32(kIntCsr, intCsr_);
    arm = periodUs_ > 0 && (intCsr_ & (kLocalEnable | kPciEnable)) == (kLocalEnable | kPciEnable);
  }
  // Started after the lock is gone, since the timer's callback takes mutex_ itself.
  if (arm) timer_.Start();
}

void TebBoard::OnGpioWrite(uint32_t value) {
  const uint32_t host = value & ~(kGpioReady | kGpioDone);
  // Loads start on the rise of the program bit, found by comparing with the previous write in
  // gpio_. Holding the bit high does not start another, and dropping it ends the load but keeps
  // the bytes received.
  if ((host & kGpioProgram) != 0 && (gpio_ & kGpioProgram) == 0) {
    loading_ = true;  // a new load: the FPGA is cleared
    ++loads_;
    edges_ = 0;
    bitstream_.clear();
  } else if ((host & kGpioProgram) == 0) {
    loading_ = false;
  }
  if (loading_ && (host & kGpioClock) != 0 && (gpio_ & kGpioClock) == 0) {
    // A new byte is opened at every eighth rise: rise 9 comes with edges_ at 8, appends a byte and
    // fills its bit 0. The data bit is taken from the same write that raises the clock.
    if (edges_ % 8 == 0) bitstream_.push_back(0);
    if ((host & kGpioData) != 0) bitstream_.back() |= static_cast<uint8_t>(1u << (edges_ % 8));
    ++edges_;
  }
  gpio_ = host;
  uint32_t cell = host;
  if (loading_ && !neverReady_) cell |= kGpioReady;
  // The division counts whole bytes only: with doneBytes_ at 1, done appears with the eighth rise,
  // not before.
  if (loading_ && !neverDone_ && edges_ / 8 >= doneBytes_) cell |= kGpioDone;
  bridge_.SetWord32(kGpio, cell);
}

void TebBoard::OnWindowWrite(uint32_t offset, unsigned, uint32_t value) {
  for (int cls = 0; cls < 3; ++cls) {
    if (offset != kDoorbells[cls]) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    Doorbell& bell = doorbells_[cls];
    for (uint32_t c = 0; c < 4; ++c) {
      const uint32_t bit = 1u << c;
      // Ringing a bit that is still set is ignored, so a second ring neither queues another
      // command nor restarts the countdown.
      if ((value & bit) == 0 || (bell.rung & bit) != 0) continue;
      bell.rung |= bit;
      bell.clearIn[c] = answerDelay_;
    }
    // Puts back the sum of the rung bits over the raw value written: with channel 0 pending, a
    // write of 0x2 reads back as 0x3.
    window2_.SetWord32(kDoorbells[cls], bell.rung);  // write-one-to-set
  }
}

bool TebBoard::Cycle() {
  bool raise = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Commands are served before the refresh, so their effects show in the status words of the
    // same cycle.
    Serve();
    RefreshAxes();
    if ((intCsr_ & (kLocalEnable | kPciEnable)) == (kLocalEnable | kPciEnable)) {
      pending_ = true;
      bridge_.SetWord32(kIntCsr, intCsr_ | kLocalActive);
      raise = true;
    }
  }
  // Raised without the lock: an interrupt routine that writes INTCSR comes back through
  // OnBridgeWrite(), which takes mutex_.
  return raise && RaiseLine();
}

// Here cls is a row of busy_, 0 for class 32 and 1 for class 24, not the index of the doorbell
// tables.
uint32_t TebBoard::BusyMask(int cls) const {
  uint32_t mask = 0;
  for (int k = 0; k < kAxes; ++k) {
    if (busy_[cls][k] > 0) mask |= 1u << k;
  }
  return mask;
}

void TebBoard::Serve() {
  // Busy counts drop before new commands are taken, so a fresh command keeps its full count: with
  // busyCycles_ at 2 the axis shows busy in this cycle and the next, then clears.
  for (auto& axes : busy_) {
    for (int& left : axes) {
      if (left > 0) --left;
    }
  }
  for (int cls = 0; cls < 3; ++cls) {
    Doorbell& bell = doorbells_[cls];
    for (uint32_t c = 0; c < 4; ++c) {
      if ((bell.rung & (1u << c)) == 0) continue;
      // A delay of 3 is counted to 2 and 1, and the command is taken in the third cycle. Delays of
      // 0 and 1 both mean the next cycle.
      if (bell.clearIn[c] > 1) {
        --bell.clearIn[c];
        continue;
      }
      Execute(cls, c);
      bell.rung &= ~(1u << c);
      bell.clearIn[c] = -1;
    }
    window2_.SetWord32(kDoorbells[cls], bell.rung);
  }
}

void TebBoard::Execute(int cls, uint32_t channel) {
  const uint32_t slot = kSlots[cls] + 16 * channel;
  TakenCommand command{
      kClassNumbers[cls],
      channel,
      window2_.Word32(slot),
      {window2_.Word32(slot + 4), window2_.Word32(slot + 8), window2_.Word32(slot + 12)}};
  taken_.push_back(command);
  // Class 18 only echoes its second and third words into the channel's answer pair; it touches no
  // axis and no busy count.
  if (cls == 1) {
    window2_.SetWord32(kAnswers + 8 * channel, command.words[1]);
    window2_.SetWord32(kAnswers + 8 * channel + 4, command.words[2]);
    return;
  }
  const uint32_t opcode = (command.words[0] >> 16) & 0xFF;
  for (int k = 0; k < kAxes; ++k) {
    if ((command.tag & (1u << k)) == 0) continue;
    // The tag is a mask of axes. Busy is set before the presence check, so an absent axis shows
    // busy too.
    busy_[cls == 0 ? 0 : 1][k] = busyCycles_;
    Drive& drive = drives_[k];
    if (!drive.present) continue;
    const bool on = command.words[1] != 0;
    if (opcode == 116) {
      // The base is taken only when the servo goes from off to on; a repeated servo-on leaves the
      // reference where it was.
      if (on && drive.ready && !drive.servo) drive.base = drive.model.EncoderCount();
      drive.servo = on && drive.ready;
    }
    if (opcode == 124) {
      drive.powered = on;
      drive.readyIn = on ? readyDelay_ : -1;
      if (!on) drive.ready = drive.servo = false;
    }
  }
}

void TebBoard::RefreshAxes() {
  uint32_t present = 0;
  for (int k = 0; k < kAxes; ++k) {
    Drive& drive = drives_[k];
    // The test comes before the decrement: a delay of 2 set in this cycle's Serve() goes to 1 now,
    // to 0 in the next cycle, and the drive turns ready in the one after.
    if (drive.readyIn == 0) drive.ready = drive.powered;
    if (drive.readyIn >= 0) --drive.readyIn;
    drive.command = static_cast<int32_t>(window2_.Word32(kAxisCommand + 16 * k));
    if (drive.present && drive.servo) {
      // The command is relative to the base: base 1000 with command -200 puts the drive at count
      // 800. Dividing by the resolution turns counts into the model's travel.
      drive.model.SetTravel(static_cast<double>(drive.base + drive.command) /
                            drive.model.Parameters().resolution);
    } else {
      drive.model.StepWith(0);
    }
    uint32_t status = 0;
    if (drive.present) {
      present |= 1u << k;
      status = drive.extraBits;
      if (drive.active) status |= kActive;
      if (drive.ready) status |= kReady;
      if (drive.capture) status |= kCapture;
    }
    window2_.SetWord32(kAxisStatus + 4 * k, status);
    window2_.SetWord32(kFeedback + 8 * k, drive.offset);
    window2_.SetWord32(kFeedback + 8 * k + 4, static_cast<uint32_t>(drive.model.EncoderCount()));
  }
  window2_.SetWord32(kPresentMask, present);
  window2_.SetWord32(kBoardStatus, fault_);
  window2_.SetWord32(kBusy32, BusyMask(0));
  window2_.SetWord32(kBusy24, BusyMask(1));
}

void TebBoard::SetBoardFault(uint16_t fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = fault;
  window2_.SetWord32(kBoardStatus, fault_);
}

void TebBoard::SetPresent(int axis, bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  drives_.at(axis).present = present;
  // Shows the new presence without waiting for a cycle; the refresh also steps the models and the
  // ready countdowns.
  RefreshAxes();
}

void TebBoard::SetActive(int axis, bool active) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reaches the status word at the next refresh, unlike the board fault, which is written through.
  drives_.at(axis).active = active;
}

void TebBoard::SetFeedbackOffset(int axis, uint32_t word0) {
  std::lock_guard<std::mutex> lock(mutex_);
  drives_.at(axis).offset = word0;
}

void TebBoard::SetCapture(int axis, bool waiting) {
  std::lock_guard<std::mutex> lock(mutex_);
  drives_.at(axis).capture = waiting;
}

void TebBoard::SetStatusBits(int axis, uint32_t mask, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t& bits = drives_.at(axis).extraBits;
  // These bits are merged with the active, ready and capture flags, so clearing one of those here
  // does not hide a flag the drive itself has set.
  bits = on ? bits | mask : bits & ~mask;
}

bool TebBoard::ServoOn(int axis) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return drives_.at(axis).servo;
}

bool TebBoard::PowerOn(int axis) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return drives_.at(axis).powered;
}

int32_t TebBoard::Command(int axis) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return drives_.at(axis).command;
}

uint32_t TebBoard::IntCsr() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return intCsr_ | (pending_ ? kLocalActive : 0);
}

void TebBoard::SetDoneBytes(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The done bit is worked out only on a GPIO write, so a new threshold shows at the host's next
  // one.
  doneBytes_ = bytes;
}

void TebBoard::SetNeverReady(bool never) {
  std::lock_guard<std::mutex> lock(mutex_);
  neverReady_ = never;
}

void TebBoard::SetNeverDone(bool never) {
  std::lock_guard<std::mutex> lock(mutex_);
  neverDone_ = never;
}

std::vector<uint8_t> TebBoard::Bitstream() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Leaves out a byte still being filled: after 13 rises two bytes are stored and one is returned.
  return {bitstream_.begin(), bitstream_.begin() + static_cast<std::ptrdiff_t>(edges_ / 8)};
}

size_t TebBoard::ClockEdges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return edges_;
}

int TebBoard::Loads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loads_;
}

std::vector<TebBoard::TakenCommand> TebBoard::Taken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return taken_;
}

void TebBoard::ClearTaken() {
  std::lock_guard<std::mutex> lock(mutex_);
  taken_.clear();
}

}  // namespace sim
