#include "modules/controller/controller_module.h"

#include <algorithm>

#include "modules/support/module_records.h"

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

}  // namespace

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
  requests_.Open();
  pointFamilies_ = {};
  axisFamilies_ = {};
  stepperPresent_ = serialPresent_ = diiPresent_ = false;
  return 0;
}

int ControllerModule::Close() {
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
  if (modules::FieldAt<int16_t>(point, p::kKindBoard) != kControllerKind) return;
  const int32_t port = modules::FieldAt<int32_t>(point, p::kAddressPort);
  family.stepper = port == kStepperPort;
  family.serial = port == kSerialPort;
  family.dii = port == kDiiPort && IsDigital(pointKind);
  if (family.dii) {
    const int32_t board = modules::FieldAt<int32_t>(point, p::kBoardNumber);
    family.diiDevice = board >= 0 && board <= 2 ? board + 1 : 0;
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
void ControllerModule::StopAddIO() {}

void ControllerModule::StopAddDrive() { frame_.StopAddDrive(); }

const PointFamily* ControllerModule::FamilyOf(modules::PointKind kind, int index) const {
  if (frame_.Point(kind, index) == nullptr) return nullptr;
  return &pointFamilies_[static_cast<int>(kind) - 1][index];
}

void ControllerModule::ReadBit(modules::PointKind kind, int index, uint8_t* value) const {
  if (value == nullptr) return;
  *value = 0;
  const PointFamily* family = FamilyOf(kind, index);
  if (family == nullptr || !family->stepper) return;
  frame_.ReadBit(kind, index, value);
}

void ControllerModule::WriteBit(modules::PointKind kind, int index, uint8_t value) {
  const PointFamily* family = FamilyOf(kind, index);
  if (family == nullptr || !family->stepper) return;
  frame_.WriteBit(kind, index, value);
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
  frame_.WriteWord(modules::PointKind::AnalogOutput, index, value);
}

ControllerModule& Module() {
  static ControllerModule module;
  return module;
}

}  // namespace dovrin
