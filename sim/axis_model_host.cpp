/*
 * Drives a row of servo models against consecutive core axes and builds such rows from device-list
 * settings. Index n in both the model list and the cam list stands for core axis first_ + n.
 * Follow attaches models to the records a lookup finds and sets their parameters; Step then
 * advances the attached ones, and WriteSwitches reports their cam states through the same lookup.
 * The record a model holds ties the three together: it tells Follow whether anything changed and
 * WriteSwitches whether the axis is still the one followed.
 */
#include "sim/axis_model_host.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace sim {

AxisModelBoard::AxisModelBoard(uint16_t firstAxis, uint16_t count, const AxisModelParameters& base,
                               double gainFactor)
    : first_(firstAxis), gainFactor_(gainFactor), base_(base) {
  for (uint16_t n = 0; n < count; ++n) models_.push_back(std::make_unique<AxisModel>(base_));
  // One cam for each model at the same index; Follow and WriteSwitches index cams_ by the model's
  // number without a check.
  cams_.resize(models_.size());
}

// Only stores the cam. Follow passes it to the model when it attaches a record, because the
// conversion to position units needs the lookup's units per millimetre; set it before the axis is
// attached.
void AxisModelBoard::SetHomeSwitch(uint16_t axis, double micrometres, bool closedAbove) {
  // The lower bound is tested before the subtraction, which would otherwise go negative and become
  // a huge index. With first axis 3, axis 5 gives index 2.
  if (axis < first_ || !std::isfinite(micrometres)) return;
  const size_t n = static_cast<size_t>(axis - first_);
  if (n < cams_.size()) cams_[n] = HomeCam{true, micrometres, closedAbove, -1, 0};
}

void AxisModelBoard::Follow(const AxisLookup& lookup) {
  for (size_t n = 0; n < models_.size(); ++n) {
    AxisModel& model = *models_[n];
    const std::optional<FollowedAxis> axis =
        lookup.axis ? lookup.axis(static_cast<uint16_t>(first_ + n)) : std::nullopt;
    // A missing axis and one of another feedback type both become the empty record, so detaching
    // takes the same path as a change of record.
    const AxisRecord record = axis && axis->feedbackType == 0 ? axis->record : AxisRecord{};
    // An unchanged record keeps the motor's motion undisturbed. It also means that gain, scale and
    // cycle period are taken only at the moment of attaching.
    if (record == model.Record()) continue;
    if (record.Present()) {
      AxisModelParameters p = base_;
      p.cyclePeriod = lookup.cyclePeriod > 0 ? lookup.cyclePeriod : base_.cyclePeriod;
      p.subCycles = std::max(lookup.subCycles, 1);
      p.gain = axis->speedGain * gainFactor_;
      // The gain is in position units (counts x scale) per cycle: the motor moves in them and
      // the encoder gives one device count per scale of them.
      if (axis->scale != 0 && std::isfinite(axis->scale))
        p.resolution = 1.0 / std::fabs(axis->scale);
      model.SetParameters(p);
      // The motor stands where the axis's count is, so attaching never jumps the axis.
      model.AttachAxisRecord(AxisRecord{});
      // Divides by the model's own resolution, not p's, since SetParameters may mend what it is
      // given. A count of 3000 at 2 counts per unit places the motor at 1500.
      model.SetTravel(record.Count() / model.Parameters().resolution);
      const HomeCam& cam = cams_[n];
      if (cam.present && lookup.unitsPerMm > 0 && std::isfinite(lookup.unitsPerMm)) {
        // Micrometres to millimetres to position units: 2500 um at 1000 units per mm is a travel
        // of 2500.
        model.SetHomeSwitch(cam.micrometres / 1000.0 * lookup.unitsPerMm, cam.closedAbove);
      } else {
        model.RemoveHomeSwitch();
      }
    }
    cams_[n].written = -1;  // a new core (or none) has not seen the switch
    model.AttachAxisRecord(record);
  }
}

