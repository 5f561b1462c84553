#pragma once
// The argument record of a task that waits for an ISO program or an MDI block it started on a
// CNC head (ISO, MDI): the output range the program's end may fill and the wait's code. The
// window is recorded here only: the record's own window stays 0, so the real-time timer never
// acts on the wait.
#include <cstdint>

constexpr uint32_t kProgramWaitCode = 0x71A0BEFAu;

#pragma pack(push, 1)
struct ProgramWaitRequest {
  int16_t outputCount;
  int16_t outputFirst;
  int16_t outputCursor;   // starts at the first index
  char outputLetters[2];  // of the first and the last output variable
  char label[32];         // empty: the wait names no label
  uint32_t completionCode;
  uint32_t startTick;  // ms; both 0 without a window
  uint32_t endTick;
};
#pragma pack(pop)
