#pragma once
// The operator display and keypad family (ED). Built: DIS, which writes the display lines or
// posts operator messages (row -1 kind 7, suppressed when it repeats the last one or while the
// alarm global counts; row -2 kind 8; row -3 kind 15 with six numbers) and then pauses the
// task WaitSEC seconds; DRT, which sets the watched items of the real-time display; KYB, the
// operator's key-in; OHI and IHI, the panel (panel_instructions.h).
#include <cstdint>

struct CommandRecord;

// Runs an ED instruction; the caller holds ExecutiveLock.
int16_t ExecDisplayInstruction(CommandRecord& command);

// The last row -1 message is forgotten (start-up, tests).
void ClearLastDisplayMessage();
