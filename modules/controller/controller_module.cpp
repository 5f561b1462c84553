#include "modules/controller/controller_module.h"

#include <algorithm>
#include <cstring>

#include "modules/support/module_records.h"
#include "platform/win32/module_loader.h"

namespace dovrin {
namespace {

modules::BusPolicy ControllerPolicy() {
  modules::BusPolicy policy;
  policy.probeMoves = true;
  policy.driverAxes = false;  // every axis moves through the controller
  policy.powerOffCompletesRunning = true;
  return policy;
}

bool IsDigital(modules::PointKind kind) {
  return kind == modules::PointKind::DigitalInput || kind == modules::PointKind::DigitalOutput;
}

constexpr int kDiiDeviceType = 515;

}  // namespace

DiiBoards::DiiBoards() = default;
DiiBoards::~DiiBoards() { Close(); }

void DiiBoards::Open() {
  if (started) return;
  started = true;
  kept = {};
  if (library == nullptr) {
    handles = {-1, -1, -1};
    library = win32::ModuleLoader().Load("Dii.dll");
    if (library == nullptr) return;  // the boards stay closed
    open = library->Bind<decltype(open)>("_DiiOpenDevice@12");
    close = library->Bind<decltype(close)>("_DiiCloseDevice@4");
    get = library->Bind<decltype(get)>("_DiiGetDigitalWord@12");
    set = library->Bind<decltype(set)>("_DiiSetDigitalWord@12");
  }
  if (open == nullptr) return;
  for (int board = 0; board < kDiiBoards; ++board) {
    if (used[board]) handles[board] = open(kDiiDeviceType, board, 1);
  }
}

void DiiBoards::Close() {
  if (library != nullptr && close != nullptr) {
    for (int board = 0; board < kDiiBoards; ++board) {
      used[board] = false;
      if (handles[board] != -1) close(handles[board]);
      handles[board] = -1;
    }
  }
  open = nullptr;
  close = nullptr;
  get = nullptr;
  set = nullptr;
  library.reset();
  handles = {-1, -1, -1};
  used = {};
  started = false;
}

uint32_t DiiBoards::ReadInputs(int device) const {
  if (device < 1 || device > kDiiBoards || get == nullptr || handles[device - 1] == -1) return 0;
  uint32_t word = 0;
  get(handles[device - 1], 0, &word);
  return ~word;
}

void DiiBoards::WriteOutputs(int device, uint16_t word) const {
  if (device < 1 || device > kDiiBoards || set == nullptr || handles[device - 1] == -1) return;
  set(handles[device - 1], 0, word);
}

ControllerModule::ControllerModule() : requests_(frame_, ControllerPolicy()) {
  frame_.AddressPointsByRecord(true);
}

int ControllerModule::Open(modules::DriveDoneCallback done, modules::DriveErrorCallback error,
                           int inputBytes, int outputBytes, const char* configurationPath) {
  requests_.Close();
  // The images have room for 2048 bytes each, whatever the server's sizes.
  (void)inputBytes;
  (void)outputBytes;
  frame_.Open(done, error, configurationPath, kImageBytes, kImageBytes, true);
  comNumber1_ = frame_.ReadKey("Serial_Line_ACS", "COM_Number_1", "3");
  comNumber2_ = frame_.ReadKey("Serial_Line_ACS", "COM_Number_2", "4");
  frame_.FlushDefaults();
  requests_.Open();
  pointFamilies_ = {};
  axisFamilies_ = {};
  stepperPresent_ = serialPresent_ = diiPresent_ = false;
  dii_.Close();
  return 0;
}

ControllerModule::~ControllerModule() { Close(); }

int ControllerModule::Close() {
  dii_.Close();
  requests_.Close();
  frame_.Close();
  return 0;
}

void ControllerModule::AddIO(int kind, const char* name, const void* point, int32_t* status,
                             int index) {
  if (frame_.AddIO(kind, name, point, status, index) != 0) return;
  namespace p = modules::point_record;
  const auto pointKind = static_cast<modules::PointKind>(kind);
  PointFamily& family = pointFamilies_[kind - 1][index];
  family = {};
  family.point = frame_.Point(pointKind, index);
  family.byteOffset = family.point->byteOffset;
  family.mask = family.point->mask;
  if (modules::FieldAt<int16_t>(point, p::kKindBoard) != kControllerKind) return;
  const int32_t port = modules::FieldAt<int32_t>(point, p::kAddressPort);
  family.stepper = port == kStepperPort;
  family.serial = port == kSerialPort;
  family.dii = port == kDiiPort && IsDigital(pointKind);
  if (family.dii) {
    const int32_t board = modules::FieldAt<int32_t>(point, p::kBoardNumber);
    family.diiDevice = board >= 0 && board < kDiiBoards ? board + 1 : 0;
    if (family.diiDevice != 0) dii_.used[board] = true;
  }
  stepperPresent_ = stepperPresent_ || family.stepper;
  serialPresent_ = serialPresent_ || family.serial;
  diiPresent_ = diiPresent_ || family.dii;
}

int ControllerModule::AddDrive(const char* name, const void* axis, int32_t* status) {
  modules::ModuleAxisRecord* record = frame_.AddDrive(name, axis, status);
  if (record == nullptr) return modules::kAddDriveRefused;
  AxisFamily& family = axisFamilies_[record->slot];
  family = {};
  if (record->keys.kindBoard == kControllerKind) {
    family.stepper = record->keys.addressPort == kStepperPort;
    family.serial = record->keys.addressPort == kSerialPort;
  }
  stepperPresent_ = stepperPresent_ || family.stepper;
  serialPresent_ = serialPresent_ || family.serial;
  return 0;
}

// The families' links start here; until one runs, its points read 0 and its axes stay in
// their start-up job.
void ControllerModule::StopAddIO() {
  frame_.StopAddIO();
  if (diiPresent_) dii_.Open();
}

void ControllerModule::StopAddDrive() {
  frame_.StopAddDrive();
  if (diiPresent_) dii_.Open();
}

bool ControllerModule::DiiBit(modules::PointKind kind, const PointFamily& family) const {
  if (family.diiDevice == 0) return false;
  const uint32_t word = kind == modules::PointKind::DigitalInput ? dii_.ReadInputs(family.diiDevice)
                                                                 : dii_.kept[family.diiDevice];
  return (word & family.mask) != 0;
}

void ControllerModule::WriteBit(modules::PointKind kind, int index, uint8_t value) {
  const PointFamily* family = FamilyOf(kind, index);
  if (family == nullptr) return;
  if (family->stepper) frame_.WriteBit(kind, index, value);
  if (family->dii && family->diiDevice != 0 && kind == modules::PointKind::DigitalOutput) {
    const uint16_t mask = family->mask;
    uint16_t& kept = dii_.kept[family->diiDevice];
    kept = value != 0 ? static_cast<uint16_t>(kept | mask) : static_cast<uint16_t>(kept & ~mask);
    dii_.WriteOutputs(family->diiDevice, kept);
  }
}

void ControllerModule::ReadWord(modules::PointKind kind, int index, uint16_t* value,
                                bool stepperOnly) const {
  const PointFamily* family = FamilyOf(kind, index);
  if (family == nullptr || (stepperOnly && !family->stepper)) return;
  frame_.ReadWord(kind, index, value);
}

void ControllerModule::WriteWord(int index, uint16_t value) {
  const PointFamily* family = FamilyOf(modules::PointKind::AnalogOutput, index);
  if (family == nullptr || !family->stepper) return;
  std::memcpy(frame_.AnalogOutputImage() + family->byteOffset, &value, sizeof value);
}

}  // namespace dovrin
