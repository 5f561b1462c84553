#pragma once
// The machine-management operations on a head's set-up tables: ROP copies fields of a
// tool, corrector, origin or parameter-slot record into variables, OTC writes them, clears
// or swaps a record and extends a table. The table file of a head comes from the head links
// of sistema.txt:
//
//   [AbbinamentoNumeroTesta] Base_NumeroTesta, Testa<n>_NumeroTesta   head number
//   [AbbinamentoNomeProcesso] Base_NOME_PROCESSO, Testa<n>_NOME_PROCESSO  process name
//   [AbbinamentoTOOL] <prefix>_FILE_TOOL   (ORIGINI FILE_ORIGINE, CORREZ FILE_CORREZIONI,
//                                           PARAMETRI FILE_PARAMETRI)
//
// Both run under ExecutiveLock; the files are the head readers' (head_tables.h), read and
// written key by key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct CommandRecord;
struct InstructionArgument;

int16_t ExecReadTableRecord(CommandRecord& command);   // ROP
int16_t ExecWriteTableRecord(CommandRecord& command);  // OTC

// Record operations on one table file (a Windows path). Swapping first gives every missing
// key of both records its default, then exchanges the values key by key.
void SwapOriginRecords(int a, int b, const std::string& path);
void SwapToolRecords(int a, int b, const std::string& path);
// Descrizione (and a tool's PartProgramGAL) empty, every other key "  0.000".
void ClearOriginRecord(int n, const std::string& path);
void ClearCorrectorRecord(int n, const std::string& path);
void ClearToolRecord(int n, const std::string& path);

// Up to and including the last backslash, and the rest; no backslash: "" and the path.
void SplitFolderAndFileName(std::string_view path, std::string& folder, std::string& fileName);

// A head of sistema.txt's links: its key prefix and its number.
struct HeadLink {
  std::string prefix;  // "Base" or "Testa<n>"
  long number = 0;     // the head number
};
// The head an argument names: a value by its number, a text by its process name (or BASE);
// none when no link names it.
std::optional<HeadLink> FindHeadLink(InstructionArgument& argument, const CommandRecord& command);
std::optional<HeadLink> FindHeadLinkByNumber(long number);
