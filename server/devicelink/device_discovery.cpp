/*
 * Searches for the driver device by opening known names in a fixed order, then prepares the data
 * exchange with it and sends the core creation record. InitSystemDevices drives the sequence:
 * OpenDriverDevice fills the shared handles and flags, maps the exchange area, starts a timer
 * where the enabled modules need one and sends the image sizes; the record follows. The settings
 * and the axis table must be loaded beforehand, because they decide which names are tried, which
 * timer runs and what is sent. Functions outside this unit are reached through replaceable hooks.
 */
#include "server/devicelink/device_discovery.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/win32/notifier.h"
#include "platform/win32/periodic_timer.h"
#include "platform/win32/win32_api.h"
#include "server/config/server_paths.h"
#include "server/config/system_elements.h"
#include "server/devicelink/cavrel_calibration.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/fieldbus_exchange.h"
#include "server/devicelink/twincat_io.h"
#include "server/records/event_log.h"
#include "server/records/general_parameters.h"
#include "server/records/message_ids.h"
#include "server/records/server_globals.h"

namespace {

// The accessors hand out references to these objects. Resets assign new values in place, so a
// reference taken earlier stays valid but sees the new content. Discovery reads g_linkSettings
// without resetting it.
DeviceFlagsState g_flags;
DeviceLinkSettingsState g_linkSettings;
ExchangeAreaState g_exchangeArea;
ExchangeTimerState g_exchangeTimer;
TwinCatImagesState g_twinCatImages;

std::mutex g_standInMutex;
std::vector<std::string> g_standInCalls;

std::function<void(const std::string&)> g_openObserver;
// Owned here: StopExchangeTimer destroys it, and so does a start that fails.
std::unique_ptr<win32::PeriodicTimer> g_multimediaTimer;

constexpr int16_t kAnsweringDeviceNumber = 65;
constexpr int kLastVelomarchInstance = 7;
constexpr int kLastMlinkInstance = 7;
constexpr uint32_t kMultimediaTimerId = 1;
constexpr const char* kNoDriverDeviceText =
    "Nessun dispositivo driver aperto: le richieste al driver non vengono inviate";  // the one
                                                                                     // multimedia
                                                                                     // timer of the
                                                                                     // exchange

void RecordStandIn(const char* name) {
  std::lock_guard<std::mutex> lk(g_standInMutex);
  g_standInCalls.emplace_back(name);
}

DeviceLinkHooks DefaultHooks() {
  DeviceLinkHooks hooks;
  hooks.StartSercosIIIRing = [] { RecordStandIn("CSercosIIIRing::Start"); };
  hooks.StartDsteb3Board = [] { RecordStandIn("StartDsteb3Board"); };
  hooks.MapBoardMailbox = [] { RecordStandIn("MapBoardMailbox"); };
  hooks.ResetWatchedDataCounter = [] { RecordStandIn("ResetWatchedDataCounter"); };
  hooks.FieldBusTimerProc = &::FieldBusTimerProc;
  hooks.FieldBusTimerCallback = &::FieldBusTimerCallback;
  return hooks;
}

// Built on first use, so it does not depend on the initialisation order of other static objects.
DeviceLinkHooks& Hooks() {
  static DeviceLinkHooks hooks = DefaultHooks();
  return hooks;
}

// Calling an empty std::function would throw, so a hook that has been cleared is skipped.
void Call(const std::function<void()>& hook) {
  if (hook) hook();
}

// CreateFile with read and write access, open-existing: "\\.\Orvdrv" without sharing,
// every other name with read sharing (the device layer has no sharing modes). 0 when the
// name is not found.
win32::HANDLE OpenDevice(const std::string& name) {
  // The observer is told before the attempt, so it also sees the names that fail to open.
  if (g_openObserver) g_openObserver(name);
  const win32::HANDLE handle = win32::CreateFile(name);
  // Failure is mapped to kNoHandle so that callers have a single value to test.
  return handle == win32::INVALID_HANDLE_VALUE ? kNoHandle : handle;
}

// DeviceName("M_LINKDevice", 2) gives \\.\M_LINKDevice2.
std::string DeviceName(const char* stem, int instance) {
  return std::string("\\\\.\\") + stem + std::to_string(instance);
}

void SendSetupWords(DriverIoControl code, int32_t value) {
  SetupWords words;
  words.value = value;
  SetupRequest(DriverDevice().main, code, &words, sizeof words, nullptr, 0);
}

void SendCycleValue() { SendSetupWords(DriverIoControl::CycleValue, Settings().Campionatura); }

void SendIoErrorCountWhenWanted() {
  if (g_linkSettings.Tarvik_IOErrCnt != 0) SendSetupWords(DriverIoControl::IoErrorCount, 1);
}

bool AnyAxisWithDac(std::initializer_list<BoardKind> kinds) {
  // Both limits are needed: AxisCount may not lead past the table's slots, and a slot within the
  // count can still be null.
  for (int i = 0; i < AxisCount && i < kAxisTableSlots; ++i) {
    const AxisDefinition* axis = AxisTable[i];
    if (axis == nullptr) continue;
    for (BoardKind kind : kinds) {
      if (axis->kindBoardDac == KindNumber(kind)) return true;
    }
  }
  return false;
}

// The device number of the instance behind handle; a failed call is no answer.
int16_t AskDeviceNumber(win32::HANDLE handle) {
  int16_t number = 0;
  int16_t answer = 0;
  if (!SetupRequest(handle, DriverIoControl::ReadNumberDevice, &number, sizeof number, &answer,
                    sizeof answer)) {
    return -1;
  }
  return answer;
}

// Keeps the instance that answers 65, else the last one; false when an instance failed to
// open (the main handle is then dropped).
bool SelectVelomarchInstance() {
  // Instance 0 is already open in handles.main. If it does not answer 65, instance 1 replaces it
  // and is asked on the next pass. Instance 7, once opened, is kept without being asked.
  DriverHandles& handles = DriverDevice();
  for (int n = 1; n <= kLastVelomarchInstance; ++n) {
    if (AskDeviceNumber(handles.main) == kAnsweringDeviceNumber) return true;
    // The old handle is remembered because opening the next instance overwrites handles.main; it
    // is closed whether or not that opening succeeds.
    const win32::HANDLE replaced = handles.main;
    handles.main = OpenDevice(DeviceName("VelomarchDevice", n));
    win32::CloseHandle(replaced);
    if (handles.main == kNoHandle) return false;
  }
  return true;
}

void OpenMlinkInstances() {
  DriverHandles& handles = DriverDevice();
  LoadMlinkDspProgram(handles.main);
  // Instance 0 stays in handles.main and instance n goes to extra[n - 1]. The first gap ends the
  // search: if instance 3 does not open, 4 to 7 are not tried. Each opened instance gets its own
  // download of the DSP program.
  for (int n = 1; n <= kLastMlinkInstance; ++n) {
    const win32::HANDLE handle = OpenDevice(DeviceName("M_LINKDevice", n));
    if (handle == kNoHandle) break;
    handles.extra[n - 1] = handle;
    LoadMlinkDspProgram(handle);
  }
}

// Steps 9-16: the devices from the Sercos ones on; false when none was found.
bool FindFromSercosOn() {
  DriverHandles& handles = DriverDevice();
  auto found = [&](const std::string& name) {
    // Each attempt overwrites handles.main, so after a failed one it holds kNoHandle and the next
    // name can be tried directly.
    handles.main = OpenDevice(name);
    return handles.main != kNoHandle;
  };
  const bool sercosAxes =
      AnyAxisWithDac({BoardKind::Sercos, BoardKind::Sercos1, BoardKind::Sercos2});

  if (sercosAxes && found("\\\\.\\SercosDevice0")) {
    g_flags.sercos = true;
    return true;
  }
  if (sercosAxes) {
    // Set before the opening attempt, so the flag records that Sercos axes are configured and
    // SercosDevice0 did not open, even if the Sercos III device is then missing too.
    g_flags.sercosIIIWanted = true;
    if (found("\\\\.\\SercosIIIDevice0")) {
      Call(Hooks().StartSercosIIIRing);
      return true;
    }
  }
  if (AnyAxisWithDac({BoardKind::DXTeb}) && found("\\\\.\\DXTebDevice0")) {
    // The board handle is the same handle as main, not a second opening of the device.
    handles.board = handles.main;
    return true;
  }
  if (AnyAxisWithDac({BoardKind::Yaskawa}) && found("\\\\.\\YaskawaIIDevice0")) {
    g_flags.yaskawa = true;
    return true;
  }
  // From here on the names are tried whatever boards the axes use. The order decides which device
  // wins when several are present.
  if (found("\\\\.\\RTL8139Device0")) {
    g_flags.rtl8139 = true;
    SendCycleValue();
    return true;
  }
  if (found("\\\\.\\BroddaDevice0")) {
    SendCycleValue();
    g_flags.brodda = true;
    handles.board = handles.main;
    return true;
  }
  if (found("\\\\.\\ORV2000Device0")) {
    SendCycleValue();
    return true;
  }
  if (found("\\\\.\\VelomarchTimerDevice0")) {
    SendCycleValue();
    SendIoErrorCountWhenWanted();
    return true;
  }
  if (found("\\\\.\\TimerHWDevice0")) {
    SendCycleValue();
    return true;
  }
  return false;
}

// Steps 2-18: finds the main device and gives it its set-up.
void FindMainDevice() {
  DriverHandles& handles = DriverDevice();
  auto found = [&](const std::string& name) {
    handles.main = OpenDevice(name);
    return handles.main != kNoHandle;
  };

  handles.presence = OpenDevice("\\\\.\\Orvdrv");
  // When this name opens, the search ends before main has been given a handle, so OpenDriverDevice
  // still logs that no driver device is open.
  if (handles.presence != kNoHandle) return;

  if (found("\\\\.\\VelomarchUSBDevice0")) return;

  if (found("\\\\.\\VemoCavrelDevice0")) {
    DownloadBoardCalibration(handles.main);
    // The second board is optional: without it the first one is used alone, already calibrated.
    handles.secondCavrel = OpenDevice("\\\\.\\VemoCavrelDevice1");
    if (handles.secondCavrel != kNoHandle) DownloadSlaveBoardCalibration(handles.secondCavrel);
    return;
  }

  // Once VelomarchDevice0 has opened, the names in the else branches are no longer tried. If
  // SelectVelomarchInstance then fails, control falls to the end of the function, as when nothing
  // was found.
  if (found("\\\\.\\VelomarchDevice0")) {
    if (SelectVelomarchInstance()) return;
  } else if (found("\\\\.\\M_LINKDevice0")) {
    OpenMlinkInstances();
    return;
  } else if (found("\\\\.\\ZelmirDevice0")) {
    return;
  } else if (found("\\\\.\\TarvikDevice0")) {
    SendCycleValue();
    SendIoErrorCountWhenWanted();
    return;
  } else if (FindFromSercosOn()) {
    return;
  }

  // Nothing was found (or a VelomarchDevice instance failed to open).
  handles.main = kNoHandle;
  // A last attempt at the name that did not open at the start of the search.
  handles.presence = OpenDevice("\\\\.\\Orvdrv");
}

// ---- step 19: exchange area and exchange timer ----

bool AnyFieldBusModule() {
  const GeneralParameters& s = Settings();
  return s.ModuloFieldBusHilscher || s.ModuloFieldBusSofting || s.ModuloTwinCAT ||
         s.ModuloCanOpenDS || s.ModuloPellor || s.ModuloController || s.ModuloFieldBusTCP_IO ||
         s.ModuloFieldBusCanOpen;
}

// These are the modules of AnyFieldBusModule without Hilscher, Softing and TwinCAT. SetUpExchange
// uses the difference to choose the timer, so a new module has to be placed in one or both lists
// deliberately.
bool AnyPeriodicModule() {
  const GeneralParameters& s = Settings();
  return s.ModuloCanOpenDS || s.ModuloPellor || s.ModuloController || s.ModuloFieldBusTCP_IO ||
         s.ModuloFieldBusCanOpen;
}

// Maps the area; false when the driver has none (or its address resolves to nothing).
bool MapExchangeArea() {
  SetupWords words;
  SetupWords answer;
  if (!SetupRequest(DriverDevice().main, DriverIoControl::ExchangeArea, &words, sizeof words,
                    &answer, sizeof answer)) {
    return false;
  }
  // The driver answers with a 32-bit user address, which has to be resolved to host memory before
  // use. At least two bytes are needed for the in-use word written below.
  const auto address = static_cast<uint32_t>(answer.value);
  if (address == 0) return false;
  const std::span<uint8_t> bytes = win32::ResolveUserAddress(address);
  if (bytes.size() < sizeof(int16_t)) return false;
  // Stored after the checks have passed, because a nonzero address is what MapExchangeAreaIfNone
  // takes as proof of a mapped area.
  g_exchangeArea.address = address;
  g_exchangeArea.bytes = bytes;
  StoreField<int16_t>(bytes.data(), 0, 1);  // the area is in use
  return true;
}

void StartThreadTimer() {
  g_exchangeTimer.kind = ExchangeTimerKind::ThreadTimer;
  g_exchangeTimer.periodMs = 10;
  g_exchangeTimer.threadTimerId = kFieldBusThreadTimerId;
  if (win32::MainLoop* loop = ServerMainLoop()) {
    loop->SetTimer(kFieldBusThreadTimerId, 10, [](uint32_t id) {
      // The hook is looked up at each tick, so a replacement takes effect without restarting the
      // timer.
      if (Hooks().FieldBusTimerProc) Hooks().FieldBusTimerProc(id);
    });
  }
}

void StartMultimediaTimer(uint32_t periodMs) {
  g_exchangeTimer.timerResolutionMs = periodMs;  // timeBeginPeriod: no such setting here
  g_exchangeTimer.multimediaInUse = true;
  g_multimediaTimer = std::make_unique<win32::PeriodicTimer>(win32::CurrentClock());
  const bool started = g_multimediaTimer->Start(periodMs, [] {
    if (Hooks().FieldBusTimerCallback) Hooks().FieldBusTimerCallback();
  });
  if (!started) {
    // On a failed start the timer object is dropped and kind, period and id keep their reset
    // values, so the state does not report a running multimedia timer.
    g_multimediaTimer.reset();
    return;
  }
  g_exchangeTimer.kind = ExchangeTimerKind::Multimedia;
  g_exchangeTimer.periodMs = periodMs;
  g_exchangeTimer.multimediaTimerId = kMultimediaTimerId;
}

// 10 ms: the thread timer; 9 or 11 become 10 on the multimedia timer; any other period
// runs the multimedia timer as it is.
void StartTimerByPeriodRule(int32_t periodMs) {
  if (periodMs == 10) {
    StartThreadTimer();
    return;
  }
  // A setting of 9 or 11 is a way to get 10 ms from the multimedia timer, since a plain 10 selects
  // the thread timer.
  if (periodMs == 9 || periodMs == 11) periodMs = 10;
  // A negative period becomes 0; converted directly, -5 would turn into 4294967291 ms.
  StartMultimediaTimer(periodMs > 0 ? static_cast<uint32_t>(periodMs) : 0);
}

void LogTwinCatFailure(MessageId message) {
  LogEvent(MessageText(message) + "\r", -99);
  // This changes the live settings, so a later SetUpExchange no longer counts TwinCAT among the
  // enabled modules.
  Settings().ModuloTwinCAT = 0;
}

// Connects the TwinCAT process images; on a failure the TwinCAT module is switched off.
void ConnectTwinCatImages() {
  TwinCatIoApi& api = TwinCatIo();
  const GeneralParameters& s = Settings();
  // The entry points may be null, which counts as a failure just like a nonzero result. After Open
  // has succeeded, each failing path closes the port again before it logs.
  if (api.Open == nullptr || api.Open() != 0) {
    LogTwinCatFailure(MessageId::TwinCatNotStarted);
    return;
  }
  void* output = nullptr;
  if (api.GetOutputPtr == nullptr ||
      api.GetOutputPtr(kTwinCatIoPort, &output, s.NumeroByteWriteFieldBus) != 0) {
    if (api.Close) api.Close();
    LogTwinCatFailure(MessageId::TwinCatOutputBytesWrong);
    return;
  }
  void* input = nullptr;
  if (api.GetInputPtr == nullptr ||
      api.GetInputPtr(kTwinCatIoPort, &input, s.NumeroByteReadFieldBus) != 0) {
    if (api.Close) api.Close();
    LogTwinCatFailure(MessageId::TwinCatInputBytesWrong);
    return;
  }
  // Both pointers are published together at the end, so a failure on the input side does not leave
  // an output image behind.
  g_twinCatImages.output = output;
  g_twinCatImages.input = input;
}

void SetUpExchange() {
  // Cleared before the early returns, so without a field bus module or an area both states read as
  // unused. The area has to be mapped before a timer starts, since the timers serve the exchange
  // through it.
  g_exchangeArea = ExchangeAreaState{};
  g_exchangeTimer = ExchangeTimerState{};
  if (!AnyFieldBusModule()) return;
  if (!MapExchangeArea()) return;

  const GeneralParameters& s = Settings();
  const int32_t period = g_linkSettings.TempoScansioneFieldBusMS;
  // A periodic module takes precedence: if one is enabled together with Hilscher, the period rule
  // picks the timer. In the Hilscher and TwinCAT branch a period of 10 runs on the multimedia
  // timer, not on the thread timer.
  if (AnyPeriodicModule()) {
    StartTimerByPeriodRule(period);
  } else if (s.ModuloFieldBusHilscher || s.ModuloTwinCAT) {
    StartMultimediaTimer(period > 0 ? static_cast<uint32_t>(period) : 0);
    if (s.ModuloTwinCAT) ConnectTwinCatImages();
  } else {
    StartThreadTimer();  // the Softing board alone
  }
}

void SendImageSizes() {
  if (DriverDevice().main == kNoHandle) return;
  // Directions are seen from the server: the bytes it reads are the input image, the bytes it
  // writes the output image.
  SendSetupWords(DriverIoControl::InputImageSize, Settings().NumeroByteReadFieldBus);
  SendSetupWords(DriverIoControl::OutputImageSize, Settings().NumeroByteWriteFieldBus);
}

// Reads up to 1024 bytes; the count read.
int32_t ReadDspBytes(std::FILE* file, uint8_t* into) {
  return static_cast<int32_t>(std::fread(into, 1, 1024, file));
}

// One memory of the DSP from a low-byte and a high-byte file; a missing pair is skipped.
void DownloadDspMemory(uint32_t handle, const char* lowFile, const char* highFile,
                       DspMemory memory) {
  // Both files must open before a block is sent; if the high one is missing, the low one is closed
  // and this memory is left out.
  const std::string lowPath = HostPathOf(lowFile);
  const std::string highPath = HostPathOf(highFile);
  std::FILE* low = lowPath.empty() ? nullptr : std::fopen(lowPath.c_str(), "rb");
  if (low == nullptr) return;
  std::FILE* high = highPath.empty() ? nullptr : std::fopen(highPath.c_str(), "rb");
  if (high == nullptr) {
    std::fclose(low);
    return;
  }
  auto block = std::make_unique<DspDownloadBlock>();
  do {
    *block = DspDownloadBlock{};
    // The block is zeroed for each pass, so after a short read the bytes beyond the count are 0.
    // The high file alone ends the loop: 1500 bytes give blocks of 1024 and 476, while 2048 bytes
    // give 1024, 1024 and a closing block of 0.
    block->memorySelector = static_cast<uint32_t>(memory);
    block->lowCount = ReadDspBytes(low, block->low);
    block->highCount = ReadDspBytes(high, block->high);
    SetupRequest(handle, DriverIoControl::DspDownloadBlock, block.get(), sizeof *block, nullptr, 0);
  } while (block->highCount == 1024);
  std::fclose(high);
  std::fclose(low);
}

void ReportCommandError(MessageId label, MessageId message, int code, const char* name) {
  // The logged text is the message with the code appended, a CR, then the label and the name. A
  // null name leaves the label on its own.
  std::string text = MessageText(message);
  text += std::to_string(code);
  text += '\r';
  text += MessageText(label);
  if (name != nullptr) text += name;
  LogEvent(text, -99);
}

}  // namespace

