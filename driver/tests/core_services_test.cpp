/*
 * Checks the services the driver offers the core: window accessors, memory requests, the busy flag
 * and, above all, the resolvers that turn a packed 32-bit address into the address of a board's
 * cell. Tests of the resolvers hang hand-made board cells in the DriverState that DriverStateCell
 * points to, resolve an address, then read the marks left in the cells. Resolving is therefore not
 * a pure lookup: it can clear a record, set a flag and raise a count. An address that cannot be
 * served gives DummyCell, or kAbsentPortBase for the kinds that answer with a port number.
 */
#include "driver/core_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "driver/driver_state.h"
#include "driver/driver_utilities.h"
#include "driver/io_resolvers.h"
#include "driver/tests/fakes/kernel_scope.h"
#include "platform/wdm/locks.h"
#include "platform/wdm/pool.h"

namespace {

using driver_testing::KernelScope;

// Resolvers return integers, since some kinds answer with a port base instead of a pointer; the
// fallback is compared in the same form.
const uintptr_t kDummy = reinterpret_cast<uintptr_t>(DummyCell);

// Packs one byte per field, with the kind on top: Io(11, 1, 0, 5) is 0x0B010005. Nothing is
// masked, so a value above 255 would spill into the field above it.
uint32_t Io(int kind, int unit, int sub, int index) {
  return static_cast<uint32_t>(kind) << 24 | static_cast<uint32_t>(unit) << 16 |
         static_cast<uint32_t>(sub) << 8 | static_cast<uint32_t>(index);
}

// Same layout as Io, with bit 31 marking an output: Plc(7, true, 0, 2, 0) is 0x87000200. The kind
// must stay below 128 to leave that bit free.
uint32_t Plc(int kind, bool output, int unit, int sub, int index) {
  return (output ? 0x80000000u : 0u) | Io(kind, unit, sub, index);
}

uintptr_t At(const void* p) { return reinterpret_cast<uintptr_t>(p); }

class CoreServices : public ::testing::Test {
 protected:
  void SetUp() override { DriverStateCell = state.get(); }
  // TearDown runs before the fixture's members are destroyed, so the global pointer is cleared
  // while the state still exists.
  void TearDown() override { DriverStateCell = nullptr; }

  // The fixture keeps ownership. Records are held by pointer, so a growing vector does not move
  // them and earlier results stay valid for the whole test.
  BoardRecord* Board() {
    records.push_back(std::make_unique<BoardRecord>());
    return records.back().get();
  }

