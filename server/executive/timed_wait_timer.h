#pragma once
// The timed-wait timer (timer 9, every TempoScansione): the clock of task yields, step-mode
// waits and every other wait with a time window.
//
// Each tick completes the commands of the timed-wait list whose window [start, end) no
// longer holds the current tick, compared unsigned: an empty window, a passed end and a
// wrapped counter all end the wait. A command without a request argument stays.

// On the main loop; takes ExecutiveLock.
void TimedWaitTimerProc();
