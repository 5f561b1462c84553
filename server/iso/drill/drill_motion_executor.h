#pragma once
// The drilling motion executor: one block's motion element becomes motion requests for every
// process node of the drilling channel, on the CNC executor's requests and offer order
// (cnc_motion_executor.h) without its look-ahead, block tracking and end approach.
//
//   element ─► registers 99 and 9 once (a virtual pair's arm lengths as register 9)
//           ─► restart return (a module that takes it queues the block itself)
//           ─► path mode ─► tangential pre-rotation ─► motion program, or one move per node
//
// Results: 0 step done (the channel may wait on DrillChildWaitList), -999 call again when
// woken, -112 a refused request, reported with the program and block and set as the channel
// command's error word. Callers hold ExecutiveLock (the drilling block thread).
#include <cstdint>

#include "server/records/message_ids.h"

struct CommandRecord;
struct MotionElement;

// Logs at severity -5: for code 19 "Asse in oltre corsa" alone, else the message's text and
// the code; then, for a drilling channel command, "\r" "Part Pogram:" and the name of the
// open program it reads, and "\r" "Codice: " and the text of its block in execution, and
// sets the command's error word to -112. At most 320 characters, cut at the end.
void ReportHeadErrorForatrice(CommandRecord* command, MessageId text, int code);

int16_t ExecuteMotionBlockForatrice(MotionElement* element, CommandRecord* channel);

// The drilling channel on the shared motion requests (register 9, path-mode ends).
struct HeadMotionKind;
const HeadMotionKind& DrillMotionKind();

// The channel's motion programs for an element, under the head process's handle
// (drill_macros.h).
int16_t RunMotionProgramMode1Foratrice(CommandRecord* channel, MotionElement* element,
                                       int16_t firstGroup);
int16_t RunMotionProgramMode2Foratrice(CommandRecord* channel, MotionElement* element,
                                       int16_t firstGroup);