void AxisModelBoard::WriteSwitches(const AxisLookup& lookup) {
  if (!lookup.axis || !lookup.writeInput) return;
  for (size_t n = 0; n < models_.size(); ++n) {
    const AxisModel& model = *models_[n];
    HomeCam& cam = cams_[n];
    if (!model.HasHomeSwitch() || !model.Record().Present()) continue;
    const std::optional<FollowedAxis> axis = lookup.axis(static_cast<uint16_t>(first_ + n));
    // The core may have replaced the record since the last Follow; the model's travel then says
    // nothing about the new axis, so its switch waits for the next attachment.
    if (!axis || axis->record != model.Record()) continue;
    // Only a switch bound to an input point (no byte of a board image) and used.
    const SwitchBinding binding = axis->homeSwitch;
    if (binding.point == 0 || binding.bit != 0 || binding.logic > 1) continue;
    // The switch logic is the state of a closed switch.
    const int state = model.HomeSwitchClosed() ? binding.logic : 1 - binding.logic;
    // The point is compared too, so a switch bound to another input gets its state there even when
    // the state has not changed.
    if (state == cam.written && binding.point == cam.point) continue;
    // A failed write leaves the cam's memory as it was, so the next call tries again.
    if (lookup.writeInput(binding.point, static_cast<uint8_t>(state))) {
      cam.written = state;
      cam.point = binding.point;
    }
  }
}

void AxisModelBoard::Step() {
  for (auto& model : models_) {
    if (model->Attached()) model->Step();
  }
}

namespace {
constexpr uint64_t kMostAxes = 128;
}  // namespace

void RegisterAxisModels(wdm::BoardModels& models) {
  models.Register("AxisModels", [](const wdm::BoardSettings& s) {
    // Core axes are numbered from 1; a machine holds at most kMostAxes of them.
    const uint64_t asked = s.Get("axis", 1);
    if (asked < 1 || asked > kMostAxes) {
      s.Problem("axis=" + std::to_string(asked) + " is not an axis number 1 to " +
                std::to_string(kMostAxes) + ", axis 1 is taken");
    }
    const auto first = static_cast<uint16_t>(asked < 1 || asked > kMostAxes ? 1 : asked);
    // Counts the first axis itself: starting at 127 of 128 leaves room for 2, so count=3 is
    // reported and cut to 2.
    const uint64_t room = kMostAxes - first + 1;
    const uint64_t wanted = s.Get("count", 1);
    if (wanted == 0) s.Problem("count=0: no axis model");
    if (wanted > room) {
      s.Problem("count=" + std::to_string(wanted) + " does not fit axes " + std::to_string(first) +
                " to " + std::to_string(kMostAxes) + ", " + std::to_string(room) + " taken");
    }
    const auto count = static_cast<uint16_t>(std::min(wanted, room));
    AxisModelParameters p;
    // The lower clamp keeps the time constant above zero, as the model requires; the default of
    // 2000 us becomes 0.002 s.
    p.velocityTimeConstant =
        static_cast<double>(std::clamp<uint64_t>(s.Get("tau_us", 2000), 1, 10000000)) * 1e-6;
    p.counterBits = s.Get("bits", 32) == 16 ? 16 : 32;
    const double gainFactor =
        static_cast<double>(std::min<uint64_t>(s.Get("gain_permille", 1000), 1000000)) / 1000.0;
    auto board = std::make_unique<AxisModelBoard>(first, count, p, gainFactor);
    if (const std::optional<uint64_t> home = s.Find("home_axis")) {
      const double micrometres = static_cast<double>(s.Get("home_um", 0));
      const bool above = s.Get("home_above", 0) != 0;
      if (*home >= first && *home < static_cast<uint64_t>(first) + count) {
        board->SetHomeSwitch(static_cast<uint16_t>(*home), micrometres, above);
      } else {
        s.Problem("home_axis=" + std::to_string(*home) + " is not one of the axes " +
                  std::to_string(first) + " to " + std::to_string(first + count - 1) +
                  ", no home switch");
      }
    }
    return board;
  });
}

}  // namespace sim
