#pragma once
// What the command lifecycle calls on subsystems that are built elsewhere: the ISO channels
// (end of an ISO process, head run state, element streams), the languages (release of an
// execution context), the motion cancel of a command, the head resumption after an
// auxiliary task and the task groups. One interface, reached through Executive(); the
// default does nothing, since none of those subsystems can have commands before it exists
// (the task groups and the context release, which live below, are the defaults' own).
// The program installs its own at start-up (InstallServerServices, server_process.h), tests a
// recording fake with SetExecutiveServices.
//
// Called under ExecutiveLock, never under a pool lock.
#include <cstdint>

#include "platform/win32/event.h"

struct CommandRecord;
struct ExecutionContext;

class ExecutiveServices {
 public:
  virtual ~ExecutiveServices() = default;

  // ISO channels: end the ISO process of a channel command (flag 0 releases the tool rows).
  virtual void EndIsoProcessCnc(CommandRecord* /*channel*/, int16_t /*flag*/) {}
  virtual void EndIsoProcessTornio(CommandRecord* /*channel*/, int16_t /*flag*/) {}
  // reason 0 normal, 1 no current block, 2 end request; the caller recycles the channel
  // command only when the answer is non-zero.
  virtual int16_t EndIsoProcessForatrice(CommandRecord* /*channel*/, int16_t /*flag*/,
                                         int16_t /*reason*/) {
    return 1;
  }
  // Run state of a CNC head's area (2: a main context remains after the process ended).
  virtual int16_t CncHeadRunState(int16_t /*headNumber*/) { return 0; }
  // Sets the look-ahead-wait flag of a CNC head's area.
  virtual void SetCncLookAheadFlag(int16_t /*headNumber*/) {}
  // Element streams: reset the digital input the stream channel forced; report the
  // completed element of the channel.
  virtual void ResetStreamForcedInput(CommandRecord* /*channel*/) {}
  virtual void PostElementDone(CommandRecord* /*channel*/) {}
  // The last pending stop, hold or resume of an ISO channel has ended (its pending marker
  // is clear again): a kill, Hold or Start that waited for it is taken now.
  virtual void ChannelRequestsEnded(CommandRecord* /*channel*/) {}

  // Languages: removes the activation from every task list and frees it. Default: the
  // language runtime's (language_runtime.cpp).
  virtual void FreeExecutionContext(ExecutionContext* context);
  // Motion: cancels the driver motion still open for the command (the program's:
  // CancelCommandMotion of global_operations.h).
  virtual void CancelCommandMotion(CommandRecord* /*command*/) {}
  // Resumes the channel or head command that a finished auxiliary task worked for.
  virtual void ResumeServedHeadCommand(CommandRecord* /*task*/) {}
  // Takes the command out of every task group it belongs to (task_groups.h).
  virtual void LeaveAllTaskGroups(CommandRecord* command);
};

ExecutiveServices& Executive();
// Installs services (tests); null restores the default.
void SetExecutiveServices(ExecutiveServices* services);

// The events that wake the worker threads the lifecycle signals (auto-reset, initially not
// signalled). The worker start waits on them.
struct WorkerEvents {
  win32::Event cncHead{false, false};      // CncBlockThread
  win32::Event latheHead{false, false};    // LatheBlockThread
  win32::Event drillHead{false, false};    // DrillBlockThread
  win32::Event processStep{false, false};  // ProcessStepThread
  win32::Event lookAhead{false, false};    // LookAheadThread

  // The event of the head block thread of an owner kind (4, 7, 8), else null.
  win32::Event* HeadEvent(int16_t ownerKind);
  void ResetAll();
};

WorkerEvents& WorkerThreadEvents();
