/*
 * Tests the error log from the text given to LogEvent down to the bytes in VosError.txt, and where
 * else each error goes. The fixture supplies a temporary system folder, a manual clock and a
 * recording notifier, so stamps and the age of the server are exact. By that age an error goes
 * either straight to the notifier or as a posted event to the clients; tests of the second path
 * need a main loop and must call RunPending before they look. The last tests build a small program
 * and check the location text appended to an error.
 */
#include "server/records/event_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/tests/fakes/test_environment.h"
#include "platform/win32/text.h"
#include "server/records/event_dispatch.h"
#include "server/records/event_message.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/event_test_support.h"
#include "server/testing/fake_device_services.h"
#include "server/testing/recording_event_firing.h"

using namespace server_testing;

namespace {

const std::string kStamp = "03/05/24 07:08:09";  // the manual clock's local time

// Builds the expected bytes of one record. With the 17-character stamp the frame takes 29 bytes,
// so an 11-character text gives a record of 40 bytes; the prefill loops below rest on such sizes.
std::string Record(const std::string& text, const std::string& stamp = kStamp) {
  return "/*\r\n" + stamp + "  " + text + "\r\n*/\r\n";
}

// Splits a log into the texts of its records; false when anything is not a whole record.
bool SplitRecords(const std::string& log, std::vector<std::string>& texts) {
  // The text group excludes CR and LF, so this parser suits only logs whose texts are single
  // lines. A torn or interleaved record then fails to match instead of being swallowed as text.
  static const std::regex kRecord(
      "/\\*\r\n\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d  ([^\r\n]*)\r\n\\*/\r\n");
  size_t at = 0;
  std::smatch m;
  while (at < log.size()) {
    // Only the next 256 bytes are copied and matched, which keeps a log of some 256000 bytes cheap
    // to scan. Records must therefore be no longer than that.
    const std::string rest = log.substr(at, 256);
    // match_continuous ties the match to the current position; without it the search would skip
    // stray bytes between records and hide the damage.
    if (!std::regex_search(rest, m, kRecord, std::regex_constants::match_continuous)) return false;
    texts.push_back(m[1]);
    at += static_cast<size_t>(m.length(0));
  }
  return true;
}

class EventLogTest : public ::testing::Test {
 protected:
  // Gives the server an age of zero at the start of each test with a window of 30 s, so a test
  // picks the notifier or the clients just by how far it advances the clock.
  void SetUp() override {
    Settings().TimeBeforeSendErrorToGUI = 30;
    Settings().NoMessageBox = 0;
    SetStartMonotonicMs(clock_->MonotonicMs());
  }
  std::string Log() const { return ReadWholeFile(folder_.File("VosError.txt")); }