  KernelScope kernel;
  std::unique_ptr<DriverState> state = std::make_unique<DriverState>();
  std::vector<std::unique_ptr<BoardRecord>> records;
};

TEST_F(CoreServices, WindowAccessorsGiveDummyCellOutsideTheirTables) {
  // Left uninitialised because only its address is compared.
  uint8_t window[16];
  BaseBoardWindows[2] = window;
  EXPECT_EQ(GetBaseBoardWindow(2), window);
  EXPECT_EQ(GetBaseBoardWindow(3), DummyCell);  // empty entry
  EXPECT_EQ(GetBaseBoardWindow(8), DummyCell);
  EXPECT_EQ(GetBaseBoardWindow(-1), DummyCell);
  EXPECT_EQ(GetAuxBoardWindow(0), DummyCell);
  EXPECT_EQ(GetCavrelFeedbackImage(), DummyCell);  // no unit started
  EXPECT_EQ(GetCavrelCommandImage(9), DummyCell);
  EXPECT_EQ(GetFieldUnitWindowA(), FieldUnitFallback);
  // Large enough for both offsets: 0xD840 + 0x1000 is 0xE840. Window B begins 0x40 bytes before
  // window A.
  std::vector<uint8_t> unitWindow(0xE840);
  VisaCavrelWindow = unitWindow.data();
  EXPECT_EQ(GetFieldUnitWindowA(), unitWindow.data() + 0xD840);
  EXPECT_EQ(GetFieldUnitWindowB(), unitWindow.data() + 0xD800);
  // The window pointers are globals that outlive the test, so they are cleared before the local
  // buffers they point to are gone.
  VisaCavrelWindow = nullptr;
  BaseBoardWindows[2] = nullptr;
  EXPECT_EQ(GetMotionSignalFlag(), &MotionSignalFlag);
  EXPECT_EQ(GetTickSourceFlags(), TickSourceFlags);
  EXPECT_EQ(GetFieldBusInputImage(), FieldBusInputImage);
}

// The core and the driver talk through shared cells: state 1 asks, state 2 says answered. The
// allocation cell carries the size on the way in and the block's address on the way out, so a size
// of 0 comes back as address 0, yet still as answered.
TEST_F(CoreServices, MemoryRequestsAreServedAfterTheTick) {
  CoreMemoryRequest.allocation.store(0);
  CoreMemoryRequest.allocationState.store(1);
  ServiceCoreMemoryRequest();
  EXPECT_EQ(CoreMemoryRequest.allocation.load(), 0u);  // size 0: no block
  EXPECT_EQ(CoreMemoryRequest.allocationState.load(), 2u);

  const size_t before = wdm::PoolUsageOfTag(kDriverPoolTag).blocks;
  CoreMemoryRequest.allocation.store(64);
  CoreMemoryRequest.allocationState.store(1);
  ServiceCoreMemoryRequest();
  const uintptr_t block = CoreMemoryRequest.allocation.load();
  EXPECT_NE(block, 0u);
  EXPECT_EQ(wdm::PoolUsageOfTag(kDriverPoolTag).blocks, before + 1);
  // Serving again in state 2 must do nothing; the cell now holds an address, which would otherwise
  // be read as a size.
  ServiceCoreMemoryRequest();  // state 2: nothing more
  EXPECT_EQ(wdm::PoolUsageOfTag(kDriverPoolTag).blocks, before + 1);

  // The release goes the same way with its own pair of cells: the pointer comes back as 0, the
  // state as 2, and the pool's block count returns to where it began.
  CoreMemoryRequest.releasePointer.store(block);
  CoreMemoryRequest.releaseState.store(1);
  ServiceCoreMemoryRequest();
  EXPECT_EQ(CoreMemoryRequest.releasePointer.load(), 0u);
  EXPECT_EQ(CoreMemoryRequest.releaseState.load(), 2u);
  EXPECT_EQ(wdm::PoolUsageOfTag(kDriverPoolTag).blocks, before);
}

// Both pool calls return with interrupts disabled and the core mutex held by this thread, which is
// why each one here is followed, sooner or later, by EnableInterrupts. That call also gives up the
// mutex.
TEST_F(CoreServices, CorePoolCallsLeaveInterruptsDisabledAndMarkTheCallOut) {
  void* block = AllocateForCore(32);
  EXPECT_NE(block, nullptr);
  EXPECT_FALSE(IsCoreCallingOut());
  EXPECT_TRUE(wdm::ProcessorInterruptsDisabled());
  EXPECT_TRUE(wdm::CoreMutexHeldByCurrentThread());
  FreeForCore(block);
  EXPECT_TRUE(wdm::ProcessorInterruptsDisabled());
  EnableInterrupts();
  EXPECT_FALSE(wdm::CoreMutexHeldByCurrentThread());
  // Zero bytes gives no block, and a null free is accepted; interrupts are enabled again after
  // both.
  EXPECT_EQ(AllocateForCore(0), nullptr);
  EnableInterrupts();
  FreeForCore(nullptr);
  EnableInterrupts();
}

TEST_F(CoreServices, CoreFlagIsTakenAndGivenBack) {
  AcquireCoreFlag();
  EXPECT_EQ(CoreBusyCounter.load(), 1);
  ReleaseCoreFlag();
  EXPECT_EQ(CoreBusyCounter.load(), 0);
  // Sets the depth by hand to stand for a core that is in the middle of a call-out. It is a
  // global, so it goes back to 0 at the end.
  CoreCallOutDepth.store(1);
  EXPECT_TRUE(IsCoreCallingOut());
  RunCoreTick();  // inside a call-out: the flag is not touched
  EXPECT_EQ(CoreBusyCounter.load(), 0);
  CoreCallOutDepth.store(0);
}

TEST_F(CoreServices, MechatrolinkAxesBindTheirBoardsRecords) {
  auto mlink = std::make_unique<MlinkBoardCells>();
  state->MLinkBoards[1] = mlink.get();
  // Axis n is record n - 1; the count is raised, never lowered.
  EXPECT_EQ(ResolveIoPoint(Io(11, 1, 0, 5)), At(&mlink->records[4]));
  EXPECT_EQ(ResolveIoPoint(Io(11, 1, 0, 32)), At(&mlink->records[31]));
  EXPECT_EQ(ResolveIoPoint(Io(11, 1, 0, 3)), At(&mlink->records[2]));
  EXPECT_EQ(mlink->axisCount, 32u);
  // The flags are indexed like the records, by axis number less one: axes 3, 5 and 32 set entries
  // 2, 4 and 31. The sum of 3 checks all of them at once.
  EXPECT_EQ(mlink->active[2] + mlink->active[4] + mlink->active[31], 3);
  // Axis 4 lies below the count of 32 but was not asked for, so raising the count must not
  // activate the axes in between.
  EXPECT_EQ(mlink->active[3], 0);
  // Refused here are axis 0, axis 33, two units with no board, and a kind that is not resolved.
  for (uint32_t refused :
       {Io(11, 1, 0, 0), Io(11, 1, 0, 33), Io(11, 2, 0, 1), Io(11, 9, 0, 1), Io(99, 0, 0, 0)}) {
    EXPECT_EQ(ResolveIoPoint(refused), kDummy) << std::hex << refused;
  }

  // MECHATROLINK-II: the link has 8 stations, so axes above 8 have nothing to move them.
  auto yaskawa = std::make_unique<Mlink2BoardCells>();
  state->YaskawaBoards[3] = yaskawa.get();
  // Filled with a non-zero pattern so that the clearing done by the resolver can be seen.
  std::memset(&yaskawa->axes[7], 0xEE, sizeof yaskawa->axes[7]);
  EXPECT_EQ(ResolveIoPoint(Io(19, 3, 0, 8)), At(&yaskawa->axes[7]));
  EXPECT_EQ(yaskawa->axes[7].control, 0u);  // cleared
  EXPECT_EQ(yaskawa->axisTags[7][0], 0x40);
  EXPECT_EQ(yaskawa->axisTags[7][1], 8);
  EXPECT_EQ(yaskawa->active[7], 1);
  EXPECT_EQ(yaskawa->axisCount, 8u);
  for (uint32_t refused : {Io(19, 3, 0, 0), Io(19, 3, 0, 9), Io(19, 3, 0, 15), Io(19, 4, 0, 1)}) {
    EXPECT_EQ(ResolveIoPoint(refused), kDummy) << std::hex << refused;
  }
  // The refused axes 9 and 15 must not have raised the count, so the check is made after the loop.
  EXPECT_EQ(yaskawa->axisCount, 8u);
}

// Each served point also sets a flag in the board's cells, so the test looks at both the address
// returned and the flags left behind.
TEST_F(CoreServices, MechatrolinkPointsSetTheirEnableFlags) {
  auto mlink = std::make_unique<MlinkBoardCells>();
  auto yaskawa = std::make_unique<Mlink2BoardCells>();
  state->MLinkBoards[0] = mlink.get();
  state->YaskawaBoards[0] = yaskawa.get();
  // Numbering differs by kind. Kind 7 takes the sub field as a zero-based index, so 2 is refused.
  // Kind 10 counts from 1: 32 gives inputWords[31] and output 2 gives records[1]. Kind 23 uses the
  // number as the index itself but refuses 0 and 16.
  struct Case {
    uint32_t address;
    uintptr_t expected;
  } cases[] = {
      {Plc(7, false, 0, 1, 0), At(&mlink->ioInputs[1])},
      {Plc(7, true, 0, 0, 0), At(&mlink->ioOutputs[0])},
      {Plc(7, true, 0, 2, 0), kDummy},
      {Plc(10, false, 0, 32, 0), At(&mlink->inputWords[31])},
      {Plc(10, true, 0, 2, 0), At(&mlink->records[1].output)},
      {Plc(10, false, 0, 0, 0), kDummy},
      {Plc(10, true, 0, 33, 0), kDummy},
      {Plc(23, false, 0, 15, 0), At(&yaskawa->inputPoints[15])},
      {Plc(23, true, 0, 1, 0), At(&yaskawa->outputPoints[1])},
      {Plc(23, true, 0, 16, 0), kDummy},
      {Plc(23, false, 0, 0, 0), kDummy},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolvePlcPoint(c.address), c.expected) << std::hex << c.address;
  }
  EXPECT_EQ(mlink->ioInputEnabled, 1);
  EXPECT_EQ(mlink->ioOutputEnabled, 1);
  EXPECT_EQ(mlink->inputBound[31], 1);
  EXPECT_EQ(mlink->outputBound[1], 1);
  // The requests for number 0 were refused and number 1 was not asked for, so entry 0 of both
  // arrays stays clear.
  EXPECT_EQ(mlink->outputBound[0] + mlink->inputBound[0], 0);
  EXPECT_EQ(yaskawa->inputEnabled[15] + yaskawa->outputEnabled[1], 2);
  EXPECT_EQ(yaskawa->anyInputEnabled + yaskawa->anyOutputEnabled, 2);
  // Point 15 was bound as an input only, and output 16 was refused; neither may mark output 15.
  EXPECT_EQ(yaskawa->outputEnabled[15], 0);
}

