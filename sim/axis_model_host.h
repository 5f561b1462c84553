#pragma once
// Axis models on a driver host: the device-list entry that gives core axes a model, and the
// board that follows the core's axes after each tick as its binding hands them over
// (driver/entry/axis_model_core.h, which also wraps the core to step the models).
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
// after each tick its state goes to the input point the axis's home switch is bound to, each
// time it changes and once for each core: a test or the PLC may force that input between
// crossings.
//
// Following: after each tick the board looks the axes up again (a core created anew, an axis
// defined later, a core that ended: every record is checked each tick, never kept across a
// core's end) and steps the models.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/wdm/sim_board.h"
#include "sim/axis_model.h"

namespace sim {

// The input a home switch is bound to: a point reference (0 none), the bit byte (0: the
// reference is an input point) and the logic byte (the state of a closed switch; above 1:
// not used), as the core's switch field holds them.
struct SwitchBinding {
  uint32_t point = 0;
  uint8_t bit = 0;
  uint8_t logic = 0;
};

// One core axis as a follower sees it.
struct FollowedAxis {
  uint16_t feedbackType = 0;  // a model drives a type-0 axis only
  AxisRecord record;          // the axis's position record; none without one
  double speedGain = 0;       // the record's servo copy: position units per cycle per output unit
  double scale = 0;           // the axis's position units per device count
  SwitchBinding homeSwitch;
};

// What a follower knows of the running core; no axis (or no core) detaches every model.
struct AxisLookup {
  std::function<std::optional<FollowedAxis>(uint16_t index)> axis;  // 1-based
  double cyclePeriod = 0;                                           // P, seconds
  int subCycles = 1;                                                // N
  double unitsPerMm = 0;  // position units per millimetre; 0: unknown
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

}  // namespace sim
