#pragma once
// Device discovery at start-up: which driver device is present, its set-up, the field-bus
// exchange area and timer, the TwinCAT images, and the core creation.
//
// The names are tried in a fixed order; the first that opens becomes the main handle and
// gets the set-up its kind needs:
//
//   \\.\Orvdrv              presence handle only: no main handle, no exchange area
//   VelomarchUSBDevice0     -
//   VemoCavrelDevice0       board downloads (and VemoCavrelDevice1, the second board)
//   VelomarchDevice0        instance selection: the one that answers 65, else instance 7
//   M_LINKDevice0           DSP program, then the further instances 1-7
//   ZelmirDevice0           -
//   TarvikDevice0           cycle value (+ I/O error count)
//   SercosDevice0, SercosIIIDevice0   only with a KIND_BOARD_DAC 200-202 axis
//   DXTebDevice0            only with a 220 axis: also the board handle
//   YaskawaIIDevice0        only with a 210 axis
//   RTL8139Device0, BroddaDevice0, ORV2000Device0   cycle value
//   VelomarchTimerDevice0   cycle value (+ I/O error count); TimerHWDevice0 cycle value
//   none of them            \\.\Orvdrv again as presence handle
//
// Then, whatever was found: the exchange area and exchange timer when a field-bus module is
// switched on, the image sizes, and the mailbox or the DSTEB3 start.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "server/records/message_ids.h"

struct DeviceFlagsState {
  bool sercosIIIWanted = false;  // Sercos axes configured (set even when the open fails)
  bool sercos = false;           // SercosDevice0 open: the SERCOS ring's board
  bool yaskawa = false;          // YaskawaIIDevice0 open: kind 23 points are driver points
  bool rtl8139 = false;
  bool brodda = false;
};
DeviceFlagsState& DeviceFlags();

// Settings that the module loader reads beside the general ones (ParametriGenerali).
struct DeviceLinkSettingsState {
  int32_t TempoScansioneFieldBusMS = 10;  // field-bus exchange period, ms
  int16_t Tarvik_IOErrCnt = 0;            // nonzero: the I/O error count request is sent
  // NUMBER_SAMPLE_SWITCH_PORT as the loader resolves it (a name becomes an output number).
  // Until the loader exists it is the value as read.
  int16_t SampleSwitchPort = 0;
};
DeviceLinkSettingsState& DeviceLinkSettings();

// The exchange area the driver mapped into the server (EcatExchangeArea): its user address
// (a 32-bit token, 0 when none) and its bytes.
inline constexpr size_t kExchangeInputImageOffset = 20;
inline constexpr size_t kExchangeOutputImageOffset = 1044;
inline constexpr size_t kExchangeImageBytes = 1024;
struct ExchangeAreaState {
  uint32_t address = 0;
  std::span<uint8_t> bytes;
  uint8_t* InputImage() const;  // null when no area (or too short)
  uint8_t* OutputImage() const;
};
ExchangeAreaState& ExchangeArea();
// The EtherCAT user-mode master's own mapping, when no field-bus module mapped the area: both
// images zero, the area in use. False when the driver gives none.
bool MapExchangeAreaIfNone();

enum class ExchangeTimerKind { None, ThreadTimer, Multimedia };
inline constexpr uint32_t kFieldBusThreadTimerId = 10;
struct ExchangeTimerState {
  ExchangeTimerKind kind = ExchangeTimerKind::None;
  uint32_t periodMs = 0;           // of the running timer
  uint32_t threadTimerId = 0;      // 10 while the thread timer is set
  uint32_t multimediaTimerId = 0;  // nonzero while the multimedia timer runs
  bool multimediaInUse = false;    // which kind the shutdown has to stop
  uint32_t timerResolutionMs = 0;  // the raised system timer resolution, 0 when not raised
};
ExchangeTimerState& ExchangeTimer();
// Stops whichever exchange timer runs (the shutdown's step; also for tests).
void StopExchangeTimer();

// The TwinCAT process images (null when not connected).
struct TwinCatImagesState {
  void* input = nullptr;
  void* output = nullptr;
};
TwinCatImagesState& TwinCatImages();

// The calls into neighbours that discovery makes. Each default records its name in the
// stand-in log and does nothing else; the owners install the real ones.
struct DeviceLinkHooks {
  std::function<void()> StartSercosIIIRing;                 // CSercosIIIRing::Start
  std::function<void()> StartDsteb3Board;                   // does nothing without a board handle
  std::function<void()> MapBoardMailbox;                    // the Brodda board's mailbox
  std::function<void()> ResetWatchedDataCounter;            // of the watched real-time data
  std::function<void(uint32_t timerId)> FieldBusTimerProc;  // thread timer tick
  std::function<void()> FieldBusTimerCallback;              // multimedia timer tick
};
DeviceLinkHooks& DeviceLinkNeighbours();
void RestoreDefaultDeviceLinkHooks();
// The names of the stand-in calls made so far, in order (e.g. "CSercosIIIRing::Start").
std::vector<std::string> StandInCalls();
void ClearStandInCalls();

// Sees every device name that discovery tries to open, before the open (tests).
void SetDeviceOpenObserver(std::function<void(const std::string& name)> observer);

// Opens the driver, resets the watched-data counter and creates the real-time core. A core
// refused with a nonzero status shows message 185 (caption 186) unless NoMessageBox.
void InitSystemDevices();
// The discovery above, steps 1-21.
void OpenDriverDevice();
// The M_LINK DSP program and data memory from C:\QUILO into one board.
void LoadMlinkDspProgram(uint32_t handle);

// The core creation record (code -11, 159 bytes) from the settings.
std::vector<uint8_t> BuildCoreCreationRecord();

// Error reporters of the manual axis commands: the message's text + code + "\r" + "Asse: " or
// "Mandrino: " + name, logged with severity -99. The context is not used.
void ReportAxisCommandError(const void* context, MessageId message, int code, const char* name);
void ReportSpindleCommandError(const void* context, MessageId message, int code, const char* name);
