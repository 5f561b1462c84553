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

// One drilling instruction as the library fills it (248 bytes, little-endian).
struct DrillInstruction {
  int32_t int0;
  int32_t int4;
  int32_t int8;
  uint8_t reserved12[4];
  double d16;
  double d24;
  double d32;
  double d40;
  int32_t int48;
  uint8_t reserved52[4];
  double d56;
  uint8_t reserved64[4];
  int32_t kind;  // 2001: a drilling element
  uint8_t reserved72[40];
  int32_t int112;
  uint8_t reserved116[44];
  double d160;
  double d168;
  double d176;
  uint8_t reserved184[64];
};
static_assert(sizeof(DrillInstruction) == 248);
static_assert(offsetof(DrillInstruction, int48) == 48);
static_assert(offsetof(DrillInstruction, d56) == 56);
static_assert(offsetof(DrillInstruction, kind) == 68);
static_assert(offsetof(DrillInstruction, int112) == 112);
static_assert(offsetof(DrillInstruction, d160) == 160);
static_assert(offsetof(DrillInstruction, d176) == 176);

constexpr int32_t kDrillElementKind = 2001;
constexpr int32_t kDrillListEnd = -999;
constexpr int kDrillInfoIntegers = 62;
constexpr const char* kDrillLibraryName = "Gorvel";

// The library's entries the server calls (the rest are the automation language's).
struct DrillLibraryEntries {
  int (*ApriForatrice)() = nullptr;
  int (*ChiudiForatrice)() = nullptr;
  int (*CreaFileIstruzioniForatura)(const char* folder, const char* programName) = nullptr;
  int (*CancellaFileIstruzioniForatura)(int list) = nullptr;
  int (*DammiProssimaIstruzioniForatura)(int list, DrillInstruction* out) = nullptr;
  int (*DammiInfoFile)(int list, int* info) = nullptr;
};

// Loads and binds the library when it is not loaded, then opens it; true when loaded.
bool BindDrillLibrary();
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
