// DeskWinAPI.so: a simulated four-axis stepper-motor controller behind the DeskWinAPI
// library's 31 entries, with a side API for the tests. Each position poll
// (DeskWinGetPosition) advances a move by a hundredth of its speed (at least one step), as if
// polled every 10 ms, and answers the positions sampled before that step; it answers 236
// while the controller is idle. A homing runs the
// axes of its mask to 0. The entries the controller module does not call answer 0.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

// C linkage keeps the names unmangled and default visibility exports them, so a caller can look
// each entry up by its plain name.
#define DESKWIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kAxes = 4;
constexpr int kIdle = 236;
constexpr int kMoving = 1;
constexpr int32_t kPollsPerSecond = 100;

// The whole state of the one simulated controller. Its methods take no lock themselves: each entry
// holds the lock before it calls them or touches a field.
struct Controller {
  std::mutex lock;
  std::array<int32_t, kAxes> positions{};
  std::array<int32_t, kAxes> targets{};
  uint8_t moving = 0;  // mask of the axes on their way
  int32_t step = 1;    // per poll
  bool held = false;   // the tests' stalled controller: moves do not advance
  int inputs = 0, rpm = 0, output = 0, pwm = 0, probePolarity = 0;
  int homeMask = 0, homeDirection = 0, homeSpeed = 0;
  int acceleration = 0, accelerationSpeed = 0;
  std::map<std::string, int> calls;

  void Count(const char* name) { ++calls[name]; }
  void Advance() {
    // The moving mask stays set while held, so polls go on reporting a move under way.
    if (held) return;
    for (int axis = 0; axis < kAxes; ++axis) {
      if ((moving & (1 << axis)) == 0) continue;
      // Computed in 64 bits because the distance between two 32-bit positions can exceed 32 bits.
      const int64_t left = int64_t{targets[axis]} - positions[axis];
      // Clamping makes the last step land exactly on the target: from 0 to 25 with a step of 10
      // the axis passes 10 and 20, then stops at 25. Each axis uses the full step on its own, so
      // shorter distances finish first.
      const int64_t move = std::clamp<int64_t>(left, -step, step);
      positions[axis] = static_cast<int32_t>(positions[axis] + move);
      if (positions[axis] == targets[axis]) moving &= static_cast<uint8_t>(~(1 << axis));
    }
  }
  // Begins a move towards targets the caller has already set. It replaces the mask of any earlier
  // move, so axes left out of the new mask stop where they stand.
  void Start(uint8_t mask, int speed) {
    // Integer division drops the remainder: a speed of 1050 gives 10 steps per poll, and any speed
    // below 200 gives 1. The sign of the speed is ignored, as the targets decide the direction.
    step = std::max<int32_t>(1, std::abs(speed) / kPollsPerSecond);
    moving = mask;
    for (int axis = 0; axis < kAxes; ++axis) {
      // An axis already at its target is not started, so a move to the current position is idle at
      // once.
      if (positions[axis] == targets[axis]) moving &= static_cast<uint8_t>(~(1 << axis));
    }
  }
};

// Built on the first call and shared by all entries, so the state carries over from one test to
// the next within a process until DeskWinSimClear.
Controller& State() {
  static Controller controller;
  return controller;
}

void Copy(const Controller& c, int32_t* p0, int32_t* p1, int32_t* p2, int32_t* p3) {
  int32_t* out[kAxes] = {p0, p1, p2, p3};
  for (int axis = 0; axis < kAxes; ++axis) {
    // A null pointer means the caller does not want that axis.
    if (out[axis] != nullptr) *out[axis] = c.positions[axis];
  }
}

}  // namespace

