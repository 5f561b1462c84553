#pragma once
// The axis requests of a drive module: IfDrive, HandlerDrive and SendCommand turn the
// server's motion requests into jobs of the module's axes, collect the axes that work for
// one server command in a CommandGroup and report the command done when all are idle.
//
// A server command is named by the token it was offered with (0: none, a manual request):
// the token is the group's key. The bus part runs the jobs and calls CompleteCommandGroup at
// their end, from its cycle thread; the requests come from the server's command threads.
#include <cstdint>
#include <mutex>

#include "modules/support/list_pools.h"
#include "modules/support/module_frame.h"

namespace modules {

constexpr int kGroupAxes = 16;

// Error codes a request writes into the record's status word.
enum RequestError : int16_t {
  kOtherGroup = 9,
  kAxisBusy = 18,
  kBeyondLimit = 19,  // also a target or speed that cannot be sent
  kMotionActive = 24,
  kPoweredOff = 32,
  kHomingRequired = 47,
};
constexpr int32_t kHomeBeforeMoves = 0x4000;  // bit of KIND_AXIS_0
constexpr int16_t kNoCommandCode = 51;        // -21 without a command

struct CommandGroup {
  int32_t token;
  double speedLimit, accelerationLimit, decelerationLimit;  // 0 = none
  int16_t axisCount;
  struct Member {
    ModuleAxisRecord* axis;
    double value;     // target in counts, or torque
    int16_t pending;  // 1 while the axis works for this command
  } members[kGroupAxes];
  uint8_t doneReported;  // the command was handed back
};

struct PreparedMove {
  double target = 0;  // counts
  double speed = 0;   // counts per second
  double acceleration = 0;
  double deceleration = 0;
};

// What a bus adds to the requests.
struct BusPolicy {
  bool torqueMoves = false;  // type 40 (the CANopen module)
  bool probeMoves = false;   // type 20, a positioning move as 5 and 6 (the controller module)
  bool driverAxes = true;    // axes with KIND_TYPE_TRANSDUCERPOSITION 1 are the driver's
  // "PWR" 0 hands back the commands of axes homing or positioning (the job stays).
  bool powerOffCompletesRunning = false;
  // Registers 4 and 59-63; false leaves the value.
  bool (*readBusRegister)(const ModuleAxisRecord& axis, int code, double& value) = nullptr;
  // The bus's part of a request, each with the context; null: none.
  void* context = nullptr;
  // A move was prepared (speed in counts per second).
  void (*movePrepared)(void* context, const PreparedMove& move) = nullptr;
  // A type-20 move with a command is about to start its job.
  void (*probeMoveStarts)(void* context) = nullptr;
  // A reset request, before the axis gets its reset job.
  void (*axisReset)(void* context, ModuleAxisRecord& axis) = nullptr;
  // The TwinCAT module's departures: drive units by KS (speed by KS x 60, ramps by KS, an
  // override of 0 or less leaves the speed), register 0 reads 1.0, no timed windows and no
  // homing sub-code 3, type 101's target taken as given, unhomed positionings refused (47),
  // power requests refused while an axis is busy (18), a released group's axes reset (those
  // still working) with their zero offset cleared.
  bool twinCat = false;
};

// Position conversions; counts are drive units.
double ApplyAxisCorrection(const ModuleFrame& frame, bool forwards, double x,
                           const ModuleAxisRecord& axis);
double CorrectedTargetOf(const ModuleFrame& frame, const char* name);
double UserPositionFromCounts(const ModuleFrame& frame, const ModuleAxisRecord& axis,
                              double counts);
double MachinePositionFromCounts(const ModuleFrame& frame, const ModuleAxisRecord& axis,
                                 double counts);
double UserPositionFromTarget(const ModuleFrame& frame, const ModuleAxisRecord& axis);
double RawUserPositionFromCounts(const ModuleAxisRecord& axis, double counts);

// 0, kBeyondLimit (target clamped, or not representable) or kHomingRequired.
// driveUnitsByKs: the TwinCAT module's units (see BusPolicy::twinCat).
int PrepareAxisMove(ModuleFrame& frame, ModuleAxisRecord& axis, const CommandGroup* group,
                    double target, double speed, PreparedMove& out, bool driveUnitsByKs = false);

class AxisRequests {
 public:
  AxisRequests(ModuleFrame& frame, BusPolicy policy = {});
  ~AxisRequests();
  AxisRequests(const AxisRequests&) = delete;
  AxisRequests& operator=(const AxisRequests&) = delete;

  void Open();   // after the frame's Open
  void Close();  // before the frame's Close

  int IfDrive(int token, void* request, int type, int16_t* answer);
  int HandlerDrive(int token, void* request, int type);
  int SendCommand(const char* axisName, const char* command, int count, const double* parameters);

  // The bus cycle, at the end of a job.
  void CompleteCommandGroup(ModuleAxisRecord& axis);
  // The end of the axis's job: its pending flag cleared, the target synchronised with the
  // actual position, the group completed.
  void CompleteAxisJob(ModuleAxisRecord& axis);
  // The same with the job set idle in the same step under the group lock: a request taken
  // between the two would find the axis idle but still in a group not yet handed back, and
  // refuse a move as another command's with a drive error.
  void EndAxisJob(ModuleAxisRecord& axis);
  CommandGroup* FindCommandGroup(int token);
  CommandGroup* AttachCommandGroup(ModuleAxisRecord* axis, int token);

  // Job starters; 0 or an error code.
  int StartHomingJob(ModuleAxisRecord& axis, int token);
  int StartPositioningJob(ModuleAxisRecord& axis, int token, double target, int index);
  int StartSpeedMoveJob(ModuleAxisRecord& axis, double target, double speed, int index);
  int StartTorqueJob(ModuleAxisRecord& axis, int token, double value, int index);
  void ResetAxisJob(ModuleAxisRecord& axis);

 private:
  CommandGroup* AttachLocked(ModuleAxisRecord* axis, int token);
  CommandGroup* FindLocked(int token);
  void ReleaseGroupLocked(CommandGroup* group);
  bool OtherGroup(const ModuleAxisRecord& axis, int token) const;
  int Moves(int token, void* request, int type, int16_t* answer);
  void FinishAxisJob(ModuleAxisRecord& axis, bool endJob);
  int TakeGroupDoneLocked(ModuleAxisRecord& axis);
  int Registers(void* request, int type);
  int PowerTwinCat(bool on);
  double ReadRegister(const ModuleAxisRecord& axis, int code, double value) const;
  void WriteRegister(ModuleAxisRecord& axis, int code, double value);

  ModuleFrame& frame_;
  BusPolicy policy_;
  std::recursive_mutex groupLock_;
  ListNodePool nodes_;
  RecordListPool pool_;
  RecordList* active_ = nullptr;
};

// A value for a drive's 32-bit field: truncated, saturated, 0 when not finite.
int32_t TruncatedInt32(double v);
// Last requested target := actual counts x STEP.
void SyncTargetToActual(ModuleAxisRecord& axis);
// The working limits and in-use values back to the configuration's, no group.
void ReleaseAxisFromGroup(ModuleAxisRecord& axis);
// The requests' time: 32-bit millisecond ticks, compared modulo 2^32.
bool TickReached(uint32_t now, uint32_t end);

}  // namespace modules
