#pragma once
// The timed-wait timer (timer 9, every TempoScansione): the clock of task yields, step-mode
// waits and every other wait with a time window.
//
// Each tick completes the commands of the timed-wait list whose window [start, end) no
// longer holds the current tick, measured from the start in unsigned 32 bits: an empty
// window and a passed end end the wait, a window across the counter's wrap lasts its
// length. A command without a request argument stays.

// On the main loop; takes ExecutiveLock.
void TimedWaitTimerProc();
