#pragma once
// Quarnel, the CANopen DS401/DS402 module of bus code 129: the frame and its axis requests on
// a COP board. Open starts the bus from CanOpenConfig.txt, StopAddDrive maps the drives'
// PDOs by SDO and starts SYNC and the nodes; each refresh (or, with SYNC and driver axes,
// the arrival of the last driver node's PDO) runs one exchange cycle: received PDO bytes
// into the input image, one DS402 job step per axis, the driver-interpolated positions
// through the exchange area and one driver cycle, the outputs and their PDOs, the changed
// drive parameters by SDO.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "modules/canopen/canopen_config.h"
#include "modules/canopen/cop/cop.h"
#include "modules/support/axis_requests.h"
#include "modules/support/ds402_jobs.h"
#include "modules/support/module_frame.h"

namespace quarnel {

constexpr int32_t kCanOpenKind = 129;
constexpr uint32_t kRunCycleRequest = 0x224CDC;
constexpr int kDriverAreaStart = 800;  // of each exchange half
constexpr int kDriverAreaStride = 20;  // a driver-interpolated slot
constexpr int kOtherAreaStride = 5;    // any other slot
constexpr int kExchangeHalfBytes = 1024;
constexpr int kSpeedReadCycles = 21;
// A drive's position PDO comes at least every 50 ms (its event timer, set at start-up): a node
// silent this long while its axis works is lost.
constexpr uint32_t kNodeSilenceMs = 1000;
// ... and over at least this many of our cycles: a cycle of ours that came late (the host
// stalled) had not asked the node for anything meanwhile.
constexpr int kNodeSilenceCycles = 10;

// The start-up's results.
enum StartResult : int {
  kStarted = 0,
  kNoBoard = -1,
  kNoInterface = -2,
  kNodeNotAdded = -3,
  kReceivePdoNotCreated = -5,
  kTransmitPdoNotCreated = -6,
};

// The bus fields of an axis.
struct CanAxis {
  int32_t node = 127;
  int32_t entry = 0;  // node-entry index
  int32_t kindDrive = 0;
  int32_t homeMethod = 33;
  int32_t offset = 0;  // OffsetByteOutputCntrl, in both images
  int8_t homingMode = 6;
  int8_t positioningMode = 1;
  int8_t enableMode = -1;
  bool driverAxis = false;
  bool noDrive = false;
  bool active = false;
  int32_t exchangeOffset = -1;  // driver axes: their word in each exchange half
  // What was sent last.
  int32_t positionCommand = 0, positionSent = 0;
  int8_t modeSent = 0;
  int32_t velocitySent = 0;
  int32_t speedCalls = 0;
  double measuredSpeed = 0;
};

class CanOpenModule {
 public:
  CanOpenModule();
  ~CanOpenModule();
  CanOpenModule(const CanOpenModule&) = delete;
  CanOpenModule& operator=(const CanOpenModule&) = delete;

  int Open(modules::DriveDoneCallback done, modules::DriveErrorCallback error, int inputBytes,
           int outputBytes, const char* configurationPath, uint32_t driverHandle,
           uint8_t* exchangeInput, uint8_t* exchangeOutput);
  int Close();
  int AddIO(int kind, const char* name, const void* point, int32_t* status, int index);
  int AddDrive(const char* name, const void* axis, int32_t* status);
  void StopAddIO() { frame_.StopAddIO(); }
  void StopAddDrive();

  // RefreshCanOpenDS: with SYNC and driver nodes the driver-node mask (the cycle runs from
  // the PDO callback), else one exchange cycle and 0.
  int Refresh(uint8_t* exchangeInput, uint8_t* exchangeOutput);
  void RunExchangeCycle(uint8_t* exchangeInput, uint8_t* exchangeOutput);
  // 0 read or written, -1 unknown node, -2 failed transfer.
  int ReadSdo(int node, int index, int subindex, int size, int32_t* value);
  int WriteSdo(int node, int index, int subindex, int size, int32_t value);

