// The drive-interface adapters on images laid out as the driver hands them out: unit images
// of the Cavrel board from the driver's unit-image tables, the drive word in the Cavrel PLC
// image, and field-bus process images as channel blocks of board records through the
// resolvers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "driver/board_records.h"
#include "driver/core/axes/rt_axis_adapters.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_records.h"
#include "driver/core/frame/rt_wire.h"
#include "driver/core/points/rt_point_services.h"
#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "driver/tests/fakes/kernel_scope.h"

namespace {

constexpr uint16_t kArmed = kRtHandshakeMarkerArmed, kSeen = kRtHandshakeMarkerSeen,
                   kDone = kRtHandshakeMarkerDone, kAbandon = kRtHandshakeMarkerAbandon,
                   kProbeArmed = kRtHandshakeProbeArmed, kProbeRequest = kRtHandshakeProbeRequest;

// Bind sets up 100 to 103 and 1100 itself and asks the adapter's lookup for the rest. A type added
// here needs a layout in SetPosition too, or the loops fail there.
const std::vector<uint16_t> kAllTypes = {100, 101, 102, 103, 200, 201, 210, 220, 300, 1100};

// The marker switch as a test sets it: -1 (unbound), 0 or 1.
class SwitchPoints final : public RtPointServices {
 public:
  // Keeps the services it displaces and puts them back on destruction, so an instance must be a
  // local of the test, and nested ones must end in reverse order.
  SwitchPoints() { replaced_ = RtInstallPointServices(this); }
  ~SwitchPoints() override { RtInstallPointServices(replaced_); }
  RtPointCheck CheckDigitalPoint(uint16_t, uint16_t) override { return {}; }
  void SetBit(uint8_t, uint8_t, uint32_t) override {}
  void ClearBit(uint8_t, uint8_t, uint32_t) override {}
  void ResetOutputs() override {}
  // Ignores which point is asked for: every switch gives the same answer, which a test can change
  // between two reads.
  int TestBit(uint8_t, uint8_t, uint32_t) override { return answer; }
  int answer = 0;

 private:
  RtPointServices* replaced_ = nullptr;
};

// An axis with its position record and adapter in one object. The axis points into the object
// itself, so a copy would still use the original's position; Bind therefore hands it out by
// unique_ptr.
struct Axis {
  RtAxis axis{};
  RtAxisPosition position{};
  const RtAxisAdapter* adapter = nullptr;
  Axis() { axis.position = &position; }
  // Type 1100 keeps its reading in the feedback cell, the other types in block 1, so the tests can
  // address the device's side without knowing which.
  uint8_t* P() { return axis.feedback.type == 1100 ? axis.feedbackCell : axis.feedback.block1; }
  uint8_t* Q() { return axis.feedback.block2; }
  void Read() { adapter->read(axis); }
  void Preset() { adapter->preset(axis); }
  void Marker() { adapter->markerStep(axis); }
  // True only when all the given bits are set, so Has(kSeen | kDone) needs both; EXPECT_FALSE on a
  // combination would pass with just one of them missing.
  bool Has(uint16_t handshake) const { return (axis.handshakeFlags & handshake) == handshake; }
};

uint32_t U32(const uint8_t* b, uint32_t o) { return RtReadAt<uint32_t>(b, o); }
uint16_t U16(const uint8_t* b, uint32_t o) { return RtReadAt<uint16_t>(b, o); }
void Put32(uint8_t* b, uint32_t o, uint32_t v) { RtWriteAt(b, o, v); }
void Put16(uint8_t* b, uint32_t o, uint16_t v) { RtWriteAt(b, o, v); }
void PutF(uint8_t* b, uint32_t o, float v) { RtWriteAt(b, o, v); }
float F(const uint8_t* b, uint32_t o) { return RtReadAt<float>(b, o); }
// The drive words hold their high byte first: bytes 12 34 (hex) read as 0x1234, and bit 13 of the
// word is bit 5 of byte 0.
uint16_t BigEndian(const uint8_t* b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }
void PutBigEndian(uint8_t* b, uint16_t v) {
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}

class DriveAdaptersTest : public ::testing::Test {
 protected:
  // Can be called again within a test to change the cycle period, since it destroys the previous
  // core first. The callback moves the fake kernel clock on by 2 ms at each call. A failed
  // assertion here leaves only this helper; the calling test goes on.
  void CreateCore(int32_t periodUs) {
    RtDestroyCore();
    RtCreateParams params;
    params.imageSize = 1;
    params.periodUs = periodUs;
    params.tscMhz = 2000;
    params.resolutionRequest = 1000;
    ASSERT_EQ(RtCreateCore(params, [this] { kernel_.Clock().AdvanceMs(2); }).status,
              RtCreateStatus::kOk);
  }

  void SetUp() override {
    CreateCore(1000);
    state_ = std::make_unique<DriverState>();
    // DriveTable is set to the last of these four records, so the three before it are valid memory
    // too, while nothing after it is.
    boards_ = std::make_unique<BoardRecord[]>(4);
    teb_ = std::make_unique<TebBoardCells>();
    sercos_ = std::make_unique<SercosBoardCells>();
    // Only index 0 of each board array is filled. The lookup test relies on this when it expects
    // board 1 to be refused.
    state_->SercosBoards[0] = sercos_.get();
    state_->DXTebUnits = 1;
    state_->DXTebBoards[0] = teb_.get();
    yaskawa_ = std::make_unique<Mlink2BoardCells>();
    state_->YaskawaBoards[0] = yaskawa_.get();
    state_->DriveTable = &boards_[3];
    DriverStateCell = state_.get();
    CavrelFeedbackImages[0] = unitStatus_;
    CavrelCommandImages[0] = unitRequest_;
  }
  void TearDown() override {
    // Runs before the fixture's members are destroyed: the core goes first, then the global
    // pointer to state_ is nulled while state_ still lives, so the next test cannot meet a
    // dangling pointer.
    RtDestroyCore();
    DriverStateCell = nullptr;
    ClearDriverCells();
  }

