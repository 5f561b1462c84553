// The axis model: the drive's velocity loop, the motor's friction and load, the encoder's
// counter, the two attachments (a 16-bit channel image and a type-0 axis record), and the
// host side: the device-list entry, following the core's axes as a lookup hands them over.
#include "sim/axis_model.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/axis_images.h"
#include "sim/axis_model_host.h"

namespace sim {
namespace {

AxisModelParameters Drive(double gain = 1.0) {
  AxisModelParameters p;
  p.cyclePeriod = 0.001;
  p.gain = gain;
  p.velocityTimeConstant = 0.002;
  return p;
}

void StepFor(AxisModel& model, int ticks, int32_t command) {
  for (int n = 0; n < ticks; ++n) model.StepWith(command);
}

// The two cells of a type-0 axis's position record.
struct Record {
  int32_t command = 0;
  int32_t count = 0;
  AxisRecord Cells() { return AxisRecord{&command, &count}; }
};

// The velocity loop is first order: 63 % of the demand after one time constant, the whole
// demand (gain x command per cycle) once settled, the same in time whatever N is.
TEST(AxisModel, VelocityLoopIsFirstOrderAndTicksAreThePeriodOverN) {
  for (int subCycles : {1, 4}) {
    SCOPED_TRACE(subCycles);
    AxisModelParameters p = Drive(0.5);
    p.subCycles = subCycles;
    AxisModel model(p);
    StepFor(model, 2 * subCycles, 100);       // 2 ms = one time constant
    const double demand = 0.5 * 100 / 0.001;  // motor units per second
    EXPECT_NEAR(model.Velocity() / demand, 1 - std::exp(-1.0), 0.01);
    StepFor(model, 50 * subCycles, 100);
    EXPECT_NEAR(model.Velocity(), demand, demand * 1e-6);
    const double before = model.Travel();
    StepFor(model, subCycles, 100);  // one cycle at speed: gain x command
    EXPECT_NEAR(model.Travel() - before, 50.0, 1e-3);
  }
}

struct FrictionCase {
  const char* what;
  double coulomb, viscous, load, peak;
  int32_t command;
  double expectedVelocity;  // after settling, motor units per second
};

// J / tau = 500 torque units per (unit / s); a command of 10 at gain 1 asks 10000 units/s.
const FrictionCase kFrictionCases[] = {
    {"stiction holds a load below it", 50, 0, 40, 0, 0, 0},
    {"a load above the Coulomb level drives the motor back", 50, 0, 80, 0, 0, -30.0 / 500},
    {"viscous friction lowers the speed", 0, 500, 0, 0, 10, 10000 * 500.0 / 1000},
    {"Coulomb friction lowers it by its level", 100, 0, 0, 0, 10, 10000 - 100.0 / 500},
    {"a load against the motion: the velocity error holds it", 0, 0, 1000, 0, 10, 10000 - 2.0},
    {"the peak torque caps what the drive gives against a load", 0, 0, 300, 200, 10, -1e9},
};

TEST(AxisModel, FrictionLoadAndTorqueLimitShapeTheMotion) {
  for (const FrictionCase& c : kFrictionCases) {
    SCOPED_TRACE(c.what);
    AxisModelParameters p = Drive();
    p.inertia = 1.0;
    p.coulombFriction = c.coulomb;
    p.viscousFriction = c.viscous;
    p.peakTorque = c.peak;
    AxisModel model(p);
    model.SetLoad(c.load);
    StepFor(model, 200, c.command);
    if (c.expectedVelocity == -1e9) {
      // Torque 200 cannot hold a load of 300: the motor accelerates backwards for ever.
      const double v = model.Velocity();
      StepFor(model, 10, c.command);
      EXPECT_LT(model.Velocity(), v - 0.9 * 100 * 0.01);
    } else {
      EXPECT_NEAR(model.Velocity(), c.expectedVelocity,
                  1e-3 + std::fabs(c.expectedVelocity) * 1e-6);
    }
  }
}

TEST(AxisModel, EncoderCountsByResolutionWrapsItsCounterAndCanFreeze) {
  AxisModelParameters p = Drive();
  p.resolution = 4;
  p.counterBits = 16;
  AxisModel model(p);
  model.SetTravel(-0.25);
  EXPECT_EQ(model.EncoderCount(), -1);
  EXPECT_EQ(model.Counter(), 0xFFFFu);  // the 16-bit counter wrapped through 0
  model.SetTravel(20000.3);
  EXPECT_EQ(model.EncoderCount(), 80001);
  EXPECT_EQ(model.Counter(), 80001u & 0xFFFF);

  model.FreezeEncoder(true);
  StepFor(model, 10, 100);
  EXPECT_GT(model.Travel(), 20100.0);
  EXPECT_EQ(model.EncoderCount(), 80001);
  model.FreezeEncoder(false);
  model.StepWith(100);
  EXPECT_EQ(model.EncoderCount(), static_cast<int64_t>(std::floor(model.Travel() * 4)));

  p.counterBits = 24;  // not a width the model has: 32
  model.SetParameters(p);
  model.SetTravel(-0.25);
  EXPECT_EQ(model.Counter(), 0xFFFFFFFFu);
}

TEST(AxisModel, BadParametersTakeSafeValues) {
  AxisModelParameters p;
  p.cyclePeriod = -1;
  p.subCycles = 0;
  p.gain = std::nan("");
  p.velocityTimeConstant = 0;
  p.inertia = -3;
  p.resolution = 0;
  AxisModel model(p);
  EXPECT_EQ(model.Parameters().cyclePeriod, 0.001);
  EXPECT_EQ(model.Parameters().subCycles, 1);
  EXPECT_EQ(model.Parameters().gain, 0);
  EXPECT_GT(model.Parameters().velocityTimeConstant, 0);
  EXPECT_GT(model.Parameters().inertia, 0);
  EXPECT_EQ(model.Parameters().resolution, 1);
  StepFor(model, 100, 30000);
  EXPECT_TRUE(std::isfinite(model.Travel()));
  EXPECT_EQ(model.Travel(), 0);  // gain 0 never moves
}

// The writer leaves (value clamped, and 65535) at offset 16 of a type-20 channel: the model
// takes it as a signed word and its counter shows up at 20, 16 bits wide.
TEST(AxisModel, ChannelAttachmentReadsTheDacWordAndWritesTheCounter) {
  std::array<uint8_t, CounterChannel16Image::kBytes> cell{};
  auto image = MakeAxisImage(20, cell.data());
  ASSERT_NE(image, nullptr);
  AxisModel model(Drive(1.0));
  model.AttachChannel(image.get());
  model.SetTravel(2.0);
  EXPECT_EQ(Le32(cell.data() + 20), 2u);

  SetLe32(cell.data() + AxisModel::kDacWord, 0x8000);  // -32768
  model.Step();
  EXPECT_EQ(model.LastCommand(), -32768);
  for (int n = 0; n < 20; ++n) model.Step();
  EXPECT_LT(model.Travel(), -1000.0);
  EXPECT_EQ(Le32(cell.data() + 20), static_cast<uint32_t>(model.EncoderCount()) & 0xFFFF);
  EXPECT_EQ(image->Position(), model.EncoderCount());

  SetLe32(cell.data() + AxisModel::kDacWord, 32767);
  model.Step();
  EXPECT_EQ(model.LastCommand(), 32767);
}

TEST(AxisModel, RecordAttachmentTakesTheStoredCommandAndSetsTheSimulatedCount) {
  Record record;
  AxisModelParameters p = Drive(0.25);
  AxisModel model(p);
  model.SetTravel(-7);
  model.AttachAxisRecord(record.Cells());
  EXPECT_EQ(record.count, -7);
  record.command = 400;
  for (int n = 0; n < 100; ++n) model.Step();
  EXPECT_EQ(model.LastCommand(), 400);
  EXPECT_GT(model.Travel(), 0.0);
  EXPECT_EQ(record.count, static_cast<int32_t>(model.EncoderCount()));

  model.AttachAxisRecord(AxisRecord{});
  record.count = 5;
  model.Step();
  EXPECT_EQ(record.count, 5);  // detached: the record is left alone
}

// The home switch is a cam on the motor's travel, closed on its side and at the cam itself;
// a model without one (or given a cam at no finite travel) never closes.
TEST(AxisModel, HomeSwitchClosesOnItsSideOfTheCam) {
  struct Case {
    bool closedAbove;
    double travel;
    bool closed;
  };
  const Case cases[] = {
      {false, 4.5, true}, {false, 5.0, true}, {false, 5.5, false},
      {true, 4.5, false}, {true, 5.0, true},  {true, 5.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.travel + (c.closedAbove ? 100 : 0));
    AxisModel model(Drive());
    model.SetHomeSwitch(5.0, c.closedAbove);
    model.SetTravel(c.travel);
    EXPECT_EQ(model.HomeSwitchClosed(), c.closed);
  }
  AxisModel model(Drive());
  model.SetTravel(-100.0);
  EXPECT_FALSE(model.HomeSwitchClosed());
  model.SetHomeSwitch(std::nan(""), false);
  EXPECT_FALSE(model.HasHomeSwitch());
  EXPECT_FALSE(model.HomeSwitchClosed());

  // Driven through the cam, the switch opens as the motor passes it.
  model.SetHomeSwitch(5.0, false);
  model.SetTravel(0.0);
  bool openedAt = false;
  for (int n = 0; n < 100 && !openedAt; ++n) {
    const bool before = model.HomeSwitchClosed();
    model.StepWith(1);
    openedAt = before && !model.HomeSwitchClosed();
    if (openedAt) {
      EXPECT_GT(model.Travel(), 5.0);
    } else {
      EXPECT_LE(model.Travel(), 5.0);
    }
  }
  EXPECT_TRUE(openedAt);
  model.RemoveHomeSwitch();
  model.SetTravel(0.0);
  EXPECT_FALSE(model.HomeSwitchClosed());
}

// A proportional loop on the 16-bit counter (unwrapped as the feedback does) settles on its
// target with the matched gain and with one 20 % off either way: the signs and the units of
// command and count agree.
TEST(AxisModel, APositionLoopClosesThroughTheChannel) {
  for (double gainFactor : {1.0, 0.8, 1.2}) {
    SCOPED_TRACE(gainFactor);
    std::array<uint8_t, CounterChannel16Image::kBytes> cell{};
    auto image = MakeAxisImage(20, cell.data());
    const double speedGain = 0.05;  // what the loop believes: counts per cycle per unit
    AxisModel model(Drive(speedGain * gainFactor));
    model.AttachChannel(image.get());
    const int64_t target = 100000;  // beyond the 16-bit counter: it wraps on the way
    int64_t actual = 0;
    uint16_t last = 0;
    for (int cycle = 0; cycle < 3000; ++cycle) {
      const uint16_t counter = Le16(cell.data() + 20);
      actual += static_cast<int16_t>(counter - last);
      last = counter;
      const double wanted = 0.2 * static_cast<double>(target - actual) / speedGain;
      const auto command = static_cast<int32_t>(std::clamp(std::lround(wanted), -32768L, 32767L));
      SetLe32(cell.data() + AxisModel::kDacWord, static_cast<uint32_t>(command) & 0xFFFF);
      model.Step();
    }
    EXPECT_NEAR(static_cast<double>(actual), static_cast<double>(target), 1.0);
    EXPECT_NEAR(model.Travel(), static_cast<double>(target), 1.5);
  }
}

// ---- host side ----

std::unique_ptr<AxisModelBoard> BoardFromList(const char* settings,
                                              std::vector<std::string>* problems = nullptr) {
  wdm::BoardModels models;
  RegisterAxisModels(models);
  const wdm::BoardFactory* factory = models.Find("axismodels");
  EXPECT_NE(factory, nullptr);
  if (factory == nullptr) return nullptr;
  wdm::BoardSettings s;
  s.model = "AxisModels";
  std::string text = settings;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find(' ', at), text.size());
    const std::string item = text.substr(at, end - at);
    const size_t eq = item.find('=');
    s.values[item.substr(0, eq)] = std::stoull(item.substr(eq + 1), nullptr, 0);
    at = end + 1;
  }
  std::unique_ptr<wdm::SimBoard> board = (*factory)(s);
  if (problems != nullptr) *problems = s.Problems();
  return std::unique_ptr<AxisModelBoard>(dynamic_cast<AxisModelBoard*>(board.release()));
}

