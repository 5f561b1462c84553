/*
 * Plays a drive ring's master board behind two watched windows: bridge_ holds the interrupt
 * control register, window_ the drives' blocks and the command word. Enabling interrupts through
 * OnBridgeWrite starts cycle_, which runs Cycle; a command word reaches Answer through
 * OnWindowWrite. Answer serves the request blocks at once but only notes them in answered_, and
 * the next Cycle publishes that as the service status and raises the line. Cycle also turns
 * command values into model movement and telegrams. mutex_ guards the parameters, logs and
 * settings; the atomic statusBits_ holds the board's interrupt causes apart from it.
 */
#include "sim/sercos_board.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace sim {

namespace {

constexpr uint32_t kInterruptControl = 0x4C;
constexpr uint32_t kServiceBit = 0x04;
constexpr uint32_t kInterruptEnable = 0x49;
constexpr uint32_t kCycleBit = 0x20;
constexpr uint32_t kStride = 214;
constexpr uint32_t kControlWord = 166;
constexpr uint32_t kStatusWord = 200;
constexpr uint32_t kCommandBlock = 302;
constexpr uint32_t kServiceBlock = 332;
constexpr uint32_t kCycleAcknowledge = 0xFF6;
constexpr uint32_t kServiceStatus = 0xFFC;
constexpr uint32_t kServiceCommand = 0xFFE;
// In the command word, bit a selects drive a and the higher flags say what is wanted, so 0x0403 is
// a service request to drives 0 and 1.
constexpr uint16_t kCommandBlocks = 0x200;
constexpr uint16_t kServiceBlocks = 0x400;
constexpr uint16_t kWriteControl = 63;
constexpr uint16_t kDone = 0x04;
constexpr uint16_t kFailed = 0x80;
// Caps both the command word log and the request log; requests beyond it are still served.
constexpr size_t kMostRequests = 4096;
// The server's view.
constexpr uint32_t kRequestedPhase = 14;
constexpr uint32_t kPhaseStatus = 24;
// The phase is added to this: phase 3 shows as 0xE004. Phase() undoes it.
constexpr uint16_t kPhaseReached = 0xE001;
constexpr uint32_t kCommandValueEntry = 0x082;
constexpr uint32_t kFeedbackEntry = 0x094;
constexpr uint16_t kParametersLoaded = 0x0800;
constexpr uint16_t kChangePhase = 0x2000;
constexpr uint16_t kResetErrors = 0x4000;
constexpr uint16_t kPositionCommandIdn = 47;

// Drive blocks repeat every 214 bytes: the command block of drive 2 is at 302 + 428 = 730.
uint32_t At(int drive, uint32_t offset) { return offset + kStride * static_cast<uint32_t>(drive); }

}  // namespace

void RegisterSercosBoardModel(wdm::BoardModels& models) {
  models.Register("SercosBoard", [](const wdm::BoardSettings& settings) {
    auto board =
        std::make_unique<SercosBoard>(CyclePeriodSetting(settings, SercosBoard::kDefaultPeriodUs));
    board->SetPhaseLimit(static_cast<uint32_t>(settings.Get("phase_limit", 4)));
    return board;
  });
}