// The entries from here to DeskWinEndChaseEncoder touch no state and are not counted, so
// DeskWinSimCalls answers 0 for them.
DESKWIN_EXPORT int rs274ngc_ext_init() { return 0; }
DESKWIN_EXPORT int rs274ngc_read_block(...) { return 0; }
DESKWIN_EXPORT int rs274ngc_execute_block(...) { return 0; }
DESKWIN_EXPORT int FlushBuffer(...) { return 0; }
DESKWIN_EXPORT int DeskWinGetFirmwareVersion(...) { return 0; }
DESKWIN_EXPORT int DeskWinPause(...) { return 0; }
DESKWIN_EXPORT int DeskWinContinue(...) { return 0; }
DESKWIN_EXPORT int DeskWinSetPosition(...) { return 0; }
DESKWIN_EXPORT int DeskWinSetArcDirection(...) { return 0; }
DESKWIN_EXPORT int DeskWinQuadrantArcMoveCW(...) { return 0; }
DESKWIN_EXPORT int DeskWinQuadrantArcMoveCCW(...) { return 0; }
DESKWIN_EXPORT int DeskWinDelay(...) { return 0; }
DESKWIN_EXPORT int DeskWinSetOutput(...) { return 0; }
DESKWIN_EXPORT int DeskWinRapidMove(...) { return 0; }
DESKWIN_EXPORT int DeskWinSetMaxSPS(...) { return 0; }
DESKWIN_EXPORT int DeskWinSetFeedOverride(...) { return 0; }
DESKWIN_EXPORT int DeskWinChaseEncoder(...) { return 0; }
DESKWIN_EXPORT int DeskWinEndChaseEncoder(...) { return 0; }

DESKWIN_EXPORT int DeskWinReset(int32_t* flag, int, int) {
  Controller& c = State();
  std::lock_guard<std::mutex> hold(c.lock);
  c.Count("DeskWinReset");
  // Motion stops but the positions stay. The old targets may stay too, because a later move or
  // homing sets the target of each axis it starts.
  c.moving = 0;
  (void)flag;
  return 0;
}
DESKWIN_EXPORT int DeskWinSetProbePolarity(int polarity) {
  Controller& c = State();
  std::lock_guard<std::mutex> hold(c.lock);
  c.Count("DeskWinSetProbePolarity");
  c.probePolarity = polarity;
  return 0;
}
DESKWIN_EXPORT int DeskWinReadInputs() {
  Controller& c = State();
  std::lock_guard<std::mutex> hold(c.lock);
  return c.inputs;
}
DESKWIN_EXPORT int DeskWinReadRPM() {
  Controller& c = State();
  std::lock_guard<std::mutex> hold(c.lock);
  return c.rpm;
}
DESKWIN_EXPORT int DeskWinGetPosition(int32_t* p0, int32_t* p1, int32_t* p2, int32_t* p3) {
  Controller& c = State();
  std::lock_guard<std::mutex> hold(c.lock);
  // The positions as sampled when the call came; the status after this poll's step. So a
  // move's last step shows idle one poll before its final position.
  Copy(c, p0, p1, p2, p3);
  // Motion depends on polls alone, not on time: a move nobody polls stands still. With 10 steps
  // left and a step of 10, this poll answers the old position with 236, and the next one shows the
  // final position.
  c.Advance();
  return c.moving == 0 ? kIdle : kMoving;
}
DESKWIN_EXPORT int DeskWinLinearMove(int t0, int t1, int t2, int t3, int speed, int, int32_t* p0,
                                     int32_t* p1, int32_t* p2, int32_t* p3) {
  Controller& c = State();
  std::lock_guard<std::mutex> hold(c.lock);
  c.Count("DeskWinLinearMove");
  // Targets are absolute positions, not distances.
  c.targets = {t0, t1, t2, t3};
  c.Start(0x0F, speed);
  // No step has been made yet, so the caller gets the positions the move starts from.
  Copy(c, p0, p1, p2, p3);
  return 0;
}
DESKWIN_EXPORT int DeskWinHome(int mask, int direction, int speed) {
  Controller& c = State();
  std::lock_guard<std::mutex> hold(c.lock);
  c.Count("DeskWinHome");
  // Mask, direction and speed are kept as passed for DeskWinSimValue. The direction does not
  // affect the motion, since an axis reaches 0 from either side.
  c.homeMask = mask;
  c.homeDirection = direction;
  c.homeSpeed = speed;
  for (int axis = 0; axis < kAxes; ++axis) {
    // Bit n selects axis n, so a mask of 5 homes axes 0 and 2.
    if ((mask & (1 << axis)) != 0) c.targets[axis] = 0;
  }
  c.Start(static_cast<uint8_t>(mask & 0x0F), speed);
  return 0;
}
DESKWIN_EXPORT int DeskWinSetAccelleration(int acceleration, int speed, int, int) {
  Controller& c = State();
  std::lock_guard<std::mutex> hold(c.lock);
  c.Count("DeskWinSetAccelleration");
  // Only recorded: moves run at a constant step with no ramp.
  c.acceleration = acceleration;
  c.accelerationSpeed = speed;
  return 0;
}
DESKWIN_EXPORT int DeskWinSetOutputImediate(int byte) {
  Controller& c = State();
  std::lock_guard<std::mutex> hold(c.lock);
  c.Count("DeskWinSetOutputImediate");
  c.output = byte;
  return 0;
}
DESKWIN_EXPORT int DeskWinSetPWMOutput(int byte) {
  Controller& c = State();
  std::lock_guard<std::mutex> hold(c.lock);
  c.Count("DeskWinSetPWMOutput");
  c.pwm = byte;
  return 0;
}
DESKWIN_EXPORT int DeskWinEndCurrentMove() {
  Controller& c = State();
  std::lock_guard<std::mutex> hold(c.lock);
  c.Count("DeskWinEndCurrentMove");
  c.moving = 0;
  // Pulling the targets back to the positions leaves nothing to travel. The next poll answers 236,
  // even while the controller is held.
  c.targets = c.positions;
  return 0;
}
DESKWIN_EXPORT int DeskWinEmStop() {
  Controller& c = State();
  std::lock_guard<std::mutex> hold(c.lock);
  // Stops just as DeskWinEndCurrentMove does, but under its own count, so a test can tell which
  // one was called.
  c.Count("DeskWinEmStop");
  c.moving = 0;
  c.targets = c.positions;
  return 0;
}
DESKWIN_EXPORT int DeskWinClose() {
  Controller& c = State();
  std::lock_guard<std::mutex> hold(c.lock);
  // Closing is only counted; positions and a move under way survive it.
  c.Count("DeskWinClose");
  return 0;
}

