#pragma once
// The acknowledge list (WinWaitList): tasks locked by LCK and acknowledge-form I/O waits
// parked after their time-out. One release serves ULK and SystemCommand 4.

// Empties the acknowledge list: an acknowledge-form wait ("WIN ") posts its text, gets a new
// window from now and goes back to the I/O-wait list; every other command is completed.
// Takes ExecutiveLock (re-entry from a holder is fine).
void ReleaseParkedCommands();
