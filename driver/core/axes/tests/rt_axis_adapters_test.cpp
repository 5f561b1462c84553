// The board-family axis adapters on simulated images: extension rules, the five roles,
// start-ups, marker and probe frames, reference marks, board lists and missing hardware.
#include "driver/core/axes/rt_axis_adapters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "driver/board_records.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_records.h"
#include "driver/core/points/rt_port_records.h"
#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "driver/io_resolvers.h"
#include "driver/tests/fakes/kernel_scope.h"
#include "platform/wdm/port_space.h"
#include "sim/axis_images.h"

namespace {

// Accesses from this base upward reach the simulated port board, because the bench claims the
// range with its own read and write handlers.
constexpr uint32_t kPortBase = 0x6200;
constexpr uint32_t kSecondPortBase = 0x6400;  // unclaimed: any write there is counted

// The driver side the lookups see: board records behind the resolvers, board windows, a
// port board in I/O space, and the two board lists of a core root.
class AdapterBench {
 public:
  // Wires pointers in an order the lookups depend on: board records go into the driver state
  // first, then the state is published, then the windows and the port range. A lookup made by a
  // test therefore finds complete tables.
  AdapterBench() {
    state_->MLinkBoards[0] = &mlink_;
    state_->EcatProcessImage = &record(1);
    state_->TarvikBoards[0] = &tarvik_;
    state_->EcatIoModules[0] = &record(3);
    state_->EcatAxisModules[0] = &record(4);
    state_->QuenbyBoardRecords[0] = &record(5);
    // The record's base has to equal the base claimed below. Otherwise a type 40 lookup would
    // start a board at ports that no handler serves.
    record(5).portBase = kPortBase;
    state_->DigitalIOBoardRecords[0] = &record(6);
    record(6).portBase = kSecondPortBase;
    DriverStateCell = state_.get();
    // Window placement fixes the board numbers used in the tests: type 1 is base board 0, type 10
    // is base board 1 and type 2 is auxiliary board 0.
    BaseBoardWindows[0] = chips_.Window().Bytes();
    BaseBoardWindows[1] = bytes_.Window().Bytes();
    AuxBoardWindows[0] = registers_.Window().Bytes();
    wdm::PortRange range;
    range.base = kPortBase;
    range.count = sim::AxisPortBoard::kPortCount;
    // The handlers capture this bench, so the claim must end before the bench does and the bench
    // must stay at one address. That is why copying is deleted and the destructor releases the
    // range.
    range.read8 = [this](uint32_t offset) { return ports_.ReadPort8(offset); };
    range.write8 = [this](uint32_t offset, uint8_t value) { ports_.WritePort8(offset, value); };
    claimed_ = wdm::ClaimPortRange(range);
    // The core root points at the raw block inside this bench. The block starts zeroed, so the
    // port board count begins at 0, and its 8-byte alignment lets RtBoardPorts view it as a
    // structure.
    core_.boardPorts = portBlock_;
  }
  ~AdapterBench() {
    // Released only after a successful claim, so a bench whose claim failed does not end a claim
    // that belongs to someone else.
    if (claimed_) wdm::ReleasePortRange(kPortBase);
    // Cleared before the members are destroyed, so the global never points at a freed driver
    // state.
    DriverStateCell = nullptr;
  }
  AdapterBench(const AdapterBench&) = delete;
  AdapterBench& operator=(const AdapterBench&) = delete;

  RtCoreDescriptor& Core() { return core_; }
  RtBoardPortBlock& Ports() { return RtBoardPorts(portBlock_); }
  sim::AxisCounterBoard& Chips() { return chips_; }
  sim::AxisCounterBoard& Registers() { return registers_; }
  sim::AxisCounterBoard& ByteBoard() { return bytes_; }
  sim::AxisPortBoard& PortBoard() { return ports_; }
  bool PortsClaimed() const { return claimed_; }

  // The tick's exchange of the port records with base + 0x30 (and its outputs).
  void PortTick() {
    // Outputs go first: control values an adapter left in the port record reach the board before
    // its inputs are sampled. Tests rely on this when they arm a latch, exchange, and then fire
    // it.
    RtWritePortOutputs(Ports(), true);
    RtReadPortInputs(Ports());
  }

  // A lookup is more than a query: the first one for a board also lists it in the core root and
  // may write its start-up values. Repeating it for a listed board must leave the hardware
  // untouched.
  RtBoardCell Lookup(uint16_t type, int board, int address, int channel) {
    return RtAxisBoardLookup(core_, type, board, address, channel);
  }

 private:
  // The driver state holds addresses of these elements, so the vector must keep its size after
  // construction.
  BoardRecord& record(int n) { return records_[n]; }

  // Declared first, so it is constructed before the driver state and simulated boards and
  // destroyed after them.
  driver_testing::KernelScope kernel_;
  std::unique_ptr<DriverState> state_ = std::make_unique<DriverState>();
  std::vector<BoardRecord> records_ = std::vector<BoardRecord>(7);
  TarvikBoardCells tarvik_;
  MlinkBoardCells mlink_;
  // The second argument of each counter board matches the feedback type that Bind uses with it,
  // and 0x10 is the address that type 1 lookups pass.
  sim::AxisCounterBoard chips_{0x41, 1, {0x10}};
  sim::AxisCounterBoard bytes_{0x42, 10};
  sim::AxisCounterBoard registers_{0x76, 2};
  sim::AxisPortBoard ports_;
  bool claimed_ = false;
  RtCoreDescriptor core_{};
  alignas(8) uint8_t portBlock_[sizeof(RtBoardPortBlock)] = {};
};

// One axis on one feedback type and the device behind it, moved through a common face.
class AxisOnImage {
 public:
  // Binds at construction and reports the outcome through Bound(). The axis points at members of
  // this object and the setters capture it, so it has to stay where it was built. A scale of 1.0
  // makes user units equal counts until a test changes it.
  AxisOnImage(AdapterBench& bench, uint16_t type, int channel = 1) : bench_(bench) {
    axis_.position = &position_;
    axis_.scale = 1.0;
    axis_.feedback.type = type;
    axis_.feedback.channel = static_cast<uint16_t>(channel);
    axis_.markerSwitch.logic = kRtSwitchUnused;
    Bind(type, channel);
  }

