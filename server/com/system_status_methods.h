#pragma once
// The machine-wide methods of the object: GetInformations, GetSystemStatus, SystemCommand
// and SubSystemCommand, with the decoding of head-addressed sub-system numbers.
//
//   n = -99999 (SubSystemCommand)  CNC, head 99999: channels started without a head
//   n < -20000                     drilling (5), head -n - 20000
//   -20000 <= n <= -10001          lathe (4), head -n - 10000
//   -10000 <= n <= 0               CNC (2), head -n
//   1..5                           the sub-system itself; above 5: refused
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/devicelink/device_services.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/records/command_record.h"

// ---- decoding ----

struct SubSystemAddress {
  int subSystem = 0;  // 1-5 after decoding
  bool headAddressed = false;
  int32_t head = 0;  // when head-addressed
};
constexpr int32_t kUnnumberedCncHeads = 99999;
SubSystemAddress DecodeSubSystem(int number, bool allowUnnumberedCnc);

// The words of SubSystemCommand and what each means.
enum class SubSystemWord {
  None,
  SetStepByStep,
  NextStep,
  RemoveStepByStep,
  ChangeTime,
  Hold,
  CycleStart
};
// Upper-cases and looks up at most 63 characters; a longer word is None.
SubSystemWord ParseSubSystemWord(const std::string& narrow);

// ---- what the methods call on parts built elsewhere (default: nothing found) ----

class SubSystemOperations {
 public:
  virtual ~SubSystemOperations() = default;
  virtual void SetSubSystemStepMode(int /*mode*/, double /*time*/, StepSelector /*selector*/) {}
  virtual void SetTaskStepMode(CommandRecord* /*command*/, int /*mode*/, double /*time*/) {}
  virtual void HoldChannel(int /*kind*/, CommandRecord* /*command*/) {}  // kind 2, 4, 5
  virtual void CycleStartChannel(int /*kind*/, CommandRecord* /*command*/) {}
  // The head context of the command: of kind (2, 4, 5), numbered, head number head (CNC
  // head 99999: also the contexts started without a number whose number field is 0).
  virtual bool MatchesHead(const CommandRecord* /*command*/, int /*kind*/, int32_t /*head*/) {
    return false;
  }
  // Reset: the 17 display lines to ">" and the 18 change bits.
  virtual void ResetAutomationDisplay() {}
  // Reset: Sercos errors of the configured ring; the drive-node mailbox poll.
  virtual void ResetSercosErrors() {}
  virtual void PollDriveNodes() {}
};
void SetSubSystemOperations(SubSystemOperations* operations);  // nullptr restores the default
SubSystemOperations& SubSystemOps();

// The ISO channels' operations (iso_channel_control.h), which the start-up installs.
class IsoChannelOperations : public SubSystemOperations {
 public:
  void SetSubSystemStepMode(int mode, double time, StepSelector selector) override;
  void SetTaskStepMode(CommandRecord* command, int mode, double time) override;
  void HoldChannel(int kind, CommandRecord* command) override;
  void CycleStartChannel(int kind, CommandRecord* command) override;
  // A channel of the kind (2 CNC, 4 lathe, 5 drilling) with a head of that number
  // (NumeroTesta) among its head records.
  bool MatchesHead(const CommandRecord* command, int kind, int32_t head) override;
  // The Brodda board's drive nodes (board_mailbox.h), when that board is the machine's.
  void PollDriveNodes() override;
};

// ---- the driver information record (command -14) ----

#pragma pack(push, 1)
struct DriverInformationRecord {
  VosDrvCommandRecord header;  // code -14, id -1, length 32
  double cycleTimeUs = 0.0;    // measured cycle time, microseconds (as the core answers)
  double busyTimeUs = 0.0;     // busy time of the cycle, microseconds
  int32_t overrunCount = 0;    // cycle overruns
};
#pragma pack(pop)
static_assert(sizeof(DriverInformationRecord) == 32);
static_assert(offsetof(DriverInformationRecord, cycleTimeUs) == 12);
static_assert(offsetof(DriverInformationRecord, busyTimeUs) == 20);
static_assert(offsetof(DriverInformationRecord, overrunCount) == 28);
constexpr int16_t kDriverInformationCode = -14;

// Command code of a task parked on an I/O wait (its request argument holds an IoWaitRecord).
constexpr int32_t kIoWaitCommandCode = 5;

// True while a driver device answers (the device's handles, or a link a test installed).
bool DriverDeviceOpen();

// ---- the methods (results: 0 done, 1 refused) ----

int GetInformationsMethod(int* piStatus, int* piNumberSampleError, double* pdTimeSample,
                          double* pdTimeUsed);
int GetSystemStatusMethod(int* piStatus);
// 2 (servo on) is refused, nothing changed, with no driver device or when the driver refuses.
int SystemCommandMethod(int iCommand);
int SubSystemCommandMethod(int iNumberSubSystem, const std::string& command,
                           int iNumberParameterDouble, int* piError);
