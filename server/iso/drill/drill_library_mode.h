#pragma once
// A drilling program in library mode: the drilling-instruction library's instructions become
// drilling blocks, one per call of SynthesizeDrillBlock (the parser of interpreter mode 9).
//
//   first call            the opening block: O1
//   until measured        a measurement block per hole (M-100 X Y K type Q diameter), from the
//                         settings file's list or the library; then the placement fit
//   then                  the pending blocks first (tool-life blocks, the end marker), else the
//                         next instruction: 1998 a preselection T, 1999 M6 T, 2001 a rapid
//                         X Y, any other code element data only; at the end M30, then the end
//                         marker (hasWords 99)
//
// Every block made of an instruction carries its element block. The library's records are
// outside input: an X, Y or value that is not finite ends the program (message 180 with the
// instruction number) and nothing of it reaches motion. Callers hold ExecutiveLock (the
// drilling block thread); the library is called under the drilling-list lock.
#include <cstdint>

struct CommandRecord;
struct IsoBlockForatrice;

// The head's InterpreterMode of a program in library mode.
inline constexpr int16_t kDrillLibraryInterpreter = 9;
inline constexpr int16_t kDrillEndMarker = 99;
inline constexpr int32_t kHoleMeasurementCode = -100;

// 1 with the block made; 0 when an instruction was refused (reported, the program ends).
int16_t SynthesizeDrillBlock(char* line, IsoBlockForatrice& block, int16_t parseMode, int16_t head,
                             CommandRecord* command);

// A copy of block into the first free pending slot; false when all 16 are taken.
bool QueuePendingDrillBlock(CommandRecord* command, const IsoBlockForatrice& block);

// Tool life by holes for the head's current tool (MaxLife set, Spec 0): a tool change to it
// and a preselection, or the preselection alone. Both return 0.
int16_t QueueToolLifeCommandsForatrice(CommandRecord* command, int16_t head);
int16_t QueueToolLifeBlockForatrice(CommandRecord* command, int16_t head);