  RtAxis& Axis() { return axis_; }
  RtAxisPosition& Position() { return position_; }
  // Dereferences the result directly, so it may be called only for a type that has an adapter; an
  // unknown type gives null.
  const RtAxisAdapter& Adapter() const { return *RtFindAxisAdapter(axis_.feedback.type); }
  sim::AxisImage* Image() const { return image_; }
  bool Bound() const { return bound_; }

  // One cycle: the device's side, then the read.
  int64_t Read() {
    // The exchange comes first so the adapter sees the position just set. Without it, type 40
    // would read the port record's values from the previous tick.
    Exchange();
    Adapter().read(axis_);
    return position_.count;
  }
  // Hands the count now in the position record to the adapter as the value the next read must
  // return; tests write that count by hand beforehand.
  void Preset() { Adapter().preset(axis_); }
  void Marker() { Adapter().markerStep(axis_); }
  void SetDevice(int64_t counts) { setDevice_(counts); }
  // Moves the device by delta from where it stands (hardware presets move it themselves).
  void MoveDevice(int64_t delta) {
    // Image-backed types must return here. They leave device_ at its default, which answers 0, so
    // falling through would set the device to delta instead of moving it by delta.
    if (image_ != nullptr) return image_->Move(delta);
    SetDevice(device_() + delta);
  }
  void Exchange() {
    // The image updates before the port records are exchanged, so a type 40 input read picks up
    // this cycle's position. Types 0, 1000 and 1002 have no image and need no exchange.
    if (image_ != nullptr) image_->Exchange();
    if (axis_.feedback.type == 40) bench_.PortTick();
  }

 private:
  // Replaces the setter but not device_, which is why MoveDevice asks the image itself to move.
  void UseImage(sim::AxisImage* image) {
    image_ = image;
    setDevice_ = [image](int64_t counts) { image->SetPosition(counts); };
  }

  // On a failed lookup block1 stays null and Bound() answers false. The offset is added only to a
  // found cell, so a null base is not turned into a small non-null pointer.
  void BindCell(uint16_t type, int board, int address, int channel, uint32_t offset = 0) {
    const RtBoardCell cell = bench_.Lookup(type, board, address, channel);
    bound_ = cell.Found();
    if (bound_) axis_.feedback.block1 = cell.Bytes() + offset;
  }

  void Bind(uint16_t type, int channel) {
    switch (type) {
      case 0:
        // The position record serves as its own hardware here: the device word is simulatedCount
        // inside it, so no board lookup takes place and binding cannot fail.
        axis_.feedback.block1 = reinterpret_cast<uint8_t*>(&position_);
        setDevice_ = [this](int64_t counts) {
          position_.simulatedCount = static_cast<int32_t>(counts);
        };
        device_ = [this] { return int64_t{position_.simulatedCount}; };
        bound_ = true;
        break;
      case 1:
        // Channel 2 lies 32 bytes after channel 1 and is backed by the second chip image. Offset
        // and image index must change together, or the test would move one chip and read the
        // other.
        BindCell(type, 0, 0x10, channel, channel == 2 ? 32 : 0);
        UseImage(&bench_.Chips().Image(channel == 2 ? 1 : 0));
        break;
      case 2:
        // No channel offset is added to the block; the read takes the register from
        // feedback.channel, while the zero-based image index is channel - 1.
        BindCell(type, 0, 0, channel);
        UseImage(&bench_.Registers().Image(static_cast<size_t>(channel - 1)));
        break;
      case 10:
        // Channels are 8 bytes apart: channel 3 gets offset 16 and image 2.
        BindCell(type, 1, 0, channel, 8 * static_cast<uint32_t>(channel - 1));
        UseImage(&bench_.ByteBoard().Image(static_cast<size_t>(channel - 1)));
        break;
      case 40: {
        const RtBoardCell cell = bench_.Lookup(type, 0, 0, channel);
        bound_ = cell.Found();
        if (bound_) {
          // Each channel has 8 ports, so channel 2 reads from 0x6200 + 8 = 0x6208. The shared port
          // record goes into block2 and block1 stays null. Unlike the other boards, the port
          // board's Image takes the channel number counted from 1.
          axis_.feedback.port1 = static_cast<uint32_t>(cell.address + 8 * (channel - 1));
          axis_.feedback.block2 = reinterpret_cast<uint8_t*>(cell.portRecord);
        }
        UseImage(&bench_.PortBoard().Image(channel));
        break;
      }
      case 1000:
        axis_.pulseTimer = &timer_;
        // The soft timer's pulse count stands in for a device, so a preset or a mark can change
        // the value that MoveDevice later starts from.
        setDevice_ = [this](int64_t counts) { timer_.pulseCount = static_cast<int32_t>(counts); };
        device_ = [this] { return int64_t{timer_.pulseCount}; };
        bound_ = true;
        break;
      case 1002:
        axis_.feedback.block1 = reinterpret_cast<uint8_t*>(&pulseRecord_);
        axis_.feedback.address2 = static_cast<uint32_t>(channel);
        // The device word has 16 bits, so a larger position is cut to its low half. The array is
        // indexed from 0 while address2 keeps the channel counted from 1.
        setDevice_ = [this, channel](int64_t counts) {
          pulseRecord_.channelPositions[channel - 1] = static_cast<uint16_t>(counts);
        };
        device_ = [this, channel] { return int64_t{pulseRecord_.channelPositions[channel - 1]}; };
        bound_ = true;
        break;
      default: {  // the point-kind counter channels
        BindCell(type, 0, 0, channel);
        // The image is built over the same memory the adapter reads, so it can exist only after a
        // successful lookup. owned_ keeps it alive for as long as the setter holds its raw
        // pointer.
        if (bound_) {
          owned_ = sim::MakeAxisImage(type, axis_.feedback.block1);
          UseImage(owned_.get());
        }
        break;
      }
    }
  }