  ScopedSettings settings_;
  win32::testing::ScopedManualClock clock_;
  win32::testing::ScopedRecordingNotifier notifier_;
  ScopedSystemFolder folder_;
};

// A lone CR inside the text is kept as it is, and the severity passed to LogEvent does not appear
// in the file. The direct call shows the argument order month, day, year and the two-digit year:
// 2099 becomes 99.
TEST_F(EventLogTest, RecordIsStampTwoBlanksTextBetweenCommentMarks) {
  LogEvent("Errore asse X\rLinea: 4", -1);
  AppendEventLog("tempo reale");
  EXPECT_EQ(Log(), Record("Errore asse X\rLinea: 4") + Record("tempo reale"));
  EXPECT_EQ(FormatEventLogRecord("t", 12, 31, 2099, 23, 59, 58),
            "/*\r\n12/31/99 23:59:58  t\r\n*/\r\n");
}

// A binary program's bytes reach the log escaped; line ends, tabs and the code page's letters
// stay.
TEST_F(EventLogTest, ControlBytesAndARecordsEndMarkAreWrittenEscaped) {
  struct Case {
    std::string text, logged;
  };
  // The first text holds a NUL, so its length of 14 is given explicitly; built from the bare
  // literal it would end after six characters and the later escapes would go untested.
  const Case cases[] = {
      {std::string("riga \x01\x00\x1b\x7f fine", 14), "riga \\x01\\x00\\x1B\\x7F fine"},
      {"a\rb\tc\r\nd \xe8", "a\rb\tc\r\nd \xe8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatEventLogRecord(c.text, 1, 2, 2026, 3, 4, 5),
              "/*\r\n01/02/26 03:04:05  " + c.logged + "\r\n*/\r\n")
        << c.logged;
  }
}

// The size is tested before the new record is added: 256001 bytes moves the old log aside, while
// 256000 is still appended to and may end above the limit.
TEST_F(EventLogTest, ALogAbove256000BytesIsRotatedAndBeginsWithTheNewRecord) {
  const std::string old(256001, 'o');
  WriteWholeFile(folder_.File("VosError.txt"), old);
  LogEvent("nuovo", 0);
  EXPECT_EQ(Log(), Record("nuovo"));
  EXPECT_EQ(ReadWholeFile(folder_.File("VosError.1.txt")), old);

  // Exactly 256000 bytes is not yet too long.
  const std::string full(256000, 'f');
  WriteWholeFile(folder_.File("VosError.txt"), full);
  LogEvent("ancora", 0);
  EXPECT_EQ(Log(), full + Record("ancora"));
}

// Each generation must move up by one without overwriting its neighbour: gen1 ends in file 2, gen8
// in file 9, and gen9 is gone. The absence of file 10 shows that the chain ends there.
TEST_F(EventLogTest, RotationShiftsOlderLogsUpAndDropsTheNinth) {
  for (int g = 1; g <= 9; ++g) {
    WriteWholeFile(folder_.File("VosError." + std::to_string(g) + ".txt"),
                   "gen" + std::to_string(g));
  }
  WriteWholeFile(folder_.File("VosError.txt"), std::string(256001, 'c'));
  LogEvent("x", 0);
  EXPECT_EQ(ReadWholeFile(folder_.File("VosError.1.txt")), std::string(256001, 'c'));
  for (int g = 2; g <= 9; ++g) {
    EXPECT_EQ(ReadWholeFile(folder_.File("VosError." + std::to_string(g) + ".txt")),
              "gen" + std::to_string(g - 1));
  }
  EXPECT_FALSE(FileExists(folder_.File("VosError.10.txt")));
}

// Starts from the size that makes LogEvent rotate, and at age zero, when LogEvent would notify, so
// both differences between the two calls show in one run.
TEST_F(EventLogTest, AppendEventLogNeitherRotatesNorNotifies) {
  WriteWholeFile(folder_.File("VosError.txt"), std::string(256001, 'o'));
  AppendEventLog("rt");
  EXPECT_EQ(Log(), std::string(256001, 'o') + Record("rt"));
  EXPECT_FALSE(FileExists(folder_.File("VosError.1.txt")));
  EXPECT_TRUE(notifier_->Notices().empty());
}

TEST_F(EventLogTest, EightThreadsAcrossARotationLeaveEveryRecordWhole) {
  // Just below the limit, in whole records, so the run rotates once or more.
  std::string prefill;
  while (prefill.size() < kEventLogRotateBytes - 100) prefill += Record("riempimento");
  WriteWholeFile(folder_.File("VosError.txt"), prefill);
  // Silences the notifier, which 8000 errors within the first seconds would otherwise call each
  // time.
  Settings().NoMessageBox = 1;

  constexpr int kThreads = 8, kPerThread = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        LogEvent("T" + std::to_string(t) + "-" + std::to_string(i) + std::string(20, 'p'), 0);
      }
    });
  }
  for (auto& th : threads) th.join();

  // A multiset keeps duplicates, so a record written twice is seen as well as one that was lost.
  std::multiset<std::string> seen;
  int files = 0;
  // The workers write roughly 440000 bytes, enough for a second rotation, so their records must be
  // gathered from the rotated files too.
  for (const std::string name :
       {"VosError.txt", "VosError.1.txt", "VosError.2.txt", "VosError.3.txt"}) {
    if (!FileExists(folder_.File(name))) continue;
    ++files;
    std::vector<std::string> texts;
    ASSERT_TRUE(SplitRecords(ReadWholeFile(folder_.File(name)), texts)) << name;
    for (const std::string& text : texts) {
      if (text != "riempimento") seen.insert(text);
    }
  }
  EXPECT_GE(files, 2) << "the run crossed a rotation";
  // The total comes first: with exactly 8000 texts found and each expected text counted once
  // below, no foreign or damaged text can be among them.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      EXPECT_EQ(
          seen.count("T" + std::to_string(t) + "-" + std::to_string(i) + std::string(20, 'p')), 1u);
    }
  }
}