TEST_F(CoreServices, SercosChannelsFollowTheClassAddedLast) {
  auto sercos = std::make_unique<SercosBoardCells>();
  auto third = std::make_unique<SercosBoardCells>();
  state->SercosBoards[0] = sercos.get();
  state->SercosIIIBoards[0] = third.get();
  // With boards of both classes at unit 0, this value alone decides which one kind 17 and kind 22
  // reach: 1 picks SercosIIIBoards, 0 picks SercosBoards.
  state->SercosKind = 1;
  // A leftover command, so that the clearing shows.
  third->exchange[19].command = 7;
  EXPECT_EQ(ResolveIoPoint(Io(17, 0, 0, 20)), At(&third->exchange[19]));
  EXPECT_EQ(third->exchange[19].command, 0);  // handed over cleared
  EXPECT_EQ(third->driveCount, 20);
  EXPECT_EQ(ResolveIoPoint(Io(17, 0, 0, 3)), At(&third->exchange[2]));
  EXPECT_EQ(third->driveCount, 20);  // raised, never lowered
  EXPECT_EQ(ResolveIoPoint(Io(17, 0, 0, 33)), kDummy);
  EXPECT_EQ(ResolvePlcPoint(Plc(22, true, 0, 5, 0)), At(&third->outputValues[4]));
  EXPECT_EQ(third->writeValuesEnabled, 1);
  // Inputs are indexed by the number itself, outputs by the number less one: 5 gives inputWords[5]
  // but outputValues[4].
  EXPECT_EQ(ResolvePlcPoint(Plc(22, false, 0, 5, 0)), At(&third->inputWords[5]));
  EXPECT_EQ(third->anyInputBound, 1);
  // The same unit number now reaches the other board, with its smaller range: drive 9 is refused
  // here, though drive 20 was served above.
  state->SercosKind = 0;
  EXPECT_EQ(ResolveIoPoint(Io(17, 0, 0, 2)), At(&sercos->exchange[1]));
  EXPECT_EQ(sercos->driveCount, 2);
  EXPECT_EQ(ResolveIoPoint(Io(17, 0, 0, 9)), kDummy);  // Sercos: 1-8 only
  EXPECT_EQ(ResolvePlcPoint(Plc(22, true, 0, 8, 0)), At(&sercos->outputValues[7]));
  EXPECT_EQ(sercos->writeValuesEnabled, 1);
  EXPECT_EQ(ResolvePlcPoint(Plc(22, true, 0, 9, 0)), kDummy);
}

