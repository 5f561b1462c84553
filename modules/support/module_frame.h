#pragma once
// What every drive module shares: its tables of axes and I/O points, the reading of its INI
// file, the registration of points and axes, the correction tables, and the access to the
// digital and analog points of its process images. A module keeps one ModuleFrame; its
// exported entries (one thin file in the module's folder) call it.
//
// Threads: the server registers from its start-up thread before it binds Refresh; later the
// point functions and the requests come from its command threads while Refresh runs on its
// field-bus tick. Job fields are atomics the request side writes and the cycle reads.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/profile_batch.h"

namespace modules {

using DriveDoneCallback = void (*)(int token);
using DriveErrorCallback = void (*)(const char* axisName, int code);  // null name: the bus

constexpr int kModuleAxisSlots = 32;
constexpr int kDigitalPointSlots = 1024;
constexpr int kAnalogPointSlots = 64;
constexpr int kCorrectionSlots = 8;
constexpr size_t kNameBytes = 32;  // axis and point names: at most 31 characters kept

// Jobs the requests hand the bus part's cycle.
enum DriveJob : int32_t {
  kJobIdle = 0,
  kJobPowerOn = 1,
  kJobPowerOff = 2,
  kJobStartHoming = 3,
  kJobStartPositioning = 4,
  kJobStartPositioningAtSpeed = 5,
  kJobStartTorqueMove = 6,
  kJobHomingRunning = 23,
  kJobPositioningRunning = 24,
  kJobTorqueMoveRunning = 25,
  kJobReset = 98,
  kJobStartUp = 99,
};
constexpr int32_t kStopRequested = 66;

enum class PointKind : int {
  DigitalInput = 1,
  DigitalOutput = 2,
  AnalogInput = 3,
  AnalogOutput = 4
};

// Registration results. The server drops an axis on a negative AddDrive result with a
// non-zero status; AddIO's result is not looked at.
constexpr int kAddIoRefused = 99;
constexpr int kAddDriveRefused = -99;
enum RegistrationStatus : int32_t {
  kRegistrationOk = 0,
  kTableFull = 1,
  kSlotTaken = 2,
  kAxisValuesUnusable = 3,  // STEP or KS 0, or a value that is not finite
  kOutOfRange = 4,          // index outside its table, or a word outside its image
  kUnknownKind = 5,
};

// The keys of the server's axis record a module reads.
struct AxisKeys {
  int32_t kindAxis0 = 0;
  int32_t kindBoard = 0;
  int32_t boardNumber = 0;
  int32_t addressPort = 0;
  int32_t physicalNumber = 0;  // PHYSICAL_NUMBER_TRANSDUCERPOSITION: the AxisDrive_<n> section
  int32_t kindType = 0;
  double ks = 0, step = 0, velMax = 0, accMax = 0, decMax = 0, positionError = 0, cyclesWait = 0,
         offsetAxis = 0, positiveOverTravel = 0, negativeOverTravel = 0, velOmo = 0, velMarker = 0,
         accMin = 0, decMin = 0, deltaPosAccMax = 0, deltaPosAccMin = 0, deltaPosDecMax = 0,
         deltaPosDecMin = 0;
};
AxisKeys ReadAxisKeys(const void* axisRecord);

// Copied from the configuration at registration, restored by a reset or a group release.
struct WorkingLimits {
  double velMax = 0, decMax = 0, accMax = 0, positionError = 0, cyclesWait = 0,
         negativeOverTravel = 0, positiveOverTravel = 0;
};
WorkingLimits LimitsOf(const AxisKeys& configured);

struct AxisCorrectionTable {
  char corrected[9] = {};
  char input[9] = {};                               // empty: the axis corrects itself
  int pointCount = 0;                               // at most 200
  std::array<std::array<double, 2>, 200> points{};  // axis position, correction
};

struct CommandGroup;

struct ModuleAxisRecord {
  char name[kNameBytes] = {};
  AxisKeys keys;  // of the server's record, read at registration
  uint8_t homed = 0;
  uint8_t homingInProgress = 0;
  std::atomic<uint8_t> poweredOff{1};  // until the drive is enabled; read by the server
  std::atomic<uint8_t> motion{0};      // the bus part's move is active
  int16_t relativeTargetMode = 0;
  double lastRequestedTarget = 0, jobTarget = 0, lastCorrectedTarget = 0, lastMachineTarget = 0;
  // In use for the current move.
  double acceleration = 0, deceleration = 0, speed = 0, positionTolerance = 0, waitCycles = 0;
  double zeroOffset = 0, homeOffset = 0;
  WorkingLimits limits;
  std::atomic<double> actualPosition{0};  // drive counts, written by the bus part
  CommandGroup* group = nullptr;
  std::array<std::unique_ptr<AxisCorrectionTable>, kCorrectionSlots> corrections;
  std::atomic<int32_t> job{kJobIdle};
  std::atomic<int32_t> subStep{0};
  std::atomic<int32_t> stopRequest{0};
  int32_t groupIndex = -1;
  double homingSpeed = 0, markerSpeed = 0, torqueValue = 0;
  // Timed window, 32-bit millisecond ticks; 0 = none.
  std::atomic<uint32_t> windowEnd{0};
  std::atomic<uint32_t> windowStart{0};
  int slot = 0;  // in the module's axis table
};

struct ModulePointRecord {
  char name[kNameBytes] = {};
  int32_t kindBoard = 0, boardNumber = 0, addressPort = 0, physicalNumber = 0;
  int16_t swapByte = 0;
  int32_t byteOffset = 0;  // in its process image
  int32_t bitNumber = 0;   // 1-based, digital points
  uint16_t mask = 0;       // 1 << (bitNumber - 1); 0 for bits outside 1-16
};

class ModuleFrame {
 public:
  ModuleFrame();
  ~ModuleFrame();
  ModuleFrame(const ModuleFrame&) = delete;
  ModuleFrame& operator=(const ModuleFrame&) = delete;

