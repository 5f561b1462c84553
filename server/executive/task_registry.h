#pragma once
// Which task runs a program, and the kills by program name.
//
// There is no table of running programs: a program runs while some queued CommandRecord
// carries a context chain (the task context and the contexts of its calls, linked by next)
// in which a context holds a program whose stored path (upper case) equals the name. The
// questions walk the executive's command lists in fixed orders (the tables below); the first
// match ends a search.
//
// Names: every operation that takes a name upper-cases the caller's text in place, then
// compares it exactly with the stored paths. An empty name, or one longer than a stored
// path can be, finds nothing (and unloads nothing).
//
// Shared programs: a compiled program counts its holders. Releasing a task's programs and
// the unloads by name drop only what this task holds; a program another live task still
// runs is freed when that task lets go of it.
//
// Locks: the PLC thread locks (signal, cycle, interrupt) come before ExecutiveLock; the
// operations that take both take them in that order.
#include <cstdint>

#include "server/records/command_record.h"

// The command lists a search can visit.
enum class TaskList : uint8_t {
  MotionWait,
  ServiceWait,  // the service-signal thread's list
  EventWait,
  ProgramControlA,
  ProgramControlB,
  TimedWait,
  ServiceRequestWait,
  EtelWait,
  TwinCatWait,
  CanOpenWait,
  PellorWait,
  ControllerWait,
  IoWait,
  IoWait2,  // the second I/O-wait list: tasks of the IO family wait there too
  WinWait,
  ProcessStep,
  Transmit,
  Sound,
  Gsm,        // the communication service threads' lists: searched only while
  Telephony,  // their thread runs
  X10,
  HeldCommand,
  PlcInterrupt,
  PlcCycle,
  PlcSignal,
  CncChannel,
  CncChildWait,
  LookAhead,
  ElementWait,
  LatheChannel,
  LatheChildWait,
  DrillChannel,
  DrillChildWait,
  DrillMacroWait,
  LatheMacroWait,
};

// The list a TaskList names now; null when it does not exist (not created, or its thread
// does not run).
CommandList* CommandListOf(TaskList list);

// ---- search orders ----

inline constexpr TaskList kFindTaskOrder[] = {
    // FindTaskByProgram, IsProgramRunning
    TaskList::MotionWait,     TaskList::ServiceWait,
    TaskList::EventWait,      TaskList::ProgramControlB,
    TaskList::TimedWait,      TaskList::ServiceRequestWait,
    TaskList::EtelWait,       TaskList::TwinCatWait,
    TaskList::CanOpenWait,    TaskList::PellorWait,
    TaskList::ControllerWait, TaskList::IoWait,
    TaskList::IoWait2,        TaskList::WinWait,
    TaskList::ProcessStep,    TaskList::Transmit,
    TaskList::Sound,          TaskList::Gsm,
    TaskList::Telephony,      TaskList::X10,
    TaskList::HeldCommand,
};

inline constexpr TaskList kRunningAllLocksOrder[] = {
    // IsProgramRunningAllLocks
    TaskList::MotionWait,
    TaskList::ServiceWait,
    TaskList::HeldCommand,
    TaskList::ProgramControlA,
    TaskList::TimedWait,
    TaskList::ServiceRequestWait,
    TaskList::EtelWait,
    TaskList::TwinCatWait,
    TaskList::CanOpenWait,
    TaskList::PellorWait,
    TaskList::ControllerWait,
    TaskList::IoWait,
    TaskList::IoWait2,
    TaskList::WinWait,
    TaskList::ProcessStep,
    TaskList::PlcInterrupt,
    TaskList::Gsm,
    TaskList::Telephony,
    TaskList::X10,
    TaskList::PlcCycle,
    TaskList::PlcSignal,
};

inline constexpr TaskList kKillTaskOrder[] = {
    // KillTaskByProgram
    TaskList::MotionWait, TaskList::ServiceWait,     TaskList::ProgramControlA,
    TaskList::Transmit,   TaskList::TimedWait,       TaskList::ServiceRequestWait,
    TaskList::EtelWait,   TaskList::TwinCatWait,     TaskList::CanOpenWait,
    TaskList::PellorWait, TaskList::ControllerWait,  TaskList::IoWait,
    TaskList::IoWait2,    TaskList::WinWait,         TaskList::ProcessStep,
    TaskList::EventWait,  TaskList::ProgramControlB, TaskList::HeldCommand,
};