  modules::ModuleFrame& Frame() { return frame_; }
  modules::AxisRequests& Requests() { return requests_; }
  modules::Ds402Jobs& Jobs() { return jobs_; }

  // What the tests look at.
  const CanOpenConfig& Config() const { return config_; }
  int StartResultCode() const { return startResult_; }
  cop::Board BoardHandle() const { return board_; }
  bool BusRunning() const { return busRunning_; }
  bool CallbacksEnabled() const { return callbacksEnabled_.load(); }
  uint32_t DriverMask() const { return driverMask_; }
  const CanAxis& AxisBus(int slot) const { return axes_[slot]; }
  const uint8_t* ReceiveImage() const { return receive_.data(); }
  bool BusRegister(const modules::ModuleAxisRecord& axis, int code, double& value) const;
  bool NodeLost(int node) const { return node >= 0 && node < 128 && nodeLost_[node]; }

  // The COP callbacks (the module that is open).
  static void PdoCallback();
  static void EmergencyCallback();
  static void EventCallback();

 private:
  int StartCanOpenBus();
  void ShutDownCanOpenBus();
  void ConfigureCanOpenDrives();
  bool WriteSdoValue(int node, uint16_t index, uint8_t subindex, uint16_t size, uint32_t value);
  bool ReadSdoValue(int node, uint16_t index, uint8_t subindex, uint16_t size, uint32_t& value);
  bool SetInterpolatedMode(int node);
  bool MapInterpolationCommandPdo(int node);
  bool MapInterpolationStatusPdo(int node);
  bool MapPositionTorquePdo(int node);
  bool ReadDriveProfileValues(int node);
  void OnPdoReceived();
  void RunSyncedExchange();
  void OnEmergency();
  void OnBoardEvent();
  void RunDriveJobs();
  bool EndJobOfLostNode(modules::ModuleAxisRecord& axis, const CanAxis& bus);
  void CopyReceivedInputs();
  void ExchangeDriverPositions(uint8_t* exchangeInput, uint8_t* exchangeOutput);
  void CopyAxisOutputs();
  void SendOutputPdos();
  void WriteDriveParameters();
  bool WriteAxisParameters(modules::ModuleAxisRecord& axis, CanAxis& bus,
                           modules::Ds402Axis& drive);
  void Mark(int32_t offset);
  static modules::BusPolicy RequestPolicy();
  modules::Ds402Policy JobPolicy();

  modules::ModuleFrame frame_;
  modules::AxisRequests requests_;
  modules::Ds402Jobs jobs_;
  std::array<CanAxis, modules::kModuleAxisSlots> axes_{};
  CanOpenConfig config_;
  int startResult_ = 0;
  cop::Board board_ = 0;
  bool busRunning_ = false;
  std::atomic<bool> callbacksEnabled_{false};
  uint32_t driverMask_ = 0;
  uint32_t deliveredMask_ = 0;               // under the cycle lock
  std::array<uint32_t, 128> lastPdoTick_{};  // by node, under the cycle lock
  std::array<bool, 128> nodeLost_{};
  std::array<int, 128> cyclesSincePdo_{};  // by node, under the cycle lock
  std::array<uint8_t, kImageBytes> receive_{};
  std::array<uint8_t, kImageBytes> send_{};
  std::array<uint8_t, kImageBytes> gated_{};
  std::array<uint8_t, kImageBytes> pending_{};
  std::recursive_mutex cycleLock_;
  std::mutex exchangeLock_;  // one exchange cycle at a time (refresh or SYNC callback)
  uint32_t driverHandle_ = 0;
  uint8_t* exchangeInput_ = nullptr;
  uint8_t* exchangeOutput_ = nullptr;
  int driverAxes_ = 0;
  int nextExchangeOffset_ = kDriverAreaStart;
};

}  // namespace quarnel