  // Held by reference, so the bench must outlive each axis created on it.
  AdapterBench& bench_;
  RtAxis axis_{};
  RtAxisPosition position_{};
  RtSoftTimer timer_{};
  RtPortRecord pulseRecord_{};
  sim::AxisImage* image_ = nullptr;
  std::unique_ptr<sim::AxisImage> owned_;
  // A do-nothing default lets SetDevice run on an unbound axis; calling an empty std::function
  // would throw.
  std::function<void(int64_t)> setDevice_ = [](int64_t) {};
  std::function<int64_t()> device_ = [] { return int64_t{0}; };  // the device word
  bool bound_ = false;
};

// ---- extension rules ----

TEST(AxisExtensionRules, RawReadingsExtendByTheirRule) {
  // Each lambda fixes the raw reading, so a case shows how one reading extends different saved
  // counts.
  struct Case {
    const char* name;
    std::function<int64_t(int64_t)> extend;  // saved -> count
    int64_t saved;
    int64_t expected;
  };
  // The 16-bit cases take the shortest way round: saved 65530 and raw 4 differ by 10 modulo 65536,
  // giving 65540. In the high-byte case 0xFF10 to 0x0005 is 0x10005 - 0xFF10 = 245. In the
  // top-byte case 0x20 to 0xFF000010 is read as a fall below zero, to -16777200, while 0x7F to
  // 0x80 stays an ordinary rise.
  const std::vector<Case> cases = {
      {"16-bit up through the wrap", [](int64_t s) { return RtExtendDifference16(s, 4); }, 65530,
       65540},
      {"16-bit down through the wrap", [](int64_t s) { return RtExtendDifference16(s, 65530); },
       65536 + 4, 65530},
      {"16-bit negative counts", [](int64_t s) { return RtExtendDifference16(s, 0xFFFF); }, 0, -1},
      {"top byte 0x00 -> 0xFF falls", [](int64_t s) { return RtExtendTopByte32(s, 0xFF000010); },
       0x20, 0x20 - 16777232},
      {"top byte 0x7F -> 0x80 no wrap", [](int64_t s) { return RtExtendTopByte32(s, 0x80000000u); },
       0x7F000000, 0x80000000},
      {"top byte 0xFF -> 0x00 rises", [](int64_t s) { return RtExtendTopByte32(s, 0x10); },
       0xFFFFFFF0, 0x100000010},
      {"high byte 0xFF -> 0x00 adds 245", [](int64_t s) { return RtExtendHighByte16(s, 0x0005); },
       0xFF10, 0xFF10 + 245},
      {"high byte 0x00 -> 0xFF", [](int64_t s) { return RtExtendHighByte16(s, 0xFF00); }, 0x0010,
       0xFF00 - 65536},
      {"32-bit difference across the sign",
       [](int64_t s) { return RtExtendDifference32(s, static_cast<int32_t>(0x80000010u)); },
       0x7FFFFFF0, int64_t{0x7FFFFFF0} + 32},
      {"sign 32", [](int64_t) { return RtSignExtend32(0xFFFFFFFEu); }, 0, -2},
      {"sign 24", [](int64_t) { return RtSignExtend24(0x00800000u); }, 0, -8388608},
      {"float 2.5 ties to even", [](int64_t) { return RtRoundFloatReading(2.5); }, 0, 2},
      {"float 3.5 ties to even", [](int64_t) { return RtRoundFloatReading(3.5); }, 0, 4},
      {"float NaN", [](int64_t) { return RtRoundFloatReading(std::nan("")); }, 0, 0},
      {"float beyond 32 bits saturates", [](int64_t) { return RtRoundFloatReading(1e12); }, 0,
       std::numeric_limits<int32_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.extend(c.saved), c.expected) << c.name;
}

TEST(AxisExtensionRules, ExtrapolationUsesTheLastRawReading) {
  RtAxisPosition position{};
  position.simulatedCount = 100;
  // The change since the last raw reading is 110 - 100 = 10; half of it is added to the reading,
  // giving 115. The raw 110 is saved rather than 115, so the next extrapolation starts from a real
  // reading.
  EXPECT_EQ(RtExtrapolateReading(position, 110, 0.5f), 115);
  EXPECT_EQ(position.simulatedCount, 110);
  EXPECT_EQ(RtExtrapolateReading(position, 110, 0.5f), 110);  // no change, nothing added
}

TEST(AxisExtensionRules, CountersWrapOnTheirImages) {
  AdapterBench bench;
  struct Case {
    uint16_t type;
    int64_t from, to, change;
  };
  // Changes are compared rather than absolute counts, because the first read of a new axis extends
  // from a saved count of 0. Under the 16-bit difference rule 65530 then becomes -6, and the
  // following raw 4 gives 4, still a change of 10.
  const Case cases[] = {
      {20, 65530, 65536 + 4, 10},
      {30, 4, -6, -10},
      {11, 0x20, 0xFF000010 - (int64_t{1} << 32), -16777232},
      {11, 0x7F000000, 0x80000000, 0x01000000},
      {0, 65530, 65540, 10},
      {40, 4, -6, -10},
  };
  for (const Case& c : cases) {
    AxisOnImage axis(bench, c.type);
    ASSERT_TRUE(axis.Bound()) << c.type;
    axis.SetDevice(c.from);
    const int64_t before = axis.Read();
    axis.SetDevice(c.to);
    EXPECT_EQ(axis.Read() - before, c.change) << "type " << c.type;
  }
  // This board's 32-bit register is taken as signed, so 0xFFFFFFFE reads as -2 without any saved
  // count being involved.
  AxisOnImage board(bench, 2, 3);
  board.SetDevice(static_cast<int32_t>(0xFFFFFFFEu));
  EXPECT_EQ(board.Read(), -2);
}

// ---- roles ----

TEST(AxisAdapterRoles, PresetThenReadReturnsTheCountBeforeIt) {
  AdapterBench bench;
  ASSERT_TRUE(bench.PortsClaimed());
  const struct {
    uint16_t type;
    int channel;
  } cases[] = {{0, 1},  {1, 1},  {1, 2},  {2, 1},  {2, 7},  {10, 3},   {11, 2},  {20, 1},
               {30, 4}, {50, 1}, {60, 2}, {61, 1}, {40, 2}, {1000, 1}, {1002, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " channel " << c.channel);
    AxisOnImage axis(bench, c.type, c.channel);
    ASSERT_TRUE(axis.Bound());
    axis.SetDevice(12345);
    axis.Read();
    // Differs from the device's 12345 on purpose: the read can return 777 only if the preset
    // changed the device or the adapter's stored reference.
    axis.Position().count = 777;
    axis.Preset();
    EXPECT_EQ(axis.Read(), 777);
    // Moves relative to the present position, since a preset may have loaded a new value into the
    // device. The result of 782 shows that counting continues from the preset count.
    axis.MoveDevice(5);
    EXPECT_EQ(axis.Read(), 782);
  }
}

TEST(AxisAdapterRoles, CounterChipsStartOncePerWindowAndAddress) {
  AdapterBench bench;
  // The whole command history is compared, so a second start caused by the channel 2 lookup would
  // leave eight bytes instead of four and fail.
  const std::vector<uint8_t> startUp = {0x20, 0x68, 0xB0, 0xC3};
  ASSERT_TRUE(bench.Lookup(1, 0, 0x10, 1).Found());
  ASSERT_TRUE(bench.Lookup(1, 0, 0x10, 2).Found());
  for (size_t chip = 0; chip < 2; ++chip) {
    auto& image = static_cast<sim::CounterChipImage&>(bench.Chips().Image(chip));
    EXPECT_EQ(image.Commands(), startUp) << "chip " << chip;
  }
  // Both channels share one window and address, so they take one list entry and the next one stays
  // empty.
  EXPECT_NE(bench.Core().counterBoards.entries[0].window, nullptr);
  EXPECT_EQ(bench.Core().counterBoards.entries[1].window, nullptr);
}

TEST(AxisAdapterRoles, RegisterBoardStartsOnce) {
  AdapterBench bench;
  uint8_t* window = bench.Registers().Window().Bytes();
  // Filling the window with a non-zero pattern proves that the zeros checked below were written by
  // the start-up and were not there from the beginning.
  std::memset(window, 0xAB, 64);
  ASSERT_TRUE(bench.Lookup(2, 0, 0, 1).Found());
  EXPECT_EQ(sim::Be32(window + 4), 0x0003FFC0u);
  for (uint32_t offset : {0u, 8u, 32u, 60u}) EXPECT_EQ(sim::Be32(window + offset), 0u) << offset;
  // Overwrites the start value with a marker value; a repeated start would put 0x0003FFC0 back.
  sim::SetBe32(window + 4, 0x11);
  ASSERT_TRUE(bench.Lookup(2, 0, 0, 2).Found());
  EXPECT_EQ(sim::Be32(window + 4), 0x11u);  // listed: not started again
}

TEST(AxisAdapterRoles, PortBoardRegistersOnceWithItsStartWords) {
  AdapterBench bench;
  ASSERT_TRUE(bench.PortsClaimed());
  const RtBoardCell cell = bench.Lookup(40, 0, 0, 1);
  ASSERT_TRUE(cell.Found());
  EXPECT_TRUE(cell.port);
  EXPECT_EQ(cell.address, kPortBase);
  // Covers nine 16-bit ports, from 0x40 to 0x50 inclusive.
  for (uint32_t port = 0x40; port <= 0x50; port += 2) {
    EXPECT_EQ(bench.PortBoard().Port16(port), 0x2000) << std::hex << port;
  }
  const RtPortRecord& record = *cell.portRecord;
  EXPECT_EQ(record.kind, kRtPortKindFirst);
  EXPECT_EQ(record.basePort, kPortBase);
  EXPECT_EQ(record.output66, 7);
  EXPECT_EQ(record.output6x[0], 0);
  EXPECT_EQ(record.output6x[1], 0);
  EXPECT_EQ(record.output6x[2], 0);
  EXPECT_EQ(record.output32, 0x700);
  // Counted after the first lookup, so any port write made by the lookup for another channel of
  // the same board shows up as a difference.
  const size_t writes = bench.PortBoard().Writes().size();
  EXPECT_EQ(bench.Lookup(40, 0, 0, 3).portRecord, cell.portRecord);
  EXPECT_EQ(bench.PortBoard().Writes().size(), writes);
  EXPECT_EQ(bench.Ports().count, 1);

  // The second port kind registers its board as kind 2 and touches no port.
  const uint64_t strayAccesses = wdm::UnclaimedPortAccesses();
  const RtBoardCell second = RtSecondPortLookup(bench.Core(), 0);
  ASSERT_TRUE(second.Found());
  EXPECT_EQ(second.address, kSecondPortBase);
  EXPECT_EQ(second.portRecord->kind, kRtPortKindSecond);
  EXPECT_EQ(second.portRecord->output66, 0);
  EXPECT_EQ(wdm::UnclaimedPortAccesses(), strayAccesses);
  EXPECT_EQ(bench.Ports().count, 2);
  // No record was stored for board 1, so there is nothing to register.
  EXPECT_FALSE(RtSecondPortLookup(bench.Core(), 1).Found());
}

// ---- probe ----

TEST(AxisAdapterProbe, FiredLatchGivesTheLatchedCountNotRenewedDisarms) {
  // Covers the probe handshake for both inputs: the request has to be renewed for each cycle,
  // otherwise the armed latch is dropped. A fired latch delivers the position at the moment of
  // firing, and then request and armed are both cleared.
  AdapterBench bench;
  const struct {
    uint16_t type;
    int channel;
  } cases[] = {{1, 1}, {10, 2}, {11, 1}, {20, 1}, {30, 1}, {60, 1}, {40, 1}};
  for (const auto& c : cases) {
    for (const bool firstInput : {true, false}) {
      SCOPED_TRACE(testing::Message() << "type " << c.type << " first input " << firstInput);
      AxisOnImage axis(bench, c.type, c.channel);
      ASSERT_TRUE(axis.Bound());
      RtAxis& a = axis.Axis();
      // With a scale other than 1, the latched position in user units, 1040 * 0.5 = 520, cannot be
      // confused with the latched count.
      a.scale = 0.5;
      axis.SetDevice(1000);
      axis.Read();
      // Not renewed: armed in one cycle, dropped in the next.
      if (firstInput) a.startFlags |= kRtStartProbeFirstInput;
      a.handshakeFlags |= kRtHandshakeProbeRequest;
      axis.Read();
      EXPECT_TRUE(a.handshakeFlags & kRtHandshakeProbeArmed);
      axis.Read();
      EXPECT_FALSE(a.handshakeFlags & (kRtHandshakeProbeArmed | kRtHandshakeProbeRequest));
      EXPECT_FALSE(a.latchFlags & kRtLatchProbeTaken);
      // Renewed and fired.
      a.handshakeFlags |= kRtHandshakeProbeRequest;
      axis.Read();
      ASSERT_TRUE(a.handshakeFlags & kRtHandshakeProbeArmed);
      axis.SetDevice(1040);
      // Brings the armed state and the position 1040 to the device before the latch fires; a type
      // 40 board would otherwise not yet have been told to arm.
      axis.Exchange();
      // The condition groups as (firstInput or type 10), so type 10 fires input 1 in both passes
      // while the other types fire input 2 in the second.
      const int input = firstInput || c.type == 10 ? 1 : 2;
      ASSERT_TRUE(axis.Image()->FireProbe(input));
      // Moves on after firing, so the live count 1100 and the latched 1040 must come from
      // different places.
      axis.SetDevice(1100);
      a.handshakeFlags |= kRtHandshakeProbeRequest;
      EXPECT_EQ(axis.Read(), 1100);
      EXPECT_TRUE(a.latchFlags & kRtLatchProbeTaken);
      EXPECT_EQ(axis.Position().latchedCount, 1040);
      EXPECT_FALSE(a.handshakeFlags & (kRtHandshakeProbeArmed | kRtHandshakeProbeRequest));
      // The user position is filled only when the first input was asked for, and that wish is used
      // up with the latch. In the other pass it keeps its initial 0.
      if (firstInput) {
        EXPECT_FLOAT_EQ(a.latchedUserPosition, 520.0f);
        EXPECT_FALSE(a.startFlags & kRtStartProbeFirstInput);
      } else {
        EXPECT_EQ(a.latchedUserPosition, 0.0f);
      }
    }
  }
}

TEST(AxisAdapterProbe, RegisterBoardIgnoresProbesButClearsTheRequest) {
  AdapterBench bench;
  AxisOnImage axis(bench, 2, 1);
  EXPECT_EQ(axis.Adapter().probeStep, nullptr);
  // With no probe step to consume it, the request would stay pending unless the read cleared it.
  axis.Axis().handshakeFlags |= kRtHandshakeProbeRequest;
  axis.Read();
  EXPECT_EQ(axis.Axis().handshakeFlags & (kRtHandshakeProbeRequest | kRtHandshakeProbeArmed), 0);
}

// ---- marker ----

TEST(AxisAdapterMarker, MarkBecomesZeroAndFinishesTheCapture) {
  AdapterBench bench;
  for (uint16_t type : {1, 2, 10, 11, 20, 30, 50, 61, 40}) {
    SCOPED_TRACE(testing::Message() << "type " << type);
    AxisOnImage axis(bench, type, 1);
    RtAxis& a = axis.Axis();
    // Asks for the extra result checked at the end, where kRtStartMarkAfterZero must be set along
    // with kRtStartMarkFound.
    a.startFlags |= kRtStartWantMarkAfterZero;
    axis.SetDevice(500);
    axis.Read();
    axis.Marker();  // arms
    // The comparison is exact within the mask: armed is set and the other masked bits, such as
    // seen or done, are not.
    EXPECT_EQ(a.handshakeFlags & 0x3C, kRtHandshakeMarkerArmed);
    axis.Read();
    EXPECT_FALSE(a.handshakeFlags & kRtHandshakeMarkerSeen);
    axis.SetDevice(600);
    // The mark must fire at 600 with the arming already delivered, so the exchange comes between
    // setting the position and firing.
    axis.Exchange();
    ASSERT_TRUE(axis.Image()->FireMark());
    axis.SetDevice(610);
    // Zeroing types load 0 at the mark: the device keeps counting from there.
    const bool zeroesInDevice = type == 1 || type == 2 || type == 10 || type == 11;
    // The preceding SetDevice(610) overwrote the zero that the mark loaded. Subtracting 600 gives
    // 10, where such a device would really stand. Other types keep 610 in the device and subtract
    // the latched 600 in the adapter, so both kinds read 10.
    if (zeroesInDevice) axis.SetDevice(axis.Image()->Position() - 600);
    EXPECT_EQ(axis.Read(), 10);
    EXPECT_TRUE(a.handshakeFlags & kRtHandshakeMarkerSeen);
    EXPECT_TRUE(a.handshakeFlags & kRtHandshakeMarkerDone);
    EXPECT_TRUE(a.startFlags & kRtStartMarkFound);
    EXPECT_TRUE(a.startFlags & kRtStartMarkAfterZero);
    axis.MoveDevice(5);
    EXPECT_EQ(axis.Read(), 15);
  }
}

TEST(AxisAdapterMarker, AbandonedCaptureFinishesWithoutTheMark) {
  AdapterBench bench;
  for (uint16_t type : {1, 10, 11, 20, 30, 40}) {
    SCOPED_TRACE(testing::Message() << "type " << type);
    AxisOnImage axis(bench, type, 1);
    RtAxis& a = axis.Axis();
    axis.Marker();
    // The first Marker call has started the capture; the abandon flag makes the next call end it
    // as done, but without seen or mark found, so a caller must check more than done.
    a.handshakeFlags |= kRtHandshakeMarkerAbandon;
    axis.Marker();
    EXPECT_TRUE(a.handshakeFlags & kRtHandshakeMarkerDone);
    EXPECT_FALSE(a.handshakeFlags & kRtHandshakeMarkerSeen);
    EXPECT_FALSE(a.startFlags & kRtStartMarkFound);
  }
}

TEST(AxisAdapterMarker, NoHardwareMarksInOneCall) {
  AdapterBench bench;
  AxisOnImage axis(bench, 0);
  axis.SetDevice(300);
  axis.Read();
  axis.Marker();
  RtAxis& a = axis.Axis();
  EXPECT_EQ(a.handshakeFlags & (kRtHandshakeMarkerSeen | kRtHandshakeMarkerDone),
            kRtHandshakeMarkerSeen | kRtHandshakeMarkerDone);
  EXPECT_TRUE(a.startFlags & kRtStartMarkFound);
  // Only the count is zeroed; the device word still stands at 300. That is why moving it to 310
  // reads as 10 below.
  EXPECT_EQ(axis.Position().count, 0);
  axis.SetDevice(310);
  EXPECT_EQ(axis.Read(), 10);
}

TEST(AxisAdapterMarker, StaleMarkStatusIsClearedBeforeArmingExceptOnType20) {
  AdapterBench bench;
  for (uint16_t type : {20, 30, 50, 60, 61}) {
    AxisOnImage axis(bench, type, 1);
    axis.Image()->SetStatusBits(1, true);  // a mark from before the capture
    axis.Marker();
    // Type 20 leaves the old status bit standing, yet its control bit is set like the others', so
    // arming must not be judged by the status bit alone.
    EXPECT_EQ(axis.Image()->Status() & 1, type == 20 ? 1u : 0u) << type;
    EXPECT_TRUE(axis.Image()->Control() & 1) << type;
  }
}

TEST(AxisAdapterMarker, SwitchTypesWithAnUnboundSwitchMarkAtTheFirstPoll) {
  AdapterBench bench;
  for (uint16_t type : {1000, 1002}) {
    // The constructor marks the switch as unused, which is the unbound case tested here. Arming
    // and marking still take two separate calls, unlike type 0, which does both in one.
    AxisOnImage axis(bench, type, 2);
    axis.SetDevice(400);
    axis.Read();
    axis.Marker();  // arms
    EXPECT_FALSE(axis.Axis().handshakeFlags & kRtHandshakeMarkerSeen) << type;
    axis.Marker();  // first poll: RtTestBit answers -1 for the unbound switch
    EXPECT_TRUE(axis.Axis().handshakeFlags & kRtHandshakeMarkerSeen) << type;
    EXPECT_TRUE(axis.Axis().handshakeFlags & kRtHandshakeMarkerDone) << type;
    EXPECT_EQ(axis.Position().count, 0) << type;
    EXPECT_EQ(axis.Read(), 0) << type;  // the device word was cleared with the count
  }
}

TEST(AxisAdapterMarker, CounterChannelRepeatsArmingWhileAnOldMarkIsReported) {
  AdapterBench bench;
  AxisOnImage axis(bench, 11, 1);
  axis.Image()->SetStatusBits(1, true);
  // The call leaves the axis unarmed as long as the old mark is reported, so the caller has to
  // keep calling. Arming at once would let the old mark pass for a new one.
  axis.Marker();
  EXPECT_FALSE(axis.Axis().handshakeFlags & kRtHandshakeMarkerArmed);
  axis.Image()->SetStatusBits(1, false);
  axis.Marker();
  EXPECT_TRUE(axis.Axis().handshakeFlags & kRtHandshakeMarkerArmed);
  EXPECT_TRUE(axis.Image()->Control() & 0x10);  // load at the mark
}

// ---- reference marks ----

class ReferenceMarks : public testing::Test {
 protected:
  // Sets up a reference at 0 with marks expected every 1000 steps and up to 50 steps of error
  // accepted. lastStep is set before the mark is recorded, because the record also keeps the
  // crossing direction.
  ReferenceMarks() {
    axis.position = &position;
    axis.encoderSteps = 1000;
    axis.maxStepsLost = 50;
    axis.markerFlags = kRtMarkerCheckEnabled;
    axis.stateFlags = kRtStateReferenced;
    axis.startFlags = kRtStartMarkFound;
    axis.lastStep = 1;
    RtRecordReferenceMark(axis, 0);
  }
  RtAxis axis{};
  RtAxisPosition position{};
};

TEST_F(ReferenceMarks, MarkWithinToleranceCorrectsTheOffset) {
  // 2030 lies 30 beyond the second multiple of 1000, which is within 50. The error goes into the
  // device offset, and the reference moves from 0 to 30 so later spacings are measured from the
  // corrected place.
  EXPECT_EQ(RtCheckReferenceMark(axis, 2030), 30);
  EXPECT_EQ(position.deviceOffset, 30);
  EXPECT_EQ(position.referenceMark, 30);
  EXPECT_EQ(position.markError, 30);
  EXPECT_EQ(position.markCount, 1u);
  EXPECT_FALSE(axis.markerFlags & kRtMarkerSpacingError);
}

TEST_F(ReferenceMarks, SpacingErrorStopsTheCheckUntilReferencedAgain) {
  // 60 steps off exceeds the limit of 50, so nothing is corrected. The axis loses both its
  // referenced state and its found mark, which forces a new reference.
  EXPECT_EQ(RtCheckReferenceMark(axis, 2060), 0);
  EXPECT_TRUE(axis.markerFlags & kRtMarkerSpacingError);
  EXPECT_FALSE(axis.startFlags & kRtStartMarkFound);
  EXPECT_FALSE(axis.stateFlags & kRtStateReferenced);
  EXPECT_EQ(position.deviceOffset, 0);
  EXPECT_EQ(RtCheckReferenceMark(axis, 3030), 0);  // no check while unreferenced
  EXPECT_EQ(position.deviceOffset, 0);
  axis.stateFlags |= kRtStateReferenced;
  // Measured from the old reference at 0 this mark would give an error of 30; the 0 returned shows
  // it replaced the reference instead. The next mark is 1010 further on, hence an error of 10.
  EXPECT_EQ(RtCheckReferenceMark(axis, 3030), 0);  // taken as the new reference
  EXPECT_EQ(position.referenceMark, 3030);
  EXPECT_EQ(RtCheckReferenceMark(axis, 4040), 10);
  EXPECT_FALSE(axis.markerFlags & kRtMarkerSpacingError);
}

TEST_F(ReferenceMarks, DirectionModeCountsOnlyMarksWithTheWidthSign) {
  axis.modeB |= kRtModeBMarkDirection;
  axis.markerSteps = 5;
  axis.lastStep = -3;  // moving negative, against the correction's sign
  // The same mark that gives 30 in the other direction is ignored here, because the sign of
  // lastStep differs from that of markerSteps.
  EXPECT_EQ(RtCheckReferenceMark(axis, 2030), 0);
  EXPECT_EQ(position.deviceOffset, 0);
  axis.lastStep = 3;
  EXPECT_EQ(RtCheckReferenceMark(axis, 2030), 30);
}

TEST_F(ReferenceMarks, WidthCorrectionAppliesAgainstTheReferenceDirection) {
  axis.markerSteps = 20;
  axis.lastStep = -1;  // reference crossed positive (bit 6 clear), now moving negative
  // The raw error is 30. Crossing the mark against the reference direction meets its other edge,
  // so the width of 20 is taken off and 10 remains.
  EXPECT_EQ(RtCheckReferenceMark(axis, 2030), 10);
}

TEST_F(ReferenceMarks, ZeroSpacingCorrectsNothing) {
  // A distance cannot be divided into spacings of zero, so the check must give up before dividing.
  axis.encoderSteps = 0;
  EXPECT_EQ(RtCheckReferenceMark(axis, 2030), 0);
  EXPECT_EQ(position.deviceOffset, 0);
}

TEST(AxisReferenceCheck, LatchTypesCorrectTheCountAtEachMark) {
  AdapterBench bench;
  for (uint16_t type : {30, 40, 60}) {
    SCOPED_TRACE(testing::Message() << "type " << type);
    AxisOnImage axis(bench, type, 1);
    RtAxis& a = axis.Axis();
    a.encoderSteps = 1000;
    a.maxStepsLost = 50;
    a.lastStep = 1;
    axis.SetDevice(0);
    axis.Read();
    axis.Marker();
    axis.Exchange();
    ASSERT_TRUE(axis.Image()->FireMark());  // the reference at device 0
    axis.Read();
    ASSERT_TRUE(a.handshakeFlags & kRtHandshakeMarkerDone);
    // Ends the reference capture before the periodic check is enabled, so the reads that follow
    // arm the latch for the check and not for the old capture.
    a.handshakeFlags = 0;
    a.markerFlags |= kRtMarkerCheckEnabled;
    a.stateFlags |= kRtStateReferenced;
    axis.SetDevice(2030);
    EXPECT_EQ(axis.Read(), 2030);  // arms the check's latch
    axis.Exchange();
    ASSERT_TRUE(axis.Image()->FireMark());
    axis.SetDevice(2040);
    // The mark was latched at 2030, 30 steps past the expected 2000. That error is taken off the
    // live position: 2040 - 30 = 2010.
    EXPECT_EQ(axis.Read(), 2010);
    EXPECT_EQ(axis.Position().deviceOffset, 30);
    a.stateFlags |= kRtStateHoming;  // no check while homing
    axis.Read();
    axis.Exchange();
    // FireMark answers false when nothing is armed, which proves that the read during homing did
    // not arm the check.
    EXPECT_FALSE(axis.Image()->FireMark());
  }
}

// ---- board lists and missing hardware ----

TEST(AxisBoardLists, FullListsRefuseFurtherBoards) {
  AdapterBench bench;
  // The windows serve only as distinct addresses here, so one byte each is enough. One more than
  // the list holds is needed for the refusal.
  std::vector<uint8_t> windows(kRtCounterBoardSlots + 1);
  for (int n = 0; n < kRtCounterBoardSlots; ++n) {
    ASSERT_EQ(RtListCounterBoard(bench.Core(), &windows[n]), RtBoardListing::kNew);
  }
  // A board already in the list is still recognised when the list is full; only new ones are
  // refused.
  EXPECT_EQ(RtListCounterBoard(bench.Core(), &windows[0]), RtBoardListing::kListed);
  EXPECT_EQ(RtListCounterBoard(bench.Core(), &windows[kRtCounterBoardSlots]),
            RtBoardListing::kFull);
  // The entry after the last usable slot must stay null, since it marks the end of the list.
  EXPECT_EQ(bench.Core().counterBoards.entries[kRtCounterBoardSlots].window, nullptr);
  EXPECT_FALSE(bench.Lookup(2, 0, 0, 1).Found());

  for (uint32_t n = 0; n < 16; ++n) {
    bool isNew = false;
    // The bases run from 0x1000 to 0x1F00 and so avoid the bench's 0x6200; the lookup below would
    // otherwise find its board already listed.
    ASSERT_NE(RtListPortBoard(bench.Core(), 0x1000 + 0x100 * n, kRtPortKindFirst, &isNew), nullptr);
  }
  EXPECT_FALSE(bench.Lookup(40, 0, 0, 1).Found());  // the 17th port board
  EXPECT_EQ(bench.Ports().count, 16);
}

TEST(AxisMissingHardware, LookupsOutsideTheirTypeFindNothing) {
  AdapterBench bench;
  // Each row is meant to fail for one reason: a channel of 0 or beyond the type's range, a board
  // or address number too large, a board that the bench does not provide, or a type with no board
  // lookup at all.
  const struct {
    uint16_t type;
    int board, address, channel;
  } cases[] = {{11, 0, 0, 5}, {11, 16, 0, 1}, {11, 0, 16, 1}, {20, 0, 0, 0},  {30, 0, 0, 7},
               {11, 1, 0, 1}, {1, 8, 0, 1},   {1, 2, 0, 1},   {1, 0, 256, 1}, {2, 1, 0, 1},
               {10, 2, 0, 1}, {10, 0, 0, 16}, {40, 1, 0, 1},  {0, 0, 0, 1},   {202, 0, 0, 1}};
  for (const auto& c : cases) {
    EXPECT_FALSE(bench.Lookup(c.type, c.board, c.address, c.channel).Found())
        << c.type << " " << c.board << " " << c.address << " " << c.channel;
  }
}

TEST(AxisMissingHardware, UnboundInterfacesReadZeroAndWriteNothing) {
  driver_testing::KernelScope kernel;  // no driver state, no windows
  // Zeroed first so the final loop can detect any write an adapter makes to the dummy cell in
  // place of absent hardware.
  std::memset(DummyCell, 0, kDummyCellBytes);
  for (uint16_t type : {1, 2, 10, 11, 20, 30, 40, 50, 60, 61, 1000, 1002}) {
    RtAxis axis{};
    RtAxisPosition position{};
    axis.position = &position;
    axis.feedback.type = type;
    axis.feedback.channel = 1;
    axis.markerSwitch.logic = kRtSwitchUnused;
    // A non-zero start means the zero checked below must come from the adapter.
    position.count = 55;
    const RtAxisAdapter* adapter = RtFindAxisAdapter(type);
    ASSERT_NE(adapter, nullptr) << type;
    adapter->preset(axis);
    // Several cycles are needed to get past arming into the polling steps, and the probe request
    // is renewed each time so the probe path runs as well.
    for (int cycle = 0; cycle < 3; ++cycle) {
      axis.handshakeFlags |= kRtHandshakeProbeRequest;
      adapter->read(axis);
      adapter->markerStep(axis);
      if (adapter->probeStep != nullptr) adapter->probeStep(axis);
      EXPECT_EQ(position.count, 0) << type;
    }
  }
  for (size_t n = 0; n < kDummyCellBytes; ++n) ASSERT_EQ(DummyCell[n], 0) << n;
}

TEST(AxisMissingHardware, OutOfRangeChannelsOnBoundBlocksReadNothing) {
  AdapterBench bench;
  AxisOnImage board(bench, 2, 1);
  board.SetDevice(99);
  // The channel changes after binding, so the block itself remains valid and the result depends on
  // the read checking the channel. A reading of 99 would mean it had used the bound register.
  board.Axis().feedback.channel = 8;  // beyond the 7 registers
  EXPECT_EQ(board.Read(), 0);
  AxisOnImage port(bench, 40, 1);
  // Channel 7 would start at 8 * (7 - 1) = 0x30, outside the six channels' counters.
  port.Axis().feedback.channel = 7;  // would reach the latch port at + 0x30
  port.SetDevice(99);
  EXPECT_EQ(port.Read(), 0);
}

TEST(AxisAdapterDispatch, BoardTypesHaveTheirRoles) {
  // probeStep is left out of these checks because it may be null, as it is for type 2; callers
  // have to test it before use.
  for (uint16_t type : {0, 1, 2, 10, 11, 20, 30, 40, 50, 60, 61, 1000, 1002}) {
    const RtAxisAdapter* adapter = RtFindAxisAdapter(type);
    ASSERT_NE(adapter, nullptr) << type;
    EXPECT_EQ(adapter->type, type);
    EXPECT_NE(adapter->read, nullptr);
    EXPECT_NE(adapter->preset, nullptr);
    EXPECT_NE(adapter->markerStep, nullptr);
  }
  EXPECT_EQ(RtFindAxisAdapter(202), nullptr);
  EXPECT_EQ(RtFindAxisAdapter(7), nullptr);
}

// ---- PLC images on the adapters' lookups ----

TEST(AxisAdapterImages, AnalogKindsFindTheirChannelBlocks) {
  AdapterBench bench;
  const struct {
    int kind;
    uint16_t type;
  } cases[] = {{7, 11}, {15, 20}, {17, 30}, {28, 60}, {30, 61}};
  for (const auto& c : cases) {
    const RtAdapterImage image = RtFindAdapterImage(c.kind, 0, 0, 2);
    ASSERT_NE(image.data, nullptr) << c.kind;
    // Equal pointers show that the PLC image and the axis adapter reach the same channel block, so
    // a mismatch in this kind-to-type table would make them use different memory.
    EXPECT_EQ(image.data, bench.Lookup(c.type, 0, 0, 2).Bytes()) << c.kind;
    EXPECT_GE(image.bytes, 20u) << c.kind;
    EXPECT_EQ(RtFindAdapterImage(c.kind, 3, 0, 2).data, nullptr) << c.kind;  // absent board
  }
  // A kind with no adapter image gives null data even for a board that exists for other kinds.
  EXPECT_EQ(RtFindAdapterImage(22, 0, 0, 2).data, nullptr);
}

}  // namespace
