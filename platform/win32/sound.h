#pragma once
// PlaySound as the server calls it: a WAV file named by a Windows path, played to its end.
//
// The file is played by a player program (aplay, from alsa-utils), run without a shell
// and waited for. SND_NOWAIT becomes aplay's -N: a busy sound device gives up at once
// instead of waiting for it. Only SND_FILENAME sounds are supported; there is no default
// sound and no asynchronous play. The first failure of the process is logged to stderr.
//
// Tests replace the player (SetCurrentSoundPlayer) and never make a sound.
#include <cstdint>
#include <string>

namespace win32 {

inline constexpr uint32_t SND_SYNC = 0x0000;
inline constexpr uint32_t SND_ASYNC = 0x0001;
inline constexpr uint32_t SND_NODEFAULT = 0x0002;
inline constexpr uint32_t SND_NOWAIT = 0x2000;
inline constexpr uint32_t SND_FILENAME = 0x20000;

struct SoundOutcome {
  bool played = false;
  std::string failure;  // why not, when not played (for the log)
};

// Plays one file, returning when it has finished (or failed).
class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // hostPath: an existing, readable file. noWait: fail at once when the device is busy.
  virtual SoundOutcome Play(const std::string& hostPath, bool noWait) = 0;
};

// Runs `program -q [-N] -- file` as a child process and waits for it; played when it
// exits with status 0.
class ProcessSoundPlayer final : public SoundPlayer {
 public:
  explicit ProcessSoundPlayer(std::string program = "aplay") : program_(std::move(program)) {}
  SoundOutcome Play(const std::string& hostPath, bool noWait) override;

 private:
  std::string program_;  // looked up on PATH when it holds no '/'
};

SoundPlayer& CurrentSoundPlayer();
void SetCurrentSoundPlayer(SoundPlayer* player);  // nullptr restores aplay

// 1 when the sound was played to its end; 0 when it was not: no SND_FILENAME, SND_ASYNC
// asked, a path that does not map or names no readable file, or the player failed.
// module is ignored (resources are not supported). Blocks for the length of the sound.
int PlaySound(const char* sound, void* module, uint32_t flags);

// True once a failure has been logged (the log holds only the first); for tests.
bool SoundFailureLogged();
void ResetSoundFailureLog();

}  // namespace win32
