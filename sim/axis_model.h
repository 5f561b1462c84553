#pragma once
// A simulated servo axis behind a command interface: drive, motor and encoder, so that a
// position loop closes on sim.
//
//   command word --> drive: velocity demand = gain x command; first-order velocity loop,
//                    torque = inertia / tau x (demand - velocity), limited to the peak torque
//            --> motor: inertia x dv/dt = torque - friction(v) - load
//                    friction: viscous x v + Coulomb x sign(v); at rest it holds any torque
//                    up to the Coulomb level (stiction)
//            --> encoder: count = floor(travel x resolution), kept in a counter of 16 or 32
//                    bits that wraps
//
// Travel is in motor units; with resolution 1 (the default) a motor unit is one count, and
// the gain is the drive's velocity in counts per cycle per command unit. Step() advances
// the model by one tick, dt = P / N (the tick harness and the cycle sources tick N times a
// cycle); it integrates in sub-steps short against the velocity loop, so the loop stays
// stable for any tick.
//
// Attachments (what Step reads and writes):
//   - a channel image of sim/axis_images.h (type 20 and its 16-bit relatives): the signed
//     16-bit DAC word at offset 16 in, the counter through the image (its own width);
//   - a type-0 axis's position record (its two cells, AxisRecord): the command the output
//     writer stored there in, the counter into the record's simulated count (the low 32 bits,
//     or 16 with a 16-bit encoder), which the type-0 read takes before the next level 3.
// A home switch, when the axis has one, is a cam on the motor's travel: closed while the
// motor stands at or below its travel (at or above, for a cam on the far side). Whoever
// attaches the model carries the switch's state to the core's input (axis_model_host.h).
// Models are not locked: step them where the core's mutex is held (after each tick).
#include <cstdint>

namespace sim {

class AxisImage;

// The cells of a type-0 axis's position record that a model works on, as the core's binding
// hands them over (driver/entry/axis_model_core.h): the command the output writer stored
// there (output units) and the simulated count the type-0 read takes. Each is a 32-bit
// integer that may lie unaligned in its packed record. No record: both null.
struct AxisRecord {
  const void* command = nullptr;
  void* count = nullptr;

  bool Present() const { return count != nullptr; }
  int32_t Command() const;  // 0 without a record
  int32_t Count() const;    // 0 without a record
  void SetCount(int32_t value) const;
  bool operator==(const AxisRecord&) const = default;
};

struct AxisModelParameters {
  double cyclePeriod = 0.001;           // P, seconds
  int subCycles = 1;                    // N >= 1: ticks per cycle
  double gain = 1.0;                    // drive: motor units per cycle per command unit
  double velocityTimeConstant = 0.002;  // drive's velocity loop, seconds (> 0)
  double inertia = 1.0;                 // torque units x s^2 per motor unit (> 0)
  double peakTorque = 0;                // drive's torque limit; 0: none
  double coulombFriction = 0;           // torque units
  double viscousFriction = 0;           // torque units per (motor unit / s)
  double resolution = 1.0;              // encoder counts per motor unit
  int counterBits = 32;                 // 16 or 32
};

class AxisModel {
 public:
  explicit AxisModel(const AxisModelParameters& parameters = {});

  // Parameters are checked and mended (non-positive periods, constants and inertias take
  // the defaults; N below 1 is 1; counter widths other than 16 are 32).
  void SetParameters(const AxisModelParameters& parameters);
  const AxisModelParameters& Parameters() const { return p_; }

  void AttachChannel(AxisImage* image);             // null detaches
  void AttachAxisRecord(const AxisRecord& record);  // none detaches
  bool Attached() const { return image_ != nullptr || record_.Present(); }
  const AxisRecord& Record() const { return record_; }

  // The test's load (a constant torque against positive travel, gravity for instance).
  void SetLoad(double torque) { load_ = torque; }
  // A frozen encoder keeps its last count whatever the motor does.
  void FreezeEncoder(bool frozen) { frozen_ = frozen; }
  // Places the motor (at rest) and the encoder.
  void SetTravel(double travel);

  // The home switch's cam (a travel that is not finite puts none).
  void SetHomeSwitch(double travel, bool closedAbove);
  void RemoveHomeSwitch() { homeSwitch_ = false; }
  bool HasHomeSwitch() const { return homeSwitch_; }
  double HomeSwitchTravel() const { return homeTravel_; }
  bool HomeSwitchClosed() const;

  // One tick: read the command, advance dt = P / N, write the counter.
  void Step();
  // The same with a command given directly (no attachment read).
  void StepWith(int32_t command);

  double Travel() const { return travel_; }        // motor units
  double Velocity() const { return velocity_; }    // motor units per second
  int64_t EncoderCount() const { return count_; }  // unwrapped
  uint32_t Counter() const;                        // wrapped to the counter's width
  int32_t LastCommand() const { return command_; }

  static constexpr uint32_t kDacWord = 16;  // channel images: the signed 16-bit command

 private:
  int32_t ReadCommand() const;
  void Advance(double seconds);
  void WriteCounter();

  AxisModelParameters p_;
  AxisImage* image_ = nullptr;
  AxisRecord record_;
  double travel_ = 0;    // motor units
  double velocity_ = 0;  // motor units per second
  double load_ = 0;      // torque units
  bool frozen_ = false;
  bool homeSwitch_ = false;
  bool homeAbove_ = false;
  double homeTravel_ = 0;  // motor units
  int64_t count_ = 0;
  int32_t command_ = 0;
};

}  // namespace sim
