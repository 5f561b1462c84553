/*
 * Binds the DeskWinAPI entries once and plays a four-axis DS402 drive on top of them. In a cycle,
 * ReadAxis for axis 0 refreshes the inputs, the positions and the idle state, WriteAxis keeps the
 * targets and latches a changed controlword, and RunCommand turns the latched word into controller
 * calls and a new statusword. The axes share that statusword, so axis 0 has to be read first, and
 * RunCommand has to follow the writes whose targets it sends. PollLocked and ResetLocked expect
 * the caller to hold lock_, which is not recursive.
 */
#include "modules/controller/stepper_link.h"

#include <cmath>
#include <string_view>

#include "modules/support/axis_requests.h"
#include "platform/win32/module_loader.h"

namespace dovrin {
namespace {

constexpr uint16_t kTargetReached = 0x400;
constexpr uint16_t kAcknowledge = 0x1000;
constexpr uint16_t kSwitchOnDisabled = 0x40;
constexpr uint16_t kFault = 0x08;
// This value and the next three replace the whole statusword, so target-reached and acknowledge
// drop with them: 0x237 & 0x1400 is 0. 0x240 contains 0x40, so controlword 0 also shows switch-on
// disabled.
constexpr uint16_t kReadyToSwitchOn = 0x221;
constexpr uint16_t kSwitchedOn = 0x223;
constexpr uint16_t kOperationEnabled = 0x237;
constexpr uint16_t kNoCommand = 0x240;
constexpr int8_t kPositioning = 1;
constexpr int8_t kHoming = 6;
constexpr int kProbeIdle = 4;
constexpr int kProbeArmed = 2;

// Every name the library has; the link needs the first and those it calls.
constexpr std::string_view kEntryNames[] = {
    "rs274ngc_ext_init",
    "rs274ngc_read_block",
    "rs274ngc_execute_block",
    "FlushBuffer",
    "DeskWinGetFirmwareVersion",
    "DeskWinPause",
    "DeskWinContinue",
    "DeskWinEndCurrentMove",
    "DeskWinEmStop",
    "DeskWinGetPosition",
    "DeskWinSetPosition",
    "DeskWinLinearMove",
    "DeskWinHome",
    "DeskWinSetArcDirection",
    "DeskWinQuadrantArcMoveCW",
    "DeskWinQuadrantArcMoveCCW",
    "DeskWinDelay",
    "DeskWinSetAccelleration",
    "DeskWinSetOutput",
    "DeskWinSetOutputImediate",
    "DeskWinRapidMove",
    "DeskWinSetMaxSPS",
    "DeskWinSetFeedOverride",
    "DeskWinSetPWMOutput",
    "DeskWinSetProbePolarity",
    "DeskWinReadInputs",
    "DeskWinChaseEncoder",
    "DeskWinEndChaseEncoder",
    "DeskWinReadRPM",
    "DeskWinClose",
    "DeskWinReset",
};

}  // namespace

// Entry points typed for the calls made here. They point into the loaded library and must not be
// used after library_ is released.
struct StepperLink::Api {
  using NoArguments = int (*)();
  using Positions = int (*)(int32_t*, int32_t*, int32_t*, int32_t*);
  int (*reset)(int32_t*, int, int) = nullptr;
  int (*probePolarity)(int) = nullptr;
  NoArguments readInputs = nullptr;
  NoArguments readRpm = nullptr;
  Positions getPosition = nullptr;
  int (*linearMove)(int, int, int, int, int, int, int32_t*, int32_t*, int32_t*, int32_t*) = nullptr;
  int (*home)(int, int, int) = nullptr;
  int (*setAcceleration)(int, int, int, int) = nullptr;
  int (*setOutputs)(int) = nullptr;
  int (*setPwm)(int) = nullptr;
  NoArguments endMove = nullptr;
  NoArguments emergencyStop = nullptr;
  NoArguments close = nullptr;

