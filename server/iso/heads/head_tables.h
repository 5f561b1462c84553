#pragma once
// The six tables of a CNC head (tools, tool data, correctors, origins, E-parameter slots,
// M/G macro slots): INI files shared with the station's set-up pages, and their rows in the
// head's HeadArea.
//
//   tool.dat       [ParametriGeneraliTool] NumeroTool         [T<n>] Descrizione .. Free4
//   datatool.dat   [ParametriGeneraliDataTool] NumeroDataTool [D<n>] Descrizione .. V_shift_4
//   correz.dat     [ParametriGeneraliCorrettori]              [C<n>] Descrizione .. Free4
//   origin.dat     [ParametriGeneraliOrigini] NumeroOrigini   [O<n>] X .. W (written only)
//   slotparam.dat  [ParametriGenerali] NumeroParametri, Slot_<n> = number,value
//   slotGM.dat     [ParametriGeneraliMoG] NumeroMoG, [Fun<n>] .., the two catch-all macros
//
// Every key is read with "-999" meaning missing (settings_convention.h); a missing key's
// default is written back in read order, the defaults of one section in one atomic replace,
// so a file created from nothing holds its keys in read order. A file that cannot be written
// (read-only, unreadable, a path that does not map) gives the defaults in memory, is left
// as it is and is logged once until a write to it succeeds again.
//
// Counts read are held within 0 and the rows the area holds (100, 33, 30 macro slots, 8000
// E parameters). The count readers only mark rows not loaded (number 0); a row reader loads
// a row at its first use and leaves a loaded one alone. Paths are Windows paths, stored in
// the area's path fields and mapped where the files are opened.
//
// Every operation expects ExecutiveLock held by the caller (the channel threads, the COM
// methods); none returns a result, none reports to its caller. A missing command, channel
// record, head area or process node, and a row index outside its table: no effect.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/profile_batch.h"

struct CommandRecord;
struct HeadSettings;
struct DrillHeadSettings;
struct IsoBlock;

// ---- the file names of a head ----

enum class HeadTable { Tools, DataTools, Correctors, Origins, SlotParams, SlotGm };

// The file a head's settings name for a table, or, when they name none, the table's default
// name ("tool.dat" ...) in the system folder (PathSistema). Null settings: the default.
std::string_view HeadTableDefaultName(HeadTable table);
std::string CncHeadTablePath(const HeadSettings* head, HeadTable table);
std::string DrillHeadTablePath(const DrillHeadSettings* head, HeadTable table);

// ---- readers (the channel command's CNC or drilling channel record names the head) ----

void ReadToolCountCnc(CommandRecord* channel, std::string_view path);
// NumeroDataTool, then TipoTool.
void ReadDataToolCountCnc(CommandRecord* channel, std::string_view path);
void ReadCorrectorCountCnc(CommandRecord* channel, std::string_view path);
// A NumeroOrigini that is not a number gives no origins.
void ReadOriginCountCnc(CommandRecord* channel, std::string_view path);
// Sets the E parameters the entries name, in order (an entry may use those set before it);
// entries outside 1..8000 or that do not evaluate are skipped, nothing is written back.
void ReadSlotParamsCnc(CommandRecord* channel, std::string_view path);
// Refills the macro slots: one per Fun<n> section that has iD and Kind, from position 0,
// then the catch-all M slot at position NumeroMoG and the catch-all G slot after it.
// Positions not filled keep what they held. At most 32 inputs and outputs per slot; an
// input name or output expression over 31 characters drops its entry (logged once per read).
void ReadSlotGmCnc(CommandRecord* channel, std::string_view path);

// The drilling head's readers (the channel command's drilling record names the head): as
// the CNC's, but a negative tool, data-tool or corrector count is kept as read (re-arming no
// row), and a catch-all without threshold also loses its program name. The slot readers
// answer the status of the last evaluation they made (0 none or success).
int16_t ReadToolCountForatrice(CommandRecord* channel, std::string_view path);
int16_t ReadDataToolCountForatrice(CommandRecord* channel, std::string_view path);
int16_t ReadCorrectorCountForatrice(CommandRecord* channel, std::string_view path);
int16_t ReadOriginCountForatrice(CommandRecord* channel, std::string_view path);
int16_t ReadSlotParamsForatrice(CommandRecord* channel, std::string_view path);
int16_t ReadSlotGmForatrice(CommandRecord* channel, std::string_view path);

// The lathe head's readers (the channel command's lathe record names the head): the
// drilling head's rules, but the parameter slots number the parameters from 0 (index
// 0..7999 sets the parameter at that place) and a NumeroParametri of 8000 or more reads
// 7999 slots.
int16_t ReadToolCountTornio(CommandRecord* channel, std::string_view path);
int16_t ReadDataToolCountTornio(CommandRecord* channel, std::string_view path);
int16_t ReadCorrectorCountTornio(CommandRecord* channel, std::string_view path);
int16_t ReadOriginCountTornio(CommandRecord* channel, std::string_view path);
int16_t ReadSlotParamsTornio(CommandRecord* channel, std::string_view path);
int16_t ReadSlotGmTornio(CommandRecord* channel, std::string_view path);

// Row i (0-based) from section T<i+1> (D<i+1>, C<i+1>) unless it is loaded. A caller
// forces a new read by setting the row's number to 0 first.
void ReadToolRow(int row, int16_t head, std::string_view path);
void ReadDataToolRow(int row, int16_t head, std::string_view path);
void ReadCorrectorRow(int row, int16_t head, std::string_view path);
// Row i from section O<i+1>: the X to W values (what the origin writer stores as measured).
void ReadOriginRow(int row, int16_t head, std::string_view path);

// Part 1 (up to the first comma, blank, tab or ';') or part 2 (after the first comma, up to
// the next comma, blank, tab or ';') of a two-part entry such as "3,SPEED"; any other part
// gives an empty text. The destination always ends with a NUL (cut to fit).
void SplitSlotInputField(int part, char* destination, size_t destinationSize, const char* source);

// ---- writers (the table executor's; the head is the channel record's) ----

// The block's last X, Y or Z word names the measuring axis (the head's slot 1, 2 or 3 on
// the channel's first process node) and the value written; LC = register 9 + register 2 -
// value, LC_O = value, LC_I = 0, each "%7.4lf", in one replace. The words' flags are
// cleared. Nothing is written (and no flag changes) for a block without X, Y or Z or a
// channel without a process node; nothing for that row when the node holds no axis in the
// slot or a register read is refused (logged once with axis and status).
void WriteToolRow(IsoBlock& block, int row, int16_t head, std::string_view path,
                  CommandRecord* channel);
void WriteCorrectorRow(IsoBlock& block, int row, int16_t head, std::string_view path,
                       CommandRecord* channel);
// The same for each of X, Y, Z, U, V and W (never A, B, C): key = measured, key_O = value.
void WriteOriginRow(IsoBlock& block, int row, int16_t head, std::string_view path,
                    CommandRecord* channel);

// NumeroTool (NumeroOrigini, NumeroCorrettori) = the block's T (O, D) number, which becomes
// the head's count (held within the rows).
void WriteToolCount(const IsoBlock& block, int16_t head, std::string_view path);
void WriteOriginCount(const IsoBlock& block, int16_t head, std::string_view path);
void WriteCorrectorCount(const IsoBlock& block, int16_t head, std::string_view path);

// ---- shared with the tool-life writer ----

// Applies one section batch to a table file in one atomic replace. false when the path does
// not map or the file cannot be written: logged once per file until a write to it succeeds.
bool WriteTableSection(std::string_view path, const win32::ProfileSectionBatch& batch);
