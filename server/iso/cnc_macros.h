#pragma once
// The automation macros a CNC channel starts: the program of the macro slot bound to an M,
// G or H code (slotGM.dat), and a program a header directive names. Each opens the program
// from the automation folder (NAME, then NAME.PP), fills its locals and queues it as a task
// on the process-step thread; a macro's channel waits for it on the child-wait list.
//
//   L1-L4  tool axis, spindle, axis-spindle, unit of the head's first node (0 when none)
//   L5     programmed spindle speed (not for named programs)
//   L6-L18 (M, G, H) kind, code, no-context flag, K Q J I H, origin, tool, corrector
//   inputs the slot's "local,name" pairs: a head value, a block word (consumed) or an
//          expression over the head's E parameters
//
// Caller holds ExecutiveLock; the process-step thread is woken after it is left.
#include <cstdint>
#include <string_view>

struct CommandRecord;

inline constexpr int16_t kMacroM = 1;
inline constexpr int16_t kMacroG = 2;
inline constexpr int16_t kMacroToolChange = 3;   // M6 (code not used)
inline constexpr int16_t kMacroToolSelect = 4;   // T word (code = T); -4 with M6 in the block
inline constexpr int16_t kMacroWornOutTool = 5;  // the tool in the spindle is worn out
inline constexpr int16_t kMacroH = 6;
inline constexpr int16_t kMacroNamedBeside = 7;  // a named program that runs beside the channel

inline constexpr int16_t kMacroQueued = 0;
inline constexpr int16_t kMacroNoSlot = -1;
inline constexpr int16_t kMacroNotOpened = -2;

// Locals every start provides, and those of the other starts.
inline constexpr int16_t kGmMacroLocals = 18;
inline constexpr int16_t kMacroLocals = 64;

// Kinds 1 (M), 2 (G) and 6 (H): 0 queued (or the slot names no program), -1 no slot serves
// the code (an empty program counts as none), -2 the program does not open. Tool kinds 3, 4
// (-4) and 5: the tool's PartProgramGAL, or the channel's tool program; none to run sets the
// head's tool-change-done flag (a worn-out tool's RealLife := MaxLife) and gives 0.
int16_t RunGmMacroCnc(CommandRecord* channel, int16_t kind, int32_t code);
// Kind 6: the channel waits for it; any other kind runs beside it with the head's done bit.
int16_t RunNamedProgramCnc(CommandRecord* channel, int16_t kind, std::string_view name);