  bool Complete() const {
    return reset && probePolarity && readInputs && readRpm && getPosition && linearMove && home &&
           setAcceleration && setOutputs && setPwm && endMove && emergencyStop && close;
  }
};

StepperLink::StepperLink() = default;
StepperLink::~StepperLink() { Unbind(); }

void StepperLink::Start() {
  std::lock_guard<std::mutex> hold(lock_);
  if (started_) return;
  // Set before the load, so a failed attempt is not repeated on the next call; only Unbind allows
  // another one.
  started_ = true;
  library_ = win32::ModuleLoader().Load("DeskWinAPI.dll");
  if (library_ == nullptr) return;
  bool initFound = false;
  auto api = std::make_unique<Api>();
  for (std::string_view name : kEntryNames) {
    // A missing name gives null, which stays in the table and makes Complete fail after the loop.
    void* entry = library_->Bind(name);
    if (name == "rs274ngc_ext_init") initFound = entry != nullptr;
    if (name == "DeskWinReset") api->reset = reinterpret_cast<decltype(api->reset)>(entry);
    if (name == "DeskWinSetProbePolarity")
      api->probePolarity = reinterpret_cast<decltype(api->probePolarity)>(entry);
    if (name == "DeskWinReadInputs") api->readInputs = reinterpret_cast<Api::NoArguments>(entry);
    if (name == "DeskWinReadRPM") api->readRpm = reinterpret_cast<Api::NoArguments>(entry);
    if (name == "DeskWinGetPosition") api->getPosition = reinterpret_cast<Api::Positions>(entry);
    if (name == "DeskWinLinearMove")
      api->linearMove = reinterpret_cast<decltype(api->linearMove)>(entry);
    if (name == "DeskWinHome") api->home = reinterpret_cast<decltype(api->home)>(entry);
    if (name == "DeskWinSetAccelleration")
      api->setAcceleration = reinterpret_cast<decltype(api->setAcceleration)>(entry);
    if (name == "DeskWinSetOutputImediate")
      api->setOutputs = reinterpret_cast<decltype(api->setOutputs)>(entry);
    if (name == "DeskWinSetPWMOutput") api->setPwm = reinterpret_cast<decltype(api->setPwm)>(entry);
    if (name == "DeskWinEndCurrentMove") api->endMove = reinterpret_cast<Api::NoArguments>(entry);
    if (name == "DeskWinEmStop") api->emergencyStop = reinterpret_cast<Api::NoArguments>(entry);
    if (name == "DeskWinClose") api->close = reinterpret_cast<Api::NoArguments>(entry);
  }
  // Without an entry it calls the link stays off, as without the library.
  if (!initFound || !api->Complete()) {
    library_.reset();
    return;
  }
  api_ = std::move(api);
  int32_t flag = 1;
  api_->reset(&flag, 27, 1);
  api_->probePolarity(kProbeIdle);
  positions_ = {};
  // The upper byte, which carries the speed, stays 0 until the first poll.
  inputWord_ = static_cast<uint16_t>(api_->readInputs() & 0xFF);
  const int status =
      api_->getPosition(&positions_[0], &positions_[1], &positions_[2], &positions_[3]);
  // Taking the present state as the starting point keeps the first poll from reporting target
  // reached for a controller that was idle all along.
  idle_ = status == kControllerIdle;
  statusword_ = 0;
  lastControlword_ = pendingControlword_ = 0;
  pending_ = false;
  lastMode_ = commandMode_ = 0;
  targets_ = {};
  lastOutputs_ = lastPwm_ = 0;
  speed_ = acceleration_ = deceleration_ = 0;
  running_ = true;
}

void StepperLink::Unbind() {
  std::lock_guard<std::mutex> hold(lock_);
  // Close goes through the table, so it comes before the table and the library are released. A
  // second Unbind finds running_ false and calls nothing.
  if (running_) api_->close();
  running_ = false;
  started_ = false;
  api_.reset();
  library_.reset();
}

void StepperLink::PollLocked() {
  const int inputs = api_->readInputs() & 0xFF;
  // Inputs fill the low byte and the low byte of the speed the high one: inputs 0x02 and speed
  // 0x1234 give 0x3402.
  inputWord_ = static_cast<uint16_t>(inputs | ((api_->readRpm() & 0xFF) << 8));
  const int status =
      api_->getPosition(&positions_[0], &positions_[1], &positions_[2], &positions_[3]);
  // Only a change of state touches the bit. A statusword replaced by a command while the
  // controller rests therefore does not get target reached back until another move has ended.
  if (status == kControllerIdle && !idle_) {
    statusword_ |= kTargetReached;
    idle_ = true;
    api_->probePolarity(kProbeIdle);
  } else if (status != kControllerIdle && idle_) {
    statusword_ &= static_cast<uint16_t>(~kTargetReached);
    idle_ = false;
  }
}

void StepperLink::ReadAxis(int axis, uint16_t* statusword, uint16_t* inputWord, double* position) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!running_ || axis < 0 || axis >= kStepperAxes) return;
  // Axes 1 to 3 return what the last poll of axis 0 stored, so the four axes of a cycle show one
  // moment.
  if (axis == 0) PollLocked();
  *statusword = statusword_;
  *inputWord = inputWord_;
  *position = positions_[axis];
}