inline constexpr TaskList kTaskStateOrder[] = {
    // GetTaskStateByProgram: no transmit list
    TaskList::MotionWait,
    TaskList::ServiceWait,
    TaskList::ProgramControlA,
    TaskList::TimedWait,
    TaskList::ServiceRequestWait,
    TaskList::EtelWait,
    TaskList::TwinCatWait,
    TaskList::CanOpenWait,
    TaskList::PellorWait,
    TaskList::ControllerWait,
    TaskList::IoWait,
    TaskList::IoWait2,
    TaskList::WinWait,
    TaskList::ProcessStep,
    TaskList::EventWait,
    TaskList::ProgramControlB,
    TaskList::HeldCommand,
};

// The debugger's searches. Short names of the client's tables: TW timed wait, EW event wait,
// MW motion wait, SV service, SP program control B, SW service request, IO both I/O-wait
// lists, PK win wait, HC held command, M the five module waits, PS process step, TX
// transmit, SO sound, O the communication services.
inline constexpr TaskList kRegistryReadOrder[] = {
    // GetSubSystemProcessRegistry: TW EW MW SV SP SW IO PK HC M PS TX SO O
    TaskList::TimedWait,   TaskList::EventWait,       TaskList::MotionWait,
    TaskList::ServiceWait, TaskList::ProgramControlB, TaskList::ServiceRequestWait,
    TaskList::IoWait,      TaskList::IoWait2,         TaskList::WinWait,
    TaskList::HeldCommand, TaskList::EtelWait,        TaskList::TwinCatWait,
    TaskList::CanOpenWait, TaskList::PellorWait,      TaskList::ControllerWait,
    TaskList::ProcessStep, TaskList::Transmit,        TaskList::Sound,
    TaskList::Gsm,         TaskList::Telephony,       TaskList::X10,
};

inline constexpr TaskList kRegistryWriteOrder[] = {
    // SetSubSystemProcessRegistry: MW SV EW SP TW SW M IO PK PS TX SO O HC
    TaskList::MotionWait,     TaskList::ServiceWait,
    TaskList::EventWait,      TaskList::ProgramControlB,
    TaskList::TimedWait,      TaskList::ServiceRequestWait,
    TaskList::EtelWait,       TaskList::TwinCatWait,
    TaskList::CanOpenWait,    TaskList::PellorWait,
    TaskList::ControllerWait, TaskList::IoWait,
    TaskList::IoWait2,        TaskList::WinWait,
    TaskList::ProcessStep,    TaskList::Transmit,
    TaskList::Sound,          TaskList::Gsm,
    TaskList::Telephony,      TaskList::X10,
    TaskList::HeldCommand,
};

inline constexpr TaskList kProcessParametersOrder[] = {
    // GetSubSystemProcessParameters of the tasks: TW MW SV EW SP TW SW M IO PK PS TX SO O HC
    TaskList::TimedWait,
    TaskList::MotionWait,
    TaskList::ServiceWait,
    TaskList::EventWait,
    TaskList::ProgramControlB,
    TaskList::TimedWait,
    TaskList::ServiceRequestWait,
    TaskList::EtelWait,
    TaskList::TwinCatWait,
    TaskList::CanOpenWait,
    TaskList::PellorWait,
    TaskList::ControllerWait,
    TaskList::IoWait,
    TaskList::IoWait2,
    TaskList::WinWait,
    TaskList::ProcessStep,
    TaskList::Transmit,
    TaskList::Sound,
    TaskList::Gsm,
    TaskList::Telephony,
    TaskList::X10,
    TaskList::HeldCommand,
};

