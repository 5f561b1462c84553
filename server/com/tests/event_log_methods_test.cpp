/*
 * Checks reading and deleting messages in the event log, a text file where each message is a block
 * of lines between an opening and a closing mark. The tests write a log into a temporary system
 * folder, call the two methods through small wrappers and compare the result or the bytes left in
 * the file. Messages are numbered by position from 1, so a delete renumbers those after it. The
 * last test runs deletes against a thread that keeps appending, to show that no record is lost or
 * doubled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/safearray.h"
#include "platform/win32/tests/fakes/test_environment.h"
#include "server/com/configuration_methods.h"
#include "server/records/event_log.h"
#include "server/records/general_parameters.h"
#include "server/testing/element_tables_environment.h"
#include "server/testing/event_test_support.h"

namespace {

using server_testing::FileExists;
using server_testing::ReadWholeFile;
using server_testing::TestDataPath;
using server_testing::WriteWholeFile;

// Builds one message as the log stores it, with CR LF after each line and each mark. An empty list
// gives the two marks with nothing between them.
std::string Record(const std::vector<std::string>& lines) {
  std::string out = "/*\r\n";
  for (const std::string& line : lines) out += line + "\r\n";
  return out + "*/\r\n";
}

// The defaults are failures or impossible values, so an output the method did not write fails the
// comparison.
struct Read {
  com::HRESULT hr = com::E_FAIL;
  int number = -1, count = -1, error = -1;
  std::vector<std::string> lines;
};

class EventLogMethodsTest : public ::testing::Test {
 protected:
  std::string LogPath() const { return folder_.File(kEventLogFileName); }
  // Works on a copy, because the deletes rewrite the log and the fixture files must stay as they
  // are.
  void UseLog(const std::string& fixture) {
    WriteWholeFile(LogPath(), ReadWholeFile(TestDataPath(fixture)));
  }
  std::string Log() const { return ReadWholeFile(LogPath()); }

  static Read Get(int kind, int number) {
    Read r;
    com::VARIANT v;
    r.hr = GetEventsLogFile(kind, number, &r.number, &v, &r.count, &r.error);
    // On failure the variant holds no array, and lines simply stays empty.
    if (v.IsArray() && v.ArrayValue()->Texts()) {
      for (const com::BSTR& text : *v.ArrayValue()->Texts()) r.lines.push_back(text.ToCp1252());
    }
    return r;
  }
  static int Delete(int number) {
    int error = -1;
    const com::HRESULT hr = DeleteEventsLOGFILE(number, &error);
    // Checks on every delete that the result and the error agree: S_OK exactly when error is 0.
    EXPECT_EQ(hr, error == 0 ? com::S_OK : com::S_FALSE);
    return error;
  }
  static void ExpectNotFound(int kind, int number) {
    const Read r = Get(kind, number);
    EXPECT_EQ(r.hr, com::S_FALSE) << kind << " " << number;
    EXPECT_EQ(r.error, 2) << kind << " " << number;
    EXPECT_EQ(r.number, 0);
    EXPECT_EQ(r.count, 0);
  }

  server_testing::ScopedSettings settings_;
  win32::testing::ScopedManualClock clock_;
  win32::testing::ScopedRecordingNotifier notifier_;
  server_testing::ScopedSystemFolder folder_;
};

// Kind 9 reads the last message, 1 the first and 0 the one with the given number. The number is
// ignored for the first two, as the 77 shows. With three messages, 0, -1, 4 and 5 are all not
// found.
TEST_F(EventLogMethodsTest, ReadsTheLastTheFirstAndANumberedMessage) {
  UseLog("events_three.txt");
  Read last = Get(9, 0);
  EXPECT_EQ(last.hr, com::S_OK);
  EXPECT_EQ(last.number, 3);
  EXPECT_EQ(last.count, 2);
  EXPECT_EQ(last.lines, (std::vector<std::string>{"12/15/26 10:00:03  terzo", "Linea: 12"}));
  Read first = Get(1, 77);
  EXPECT_EQ(first.number, 1);
  EXPECT_EQ(first.lines, std::vector<std::string>{"12/15/26 10:00:01  primo"});
  Read second = Get(0, 2);
  EXPECT_EQ(second.number, 2);
  EXPECT_EQ(second.lines, std::vector<std::string>{"12/15/26 10:00:02  secondo"});
  ExpectNotFound(0, 5);
  ExpectNotFound(0, 4);
  ExpectNotFound(0, 0);
  ExpectNotFound(0, -1);
  ExpectNotFound(2, 1);  // unknown kind
}