// Repeats the check with two processes, where a lock held only inside one process could not keep
// the records apart. The 800 short records of about 33 bytes carry the log over the limit, so a
// rotation falls within the run.
TEST_F(EventLogTest, AnotherProcessLoggingAtTheSameTimeKeepsRecordsWhole) {
  std::string prefill;
  while (prefill.size() < kEventLogRotateBytes - 2000) prefill += Record("riempimento");
  WriteWholeFile(folder_.File("VosError.txt"), prefill);
  Settings().NoMessageBox = 1;
  constexpr int kEach = 400;

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kEach; ++i) LogEvent("C" + std::to_string(i), 0);
    // _exit ends the child without running exit handlers or the fixture's destructors, which would
    // otherwise act on the folder the parent is still using.
    _exit(0);
  }
  for (int i = 0; i < kEach; ++i) LogEvent("P" + std::to_string(i), 0);
  int status = 0;
  // The child must have ended before the files are read, or its last records might still be
  // missing. Its exit status also tells a crash from a clean run.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::set<std::string> seen;
  for (const std::string name : {"VosError.txt", "VosError.1.txt", "VosError.2.txt"}) {
    if (!FileExists(folder_.File(name))) continue;
    std::vector<std::string> texts;
    ASSERT_TRUE(SplitRecords(ReadWholeFile(folder_.File(name)), texts)) << name;
    for (const std::string& text : texts) {
      if (text != "riempimento") {
        // Insertion fails on a text already present, so a record duplicated across the two
        // processes or by the rotation is reported by name.
        EXPECT_TRUE(seen.insert(text).second) << text;
      }
    }
  }
  EXPECT_EQ(seen.size(), 2u * kEach);
}

// At 10 s the age is inside the 30 s window and at 40 s outside it. Each error takes one path
// only, so the notice count stays at 1 after the second. The severity -2 arrives as the event's
// value, and both errors are in the file.
TEST_F(EventLogTest, TheFirstSecondsGoToTheNotifierLaterErrorsToEveryClient) {
  RecordingEventFiring firing;
  ScopedServerMainLoop main;

  clock_->Advance(10000);
  LogEvent("presto", 7);
  main.RunPending();
  ASSERT_EQ(notifier_->Notices().size(), 1u);
  EXPECT_EQ(notifier_->Notices()[0].caption, "Errore nel part program di esecuzione automatica");
  EXPECT_EQ(notifier_->Notices()[0].text, "presto");
  EXPECT_TRUE(firing.Events().empty()) << "no Evento during the first seconds";

  clock_->Advance(30000);  // 40 s after start
  LogEvent("tardi", -2);
  main.RunPending();
  EXPECT_EQ(notifier_->Notices().size(), 1u);
  ASSERT_EQ(firing.Events().size(), 1u);
  EXPECT_EQ(firing.Events()[0].name, "Evento");
  EXPECT_EQ(firing.Events()[0].kind, 5);
  EXPECT_EQ(firing.Events()[0].text, "tardi");
  EXPECT_EQ(firing.Events()[0].value, -2.0);
  EXPECT_EQ(Log(), Record("presto", "03/05/24 07:08:19") + Record("tardi", "03/05/24 07:08:49"));
}

