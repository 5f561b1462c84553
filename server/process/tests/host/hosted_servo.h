#pragma once
// The core's side of the servo host tests, on the core the hosted driver created: the
// sample machine's axes, started by the server's kernel wait and switched on by servo on,
// moved by a level-11 probe in place of the motion levels (or by the core's own levels, for
// the motion codes the server sends), and the end codes level 18 hands
// to the completion dispatcher recorded on the way. Plain types only: the server's headers
// and the driver's never meet in one file. Every call takes the core mutex itself: call
// between ticks.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace server_host_testing {

// One axis of the running core, read in the core mutex. Positions in position units.
struct HostedAxisReading {
  bool found = false;
  bool bound = false;         // the axis has its position record (the axis start bound it)
  uint16_t index = 0;         // 1-based core axis
  uint16_t feedbackType = 0;  // interface type
  double countsPerUnit = 0;   // the core's R: position units per mm
  int64_t setPoint = 0;
  int64_t actual = 0;             // the position level 5 published
  double counted = 0;             // where the axis stands: its count x scale
  int32_t output = 0;             // the command output of the cycle (type 0: the stored command)
  int64_t standstillWindow = 0;   // SERVOERROR_STANDBY, position units
  int64_t motionWindow = 0;       // SERVOERROR_MOTION
  int64_t positioningWindow = 0;  // POSITION_ERROR
  uint8_t errorCode = 0;
  uint16_t endCode = 0;
  bool servoOn = false;       // state flag 3
  bool inServoLevel = false;  // a context of level 9
  bool enableOn = false;      // handshake flag 8: the enable output set
  bool referenced = false;    // state flag 1
  bool homing = false;        // state flag 13: a search runs or was left unfinished
};

// What the core as a whole says of errors.
struct HostedCoreErrors {
  bool someAxisInError = false;   // configuration flag word 2 bit 5
  bool generalEmergency = false;  // flag word 2 bit 0
  uint64_t partialEmergencyMask = 0;
  int16_t generalErrorCode = 0;
};

// Who runs level 11: the probe (moves by MoveBy), or the core's own interpolation (moves
// by the motion codes the server sends).
enum class HostedMotionLevels { Probe, Core };

class HostedServo {
 public:
  // On the running core: the recorder on level 18 and, unless the core's own levels are
  // asked for, the probe on level 11. Ready() says whether there was a core.
  explicit HostedServo(HostedMotionLevels levels = HostedMotionLevels::Probe);
  ~HostedServo();  // gives levels 11 and 18 their routines back while the core runs
  HostedServo(const HostedServo&) = delete;
  HostedServo& operator=(const HostedServo&) = delete;

  bool Ready() const;
  double CyclePeriodMs() const;

  // A move of distance mm from the set-point at feed mm/min, run by the probe from the next
  // tick. Why not, or empty (never empty without the probe).
  std::string MoveBy(const std::string& name, double distanceMm, double feedMmPerMin);
  bool MoveDone(const std::string& name) const;
  bool MoveInPosition(const std::string& name) const;
  // The probe's target of the axis's move, position units.
  int64_t MoveTarget(const std::string& name) const;

  HostedAxisReading Read(const std::string& name) const;
  HostedCoreErrors Errors() const;
  // The end codes level 18 received for the axis, in order (each still dispatched).
  std::vector<uint16_t> EndCodes(const std::string& name) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace server_host_testing
