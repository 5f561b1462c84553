// Codes 31 and 32 on type-0 X, Y and Z switched on: point tables created in pool memory the
// driver hands over after a tick, filled, closed, started, stopped and freed, their state
// polled; every refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/levels/rt_point_tables.h"
#include "driver/core/testing/point_table_records.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/core_services.h"
#include "driver/driver_cells.h"

namespace {

using core_testing::CommandRecord;
using core_testing::ReadTableState;
using core_testing::TableRecord;
using core_testing::TableRequest;

constexpr int16_t kId = 7;
// Values in a table are stored as the sent numbers times one million, so an appended Y of 1 is
// compared as 1 * R, which is 1e6.
constexpr double R = 1e6;

// Tests send command records through the helpers and then read the core's own registry, so that
// both the answered status and the stored table are checked. Run() retries a pending record, while
// tests about the waiting itself build a record and call Send() and the ticks by hand.
class PointTables : public core_testing::SwitchedOnXyzTest {
 protected:
  // Sends the request, ticking between sends while it is pending (the driver serves the
  // memory after each tick); the last answer.
  CommandRecord Run(const TableRequest& t, int ticks = 5) {
    CommandRecord r = TableRecord(t, kId);
    RunToEnd(r, ticks);
    return r;
  }
  int16_t Send(const TableRequest& t) { return Run(t).Status(); }
  // In a creation the number beside each axis name is a mode, not a position: a 1 on Z makes its
  // later values add up, a 0 makes them absolute.
  int16_t Create(uint16_t table, std::vector<core_testing::TableEntry> axes, int32_t points,
                 uint32_t options = 0) {
    return Send({1, table, points, options, std::move(axes)});
  }
  int16_t Append(uint16_t table, std::vector<core_testing::TableEntry> values) {
    return Send({2, table, 0, 0, std::move(values)});
  }
  // For the kinds that need no list of axis values: close is 3, start 4, free 7 and special point
  // 16. The value still travels in an X entry, although the request's last field is set to 0
  // explicitly.
  int16_t Kind(int16_t kind, uint16_t table, double value = 0) {
    return Send({kind, table, 0, 0, {{"X", value}}, 0});
  }
  // Scans the registry's 50 entries by table number and gives nullptr when none matches. Number 0
  // marks a free entry, so it must not be looked up here. The pointer goes stale once the table is
  // freed.
  RtPointTable* Table(uint16_t t) {
    RtPointTableEntry* entries = RtPointTableRegistry(Core());
    for (int i = 0; i < 50; ++i) {
      if (entries[i].table == t) return RtTableOfEntry(Core(), entries[i]);
    }
    return nullptr;
  }
  // Points lie row after row with one double per axis: with three axes, Point(1, 1, 2) reads
  // firstPoint[1 * 3 + 2], the sixth double. The table must exist, because the lookup's answer is
  // dereferenced at once.
  double Point(uint16_t t, uint32_t i, uint16_t k) {
    RtPointTable& table = *Table(t);
    return table.firstPoint[i * table.axisCount + k];
  }
  // Only compares addresses and never reads the block, so it may be asked about memory that has
  // already been freed.
  bool InPoolSlot(const void* block) {
    for (void* slot : Config().poolBuffers) {
      if (slot == block) return true;
    }
    return false;
  }
};

// A creation takes two sends with a tick between them: the first posts the memory request and
// answers 69, pending, and the second finds the memory there and builds the table.
TEST_F(PointTables, CreationWaitsForTheDriversMemoryThenTheBufferSitsInAPoolSlot) {
  CommandRecord r = TableRecord({1, 1, 100, 0, {{"X", 0}, {"Y", 0}}}, kId);
  r.Send();
  EXPECT_EQ(r.Status(), 69);
  EXPECT_EQ(r.Pending(), 1);
  EXPECT_NE(TakeEvents() & kRtTableEvent, 0u);
  EXPECT_EQ(Table(1), nullptr);
  ticks_.TickN(1);  // the driver serves the request after the tick
  r.Send();
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(r.Pending(), 0);
  RtPointTable* table = Table(1);
  ASSERT_NE(table, nullptr);
  // The table's address equals the slot's pointer, so the header stands at the very start of the
  // block and the rows follow in the same block.
  EXPECT_TRUE(InPoolSlot(table));
  EXPECT_EQ(table->axisCount, 2);
  EXPECT_EQ(table->pointCount, 100u);
  EXPECT_EQ(table->axes[0].axis, &X());
  EXPECT_EQ(table->axes[1].axis, &Y());
  // The approach row has one double per axis, so with two axes the first point begins two doubles
  // after it.
  EXPECT_EQ(table->approachRow + 2, table->firstPoint) << "the approach row lies before";
  EXPECT_EQ(X().tableStartThreshold, 1e30);
  EXPECT_EQ(Y().tableStartThreshold, 1e30);
  const core_testing::TableState s = ReadTableState(1, kId);
  // Bit 0x1 alone means the table exists; closing adds 0x2 and a running table shows 0x4, as the
  // later tests read.
  EXPECT_EQ(s.bits, 0x1u);
  EXPECT_EQ(s.stored, 0u);
  EXPECT_EQ(s.token, 1u);
}

TEST_F(PointTables, ACreationWhileItsFreeIsPendingWaitsAndTheFiftyFirstFindsNoEntry) {
  ASSERT_EQ(Create(1, {{"X", 0}, {"Y", 0}}, 10), 0);
  // Kept as a bare address, to be compared with the pool slots after the free; it must not be
  // dereferenced then.
  RtPointTable* first = Table(1);
  CommandRecord free = TableRecord({7, 1, 0, 0, {}}, kId);
  free.Send();
  EXPECT_EQ(free.Status(), 69);
  EXPECT_EQ(free.Pending(), 1);
  CommandRecord again = TableRecord({1, 1, 10, 0, {{"X", 0}, {"Y", 0}}}, kId);
  again.Send();
  EXPECT_EQ(again.Status(), 69) << "its free is still with the driver";
  ticks_.TickN(1);
  // The free also ends only with its second send. The waiting creation is not sent again, so table
  // 1 stays absent.
  free.Send();
  EXPECT_EQ(free.Status(), 0);
  EXPECT_FALSE(InPoolSlot(first));
  EXPECT_EQ(ReadTableState(1, kId).bits, 0u);

  // Number 1 is usable again after its free, and 50 tables fill the registry. One axis and one
  // point are enough, since it is the entries that run out and not the memory.
  for (uint16_t t = 1; t <= 50; ++t) ASSERT_EQ(Create(t, {{"X", 0}}, 1), 0) << t;
  EXPECT_EQ(Create(51, {{"X", 0}}, 1), 67);
  EXPECT_EQ(ReadTableState(51, kId).bits, 0u);
}

// The first axis of a table is its master, whose values may stand still but not turn back; the
// others may be left out of an append.
TEST_F(PointTables, AppendedValuesRepeatAddAndKeepTheMasterInOneSense) {
  ASSERT_EQ(Create(1, {{"X", 0}, {"Y", 0}, {"Z", 1}}, 4), 0);  // Z incremental
  ASSERT_EQ(Append(1, {{"X", 0}, {"Y", 1}, {"Z", 2}}), 0);
  // Y is left out and keeps its 1, while the incremental Z goes from 2 to 2 + 3 = 5.
  ASSERT_EQ(Append(1, {{"X", 10}, {"Z", 3}}), 0);
  EXPECT_EQ(Point(1, 1, 1), 1 * R) << "Y repeats";
  EXPECT_EQ(Point(1, 1, 2), 5 * R) << "Z adds";
  EXPECT_EQ(Append(1, {{"X", 5}}), 68) << "the master reverses";
  EXPECT_EQ(Append(1, {{"Q", 5}}), 2);
  ASSERT_EQ(Append(1, {{"X", 10}}), 0) << "equal leading values are taken";
  ASSERT_EQ(Append(1, {{"X", 20}}), 0);
  EXPECT_EQ(Append(1, {{"X", 30}}), 67) << "full";
  // The stored leading values are 0, 10, 10 and 20; the reversal, the unknown axis and the append
  // to the full table added no point.
  EXPECT_EQ(ReadTableState(1, kId).stored, 4u);
  EXPECT_EQ(Kind(3, 1), 0);
  EXPECT_EQ(ReadTableState(1, kId).bits, 0x3u);
  // The table is full as well as closed, and the answer is 70 rather than 67: closed is decided
  // first.
  EXPECT_EQ(Append(1, {{"X", 30}}), 70) << "closed";
  EXPECT_EQ(Append(9, {{"X", 30}}), 66);

  // Option 0x40 changes what full means: with room for one point, the second append is held
  // pending instead of being refused with 67.
  ASSERT_EQ(Create(2, {{"X", 0}, {"Y", 0}}, 1, 0x40), 0);  // streamed
  ASSERT_EQ(Append(2, {{"X", 1}}), 0);
  CommandRecord full = TableRecord({2, 2, 0, 0, {{"X", 2}}}, kId);
  full.Send();
  EXPECT_EQ(full.Status(), 69) << "a full streamed table waits";
  EXPECT_EQ(full.Pending(), 1);
}

// Streamed and origin-shift tables are created suspended (run bit 22, copied back into the
// record's options); their start resumes them, or level 8 would end every pass at the bit.
TEST_F(PointTables, AStreamedTableIsCreatedSuspendedAndItsStartResumesIt) {
  // Run() is used instead of Create() because the whole record is needed: the options are read
  // back from it at offset 16.
  CommandRecord create = Run({1, 1, 4, 0x40, {{"X", 0}, {"Y", 0}}});
  ASSERT_EQ(create.Status(), 0);
  EXPECT_EQ(create.Get<uint32_t>(16), 0x40u | kRtRunSuspended);
  ASSERT_EQ(Append(1, {{"X", 0}}), 0);
  ASSERT_EQ(Append(1, {{"X", 1}}), 0);
  CommandRecord start = Run({4, 1, 0, 0, {{"X", 1}}, 0});
  ASSERT_EQ(start.Status(), 0);
  EXPECT_EQ(start.Get<uint32_t>(16) & kRtRunSuspended, 0u);
  EXPECT_NE(start.Get<uint32_t>(16) & kRtRunRunning, 0u);
  // The stored values 0 and 1 have set a rising sense, so 0.5 is refused even while the table
  // runs.
  EXPECT_EQ(Append(1, {{"X", 0.5}}), 68) << "the master may not reverse";
}

// While the driver's memory request serves someone else, a call does nothing and answers
// 69, pending: the server sends it again.
TEST_F(PointTables, ABusyMemoryRequestAnswers69AndDoesNothing) {
  ASSERT_EQ(Create(1, {{"X", 0}, {"Y", 0}}, 4), 0);
  CoreMemoryRequest.allocationState.store(1);  // a request the core did not post
  // An append needs no new memory, yet it too is held back while the request cell is taken.
  CommandRecord r = TableRecord({2, 1, 0, 0, {{"X", 1}}}, kId);
  r.Send();
  EXPECT_EQ(r.Status(), 69);
  EXPECT_EQ(r.Pending(), 1);
  EXPECT_EQ(Table(1)->pointsStored, 0u);
  CoreMemoryRequest.allocationState.store(0);
  // The same record goes out again, and exactly one point is stored: the refused send left nothing
  // behind that would double it.
  r.Send();
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(r.Pending(), 0);
  EXPECT_EQ(Table(1)->pointsStored, 1u);
}

// The refused close leaves the table open with its one point, as the state bits show.
TEST_F(PointTables, CloseNeedsTwoPoints) {
  ASSERT_EQ(Create(1, {{"X", 0}, {"Y", 0}}, 4), 0);
  ASSERT_EQ(Append(1, {{"X", 0}}), 0);
  EXPECT_EQ(Kind(3, 1), 71);
  EXPECT_EQ(ReadTableState(1, kId).bits, 0x1u);
}

TEST_F(PointTables, ABlockFromTheSharedAreaIsTakenWholeOrNotAtAll) {
  ASSERT_EQ(Create(1, {{"X", 0}, {"Y", 0}}, 10), 0);
  // The area is 64 doubles, 512 bytes. The block under test is three points of two doubles, 48
  // bytes, holding (0, 0), (10, 1) and (20, 2).
  std::vector<double> area(64, 0.0);
  for (int i = 0; i < 3; ++i) {
    area[2 * i] = 10.0 * i;
    area[2 * i + 1] = i;
  }
  SetDriverSharedArea(reinterpret_cast<uint8_t*>(area.data()), 64 * sizeof(double));
  auto send = [&](int16_t width, uint32_t offset, uint32_t bytes) {
    CommandRecord r = core_testing::TableBlockRecord(1, width, offset, bytes, kId);
    r.Send();
    return r.Status();
  };
  // Three doubles are 24 bytes and divide 48 evenly, so only the mismatch with the table's two
  // axes can cause this refusal.
  EXPECT_EQ(send(3, 0, 48), 71) << "another width";
  // A point is 16 bytes, so 40 bytes would be two and a half points.
  EXPECT_EQ(send(2, 0, 40), 71) << "not whole points";
  // Offset 480 lies inside the area, but 480 + 48 = 528 passes its end at 512.
  EXPECT_EQ(send(2, 60 * 8, 48), 71) << "past the area";
  // Element 5 is Y of the third point. A value that is not a number makes the whole record
  // malformed, which is told by the answer of Send() and not by a status.
  area[5] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(core_testing::TableBlockRecord(1, 2, 0, 48, kId).Send(), CoreCommandAnswer::Malformed);
  area[5] = 2;
  // Element 4 is X of the third point: -1 after 0 and 10 turns the master back. The two good
  // points before it must not be stored either.
  area[4] = -1;
  EXPECT_EQ(send(2, 0, 48), 68) << "the third point reverses";
  EXPECT_EQ(ReadTableState(1, kId).stored, 0u) << "nothing of a refused block is stored";
  area[4] = 20;
  EXPECT_EQ(send(2, 0, 48), 0);
  EXPECT_EQ(ReadTableState(1, kId).stored, 3u);
  EXPECT_EQ(Point(1, 2, 0), 20 * R);
  EXPECT_EQ(Point(1, 2, 1), 2 * R);
  // The registered pointer leads into this test's local vector, so it is withdrawn before the
  // vector goes away.
  SetDriverSharedArea(nullptr, 0);
  EXPECT_EQ(send(2, 0, 48), 71) << "no area";
}

TEST_F(PointTables, StartRefusesAxesOfAnotherRunningTableAndFollowersOutOfServo) {
  // Z leads and X follows, so the flags changed below belong to a follower.
  ASSERT_EQ(Create(3, {{"Z", 0}, {"X", 0}}, 4), 0);
  X().stateFlags &= static_cast<uint16_t>(~kRtStateServoOn);
  EXPECT_EQ(Kind(4, 3, 1), 32);
  X().stateFlags |= 0x100;
  // Servo is still off here, yet the answer is 27 and not 32: the 0x100 bit takes precedence.
  EXPECT_EQ(Kind(4, 3, 1), 27);
  X().stateFlags = static_cast<uint16_t>((X().stateFlags & ~0x100) | kRtStateServoOn);
  EXPECT_EQ(ReadTableState(3, kId).bits, 0x1u) << "not started";

  ASSERT_EQ(Create(1, {{"X", 0}, {"Y", 0}}, 4), 0);
  ASSERT_EQ(Append(1, {{"X", 0}}), 0);
  ASSERT_EQ(Append(1, {{"X", 10}}), 0);
  // Both tables have Y as a follower but different masters; sharing that one axis is enough for
  // the 18 below.
  ASSERT_EQ(Create(2, {{"Z", 0}, {"Y", 0}}, 4), 0);
  ASSERT_EQ(Append(2, {{"Z", 0}}), 0);
  // A start does not need a closed table: table 1 holds two points and was never closed.
  ASSERT_EQ(Kind(4, 1, 1), 0);
  EXPECT_EQ(ReadTableState(1, kId).bits & 0x4u, 0x4u);
  EXPECT_EQ(Kind(4, 2, 1), 18);
  EXPECT_EQ(Kind(7, 1), 74) << "a running table is not freed";
  EXPECT_EQ(Create(1, {{"X", 0}}, 4), 74) << "nor created anew";
}

// Both refusals answer 71, the first for want of a point, the second for want of columns, and a
// refusal must not write its marker over the point.
TEST_F(PointTables, ASpecialPointNeedsAValidPreviousPoint) {
  ASSERT_EQ(Create(1, {{"X", 0}, {"Y", 0}, {"Z", 0}}, 4), 0);
  EXPECT_EQ(Kind(16, 1), 71) << "no previous point";
  ASSERT_EQ(Append(1, {{"X", 1}, {"Y", 1}, {"Z", 1}}), 0);
  EXPECT_EQ(Kind(16, 1), 71) << "three columns: no room for a circle";
  EXPECT_EQ(Point(1, 0, 0), 1 * R) << "the point is as it was";
}

// Seven table axes: the last point's mode word 1 and direction 2 make it a spiral.
class SpecialPoints : public core_testing::SystemCoreTest {
 protected:
  SpecialPoints() : SystemCoreTest(8) {}
  void SetUp() override {
    SystemCoreTest::SetUp();
    // A fatal assertion in the base SetUp() only returns from that function, so the derived one
    // has to look and stop by itself.
    if (HasFatalFailure()) return;
    // Axes A to G get command channels 1 to 7, and all are declared before the core is brought up.
    for (uint16_t i = 0; i < 7; ++i) {
      core_testing::AxisValues v;
      v.name = std::string(1, static_cast<char>('A' + i));
      v.commandChannel = static_cast<uint16_t>(i + 1);
      DeclareAxis(v);
    }
    BringUp();
  }
};

TEST_F(SpecialPoints, KindSixteenTurnsTheLastPointIntoASpiral) {
  std::vector<core_testing::TableEntry> axes;
  for (int i = 0; i < 7; ++i) axes.push_back({std::string(1, static_cast<char>('A' + i)), 0});
  CommandRecord create = TableRecord({1, 1, 4, 0, axes}, kId);
  RunToEnd(create, 3);
  ASSERT_EQ(create.Status(), 0);
  std::vector<core_testing::TableEntry> values = axes;
  const double given[7] = {1, 2, 0, 0, 10, 0, 0};  // mode 1, direction 2, c1, -, h, offset, c2
  for (int i = 0; i < 7; ++i) values[i].value = given[i];
  CommandRecord point = TableRecord({2, 1, 0, 0, values}, kId);
  point.Send();
  ASSERT_EQ(point.Status(), 0);
  CommandRecord special = TableRecord({16, 1, 0, 0, {}}, kId);
  special.Send();
  EXPECT_EQ(special.Status(), 0);
  // This is the only table created in the test, so it is found in the registry's first entry.
  RtPointTable& t = *RtTableOfEntry(Core(), RtPointTableRegistry(Core())[0]);
  // Two 32-bit words cover exactly the one double of the point's leading column; after the
  // conversion that column holds the marker instead of a position.
  uint32_t marker[2];
  std::memcpy(marker, t.firstPoint, sizeof marker);
  EXPECT_EQ(marker[0], kRtSpecialMarker0);
  EXPECT_EQ(marker[1], kRtSpecialMarker1);
  ASSERT_EQ(t.specials, 1u);
  // Mode and direction come out as the plain 1 and 2 that were sent, although the row stores them
  // times one million; h keeps the scale.
  EXPECT_EQ(t.special[0].kind, 1);
  EXPECT_EQ(t.special[0].direction, 2);
  EXPECT_EQ(t.special[0].h, 10 * R);
  double targets[8] = {};
  EXPECT_TRUE(RtSegmentTargets(Core(), t, t.firstPoint, 5, targets));
  EXPECT_EQ(targets[0], 5) << "the spiral's angle is the lead";
  EXPECT_TRUE(std::isfinite(targets[1]) && std::isfinite(targets[2]));
}

// Status 0 can stand for malformed because each case in the list must fail, so a success code is
// never expected.
struct BadRequest {
  const char* what;
  TableRequest request;
  int16_t status;  // 0: malformed
};

TEST_F(PointTables, BadRequestsAllocateNothingAndChangeNoTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Creations aim at table 5, which must never appear. The oversized one asks for 0x7FFFFFFF
  // points of 16 bytes, about 34 billion bytes, more than a 32-bit size can hold.
  const BadRequest cases[] = {
      {"no axes", {1, 5, 10, 0, {}}, 16},
      {"nine axes",
       {1,
        5,
        10,
        0,
        {{"X", 0}, {"Y", 0}, {"Z", 0}, {"X", 0}, {"Y", 0}, {"Z", 0}, {"X", 0}, {"Y", 0}, {"Z", 0}}},
       16},
      {"no points", {1, 5, 0, 0, {{"X", 0}}}, 16},
      {"table number 0, which marks a free entry", {1, 0, 10, 0, {{"X", 0}}}, 16},
      {"a buffer past 32 bits", {1, 5, 0x7FFFFFFF, 0, {{"X", 0}, {"Y", 0}}}, 16},
      {"not an axis", {1, 5, 10, 0, {{"X", 0}, {"Q", 0}}}, 2},
      {"origin shift on a linear master", {1, 5, 10, 0x100, {{"X", 1}, {"Y", 0}}}, 71},
      {"kind 10", {10, 1, 0, 0, {{"X", 0}}}, 43},
      {"kind 0", {0, 1, 0, 0, {{"X", 0}}}, 43},
      {"a value that is not a number", {2, 1, 0, 0, {{"X", nan}}}, 0},
      {"an infinite value", {1, 5, 10, 0, {{"X", inf}}}, 0},
      {"entries past the record", {2, 1, 0, 0, {{"X", 1}}, 3}, 0},
  };
  // Table 1 is the witness: it holds one point, and each refused request must leave that count at
  // 1.
  ASSERT_EQ(Create(1, {{"X", 0}, {"Y", 0}}, 4), 0);
  ASSERT_EQ(Append(1, {{"X", 1}}), 0);
  for (const BadRequest& c : cases) {
    SCOPED_TRACE(c.what);
    CommandRecord r = TableRecord(c.request, kId);
    const CoreCommandAnswer answer = r.Send();
    if (c.status == 0) {
      EXPECT_EQ(answer, CoreCommandAnswer::Malformed);
    } else {
      EXPECT_EQ(r.Status(), c.status);
    }
    // A refusal is final: were it left pending, the server would keep sending it again.
    EXPECT_EQ(r.Pending(), 0);
    EXPECT_EQ(CoreMemoryRequest.allocationState.load(), 0u) << "no memory asked for";
    EXPECT_EQ(ReadTableState(5, kId).bits, 0u);
    EXPECT_EQ(ReadTableState(1, kId).stored, 1u);
  }
  EXPECT_EQ(ReadTableState(77, kId).bits, 0u) << "an unknown table answers nothing";
}

}  // namespace