// Builds its own helpers in place of the fixture, because the clock must start just below the
// 32-bit limit. After 10 s the tick reads 4999, smaller than at the start, while the monotonic
// count has gone from 1000 to 11000 and still gives an age of 10 s.
TEST(EventLogWindow, TheWindowIsTakenOnTheMonotonicCountAcrossATickWrap) {
  ScopedSettings settings;
  ScopedSystemFolder folder;
  win32::testing::ScopedRecordingNotifier notifier;
  // The 32-bit tick wraps 5 s after start.
  win32::testing::ScopedManualClock clock(0xFFFFFFFFu - 5000u, 1000);
  Settings().TimeBeforeSendErrorToGUI = 30;
  SetStartMonotonicMs(clock->MonotonicMs());
  RecordingEventFiring firing;
  ScopedServerMainLoop main;

  clock->Advance(10000);  // tick wrapped: still within the window
  LogEvent("dopo il giro", 1);
  main.RunPending();
  EXPECT_EQ(notifier->Notices().size(), 1u);
  EXPECT_TRUE(firing.Events().empty());

  clock->Advance(30000);
  LogEvent("fuori", 2);
  main.RunPending();
  ASSERT_EQ(firing.Events().size(), 1u);
  EXPECT_EQ(firing.Events()[0].value, 2.0);

  // 49.7 days on the tick comes back to the same tick value; the window does not.
  clock->Advance(0x100000000ull);
  LogEvent("molto dopo", 3);
  main.RunPending();
  EXPECT_EQ(notifier->Notices().size(), 1u);
  EXPECT_EQ(firing.Events().size(), 2u);
}

// A setting of 600 s does not keep the window open: at 33 s the error already goes to the clients.
// The start time is then moved to now, so the second error is back in the window; NoMessageBox
// drops its notice without sending an event instead, and the file still gets it.
TEST_F(EventLogTest, TheWindowIsCappedAt32SecondsAndNoMessageBoxSilencesIt) {
  RecordingEventFiring firing;
  ScopedServerMainLoop main;
  Settings().TimeBeforeSendErrorToGUI = 600;
  clock_->Advance(33000);
  LogEvent("oltre 32 s", 0);
  main.RunPending();
  EXPECT_EQ(firing.Events().size(), 1u);
  EXPECT_TRUE(notifier_->Notices().empty());

  SetStartMonotonicMs(clock_->MonotonicMs());
  Settings().NoMessageBox = 1;
  LogEvent("silenzio", 0);
  main.RunPending();
  EXPECT_TRUE(notifier_->Notices().empty());
  EXPECT_EQ(firing.Events().size(), 1u);
  EXPECT_EQ(Log(),
            Record("oltre 32 s", "03/05/24 07:08:42") + Record("silenzio", "03/05/24 07:08:42"));
}

TEST_F(EventLogTest, ALongTextIsWholeInTheFileAndCutTo254ForTheClients) {
  RecordingEventFiring firing;
  ScopedServerMainLoop main;
  clock_->Advance(40000);
  const std::string text(300, 'e');
  LogEvent(text, 5);
  main.RunPending();
  EXPECT_EQ(Log(), Record(text, "03/05/24 07:08:49"));
  ASSERT_EQ(firing.Events().size(), 1u);
  EXPECT_EQ(firing.Events()[0].text, std::string(254, 'e'));
}

// The server's age is zero here and no loop is set, so these notices can only come from LogEvent
// itself, during the call. A log that cannot be written must not stop them.
TEST_F(EventLogTest, WithoutASystemFolderOrWritableFileTheNotificationStillHappens) {
  SetSystemFolder(folder_.File("missing-folder"));
  LogEvent("perso", 0);
  EXPECT_EQ(notifier_->Notices().size(), 1u);
  SetSystemFolder("");
  LogEvent("perso anche", 0);
  EXPECT_EQ(notifier_->Notices().size(), 2u);
}

// Advances past the window so that the severity can be read from the event's value; the notice is
// not checked for one. The text is in the single-byte code page, hence the F9 byte.
TEST_F(EventLogTest, LogStringResourceLogsTheTextWithSeverityZero) {
  RecordingEventFiring firing;
  ScopedServerMainLoop main;
  clock_->Advance(40000);
  LogStringResource(MessageId::HandlesExhausted);
  main.RunPending();
  EXPECT_EQ(Log(), Record("Handler non pi\xF9 disponibile", "03/05/24 07:08:49"));
  ASSERT_EQ(firing.Events().size(), 1u);
  EXPECT_EQ(firing.Events()[0].value, 0.0);
}

