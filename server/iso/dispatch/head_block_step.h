#pragma once
// The block step of a CNC, drilling or lathe channel: one call runs the current block's phases as
// far as they go without waiting, each handed to its executor, and returns when one has moved the
// channel command to a wait list. The block's phase word says where the next call goes on.
//
//   phase  0/17 table words (T D O, tool data)      4   G codes and motion (axis parameters
//          1    feed and speed                          first while a cycle is set up)
//          2/16 M group A, slot 1                   5   motion queued, M group B slot 1
//          3    M group A, slot 2                   6   M group B slot 2
//          7    macro (H)                           99  program end reached in group B
//   (17 and 16 are the retries of the table phase and of group A's first slot.)
//
// A drilling block has an origin phase (G53/G54) after its table words and the phases after it
// one further on (feed and speed 2, group A 3-4, G codes 5, motion and group B 6-7, 8 no macro);
// its restart search ends at the first block whose record number reaches the target, given or
// stored: the restart point ([InfoBloccoForatrice]) is written, the channel waits ("Attendo
// via per blocco Foratrice", kind 11, -9616 behind another) and the head's tool-life blocks
// are queued; a block its search passes with motion counts its element as done. A drilling
// '>' line is queued as a comment.
//
// Blocks without words: a comment is queued; a header line ('>') is queued, the motion ring
// flushed and the directive run (its error is the step's result); a message is posted (kind 13,
// not repeated, then a WaitSEC pause); an input request waits for the client's answer.
//
// Restart search (the channel's restartSwitch): blocks only rebuild the head's state until
// the restart block: by number, the first block whose N reaches it runs on from phase 2; by
// count (the stored restart block), once the executed blocks exceed it, the restart point
// goes to puntoinizio.txt and the channel waits for the operator's start
// ("Attendo via per blocco cnc", EventoDoppio kind 10), then the block runs from phase 2.
//
// Results: 0 (the caller sees from the command's list whether the channel stays), 9999 end
// of the program or subprogram, or an executor's error (-112: already reported).
// Caller holds ExecutiveLock (the CNC block thread).
#include <cstdint>
#include <string>

#include "server/iso/cnc/cnc_g_executor.h"  // kPhaseGCodesCnc, kPhaseGCodesForatrice

struct CommandRecord;

inline constexpr int16_t kBlockStepDone = 0;
inline constexpr int16_t kBlockStepEnd = 9999;
inline constexpr int16_t kBlockStepReported = -112;
inline constexpr int16_t kPhaseElementRestart = -89;
inline constexpr int16_t kPhaseFirstMGroup = 2;
inline constexpr int16_t kPhaseProgramEnd = 99;

// Service-request wait codes of a restart waiter: the one shown, and a CNC one behind it.
inline constexpr int32_t kRestartWaitShown = -9696;
inline constexpr int32_t kRestartWaitBehind = -9617;
inline constexpr int16_t kRestartEventKind = 10;
inline constexpr const char* kRestartWaitText = "Attendo via per blocco cnc";
inline constexpr const char* kRestartPointSection = "InfoBloccoCNC";
inline constexpr int16_t kOperatorMessageKind = 13;
inline constexpr int16_t kNumberedMessageKind = 14;  // a CNC message with its six numbers
inline constexpr int16_t kInputRequestKind = 6;

inline constexpr const char* kRestartPointSectionForatrice = "InfoBloccoForatrice";
inline constexpr const char* kRestartWaitTextForatrice = "Attendo via per blocco Foratrice";
inline constexpr int16_t kRestartEventKindForatrice = 11;
inline constexpr int32_t kRestartWaitBehindForatrice = -9616;

inline constexpr const char* kRestartPointSectionTornio = "InfoBloccoTORNIO";
inline constexpr const char* kRestartWaitTextTornio = "Attendo via per blocco TORNIO";
inline constexpr int16_t kRestartEventKindTornio = 12;
inline constexpr int32_t kRestartWaitBehindTornio = -9615;

int16_t ExecuteCncBlock(CommandRecord* channel);
int16_t ExecuteDrillBlock(CommandRecord* channel);
// The lathe step: the drilling phase table on the lathe executors (G53/G54 its origin phase,
// H nothing); G41/G42 with an orientation 1-8 set the head's tool-nose request and G40 clears
// it before the G codes; after the last phase a G96 block turns the head's constant surface
// speed on and, with the spindle started, starts or refreshes its spindle command; an end
// request stops the phases. Its restart search ends by N number or, at a stored block, at the
// first block whose line reaches it ([InfoBloccoTORNIO], "Attendo via per blocco TORNIO",
// kind 12, -9615 behind another).
int16_t ExecuteLatheBlock(CommandRecord* channel);

// F and S of the block in execution into the head: the feed, both spindle-speed copies.
int16_t CopyFeedSpeedCnc(CommandRecord* channel);

// The replay of a block while a replay run (start bit 8), a motion-only run (bit 9) or a
// restart search (bit 16) is on, step by step on the kind's phase table with the replay
// routines of restart_replay.h: table words, G53/G54 (drilling, lathe), feed and speed, M
// group A, the G codes and their element (a motion-only run outside a search runs its axis
// parameters, G executor and motion queue instead), the block's notice (or, moving, its queue
// entry), M group B, no macro. A CNC search counts its blocks once by line; a drilling search
// reports each motion block's element done; a lathe replay run replays an open profile
// cycle's elements within the call. A block without words gets its notice and a '>' line its
// directive. 0, 9999 at M30; a routine that waits leaves the block at its re-entry step.
int16_t ScanRestartStateCnc(CommandRecord* channel);
int16_t ScanRestartStateForatrice(CommandRecord* channel);
int16_t ScanRestartStateTornio(CommandRecord* channel);

// "-999" and 0 for an axis without a name; numbers as the page reads them: 7 wide with 3
// decimals when they fit, else plain "%.3f".
std::string RestartPointNumber(double value);
