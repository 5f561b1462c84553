/*
 * Turns client calls into manual axis commands, queued motion instructions and driver records,
 * answering 0 or 1 with the reason in *piError. Argument checks come before anything is queued or
 * sent, so most refusals leave the machine as it was. A motion handle lives through three calls:
 * one takes a number from the pool, the next compile an instruction and put a command carrying
 * that number on ProcessStepList, and the last aborts and recycles the parked command. Those
 * methods share the command lists with the executive, so they take ExecutiveLock first and
 * AxisHandleLock inside it. The dynamics and position methods fill a record, send it and read the
 * answer from the same record.
 */
#include "server/com/axis_command_methods.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "platform/win32/event.h"
#include "platform/win32/lock.h"
#include "server/com/system_status_methods.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/handle_release.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/global_operations.h"
#include "server/executive/language_runtime.h"
#include "server/executive/worker_threads.h"
#include "server/records/command_lists.h"
#include "server/records/event_log.h"
#include "server/records/handle_pools.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr int kNoError = 0;
constexpr int kNoDevice = 1;
constexpr int kNoElement = 2;
constexpr int kNoPartnerOrKind = 3;
constexpr int kRefused = 4;
constexpr int kNotCompiled = 5;
constexpr int kStopPending = 6;
// Same value as kNoElement: a 2 can only be understood together with the method that returned it.
constexpr int kDynamicsRefused = 2;

// The methods' text buffers, terminator included (names: kMethodNameChars).
constexpr size_t kCommandBufferChars = 32;
constexpr size_t kParametersBufferChars = 512;
constexpr size_t kLineBufferChars = 164;

constexpr int16_t kNotifyForSynchronous = 2;
constexpr int16_t kSeverityError = -99;

// Answers 1 so that a caller can write "return Refuse(...)" and set both results at once. With a
// null piError the client learns only that the call was refused.
int Refuse(int* piError, int error) {
  if (piError != nullptr) *piError = error;
  return 1;
}

void ClearError(int* piError) {
  if (piError != nullptr) *piError = kNoError;
}

// The compiled line is the caller's: the executive frees it once it ran; a line that is not
// queued goes back here.
void ReleaseInstruction(GpInstruction* instruction) {
  // Null is accepted, so a caller need not test first. One caller already holds ExecutiveLock
  // here, so AllocatorLock has to come after it in the lock order.
  if (instruction == nullptr) return;
  win32::Guard guard(AllocatorLock());
  ReleaseBlock(instruction);
}

void WakeProcessStep() { WorkerEvent(WorkerId::ProcessStep).Set(); }

bool NameFitsRequest(const ManualElement& e) {
  // Strictly less, because the terminator needs one of the kManualNameBytes.
  return std::strlen(ManualElementName(e)) < kManualNameBytes;
}

// The command parked for a handle key, null when none.
CommandRecord* FindParkedHandle(int16_t key) {
  // Key 0 is turned away before the search because records that must not be found again carry
  // parkedHandle 0; without the test a call with handle 0 would pick one of them up. Positions
  // count from 1 and the first null ends the list. The caller holds the locks that keep the list
  // still.
  if (ParkedHandleList == nullptr || key == 0) return nullptr;
  for (int32_t p = 1;; ++p) {
    CommandRecord* c = CommandPool.ListGetAt(ParkedHandleList, p);
    if (c == nullptr) return nullptr;
    if (c->parkedHandle == key) return c;
  }
}

