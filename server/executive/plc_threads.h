#pragma once
// The PLC side of the executive: three worker threads and the end of PLC tasks.
//
//   PlcSignalThread     one complete scan of the first task of PlcSignalList per PLC signal
//                       of the driver ("OrvDrvPlcSignalEvt"): the special-memory clock bits,
//                       the inputs, the recorders and the armed interrupts at the start of a
//                       scan; the machine enable and the outputs at its end.
//   PlcCycleThread      the interrupt routines an evaluation has queued on PlcCycleList, one
//                       instruction per routine per pass, woken by its own event.
//   PlcInterruptThread  counts the driver's field-module interrupts ("OrvDrvPlcInterruptEvt")
//                       into global variables, per channel.
//
// Each thread holds its own PLC lock (Worker(id).lock) while it works; the signal thread
// lets go of it only while it waits for the next signal, so a kill by program (which takes
// all PLC locks) lands between scans. None of them takes ExecutiveLock except through
// AbortPlcProgram, DestroyPlcCommand and the machine enable, after the PLC locks.
//
// The two event threads make their event with the main driver handle (and register it,
// kind 2 or 3) or open the driver's event of the same name without one; no event: state -1,
// run flag 0, and the thread ends at once.
#include <atomic>
#include <cstdint>

#include "server/devicelink/driver_protocol.h"
#include "server/executive/worker_threads.h"
#include "server/records/command_record.h"

constexpr const char* kPlcSignalEventName = "OrvDrvPlcSignalEvt";
constexpr const char* kPlcInterruptEventName = "OrvDrvPlcInterruptEvt";
// I/O control of the field-module interrupt flags: 520 bytes in (zero) and out; channel k's
// flag at byte kInterruptFlagOffset + k.
constexpr int kInterruptFlagOffset = 8;
constexpr int kInterruptChannels = 16;
// The cycle thread yields between passes; after this many passes in a row it sleeps 1 ms.
constexpr int kPlcCyclePassesBeforeSleep = 64;
constexpr int kPlcSourceTextLength = 128;

// The scan sampler: a client asks (request) for the instruction at the next sample position
// of the scan; the signal thread copies it and clears the request. The request is set by a
// COM thread and polled by it: the sample is complete once the request reads 0.
struct PlcScanSampler {
  std::atomic<int16_t> request{0};  // non-zero: take the next sample
  int32_t samplePosition = 1;       // 1-based position in the scan of the next sample
  int32_t positionCounter = 0;      // instructions fetched in the current scan
  int32_t lastScanLength = 0;       // positions of the last complete scan
  int32_t sourceLine = 0;           // sample: the program's current source line number
  int32_t fileOffset = 0;           // sample: file offset of that line
  char sourceText[kPlcSourceTextLength + 1] = {};  // sample: the instruction's text
};
PlcScanSampler& PlcSampler();

// Thread bodies (control: Worker(WorkerId::PlcSignal) ...); each returns 1 when it ends.
// The cycle thread waits on control.event.
int PlcSignalThread(WorkerControl& control);
int PlcCycleThread(WorkerControl& control);
int PlcInterruptThread(WorkerControl& control);

// Run flag 0, state -1 and the thread woken (its driver event, or the cycle event).
void RequestPlcThreadStop(WorkerId id, WorkerControl& control);

// The whole PLC program of a failing scan task ends: every interrupt task (waiting or
// running its routine) is destroyed, then the failing task, and its compiled program is
// unloaded. Takes the PLC cycle lock, the PLC interrupt lock, then ExecutiveLock. Null
// destroys the interrupt tasks only.
void AbortPlcProgram(CommandRecord* failing);
