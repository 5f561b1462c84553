#pragma once
// What the server's two SERCOS rings share: the board-memory requests (read 0x224844, write
// 0x224848: offset, length, up to 512 data bytes), the SERCOS drives of the axis table, the
// ring settings of sistema.txt, the drive-value read and the message of a phase not reached.
#include <cstdint>
#include <vector>

#include "platform/win32/win32_api.h"

// An axis whose position transducer and command output are both on a SERCOS drive (board
// kinds 200-202).
struct SercosDrive {
  int32_t kindTransducer, boardTransducer, portTransducer, physicalTransducer;
  int32_t kindDac, portDac, boardDac, physicalDac;
  double revolution;
};
inline constexpr int kMostSercosDrives = 80;
std::vector<SercosDrive> CollectSercosDrives();

// At most 512 data bytes a request: a longer read or write is refused unsent (false). A
// failed, refused or unsent read answers zeros in its length bytes: no phase or answer is
// read from a refused request.
bool ReadSercosMemory(win32::HANDLE device, uint32_t offset, void* data, uint32_t length);
bool WriteSercosMemory(win32::HANDLE device, uint32_t offset, const void* data, uint32_t length);

// The five settings of a ring's section (a missing key reads "-999" and its default is
// written back): DataRate 0, the cycle time 2000, DwellTime 0, PositionCode 3,
// OpticalTransmPower 3.
struct SercosRingSettings {
  int32_t dataRate, cycleTime, dwellTime, positionCode, opticalTransmitPower;
};
SercosRingSettings ReadSercosRingSettings(const char* section, const char* cycleTimeKey);

// The drive-value request's selector for drive address 1-8 and register kind 1-5 (the
// address plus 0, 16, 32, 8 or 24); 0 for anything else.
inline constexpr int kSercosValueDrives = 8;
uint32_t SercosDriveValueSelector(int address, int kind);
// Register kind 1-5 of the axis with that number, read with 0x224C94 and scaled (kind 1 the
// low 16 bits x 0.1; kinds 2, 3, 5 x 0.0001; kind 4 x 0.001, x 0.0001 on a 360-degree
// axis); false (untouched) without the axis, the device or a selector for its address.
bool ReadSercosDriveValue(win32::HANDLE device, int axisNumber, int kind, double* value);

// "Impossibile passare in fase <phase>" titled "Errore Sercos", unless NoMessageBox.
void ReportSercosPhaseFailure(uint32_t phase);
