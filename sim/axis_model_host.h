#pragma once
// Axis models on a driver host: the device-list entry that gives core axes a model, and the
// core wrapper that steps the models after each tick.
//
// Device list: <hardware IDs> AxisModels [axis=<first core axis, 1-based; 1>]
//   [count=<axes, 1>] [tau_us=<drive velocity loop, microseconds; 2000>]
//   [gain_permille=<drive gain in thousandths of the axis's own; 1000>] [bits=<16|32; 32>]
//   [home_axis=<core axis with a home switch; none> home_um=<its cam, micrometres of travel; 0>
//    [home_above=<1: closed at and above the cam; 0: at and below>]]
// Each model attaches to the type-0 axis of its number (the axis's position record is its
// device); its gain is the axis's position units per cycle per output unit (the servo copy of
// its position record) times gain_permille / 1000, and its encoder gives one device count per
// scale of position units, as level 3 multiplies the count by the axis's scale. The entry's board
// has no hardware: put it on a root device's line (the periodic-timer device of the sample
// machine). A home switch stands at a travel of the motor counted from where the axis's count is 0;
// after each tick its state goes to the input point the axis's home switch is bound to
// (RtAxis::homingSwitch), each time it changes and once for each core: a test or the PLC
// may force that input between crossings.
//
// Stepping: the host installs a TickFollowingCore in place of the core the driver installed;
// it forwards every entry and, after each tick (inside the core mutex, as the tick),
// calls the host's follower, which looks the axes up again (a core created anew, an axis
// defined later, a core that ended: every pointer is checked each tick, never kept across
// a core's end) and steps the models. Before the driver unloads, the host puts the
// driver's core back (Inner()).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "driver/real_time_core.h"
#include "platform/wdm/sim_board.h"
#include "sim/axis_model.h"

struct RtAxis;

namespace sim {

// What a follower knows of the running core; axis null (or no core) detaches every model.
struct AxisLookup {
  std::function<RtAxis*(uint16_t index)> axis;  // 1-based; null when there is none
  double cyclePeriod = 0;                       // P, seconds
  int subCycles = 1;                            // N
  double unitsPerMm = 0;                        // position units per millimetre; 0: unknown
  // Writes the logical state (0 or 1) of a digital input point; false when it cannot.
  std::function<bool(uint32_t point, uint8_t state)> writeInput;
};

class AxisModelBoard final : public wdm::SimBoard {
 public:
  AxisModelBoard(uint16_t firstAxis, uint16_t count, const AxisModelParameters& base,
                 double gainFactor);
  uint16_t FirstAxis() const { return first_; }
  size_t ModelCount() const { return models_.size(); }
  AxisModel& Model(size_t n) { return *models_.at(n); }
  double GainFactor() const { return gainFactor_; }

  // Attaches each model to its axis as the lookup finds it now (re-attaching when the
  // axis's record changed, detaching when it is gone or not type 0).
  void Follow(const AxisLookup& lookup);
  // One tick of every attached model.
  void Step();

  // Gives the model of a core axis of this board a home switch (another axis: nothing).
  void SetHomeSwitch(uint16_t axis, double micrometres, bool closedAbove);
  // After a tick: each attached model's switch state to its axis's home-switch input point
  // when the state changed or this core has not had it yet.
  void WriteSwitches(const AxisLookup& lookup);

 private:
  struct HomeCam {
    bool present = false;
    double micrometres = 0;
    bool closedAbove = false;
    int written = -1;    // the state last written; -1: none since the model attached
    uint32_t point = 0;  // where it was written
  };

  uint16_t first_;
  double gainFactor_;
  AxisModelParameters base_;
  std::vector<std::unique_ptr<AxisModel>> models_;
  std::vector<HomeCam> cams_;
};

// Adds "AxisModels".
void RegisterAxisModels(wdm::BoardModels& models);

// The core as installed, with a follower called after each tick.
class TickFollowingCore final : public RealTimeCore {
 public:
  explicit TickFollowingCore(std::function<void()> afterTick) : afterTick_(std::move(afterTick)) {}
  void SetInner(RealTimeCore* inner) { inner_.store(inner); }
  RealTimeCore* Inner() const { return inner_.load(); }

  CoreCommandAnswer CommandEntry(uint8_t* record, uint32_t length) override;
  void PlcEntry(uint8_t* record, uint32_t inputLength, uint32_t bufferLength) override;
  void Tick() override;

 private:
  std::atomic<RealTimeCore*> inner_{nullptr};
  std::function<void()> afterTick_;
};

}  // namespace sim