// ---- state accessors ----

DeviceFlagsState& DeviceFlags() { return g_flags; }
DeviceLinkSettingsState& DeviceLinkSettings() { return g_linkSettings; }
ExchangeAreaState& ExchangeArea() { return g_exchangeArea; }

bool MapExchangeAreaIfNone() {
  // An area that is already mapped is left as it is, so its images are not wiped by a repeated
  // call.
  if (g_exchangeArea.address != 0) return true;
  if (!MapExchangeArea()) return false;
  for (uint8_t* image : {g_exchangeArea.InputImage(), g_exchangeArea.OutputImage()}) {
    // The accessors give null when the area is too short for an image; such an image is skipped.
    if (image != nullptr) std::memset(image, 0, kExchangeImageBytes);
  }
  return true;
}
ExchangeTimerState& ExchangeTimer() { return g_exchangeTimer; }
TwinCatImagesState& TwinCatImages() { return g_twinCatImages; }

// The pointer is worked out from the current mapping at each call, so one kept across a new
// mapping would refer to the old area. Null also stands for an area not yet mapped.
uint8_t* ExchangeAreaState::InputImage() const {
  if (bytes.size() < kExchangeInputImageOffset + kExchangeImageBytes) return nullptr;
  return bytes.data() + kExchangeInputImageOffset;
}