  // Keeps the callbacks and the path, makes zeroed images of the sizes given (negative: 0),
  // reads the output-upgrade window.
  // separateAnalogImages: analog points have images of their own, of the same sizes.
  void Open(DriveDoneCallback done, DriveErrorCallback error, const char* configurationPath,
            int inputBytes, int outputBytes, bool separateAnalogImages = false);
  // Points addressed by their record (byte offset ADDRESS_PORT, bit PHYSICAL_NUMBER) instead
  // of an INI section; set before registration.
  void AddressPointsByRecord(bool byRecord) { pointsByRecord_ = byRecord; }
  void Close();
  bool IsOpen() const { return open_; }

  // A key of the INI file: "-999" or missing writes defaultText back and uses it; the text
  // is then read by ProfileTextToInt. The defaults are written together, in one replace of
  // the file, by FlushDefaults: at the end of Open, StopAddIO, StopAddDrive and Close.
  int32_t ReadKey(const std::string& section, const char* key, const char* defaultText = "0");
  void FlushDefaults();
  const std::string& ConfigurationPath() const { return path_; }

  // kind 1-4; status out; 0 registered, kAddIoRefused with the status.
  int AddIO(int kind, const char* name, const void* pointRecord, int32_t* status, int index);
  // The new axis, or null with the status (refused).
  ModuleAxisRecord* AddDrive(const char* name, const void* axisRecord, int32_t* status);
  void StopAddIO() { FlushDefaults(); }
  void StopAddDrive();  // every axis to the start-up job
  void CorrectionDrive(const void* table);

  // Point access; an empty slot or an index outside its table changes nothing and leaves a
  // bit read 0, a word read untouched.
  void ReadBit(PointKind kind, int index, uint8_t* value) const;
  void WriteBit(PointKind kind, int index, uint8_t value);
  void ReadWord(PointKind kind, int index, uint16_t* value) const;
  void WriteWord(PointKind kind, int index, uint16_t value);
  const ModulePointRecord* Point(PointKind kind, int index) const;

  int AxisCount() const { return axisCount_; }
  ModuleAxisRecord* AxisAt(int slot) const;
  ModuleAxisRecord* AxisNamed(std::string_view name) const;

  void ReportDriveError(const ModuleAxisRecord* axis, int code) const;
  void ReportDone(int token) const;

  uint8_t* InputImage() { return input_.data(); }
  uint8_t* OutputImage() { return output_.data(); }
  const uint8_t* InputImage() const { return input_.data(); }
  const uint8_t* OutputImage() const { return output_.data(); }
  uint8_t* AnalogInputImage() { return (separateAnalog_ ? analogInput_ : input_).data(); }
  uint8_t* AnalogOutputImage() { return (separateAnalog_ ? analogOutput_ : output_).data(); }
  const uint8_t* AnalogInputImage() const {
    return (separateAnalog_ ? analogInput_ : input_).data();
  }
  const uint8_t* AnalogOutputImage() const {
    return (separateAnalog_ ? analogOutput_ : output_).data();
  }
  size_t InputBytes() const { return input_.size(); }
  size_t OutputBytes() const { return output_.size(); }
  int32_t UpgradeStart() const { return upgradeStart_; }
  int32_t UpgradeBytes() const { return upgradeBytes_; }

  // Percentages, 100 at load.
  double speedOverride = 100, accelerationOverride = 100, decelerationOverride = 100;

 private:
  struct PointTable {
    std::vector<std::unique_ptr<ModulePointRecord>> slots;
    int counter = 0;  // highest registered index + 1
  };
  PointTable& TableOf(PointKind kind) { return tables_[static_cast<int>(kind) - 1]; }
  const PointTable& TableOf(PointKind kind) const { return tables_[static_cast<int>(kind) - 1]; }
  const std::vector<uint8_t>& ImageOf(PointKind kind) const;
  std::vector<uint8_t>& ImageOf(PointKind kind);

  bool open_ = false;
  DriveDoneCallback done_ = nullptr;
  DriveErrorCallback error_ = nullptr;
  std::string path_;
  std::vector<win32::ProfileSectionBatch> pendingDefaults_;
  std::array<std::unique_ptr<ModuleAxisRecord>, kModuleAxisSlots> axes_;
  int axisCount_ = 0;
  std::array<PointTable, 4> tables_;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> output_;
  std::vector<uint8_t> analogInput_;  // with separate analog images
  std::vector<uint8_t> analogOutput_;
  bool separateAnalog_ = false;
  bool pointsByRecord_ = false;
  int32_t upgradeStart_ = 0;
  int32_t upgradeBytes_ = 0;
};

}  // namespace modules
