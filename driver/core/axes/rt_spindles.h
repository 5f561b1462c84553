#pragma once
// Spindles: named speed-controlled objects with an analog output, or driven by an axis.
// -17 defines one (its name, its driving axis, then RtConfigureSpindle on a copy: a refused
// definition leaves no name, record, mask or axis link behind); code 24 commands a speed,
// code 25 reads, and the stop service stops the selected spindles. Speeds are revolutions
// per cycle (rpm x Ts / 60), accelerations revolutions per cycle squared, outputs
// converter units.
#include <cstdint>

#include "driver/core/frame/rt_command_table.h"

enum class RtSpindleStatus : int16_t {
  kOk = 0,
  kNameTaken = 1,
  kBadName = 2,  // also: no output and no axis, machine groups that differ, max = dead
  kDirectoryFull = 3,
  kBusy = 24,
  kNoServo = 32,
  kPointOutOfRange = 41,
  kNotDeclared = 42,
  kNoAnswer = 44,
  kTableFull = 48,
  kEnablePending = 51,
  kHeld = 73,
};

// The analog points of the PLC entry, as the spindles use them.
struct RtAnalogHooks {
  int16_t (*write)(uint16_t point, int32_t value) = nullptr;  // 0, 41, 42
  int16_t (*read)(uint16_t point, int32_t* value) = nullptr;  // 0, 41, 42, 44
  uint16_t (*boardKind)(uint16_t outputPoint) = nullptr;      // the output's module kind
};
// Installs hooks; null members fall back to "no analog point" (41).
RtAnalogHooks RtInstallAnalogHooks(const RtAnalogHooks& hooks);
// Writes an analog output through the installed hook (the PLC entry's by default).
int16_t RtSpindleWriteAnalog(uint16_t point, int32_t value);

inline constexpr uint32_t kRtSpindleRecordMinimum = 109;
inline constexpr uint32_t kRtSpindleCommandBytes = 44;

RtSpindleTableHeader& RtSpindleTable(RtCoreDescriptor& core);
RtSpindle* RtSpindleByIndex(RtCoreDescriptor& core, uint32_t index);  // 1-based, range-checked
RtAxis* RtSpindleAxis(RtCoreDescriptor& core, const RtSpindle& spindle);
RtSpindle* RtFindSpindleByName(RtCoreDescriptor& core, const char* name8);
// The entry value of the spindle directory (the spindle's index), or 0.
uint32_t RtFindNamedObject(RtCoreDescriptor& core, const char* name8);
// The spindle's name in the directory; false when it has none.
bool RtSpindleNameOf(RtCoreDescriptor& core, const RtSpindle& spindle, char (&name)[8]);

// The stop service: mode 2 by the stop command, modes 0 and 1 by the servo cycle. In a
// general emergency (no partial-emergency groups) modes 0 and 1 stop every spindle of the
// stop mask, analog ones too, to target 0 with the maximum deceleration.
struct RtSpindleStop {
  int16_t* statusWord = nullptr;
  double waitSeconds = 0;
  int mode = 2;
  int16_t status = 0;  // out: 0, or -1 while a spindle stop runs
};
void RtStopSpindles(RtCoreDescriptor& core, RtSpindleStop& request);

inline constexpr uint16_t kRtConfigStopCommand = 0x10;  // first flag word: stop command
inline constexpr uint16_t kRtConfigSpindleStop = 0x80;  // first flag word: spindles stopping
inline constexpr uint32_t kRtSpindleEndedEvent = 0x4000;

// -17, 24 (multi-call) and 25.
void RtCommandDefineSpindle(RtCommand& command);
RtMultiCallStart RtCommandSpindle(RtCommand& command, RtMultiCallWords words);
void RtCommandReadSpindle(RtCommand& command);