uint8_t* ExchangeAreaState::OutputImage() const {
  if (bytes.size() < kExchangeOutputImageOffset + kExchangeImageBytes) return nullptr;
  return bytes.data() + kExchangeOutputImageOffset;
}

void StopExchangeTimer() {
  // The two timers are checked independently of kind. The state is cleared last because the thread
  // timer's id is needed to stop it. Calling this with no timer running changes nothing but the
  // state.
  if (g_exchangeTimer.threadTimerId != 0) {
    if (win32::MainLoop* loop = ServerMainLoop()) loop->KillTimer(g_exchangeTimer.threadTimerId);
  }
  if (g_multimediaTimer) {
    g_multimediaTimer->Kill();
    g_multimediaTimer.reset();
  }
  g_exchangeTimer = ExchangeTimerState{};
}

DeviceLinkHooks& DeviceLinkNeighbours() { return Hooks(); }
// The hooks are assigned in place, so a reference from DeviceLinkNeighbours remains usable and
// sees the defaults again.
void RestoreDefaultDeviceLinkHooks() { Hooks() = DefaultHooks(); }

std::vector<std::string> StandInCalls() {
  std::lock_guard<std::mutex> lk(g_standInMutex);
  // Returns a copy made under the lock, so the caller can walk it while further calls are being
  // recorded.
  return g_standInCalls;
}