// Unlike the Mechatrolink axes, a channel number is used directly as the index, so channel 2 is
// channels[2]. The count holds the highest number resolved so far.
TEST_F(CoreServices, TarvikChannelsGoByNumberAndRaiseTheChannelsInUse) {
  auto tarvik = std::make_unique<TarvikBoardCells>();
  state->TarvikBoards[3] = tarvik.get();
  EXPECT_EQ(ResolveIoPoint(Io(12, 3, 0, 2)), At(&tarvik->channels[2]));
  EXPECT_EQ(tarvik->channelsInUse, 2);
  EXPECT_EQ(ResolveIoPoint(Io(12, 3, 0, 1)), At(&tarvik->channels[1]));
  EXPECT_EQ(tarvik->channelsInUse, 2);  // raised, never lowered
  // Channel 0 is valid here, unlike number 0 on most of the other kinds tested, and leaves the
  // count alone.
  EXPECT_EQ(ResolveIoPoint(Io(12, 3, 0, 0)), At(&tarvik->channels[0]));
  EXPECT_EQ(ResolveIoPoint(Io(12, 3, 0, 5)), kDummy);
  EXPECT_EQ(ResolveIoPoint(Io(12, 4, 0, 1)), kDummy);
  EXPECT_EQ(tarvik->channelsInUse, 2);
  EXPECT_EQ(tarvik->channelUsed[1], 1);
}

