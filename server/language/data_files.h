#pragma once
// The data-file family (FI): FWA appends a line of values and texts, FWR and SCR a record
// line, FRD and LEG read one line's numbers (LEG 1: numbers and characters) into variables
// and keep the file open for the next line, FOC and AZZ empty or delete a file; ODC does
// nothing, OPT answers -105.
//
// Names resolve '#' numbers (DATA#G3.TXT with G3 = 7.9 is DATA7.TXT); relative names land in
// PathUtente. A name with a ".." component, or outside PathUtente and the DataRoots folders,
// is refused and logged: no program can empty sistema.txt or globali.zet.
#include <cstdint>
#include <string>

struct CommandRecord;

constexpr int kDataFileNameChars = 63;
constexpr int kMostWriteItems = 16;
constexpr int kWriteTextChars = 62;

// Runs an FI instruction; the caller holds ExecutiveLock.
int16_t ExecFileInstruction(CommandRecord& command);

// '#' numbers of name expanded in the command's context; without any, the name FILESYSTEM
// becomes the FileName of [SystemName] in the file that sistema.txt's FileSystem names ('%'
// at the start of either: PathDefault). False when the result is longer than 63 characters.
bool ResolveProgramFileName(const CommandRecord& command, std::string& name);

// The numbers of a line (at most 63), and its tokens as (1, number) or (2, character) pairs
// (at most 31 pairs): answers the doubles stored.
int ParseNumberList(const char* line, double (&values)[63]);
int ParseTokenList(const char* line, double (&values)[63]);

// Closes the command's open read file, if any.
void CloseDataFile(CommandRecord& command);