SercosBoard::SercosBoard(uint32_t periodUs)
    : bridge_(0, kBridgeBytes, nullptr),
      window_(2, kWindowBytes, nullptr),
      cycle_([this] { Cycle(); }, [periodUs] { return PeriodOfMicroseconds(periodUs); }) {
  bridge_.OnWrite([this](uint32_t offset, unsigned, uint32_t) { OnBridgeWrite(offset); });
  window_.OnWrite(
      [this](uint32_t offset, unsigned width, uint32_t) { OnWindowWrite(offset, width); });
  // Reading the service status acknowledges it: a read that starts at that word drops the service
  // bit.
  window_.OnRead([this](uint32_t offset, unsigned) {
    if (offset == kServiceStatus) SetStatusBits(statusBits_.load() & ~kServiceBit);
  });
  const char* state = std::getenv("VELOMARCH_SERCOS_STATE");
  if (state == nullptr) return;
  // The file name is copied into the thread, since the text getenv returns may not last. The short
  // sleep bounds how long Detach waits in join.
  state_ = std::thread([this, file = std::string(state)] {
    while (!stopState_.load()) {
      WriteState(file);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

void SercosBoard::WriteState(const std::string& file) const {
  const std::string part = file + ".part";
  {
    std::ofstream out(part, std::ios::trunc);
    out << "phase " << Phase() << "\ncontrol" << std::hex;
    for (int a = 0; a < kDrives; ++a) out << ' ' << ControlWord(a);
    out << std::dec << "\nfollowing";
    for (int a = 0; a < kDrives; ++a) {
      // The last telegram value, encoder count less command, printed as signed.
      out << ' ' << static_cast<int32_t>(window_.Word32(At(a, kStatusWord + 12)));
    }
    out << "\nresets " << ErrorResets() << "\ncommand " << std::hex << LastCommandWord() << std::dec
        << '\n';
  }
  // The inner block has closed and flushed the stream by now. On POSIX the rename replaces the old
  // file in one step, so a reader sees a complete state, old or new.
  std::rename(part.c_str(), file.c_str());
}

SercosBoard::~SercosBoard() { Detach(); }

void SercosBoard::Detach() {
  // The cycle is stopped before the base class detaches. The stop flag must be set before join, or
  // the state thread would not end; on a second call joinable() is false.
  cycle_.Stop();
  stopState_.store(true);
  if (state_.joinable()) state_.join();
  InterruptingBoard::Detach();
}

void SercosBoard::SetStatusBits(uint32_t bits) {
  statusBits_.store(bits);
  // Swaps the two cause bits and keeps the host's own: a register of 0x49 with both causes set
  // becomes 0x6D.
  bridge_.SetWord32(kInterruptControl,
                    (bridge_.Word32(kInterruptControl) & ~(kServiceBit | kCycleBit)) | bits);
}

void SercosBoard::OnBridgeWrite(uint32_t offset) {
  if (offset != kInterruptControl) return;
  controlWrites_.fetch_add(1);
  // The host's write has just overwritten the whole register, so the causes are put back from
  // statusBits_.
  SetStatusBits(statusBits_.load());  // the status bits are the board's, not the host's
  // The ring cycles in every phase once the host has enabled the board's interrupts.
  const bool enabled = (bridge_.Word32(kInterruptControl) & kInterruptEnable) == kInterruptEnable;
  // exchange returns the former state, so rewriting the register without changing the enable bits
  // neither restarts nor stops the cycle. All the bits of 0x49 must be set; 0x41 counts as
  // disabled.
  if (enabled == enabled_.exchange(enabled)) return;
  if (enabled) {
    cycle_.Start();
  } else {
    cycle_.Stop();
  }
}

void SercosBoard::OnWindowWrite(uint32_t offset, unsigned width) {
  if (offset == kCycleAcknowledge && window_.Word16(kCycleAcknowledge) == 0xAA55) {
    acknowledges_.fetch_add(1);
    SetStatusBits(statusBits_.load() & ~kCycleBit);
    return;
  }
  // Any write that ends at 0x1000 gives the command, such as a word at 0xFFE. The drives' blocks
  // must be filled in before it, as Answer reads them right away.
  if (offset + width != kServiceCommand + 2) return;
  std::lock_guard<std::mutex> lk(mutex_);
  Answer(window_.Word16(kServiceCommand));
}

// Runs under mutex_, held since OnWindowWrite. A request that is held or above the limit is
// logged, and the phase status keeps its old value.
void SercosBoard::ChangePhase() {
  const uint32_t phase = window_.Word16(kRequestedPhase);
  phases_.push_back(phase);
  if (phasesHeld_ || phase > phaseLimit_) return;
  window_.SetWord16(kPhaseStatus, static_cast<uint16_t>(kPhaseReached + phase));
  if (phase != 3) return;
  // Into phase 3 the drives take their telegram configuration.
  for (int a = 0; a < kDrives; ++a) {
    const uint16_t idn = window_.Word16(At(a, kCommandValueEntry + 2));
    // An IDN of 0 leaves the mode as it was, including one set by SetPositionMode.
    if (idn != 0) positionMode_[a] = idn == kPositionCommandIdn;
  }
}

// The flags are independent, so one word can change the phase and carry service requests. A word
// without a block flag ends early and leads to no service interrupt.
void SercosBoard::Answer(uint16_t command) {
  if (commandWords_.size() < kMostRequests) commandWords_.push_back(command);
  lastCommand_ = command;
  if ((command & kParametersLoaded) != 0) ++parameterLoads_;
  if ((command & kChangePhase) != 0) ChangePhase();
  if ((command & kResetErrors) != 0) ++errorResets_;
  const bool commands = (command & kCommandBlocks) != 0;
  if (!commands && (command & kServiceBlocks) == 0) return;
  // Silence affects service requests, not commands: a silent drive's block stays untouched and its
  // bit is missing from the service status.
  if (!commands) command = static_cast<uint16_t>(command & ~silent_);
  for (int a = 0; a < kDrives; ++a) {
    if ((command & (1u << a)) == 0) continue;
    ServiceRequest logged{};
    logged.drive = a;
    if (commands) {
      const uint32_t block = At(a, kCommandBlock);
      logged.idn = window_.Word16(block);
      logged.value = window_.Word16(block + 2);
      logged.command = true;
      // 7 means still running; FinishCommands later turns it into 3.
      window_.SetWord16(block + 4, commandsRun_ ? 3 : 7);
    } else {
      const uint32_t block = At(a, kServiceBlock);
      logged.idn = window_.Word16(block + 4);
      // This word is both the request's control and, further down, its result, so it has to be
      // read before the result replaces it.
      logged.write = window_.Word16(block + 2) == kWriteControl;
      // For a read this logs what the host left in the value field, not the answer.
      logged.value = window_.Word32(block + 6);
      // A failing IDN stores nothing and leaves the value field alone; the result word becomes
      // 0x80 instead of 0x04.
      const bool fail = failing_[a].count(logged.idn) != 0;
      if (!fail && logged.write) parameters_[a][logged.idn] = logged.value;
      if (!fail && !logged.write) {
        const auto found = parameters_[a].find(logged.idn);
        window_.SetWord32(block + 6, found != parameters_[a].end() ? found->second : 0);
      }
      window_.SetWord16(block + 2, fail ? kFailed : kDone);
    }
    if (requests_.size() < kMostRequests) requests_.push_back(logged);
  }
  // Added to what is waiting, so two words within one cycle merge: 0x0401 and 0x0402 are reported
  // as 0x0403.
  answered_ |= command;
}

bool SercosBoard::Cycle() {
  uint32_t bits = kCycleBit;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    for (int a = 0; a < kDrives; ++a) {
      const int32_t command = CommandValue(a);
      const bool enabled = ControlWord(a) == 0xE001;
      // Without the enabling control word a position drive stays where it is, while a velocity
      // drive is stepped with 0. Velocities saturate at 16 bits; positions are passed in full.
      if (positionMode_[a]) {
        if (enabled) models_[a].SetTravel(command);
      } else {
        models_[a].StepWith(enabled ? std::clamp<int32_t>(command, -32768, 32767) : 0);
      }
      const auto count = static_cast<uint32_t>(models_[a].EncoderCount());
      window_.SetWord16(At(a, kStatusWord), notReady_[a] ? 0 : 0xC000);
      window_.SetWord32(At(a, kStatusWord + 2), count);
      window_.SetWord32(At(a, kStatusWord + 6), static_cast<uint32_t>(command));
      window_.SetWord16(At(a, kStatusWord + 10), static_cast<uint16_t>(0x100 + a));
      // Unsigned arithmetic that reads as signed: count 5 less command 8 gives -3.
      window_.SetWord32(At(a, kStatusWord + 12), count - static_cast<uint32_t>(command));
    }
    // Taken and cleared under the same lock Answer holds, so an answer is reported in one cycle
    // and not again in the next.
    if (answered_ != 0) {
      window_.SetWord16(kServiceStatus, answered_);
      answered_ = 0;
      bits |= kServiceBit;
    }
  }
  // The causes are set after the telegrams and service status are in place, and join any not yet
  // acknowledged. mutex_ is free by now, because the interrupt routine may write a command word,
  // which locks it.
  SetStatusBits(statusBits_.load() | bits);
  return RaiseLine();
}

// Presents a service status of the caller's choosing without any request behind it; answered_ is
// not touched.
bool SercosBoard::ServiceInterrupt(uint16_t status) {
  window_.SetWord16(kServiceStatus, status);
  SetStatusBits(statusBits_.load() | kServiceBit);
  return RaiseLine();
}

bool SercosBoard::OtherInterrupt() {
  // The routine finds neither cause set, as with another device on a shared line; causes still
  // pending are dropped too.
  SetStatusBits(0);
  return RaiseLine();
}

void SercosBoard::SetParameter(int drive, uint16_t idn, uint32_t value) {
  std::lock_guard<std::mutex> lk(mutex_);
  parameters_.at(drive)[idn] = value;
}

uint32_t SercosBoard::Parameter(int drive, uint16_t idn) const {
  std::lock_guard<std::mutex> lk(mutex_);
  const auto found = parameters_.at(drive).find(idn);
  return found != parameters_.at(drive).end() ? found->second : 0;
}

void SercosBoard::SetFailing(int drive, uint16_t idn, bool fail) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (fail) {
    // Reads and writes of this IDN both fail until it is erased.
    failing_.at(drive).insert(idn);
  } else {
    failing_.at(drive).erase(idn);
  }
}

void SercosBoard::SetSilent(int drive, bool silent) {
  // Out of range is ignored here rather than thrown, and the check keeps the shift below defined.
  if (drive < 0 || drive >= kDrives) return;
  std::lock_guard<std::mutex> lk(mutex_);
  const auto bit = static_cast<uint16_t>(1u << drive);
  silent_ = static_cast<uint16_t>(silent ? silent_ | bit : silent_ & ~bit);
}

void SercosBoard::SetCommandsRun(bool run) {
  std::lock_guard<std::mutex> lk(mutex_);
  commandsRun_ = run;
}

// Ends the commands left at 7, whatever commandsRun_ says. The report waits for the next Cycle:
// drives 0 and 2 give 0x0205, and with none running nothing is reported.
void SercosBoard::FinishCommands() {
  std::lock_guard<std::mutex> lk(mutex_);
  uint16_t done = 0;
  for (int a = 0; a < kDrives; ++a) {
    if (window_.Word16(At(a, kCommandBlock + 4)) != 7) continue;
    window_.SetWord16(At(a, kCommandBlock + 4), 3);
    done = static_cast<uint16_t>(done | (1u << a));
  }
  if (done != 0) answered_ |= done | kCommandBlocks;
}

void SercosBoard::SetReady(int drive, bool ready) {
  std::lock_guard<std::mutex> lk(mutex_);
  notReady_.at(drive) = !ready;
}

void SercosBoard::SetPositionMode(int drive, bool position) {
  std::lock_guard<std::mutex> lk(mutex_);
  // Holds until a change into phase 3 finds a non-zero command IDN for this drive.
  positionMode_.at(drive) = position;
}

std::vector<SercosBoard::ServiceRequest> SercosBoard::ServiceRequests() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return requests_;
}

uint16_t SercosBoard::LastCommandWord() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return lastCommand_;
}

