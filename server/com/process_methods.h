#pragma once
// Starting, stopping and listing processes: ExecSubSystemProcess, ExecSubSystemSequence,
// KillSubSystemProcess and GetSubSystemRunningProcesses.
//
//   sub-system 1   an automation program becomes a task on the process-step list
//   2, 4, 5        an ISO program is handed to the head kind's loader (IsoProgramLoaders)
//   3              a PLC program becomes the one task of the PLC signal list
//
// The full name of a process is path + name, upper-cased (at most 255 characters, the name
// alone at most 127); a longer text names no program. Results: 0 done, 1 refused with
// *piError (1 sub-system outside the range, 3 program not opened / not running / nothing
// to list, 4 machine not enabled, 5 ISO loader failure, 11 already running, 12 the ISO
// loader answered 1 or a PLC program already runs).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/variant.h"

namespace win32 {
class Event;
}
struct CommandRecord;

// Mode that skips the running test of an automation start (then counts as 0).
constexpr int kStartEvenIfRunning = 1951;
// Mode that hides the started task from the sub-system 1 listing.
constexpr int kHiddenTaskMode = 4;
// Bit of iMaskMode that lets a CNC or lathe program start while the machine is not enabled.
constexpr int kStartWithoutEnableBit = 0x100;
// Doubles a tagLOCALI record holds.
constexpr int kSequenceParameterSlots = 64;

// A process's full name (path + name, upper-cased); empty when it is too long to name one.
std::string ProcessFullName(std::string_view path, std::string_view name);

// The doubles of a VARIANT parameter (VT_ARRAY|VT_R8, by value or reference); any other
// type, or null, carries none.
std::vector<double> VariantDoubles(const com::VARIANT* variant);

// What the start hands to an ISO loader.
struct IsoStartRequest {
  std::string fullName;
  std::string name;
  double startDoubles[3] = {};
  int mode = 0;
  int startInteger = 0;
  int32_t head = 0;  // 0 when the sub-system was passed as a positive number
  // The completion report: key 0 asks for none; the cookie is the caller (a sink slot, -1).
  int32_t key = 0;
  int32_t cookie = 0;
  win32::Event* callerEvent = nullptr;  // cookie -2: set when the program ends
  // A program's start of another (ISO of the automation language): the input values, the
  // command that waits for the program's end and its wait code (0 and null: none).
  const double* inputs = nullptr;
  int32_t inputCount = 0;
  CommandRecord* parent = nullptr;
  int32_t callerCode = 0;
  int16_t startDepth = 0;  // 0 a client, 1 another program
};

// The head kinds' program loaders. The ISO channels are not built yet: the default answers
// 1 (the program is not taken) for every kind. Tests install their own.
class IsoProgramLoaders {
 public:
  virtual ~IsoProgramLoaders() = default;
  virtual int16_t LoadIsoProgramCnc(const IsoStartRequest& /*request*/) { return 1; }
  virtual int16_t LoadIsoProgramTornio(const IsoStartRequest& /*request*/) { return 1; }
  virtual int16_t LoadIsoProgramForatrice(const IsoStartRequest& /*request*/) { return 1; }
};
// LoadIsoProgramCnc starts the program on a CNC head (iso/cnc_program_load.h),
// LoadIsoProgramTornio on a lathe head (iso/lathe_program_load.h), LoadIsoProgramForatrice
// on a drilling head in library mode without offsets (iso/drill_program_load.h).
class ServerIsoProgramLoaders : public IsoProgramLoaders {
 public:
  int16_t LoadIsoProgramCnc(const IsoStartRequest& request) override;
  int16_t LoadIsoProgramTornio(const IsoStartRequest& request) override;
  int16_t LoadIsoProgramForatrice(const IsoStartRequest& request) override;
};
void SetIsoProgramLoaders(IsoProgramLoaders* loaders);  // nullptr restores the default
IsoProgramLoaders& IsoLoaders();

// The PLC run state a PLC start resets (the PLC language's flag and scan counters).
struct PlcRunStateWords {
  int16_t runFlag = 0;
  int32_t scanCounters[2] = {};
};
PlcRunStateWords& PlcRunState();

// The boot program's name (upper-cased) once the start-up has queued it; empty otherwise. A
// task of it started here gets the boot task's handle and stays resident.
std::string& BootProgramName();

int ExecSubSystemProcessMethod(int iNumberSubSystem, std::string_view sPathProcess,
                               std::string_view sNameProcess, int iMaskMode,
                               std::span<const double> parameters, int iKeyNotifyEndProcess,
                               int* piError, int iCookie);
// pParameter: the record's 64 doubles (null: none); iNumberParameter is cut to 64.
int ExecSubSystemSequenceMethod(int iNumberSubSystem, std::string_view sPathProcess,
                                std::string_view sNameProcess, int iMaskMode, int iNumberParameter,
                                const double* pParameter, int iKeyNotifyEndProcess, int* piError,
                                int iCookie);
int KillSubSystemProcessMethod(int iNumberSubSystem, std::string_view sPathProcess,
                               std::string_view sNameProcess, int* piError);

// What GetSubSystemRunningProcesses leaves in its VARIANT.
enum class ProcessListing {
  Untouched,  // a sub-system with nothing to list (6-10, 12-15), or refused
  Texts,      // VT_ARRAY|VT_BSTR of texts
  NoneFound,  // VT_I2 0 (result 1, error 3)
};
int GetSubSystemRunningProcessesMethod(int iNumberSubSystem, int* piNumberProcess,
                                       std::vector<std::string>* texts, ProcessListing* listing,
                                       int* piError);
// The same, writing the VARIANT as the method does.
int GetSubSystemRunningProcessesVariant(int iNumberSubSystem, int* piNumberProcess,
                                        com::VARIANT* pVarPathAndNameProcess, int* piError);
