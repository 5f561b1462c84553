#pragma once
// The global driver commands: requests that act on the whole machine (cycle start, hold,
// stop, servo on, emergency, shutdown motion, the wait for the driver at start-up), the
// motion cancel of one command and the reset of the whole executive.
//
//   queue and send:  ArgumentPool record (20-byte request) ─► pseudo-command on the
//                    motion-wait list ─► SendDriverCommand ─► answer decides:
//                      refused (status not 0/1002)  complete now, logged
//                      pending                      stays; the motion-signal rows finish it
//                      done                         complete now (cycle start, stop: the
//                                                   second request first)
//
// A failed device call reads as a refusal (the link writes status 1000), never as done.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/devicelink/device_services.h"

struct ArgumentRecord;
struct CommandRecord;

// The task registry's release of a task's programs (task_registry.h).
void ReleaseTaskPrograms(CommandRecord* command);

// ---- the machine's state words (read by many threads, each read and written whole) ----

// The pseudo-command or ISO command the shutdown clears (the ISO channels set it).
extern std::atomic<CommandRecord*> ActiveIsoCommand;

// The words the system's HOLD and CYCLESTART and the status methods move.
struct MachineStateWords {
  std::atomic<int16_t> cycleActive{0};       // 1 after a system cycle start, 0 after a hold
  std::atomic<int16_t> servoOnRequested{0};  // servo on asked; the I/O-wait handling takes it
  // Switched off and not yet seen off by the core: a status read before the core took the
  // switch-off still says servo on, and must not turn the machine on again.
  std::atomic<int16_t> servoOffRequested{0};
  std::atomic<int16_t> sampleOverrun{0};      // the driver reports a cycle overrun
  std::atomic<int16_t> stateWordChanged1{0};  // change marks of sub-system 1's two words
  std::atomic<int16_t> stateWordChanged2{0};
  std::atomic<int16_t> ioWaitBusy{0};  // the I/O-wait thread's busy word
  // Sub-system 1's first word, the bit-3 state word (its second is the hold-state word of
  // SystemRunStateWords). -1 not yet read, 0, 1.
  std::atomic<int16_t> bit3StateWord{0};
  // Two words each for sub-systems 2 and 4 (drilling shares 4), from -1.
  std::atomic<int16_t> headWords[2][2] = {{-1, -1}, {-1, -1}};
};
// Word (0 or 1) of sub-system 1, 2 or 4.
int16_t SubSystemStateWord(int subSystem, int word);
MachineStateWords& MachineState();
// Every word back to its start value (the global set-up, tests).
void ResetMachineStateWords();

// ---- what the operations call on parts built elsewhere (default: nothing to do) ----

class GlobalOperationHooks {
 public:
  virtual ~GlobalOperationHooks() = default;
  // A drive module's SendCommand entry (0, axis, command, count, value); results ignored.
  virtual void ModuleAxisCommand(DriveModule /*module*/, const char* /*axisName*/,
                                 const char* /*command*/, int /*count*/, double* /*value*/) {}
  virtual bool ModuleLoaded(DriveModule /*module*/) const { return false; }
  // The task registry: the programs the task holds.
  virtual void ReleaseTaskPrograms(CommandRecord* command) { ::ReleaseTaskPrograms(command); }
  // The automation language: the serial or TCP channel of a transmit command (default:
  // ReleaseTransmitChannel, transmit_threads.h).
  virtual void ReleaseTaskChannel(CommandRecord* command);
  // Task groups and the ISO channels' two wait words, all cleared (task_groups.h,
  // event_signals.h).
  virtual void ResetTaskGroupsAndSignals();
  // The automation language's TCP and serial channel slots: closed and emptied (default:
  // every slot's channel deleted, remote_channels.h).
  virtual void CloseAutomationChannels();
};

GlobalOperationHooks& GlobalHooks();
void SetGlobalOperationHooks(GlobalOperationHooks* hooks);  // nullptr restores the default

// ---- the request record of the global commands ----

#pragma pack(push, 1)
struct GlobalRequestRecord {
  VosDrvCommandRecord header;  // length 20
  double value = 0.0;          // the caller's value (cycle start: 120.0)
};
#pragma pack(pop)
static_assert(sizeof(GlobalRequestRecord) == 20);
static_assert(offsetof(GlobalRequestRecord, value) == 12);

enum class GlobalRequestCode : int16_t {
  ServoOn = -2,
  Emergency = -3,
  Hold = -4,
  CycleStart = -5,
  CycleStartSecond = -6,
  Stop = -7,
  ShutdownMotion = -15,
  DriverReady = -16,
};

// Pseudo-command codes: the motion-signal row that completes each.
enum class PseudoCommandCode : int32_t {
  CycleStart = 91,
  Hold = 92,
  Stop = 93,
  ServoOn = 94,
  EmergencyOrShutdown = 99,
};

constexpr int16_t kGlobalHandleId = -31;
constexpr int16_t kCycleStartHandleId = -131;
constexpr int16_t kCycleStartSecondHandleId = -130;
constexpr int16_t kHoldHandleId = -129;
constexpr double kCycleStartValue = 120.0;
constexpr double kGlobalCommandValue = 10.0;  // what every caller in the server passes

// A 20-byte global request (code, id, length 20, value) written into argument.
void FillGlobalRequest(ArgumentRecord& argument, GlobalRequestCode code, int16_t id, double value);
// Sub-system 1's words marked not yet read and changed (a hold or cycle start moved them).
void MarkSubSystemOneUnread();
// The state words the system's HOLD sets, without its request to the driver.
void MarkMachineHeld();
// The core refused to hold (nothing it could hold: an idle machine) while the server holds
// its tasks: the next cycle start's refusal by the core is then no fault and is not logged.
void NoteHoldWithoutCore();
// The core's answer to a hold with nothing to hold (no motion handle open, servo off, or
// already holding).
constexpr int16_t kCoreHoldRefused = 1;

