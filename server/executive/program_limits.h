#pragma once
// The bounds that keep a PLC or automation program from holding the server: how long one PLC
// scan may run, how deep PLC CALLs and automation CALs may nest. Read from sistema.txt when
// the workers start (ReadProgramLimits); a key that is missing, not a number or below 1 keeps
// its default. Written nowhere: a missing key stays missing.
//
//   [ParametriPLC] TempoMassimoScansione   ms of processor time one scan may use (100)
//   [ParametriPLC] LivelliMassimiCALL      subroutine levels below the main program (8)
//   [ParametriAUTOMAZIONE] LivelliMassimiCAL  subprogram levels below a task's own (256)
//
// The scan's bound is also how long a client's call waits for the PLC threads' locks
// (plc_thread_locks.h) before it answers busy.
#include <atomic>
#include <cstdint>

constexpr int32_t kDefaultPlcScanBoundMs = 100;
constexpr int32_t kDefaultPlcCallDepth = 8;
constexpr int32_t kDefaultGpCallNesting = 256;

struct ProgramLimits {
  std::atomic<int32_t> plcScanBoundMs{kDefaultPlcScanBoundMs};  // ms of the scan thread's CPU
  std::atomic<int32_t> plcCallDepth{kDefaultPlcCallDepth};      // CALL levels, main program 0
  std::atomic<int32_t> gpCallNesting{kDefaultGpCallNesting};    // CAL levels, a task's own 0
};
ProgramLimits& Limits();

// The three keys of sistema.txt (Paths().FileSistemaTxt) into Limits().
void ReadProgramLimits();
// Every bound back to its default (tests).
void ResetProgramLimits();
