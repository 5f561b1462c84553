/*
 * Simulates a motor axis behind a driver: a command word becomes motion, and the motion becomes a
 * counter value the driver reads back. A step reads the command from the bound image or record,
 * integrates speed and travel over a slice of the cycle, floors the travel to counts and writes
 * them to the same binding. Only one binding is held at a time, since attaching either kind drops
 * the other. Travel and count are separate state, so while the frozen flag is set the motor moves
 * on and the count stands still.
 */
#include "sim/axis_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sim/axis_image_base.h"

namespace sim {

namespace {

// Sub-steps per velocity time constant: explicit integration of a first-order loop is
// stable below 2 and close to exact at this many.
constexpr double kStepsPerTimeConstant = 50.0;
// A tick never takes more sub-steps than this (a huge tick on a stiff drive).
constexpr int kMostSubSteps = 10000;

double Sign(double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); }

}  // namespace

int32_t AxisRecord::Command() const {
  int32_t value = 0;
  if (command != nullptr) std::memcpy(&value, command, sizeof value);
  return value;
}

int32_t AxisRecord::Count() const {
  int32_t value = 0;
  if (count != nullptr) std::memcpy(&value, count, sizeof value);
  return value;
}

void AxisRecord::SetCount(int32_t value) const {
  if (count != nullptr) std::memcpy(count, &value, sizeof value);
}

AxisModel::AxisModel(const AxisModelParameters& parameters) { SetParameters(parameters); }

void AxisModel::SetParameters(const AxisModelParameters& parameters) {
  const AxisModelParameters defaults;
  p_ = parameters;
  // The negated comparisons also catch NaN, which a plain <= 0 test would let through.
  if (!(p_.cyclePeriod > 0)) p_.cyclePeriod = defaults.cyclePeriod;
  if (p_.subCycles < 1) p_.subCycles = 1;
  if (!std::isfinite(p_.gain)) p_.gain = 0;
  if (!(p_.velocityTimeConstant > 0)) p_.velocityTimeConstant = defaults.velocityTimeConstant;
  if (!(p_.inertia > 0)) p_.inertia = defaults.inertia;
  // Zero means no torque limit: Advance clamps only when the peak is above zero.
  if (!(p_.peakTorque > 0)) p_.peakTorque = 0;
  if (!(p_.coulombFriction > 0)) p_.coulombFriction = 0;
  if (!(p_.viscousFriction > 0)) p_.viscousFriction = 0;
  if (!(p_.resolution > 0) || !std::isfinite(p_.resolution)) p_.resolution = defaults.resolution;
  if (p_.counterBits != 16) p_.counterBits = 32;
}

void AxisModel::AttachChannel(AxisImage* image) {
  image_ = image;
  record_ = AxisRecord{};
  WriteCounter();
}

void AxisModel::AttachAxisRecord(const AxisRecord& record) {
  record_ = record;
  image_ = nullptr;
  WriteCounter();
}

void AxisModel::SetTravel(double travel) {
  travel_ = std::isfinite(travel) ? travel : 0;
  velocity_ = 0;
  // Floor rounds towards minus infinity, so counts stay evenly spaced through zero: -2.5 gives -3.
  count_ = static_cast<int64_t>(std::floor(travel_ * p_.resolution));
  WriteCounter();
}

void AxisModel::SetHomeSwitch(double travel, bool closedAbove) {
  homeSwitch_ = std::isfinite(travel);
  homeTravel_ = homeSwitch_ ? travel : 0;
  homeAbove_ = closedAbove;
}

bool AxisModel::HomeSwitchClosed() const {
  if (!homeSwitch_) return false;
  return homeAbove_ ? travel_ >= homeTravel_ : travel_ <= homeTravel_;
}

uint32_t AxisModel::Counter() const {
  // Going through unsigned makes negative counts wrap: -1 reads 0xFFFF at 16 bits.
  const auto raw = static_cast<uint64_t>(count_);
  return static_cast<uint32_t>(p_.counterBits == 16 ? raw & 0xFFFF : raw & 0xFFFFFFFF);
}

int32_t AxisModel::ReadCommand() const {
  if (image_ != nullptr) return static_cast<int16_t>(Le16(image_->Cell() + kDacWord));
  if (record_.Present()) return record_.Command();
  return 0;
}

void AxisModel::Step() { StepWith(ReadCommand()); }

void AxisModel::StepWith(int32_t command) {
  command_ = command;
  // One call covers a single sub-cycle, while the command is scaled per whole cycle: with 2
  // sub-cycles, each call moves half a command's travel at steady speed.
  Advance(p_.cyclePeriod / p_.subCycles);
  if (!frozen_) {
    const double counts = std::floor(travel_ * p_.resolution);
    // Far beyond any counter: keep the last count rather than convert out of range.
    if (std::fabs(counts) < 9.0e18) count_ = static_cast<int64_t>(counts);
  }
  WriteCounter();
}

void AxisModel::Advance(double seconds) {
  const double tau = p_.velocityTimeConstant;
  // For example, 0.001 s with a time constant of 0.02 s gives 2.5, so 3 sub-steps.
  const int steps = static_cast<int>(std::clamp(std::ceil(seconds * kStepsPerTimeConstant / tau),
                                                1.0, static_cast<double>(kMostSubSteps)));
  const double h = seconds / steps;
  const double demand = p_.gain * command_ / p_.cyclePeriod;  // motor units per second
  for (int n = 0; n < steps; ++n) {
    // The torque that would close the speed error within one time constant, before the limit, load
    // and friction act.
    double torque = p_.inertia / tau * (demand - velocity_);
    if (p_.peakTorque > 0) torque = std::clamp(torque, -p_.peakTorque, p_.peakTorque);
    const double driving = torque - load_ - p_.viscousFriction * velocity_;
    if (velocity_ == 0 && std::fabs(driving) <= p_.coulombFriction) continue;  // stiction
    // Friction opposes the motion or, from rest, the torque that starts it.
    const double direction = velocity_ != 0 ? Sign(velocity_) : Sign(driving);
    const double next = velocity_ + h * (driving - p_.coulombFriction * direction) / p_.inertia;
    // Coulomb friction stops a motor; it never drives it backwards.
    velocity_ = velocity_ != 0 && Sign(next) != Sign(velocity_) ? 0 : next;
    travel_ += h * velocity_;
  }
}

void AxisModel::WriteCounter() {
  if (image_ != nullptr) {
    image_->SetPosition(count_);
  } else if (record_.Present()) {
    // The image truncates to its own width, but a record takes the value as given, so it is
    // wrapped here first.
    const uint32_t counter = Counter();
    record_.SetCount(static_cast<int32_t>(counter));
  }
}

}  // namespace sim
