#pragma once
// Brissel, the TwinCAT module of bus code 23: the frame and its axis requests (with the
// TwinCAT departures) over the TwinCAT process images the server exchanges. Each refresh
// copies the TwinCAT input image in, runs one step of every axis's job against its drive
// program (op code, controlword, presets and status at configured places of the images) and
// copies the output window back.
#include <array>
#include <cstdint>

#include "modules/support/axis_requests.h"
#include "modules/support/module_frame.h"

namespace brissel {

constexpr int32_t kTwinCatKind = 23;
constexpr int kFaultCode = 999;
constexpr int kStopCode = 25;
constexpr int32_t kAcknowledgeCycles = 10000;

// A place of an image: byte offset and length (0-4 bytes; 0 exchanges nothing).
struct Area {
  int32_t offset = 0;
  int32_t bytes = 0;
};

struct TwinCatAxis {
  int32_t kindDrive = 0;
  int32_t timeExchange = 171;
  int32_t homeOpCode = 0, positionOpCode = 0;
  Area opCode, controlword, positionPreset, velocityPreset, accelerationPreset, decelerationPreset;
  Area status, position, velocity, acceleration, deceleration;
  // Job state.
  int32_t op = 0, previousOp = 0;
  int32_t wait = 0;
  int32_t acknowledgeTimeout = 0;
  int32_t stopMark = 0;
  bool faultLatch = false, faultNew = false;
  uint32_t statusWord = 0;
  double actualVelocity = 0, actualAcceleration = 0, actualDeceleration = 0;
  uint32_t lastControlword = 0;  // what the last step wrote
};

class TwinCatModule {
 public:
  TwinCatModule();
  ~TwinCatModule();
  TwinCatModule(const TwinCatModule&) = delete;
  TwinCatModule& operator=(const TwinCatModule&) = delete;

  int Open(modules::DriveDoneCallback done, modules::DriveErrorCallback error, int inputBytes,
           int outputBytes, const char* configurationPath);
  int Close();
  int AddIO(int kind, const char* name, const void* point, int32_t* status, int index) {
    return frame_.AddIO(kind, name, point, status, index);
  }
  int AddDrive(const char* name, const void* axis, int32_t* status);
  void StopAddIO() { frame_.StopAddIO(); }
  void StopAddDrive() { frame_.StopAddDrive(); }
  // RefreshTwinCat: NumberBytes of the output window.
  int Refresh(const uint8_t* twinCatInput, uint8_t* twinCatOutput);
  void RunTwinCatJobs();

  modules::ModuleFrame& Frame() { return frame_; }
  modules::AxisRequests& Requests() { return requests_; }
  const TwinCatAxis& AxisBus(int slot) const { return axes_[slot]; }

 private:
  void Step(modules::ModuleAxisRecord& axis, TwinCatAxis& t);
  void Write(TwinCatAxis& t, uint32_t controlword);
  void Complete(modules::ModuleAxisRecord& axis);
  bool Waited(TwinCatAxis& t);
  void Running(modules::ModuleAxisRecord& axis, TwinCatAxis& t, bool homing, uint32_t status);

  modules::ModuleFrame frame_;
  modules::AxisRequests requests_;
  std::array<TwinCatAxis, modules::kModuleAxisSlots> axes_{};
};

}  // namespace brissel