TEST_F(CoreServices, DXTebOrBroddaOrNothing) {
  EXPECT_EQ(ResolveIoPoint(Io(18, 0, 0, 1)), kDummy);
  auto brodda = std::make_unique<BroddaBoardCells>();
  state->BroddaBoards[0] = brodda.get();
  state->BroddaUnits = 1;
  brodda->records[32].status = 0xFF;
  EXPECT_EQ(ResolveIoPoint(Io(18, 0, 0, 32)), At(&brodda->records[32]));
  // Pins the record spacing at 42 bytes, counted from the channel number itself: channel 3 starts
  // at byte 126. A change in the record's size would fail here.
  EXPECT_EQ(ResolveIoPoint(Io(18, 0, 0, 3)),
            At(reinterpret_cast<uint8_t*>(brodda->records) + 3 * 42));
  EXPECT_EQ(brodda->records[32].status, 0);  // cleared
  EXPECT_EQ(brodda->channelCount, 32u);
  EXPECT_EQ(brodda->channelUsed[3], 1);
  EXPECT_EQ(brodda->channelUsed[4], 0);
  EXPECT_EQ(ResolveIoPoint(Io(18, 0, 0, 33)), kDummy);  // Brodda: 1-32
  // A TEB unit counts once its start published its cells.
  state->DXTebUnits = 1;
  // The unit count is already 1, but no cells are published yet, so the address still goes to the
  // Brodda board.
  EXPECT_EQ(ResolveIoPoint(Io(18, 0, 0, 5)), At(&brodda->records[5]));
  auto dxteb = std::make_unique<TebBoardCells>();
  state->DXTebBoards[0] = dxteb.get();
  dxteb->startFlag[4] = 1;
  // Once the cells are published, the very same address moves to the TEB board, which takes
  // precedence.
  EXPECT_EQ(ResolveIoPoint(Io(18, 0, 0, 5)), At(&dxteb->records[5]));
  EXPECT_EQ(ResolveIoPoint(Io(18, 0, 0, 8)),
            At(reinterpret_cast<uint8_t*>(dxteb->records) + 8 * 42));
  EXPECT_EQ(ResolveIoPoint(Io(18, 0, 0, 9)), kDummy);  // DXTeb: 1-8
  EXPECT_EQ(ResolveIoPoint(Io(18, 0, 0, 0)), kDummy);
  // Resolving starts the axis's link and its start position; the count never drops.
  EXPECT_EQ(dxteb->linkState[4], TebBoardCells::kLinkStarting);
  // The records are indexed by axis number, but the flags and link states by the number less one:
  // axis 5 uses records[5] and startFlag[4]. The flag was set to 1 above to show it being cleared.
  EXPECT_EQ(dxteb->startFlag[4], 0u);
  EXPECT_EQ(dxteb->axisCount, 8u);
  ResolveIoPoint(Io(18, 0, 0, 2));
  EXPECT_EQ(dxteb->axisCount, 8u);
  // Axis 2 has just set entry 1; entry 0 belongs to axis 1, which was not resolved, so it must be
  // untouched.
  EXPECT_EQ(dxteb->linkState[0], TebBoardCells::kLinkNone);
}

