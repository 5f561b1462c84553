// PlaySound: Windows paths mapped, unreadable files refused before any player runs, the
// player's answer returned, the first failure logged once; the process player on stand-in
// programs.
#include "platform/win32/sound.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/win32/tests/fakes/fake_sound_player.h"
#include "platform/win32/tests/fakes/temp_folder.h"

namespace win32 {
namespace {

// Without SND_ASYNC the call is synchronous, so it can return what the player answered.
constexpr uint32_t kServerFlags = SND_FILENAME | SND_NOWAIT | SND_NODEFAULT;

// Whether a failure has been logged is state that outlives a test, so it is reset before and
// after: the tests here start with no failure logged and leave none behind. folder_ is declared
// before registry_, which is built on it.
class PlaySoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSoundFailureLog();
    folder_.Write("c/SUONI/Avviso.wav", "RIFF");
  }
  void TearDown() override { ResetSoundFailureLog(); }

  testing::TempFolder folder_;
  testing::ScopedRegistry registry_{folder_};
  testing::FakeSoundPlayer player_;
};

TEST_F(PlaySoundTest, PlaysTheMappedFileAndAnswersThePlayersResult) {
  EXPECT_EQ(PlaySound("C:\\SUONI\\AVVISO.WAV", nullptr, kServerFlags), 1);
  ASSERT_EQ(player_.Plays().size(), 1u);
  // The request is in capitals, yet the player gets the name as it stands on disk: the lookup
  // ignores case and hands on the real spelling, which a case-sensitive file system needs.
  EXPECT_EQ(player_.Plays()[0], registry_.DriveC() + "/SUONI/Avviso.wav");
  EXPECT_TRUE(player_.NoWaits()[0]) << "SND_NOWAIT: a busy device gives up at once";
  EXPECT_FALSE(SoundFailureLogged());

  EXPECT_EQ(PlaySound("C:\\SUONI\\AVVISO.WAV", nullptr, SND_FILENAME), 1);
  // Index 1 is the second play, made without SND_NOWAIT.
  EXPECT_FALSE(player_.NoWaits()[1]);

  // From here the fake refuses, which must come back as 0 and count as a failure.
  player_.played = false;
  EXPECT_EQ(PlaySound("C:\\SUONI\\AVVISO.WAV", nullptr, kServerFlags), 0);
  EXPECT_TRUE(SoundFailureLogged());
}

TEST_F(PlaySoundTest, RefusesWhatCannotBePlayedWithoutRunningThePlayer) {
  folder_.Write("c/SUONI/chiuso.wav", "RIFF");
  ::chmod((registry_.DriveC() + "/SUONI/chiuso.wav").c_str(), 0);
  // Root can read a file whatever its mode, so for root the file with mode 0 would be played and
  // that check is left out.
  const bool rootReadsAnything = ::geteuid() == 0;
  struct Case {
    const char* what;
    const char* sound;
    uint32_t flags;
  };
  // The third and fourth cases name a file that can be played, so it is their flags alone that
  // cause the refusal.
  const Case cases[] = {
      {"a missing file", "C:\\SUONI\\NESSUNO.WAV", kServerFlags},
      {"a folder", "C:\\SUONI", kServerFlags},
      {"no file name flag", "C:\\SUONI\\AVVISO.WAV", SND_NOWAIT},
      {"asynchronous play", "C:\\SUONI\\AVVISO.WAV", kServerFlags | SND_ASYNC},
      {"no sound", nullptr, kServerFlags},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PlaySound(c.sound, nullptr, c.flags), 0);
  }
  if (!rootReadsAnything) {
    EXPECT_EQ(PlaySound("C:\\SUONI\\CHIUSO.WAV", nullptr, kServerFlags), 0);
  }
  // The result 0 would look the same if the player had run and failed; the empty list shows that
  // it was never asked.
  EXPECT_TRUE(player_.Plays().empty());
  EXPECT_TRUE(SoundFailureLogged());
}

TEST_F(PlaySoundTest, LogsOnlyTheFirstFailure) {
  // The three failures come from the player, a missing file and the player again. The first reason
  // must be in the log and the second must not.
  player_.played = false;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(PlaySound("C:\\SUONI\\AVVISO.WAV", nullptr, kServerFlags), 0);
  EXPECT_EQ(PlaySound("C:\\SUONI\\NESSUNO.WAV", nullptr, kServerFlags), 0);
  EXPECT_EQ(PlaySound("C:\\SUONI\\AVVISO.WAV", nullptr, kServerFlags), 0);
  // This also ends the capture, so it comes before the checks, whose own messages should reach the
  // real stderr.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("the fake player refused"), std::string::npos) << log;
  EXPECT_EQ(log.find("NESSUNO"), std::string::npos) << log;
  // The first and the last match are at the same place, so the prefix occurs once.
  EXPECT_EQ(log.find("sound:"), log.rfind("sound:")) << "one line only: " << log;
}

TEST(ProcessSoundPlayerTest, RunsTheProgramAndReadsItsExitStatus) {
  testing::TempFolder folder;
  const std::string file = folder.Write("-beep.wav", "RIFF");
  // The standard programs true and false ignore their arguments and exit with 0 and 1, which gives
  // a success and a refusal without any sound device.
  EXPECT_TRUE(ProcessSoundPlayer("true").Play(file, true).played);
  const SoundOutcome refused = ProcessSoundPlayer("false").Play(file, true);
  EXPECT_FALSE(refused.played);
  EXPECT_NE(refused.failure.find("status 1"), std::string::npos) << refused.failure;
  // A program that cannot be started is reported as an ordinary failure with a reason.
  const SoundOutcome missing = ProcessSoundPlayer("velomarch-no-such-player").Play(file, false);
  EXPECT_FALSE(missing.played);
  EXPECT_FALSE(missing.failure.empty());
}

TEST(ProcessSoundPlayerTest, PassesTheFileAfterTheOptionsWithoutAShell) {
  // A stand-in player that succeeds only for exactly "-q -N -- <file>", the file with a
  // blank, a quote and a leading dash, none of which a shell may touch.
  testing::TempFolder folder;
  const std::string file = folder.Write("-a b'c.wav", "RIFF");
  // The script's exit status is that of its last test, so a wrong argument count, option or file
  // name makes Play report a failure.
  const std::string script = folder.Write(
      "player.sh",
      "#!/bin/sh\n[ \"$#\" -eq 4 ] && [ \"$1\" = -q ] && [ \"$2\" = -N ] && [ \"$3\" = -- ] && "
      "[ -f \"$4\" ]\n");
  ::chmod(script.c_str(), 0700);
  EXPECT_TRUE(ProcessSoundPlayer(script).Play(file, true).played);
  // Without -N three arguments are left, and the script's count of 4 fails.
  EXPECT_FALSE(ProcessSoundPlayer(script).Play(file, false).played) << "no -N without SND_NOWAIT";
}

}  // namespace
}  // namespace win32
