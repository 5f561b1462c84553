#pragma once
// Dovrin, the drive module of bus code 528: the frame and its axis requests, with the
// controller's images and the families of its points and axes, chosen by ADDRESS_PORT:
// 99 the stepper-motor controller, 0 the serial-line I/O unit, 1 (digital points) the Dii
// boards, numbered by BOARD_NUMBER 0-2.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "modules/controller/serial_unit_line.h"
#include "modules/controller/stepper_link.h"
#include "modules/support/axis_requests.h"
#include "modules/support/ds402_jobs.h"
#include "modules/support/module_frame.h"

namespace win32 {
class LoadedModule;
}

namespace dovrin {

constexpr int kControllerKind = 528;
constexpr int kImageBytes = 2048;
constexpr int32_t kStepperPort = 99;
constexpr int32_t kSerialPort = 0;
constexpr int32_t kDiiPort = 1;

struct PointFamily {
  const modules::ModulePointRecord* point = nullptr;  // null: no point in the slot
  int32_t byteOffset = 0;  // the point's, kept here for the per-tick reads
  uint16_t mask = 0;
  bool serial = false;
  bool stepper = false;
  bool dii = false;
  bool otherSources = false;  // dii or serial
  int diiDevice = 0;          // 1-3; 0: no board
};

struct AxisFamily {
  bool stepper = false;
  bool serial = false;
};

constexpr int kDiiBoards = 3;

// The Dii library and its boards, devices 1-3.
struct DiiBoards {
  std::unique_ptr<win32::LoadedModule> library;
  int (*open)(int type, int index, int flag) = nullptr;
  int (*close)(int handle) = nullptr;
  int (*get)(int handle, int port, uint32_t* word) = nullptr;
  int (*set)(int handle, int port, uint32_t word) = nullptr;
  std::array<int, kDiiBoards> handles{-1, -1, -1};
  std::array<bool, kDiiBoards> used{};
  std::array<uint16_t, kDiiBoards + 1> kept{};  // output words by device number
  bool started = false;

  DiiBoards();
  ~DiiBoards();
  void Open();  // once
  void Close();
  uint32_t ReadInputs(int device) const;  // inverted; 0 for a board that is not open
  void WriteOutputs(int device, uint16_t word) const;
};

class ControllerModule {
 public:
  ControllerModule();
  ~ControllerModule();

  int Open(modules::DriveDoneCallback done, modules::DriveErrorCallback error, int inputBytes,
           int outputBytes, const char* configurationPath);
  int Close();
  void AddIO(int kind, const char* name, const void* point, int32_t* status, int index);
  int AddDrive(const char* name, const void* axis, int32_t* status);
  void StopAddIO();
  void StopAddDrive();
  // Refresh: one step of every axis's job, through the stepper link while it runs.
  void RunControllerJobs();

  // Each family of a point adds its source. Inline: it runs for every point on every tick.
  void ReadBit(modules::PointKind kind, int index, uint8_t* value) const {
    if (value == nullptr) return;
    const PointFamily* family = FamilyOf(kind, index);
    uint8_t bit = 0;
    if (family != nullptr && family->stepper) {
      const uint8_t* image =
          kind == modules::PointKind::DigitalInput ? frame_.InputImage() : frame_.OutputImage();
      uint16_t word;
      std::memcpy(&word, image + family->byteOffset, sizeof word);
      bit = (word & family->mask) != 0 ? 1 : 0;
    }
    if (family != nullptr && family->otherSources) bit |= OtherSourcesBit(kind, *family);
    *value = bit;
  }
  void WriteBit(modules::PointKind kind, int index, uint8_t value);
  // stepperOnly: the word functions that serve only the stepper family.
  void ReadWord(modules::PointKind kind, int index, uint16_t* value, bool stepperOnly) const;
  void WriteWord(int index, uint16_t value);

  int32_t ComNumber(int line) const { return line == 1 ? comNumber1_ : comNumber2_; }
  bool StepperFamilyPresent() const { return stepperPresent_; }
  bool SerialLineRunning() const { return serial_.Running(); }

  modules::ModuleFrame& Frame() { return frame_; }
  modules::AxisRequests& Requests() { return requests_; }
  const StepperLink& Link() const { return link_; }

 private:
  const PointFamily* FamilyOf(modules::PointKind kind, int index) const {
    const int table = static_cast<int>(kind) - 1;
    const int size = table < 2 ? modules::kDigitalPointSlots : modules::kAnalogPointSlots;
    if (table < 0 || table > 3 || index < 0 || index >= size) return nullptr;
    const PointFamily& family = pointFamilies_[table][index];
    return family.point != nullptr ? &family : nullptr;
  }
  bool DiiBit(modules::PointKind kind, const PointFamily& family) const;
  // The Dii board and the serial unit of a point, out of the stepper points' path.
  uint8_t OtherSourcesBit(modules::PointKind kind, const PointFamily& family) const;
  void StartFamilies();
  static modules::BusPolicy RequestPolicy(ControllerModule* module);
  static modules::Ds402Policy JobPolicy(ControllerModule* module);

  modules::ModuleFrame frame_;
  modules::AxisRequests requests_;
  StepperLink link_;
  modules::Ds402Jobs jobs_;
  std::array<std::array<PointFamily, modules::kDigitalPointSlots>, 4> pointFamilies_{};
  std::array<AxisFamily, modules::kModuleAxisSlots> axisFamilies_{};
  bool stepperPresent_ = false;
  bool serialPresent_ = false;
  bool serialPoints_ = false;
  bool diiPresent_ = false;
  DiiBoards dii_;
  SerialUnitLine serial_;
  int32_t comNumber1_ = 3;
  int32_t comNumber2_ = 4;
};

}  // namespace dovrin