TEST_F(CoreServices, PortBaseKindsAnswer0xDA00WhenAbsent) {
  EXPECT_EQ(ResolveIoPoint(Io(20, 0, 0, 0)), kAbsentPortBase);
  EXPECT_EQ(ResolvePlcPoint(Plc(20, false, 0, 0, 0)), kAbsentPortBase);
  EXPECT_EQ(ResolveIoPoint(Io(16, 0, 0, 0)), kAbsentPortBase);
  BoardRecord* quenby = Board();
  quenby->portBase = 0x340;
  state->QuenbyBoardRecords[0] = quenby;
  // The index is checked but not added to the port: index 6 still gives 0x340, and index 7 is
  // refused without marking a channel.
  EXPECT_EQ(ResolveIoPoint(Io(16, 0, 0, 6)), 0x340u);
  EXPECT_EQ(ResolveIoPoint(Io(16, 0, 0, 7)), kAbsentPortBase);
  EXPECT_EQ(quenby->channelUsed[7], 0);
  BoardRecord* digital = Board();
  digital->portBase = 0x360;
  state->DigitalIOBoardRecords[1] = digital;
  EXPECT_EQ(ResolveIoPoint(Io(20, 1, 0, 200)), 0x360u);
  // With no driver state at all, each kind still gives its own fallback instead of dereferencing
  // null.
  DriverStateCell = nullptr;
  EXPECT_EQ(ResolveIoPoint(Io(20, 1, 0, 0)), kAbsentPortBase);
  EXPECT_EQ(ResolveIoPoint(Io(11, 1, 0, 0)), kDummy);
}

