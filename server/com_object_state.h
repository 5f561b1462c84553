#pragma once
// What the executive keeps in, and asks of, the server's COM object besides the events:
// switches and signal words the methods and StopAllTasks read and write, the I/O edge
// start and the ISO channel kills.
//
// Until the methods that use them exist, the operations do the least that is true:
// StartIoEdgeTask records the edge value and starts nothing, and the kills find nothing to
// stop.
#include <array>
#include <atomic>
#include <cstdint>

struct CommandRecord;

// Non-zero while the interface records the axis buffer; StopAllTasks sets 0.
extern int16_t AxisBufferRecording;

// The 128 system event signals, numbered -128 to -1; each a 16-bit state.
constexpr int kSystemEventSignalCount = 128;
extern std::array<int16_t, kSystemEventSignalCount> SystemEventSignals;
// The state of signal number (-128..-1); null for any other number.
int16_t* SystemEventSignal(int number);

// The words SubSystemCommand sets for the system: hold command and hold state, and the
// eight state words; StopAllTasks sets them all to 0. The hold words are read by the worker
// threads while the main thread and the methods write them: each is one atomic word.
struct SystemRunStateWordsType {
  std::atomic<int16_t> holdCommand{0};  // 1 after "HOLD", 0 after "CYCLESTART"
  std::atomic<int16_t> holdState{0};    // 1 held, 0 not held, -1 not yet known (after either)
  std::array<int16_t, 8> stateWords{};
  // Every word back to 0.
  void Reset() {
    holdCommand = 0;
    holdState = 0;
    stateWords.fill(0);
  }
};
extern SystemRunStateWordsType SystemRunStateWords;

// Records value (0 or 1) as the digital point's last edge value; 0: nothing failed. A point
// outside the digital table records nothing.
uint16_t StartIoEdgeTask(int digitalPoint, int16_t newValue);
int16_t LastEdgeValue(int digitalPoint);  // -1 when none was recorded

// Stop the ISO channel a command runs: no channel is running yet, so nothing to stop.
void KillIsoCncProgram(CommandRecord* channelCommand);
void KillIsoLatheProgram(CommandRecord* channelCommand);
void KillIsoDrillProgram(CommandRecord* channelCommand);

// The drilling library pair (ResetDrillLibraryHandle, UnloadDrillLibrary) lives with the
// ISO channel slots (iso_channel_slots.h).
