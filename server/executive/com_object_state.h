#pragma once
// What the executive keeps in, and asks of, the server's COM object besides the events:
// switches and state words the methods and StopAllTasks read and write, the I/O edge start
// and the ISO channel kills. The 128 event signals live in event_signals.h.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

struct CommandRecord;
struct IoPointDefinition;

// The last operator message posted by a program (an automation task's display instruction
// or an ISO block's message): the same text is not posted twice in a row. Under
// ExecutiveLock.
std::string& LastOperatorMessage();

// Non-zero while the interface records the axis buffer; StopAllTasks sets 0.
extern int16_t AxisBufferRecording;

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

// The edge task of a point for its new value (0 or 1), under ExecutiveLock: 0 started or
// nothing to do, 1 the program cannot be loaded, 2 a task of it already runs with run mode
// 2, or the entry label is missing. The point's last edge value becomes newValue.
int16_t StartIoEdgeTask(IoPointDefinition* point, uint8_t newValue);
// The edge task of the digital output in slot digitalPoint; a slot outside the table or
// without a point starts nothing and answers 0.
uint16_t StartIoEdgeTask(int digitalPoint, int16_t newValue);
// The output's last edge value (its TASKCHANGEVALUE); -1 for a slot without a point.
int16_t LastEdgeValue(int digitalPoint);

// The ISO channels' stops (StopIso*Channel of iso_channel_control.h), installed by the
// start-up (process/layer_hooks.h). Until then no channel runs and a kill stops nothing.
struct IsoChannelStops {
  void (*cnc)(CommandRecord* channel) = nullptr;
  void (*lathe)(CommandRecord* channel) = nullptr;
  void (*drill)(CommandRecord* channel) = nullptr;
};
void SetIsoChannelStops(const IsoChannelStops& stops);

// Stop the ISO channel a command runs. Caller holds ExecutiveLock.
void KillIsoCncProgram(CommandRecord* channelCommand);
void KillIsoLatheProgram(CommandRecord* channelCommand);
void KillIsoDrillProgram(CommandRecord* channelCommand);

// The drilling library's handle (ResetDrillLibraryHandle) lives with the ISO channel slots
// (iso_channel_slots.h), its close with the drilling-list methods (CloseDrillLibrary).
