#pragma once
// The constant-surface-speed spindle command of a lathe channel (G96): created on the I/O-wait
// list after a G96 block with the spindle started, refreshed by each further G96 block, ended
// by M5, M2 and M30 (executive/spindle_following.h runs it).
//
//   channel command ◄──spindleFollowing──► spindle command (I/O-wait list, owner kind 1)
//                                            surfaceSpeed: SurfaceSpeedArgument, code 123
//
// The argument goes back to the pool exactly once: here at its end, or with the command's
// release (a kill, StopAllTasks), or on the I/O-wait pass after its channel is gone. Caller
// holds ExecutiveLock (the lathe block thread).
struct CommandRecord;

// Nothing without a process node or without a spindle on the first one.
void StartSpindleCommandTornio(CommandRecord* channel);
// While the head's G96 word is 96: the word := 0 and the channel's spindle command ends (its
// argument back, its motion cancelled, completed). Nothing without one.
void EndSpindleCommandTornio(CommandRecord* channel);
