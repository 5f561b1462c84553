// The SERCOS scheduler's walk over a drive record's lists, without a board.
#include "driver/boards/sercos_drive_records.h"

#include <gtest/gtest.h>

namespace {

SercosDriveRecord Defaults() {
  SercosDriveRecord r;
  SetDefaultReadWriteLists(r);
  SetDefaultCommandLists(r);
  r.state = SercosDriveRecord::kRestart;
  return r;
}

TEST(SercosScheduler, ARoundWalksTheDueEntriesOfEachListInTurn) {
  SercosDriveRecord r = Defaults();
  r.command.request[0] = 1;
  const struct {
    uint16_t state;
    int cursor;  // of the list of that state
  } steps[] = {
      {SercosDriveRecord::kRead, 0},     // home switch, cyclic
      {SercosDriveRecord::kWrite, -1},   // list switch: nothing to send this time
      {SercosDriveRecord::kWrite, 0},    // output value, cyclic
      {SercosDriveRecord::kCommand, 0},  // the requested command
      {SercosDriveRecord::kRead, 0},     // the next round
  };
  for (const auto& step : steps) {
    AdvanceServiceRequest(r);
    ASSERT_EQ(r.state, step.state);
    const SercosServiceList& list = r.state == SercosDriveRecord::kRead    ? r.read
                                    : r.state == SercosDriveRecord::kWrite ? r.write
                                                                           : r.command;
    EXPECT_EQ(list.cursor, step.cursor);
  }
}

TEST(SercosScheduler, AnEmptyReadListGoesIdleWhateverTheOtherListsHold) {
  SercosDriveRecord r = Defaults();
  r.read.count = 0;
  r.command.request[0] = 1;
  AdvanceServiceRequest(r);
  EXPECT_EQ(r.state, SercosDriveRecord::kIdle);
  EXPECT_EQ(r.read.cursor, -1);
  AdvanceServiceRequest(r);
  EXPECT_EQ(r.state, SercosDriveRecord::kIdle);
  // A record with nothing due anywhere comes back to the read list's end without looping.
  SercosDriveRecord quiet = Defaults();
  quiet.read.cyclic[0] = quiet.write.cyclic[0] = 0;
  for (int i = 0; i < 3; ++i) AdvanceServiceRequest(quiet);
  EXPECT_EQ(quiet.state, SercosDriveRecord::kWrite);
  EXPECT_EQ(quiet.write.cursor, -1);
}

}  // namespace
