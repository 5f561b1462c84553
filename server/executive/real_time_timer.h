#pragma once
// The real-time tick (timer 11, every 100 ms on the main thread): the server's
// housekeeping. In this order:
//
//   1  board data     watchdog value to the board, module status bytes and words read
//                     back into global variables
//   2  power signal   a debounced input: servo on after 2 x RitardoPotenza active ticks,
//                     the emergency stop when it drops after that
//   3  under ExecutiveLock: the active CNC head's output actions; transmit reads
//                     (transmit_threads.h) and service-request waits whose time-out has
//                     passed
//   4  axis errors    driver status -9: system and axis errors (error programs, channel
//                     aborts), servo on and off, the hold words (axis_error_watch.h)
//   5, 6 watched items refreshed, kept in vosbl.ini (real_time_items.h)
//   7  the telephone service polled
//
// The parts the tick needs of neighbours that are not built here go through
// RealTimeNeighbours; tests install their own.
#include <cstdint>

#include "server/devicelink/driver_protocol.h"

struct ArgumentRecord;
struct AxisDefinition;
struct CommandRecord;

// Driver requests of step 1 (on the driver handle, buffered, without DriverLock).
constexpr uint32_t kWatchdogIoControl = 0x224C84;  // 8 bytes in: u32 0, s32 value
constexpr int kModuleStatusFirstByte = 24;         // 16 status bytes, one per module
constexpr int kModuleWordsFirstByte = 40;          // 16 little-endian words, one per module
constexpr int kModulesReported = 16;

class RealTimeNeighbours {
 public:
  virtual ~RealTimeNeighbours() = default;
  // True when a driver handle exists (the watchdog exchange needs one).
  virtual bool HasDriverHandle();
  // True when the handle is the invalid handle value: the status read is skipped.
  virtual bool DriverHandleInvalid();
  virtual void SendWatchdog(int32_t value);
  // The 520-byte reply; false when the request failed (the globals then keep their values).
  virtual bool ReadModuleStatus(uint8_t (&reply)[kModuleStatusBytes]);
  // The pause between a servo-off report and the axis checks (100 ms on the clock).
  virtual void PauseBeforeServoOffCheck();
  // Register 64 of the drive of a DSTEB3 axis (node PHYSICAL_NUMBER_DAC - 1): the board
  // mailbox and ETEL register reads are not built yet, so the default answers 0.
  virtual int32_t ReadDriveRegister64(const AxisDefinition& axis);
  // The telephone service's step (while TELEFONO is on): remote_channels.h's.
  virtual void PollTelephonyCommands();
};

RealTimeNeighbours& RealTimeNeighbourServices();
void SetRealTimeNeighbours(RealTimeNeighbours* neighbours);  // nullptr restores the default

// The tick's own state between ticks.
struct RealTimeTimerState {
  int16_t powerLastLevel = -1;       // last accepted power-signal level; -1 none yet
  int32_t powerCount = 0;            // consecutive active ticks counted
  uint32_t lastSystemErrorBits = 0;  // one bit per machine group
};
RealTimeTimerState& RealTimeState();
void ResetRealTimeTimerState();
// The count of active power-signal ticks back to 0: device discovery's reset of the watched
// real-time data at start-up (the start-up installs it as discovery's hook).
void ResetPowerSignalCount();

// Ticks of 100 ms the power signal must be active: twice RitardoPotenza (the loader keeps
// RitardoPotenza x 10).
int32_t PowerDebounceTicks();

// The tick. On the main loop; takes ExecutiveLock for step 3 and the error-program starts.
void RealTimeTimerProc();

// The steps, each callable alone (tests).
void ExchangeBoardData();
void WatchPowerSignal();
void EndActiveHeadActions();  // caller holds ExecutiveLock
// Forces one digital input slot to value (no point in the slot: nothing).
void ForceDigitalInput(int16_t slot, uint8_t value);
void EndServiceRequestTimeouts();  // caller holds ExecutiveLock