inline constexpr TaskList kValueDebugOrder[] = {
    // GetValueDebug: TW EW MW SP SV O SW IO PK HC M PS TX SO O
    TaskList::TimedWait,
    TaskList::EventWait,
    TaskList::MotionWait,
    TaskList::ProgramControlB,
    TaskList::ServiceWait,
    TaskList::Gsm,
    TaskList::Telephony,
    TaskList::X10,
    TaskList::ServiceRequestWait,
    TaskList::IoWait,
    TaskList::IoWait2,
    TaskList::WinWait,
    TaskList::HeldCommand,
    TaskList::EtelWait,
    TaskList::TwinCatWait,
    TaskList::CanOpenWait,
    TaskList::PellorWait,
    TaskList::ControllerWait,
    TaskList::ProcessStep,
    TaskList::Transmit,
    TaskList::Sound,
    TaskList::Gsm,
    TaskList::Telephony,
    TaskList::X10,
};

// The lists searched for a channel after the motion-wait sub-commands are released: the
// shared lists (service-wait and held-command only for commands without a head link), then
// the head kind's own.
inline constexpr TaskList kChannelSharedOrder[] = {
    TaskList::ServiceWait, TaskList::HeldCommand, TaskList::TimedWait,
    TaskList::EventWait,   TaskList::WinWait,     TaskList::ServiceRequestWait,
};
inline constexpr TaskList kCncChannelOrder[] = {TaskList::CncChannel, TaskList::CncChildWait,
                                                TaskList::LookAhead, TaskList::ElementWait};
inline constexpr TaskList kLatheChannelOrder[] = {TaskList::LatheChannel, TaskList::LatheChildWait,
                                                  TaskList::LatheMacroWait};
inline constexpr TaskList kDrillChannelOrder[] = {TaskList::DrillChannel, TaskList::DrillChildWait,
                                                  TaskList::DrillMacroWait};

// ---- questions (caller's lock) ----

// 1 when a context of the command's chain holds the program (name upper-cased in place).
int16_t TaskRunsProgram(const CommandRecord* command, char* name);
// 1 when a context of the chain holds the program and was started at taskName.
int16_t TaskRunsProgramInPath(const CommandRecord* command, char* name, const char* taskName);
// Owner kind 1 only: every context of the chain lets go of its program (UnloadGpProgram)
// and is left without one.
void ReleaseTaskPrograms(CommandRecord* command);

// The first task of the find order running the program at taskName (null: at any section).
// The name is upper-cased, the task name is not. Caller holds ExecutiveLock.
CommandRecord* FindTaskByProgram(char* name, const char* taskName);
// 1 running, 0 not. Under ExecutiveLock.
int16_t IsProgramRunning(char* name);
constexpr int16_t kPlcLocksBusy = -1;
// As IsProgramRunning over its own order, PLC lists included; under the PLC locks and then
// ExecutiveLock. kPlcLocksBusy when the PLC locks stayed taken past their bound.
int16_t IsProgramRunningAllLocks(char* name);

// ---- kills ----

// Kills the first task of the kill order running the program, then unloads every compiled
// program of that path. 1 when a task was killed. Under ExecutiveLock.
int16_t KillTaskByProgram(char* name);
// As KillTaskByProgram over its own order; *resident receives the killed task's resident
// flag (0 when none was killed; resident may be null).
int16_t GetTaskStateByProgram(char* name, int16_t* resident);
// The PLC program kill: every matching task of the PLC interrupt-task and cycle lists is
// destroyed, the first of the PLC signal list completed; the compiled PLC program is
// unloaded and all 64 interrupt slots disarmed. 1 when a task was found. Under the PLC
// locks, then ExecutiveLock; kPlcLocksBusy, with nothing done, when the PLC locks stayed
// taken past their bound (plc_thread_locks.h).
int16_t KillQueuedTaskByProgram(char* name);
// Releases the motion-wait sub-commands of the program's channel commands and stops the
// first channel running it. 1 when a channel was found. Under ExecutiveLock.
int16_t KillCncChannelByProgram(char* name);
int16_t KillLatheChannelByProgram(char* name);
int16_t KillDrillChannelByProgram(char* name);

// The PLC interrupt slots a PLC kill disarms.
constexpr int kPlcInterruptSlots = 64;