TEST(AxisModelHost, DeviceListSettingsAndTheirBounds) {
  struct Case {
    const char* settings;
    uint16_t first;
    size_t count;
    double tau, gainFactor;
    int bits;
  };
  const Case cases[] = {
      {"", 1, 1, 0.002, 1.0, 32},
      {"axis=2 count=3 tau_us=5000 gain_permille=800 bits=16", 2, 3, 0.005, 0.8, 16},
      {"axis=0 count=0 tau_us=0 bits=24", 1, 0, 1e-6, 1.0, 32},
      {"axis=65535 count=9", 1, 9, 0.002, 1.0, 32},
      {"axis=120 count=100000", 120, 9, 0.002, 1.0, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    auto board = BoardFromList(c.settings);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->FirstAxis(), c.first);
    ASSERT_EQ(board->ModelCount(), c.count);
    EXPECT_DOUBLE_EQ(board->GainFactor(), c.gainFactor);
    if (c.count == 0) continue;
    EXPECT_DOUBLE_EQ(board->Model(0).Parameters().velocityTimeConstant, c.tau);
    EXPECT_EQ(board->Model(0).Parameters().counterBits, c.bits);
  }
}

// Values the models cannot use are told to the host (which reports them with the device
// list's line), each saying what was taken instead.
TEST(AxisModelHost, OutOfRangeSettingsAreReported) {
  struct Case {
    const char* settings;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"axis=1 count=8 home_axis=1 home_um=5000", {}},
      {"axis=1 count=8 home_axis=99",
       {"home_axis=99 is not one of the axes 1 to 8, no home switch"}},
      {"count=100000", {"count=100000 does not fit axes 1 to 128, 128 taken"}},
      {"axis=0 count=0",
       {"axis=0 is not an axis number 1 to 128, axis 1 is taken", "count=0: no axis model"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    std::vector<std::string> problems;
    ASSERT_NE(BoardFromList(c.settings, &problems), nullptr);
    EXPECT_EQ(problems, c.problems);
  }
}

// The core's axes as its binding hands them over, with the records they name.
struct CoreAxes {
  std::vector<FollowedAxis> axes;
  std::vector<std::unique_ptr<Record>> records;

  void Add(uint16_t feedbackType, double speedGain, int32_t count) {
    auto record = std::make_unique<Record>();
    record->count = count;
    FollowedAxis axis;
    axis.feedbackType = feedbackType;
    axis.record = record->Cells();
    axis.speedGain = speedGain;
    axes.push_back(axis);
    records.push_back(std::move(record));
  }
  AxisLookup Lookup(double period, int subCycles) {
    AxisLookup lookup;
    lookup.axis = [this](uint16_t index) -> std::optional<FollowedAxis> {
      if (index < 1 || index > axes.size()) return std::nullopt;
      return axes[index - 1];
    };
    lookup.cyclePeriod = period;
    lookup.subCycles = subCycles;
    return lookup;
  }
};

// Each tick looks the axes up again: a type-0 axis gets its model (gain from its record, the
// cycle from the core, standing where its count is); another type, a missing axis or an
// ended core gets none, and a model never touches a record it was taken off (the sanitizer
// sees any use of the freed record).
TEST(AxisModelHost, FollowAttachesTypeZeroAxesAndLetsGoOfRecordsThatEnd) {
  auto board = BoardFromList("axis=1 count=3 gain_permille=500");
  ASSERT_NE(board, nullptr);
  CoreAxes core;
  core.Add(0, 0.2, 1234);
  core.Add(20, 0.2, 0);  // a channel axis: its model is the channel's, not this one
  board->Follow(core.Lookup(0.002, 4));

  AxisModel& first = board->Model(0);
  ASSERT_EQ(first.Record(), core.records[0]->Cells());
  EXPECT_DOUBLE_EQ(first.Parameters().gain, 0.1);
  EXPECT_DOUBLE_EQ(first.Parameters().cyclePeriod, 0.002);
  EXPECT_EQ(first.Parameters().subCycles, 4);
  EXPECT_EQ(core.records[0]->count, 1234);  // attaching never jumps the axis
  EXPECT_FALSE(board->Model(1).Attached());
  EXPECT_FALSE(board->Model(2).Attached());

  core.records[0]->command = 1000;
  for (int n = 0; n < 8; ++n) board->Step();
  EXPECT_GT(core.records[0]->count, 1234);

  // The core made anew: a new record for axis 1.
  auto replacement = std::make_unique<Record>();
  replacement->count = -50;
  core.axes[0].record = replacement->Cells();
  core.axes[0].speedGain = 0.4;
  core.records[0] = std::move(replacement);
  board->Follow(core.Lookup(0.002, 4));
  EXPECT_EQ(first.Record(), core.records[0]->Cells());
  EXPECT_DOUBLE_EQ(first.Parameters().gain, 0.2);
  EXPECT_EQ(core.records[0]->count, -50);

  // The core ended.
  core.axes.clear();
  core.records.clear();
  board->Follow(core.Lookup(0.002, 4));
  EXPECT_FALSE(first.Attached());
  board->Step();
  board->Follow(AxisLookup{});
  EXPECT_FALSE(first.Attached());
}

// The device list places one axis's cam in micrometres; the model gets it in position units
// when it attaches, from the core's units per millimetre. An axis off the board, a core that
// does not say its units, or no home_axis: no switch.
TEST(AxisModelHost, HomeSwitchSettingsPlaceTheCamInPositionUnits) {
  struct Case {
    const char* settings;
    double unitsPerMm;
    int modelWithCam;  // -1: none
    double camTravel;
    bool closedAbove;
  };
  const Case cases[] = {
      {"axis=1 count=3 home_axis=2 home_um=5000", 1000.0, 1, 5000.0, false},
      {"axis=1 count=3 home_axis=3 home_um=250 home_above=1", 4000.0, 2, 1000.0, true},
      {"axis=2 count=2 home_axis=1 home_um=5000", 1000.0, -1, 0, false},
      {"axis=1 count=2 home_axis=3 home_um=5000", 1000.0, -1, 0, false},
      {"axis=1 count=2 home_um=5000", 1000.0, -1, 0, false},
      {"axis=1 count=2 home_axis=1 home_um=5000", 0.0, -1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    auto board = BoardFromList(c.settings);
    ASSERT_NE(board, nullptr);
    CoreAxes core;
    for (int n = 0; n < 4; ++n) core.Add(0, 0.2, 0);
    AxisLookup lookup = core.Lookup(0.001, 1);
    lookup.unitsPerMm = c.unitsPerMm;
    board->Follow(lookup);
    for (size_t n = 0; n < board->ModelCount(); ++n) {
      const AxisModel& model = board->Model(n);
      ASSERT_TRUE(model.Attached());
      EXPECT_EQ(model.HasHomeSwitch(), static_cast<int>(n) == c.modelWithCam) << "model " << n;
      if (static_cast<int>(n) != c.modelWithCam) continue;
      EXPECT_DOUBLE_EQ(model.HomeSwitchTravel(), c.camTravel);
      EXPECT_EQ(model.HomeSwitchClosed(), !c.closedAbove);  // the motor stands at 0
    }
  }
}

// After each tick the switch state goes to the axis's home-switch input, as the switch logic
// has a closed switch: written once for each core, then only as the motor crosses the cam, so
// an input forced in between stays forced. A switch not bound to an input point is never
// written; a write the core refuses is tried again next tick.
TEST(AxisModelHost, HomeSwitchStateReachesItsInputWhenItChanges) {
  struct Write {
    uint32_t point;
    uint8_t state;
    bool operator==(const Write&) const = default;
  };
  for (uint8_t logic : {uint8_t{1}, uint8_t{0}}) {
    SCOPED_TRACE(static_cast<int>(logic));
    const uint8_t closed = logic, open = static_cast<uint8_t>(1 - logic);
    auto board = BoardFromList("axis=1 count=1 home_axis=1 home_um=5");
    ASSERT_NE(board, nullptr);
    CoreAxes core;
    core.Add(0, 0.2, 4);  // at 4 units, on the cam at 5
    core.axes[0].homeSwitch = SwitchBinding{8, 0, logic};
    std::vector<Write> writes;
    bool refuse = false;
    AxisLookup lookup = core.Lookup(0.001, 1);
    lookup.unitsPerMm = 1000.0;  // a micrometre is a unit
    lookup.writeInput = [&](uint32_t point, uint8_t state) {
      writes.push_back({point, state});
      return !refuse;
    };
    auto tick = [&] {
      board->Follow(lookup);
      board->Step();
      board->WriteSwitches(lookup);
    };

    tick();
    tick();
    EXPECT_EQ(writes, (std::vector<Write>{{8, closed}}));
    // Moving up through the cam: one write as it opens.
    core.records[0]->command = 100;
    for (int n = 0; n < 50; ++n) tick();
    EXPECT_GT(board->Model(0).Travel(), 5.0);
    EXPECT_EQ(writes, (std::vector<Write>{{8, closed}, {8, open}}));

    // A new core: written again though nothing moved; refused, then tried again.
    writes.clear();
    core.records[0]->command = 0;
    auto fresh = std::make_unique<Record>();
    fresh->count = 4;
    core.axes[0].record = fresh->Cells();
    core.axes[0].speedGain = 0.2;
    core.records[0] = std::move(fresh);
    refuse = true;
    tick();
    refuse = false;
    tick();
    tick();
    EXPECT_EQ(writes, (std::vector<Write>{{8, closed}, {8, closed}}));

    // Bound elsewhere: the new point gets the state.
    core.axes[0].homeSwitch.point = 9;
    tick();
    EXPECT_EQ(writes.back(), (Write{9, closed}));
  }

  // Unused (logic 2), unbound, or a bit of a board image: nothing is written.
  for (const SwitchBinding binding :
       {SwitchBinding{8, 0, 2}, SwitchBinding{0, 0, 1}, SwitchBinding{0x101, 0x04, 1}}) {
    auto board = BoardFromList("axis=1 count=1 home_axis=1 home_um=5");
    ASSERT_NE(board, nullptr);
    CoreAxes core;
    core.Add(0, 0.2, 4);
    core.axes[0].homeSwitch = binding;
    int writes = 0;
    AxisLookup lookup = core.Lookup(0.001, 1);
    lookup.unitsPerMm = 1000.0;
    lookup.writeInput = [&](uint32_t, uint8_t) { return ++writes > 0; };
    board->Follow(lookup);
    board->Step();
    board->WriteSwitches(lookup);
    EXPECT_EQ(writes, 0) << binding.point;
  }
}

}  // namespace
}  // namespace sim