void ClearStandInCalls() {
  std::lock_guard<std::mutex> lk(g_standInMutex);
  g_standInCalls.clear();
}

void SetDeviceOpenObserver(std::function<void(const std::string& name)> observer) {
  // An empty function switches the observation off.
  g_openObserver = std::move(observer);
}

// ---- discovery ----

void OpenDriverDevice() {
  // Step 1.
  g_flags = DeviceFlagsState{};
  // Discovery sets just what it finds, so handles, flags and images start from their defaults;
  // otherwise values of an earlier run would remain.
  DriverDevice() = DriverHandles{};
  g_twinCatImages = TwinCatImagesState{};
  // Steps 2-18.
  FindMainDevice();
  if (DriverDevice().main == kNoHandle) {
    // Said once here: every request is skipped from now on, silently.
    AppendEventLog(kNoDriverDeviceText);
  }
  // Steps 19-21.
  SetUpExchange();
  SendImageSizes();
  // The flag was set during the search, so this choice has to come after FindMainDevice. Exactly
  // one of the two hooks is called.
  if (g_flags.brodda) {
    Call(Hooks().MapBoardMailbox);
  } else {
    Call(Hooks().StartDsteb3Board);
  }
}

std::vector<uint8_t> BuildCoreCreationRecord() {
  namespace cc = core_creation;
  const GeneralParameters& s = Settings();
  // Filled with zeros first, so bytes that no field below covers are sent as 0. The offsets are
  // those the driver expects; a field moved here without its counterpart would be misread there.
  std::vector<uint8_t> record(cc::kLength, 0);
  uint8_t* r = record.data();
  StoreField<int16_t>(r, 0, kCoreCreationCode);
  StoreField<int16_t>(r, 2, kSetupId);
  StoreField<uint16_t>(r, 10, cc::kLength);
  StoreField<int32_t>(r, cc::kZero12, 0);
  StoreField<int32_t>(r, cc::kValue100000, 100000);
  StoreField<int32_t>(r, cc::kCampionatura, s.Campionatura);
  StoreField<int32_t>(r, cc::kTickMicro, s.TickMicro);
  const int32_t sizes[] = {64, 1024, 1024, 32, 128, 160};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    // Six consecutive 4-byte values, the last one at kSizes + 20.
    StoreField<int32_t>(r, cc::kSizes + 4 * i, sizes[i]);
  }
  // Sent multiplied by 100000: a tolerance of 0.01 goes out as 1000.
  StoreField<double>(r, cc::kTolleranzaCerchio, s.TolleranzaCerchio * 100000.0);
  StoreField<double>(r, cc::kKN, s.KN);
  StoreField<int16_t>(r, cc::kSampleSwitchPort, s.NUMBER_SAMPLE_SWITCH_PORT);
  // The field is one byte wide, so just the low 8 bits of the setting are sent: 257 arrives as 1.
  StoreField<uint8_t>(r, cc::kSampleSwitchLogic,
                      static_cast<uint8_t>(s.FALSETRUE_LOGIC_SAMPLE_SWITCH & 0xFF));
  StoreField<int32_t>(r, cc::kGeneralStatus, s.GeneralStatus);
  StoreField<int32_t>(r, cc::kTickCounter, s.TickCounter);
  StoreField<double>(r, cc::kTimeCollisionLatency, s.Time_collision_latency);
  StoreField<double>(r, cc::kTimeWaitDisableAxesDefaultLock, s.Time_wait_disable_AxesDefaultLock);
  StoreField<double>(r, cc::kTimeNoCheckOverRunMicro, s.Time_NoCheckOverRunMicro);
  StoreField<double>(r, cc::kClockCpuMegaHerz, s.ClockCPUMegaHerz);
  return record;
}