void StepperLink::WriteAxis(int axis, uint16_t controlword, int8_t mode, uint8_t outputs,
                            uint8_t pwm, int32_t target) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!running_ || axis < 0 || axis >= kStepperAxes) return;
  // Stored before the axis check, because a linear move started by axis 0 takes the targets of all
  // four axes.
  targets_[axis] = target;
  if (axis != 0) return;
  // A word held over several cycles is latched once. If it changes twice before RunCommand, the
  // later word replaces the earlier one.
  if (controlword != lastControlword_) {
    lastControlword_ = controlword;
    pendingControlword_ = controlword;
    pending_ = true;
  }
  if (mode != lastMode_) {
    lastMode_ = mode;
    commandMode_ = mode;
  }
  if (outputs != lastOutputs_) {
    lastOutputs_ = outputs;
    api_->setOutputs(outputs);
  }
  if (pwm != lastPwm_) {
    lastPwm_ = pwm;
    api_->setPwm(pwm);
  }
}

void StepperLink::RunCommand(double homingSpeed) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!running_ || !pending_) return;
  switch (pendingControlword_) {
    case 0x0B:
      api_->endMove();
      statusword_ |= kSwitchOnDisabled;
      break;
    case 0x86:
      // The lock is already held here, so calling Reset instead would lock the mutex a second
      // time.
      ResetLocked();
      statusword_ &= static_cast<uint16_t>(~kFault);
      break;
    case 0x06:
    case 0x07:
      api_->endMove();
      api_->emergencyStop();
      statusword_ = pendingControlword_ == 0x06 ? kReadyToSwitchOn : kSwitchedOn;
      break;
    case 0:
      statusword_ = kNoCommand;
      break;
    case 0x0F:
      if (commandMode_ == kPositioning || commandMode_ == kHoming) {
        // A start takes three words: 0x0F enables, 0x1F sets the acknowledge bit, and the next
        // 0x0F finds it and moves. A 0x0F without that bit only enables.
        if ((statusword_ & kAcknowledge) != 0) {
          if (commandMode_ == kPositioning) {
            api_->linearMove(targets_[0], targets_[1], targets_[2], targets_[3], speed_, 0,
                             &positions_[0], &positions_[1], &positions_[2], &positions_[3]);
          } else {
            // One bit per axis: slot 0 gives 1, slot 2 gives 4. The sign of the speed chooses the
            // direction, so -25000 homes with direction 1 and speed 25000, and zero also takes
            // direction 1.
            const int mask = (1 << homingAxis_) & 0xFF;
            const int direction = homingSpeed > 0 ? 0 : 1;
            api_->home(mask, direction, modules::TruncatedInt32(std::fabs(homingSpeed)));
          }
          // Forces the busy state, so even a move that ends before the next poll is seen there as
          // a change to idle and sets target reached.
          idle_ = false;
        }
        statusword_ = kOperationEnabled;  // bits 10 and 12 cleared
      } else if (commandMode_ == 4 || commandMode_ == -1) {
        // These two modes change the statusword alone; no controller call is made.
        statusword_ = kOperationEnabled;
      }
      break;
    case 0x1F:
      if (commandMode_ == kPositioning || commandMode_ == kHoming) statusword_ |= kAcknowledge;
      break;
    default:
      break;
  }
  // Cleared for words without a case too, so an unknown controlword is dropped rather than tried
  // again each cycle.
  pending_ = false;
}

void StepperLink::SetMotion(double speed, double acceleration, double deceleration) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!running_) return;
  // Kept as well as sent, since the next linear move passes speed_ as its own argument.
  speed_ = modules::TruncatedInt32(speed);
  acceleration_ = modules::TruncatedInt32(acceleration);
  deceleration_ = modules::TruncatedInt32(deceleration);
  api_->setAcceleration(acceleration_, speed_, 200, 1);
}

void StepperLink::ArmProbe() {
  std::lock_guard<std::mutex> hold(lock_);
  if (running_) api_->probePolarity(kProbeArmed);
}

void StepperLink::Reset() {
  std::lock_guard<std::mutex> hold(lock_);
  if (running_) ResetLocked();
}

void StepperLink::ResetLocked() {
  api_->endMove();
  positions_ = {};
  inputWord_ = static_cast<uint16_t>(api_->readInputs() & 0xFF);
  const int status =
      api_->getPosition(&positions_[0], &positions_[1], &positions_[2], &positions_[3]);
  // A move started before WriteAxis runs again would aim at zero on all axes. The statusword is
  // left to the caller.
  targets_ = {};
  idle_ = status == kControllerIdle;
}

}  // namespace dovrin
