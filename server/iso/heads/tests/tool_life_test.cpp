// Tool life on a manual clock: the accounting of the tool in the spindle, across the tick's
// wrap, and the writer of RealLife on a CRLF fixture against its golden file.
#include "server/iso/heads/tool_life.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "platform/win32/tests/fakes/test_environment.h"
#include "server/config/head_areas.h"
#include "server/config/settings_convention.h"
#include "server/executive/channel_records.h"
#include "server/iso/heads/head_tables.h"
#include "server/records/command_record.h"
#include "server/records/pool_memory.h"
#include "server/records/server_globals.h"
#include "server/testing/event_test_support.h"
#include "server/testing/machine_folder.h"

namespace server_testing {
namespace {

constexpr int16_t kHead = 6;
// The clock counts milliseconds and tool life counts minutes.
constexpr uint32_t kMinute = 60000;

std::string Fixture(const std::string& name) {
  return ReadWholeFile(
      (std::filesystem::path(SERVER_TEST_DATA) / ".." / ".." / "iso" / "testing" / "data" / name)
          .string());
}

// Tool 5 (row 4) in the spindle of a cleared head.
ToolRow& ToolFive(HeadArea& area) {
  // The number and the row are kept apart: tool 5 normally sits in row 4, but a row may hold
  // another tool.
  area.toolInSpindle = 5;
  area.toolInSpindleRow = 4;
  ToolRow& tool = area.tools[4];
  tool.number = 5;
  tool.MaxLife = 60.0;
  tool.MinLife = 2.0;
  // RealLife is what is left, in minutes, and counts down as the tool is used.
  tool.RealLife = 10.0;
  return tool;
}

TEST(ToolLife, ChargesTheMinutesSinceTheStampOnlyWhileTheToolHasALife) {
  struct Case {
    const char* name;
    uint32_t stamp;
    uint32_t elapsed;
    double maxLife;
    double spec;
    ToolLifeKind kind;
    bool loaded;
    bool charged;
    double realLife;  // after
  };
  // Each case starts with 10 minutes left, so nine minutes leave 1.0 and half a minute leaves 9.5.
  // In the wrap case the stamp lies 4 minutes before the tick returns to 0 and now is 5 minutes
  // after it. The unsigned difference is still 9 minutes.
  const Case cases[] = {
      {"nine minutes", 1000, 9 * kMinute, 60, 0, ToolLifeKind::Time, true, true, 1.0},
      {"across the wrap", 0xFFFFFFFFu - 4 * kMinute + 1, 9 * kMinute, 60, 0, ToolLifeKind::Time,
       true, true, 1.0},
      {"half a minute", 1000, kMinute / 2, 60, 0, ToolLifeKind::Time, true, true, 9.5},
      {"MaxLife 0 never counts", 1000, 9 * kMinute, 0, 0, ToolLifeKind::Time, true, false, 10.0},
      {"no stamp", 0, 9 * kMinute, 60, 0, ToolLifeKind::Time, true, false, 10.0},
      {"no time passed", 1000, 0, 60, 0, ToolLifeKind::Time, true, false, 10.0},
      {"a row not loaded", 1000, 9 * kMinute, 60, 0, ToolLifeKind::Time, false, false, 10.0},
      {"a hole-count drilling tool", 1000, 9 * kMinute, 60, 0, ToolLifeKind::DrillingTime, true,
       false, 10.0},
      {"a time drilling tool", 1000, 9 * kMinute, 60, 1, ToolLifeKind::DrillingTime, true, true,
       1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_unique<HeadArea>();  // zeroed; too large for the stack
    HeadArea& area = *held;
    ToolRow& tool = ToolFive(area);
    tool.MaxLife = c.maxLife;
    tool.Spec = c.spec;
    if (!c.loaded) tool.number = 0;
    area.toolLifeStamp = c.stamp;
    // Wraps on purpose when the stamp is near the top of the 32-bit range.
    const uint32_t now = c.stamp + c.elapsed;
    // ToolLifeAt only works out the new value. ChargeToolLife gives the same answer but also
    // stores it, so the query has to come first.
    EXPECT_EQ(ToolLifeAt(area, now, c.kind).has_value(), c.charged);
    EXPECT_EQ(tool.RealLife, 10.0) << "asking changes nothing";
    EXPECT_EQ(ChargeToolLife(area, now, c.kind), c.charged);
    EXPECT_EQ(tool.RealLife, c.realLife);
    // A charge moves the stamp to now, otherwise the same minutes would be taken off again next
    // time. Without a charge the stamp stays.
    EXPECT_EQ(area.toolLifeStamp, c.charged ? now : c.stamp);
  }

  // A cleared head has tool 0 on row 0: no tool, whatever row 0 holds.
  auto none = std::make_unique<HeadArea>();
  none->tools[0].number = 1;
  none->tools[0].MaxLife = 60.0;
  none->tools[0].RealLife = 10.0;
  // Row 0 is loaded, has a life and a stamp, so only the missing tool in the spindle can be the
  // reason for the refusal.
  none->toolLifeStamp = 1;
  EXPECT_FALSE(ChargeToolLife(*none, 100));
}

TEST(ToolLife, TheClockRestartsOnlyForAToolWithALifeAndNeverStampsZero) {
  auto held = std::make_unique<HeadArea>();
  HeadArea& area = *held;
  ToolRow& tool = ToolFive(area);
  RestartToolLifeClock(area, 5000);
  EXPECT_EQ(area.toolLifeStamp, 5000u);
  RestartToolLifeClock(area, 0);
  EXPECT_EQ(area.toolLifeStamp, 1u) << "0 would read as no stamp";
  tool.MaxLife = 0.0;
  RestartToolLifeClock(area, 7000);
  // A tool without a life leaves the stamp as it was: neither 7000 nor cleared.
  EXPECT_EQ(area.toolLifeStamp, 1u);
}

// Gives each test a tool.dat in the machine folder and a channel for head 6, whose count is read
// but whose rows are not loaded yet.
class ToolLifeWriteTest : public ::testing::Test {
 protected:
  ToolLifeWriteTest() {
    PrepareHeadAreas();
    machine_.WriteSystemFile("tool.dat", Fixture("tool_life.dat"));
    win32::Guard guard(AllocatorLock());
    command_.cncChannel = AllocIsoChannelRecord();
    command_.cncChannel->headNumber = kHead;
    // Comes after the file is written and the head number is set: it stores the path in the area,
    // where the tests take it for their row reads.
    ReadToolCountCnc(&command_, kPath);
  }
  ~ToolLifeWriteTest() override {
    {
      win32::Guard guard(AllocatorLock());
      ReleaseIsoChannelRecord(command_.cncChannel);
    }
    PrepareHeadAreas();
  }
  HeadArea& Area() { return *GetHeadArea(kHead); }
  std::string OnDisk() const { return ReadWholeFile(machine_.SystemFile("tool.dat")); }

  static constexpr const char* kPath = "C:\\SISTEMA\\tool.dat";
  win32::testing::ScopedRecordingNotifier notifier_;
  ScopedMachineFolder machine_;
  CommandRecord command_{};
};

TEST_F(ToolLifeWriteTest, OnlyRealLifeIsWrittenSoTheStationsEditsStay) {
  ReadToolRow(4, kHead, Area().toolFile);
  ToolRow& tool = Area().tools[4];
  // Makes sure the row really came from the file, since the check of LC at the end would mean
  // little otherwise.
  ASSERT_EQ(tool.LC, 1234.5678);
  // The station edits the row after it was read.
  ASSERT_TRUE(WriteSetting(kPath, "T5", "MaxLife", "90"));
  ASSERT_TRUE(WriteSetting(kPath, "T5", "Free1", "7.5"));
  tool.RealLife = 1.2345678901234;
  // The argument is the tool number, not the row index: 5 means row 4.
  WriteToolLifeCnc(&command_, 5);
  EXPECT_EQ(OnDisk(), Fixture("tool_life_golden.dat"));

  // Marks the row as not loaded, so the next read goes to the file and does not return early.
  tool.number = 0;
  ReadToolRow(4, kHead, Area().toolFile);
  // Compared exactly: the text in the file must carry enough digits to give the same double again.
  EXPECT_EQ(tool.RealLife, 1.2345678901234) << "reads back as the same number";
  EXPECT_EQ(tool.LC, 1234.5678);
  EXPECT_EQ(tool.MaxLife, 90.0);
}

TEST_F(ToolLifeWriteTest, ADrillingChannelWritesItsHeadsTool) {
  ReadToolRow(4, kHead, Area().toolFile);
  Area().tools[4].RealLife = 1.2345678901234;
  CommandRecord drill{};
  // The drilling record borrows the fixture's channel. Only command_ releases it, in the
  // destructor.
  drill.drillChannel = command_.cncChannel;
  WriteToolLifeForatrice(&drill, 5);
  WriteToolLifeForatrice(&command_, 5);  // no drilling record: nothing
  Area().tools[4].number = 0;
  ReadToolRow(4, kHead, Area().toolFile);
  EXPECT_EQ(Area().tools[4].RealLife, 1.2345678901234);
}

TEST_F(ToolLifeWriteTest, ALatheChannelWritesTheRowsSectionAndOnlyRealLife) {
  ReadToolRow(4, kHead, Area().toolFile);
  ToolRow& tool = Area().tools[4];
  ASSERT_TRUE(WriteSetting(kPath, "T5", "MaxLife", "90"));  // the station's edits stay
  ASSERT_TRUE(WriteSetting(kPath, "T5", "Free1", "7.5"));
  // The writer finds the row by its number but names the section after the row's place: 12 is
  // found in row 4, so T5 is written and not T12.
  tool.number = 12;  // tool 12 in the fifth row: section T5
  tool.RealLife = 1.2345678901234;
  CommandRecord lathe{};
  lathe.latheChannel = command_.cncChannel;
  WriteToolLifeTornio(&lathe, 5);      // no row holds tool 5 now: nothing
  WriteToolLifeTornio(&command_, 12);  // no lathe record: nothing
  // At this point the file has the station's edits but not the new RealLife, so neither call above
  // wrote it.
  EXPECT_NE(OnDisk(), Fixture("tool_life_golden.dat"));
  WriteToolLifeTornio(&lathe, 12);
  EXPECT_EQ(OnDisk(), Fixture("tool_life_golden.dat"));
}

TEST_F(ToolLifeWriteTest, ToolsWithoutALoadedRowWriteNothing) {
  const std::string before = OnDisk();
  // Its number is still 0, so the value in memory does not come from a loaded row and must not
  // reach the file.
  Area().tools[2].RealLife = 3.0;  // tool 3: never loaded
  WriteToolLifeCnc(&command_, 3);
  WriteToolLifeCnc(&command_, 0);
  ReadToolRow(4, kHead, Area().toolFile);
  // The row is loaded this time, and only the value is at fault: a life that is not finite is not
  // written.
  Area().tools[4].RealLife = std::numeric_limits<double>::infinity();
  WriteToolLifeCnc(&command_, 5);
  CommandRecord bare{};
  WriteToolLifeCnc(&bare, 5);
  WriteToolLifeCnc(nullptr, 5);
  EXPECT_EQ(OnDisk(), before);
}

}  // namespace
}  // namespace server_testing
