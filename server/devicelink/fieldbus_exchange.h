#pragma once
// The field-bus exchange tick: every period the shared I/O image goes to and comes from the
// field-bus modules the configuration loaded, and failed exchanges are watched.
//
//   FieldBusTimerCallback (multimedia timer)      FieldBusTimerProc (thread timer 10)
//     1 no exchange area: nothing                   the same from step 4 on, and every
//     2 EtherCAT exchange (not the kernel master)   failed Modbus exchange is a network
//     3 TwinCAT images <-> exchange area, refresh   failure (no 255 exemption)
//     4-6 refresh of CANopen DS, Pellor, controller (under ExecutiveLock)
//     7-8 Hilscher and Softing board exchanges: failures reported as 226 with a machine stop,
//         at most once per 10000 ms and never in the start-up grace period
//     9-10 Modbus (Tollmar) and CANopen master (Brevan): converted copies of the images,
//         reloads of a failing module, 216 and unload after NumberRetryFieldbus + 16 failures
//
// The exchange area is shared with the driver: a half of it is touched only while its access
// count grants it (platform/win32/exchange_access.h). The tick asks for each half once per phase
// (the steps up to the Modbus exchange are one phase; a module's exchange call runs with no half
// held); a half the driver holds is skipped for the phase.
//
// Analog points of the network modules (KIND_BOARD 5 with NORMALIZE) are scaled on the way:
// an output word v reaches the module as (v * 16 + 0x8000) mod 65536 in a copy of the output
// image (the image keeps its writers' values), and an input word w the module delivers lands
// in the input image as w / 16, converted once whatever the tick count.
#include <cstdint>
#include <functional>

#include "server/devicelink/fieldbus_modules.h"

// Board kind of the analog points that the network modules scale.
inline constexpr int16_t kNetworkAnalogBoardKind = 5;
// Severity of the field-bus failure messages, and of a refused CANopen master reload.
inline constexpr int16_t kFieldBusFailureSeverity = -10;
inline constexpr int16_t kCanOpenReloadSeverity = -99;
// A board failure is reported at most once in this time.
inline constexpr uint32_t kBoardFailureReportMs = 10000;
// NumberRetryFieldbus 255: no network failure handling of the multimedia tick's Modbus step.
inline constexpr int16_t kNoModbusFailureHandling = 255;
// Network failures tolerated beyond NumberRetryFieldbus before the module stays unloaded.
inline constexpr int16_t kExtraNetworkRetries = 16;
// Pause after the first Modbus exchange, ms.
inline constexpr uint32_t kFirstModbusPauseMs = 100;
// Value of the emergency command of a field-bus machine stop.
inline constexpr double kFieldBusStopValue = 10.0;

// What the tick calls on parts built elsewhere.
struct FieldBusExchangeHooks {
  // The EtherCAT execution module is loaded (default: false; the user-mode master's start
  // installs its own, ethercat_line.h).
  std::function<bool()> EtherCatExecuteLoaded;
  // One EtherCAT exchange (default: counted, nothing else; then ExchangeEtherCatOnce).
  std::function<void()> ExchangeEtherCatOnce;
  // The pause after the first Modbus exchange (default: a sleep on the current clock).
  std::function<void(uint32_t ms)> Pause;
};
FieldBusExchangeHooks& FieldBusExchangeNeighbours();
void RestoreDefaultFieldBusExchangeHooks();
// Calls of the default ExchangeEtherCatOnce so far.
uint32_t EtherCatExchangeStandInCalls();

// What the tick keeps between ticks.
struct FieldBusExchangeState {
  int16_t failureCountdown = 0;        // failed board exchanges still tolerated before a report
  uint32_t startupTick = 0;            // ms tick of the start-up: the grace period's origin
  uint32_t lastFailureReportTick = 0;  // ms tick of the last board failure report
  int16_t networkFailures = 0;         // consecutive failed Modbus or CANopen master exchanges
  int32_t firstModbusPause = 1;        // 1 until the first Modbus exchange has paused
};
FieldBusExchangeState& FieldBusExchange();

// Sets the state up for the run: the countdown from NumberRetryFieldbus, both ticks at
// startupTick, and the network modules' scaled points from the analog point tables. The
// ticks call it themselves the first time; the start-up (or a test) may call it before.
void ResetFieldBusExchange(uint32_t startupTick);
void ResetFieldBusExchange();  // at StartTickCount()

// NumberRetryFieldbus as the tick uses it: a negative setting counts as 0.
int16_t EffectiveFieldBusRetries();

// The two timer routines.
void FieldBusTimerCallback();
void FieldBusTimerProc(uint32_t timerId);

// The machine stop of a field-bus failure: StopInProgress 0, MachineRunning 0,
// MachineRunningChanged 1, then the emergency command with value 10.
void StopMachineForFieldBus();

// The network failure handling of one module (TcpIo or CanOpenMaster), for the tick.
void HandleNetworkModuleFailure(FieldbusModule module);

// The analog scaling of the network modules, one word.
constexpr uint16_t ScaleNetworkOutput(uint16_t value) {
  return static_cast<uint16_t>(value * 16u + 0x8000u);
}
constexpr uint16_t ScaleNetworkInput(uint16_t value) { return static_cast<uint16_t>(value / 16u); }