TEST_F(EventLogTest, StopMachineOnErrorStopsOnlyWhenEmergencyOnErrorIsSet) {
  FakeDeviceServices devices;
  // These words are process-wide and the fixture does not set them, so the test gives both a known
  // value before the first call.
  MachineRunning = 1;
  MachineRunningChanged = 0;
  Settings().EmergencyOnError = 0;
  StopMachineOnError();
  EXPECT_EQ(MachineRunning, 1);
  EXPECT_TRUE(devices.Calls().empty());

  // Now the same call clears the running word, raises the changed word and makes exactly one
  // device call.
  Settings().EmergencyOnError = 1;
  StopMachineOnError();
  EXPECT_EQ(MachineRunning, 0);
  EXPECT_EQ(MachineRunningChanged, 1);
  ASSERT_EQ(devices.Calls().size(), 1u);
  EXPECT_EQ(devices.Calls()[0].target, "emergency");
  EXPECT_EQ(devices.Calls()[0].value, 10.0);
}

// A compiled program of three lines; line 2 has no instruction.
class TaskLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The line pool is shared by the whole process. The fixture deletes it in TearDown only if it
    // also created it, so a pool set up elsewhere survives.
    ownsPool_ = !GpLinePool.IsInitialised();
    if (ownsPool_) GpLinePool.InitCommandPool();
    lines_ = GpLinePool.CreatePoolList();
    const int sourceLines[3] = {4, 9, 17};
    for (int i = 0; i < 3; ++i) {
      GpLineRecord* line = GpLinePool.NewLine(lines_);
      line->sourceLine = sourceLines[i];
      // The second line keeps its source line but gets no instruction, which gives the tests a
      // valid position with nothing to quote.
      if (i == 1) continue;
      line->instruction = static_cast<GpInstruction*>(AllocateBlock(sizeof(GpInstruction)));
      win32::CopyText(line->instruction->sourceText, sizeof line->instruction->sourceText,
                      i == 0 ? "MOVE X 10" : "WAIT 5");
    }
    program_ = ProgramRecord{};
    win32::CopyText(program_.name, sizeof program_.name, "C:\\MACCHINA\\CICLO.GP");
    win32::CopyText(program_.displayName, sizeof program_.displayName, "CICLO");
    program_.lineIndex = lines_;
    context_ = ExecutionContext{};
    context_.program = &program_;
  }
  void TearDown() override {
    // The list goes back before the pool that holds its lines is deleted, and the header pool is
    // freed last, once the list's header has been returned.
    GpLinePool.DeleteLineList(lines_);
    if (ownsPool_) GpLinePool.DeletePool();
    FreeListHeaderPool();  // the headers went back to the shared free list
  }

  bool ownsPool_ = false;
  ListHeader* lines_ = nullptr;
  ProgramRecord program_{};
  ExecutionContext context_{};
};

TEST_F(TaskLocationTest, AppendsProgramLineAndSourceOfTheCurrentInstruction) {
  // The program counter counts from 1: position 3 is the third line, whose source line is 17. The
  // text shows the source line, not the counter.
  context_.programCounter = 3;
  std::string text = "Errore";
  ASSERT_TRUE(AppendTaskLocation(text, &context_));
  EXPECT_EQ(text, "Errore\rPart Pogram:CICLO\rLinea: 17\rCodice: WAIT 5");

  CommandRecord command{};
  // The command form finds the location through the command's context and then gives the same
  // layout.
  command.programContext = &context_;
  context_.programCounter = 1;
  std::string again = "E";
  ASSERT_TRUE(AppendCommandLocation(again, &command));
  EXPECT_EQ(again, "E\rPart Pogram:CICLO\rLinea: 4\rCodice: MOVE X 10");
}

// One text passes through all the failing calls and is compared at the end, so a call that
// appended part of a location before giving up would be caught. The zeroed command covers a
// command with no context.
TEST_F(TaskLocationTest, LeavesTheTextAloneWithoutProgramLineOrInstruction) {
  CommandRecord command{};
  std::string text = "Errore";
  for (int32_t position : {2, 0, 4, -1}) {  // no instruction; outside the line index
    context_.programCounter = position;
    EXPECT_FALSE(AppendTaskLocation(text, &context_)) << position;
  }
  context_.programCounter = 1;
  context_.program = nullptr;
  EXPECT_FALSE(AppendTaskLocation(text, &context_));
  EXPECT_FALSE(AppendTaskLocation(text, nullptr));
  EXPECT_FALSE(AppendCommandLocation(text, &command));
  EXPECT_FALSE(AppendCommandLocation(text, nullptr));
  EXPECT_EQ(text, "Errore");
}

}  // namespace