TEST_F(EventLogMethodsTest, LongMessageGivesSixteenLinesTheLastBeingTheLastRead) {
  UseLog("events_long.txt");
  const Read r = Get(0, 2);
  ASSERT_EQ(r.count, 16);
  ASSERT_EQ(r.lines.size(), 16u);
  EXPECT_EQ(r.lines[0], "12/15/26 10:00:02  riga 1");
  EXPECT_EQ(r.lines[14], "riga 15");
  EXPECT_EQ(r.lines[15], "riga 20");
  EXPECT_EQ(Get(9, 0).number, 2);
}

TEST_F(EventLogMethodsTest, DeletingTheSecondKeepsTheOthersFramed) {
  UseLog("events_three.txt");
  EXPECT_EQ(Delete(2), 0);
  EXPECT_EQ(Log(), Record({"12/15/26 10:00:01  primo"}) +
                       Record({"12/15/26 10:00:03  terzo", "Linea: 12"}));
  // The old third message is now number 2, so a client must not keep numbers across a delete.
  EXPECT_EQ(Get(0, 2).lines, (std::vector<std::string>{"12/15/26 10:00:03  terzo", "Linea: 12"}));
  EXPECT_EQ(Get(9, 0).number, 2);
  EXPECT_EQ(Delete(5), 0);  // no such message: the log stays as it is
  EXPECT_EQ(Get(9, 0).number, 2);
}

TEST_F(EventLogMethodsTest, LongLinesAndTabsSurviveADelete) {
  // Lines of over 300 characters must not be split or cut when the file is rewritten. The lone CR
  // in the second line is text, since only CR LF ends a line.
  const std::string longLine = "12/15/26 10:00:01  " + std::string(300, 'L');
  const std::string log = Record({longLine, "a\tb\rc"}) + Record({"via"}) + Record({"resta"});
  WriteWholeFile(LogPath(), log);
  EXPECT_EQ(Delete(2), 0);
  EXPECT_EQ(Log(), Record({longLine, "a\tb\rc"}) + Record({"resta"}));  // byte for byte
  const Read r = Get(1, 0);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], longLine);
  EXPECT_EQ(r.lines[1], "a b\rc");  // a tab reads as a blank
}

// Reading is tolerant and deleting is strict. A message before the fault can still be read, but a
// delete anywhere in a malformed log fails with error 1 and leaves every byte in place.
TEST_F(EventLogMethodsTest, MalformedLogIsReadUpToTheFaultAndNeverRewritten) {
  UseLog("events_bad_start.txt");
  const std::string before = Log();
  EXPECT_EQ(Get(0, 1).lines, std::vector<std::string>{"12/15/26 10:00:01  primo"});
  ExpectNotFound(0, 2);
  // The last message lies beyond the fault, so it is not found, although the first one is.
  ExpectNotFound(9, 0);
  EXPECT_EQ(Delete(1), 1);
  EXPECT_EQ(Delete(3), 1);
  EXPECT_EQ(Log(), before);

  // A last message without its "*/" reads, but is not rewritten.
  const std::string open = Record({"uno"}) + "/*\r\ndue\r\n";
  WriteWholeFile(LogPath(), open);
  EXPECT_EQ(Get(9, 0).lines, std::vector<std::string>{"due"});
  EXPECT_EQ(Delete(1), 1);
  EXPECT_EQ(Log(), open);

  // A message without text lines is not found.
  WriteWholeFile(LogPath(), Record({"uno"}) + Record({}));
  ExpectNotFound(0, 2);
}

