#pragma once
// TKM, the task-management instruction: a task kills, holds, resumes, stops and holds,
// restarts another task or an ISO process, or hands it a value request; and the record
// operations that hold, resume and end one task record, which the executive's kill paths
// use too. Everything runs on the process-step thread under ExecutiveLock.
//
//   TKM op, task [, program] [: option] [, v1 [, v2 [, v3]]] [, result]
//   TKM op, head [: option] ...                      (a number or variable not followed by ',')
//
// A held record waits on HeldCommandList with its hold state (resumeMode) and the list it
// came from (savedList). Requests to the motion of a handle are the 56-byte record of code
// 29 (TaskMotionRequest), sent to the driver (a pending one makes the issuer wait, code 17)
// or handed to the drive module that runs the target (HandlerDrive type 29).
//
// Readings where the literal forms would mislead (each tested):
// - an option the operation has no meaning for gives -105: 0-2 everywhere, 3 only for an ISO
//   resume, 4 only for a task resume (16 x 3 would forge the named-axis marker 0x30);
// - a started task that a kill ends is ended for good (its return list cleared), not handed
//   back to the list it came from;
// - TKM 0 on the issuing task itself ends it (6666); the other operations on itself do
//   nothing (its record is the one running);
// - when the kill visit of an ISO process has ended the channel's owning command, the issuer
//   goes on at once (the heads left to finish end by themselves);
// - a "WIN " wait's time left is end - now in unsigned 32 bits, the resume's deadline now +
//   that.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "server/devicelink/driver_protocol.h"

struct CommandRecord;

constexpr int16_t kTaskMotionCode = 29;
constexpr int kTaskMotionType = 29;  // the request type the modules' HandlerDrive sees
constexpr uint32_t kChannelStopWaitCode = 0x71A0AB0F;
constexpr int16_t kResumeModuleRefused = 123;  // the ETEL module refused the hold
constexpr int16_t kResumeIsoHeld = 2;          // held by TKM as part of an ISO process

enum class TaskMotionMode : int16_t {
  Stop = 0,
  Hold = 1,
  Resume = 2,
  StopAndHold = 3,
  Restart = 4,
  Values = 5,      // values 1, 2, 3
  ValuesFull = 6,  // value 1, 100.0, 100.0
  ValuesZero = 7,  // value 1, 0.0, 0.0
};
constexpr int16_t kNamedAxisMarker = 0x30;
constexpr int16_t kResumeWithoutMove = 0x42;  // a task resume with option 4

#pragma pack(push, 1)
struct TaskMotionRequest {
  VosDrvCommandRecord header;  // code 29, id the issuer's handle, length 56
  int16_t mode;                // TaskMotionMode, option bits 0x10 / 0x20
  int16_t targetHandle;
  double rate;  // 100.0; 10.0 for the driver hold of a task and of an ISO head
  double values[3];
  char axisName[8];  // ISO heads that name an axis
};
#pragma pack(pop)
static_assert(offsetof(TaskMotionRequest, mode) == 12);
static_assert(offsetof(TaskMotionRequest, targetHandle) == 14);
static_assert(offsetof(TaskMotionRequest, rate) == 16);
static_assert(offsetof(TaskMotionRequest, values) == 24);
static_assert(offsetof(TaskMotionRequest, axisName) == 48);
static_assert(sizeof(TaskMotionRequest) == 56);

// The remote-communication resets a kill runs for a task that waits on a service thread's
// list; the defaults do nothing until those services exist.
struct TaskServiceResets {
  std::function<void()> ResetGsmModemState = [] {};
  std::function<void()> ResetTelephonyState = [] {};
  std::function<void()> ResetX10ModemState = [] {};
};
TaskServiceResets& TaskServiceNeighbours();
void RestoreDefaultTaskServiceResets();

// The instruction (family PC, code "TKM ").
int16_t ExecTaskManagementInstruction(CommandRecord& command);

// The record operations; issuer is the record of the task that acts (null from the
// executive), which waits when a driver request it sent stays pending.
void KillTaskCommand(CommandRecord* target, CommandRecord* issuer, int option);
void StopModuleTaskMotion(CommandRecord* target, CommandRecord* issuer);
void EndTaskCommand(CommandRecord* target, CommandRecord* issuer);
void HoldTaskCommand(CommandRecord* target, CommandRecord* issuer, int option);
void HoldStartedTask(CommandRecord* target, CommandRecord* issuer);
void ResumeTaskCommand(CommandRecord* target, CommandRecord* issuer, int option);
void ResumeHeldTask(CommandRecord* target, CommandRecord* issuer);
void ClearTaskHold(CommandRecord* target);