  // An axis of the type bound to its image (channel 1, address 0 unless given).
  std::unique_ptr<Axis> Bind(uint16_t type, int channel = 1, int commandChannel = 1,
                             int address = 0) {
    auto a = std::make_unique<Axis>();
    a->adapter = RtFindAxisAdapter(type);
    EXPECT_NE(a->adapter, nullptr) << type;
    RtAxis& x = a->axis;
    x.feedback.type = type;
    x.feedback.channel = static_cast<uint16_t>(channel);
    x.command.channel = static_cast<uint16_t>(commandChannel);
    x.scale = 1.0;
    switch (type) {
      case 100:
      case 101:
      case 102:
        // Each channel owns 48 bytes in both images, counted from 1: channel 1 starts at byte 0,
        // channel 2 at byte 48. Both blocks are zeroed because the loops bind the same channel
        // again and must not see the previous case's bits.
        x.feedback.block1 = GetCavrelFeedbackImage(0) + (channel - 1) * 48;
        x.feedback.block2 = GetCavrelCommandImage(0) + (channel - 1) * 48;
        std::memset(x.feedback.block1, 0, 48);
        std::memset(x.feedback.block2, 0, 48);
        break;
      case 103:
        std::memset(CavrelPlcImages[0].bytes, 0, sizeof CavrelPlcImages[0].bytes);
        std::memset(CavrelPlcImages[1].bytes, 0, sizeof CavrelPlcImages[1].bytes);
        // The position word lies 4 bytes per channel behind the word at the address, and the
        // command word lies at the address itself. For address 5 and channel 3 this is byte 10 +
        // 12 = 22 in the first image and byte 10 in the second.
        x.feedback.block1 = CavrelPlcImages[0].bytes + 2 * address + 4 * channel;
        x.feedback.block2 = CavrelPlcImages[1].bytes + 2 * address;
        break;
      case 1100:
        std::memset(unitWord_, 0, sizeof unitWord_);
        // The channel is not reduced by 1 here: channel 1 at address 0 reads bytes 4 and 5.
        x.feedbackCell = unitWord_ + 2 * address + 4 * channel;
        break;
      default: {
        // The board types take their block from the adapter's own lookup, so a test also covers
        // that path. This branch zeroes nothing itself and leaves block 2 unset, so Q() is of no
        // use for these types.
        const RtBoardCell cell = a->adapter->lookup(*RtCoreRoot(), type, 0, address, channel);
        EXPECT_TRUE(cell.Found()) << type;
        x.feedback.block1 = cell.Bytes();
      }
    }
    return a;
  }

  // The device's position as the type reports it.
  static void SetPosition(Axis& a, double value) {
    uint8_t* p = a.P();
    switch (a.axis.feedback.type) {
      case 100:
      case 102:
        PutF(p, 24, static_cast<float>(value));
        break;
      case 101:
        // The step through int64_t keeps the conversion defined for negative values, which then
        // wrap modulo 2^32; a direct cast of a negative double to an unsigned type would be
        // undefined.
        Put32(p, 20, static_cast<uint32_t>(static_cast<int64_t>(value)));
        break;
      case 103:
      case 1100:
        // Only the low 16 bits reach the device word, so positions for these two types must stay
        // within 0 to 65535 to be read back as given.
        PutBigEndian(p, static_cast<uint16_t>(static_cast<int64_t>(value)));
        break;
      case 200:
      case 201:
        Put32(p, 20, static_cast<uint32_t>(static_cast<int64_t>(value)));
        break;
      case 210:
      case 220:
        Put32(p, 16, static_cast<uint32_t>(static_cast<int64_t>(value)));
        break;
      case 300:
        Put32(p, 0, static_cast<uint32_t>(static_cast<int64_t>(value)));
        break;
      default:
        FAIL() << a.axis.feedback.type;
    }
  }