TEST_F(EventLogMethodsTest, BadNumbersAndMissingLog) {
  UseLog("events_three.txt");
  const std::string before = Log();
  // 0 and -2 are errors, while -1 deletes the whole file. A positive number past the end succeeds
  // without a change, as an earlier test shows.
  EXPECT_EQ(Delete(0), 1);
  EXPECT_EQ(Delete(-2), 1);
  EXPECT_EQ(Log(), before);
  EXPECT_EQ(Delete(-1), 0);
  EXPECT_FALSE(FileExists(LogPath()));
  ExpectNotFound(9, 0);
  ExpectNotFound(1, 0);
  // With no file, deleting one message is an error, but deleting everything still succeeds.
  EXPECT_EQ(Delete(1), 1);
  EXPECT_EQ(Delete(-1), 0);  // nothing left to delete
  // The next record starts a new log.
  AppendEventLog("dopo");
  EXPECT_EQ(Get(9, 0).number, 1);
}

TEST_F(EventLogMethodsTest, ArrayFailureGivesVtI2AndErrorTwo) {
  UseLog("events_three.txt");
  // Makes every array allocation fail while this object lives. The message exists, so error 2 here
  // comes from the array alone.
  com::ScopedSafeArrayFailure fail([](com::VarType, size_t) { return true; });
  com::VARIANT v;
  int number = -1, count = -1, error = -1;
  EXPECT_EQ(GetEventsLogFile(9, 0, &number, &v, &count, &error), com::S_FALSE);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(v.Vt(), com::VARIANT::Int16(0).Vt());
}

TEST_F(EventLogMethodsTest, RecordsAppendedDuringDeletesAllRemain) {
  // There are fewer deletes than old records, so message 1 is an old one at every delete and no
  // new record may disappear.
  constexpr int kOld = 50, kDeletes = 40, kMaxNew = 3000;
  std::string log;
  for (int i = 1; i <= kOld; ++i) log += Record({"old " + std::to_string(i)});
  WriteWholeFile(LogPath(), log);

  // The appender keeps writing while the deletes run (bounded, should it outrun them).
  std::atomic<bool> started{false}, done{false};
  // A plain int is enough: only the appender changes it, and the main thread reads it after the
  // join.
  int appended = 0;
  std::thread appender([&] {
    while (!done && appended < kMaxNew) {
      AppendEventLog("new " + std::to_string(appended++));
      // Set after the first append, so the deletes start only once the two threads really overlap.
      started = true;
    }
  });
  while (!started) std::this_thread::yield();
  for (int i = 0; i < kDeletes; ++i) EXPECT_EQ(Delete(1), 0);  // always an old one
  done = true;
  appender.join();

  // One pass over the log: how often each record is there.
  std::vector<int> seen(static_cast<size_t>(appended), 0);
  // Old records are numbered from 1, hence the extra place.
  std::vector<int> oldSeen(kOld + 1, 0);
  const std::string after = Log();
  for (size_t pos = 0; pos < after.size();) {
    size_t end = after.find("\r\n", pos);
    // A last line without CR LF is taken up to the end of the file, and the step of 2 below then
    // ends the loop.
    if (end == std::string::npos) end = after.size();
    const std::string line = after.substr(pos, end - pos);
    pos = end + 2;
    if (line.rfind("old ", 0) == 0) ++oldSeen[static_cast<size_t>(std::stoi(line.substr(4)))];
    // An appended record has other text before its own, so the search is for the middle of the
    // line. The match is six characters long, and the number follows it.
    const size_t at = line.find("  new ");
    if (at != std::string::npos) ++seen[static_cast<size_t>(std::stoi(line.substr(at + 6)))];
  }
  // A count of 0 would be a record lost by a rewrite, and 2 one written twice.
  for (int i = 0; i < appended; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], 1) << "new " << i;
  for (int i = 1; i <= kOld; ++i)
    EXPECT_EQ(oldSeen[static_cast<size_t>(i)], i > kDeletes ? 1 : 0) << "old " << i;
  // Ten old records remain, so with 100 appended the last message would be number 110.
  EXPECT_EQ(Get(9, 0).number, kOld - kDeletes + appended);
}

}  // namespace