TEST_F(CoreServices, EtherCatTablesCountTheirModules) {
  BoardRecord* module = Board();
  state->EcatIoModules[4] = module;
  // Channels lie 40 bytes apart and are indexed by number, so channel 2 starts at byte 80.
  EXPECT_EQ(ResolveIoPoint(Io(25, 4, 1, 2)), At(module->channels + 2 * 40));
  // The count is the highest module index plus one, so resolving module 4 alone makes it 5.
  EXPECT_EQ(state->EcatIoModuleCount, 5);
  EXPECT_EQ(module->moduleUsed, 1);
  // The sub field is stored one higher: 1 becomes 2, and 0 becomes 1 for channel 3 below.
  EXPECT_EQ(module->channelParts[2], 2);
  EXPECT_EQ(ResolveIoPoint(Io(25, 4, 0, 3)), At(module->channels + 3 * 40));
  EXPECT_EQ(module->channelParts[3], 1);

  BoardRecord* drive = Board();
  state->DriveTable = drive;
  // This table uses a 48-byte spacing, so channel 63 starts at byte 3024. Here the sub field is
  // stored as it is, 7, and channel 0 is refused.
  EXPECT_EQ(ResolveIoPoint(Io(30, 0, 7, 63)), At(drive->channels + 63 * 48));
  EXPECT_EQ(state->DriveTableFlag, 1u);
  EXPECT_EQ(drive->channelSubAddress[63], 7);
  EXPECT_EQ(ResolveIoPoint(Io(30, 0, 7, 0)), kDummy);

  BoardRecord* axis = Board();
  state->EcatAxisModules[9] = axis;
  EXPECT_EQ(ResolveIoPoint(Io(36, 9, 0, 6)), At(axis->secondChannels + 6 * 40));
  EXPECT_EQ(state->EcatAxisModuleCount, 10);
  EXPECT_EQ(ResolvePlcPoint(Plc(29, false, 9, 1, 3)), At(&axis->quadInputs[3]));
  EXPECT_EQ(ResolvePlcPoint(Plc(29, false, 9, 1, 4)), kDummy);
}

TEST_F(CoreServices, PlcPointsByKind) {
  auto zelmir = std::make_unique<ZelmirBoardCells>();
  auto tarvik = std::make_unique<TarvikBoardCells>();
  BoardRecord* io = Board();
  state->ZelmirBoards[0] = zelmir.get();
  state->TarvikBoards[0] = tarvik.get();
  state->EcatIoModules[0] = io;
  // For kind 12 the direction changes the target: an output gives the whole channel, an input only
  // its count member. Kind 13 uses the sub field as a byte offset into digitalInputs. Kind 14
  // indexes by number and refuses 0, while kind 19 counts from 1, so 4 gives inputWords[3].
  struct Case {
    uint32_t address;
    uintptr_t expected;
  } cases[] = {
      {Plc(12, true, 0, 6, 0), At(&zelmir->channels[6])},
      {Plc(12, false, 0, 2, 0), At(&zelmir->channels[2].count)},
      {Plc(12, true, 0, 7, 0), kDummy},
      {Plc(13, false, 0, 1, 0), At(reinterpret_cast<uint8_t*>(&zelmir->digitalInputs) + 1)},
      {Plc(13, true, 0, 2, 0), kDummy},
      {Plc(14, false, 0, 0, 4), At(&zelmir->analogInputs[4])},
      {Plc(14, true, 0, 0, 1), At(&zelmir->analogOutputs[1])},
      {Plc(14, false, 0, 0, 0), kDummy},
      {Plc(17, true, 0, 3, 0), At(tarvik->ioOutputs)},
      {Plc(17, false, 0, 4, 0), kDummy},
      {Plc(19, false, 0, 0, 4), At(&tarvik->inputWords[3])},
      {Plc(19, true, 0, 0, 4), kDummy},  // inputs only
      {Plc(19, false, 0, 1, 4), kDummy},
      {Plc(27, true, 0, 0, 1), kDummy},
      {Plc(15, false, 0, 0, 0), kDummy},
      {Plc(11, false, 2, 0, 0), kDummy},  // Cavrel images: units 0 and 1 only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolvePlcPoint(c.address), c.expected) << std::hex << c.address;
  }
  EXPECT_EQ(io->moduleUsed, 0);            // the refused output marked nothing
  EXPECT_EQ(tarvik->ioOutputsEnabled, 1);  // the output image is the core's to write
  EXPECT_EQ(tarvik->ioInputsUsed, 0);
  EXPECT_EQ(zelmir->digitalInputsUsed, 1);
  EXPECT_EQ(zelmir->digitalOutputsUsed, 0);
  // Kept until after the check that moduleUsed is 0, because this served input sets it.
  EXPECT_EQ(ResolvePlcPoint(Plc(27, false, 0, 1, 2)), At(&io->quadInputs[2]));
  EXPECT_EQ(io->moduleUsed, 1);
}

}  // namespace
