#pragma once
// The stepper-motor controller behind the DeskWinAPI library, shown to the axis jobs as four
// DS402 drives: every axis reads the one emulated statusword and its own position, axis 0's
// controlword becomes controller calls once per cycle, axes 1-3 give only their targets.
// The link also carries the controller's eight inputs, eight outputs, PWM byte and speed.
//
// Threads: the poll, the writes and the command run in Refresh; the motion settings and the
// probe come from IfDrive, a reset from a reset request. One lock keeps the library's calls
// and the link's memory apart; none of them waits on anything else.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace win32 {
class LoadedModule;
}

namespace dovrin {

constexpr int kStepperAxes = 4;
constexpr int kControllerIdle = 236;  // the position call's answer while nothing moves

class StepperLink {
 public:
  StepperLink();
  ~StepperLink();
  StepperLink(const StepperLink&) = delete;
  StepperLink& operator=(const StepperLink&) = delete;

  // Binds the library once; the link runs from then on when it and every entry it calls
  // were found.
  void Start();
  bool Running() const { return running_; }
  void Unbind();  // DeskWinClose, the library unloaded

  // Axis 0 polls the controller. Axes above 3 get nothing.
  void ReadAxis(int axis, uint16_t* statusword, uint16_t* inputWord, double* position);
  void WriteAxis(int axis, uint16_t controlword, int8_t mode, uint8_t outputs, uint8_t pwm,
                 int32_t target);
  // homingSpeed: the first homing speed of the axis whose homing started last.
  void RunCommand(double homingSpeed);
  void SetMotion(double speed, double acceleration, double deceleration);
  void ArmProbe();
  void Reset();
  void SetHomingAxis(int slot) { homingAxis_ = slot; }
  int HomingAxis() const { return homingAxis_; }
  uint16_t Statusword() const { return statusword_; }

 private:
  struct Api;
  void PollLocked();
  void ResetLocked();

  std::mutex lock_;
  std::unique_ptr<win32::LoadedModule> library_;
  std::unique_ptr<Api> api_;
  bool started_ = false;
  bool running_ = false;
  uint16_t statusword_ = 0;
  std::array<int32_t, kStepperAxes> positions_{};
  uint16_t inputWord_ = 0;
  bool idle_ = false;
  // The emulation's command memory.
  uint16_t lastControlword_ = 0;
  uint16_t pendingControlword_ = 0;
  bool pending_ = false;
  int8_t lastMode_ = 0;
  int8_t commandMode_ = 0;
  std::array<int32_t, kStepperAxes> targets_{};
  uint8_t lastOutputs_ = 0;
  uint8_t lastPwm_ = 0;
  int32_t speed_ = 0, acceleration_ = 0, deceleration_ = 0;
  int homingAxis_ = 0;
};

}  // namespace dovrin
