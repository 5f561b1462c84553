#pragma once
// The drilling-list methods and the binding of the drilling-list library "Gorvel" (a module
// loaded by name, not part of this system): CreateDrillRoutList, CloseDrillRoutList,
// GetInformationsDrillRoutList, SetInformationsDrillRoutList, GetElementDrillRoutList, and
// DumpDrillProgram, the diagnostic dump the automation language starts.
//
// An entry the loaded library lacks is never called: the methods that need it answer
// error 1 (as for a library that is not loaded).
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "server/iso/drill/drill_instruction.h"

constexpr int kDrillInfoIntegers = 62;
// The error of a list handle the calling object did not create (the methods of CVelomarch).
constexpr int kNotAnOwnedDrillList = 2;
constexpr const char* kDrillLibraryName = "Gorvel";

// The library's 17 entries, bound by name. The drilling channel and the drilling-list methods
// call the first seven; the others are bound for the library's own users and never called
// here (their argument types are taken as the library's records and identifiers).
struct DrillLibraryEntries {
  int (*ApriForatrice)() = nullptr;
  int (*ChiudiForatrice)() = nullptr;
  int (*CreaFileIstruzioniForatura)(const char* folder, const char* programName) = nullptr;
  int (*CancellaFileIstruzioniForatura)(int list) = nullptr;
  int (*DammiProssimaIstruzioniForatura)(int list, DrillInstruction* out) = nullptr;
  int (*DammiProssimaIstruzioniMisura)(int list, DrillInstruction* out) = nullptr;
  int (*DammiInfoFile)(int list, int* info) = nullptr;
  int (*PosizionaPrimaIstruzioniForatura)(int list) = nullptr;
  int (*DammiInfoIstruzione)(int list, DrillInstruction* out) = nullptr;
  int (*ScriviInfoFile)(int list, int* info) = nullptr;
  int (*PosizionaPrimaIstruzioniMisura)(int list) = nullptr;
  int (*DammiProssimaIstruzioniFresatura)(int list, DrillInstruction* out) = nullptr;
  int (*PosizionaPrimaIstruzioniFresatura)(int list) = nullptr;
  int (*DammiProssimoDiametro)(int list, DrillInstruction* out) = nullptr;
  int (*PosizionaPrimoDiametro)(int list) = nullptr;
  int (*DammiProssimoUtensile)(int list, DrillInstruction* out) = nullptr;
  int (*PosizionaPrimoUtensile)(int list) = nullptr;
};
// A copy of the entries as bound (all null while the library is not loaded), to look at.
DrillLibraryEntries BoundDrillLibraryEntries();

// Loads and binds the library when it is not loaded, then opens it; true when loaded.
bool BindDrillLibrary();
// The drilling channel's calls of the library (open, read and close an instruction file),
// each under the drilling-list lock; the open binds the library first. The server's set-up.
void InstallDrillLibraryHooks();
bool DrillLibraryLoaded();
// Shutdown: closes (when bound) and frees the library; marks it not loaded.
void CloseDrillLibrary();
// The folder the library is loaded from; empty (the start) means the installation's module
// folder. Tests point it at their fake modules.
void SetDrillLibraryFolder(const std::filesystem::path& folder);
// Tests: entries of an in-process stand-in, taken as the loaded library (null: none).
void UseDrillLibraryEntries(const DrillLibraryEntries* entries);

// Results 0 done, 1 refused with *piError (1 library not loaded or entry missing; the
// library's code when it cannot build a list; -999 at the end of a list).
// elements: the 32 doubles of the caller's block.
int CreateDrillRoutListMethod(int* piHandler, const char* sPathProcess, const char* sNameProcess,
                              int* piError);
int CloseDrillRoutListMethod(int iHandler, int* piError);
int GetInformationsDrillRoutListMethod(int iHandler, double* elements, int* piError);
int SetInformationsDrillRoutListMethod(double* elements, int* piError);
int GetElementDrillRoutListMethod(int iHandler, double* elements, int* piError);

// Writes the instructions of "c:\Foratrice\CA2159.f" to "c:\CA2159.FAB" (the file is
// truncated first; the list is deleted at the end). False when nothing could be written.
bool DumpDrillProgram();