// The request record a pseudo-command holds; null when it has none.
GlobalRequestRecord* GlobalRequestOf(CommandRecord* command);
// Logs a refused global request with its code and status (the client sees Evento 5).
// While the server shuts down, a core that is not there (gone, or never created) is no
// refusal: the machine it would stop does not run.
void LogRefusedGlobalRequest(const VosDrvCommandRecord& answer);
// Set by the shutdown from its machine stop on; cleared by the start-up.
void SetServerShuttingDown(bool shuttingDown);
// The second request of a cycle start (-6) or a stop (-7): the record rewritten in place
// with code and id and sent again. True when it waits (status 0); otherwise its command is
// to end, a refusal logged (1002 is no refusal).
bool SendSecondGlobalRequest(GlobalRequestRecord& request, GlobalRequestCode code, int16_t id);

// ---- the operations ----

// Answer of the operations whose callers act on it.
enum class GlobalOutcome { Accepted, Refused };

void SendCycleStartCommand();
// Refused when the core refuses the hold (logged): HoldActive is then left as it was.
GlobalOutcome SendHoldCommand(double value);
void ClearHeadAreas(double value);
GlobalOutcome SendServoOnCommand(double value);
// The emergency stop itself; the device link's SendEmergencyCommand reaches it once the
// start-up has installed GlobalEmergencyStop.
void SendEmergencyCommandToDriver(double value);
void SendShutdownMotionCommand(double value);

// The machine switched off and on (SystemCommand 1 and 2, the PLC's machine enable). Off:
// MachineRunning 0 (changed) and the emergency command. On: the servo-on command and,
// unless the driver refused it, the servo-on request and MachineRunning 1 (changed); false
// when it refused.
void SwitchMachineOff();
bool SwitchMachineOn();

// Bounded by kDriverReadyLimitMs of the Clock; true when the driver reported ready.
constexpr uint32_t kDriverReadyLimitMs = 10000;
constexpr uint32_t kDriverReadyPollMs = 10;
bool WaitDriverReady(double value);

// Caller holds ExecutiveLock.
void CancelCommandMotion(CommandRecord* command);

// The drive modules' SendCommand (no command, the axis name, command, count, value) for every
// physical axis of each loaded module's bus, in the modules' power order. Caller holds
// ExecutiveLock.
void SendToModuleAxes(const char* command, int count, double value);

// The reset of the executive. The pause for a pending stop is taken with the lock left.
constexpr uint32_t kPendingStopPauseMs = 100;
void StopAllTasks();

// Waits, without ExecutiveLock, until no machine stop waits on the motion-wait list (the
// motion signal takes it off when the core's stop has ended), at most kMachineStopLimitMs of
// real time whatever clock the server runs on. The core's end of a stop frees every motion
// handle: a start before it would lose its motion. False, logged, when the bound ran out.
constexpr uint32_t kMachineStopLimitMs = 10000;
bool WaitForMachineStop();

// The executive emptied as StopAllTasks does, for the field-bus shutdown: no head-area
// clear, ZEROONRESET outputs written 0 without their edge tasks. keep (the task that asked
// for the shutdown) is left where it is.
void EmptyExecutiveForShutdown(CommandRecord* keep = nullptr);

// ---- the reset's steps, which StopAllTasks and the language's RST share ----
// Caller holds ExecutiveLock.

// What the walks leave alone. StopAllTasks: the resident commands; RST: the commands whose
// completion kind is set (a caller waits for them), and its own task.
struct ExecutiveWalkRules {
  bool byCompletionKind = false;    // else by the resident flag
  bool canOpenList = true;          // the CANopen wait list walked
  bool serviceRequestList = false;  // the parent-wait list (ServiceRequestWaitList) walked too
  bool clearParkedWord = false;     // a parked-handle task's word cleared before it ends
  CommandRecord* keep = nullptr;    // left where it is
};

// Motion-wait and service-wait lists: a command that stays is completed (back to its caller),
// one that belongs to no channel is ended, a channel's child stays.
void StopWaitLists(const ExecutiveWalkRules& rules);
// The wait lists, then every task list: the program-control, module-wait, I/O-wait,
// transmit (channel released first), sound, process-step and parked-handle lists.
void StopTaskLists(const ExecutiveWalkRules& rules);
// Event signals 65-128 set and 1-64 clear, task groups and the ISO wait words cleared.
void ResetWaitSignals();
// The held, timed-wait, event-wait, acknowledge and parent-wait lists: channel commands end
// their channel, tasks are ended; those that stay are left.
void EndHeldTasks(const ExecutiveWalkRules& rules);
// The CNC, lathe and drilling channel lists emptied, each command's channel ended.
void EmptyChannelLists(bool forShutdown);
void ClearAxisJogFlags();
void ClearSpindleRunStates();  // run state 0, run value 0.0
// Outputs to their reset state: last value unknown; ZEROONRESET outputs written 0 (and their
// edge tasks started when asked); inputs' last value unknown.
void ResetIoPoints(bool startEdgeTasks);
// The 32 head areas cleared as at start-up (tool kept), unless GeneralStatus bit 0x10 says not.
void ReinitialiseHeadAreas();
// The service request that drops every pending service (operation 6).
void SendStopServiceDrop();

// The emergency stop the device link's error paths call (installed by the start-up).
class GlobalEmergencyStop final : public EmergencyStop {
 public:
  void SendEmergencyCommand(double value) override { SendEmergencyCommandToDriver(value); }
};
