/*
 * Runs the TwinCAT axes as cyclic state machines over an input and an output image. AddDrive reads
 * an axis's byte areas from the configuration and stores them under the slot that the frame gives
 * it. Requests set an axis's job, and Refresh then copies the inputs in, advances each axis by one
 * step and copies the output window out. A step sees the status from before the current
 * controlword, so the jobs count cycles or wait for status bits across several refreshes. Faults
 * are handled ahead of the job, and finished moves are passed to requests_, which completes the
 * command group.
 */
#include "modules/twincat/twincat_module.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace brissel {
namespace {

using modules::ModuleAxisRecord;

constexpr uint32_t kFaultBit = 1u << 3;
constexpr uint32_t kStoppedBit = 1u << 5;
constexpr uint32_t kReachedBit = 1u << 10;
constexpr uint32_t kAcknowledgeBit = 1u << 12;
constexpr uint32_t kAbortBit = 1u << 13;

// The signs are tested before the casts to size_t, where a negative value would turn huge. With an
// image of 2048 bytes, offset 2046 and length 2 fit, while offset 2047 and length 2 do not. The
// limit of four bytes keeps the shifts in the readers and the writer within 32 bits.
bool Fits(const Area& a, size_t imageBytes) {
  return a.offset >= 0 && a.bytes >= 0 && a.bytes <= 4 &&
         static_cast<size_t>(a.offset) + static_cast<size_t>(a.bytes) <= imageBytes;
}

// A little-endian integer of the area's length, sign-extended; 0 for an empty area.
int32_t ReadArea(const uint8_t* image, const Area& a) {
  // Without this return the sign test below would shift by -1 for an empty area.
  if (a.bytes <= 0) return 0;
  uint32_t v = 0;
  for (int i = 0; i < a.bytes; ++i) v |= static_cast<uint32_t>(image[a.offset + i]) << (8 * i);
  // Two bytes holding 0xFFFE have bit 15 set, so the upper half is filled with ones and the result
  // is -2. Four bytes need no filling, and a shift by 32 would be undefined.
  if (a.bytes < 4 && (v & (1u << (8 * a.bytes - 1))) != 0) v |= ~0u << (8 * a.bytes);
  return static_cast<int32_t>(v);
}
// No sign extension, so a short status area can't show set bits above its length; an empty area
// gives 0.
uint32_t ReadUnsigned(const uint8_t* image, const Area& a) {
  uint32_t v = 0;
  for (int i = 0; i < a.bytes; ++i) v |= static_cast<uint32_t>(image[a.offset + i]) << (8 * i);
  return v;
}
// Stores the low bytes first and drops what doesn't fit: 70000 in a two-byte area becomes 4464. An
// empty area leaves the image untouched.
void WriteArea(uint8_t* image, const Area& a, uint32_t v) {
  for (int i = 0; i < a.bytes; ++i) image[a.offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

modules::BusPolicy RequestPolicy() {
  modules::BusPolicy policy;
  policy.driverAxes = false;  // every axis moves through the module
  policy.twinCat = true;
  return policy;
}

}  // namespace

TwinCatModule::TwinCatModule() : requests_(frame_, RequestPolicy()) {}
TwinCatModule::~TwinCatModule() { Close(); }

// Requests are closed before the frame they work on is opened anew, and opened again after it.
// Clearing axes_ drops the areas, latches and counters of an earlier configuration.
int TwinCatModule::Open(modules::DriveDoneCallback done, modules::DriveErrorCallback error,
                        int inputBytes, int outputBytes, const char* configurationPath) {
  requests_.Close();
  frame_.Open(done, error, configurationPath, inputBytes, outputBytes);
  requests_.Open();
  axes_ = {};
  return 0;
}

// Also runs from the destructor, possibly after an explicit call, so it must bear being repeated.
int TwinCatModule::Close() {
  requests_.Close();
  frame_.Close();
  return 0;
}

// Checks the whole configuration before asking the frame for a slot, so a refused axis takes none.
// A null status is allowed: the refusal code then goes to a local variable.
int TwinCatModule::AddDrive(const char* name, const void* record, int32_t* status) {
  int32_t ignored = 0;
  int32_t& answer = status != nullptr ? *status : ignored;
  if (record == nullptr) {
    answer = modules::kAxisValuesUnusable;
    return modules::kAddDriveRefused;
  }
  const modules::AxisKeys keys = modules::ReadAxisKeys(record);
  const std::string section = "AxisDrive_" + std::to_string(keys.physicalNumber);
  TwinCatAxis t;
  // The fallback stands for a key that the section lacks, so an area left out of the file becomes
  // offset 0, length 0 and is skipped by reads and writes.
  const auto key = [&](const char* k, const char* fallback = "0") {
    return frame_.ReadKey(section, k, fallback);
  };
  t.kindDrive = key("KindDrive");
  t.timeExchange = key("TimeExchange", "171");
  t.homeOpCode = key("Home_OPCode");
  t.positionOpCode = key("Position_OPCode");
  // "InputStatus", for example, reads OffsetByteInputStatus and NumberByteInputStatus.
  const auto area = [&](const char* what) {
    const std::string offset = std::string("OffsetByte") + what;
    const std::string bytes = std::string("NumberByte") + what;
    return Area{key(offset.c_str()), key(bytes.c_str())};
  };
  t.opCode = area("OutputOpCode");
  t.controlword = area("OutputCntrl");
  t.positionPreset = area("OutputPositionPr");
  t.velocityPreset = area("OutputVelocityPr");
  t.accelerationPreset = area("OutputAccelerationPr");
  t.decelerationPreset = area("OutputDecelerationPr");
  t.status = area("InputStatus");
  t.position = area("InputPositionAct");
  t.velocity = area("InputVelocityAct");
  t.acceleration = area("InputAccelerationAct");
  t.deceleration = area("InputDecelerationAct");
  frame_.FlushDefaults();
  // An area past its image (or longer than four bytes) would be read or written outside it.
  const size_t out = frame_.OutputBytes(), in = frame_.InputBytes();
  const bool fit = Fits(t.opCode, out) && Fits(t.controlword, out) && Fits(t.positionPreset, out) &&
                   Fits(t.velocityPreset, out) && Fits(t.accelerationPreset, out) &&
                   Fits(t.decelerationPreset, out) && Fits(t.status, in) && Fits(t.position, in) &&
                   Fits(t.velocity, in) && Fits(t.acceleration, in) && Fits(t.deceleration, in);
  if (!fit) {
    answer = modules::kAxisValuesUnusable;
    return modules::kAddDriveRefused;
  }
  ModuleAxisRecord* axis = frame_.AddDrive(name, record, status);
  if (axis == nullptr) return modules::kAddDriveRefused;
  // axes_ runs parallel to the frame's slots; RunTwinCatJobs pairs the two by the same index.
  axes_[axis->slot] = t;
  return 0;
}

// A null pointer skips its copy, but the jobs still advance. Inputs must come in before the jobs
// and outputs go out after them, or a step would act on old status and its controlword would leave
// a cycle late.
int TwinCatModule::Refresh(const uint8_t* twinCatInput, uint8_t* twinCatOutput) {
  if (twinCatInput != nullptr && frame_.InputBytes() > 0) {
    std::memcpy(frame_.InputImage(), twinCatInput, frame_.InputBytes());
  }
  RunTwinCatJobs();
  const int32_t start = frame_.UpgradeStart(), bytes = frame_.UpgradeBytes();
  if (twinCatOutput != nullptr && bytes > 0) {
    // The window has the same offset in both images; bytes outside it stay as they are in
    // TwinCAT's image.
    std::memcpy(twinCatOutput + start, frame_.OutputImage() + start, static_cast<size_t>(bytes));
  }
  return bytes;
}

void TwinCatModule::RunTwinCatJobs() {
  for (int slot = 0; slot < frame_.AxisCount(); ++slot) {
    ModuleAxisRecord* axis = frame_.AxisAt(slot);
    if (axis != nullptr) Step(*axis, axes_[slot]);
  }
}

// The op code goes out together with the controlword, so a job must set t.op before it calls this.
void TwinCatModule::Write(TwinCatAxis& t, uint32_t controlword) {
  uint8_t* out = frame_.OutputImage();
  WriteArea(out, t.opCode, static_cast<uint32_t>(t.op));
  WriteArea(out, t.controlword, controlword);
  t.lastControlword = controlword;
}

void TwinCatModule::Complete(ModuleAxisRecord& axis) {
  modules::SyncTargetToActual(axis);
  requests_.CompleteCommandGroup(axis);
}

// A step that waits: the counter goes down by one a cycle; true once it has reached 0.
bool TwinCatModule::Waited(TwinCatAxis& t) {
  if (t.wait > 0) --t.wait;
  return t.wait <= 0;
}

// One cycle of one axis: take over the actual values, handle the fault bit, then advance the job.
// Readings are refreshed in all jobs, including idle.
void TwinCatModule::Step(ModuleAxisRecord& axis, TwinCatAxis& t) {
  const uint8_t* in = frame_.InputImage();
  const uint32_t status = ReadUnsigned(in, t.status);
  t.statusWord = status;
  axis.actualPosition = ReadArea(in, t.position);
  t.actualVelocity = ReadArea(in, t.velocity);
  t.actualAcceleration = ReadArea(in, t.acceleration);
  t.actualDeceleration = ReadArea(in, t.deceleration);
  const bool fault = (status & kFaultBit) != 0;
  // Job and sub-step are read once, so a change made below takes effect in the next cycle, and the
  // fault branch still knows which job it interrupted.
  const int32_t job = axis.job.load();
  if (!fault) {
    t.faultLatch = t.faultNew = false;
  } else {
    axis.poweredOff = 1;
    // The first cycle of a fault ends the job, reports and returns. Later cycles pass on to the
    // switch, which lets a reset job run while the fault is still present.
    if (!t.faultLatch) {
      t.faultNew = t.faultLatch = true;
      axis.job = modules::kJobIdle;
      axis.subStep = 0;
      if (job == modules::kJobHomingRunning || job == modules::kJobPositioningRunning) {
        Complete(axis);
      }
      frame_.ReportDriveError(&axis, kFaultCode);
      return;
    }
  }
  const bool drive = t.kindDrive != 0;
  const int32_t sub = axis.subStep.load();
  const auto next = [&](int32_t s) { axis.subStep = s; };
  switch (job) {
    case modules::kJobPowerOn:
      if (fault) return void(axis.job = modules::kJobIdle);
      if (!drive) {
        axis.poweredOff = 0;
        return void(axis.job = modules::kJobIdle);
      }
      Write(t, 7);
      // The first pass just sends the 7; the status is tested from the next cycle on, when it can
      // reflect that word.
      if (sub == 0) {
        next(1);
      } else if ((status & 0x233) == 0x233) {
        axis.poweredOff = 0;
        axis.job = modules::kJobIdle;
      }
      break;
    case modules::kJobPowerOff:
      axis.poweredOff = 1;
      if (fault || !drive) return void(axis.job = modules::kJobIdle);
      Write(t, 6);
      if (sub == 0) {
        next(1);
      } else if ((status & 0x213) == 0x211) {
        axis.job = modules::kJobIdle;
      }
      break;
    case modules::kJobStartHoming: {
      if (fault || !drive) {
        axis.job = modules::kJobIdle;
        return Complete(axis);
      }
      t.op = t.homeOpCode;
      // As the drive program takes it: VEL_OMO / |KS| / (|KS| x 60).
      const double ks = std::fabs(axis.keys.ks);
      // With VEL_OMO 2.0 and KS 0.001 this is 2000 / 0.06, truncated to 33333.
      WriteArea(frame_.OutputImage(), t.velocityPreset,
                static_cast<uint32_t>(modules::TruncatedInt32(axis.keys.velOmo / ks / (ks * 60))));
      Write(t, 7);
      // Cleared at the start, so a homing that doesn't finish leaves the axis unhomed.
      axis.homed = 0;
      axis.homingInProgress = 1;
      axis.job = modules::kJobHomingRunning;
      next(0);
      // Homing holds 7 for timeExchange cycles before 15; positioning sets a wait of 1 and goes to
      // 15 in the next cycle.
      t.wait = t.timeExchange;
      axis.stopRequest = 0;
      t.stopMark = 0;
      break;
    }
    case modules::kJobStartPositioning:
    case modules::kJobStartPositioningAtSpeed: {
      if (fault || !drive) {
        axis.job = modules::kJobIdle;
        next(0);
        return requests_.CompleteCommandGroup(axis);
      }
      t.previousOp = t.op;
      t.op = t.positionOpCode;
      uint8_t* out = frame_.OutputImage();
      const auto put = [&](const Area& a, double v) {
        WriteArea(out, a, static_cast<uint32_t>(modules::TruncatedInt32(v)));
      };
      // These values are already in drive units and are just truncated. They stand in the image
      // well before the controlword 31 that follows in Running.
      put(t.positionPreset, axis.jobTarget);
      put(t.velocityPreset, axis.speed);
      put(t.accelerationPreset, axis.acceleration);
      put(t.decelerationPreset, axis.deceleration);
      Write(t, 7);
      axis.job = modules::kJobPositioningRunning;
      next(0);
      t.wait = 1;
      axis.stopRequest = 0;
      t.stopMark = 0;
      break;
    }
    case modules::kJobHomingRunning:
    case modules::kJobPositioningRunning:
      Running(axis, t, job == modules::kJobHomingRunning, status);
      break;
    case modules::kJobReset:
      if (!fault) {
        axis.motion = 0;
        axis.homingInProgress = 0;
        axis.job = modules::kJobIdle;
        next(0);
        t.wait = 0;
        axis.stopRequest = 0;
        t.faultLatch = t.faultNew = false;
        axis.groupIndex = -1;
        if (drive) Write(t, axis.poweredOff ? 6 : 7);
      } else if (t.faultNew) {
        // Starts the acknowledgement: 0x86 is 6 with bit 7 added. It is held for timeExchange
        // cycles in all, then 6 follows, and the job goes on until the fault bit clears.
        t.faultNew = false;
        Write(t, 0x86);
        t.wait = t.timeExchange;
      } else {
        Write(t, Waited(t) ? 6 : 0x86);
      }
      break;
    case modules::kJobStartUp:
      axis.motion = 0;
      axis.poweredOff = 1;
      t.wait = 0;
      axis.stopRequest = 0;
      t.faultLatch = t.faultNew = false;
      axis.groupIndex = -1;
      if (!drive) return void(axis.job = modules::kJobIdle);
      Write(t, 6);
      if (sub == 0) {
        next(1);
      } else if ((status & 0x213) == 0x211) {
        axis.job = modules::kJobIdle;
      }
      break;
    default:
      break;
  }
}

// Jobs 23 (homing) and 24 (positioning).
void TwinCatModule::Running(ModuleAxisRecord& axis, TwinCatAxis& t, bool homing, uint32_t status) {
  const auto next = [&](int32_t s) { axis.subStep = s; };
  const auto clearPending = [&] {
    modules::CommandGroup* group = axis.group;
    // The group may no longer hold this axis at that index, and groupIndex is -1 after a reset, so
    // the member is checked before it is written.
    if (group != nullptr && axis.groupIndex >= 0 && axis.groupIndex < group->axisCount &&
        group->members[axis.groupIndex].axis == &axis) {
      group->members[axis.groupIndex].pending = 0;
    }
  };
  if ((status & kFaultBit) != 0) {
    axis.job = modules::kJobIdle;
    clearPending();
    if (homing) {
      axis.homingInProgress = 0;
      modules::SyncTargetToActual(axis);
    }
    return requests_.CompleteCommandGroup(axis);
  }
  const bool stop = axis.stopRequest.load() != 0;
  const uint32_t enable = homing ? 7 : 15;
  switch (axis.subStep.load()) {
    case 0:
      axis.motion = 1;
      if (!homing) t.acknowledgeTimeout = kAcknowledgeCycles;
      if (!Waited(t)) return Write(t, enable);
      Write(t, 15);
      next(1);
      t.wait = t.timeExchange;
      break;
    case 1:
      if (!Waited(t)) return Write(t, 15);
      // 31 is 15 with bit 4 added; holding 15 first lets the drive see that bit rise.
      Write(t, 31);
      next(2);
      t.wait = t.timeExchange;
      break;
    case 2:
      Write(t, 31);
      if (Waited(t)) next(3);
      break;
    case 3:
      if (stop) {
        // A stopped homing is marked here and so ends with a report; a stopped positioning gets no
        // mark.
        if (homing) t.stopMark = modules::kStopRequested;
        Write(t, 11);
        next(66);
        t.wait = t.timeExchange;
      } else if ((status & (kAcknowledgeBit | kAbortBit)) != 0) {
        if ((status & kAbortBit) != 0) t.stopMark = 1;
        Write(t, 15);
        // An acknowledged positioning has merely begun, so it goes on to wait for the target.
        // Homing and aborted moves go straight to the closing steps.
        next(homing || (status & kAbortBit) != 0 ? 4 : 44);
        t.wait = t.timeExchange;
      } else if (homing) {
        Write(t, 31);
      } else if (--t.acknowledgeTimeout > 0) {
        Write(t, 31);
      } else if ((status & kReachedBit) != 0) {
        next(44);
        t.wait = t.timeExchange;
        Write(t, 15);
      } else {
        t.acknowledgeTimeout = 0;
        Write(t, 31);
      }
      break;
    case 44:
      if (stop) {
        Write(t, 11);
        next(66);
        t.wait = t.timeExchange;
      } else if ((status & (kReachedBit | kAbortBit)) != 0) {
        if ((status & kAbortBit) != 0) t.stopMark = 1;
        Write(t, 15);
        next(5);
        // A wait of 1 lets sub-step 5 finish in the very next cycle.
        t.wait = 1;
      } else {
        Write(t, 15);
      }
      break;
    case 4:
      if (!Waited(t)) return Write(t, 15);
      Write(t, 7);
      next(5);
      t.wait = t.timeExchange;
      break;
    case 5: {
      Write(t, enable);
      // The end is held back until the closing controlword has stood for the set wait; from here
      // the axis is idle and can take a new command.
      if (!Waited(t)) return;
      axis.motion = 0;
      axis.job = modules::kJobIdle;
      t.acknowledgeTimeout = 0;
      const auto homedEnd = [&] {
        if (axis.homingInProgress) {
          axis.homingInProgress = 0;
          axis.homed = 1;
        }
      };
      // Clears homingInProgress when a mark is set, so a homedEnd called afterwards does nothing.
      // That is why the order of the two calls decides whether the axis counts as homed.
      const auto stopReport = [&] {
        if (t.stopMark == 0) return;
        frame_.ReportDriveError(&axis, kStopCode);
        axis.homingInProgress = 0;
      };
      clearPending();
      // A stopped homing ends unhomed; a positioning keeps what the homing left.
      if (homing) {
        stopReport();
        homedEnd();
      } else {
        homedEnd();
        stopReport();
      }
      Complete(axis);
      break;
    }
    // 11 is 15 with bit 2 cleared. It stays until the time is up and the drive then shows
    // kStoppedBit.
    case 66:
      Write(t, 11);
      if (Waited(t)) next(67);
      break;
    case 67:
      // The request is taken as served here, so it can't stop the next move.
      axis.stopRequest = 0;
      if ((status & kStoppedBit) != 0) {
        Write(t, 15);
        next(4);
        t.wait = t.timeExchange;
      } else {
        Write(t, 11);
      }
      break;
    default:
      break;
  }
}

}  // namespace brissel
