#pragma once
// The server's end of the driver: the handles that device discovery opens, DriverLock, and
// the real DriverLink that sends every request on the main handle.
//
//   main handle      every request goes here; 0 when no driver device was opened
//   presence handle  "\\.\Orvdrv", kept only to show the companion driver is there
//   extra handles    further M_LINK board instances, -1 when free
//   board handle     the main handle when it is the DXTeb or Brodda board, else -1
//
// No driver device (main handle 0): every request is skipped and the record stays as the
// caller built it (status 0, pending 0). A device call that fails never reads as success:
// the link writes status 1000 (CallFailed) into the record, logs the first failure of a
// run of failures with severity -99, and logs how many failed when a call succeeds again.
#include <array>
#include <cstdint>
#include <string>

#include "platform/win32/lock.h"
#include "platform/win32/win32_api.h"
#include "server/devicelink/device_services.h"

// The lock around every hot-path driver request (motion, HEC, service, I/O points, event
// registrations). Nothing else is taken while it is held.
win32::CriticalSection& DriverLock();

inline constexpr win32::HANDLE kNoHandle = 0;
inline constexpr win32::HANDLE kFreeHandle = win32::INVALID_HANDLE_VALUE;  // the -1 of the tables
inline constexpr int kExtraInstanceSlots = 8;

struct DriverHandles {
  win32::HANDLE main = kNoHandle;
  win32::HANDLE presence = kNoHandle;
  std::array<win32::HANDLE, kExtraInstanceSlots> extra{};  // kFreeHandle when free
  win32::HANDLE board = kFreeHandle;
  win32::HANDLE secondCavrel = kNoHandle;  // "\\.\VemoCavrelDevice1" when present

  DriverHandles() { extra.fill(kFreeHandle); }
};

// The server's handles (set by device discovery, read everywhere).
DriverHandles& DriverDevice();
// True when neither the main nor the presence handle is open: the callers that must
// report the missing device (COM methods, completion handlers) test this.
bool NoDriverDevice();

// A device call on any handle, without DriverLock (the set-up requests of start-up). A
// failed call counts in the failure run and returns false; handle 0 returns false at once.
bool SetupRequest(win32::HANDLE handle, DriverIoControl code, const void* in, uint32_t inLength,
                  void* out, uint32_t outLength);

// The real link: requests on DriverDevice().main, under DriverLock.
class DeviceDriverLink final : public DriverLink {
 public:
  void SendDriverCommand(VosDrvCommandRecord* record) override;
  void SendServiceCommand(VosDrvServiceRecord* record) override;
  void SendHecCommand(VosDrvCommandRecord* record) override;
  uint32_t RequestSharedArea(uint32_t operation, uint32_t size) override;
  int16_t SendPlcRequest(VosDrvPlcRecord* record) override;
  int16_t SendPlcDeclaration(VosDrvPlcDeclaration* record) override;
  bool SendEventRegistration(VosDrvEventRegistration* record) override;
  bool HasMainDevice() const override;
};

DeviceDriverLink& DeviceLink();

// The polls of a motion-signal walk: each record sent as DeviceDriverLink::SendDriverCommand
// sends it, in turn, under one hold of DriverLock instead of one per record (the walk holds
// ExecutiveLock throughout and a long list polls back to back). Stops after the first
// record whose answer ends its wait: pending 0, pending equal to its finishedPending entry
// when that is non-zero, or a failed call (status CallFailed, pending 0); also after the
// first success that ends a run of failures, so that its count is logged. The log call runs
// once the lock is released. Answers the records sent: 0 without the main handle (nothing
// is sent and the records stay as they are).
int32_t PollDriverCommands(VosDrvCommandRecord* const* records, const int16_t* finishedPending,
                           int32_t count);

// Shutdown: releases the event registrations (kind 0) once, then closes the main handle,
// the extra instances (from the first up to the first free slot) and the presence handle.
// With only the presence handle open nothing is sent. Every handle is 0 (or free) after.
void CloseDriverDevice();

// The failure run, for tests: calls failed since the last success (0 = none).
int DriverCallFailuresInRun();
void ResetDriverCallFailures();