  // Declared first and so destroyed last: the fake kernel outlives all the board cells and images
  // below it.
  driver_testing::KernelScope kernel_;
  std::unique_ptr<DriverState> state_;
  std::unique_ptr<BoardRecord[]> boards_;
  std::unique_ptr<TebBoardCells> teb_;
  std::unique_ptr<Mlink2BoardCells> yaskawa_;
  std::unique_ptr<SercosBoardCells> sercos_;
  alignas(8) uint8_t unitStatus_[8 * 48] = {};
  alignas(8) uint8_t unitRequest_[8 * 48] = {};
  uint8_t unitWord_[128] = {};
};

// ---- extension of the readings ----

TEST_F(DriveAdaptersTest, ReadingsExtendByTheTypesRules) {
  // kChange compares the difference between two reads, for the wrap rules; kCount compares the
  // second count itself, for rounding, sign and saturation.
  enum Check { kChange, kCount };
  struct Case {
    std::string name;
    uint16_t type;
    double first, second;
    Check check;
    int64_t expected;  // the change from the first read to the second, or the count after it
    float factor = 0.0f;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Traced: 0xFF10 to 0x0005 is 65296 to 65536 + 5, so +245. From 0x7FFFFFF0 to 0x80000010 the
  // 32-bit difference is 32 although the sign bit changes. With factor 0.5, 100 to 110 gives 110 +
  // 0.5 x 10 = 115. As a 24-bit number 0x800000 has its sign bit set and reads 8388608 - 16777216
  // = -8388608.
  const std::vector<Case> cases = {
      {"1100 high byte FF to 00 wraps up", 1100, 0xFF10, 0x0005, kChange, 245},
      {"1100 high byte 00 to FF wraps down", 1100, 0x0005, 0xFF10, kChange, -245},
      {"103 high byte 7F to 80 is no wrap", 103, 0x7F00, 0x8000, kChange, 0x100},
      {"200 32-bit difference across the sign", 200, 0x7FFFFFF0, 0x80000010, kChange, 32},
      {"200 extrapolated by the factor", 200, 100, 110, kCount, 115, 0.5f},
      {"300 32-bit difference downward", 300, 0x80000010, 0x7FFFFFF0, kChange, -32},
      {"201 16-bit wrap upward", 201, 65530, 4, kChange, 10},
      {"201 16-bit wrap downward", 201, 4, 65530, kChange, -10},
      {"102 16-bit wrap on the rounded float", 102, 65530.0, 4.0, kChange, 10},
      {"101 24-bit sign", 101, 0, 0x00800000, kCount, -8388608},
      {"101 bits above 24 ignored", 101, 0, 0xFF000005, kCount, 5},
      {"100 rounds half to even (down)", 100, 0, 2.5, kCount, 2},
      {"100 rounds half to even (up)", 100, 0, 3.5, kCount, 4},
      {"100 NaN reads 0", 100, 7, nan, kCount, 0},
      {"100 saturates at 32 bits", 100, 0, 1e12, kCount, 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Bind(c.type);
    a->position.extrapolationFactor = c.factor;
    SetPosition(*a, c.first);
    // This read gives the adapter a previous reading to compare with. The count it yields is only
    // the base for kChange.
    a->Read();
    const int64_t first = a->position.count;
    SetPosition(*a, c.second);
    a->Read();
    EXPECT_EQ(c.check == kChange ? a->position.count - first : a->position.count, c.expected);
  }
}

TEST_F(DriveAdaptersTest, Type210ExtrapolatesOnlyWhenAskedAndAddsTheIncrement) {
  auto a = Bind(210);
  uint8_t* b = a->P();
  a->position.extrapolationFactor = 0.5f;
  SetPosition(*a, 100);
  a->Read();
  EXPECT_EQ(a->position.count, 100);  // no extrapolation without control bit 2
  SetPosition(*a, 110);
  Put32(b, 20, 3);  // increment
  // The request is or-ed in so that the other control bits stay as the adapter left them. The next
  // read then gives 110 + 0.5 x (110 - 100) + 3 = 118.
  Put32(b, 0, U32(b, 0) | 0x4);
  a->Read();
  EXPECT_EQ(a->position.count, 110 + 5 + 3);
  EXPECT_EQ(U32(b, 0) & 0x4, 0u);  // cleared at the end of the read
  // The increment of 3 is still in the image, but with the request bit gone neither it nor the
  // extrapolation counts. Both apply to one read and do not build up, so the count falls back to
  // 110.
  a->Read();
  EXPECT_EQ(a->position.count, 110);
}

TEST_F(DriveAdaptersTest, ReadsClearTheirImagesEndOfReadBitAndTheProbeRequest) {
  struct Case {
    uint16_t type;
    uint32_t offset;
    uint8_t width;
    uint32_t bit;
  };
  for (const Case& c :
       {Case{200, 12, 4, 1u << 2}, Case{300, 38, 2, 1u << 3}, Case{220, 0, 4, 1u << 5}}) {
    SCOPED_TRACE(c.type);
    auto a = Bind(c.type);
    uint8_t* b = a->P();
    // Type 300's control word is 16 bits wide, so it is read and written at that width; a 32-bit
    // access at 38 would take in the two bytes behind it.
    if (c.width == 2) {
      Put16(b, c.offset, static_cast<uint16_t>(U16(b, c.offset) | c.bit));
    } else {
      Put32(b, c.offset, U32(b, c.offset) | c.bit);
    }
    a->Read();
    const uint32_t word = c.width == 2 ? U16(b, c.offset) : U32(b, c.offset);
    EXPECT_EQ(word & c.bit, 0u);
  }
  for (uint16_t type : kAllTypes) {
    SCOPED_TRACE(type);
    auto a = Bind(type);
    // A read uses up the probe request for every type. Whoever wants the probe to stay armed has
    // to set the request again before each read.
    a->axis.handshakeFlags = kProbeArmed | kProbeRequest;
    a->Read();
    EXPECT_EQ(a->axis.handshakeFlags & kProbeRequest, 0);
  }
}

// ---- preset ----

TEST_F(DriveAdaptersTest, PresetThenReadReturnsTheCountBeforeIt) {
  for (uint16_t type : kAllTypes) {
    SCOPED_TRACE(type);
    auto a = Bind(type);
    SetPosition(*a, 1000);
    a->Read();
    // The count is changed by hand while the device stays at 1000. The preset has to absorb the
    // difference of 4000, so that the next read gives 5000 again and not 1000.
    a->position.count = 5000;
    a->Preset();
    a->Read();
    EXPECT_EQ(a->position.count, 5000);
    // The device moves back by 7, so the count must go from 5000 to 4993: a preset shifts the
    // count but does not freeze it.
    SetPosition(*a, 993);
    a->Read();
    EXPECT_EQ(a->position.count, 4993);  // the device's motion still counts
  }
}

// ---- probe ----

// Where each process image reports a latch of an input.
void FireProbe(Axis& a, int input, int32_t latch) {
  // Types 200, 201, 210 and 220 have a latch word for each input, whereas 101 and 300 have one for
  // both and tell the inputs apart by the status alone. Types without a case here are left
  // untouched, so a test using them must report the latch itself.
  uint8_t* p = a.P();
  switch (a.axis.feedback.type) {
    case 101:
      PutF(p, 16, input == 1 ? 32.0f : 1.0f);
      // The latch has 24 bits on this unit; the mask keeps the sign bits of a negative value out
      // of the upper byte.
      Put32(p, 44, static_cast<uint32_t>(latch) & 0xFFFFFF);
      break;
    case 200:
    case 201:
      // The status bit is or-ed in, so a latch already reported for the other input stays visible,
      // and the adapter must look at the selected input only.
      Put32(p, 36, U32(p, 36) | (input == 1 ? 1u : 2u));
      Put32(p, input == 1 ? 28 : 32, static_cast<uint32_t>(latch));
      break;
    case 210:
    case 220:
      Put32(p, 32, U32(p, 32) | (input == 1 ? 1u : 2u));
      Put32(p, input == 1 ? 24 : 28, static_cast<uint32_t>(latch));
      break;
    case 300:
      Put16(p, 14, static_cast<uint16_t>(U16(p, 14) | (input == 1 ? 1u : 2u)));
      Put32(p, 16, static_cast<uint32_t>(latch));
      break;
  }
}

TEST_F(DriveAdaptersTest, ProbeLatchFiresOnTheSelectedInputAndDisarmsWhenNotRenewed) {
  for (uint16_t type : {101, 200, 201, 210, 220, 300}) {
    for (int input : {1, 2}) {
      SCOPED_TRACE(std::to_string(type) + " input " + std::to_string(input));
      auto a = Bind(type);
      a->axis.scale = 0.5;
      SetPosition(*a, 1000);
      a->Read();
      // The start flag selects input 1; with the flag clear the probe listens to input 2.
      const uint16_t select = input == 1 ? kRtStartProbeFirstInput : 0;

      // Requested once, then not renewed: disarmed without a latch.
      a->axis.startFlags = select;
      a->axis.handshakeFlags |= kProbeRequest;
      a->Read();
      EXPECT_TRUE(a->Has(kProbeArmed));
      // No new request was set since the last read, so this one must disarm. A command that stops
      // asking thus leaves no armed probe behind.
      a->Read();
      EXPECT_FALSE(a->Has(kProbeArmed));
      EXPECT_EQ(a->axis.latchFlags & kRtLatchProbeTaken, 0);

      // Renewed until it fires.
      a->axis.startFlags = select;
      a->axis.handshakeFlags |= kProbeRequest;
      a->Read();
      a->axis.handshakeFlags |= kProbeRequest;
      a->Read();
      EXPECT_EQ(a->axis.latchFlags & kRtLatchProbeTaken, 0);
      // The latch arrives between two reads and the request is renewed once more, so the read that
      // finds the latch is an ordinary armed cycle.
      FireProbe(*a, input, 1234);
      a->axis.handshakeFlags |= kProbeRequest;
      a->Read();
      EXPECT_NE(a->axis.latchFlags & kRtLatchProbeTaken, 0);
      EXPECT_EQ(a->position.latchedCount, 1234);
      // The latch is stored beside the position: the count stays at the device's 1000 and does not
      // jump to 1234.
      EXPECT_EQ(a->position.count, 1000);
      EXPECT_FALSE(a->Has(kProbeArmed));
      if (input == 1) {
        // The user position is the latched count times the scale, 1234 x 0.5 = 617. It is written
        // for input 1 only, and the select flag is used up with it, so a following probe has to
        // set the flag again.
        EXPECT_FLOAT_EQ(a->axis.latchedUserPosition, 617.0f);
        EXPECT_EQ(a->axis.startFlags & kRtStartProbeFirstInput, 0);
      } else {
        EXPECT_FLOAT_EQ(a->axis.latchedUserPosition, 0.0f);
      }
    }
  }
}

TEST_F(DriveAdaptersTest, ProbeArmingWritesEachImagesControl) {
  // Type 101 commands its unit through the float at 16 and state request 8.
  auto u = Bind(101);
  u->axis.startFlags = kRtStartProbeFirstInput;
  u->axis.handshakeFlags = kProbeRequest;
  u->Read();
  EXPECT_FLOAT_EQ(F(u->Q(), 16), 40960.0f);
  EXPECT_EQ(u->Q()[1], 8);
  // A read without a request has to take the command back in the unit's image as well, not just in
  // the handshake flags.
  u->Read();  // not renewed
  EXPECT_FLOAT_EQ(F(u->Q(), 16), 0.0f);
  u->axis.startFlags = 0;
  u->axis.handshakeFlags = kProbeRequest;
  u->Read();
  EXPECT_FLOAT_EQ(F(u->Q(), 16), 49408.0f);

  // Type 300 arms bit 1 or 2 of its control word at 38, and never refuses.
  auto e = Bind(300);
  Put16(e->P(), 14, 1);  // a stale latch of input 1
  e->axis.startFlags = kRtStartProbeFirstInput;
  e->axis.handshakeFlags = kProbeRequest;
  e->Read();
  // The mask covers the arm bits of both inputs, so the check also fails if input 2 were armed
  // along with input 1. The stale latch bit set above does not keep this type from arming.
  EXPECT_EQ(U16(e->P(), 38) & 0x6, 0x2);
  EXPECT_TRUE(e->Has(kProbeArmed));

  // Type 200 repeats the arming while the input still reports an old latch.
  auto s = Bind(200);
  // The start flags are zero, so input 2 is selected, and its status bit is the one that is still
  // set.
  Put32(s->P(), 36, 2);
  s->axis.handshakeFlags = kProbeRequest;
  s->Read();
  // The arm bit is written although the probe does not count as armed yet. Otherwise the old latch
  // would be taken for a new one at once.
  EXPECT_EQ(U32(s->P(), 12) & 0x3, 0x2u);
  EXPECT_FALSE(s->Has(kProbeArmed));
  EXPECT_EQ(s->axis.latchFlags & kRtLatchProbeTaken, 0);
  // Once the old report is gone, a renewed request arms the probe.
  Put32(s->P(), 36, 0);
  s->axis.handshakeFlags |= kProbeRequest;
  s->Read();
  EXPECT_TRUE(s->Has(kProbeArmed));
}

TEST_F(DriveAdaptersTest, UnitFloatProbeLatchesTheFloatWithoutUserUnits) {
  struct Case {
    uint16_t type;
    float latched;
    double scale;
    int64_t expected;
  };
  // Type 100's float is in the unit's length unit: x 1000 x 1e8 / |scale|; 102's is a count.
  for (const Case& c : {Case{100, 0.5f, -2.0, 25000000000}, Case{100, 0.5f, 0.0, 0},
                        Case{102, 1234.0f, 2.0, 1234}}) {
    SCOPED_TRACE(c.type);
    auto a = Bind(c.type);
    a->axis.scale = c.scale;
    // The device offset comes off the latched value as it does from a position, so each expected
    // count is lowered by 10, to -10 in the case with scale 0.
    a->position.deviceOffset = 10;
    a->axis.startFlags = kRtStartProbeFirstInput;
    a->axis.handshakeFlags = kProbeRequest;
    a->Read();
    // Within the mask, bit 1 stands for armed and bit 2 for disarmed; the adapter may never leave
    // both set.
    EXPECT_EQ(U32(a->Q(), 44) & 0x6, 0x2u);  // armed
    PutF(a->P(), 36, c.latched);
    // Bit 11 of the unit's status word tells that the float at 36 holds a latch.
    Put32(a->P(), 20, 1u << 11);
    a->axis.handshakeFlags |= kProbeRequest;
    a->Read();
    EXPECT_NE(a->axis.latchFlags & kRtLatchProbeTaken, 0);
    EXPECT_EQ(a->position.latchedCount, c.expected - 10);
    // Input 1 is selected here too, yet these types leave the user position alone, unlike the
    // types that latch an integer.
    EXPECT_FLOAT_EQ(a->axis.latchedUserPosition, 0.0f);
    EXPECT_EQ(U32(a->Q(), 44) & 0x6, 0x4u);  // disarmed
    a->Read();                               // no probe activity: both bits cleared
    EXPECT_EQ(U32(a->Q(), 44) & 0x6, 0u);
  }
}

// ---- marker ----

TEST_F(DriveAdaptersTest, AbandonedMarkerCaptureEndsWithoutTheMark) {
  SwitchPoints points;  // the marker switch of 1100 stays inactive
  for (uint16_t type : kAllTypes) {
    SCOPED_TRACE(type);
    auto a = Bind(type);
    // The marker step only arms the capture. The reads after it do the polling, so a capture
    // advances by one step per cycle at most.
    a->Marker();
    EXPECT_TRUE(a->Has(kArmed));
    a->Read();
    a->Read();
    EXPECT_FALSE(a->Has(kDone));
    // Without this flag the capture would wait on, as the two reads above show. Done without Seen
    // is how an abandoned capture ends, so a caller must not take Done alone for a found mark.
    a->axis.handshakeFlags |= kAbandon;
    a->Read();
    EXPECT_TRUE(a->Has(kDone));
    EXPECT_FALSE(a->Has(kSeen));
    EXPECT_EQ(a->axis.startFlags & kRtStartMarkFound, 0);
  }
}

// Where each latch-based image reports its mark.
void FireMark(Axis& a, int32_t latch) {
  if (a.axis.feedback.type == 101) {
    PutF(a.P(), 16, 32.0f);
    Put32(a.P(), 44, static_cast<uint32_t>(latch) & 0xFFFFFF);
  } else {
    // These images report the mark where they report a probe latch of input 1, so the probe and
    // the marker capture share one latch.
    FireProbe(a, 1, latch);
  }
}

TEST_F(DriveAdaptersTest, LatchedMarkBecomesTheNewZero) {
  for (uint16_t type : {101, 200, 201, 210, 220, 300}) {
    SCOPED_TRACE(type);
    auto a = Bind(type);
    SetPosition(*a, 1000);
    a->Read();
    a->axis.startFlags = kRtStartWantMarkAfterZero;
    a->Marker();
    a->Read();
    EXPECT_FALSE(a->Has(kSeen));
    // The mark was passed at 900 and the device stands at 1000. The offset becomes 900, so the
    // count after the read is 1000 - 900 = 100: the distance travelled since the mark is kept.
    FireMark(*a, 900);
    a->Read();
    EXPECT_TRUE(a->Has(kSeen | kDone));
    // Both flags are compared at once, as the mark must be reported as found and also as the mark
    // after zero that the start flags asked for.
    EXPECT_EQ(a->axis.startFlags & (kRtStartMarkFound | kRtStartMarkAfterZero),
              kRtStartMarkFound | kRtStartMarkAfterZero);
    EXPECT_EQ(a->position.deviceOffset, 900);
    EXPECT_EQ(a->position.count, 100);
    // Type 220's mark is not a reference.
    const bool recorded = (a->position.positionFlags & kRtPositionReferenceKnown) != 0;
    // A capture on type 220 sets the zero like the others but must not mark the reference as
    // known, since the reference check would then compare later marks with it.
    EXPECT_EQ(recorded, type != 220);
    if (recorded) {
      EXPECT_EQ(a->position.referenceMark, 900);
    }
  }
}

TEST_F(DriveAdaptersTest, DriveImagesReferenceCheckUsesTheMarkLatch) {
  struct Case {
    uint16_t type;
    uint32_t control;
    uint8_t width;
    uint32_t bit;
  };
  for (const Case& c : {Case{200, 12, 4, 1}, Case{210, 0, 4, 1}, Case{300, 38, 2, 2}}) {
    SCOPED_TRACE(c.type);
    auto a = Bind(c.type);
    // With this flag a plain read arms the mark latch. No marker step is called in this test.
    a->axis.markerFlags = kRtMarkerCheckAlways;
    SetPosition(*a, 5000);
    a->Read();
    // Reads the control word anew at each call and at the type's width, so the same expression
    // serves before and after the latch.
    auto control = [&] { return c.width == 2 ? U16(a->P(), c.control) : U32(a->P(), c.control); };
    EXPECT_EQ(control() & c.bit, c.bit);  // armed for the mark
    FireProbe(*a, 1, 4321);
    a->Read();
    EXPECT_EQ(a->position.lastMark, 4321);
    EXPECT_EQ(a->position.markCount, 1u);
    // The arm bit is dropped once the mark has been taken, and the count stays at 5000: the check
    // records the mark at 4321 but does not move the zero.
    EXPECT_EQ(control() & c.bit, 0u);
    EXPECT_EQ(a->position.count, 5000);
  }
}

TEST_F(DriveAdaptersTest, UnitHomingRunsInTwoSteps) {
  struct Case {
    uint16_t type;
    // True where the homing also goes through the unit's state request byte. Type 100 does so
    // unless bit 8 of the state flags is set; type 102 does not.
    bool stateRequests;
    uint16_t stateFlags;
  };
  for (const Case& c : {Case{100, true, 0}, Case{100, false, 1u << 8}, Case{102, false, 0}}) {
    SCOPED_TRACE(std::to_string(c.type) + " state flags " + std::to_string(c.stateFlags));
    auto a = Bind(c.type);
    uint8_t* p = a->P();
    uint8_t* q = a->Q();
    a->axis.stateFlags = c.stateFlags;
    // Bit 13 is set beforehand so that the exact comparison after the marker step shows that the
    // step clears it while setting bits 15 and 2.
    Put32(q, 20, 1u << 13);
    PutF(p, 24, 700.0f);
    a->position.deviceOffset = 300;
    a->Marker();
    EXPECT_EQ(U32(q, 20), (1u << 15) | (1u << 2));
    a->Read();
    EXPECT_FALSE(a->Has(kSeen));
    // First step: the unit reports the mark, and the adapter withdraws both homing bits. The
    // capture is not over, because the unit has yet to zero its own position.
    Put32(p, 44, 1u << 5);  // the unit found the mark
    a->Read();
    EXPECT_EQ(U32(q, 20) & ((1u << 15) | (1u << 2)), 0u);
    EXPECT_EQ(q[1], c.stateRequests ? 7 : 0);
    EXPECT_EQ((a->axis.handshakeFlags & 0x8000) != 0, c.stateRequests);
    // Type 102 reports the mark at the first step already.
    EXPECT_EQ((a->axis.startFlags & kRtStartMarkFound) != 0, c.type == 102);
    EXPECT_FALSE(a->Has(kSeen));
    Put32(p, 44, 1u << 10);  // the unit has zeroed
    a->Read();
    EXPECT_TRUE(a->Has(kSeen | kDone));
    EXPECT_NE(a->axis.startFlags & kRtStartMarkFound, 0);
    // The unit has zeroed itself, so the driver's offset of 300 has to go. If it stayed, the count
    // would be 700 - 300 = 400 instead of the unit's own 700.
    EXPECT_EQ(a->position.deviceOffset, 0);
    EXPECT_EQ(a->position.count, 700);  // the unit's own position, zeroed by its homing
    // The state request moves on from 7 to 6 when the homing ends, so the unit is not left in the
    // homing request.
    EXPECT_EQ(q[1], c.stateRequests ? 6 : 0);
  }
}

TEST_F(DriveAdaptersTest, DriveWordMarkerUsesBitsNAndNPlusOne) {
  // Feedback channel 3, command channel 2: n = 12, bit 4 of each word's high byte.
  auto a = Bind(103, 3, 2, 5);
  uint8_t* q = a->Q();
  // P() points at the channel's position word, 4 x 3 = 12 bytes behind the word at the address.
  // Going back by 12 gives the drive's status word, which carries bit n.
  uint8_t* status = a->P() - 4 * 3;
  // All bits but n + 1 are set, so a write that touches any other bit of the shared command word
  // shows up in the comparison below.
  PutBigEndian(q, 0xFFFF & ~(1u << 13));
  PutBigEndian(status, 1u << 12);
  a->Marker();
  EXPECT_EQ(BigEndian(q), 0xFFFF & ~(1u << 13) & ~(1u << 12));
  // The drive's bit may still be set from earlier, so a set bit counts only after it has been seen
  // clear.
  a->Read();  // drive bit set, not yet seen clear: nothing
  EXPECT_EQ(BigEndian(q) & (1u << 13), 0u);
  PutBigEndian(status, 0);
  a->Read();  // the drive cleared bit n
  // Bit 11 of the start flags remembers, from one read to the next, that bit n has been seen
  // clear.
  EXPECT_NE(a->axis.startFlags & (1u << 11), 0);
  PutBigEndian(status, 1u << 12);
  a->Read();  // set again after it was clear: bit n + 1 answers
  EXPECT_NE(BigEndian(q) & (1u << 13), 0u);
  EXPECT_EQ(q[0] & 0x20, 0x20);  // bit 13 is bit 5 of the high byte
  EXPECT_FALSE(a->Has(kSeen));
  // The drive clears bit n once more, which completes the exchange: the mark is found, the answer
  // in bit n + 1 is withdrawn, and the memory bit is cleared so that a later capture starts
  // afresh.
  PutBigEndian(status, 0);
  a->Read();
  EXPECT_TRUE(a->Has(kSeen | kDone));
  EXPECT_NE(a->axis.startFlags & kRtStartMarkFound, 0);
  EXPECT_EQ(BigEndian(q) & (1u << 13), 0u);
  EXPECT_EQ(a->axis.startFlags & (1u << 11), 0);

  // A bit beyond the word (n + 1 = 16) touches nothing.
  auto wide = Bind(103, 4, 2, 0);
  // With all bits set, either a cleared bit n or a misplaced n + 1 would change the word. The
  // marker step and the read must both leave it alone.
  PutBigEndian(wide->Q(), 0xFFFF);
  wide->Marker();
  wide->Read();
  EXPECT_EQ(BigEndian(wide->Q()), 0xFFFF);
  EXPECT_FALSE(wide->Has(kSeen));
}

TEST_F(DriveAdaptersTest, UnitWordMarkerTakesTheMarkerSwitch) {
  {
    // Unbound (level 2): the answer -1 counts as active, the mark comes at the first poll.
    auto a = Bind(1100);
    // No point is bound to this switch, and the inner block runs before SwitchPoints is installed,
    // so the answer does not come from the test's own services.
    a->axis.markerSwitch = RtSwitch{0, 0, kRtSwitchUnused};
    SetPosition(*a, 0x1234);
    a->Read();
    a->Marker();
    a->Read();
    EXPECT_TRUE(a->Has(kSeen | kDone));
    EXPECT_NE(a->axis.startFlags & kRtStartMarkFound, 0);
    EXPECT_EQ(a->position.count, 0);
    // The place of the mark, 0x1234, became the zero, so three units further the count is 3.
    SetPosition(*a, 0x1234 + 3);
    a->Read();
    EXPECT_EQ(a->position.count, 3);
  }
  SwitchPoints points;
  auto a = Bind(1100);
  SetPosition(*a, 0x1234);
  a->Read();
  a->Marker();
  a->Read();
  EXPECT_FALSE(a->Has(kSeen));
  EXPECT_EQ(a->position.count, 0x1234);
  // Only the switch changes, while the device stays where it was. The count therefore drops from
  // 0x1234 to 0 through the new zero and not through motion.
  points.answer = 1;
  a->Read();
  EXPECT_TRUE(a->Has(kSeen | kDone));
  EXPECT_EQ(a->position.count, 0);
}

// ---- type 220's hand-over ----

class TebHandOverTest : public DriveAdaptersTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(TebHandOverTest, HandsOverAfterQuietCyclesOrAtTheLimit) {
  // SetUp has already made a core with a 1 ms period; this replaces it with one of the tested
  // period and keeps the boards and images.
  CreateCore(GetParam());
  // The limits are times, so the number of cycles halves when the period doubles: 10 ms is 10
  // cycles of 1 ms or 5 of 2 ms, and 2 s is 2000 or 1000.
  const int quietLimit = GetParam() == 1000 ? 10 : 5;       // 10 ms
  const int cycleLimit = GetParam() == 1000 ? 2000 : 1000;  // 2 s
  // The divisor 2 is the magnitude of the axis scale of -2 set below. With 1000 counts per unit,
  // for example, the threshold would be 1000 x 0.05 / 2 = 25 counts per cycle.
  const double threshold = RtCoreRoot()->config->resolution.countsPerUnit * 0.05 / 2.0;
  struct Case {
    std::string name;
    int32_t increment;
    int expectedCycle;
  };
  const std::vector<Case> cases = {
      {"at the threshold", static_cast<int32_t>(threshold), quietLimit},
      {"above it", static_cast<int32_t>(threshold) + 1, cycleLimit},
      {"fast downward", -static_cast<int32_t>(threshold) - 1, cycleLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Bind(220);
    uint8_t* b = a->P();
    a->axis.scale = -2.0;
    a->axis.handshakeFlags = 1u << 1;
    Put32(b, 0, (1u << 4) | (1u << 16));  // following, the drive ready
    Put32(b, 16, 5000);
    Put32(b, 20, static_cast<uint32_t>(c.increment));
    Put32(b, 4, 99);
    int handedOverAt = 0;
    // Runs one cycle past the limit, so a hand-over that comes late gives a wrong number and one
    // that never comes gives 0.
    for (int cycle = 1; cycle <= cycleLimit + 1 && handedOverAt == 0; ++cycle) {
      a->Read();
      if ((U32(b, 0) & (1u << 4)) == 0) handedOverAt = cycle;
      if (cycle == 1) {
        // The word at 4 started as 99, so the very first following cycle has to clear it, long
        // before the hand-over.
        EXPECT_EQ(U32(b, 4), 0u);
      }
    }
    EXPECT_EQ(handedOverAt, c.expectedCycle);
    EXPECT_EQ(U32(b, 0) & ((1u << 6) | (1u << 16)), (1u << 6) | (1u << 16));
    EXPECT_EQ(a->axis.handshakeFlags & (1u << 1), 0);
    // At the hand-over the drive's target is its position plus one cycle's motion, 5000 plus the
    // increment, so a moving drive is taken over without a step backwards.
    EXPECT_EQ(static_cast<int32_t>(U32(b, 12)), 5000 + c.increment);
    EXPECT_EQ(U16(b, 40), 0);
    EXPECT_EQ(a->position.startUpCounter, 0);
  }
}

TEST_P(TebHandOverTest, RestartAndPresetDoNotAdvanceTheHandOver) {
  CreateCore(GetParam());
  const int quietLimit = GetParam() == 1000 ? 10 : 5;
  auto a = Bind(220);
  uint8_t* b = a->P();
  Put32(b, 0, (1u << 4) | (1u << 16));
  // One quiet cycle short of the hand-over, so a restart that did not reset the count would let
  // the drive go in the next read.
  for (int i = 0; i < quietLimit - 1; ++i) a->Read();
  Put32(b, 0, U32(b, 0) | (1u << 3));  // restart: the quiet cycles start again
  a->Read();
  EXPECT_EQ(U32(b, 0) & (1u << 3), 0u);
  // At 1 ms these are 9 reads and 9 presets. If a preset counted as a cycle, 18 would be well past
  // the limit of 10 and the following bit would be gone before the check.
  for (int i = 0; i < quietLimit - 1; ++i) {
    a->Read();
    a->Preset();
  }
  EXPECT_NE(U32(b, 0) & (1u << 4), 0u);
  // This is the tenth quiet read after the restart at 1 ms, or the fifth at 2 ms, so the restart
  // read itself does not count.
  a->Read();
  EXPECT_EQ(U32(b, 0) & (1u << 4), 0u);
}

TEST_P(TebHandOverTest, HandedOverDriveExtrapolatesWhenAskedAndFollowsAgainWhenNotReady) {
  CreateCore(GetParam());
  auto a = Bind(220);
  uint8_t* b = a->P();
  a->position.extrapolationFactor = 1.0f;
  Put32(b, 0, 1u << 16);  // handed over
  Put32(b, 16, 100);
  a->Read();
  Put32(b, 16, 110);
  Put32(b, 20, 2);
  // Bit 5 asks for extrapolation, with bit 16 kept so that the drive stays ready. The count
  // becomes 110 + 1.0 x (110 - 100) + 2 = 122.
  Put32(b, 0, (1u << 16) | (1u << 5));
  a->Read();
  EXPECT_EQ(a->position.count, 110 + 10 + 2);
  EXPECT_EQ(U32(b, 0), 1u << 16);  // extrapolation bit cleared by the read
  Put32(b, 0, 0);                  // the drive is no longer ready: follow it
  Put16(b, 40, 7);
  a->Read();
  // Only the following bit is set: the adapter goes back to following by itself, without a new
  // request.
  EXPECT_EQ(U32(b, 0), 1u << 4);
  EXPECT_EQ(U16(b, 40), 0);
  // While following a drive that is not ready, the target is the bare position 110, although the
  // image still holds an increment of 2.
  EXPECT_EQ(static_cast<int32_t>(U32(b, 12)), 110);
}

// Runs each hand-over test at both periods in microseconds. The limits in the tests know only
// these two: any value other than 1000 gets the 2 ms numbers.
INSTANTIATE_TEST_SUITE_P(Periods, TebHandOverTest, ::testing::Values(1000, 2000));

// ---- missing hardware ----

TEST_F(DriveAdaptersTest, LookupsRefuseWhatTheBoardsDoNotHave) {
  struct Case {
    uint16_t type;
    int board, address, channel;
    bool found;
  };
  // The channel limits are tested on both sides: 6 is found and 7 refused for types 200 and 300, 8
  // found and 9 refused for 210 and 220. Channels count from 1, so 0 is refused too.
  const std::vector<Case> cases = {
      {200, 0, 0, 6, true},   {200, 0, 0, 7, false}, {201, 1, 0, 1, false}, {210, 0, 0, 8, true},
      {210, 0, 0, 9, false},  {210, 0, 0, 0, false}, {220, 0, 0, 8, true},  {220, 0, 0, 9, false},
      {220, 16, 0, 1, false}, {300, 0, 3, 6, true},  {300, 0, 0, 7, false}, {300, 1, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " board " + std::to_string(c.board) + " channel " +
                 std::to_string(c.channel));
    const RtAxisAdapter* adapter = RtFindAxisAdapter(c.type);
    ASSERT_NE(adapter, nullptr);
    const RtBoardCell cell = adapter->lookup(*RtCoreRoot(), c.type, c.board, c.address, c.channel);
    EXPECT_EQ(cell.Found(), c.found);
  }
  for (uint16_t type : {100, 101, 102, 103, 1100}) {
    // A null lookup means the adapter has no way to find its block by board and channel, so code
    // that handles all types must test the pointer before calling it.
    EXPECT_EQ(RtFindAxisAdapter(type)->lookup, nullptr) << type;  // bound directly
  }
  // Unknown types give null rather than a default adapter.
  EXPECT_EQ(RtDriveAdapterFor(202), nullptr);
  EXPECT_EQ(RtDriveAdapterFor(0), nullptr);
}

TEST_F(DriveAdaptersTest, UnboundInterfaceReadsNothingAndItsWaitsStillEnd) {
  for (uint16_t type : kAllTypes) {
    SCOPED_TRACE(type);
    // Made without Bind, so the axis has an adapter but no image, as when its board is absent.
    Axis a;
    a.adapter = RtFindAxisAdapter(type);
    a.axis.feedback.type = type;
    a.axis.feedback.channel = 1;
    a.axis.scale = 1.0;
    // A recognisable value: a read or preset that worked on a missing image would be likely to
    // change it.
    a.position.count = 42;
    a.Read();
    a.Preset();
    a.Read();
    EXPECT_EQ(a.position.count, 42);

    a.axis.handshakeFlags = kProbeRequest;
    // The second read comes without a new request, so the probe must be disarmed even though no
    // image can answer.
    a.Read();
    a.Read();
    EXPECT_FALSE(a.Has(kProbeArmed));
    EXPECT_EQ(a.axis.latchFlags & kRtLatchProbeTaken, 0);

    if (type == 1100) continue;  // its mark is the switch, which it has
    a.axis.handshakeFlags = 0;
    a.Marker();
    a.Read();
    // With no image the mark cannot arrive, so the abandon flag is what ends the capture. It must
    // still lead to Done, or a caller waiting for the end of the capture would hang.
    a.axis.handshakeFlags |= kAbandon;
    a.Read();
    EXPECT_TRUE(a.Has(kDone));
    EXPECT_FALSE(a.Has(kSeen));
    EXPECT_EQ(a.position.count, 42);
  }
}

}  // namespace