// The tests' side.
DESKWIN_EXPORT void DeskWinSimClear() {
  Controller& c = State();
  std::lock_guard<std::mutex> hold(c.lock);
  c.positions = {};
  c.targets = {};
  // The step is left alone, because Start sets it anew before it is used again.
  c.moving = 0;
  c.held = false;
  c.inputs = c.rpm = c.output = c.pwm = c.probePolarity = 0;
  c.homeMask = c.homeDirection = c.homeSpeed = 0;
  c.acceleration = c.accelerationSpeed = 0;
  c.calls.clear();
}
DESKWIN_EXPORT void DeskWinSimSetInputs(int inputs, int rpm) {
  Controller& c = State();
  std::lock_guard<std::mutex> hold(c.lock);
  c.inputs = inputs;
  c.rpm = rpm;
}
DESKWIN_EXPORT void DeskWinSimHold(int held) {
  Controller& c = State();
  std::lock_guard<std::mutex> hold(c.lock);
  c.held = held != 0;
}
DESKWIN_EXPORT void DeskWinSimSetPosition(int axis, int32_t position) {
  Controller& c = State();
  std::lock_guard<std::mutex> hold(c.lock);
  // Setting the target along with the position keeps the axis from travelling back. If it was
  // moving, the next poll that is not held finds nothing left and clears its bit.
  if (axis >= 0 && axis < kAxes) c.positions[axis] = c.targets[axis] = position;
}
DESKWIN_EXPORT int32_t DeskWinSimPosition(int axis) {
  Controller& c = State();
  std::lock_guard<std::mutex> hold(c.lock);
  return axis >= 0 && axis < kAxes ? c.positions[axis] : 0;
}
DESKWIN_EXPORT int DeskWinSimCalls(const char* name) {
  Controller& c = State();
  std::lock_guard<std::mutex> hold(c.lock);
  // Uses find rather than indexing, so asking about a name adds no entry to the map.
  const auto it = c.calls.find(name != nullptr ? name : "");
  return it != c.calls.end() ? it->second : 0;
}
// What: 0 output byte, 1 PWM byte, 2 probe polarity, 3 home mask, 4 home direction, 5 home
// speed, 6 acceleration, 7 the speed given with it.
DESKWIN_EXPORT int DeskWinSimValue(int what) {
  Controller& c = State();
  std::lock_guard<std::mutex> hold(c.lock);
  const int values[] = {c.output,        c.pwm,       c.probePolarity, c.homeMask,
                        c.homeDirection, c.homeSpeed, c.acceleration,  c.accelerationSpeed};
  // An index outside 0 to 7 answers 0, the same as a value that was never set.
  return what >= 0 && what < 8 ? values[what] : 0;
}