void InitSystemDevices() {
  // The device must be found first, because the creation record below travels through its handle.
  OpenDriverDevice();
  Call(Hooks().ResetWatchedDataCounter);
  std::vector<uint8_t> record = BuildCoreCreationRecord();
  // The command is a view onto the record's own bytes, so the vector has to outlive the call and
  // the status is read from the same buffer afterwards.
  auto* command = reinterpret_cast<VosDrvCommandRecord*>(record.data());
  SendDriverCommand(command);
  // A refusal is shown to the operator unless message boxes are switched off; the function returns
  // nothing, so callers do not learn of it.
  if (command->status != 0 && Settings().NoMessageBox == 0) {
    win32::CurrentNotifier().MessageBox(MessageText(MessageId::PeripheralsCaption),
                                        MessageText(MessageId::SystemInitialisationError));
  }
}

void LoadMlinkDspProgram(uint32_t handle) {
  if (handle == kNoHandle || handle == kFreeHandle) return;
  // The begin and end requests bracket both memories. A memory whose files are missing is left
  // out, and the end request is still sent.
  SetupRequest(handle, DriverIoControl::DspDownloadBegin, nullptr, 0, nullptr, 0);
  DownloadDspMemory(handle, "C:\\QUILO\\PGM.LSB", "C:\\QUILO\\PGM.MSB", DspMemory::Program);
  DownloadDspMemory(handle, "C:\\QUILO\\DATAMEM.LSB", "C:\\QUILO\\DATAMEM.MSB", DspMemory::Data);
  SetupRequest(handle, DriverIoControl::DspDownloadEnd, nullptr, 0, nullptr, 0);
}

// The first argument is ignored; this and the spindle version differ just in the label placed
// before the name.
void ReportAxisCommandError(const void*, MessageId message, int code, const char* name) {
  ReportCommandError(MessageId::AxisLabel, message, code, name);
}

void ReportSpindleCommandError(const void*, MessageId message, int code, const char* name) {
  ReportCommandError(MessageId::SpindleLabel, message, code, name);
}