std::vector<uint16_t> SercosBoard::CommandWords() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return commandWords_;
}

// Takes no lock, as Cycle calls this and CommandValue while holding mutex_.
uint16_t SercosBoard::ControlWord(int drive) const {
  return window_.Word16(At(drive, kControlWord));
}

int32_t SercosBoard::CommandValue(int drive) const {
  return static_cast<int32_t>(window_.Word32(At(drive, kControlWord + 2)));
}

void SercosBoard::SetPhaseLimit(uint32_t phase) {
  std::lock_guard<std::mutex> lk(mutex_);
  phaseLimit_ = phase;
}

void SercosBoard::SetPhasesHeld(bool held) {
  std::lock_guard<std::mutex> lk(mutex_);
  phasesHeld_ = held;
}

uint32_t SercosBoard::Phase() const {
  const uint16_t status = window_.Word16(kPhaseStatus);
  // A status outside 0xE001 to 0xE005, such as the 0 of a cleared word, also reads as phase 0.
  return status >= kPhaseReached && status <= kPhaseReached + 4 ? status - kPhaseReached : 0u;
}

std::vector<uint32_t> SercosBoard::PhasesRequested() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return phases_;
}

uint32_t SercosBoard::ParameterLoads() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return parameterLoads_;
}

uint32_t SercosBoard::ErrorResets() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return errorResets_;
}

// Shows what the window holds now, which the drives take on only at the next change into phase 3;
// PositionMode tells the mode in force.
SercosBoard::Telegrams SercosBoard::TelegramsOf(int drive) const {
  Telegrams t{};
  t.commandFlag = window_.Word16(At(drive, kCommandValueEntry));
  t.commandIdn = window_.Word16(At(drive, kCommandValueEntry + 2));
  for (uint32_t i = 0; i < t.feedbackIdns.size(); ++i) {
    t.feedbackIdns[i] = window_.Word16(At(drive, kFeedbackEntry + 2 * i));
  }
  return t;
}

bool SercosBoard::PositionMode(int drive) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return positionMode_.at(drive);
}

}  // namespace sim