bool AllFinite(std::initializer_list<double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

std::string SystemDynamicsProblem(const std::array<double, 6>& values) {
  static constexpr const char* kNames[] = {"dVelocity",         "dAcceleration",
                                           "dDecelleration",    "dVelocityPerc",
                                           "dAccelerationPerc", "dDecellerationPerc"};
  // Stops at the first bad value, so the text names one parameter even when several are wrong. The
  // index selects the rule: 0 to 2 are limits, 3 is the speed override, 4 and 5 the other
  // percentages. {0.5, 0, 0, 100, 0, 0} gives "dVelocity = 0.5", while {0, 0, 0, 100, 0, 0} gives
  // an empty text.
  for (size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    const bool limit = i < 3;
    bool ok = std::isfinite(v);
    if (ok && limit) ok = v == 0.0 || v >= 1.0;                  // 0: the machine's own limit
    if (ok && i == 3) ok = v > 0.0 && v <= 100.0;                // 0 would stop every axis
    if (ok && i > 3) ok = v == 0.0 || (v >= 1.0 && v <= 100.0);  // 0: 100 %
    if (!ok) {
      char text[96];
      std::snprintf(text, sizeof text, "%s = %g", kNames[i], v);
      return text;
    }
  }
  return {};
}

win32::CriticalSection& AxisHandleLock() {
  // Between ExecutiveLock and DriverLock in the lock order.
  static win32::CriticalSection lock("AxisHandleLock", static_cast<win32::LockRank>(25));
  return lock;
}

int SendCommandAxisMethod(const void* owner, int iKindName, std::string_view sAxisName,
                          int iNumberAxis, int iKindCommand, double dPosition, int iMode,
                          double dVelocity, double dAcceleration, double dDecelleration,
                          int* piError) {
  // Runs in a fixed order: device, finite values, way of naming, element, pending stop, then the
  // command itself, so the earliest failing test decides the error. Acceleration and deceleration
  // are tested for finiteness but not passed on; iMode and dPosition matter to kind 3 alone, and
  // owner to the jogs.
  ClearError(piError);
  if (!DriverDeviceOpen()) return Refuse(piError, kNoDevice);
  // A value that is not a finite number never becomes a speed or a position; a stop is never
  // refused for one.
  if (iKindCommand != 2 &&
      !AllFinite({dVelocity, dAcceleration, dDecelleration, iKindCommand == 3 ? dPosition : 0.0})) {
    return Refuse(piError, kRefused);
  }
  // Neither by name nor by number: no element is named, so nothing could be done.
  if (iKindName != 1 && iKindName != 2) return Refuse(piError, kNoElement);

  ManualElement first;
  std::string_view partnerName;
  bool hasPartner = false;
  if (iKindName == 1) {
    // The limit covers the whole text, comma and partner included.
    if (sAxisName.size() >= kMethodNameChars) return Refuse(piError, kNoElement);
    // "X,Y,Z" gives first "X" and partner "Y", and the rest is ignored. Without a comma find
    // answers npos and substr takes the whole text. "X," still asks for a partner, with an empty
    // name. The partner is looked up for a jog only; other kinds act on the first name alone.
    const size_t comma = sAxisName.find(',');
    first = FindManualElement(sAxisName.substr(0, comma), ManualSearch::AxesAndSpindles);
    if (comma != std::string_view::npos) {
      hasPartner = true;
      partnerName = sAxisName.substr(comma + 1);
      partnerName = partnerName.substr(0, partnerName.find(','));
    }
  } else {
    first = FindMethodElement(2, {}, iNumberAxis);
  }
  // A name the request's entry cannot hold is never sent.
  if (first.kind == ManualElementKind::None || !NameFitsRequest(first))
    return Refuse(piError, kNoElement);
  // Tested after the lookup, so an unknown element answers 2 even while a stop is pending. It
  // applies to every kind, the single-axis stop included.
  if (StopInProgress.load() != 0) return Refuse(piError, kStopPending);

  const std::string name = ManualElementName(first);
  switch (iKindCommand) {
    case 1: {
      int16_t answer = 0;
      if (hasPartner) {
        const ManualElement partner = FindManualElement(partnerName, ManualSearch::AxesAndSpindles);
        if (partner.kind == ManualElementKind::None || !NameFitsRequest(partner)) {
          return Refuse(piError, kNoPartnerOrKind);
        }
        answer = JogAxisPair(name, ManualElementName(partner), dVelocity, owner);
      } else {
        answer = JogAxis(name, dVelocity, owner);
      }
      // The jog's own answer code is reduced to refused or accepted; the client does not see which
      // reason it was.
      return answer != 0 ? Refuse(piError, kRefused) : 0;
    }
    case 2:
      return StopAxisCommand(name) != 0 ? Refuse(piError, kRefused) : 0;
    case 3:
      // A spindle can be jogged or stopped here but has no target position to move to.
      if (first.kind == ManualElementKind::Spindle) return Refuse(piError, kRefused);
      return MoveAxisTo(name, dPosition, dVelocity, iMode) != 0 ? Refuse(piError, kRefused) : 0;
    case 4:
      // Narrower than the move: a virtual axis is refused here as well as a spindle.
      if (first.kind != ManualElementKind::PhysicalAxis) return Refuse(piError, kRefused);
      return StartAxisCommand19(name) != 0 ? Refuse(piError, kRefused) : 0;
    default:
      return Refuse(piError, kNoPartnerOrKind);
  }
}

int ChangeOnFlyDinamicParameterAxisMethod(int iKindName, std::string_view sAxisName,
                                          int iNumberAxis, int /*iMode*/, double dVelocity,
                                          double dAcceleration, double dDecelleration,
                                          int* piError) {
  // Checks the arguments and the element, then answers; the three values go no further. A 0
  // therefore means that the element exists, not that its motion changed. A value that is not
  // finite is reported before a bad name.
  ClearError(piError);
  if (!DriverDeviceOpen()) return Refuse(piError, kNoDevice);
  if (!AllFinite({dVelocity, dAcceleration, dDecelleration})) {
    return Refuse(piError, kNoPartnerOrKind);
  }
  if (iKindName != 1 && iKindName != 2) return Refuse(piError, kNoElement);
  const ManualElement e = FindMethodElement(iKindName, sAxisName, iNumberAxis);
  return e.kind == ManualElementKind::None ? Refuse(piError, kNoElement) : 0;
}

int OpenHandleAxesMethod(int* piHandle, int* piError) {
  ClearError(piError);
  if (!DriverDeviceOpen()) return Refuse(piError, kNoDevice);
  // An exhausted pool answers 0 and logs it.
  const int16_t handle = AllocHandle(HandleKind::AxisGroup);
  // A 0 from an exhausted pool is handed on with result 0, so the client has to test the handle
  // and not just the result.
  if (piHandle != nullptr) *piHandle = handle;
  return 0;
}

int CommandMotionAxesMethod(int iHandle, std::string_view sCommand, std::string_view sParameters,
                            int iNotifyRequest, int* piError, int iCookie) {
  ClearError(piError);
  if (!DriverDeviceOpen()) return Refuse(piError, kNoDevice);
  // Texts beyond their buffers, or a line beyond its own, compile to nothing.
  if (sCommand.size() >= kCommandBufferChars || sParameters.size() >= kParametersBufferChars) {
    return Refuse(piError, kNotCompiled);
  }
  // Builds the one-line form the language runtime compiles: command "ABC" with parameters "1,2"
  // becomes "-ABC/1,2".
  std::string line = "-";
  line += sCommand;
  line += '/';
  line += sParameters;
  // This is the tighter limit: at most 163 characters, so a three-letter command leaves 163 - 5 =
  // 158 for the parameters, well below their own 511.
  if (line.size() >= kLineBufferChars) return Refuse(piError, kNotCompiled);
  GpInstruction* instruction = nullptr;
  {
    // Held for the compilation only; the stop test and the release of a refused line happen
    // outside it.
    win32::Guard executive(ExecutiveLock());
    instruction = Language().CompileGpLine(line.c_str());
  }
  if (instruction == nullptr) return Refuse(piError, kNotCompiled);
  // Comes after the compilation, so a line that does not compile answers 5 even during a stop. The
  // instruction is not queued yet and still belongs to this method, which has to free it.
  if (StopInProgress.load() != 0) {
    ReleaseInstruction(instruction);
    return Refuse(piError, kStopPending);
  }

  const int16_t key = static_cast<int16_t>(iHandle);
  win32::Event* done = nullptr;
  {
    // Kept until the last field is set. The command enters ProcessStepList before it is filled in,
    // and this lock is what hides the half-filled record from others that walk the list under it.
    win32::Guard executive(ExecutiveLock());
    CommandRecord* command = nullptr;
    {
      win32::Guard handles(AxisHandleLock());
      command = FindParkedHandle(key);
      // Search and move are one step under AxisHandleLock, so two calls with the same handle
      // cannot both take the parked command.
      if (command != nullptr) CommandPool.MoveCommand(ParkedHandleList, ProcessStepList, command);
    }
    // Nothing is parked on the handle's first instruction, so a fresh record is taken from the
    // pool.
    if (command == nullptr) {
      command = ProcessStepList != nullptr ? CommandPool.NewCommand(ProcessStepList) : nullptr;
      if (command == nullptr) {
        ReleaseInstruction(instruction);
        return 0;
      }
      // The key left here is what lets a later call find the record once it is parked. With 0,
      // FindParkedHandle can never match it, so a new "ABC" record is not picked up again.
      command->parkedHandle = sCommand == "ABC" ? 0 : key;
    }
    // A requeued record still holds the values of its previous instruction, so each field the new
    // one depends on is set again. parkedHandle is left alone and keeps its key.
    command->handle = key;
    command->completionValue = iNotifyRequest;
    command->completionKind = kCompletionAxisMotion;
    command->caller = iCookie;
    command->instruction = instruction;
    command->motionOpen = 0;
    command->ownerKind = 0;
    command->stepMode = 0;
    command->commandCode = 0;
    command->requestArgument = nullptr;
    command->resultArgument = nullptr;
    command->servedCommand = nullptr;
    command->programContext = nullptr;
    command->cncChannel = nullptr;
    command->latheChannel = nullptr;
    command->drillChannel = nullptr;
    if (iCookie == kCallerSynchronous) {
      // Stored in the record before the lock is released and the worker is woken, so the command
      // cannot finish without the event in place.
      done = new win32::Event(false, false);
      command->callerEvent = done;
      // A waiting caller that asked for no notification gets 2 instead, so the completion value is
      // not 0 while a thread waits on it.
      if (command->completionValue == 0) command->completionValue = kNotifyForSynchronous;
    }
  }
  // Signalled after ExecutiveLock is released, so the woken thread does not run straight into a
  // lock held here.
  WakeProcessStep();
  if (done != nullptr) {
    // Waits without holding either lock and without a time limit; the event belongs to this call
    // and is deleted after the wait.
    done->Wait();
    delete done;
  }
  return 0;
}

int CloseHandleAxesMethod(int iHandle, int* piError) {
  ClearError(piError);
  const int16_t key = static_cast<int16_t>(iHandle);
  // Both locks are held to the end, so no motion call can requeue the parked command while it is
  // being taken apart.
  win32::Guard executive(ExecutiveLock());
  win32::Guard handles(AxisHandleLock());
  CommandRecord* command = FindParkedHandle(key);
  if (command == nullptr) {
    // Only a handle that is open can be closed: one never opened, or closed already, is
    // refused and changes nothing.
    if (!HandleInUse(HandleKind::AxisGroup, iHandle)) return Refuse(piError, kNotAnOpenAxisHandle);
    // With no parked command, as for a handle opened and never given an instruction, there is only
    // the number to give back.
    FreeHandle(iHandle);
    return 0;
  }
  // The release of the handle in the modules and the driver, its service requests dropped,
  // the handle back to its pool.
  AbortHandleMotion(command, key);
  VosDrvServiceRecord drop{};
  drop.operation = kServiceReleaseOperation;
  drop.handle = key;
  SendServiceCommand(&drop);
  FreeHandle(iHandle);
  // Cleared before recycling so that the record carries neither the freed number nor a pending
  // completion into its next use.
  command->handle = 0;
  command->motionOpen = 0;
  command->completionValue = 0;
  command->completionKind = kCompletionNone;
  command->parkedHandle = 0;
  RecycleCommand(CommandPool, ParkedHandleList, command);
  return 0;
}

int ChangeDinamicParameterSystemMethod(double dVelocity, double dAcceleration,
                                       double dDecelleration, double dVelocityPerc,
                                       double dAccelerationPerc, double dDecellerationPerc,
                                       int* piError) {
  ClearError(piError);
  if (!DriverDeviceOpen()) return Refuse(piError, kNoDevice);
  const std::string wrong =
      SystemDynamicsProblem({dVelocity, dAcceleration, dDecelleration, dVelocityPerc,
                             dAccelerationPerc, dDecellerationPerc});
  // One bad value refuses all six; no module and no driver has seen any of them at this point.
  if (!wrong.empty()) {
    LogEvent("Parametri dinamici di sistema rifiutati, nulla cambia: " + wrong, kSeverityError);
    return Refuse(piError, kDynamicsRefused);
  }
  SystemDynamicsRecord record{};
  record.header.code = kSystemDynamicsCode;
  record.header.id = -1;
  record.header.length = sizeof record;
  record.velocity = dVelocity;
  record.acceleration = dAcceleration;
  record.deceleration = dDecelleration;
  record.velocityPerc = dVelocityPerc;
  record.accelerationPerc = dAccelerationPerc;
  record.decelerationPerc = dDecellerationPerc;
  {
    // The modules are called under ExecutiveLock, the driver after it. The modules' answer is not
    // looked at: the driver receives the record in any case, and its header decides the result.
    win32::Guard executive(ExecutiveLock());
    OfferToDriveModules({DriveModule::TwinCat, DriveModule::CanOpen, DriveModule::Controller},
                        nullptr, &record.header, kSystemDynamicsType);
  }
  SendDriverCommand(&record.header);
  if (IsRefused(record.header)) {
    LogRefusedGlobalRequest(record.header);
    return Refuse(piError, kDynamicsRefused);
  }
  return 0;
}

int ChangeDinamicParameterSpeedSystemMethod(double dVelocityPerc, int* piError) {
  ClearError(piError);
  if (!DriverDeviceOpen()) return Refuse(piError, kNoDevice);
  // Sends one request per spindle and stops at the first failure without undoing earlier ones.
  // With three spindles and the second refused, the first has the new percentage and the third
  // keeps its old one. With no spindles nothing is sent and the answer is 0.
  for (int i = 0; i < SpindleCount; ++i) {
    const SpindleDefinition* spindle = SpindleTable[i];
    if (spindle == nullptr) continue;
    if (std::strlen(spindle->name) >= kManualNameBytes) return Refuse(piError, kNoElement);
    AxisParameterRequest record;
    record.header.code = kAxisRegisterWriteCode;
    record.header.id = -1;
    record.header.length = sizeof record;
    record.count = 1;
    record.parameter = kSpindleSpeedRegister;
    std::memcpy(record.entries[0].name, spindle->name,
                strnlen(spindle->name, sizeof record.entries[0].name));
    record.entries[0].value = dVelocityPerc;
    SendDriverCommand(&record.header);
    if (IsRefused(record.header)) {
      LogRefusedGlobalRequest(record.header);
      return Refuse(piError, kDynamicsRefused);
    }
  }
  return 0;
}

int GetVirtualAxesPositionsMethod(std::string_view sAxisX, std::string_view sAxisY,
                                  double dToolDimension, int iAbsolute, int iKindRead,
                                  double* dElements, int* piError) {
  ClearError(piError);
  if (!DriverDeviceOpen()) return Refuse(piError, kNoDevice);
  // Only 8 bytes travel, so a longer name would arrive unterminated.
  if (sAxisX.size() >= kManualNameBytes || sAxisY.size() >= kManualNameBytes) {
    return Refuse(piError, kNoElement);
  }
  // Zeroed first, so the short names copied below end in a zero byte and results not filled in
  // read as 0.
  VirtualPositionsRecord record{};
  record.header.code = kVirtualPositionsCode;
  record.header.id = -1;
  record.header.length = sizeof record;
  std::memcpy(record.axisX, sAxisX.data(), sAxisX.size());
  std::memcpy(record.axisY, sAxisY.data(), sAxisY.size());
  record.kindRead = static_cast<int16_t>(iKindRead);
  // Adds the bit without disturbing the others: iKindRead 1 with iAbsolute 1 sends 1 | 2 = 3. Any
  // other iAbsolute leaves the bit as iKindRead had it.
  if (iAbsolute == 1) record.kindRead = static_cast<int16_t>(record.kindRead | kAbsoluteReadBit);
  record.toolDimension = dToolDimension;
  SendDriverCommand(&record.header);
  // The driver's status reaches the client as the error while the result stays 0, so *piError must
  // be read even after a 0. The ten values are copied whatever the status.
  if (piError != nullptr) *piError = record.header.status;
  if (dElements != nullptr) {
    for (int i = 0; i < 10; ++i) dElements[i] = record.results[i];
  }
  return 0;
}
