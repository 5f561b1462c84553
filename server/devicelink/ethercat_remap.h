#pragma once
// The EtherCAT remap tables of sistema.txt (sections EtherCAT_RemapInput and
// EtherCAT_RemapOutput): which bit fields of the EtherCAT images stand where in the field-bus
// exchange area. Read once per EtherCAT start; the raw tables go to the kernel master
// (request 0x224CCC), the byte pieces serve the server's own copies.
//
// Keys BitSize_n, BitOffsEtherCAT_n, then BitOffsFieldBus_n (counted from 1, so its value - 1)
// or else ByteOffsFieldBus_n (x 8), for n = 1 to 1024; the first n without them ends the
// section. Nothing is written back.
//
// An entry that could write past an image is skipped and logged, never copied: for the
// server's copies past the 8192-byte EtherCAT images, the 1024-byte exchange halves or the
// 1024 pieces of a direction; for the raw tables past what the kernel master takes (its
// 2048-byte core images). An entry of no bits, or with a negative offset, is skipped too.
#include <cstdint>
#include <string_view>

inline constexpr uint32_t kEtherCatRemapBytes = 24576;
inline constexpr uint32_t kEtherCatRemapEntries = 1024;
// The EtherCAT images the server copies from and to.
inline constexpr uint32_t kEtherCatServerImageBytes = 8192;

struct EtherCatRemapEntry {
  int32_t bitSize;
  int32_t etherCatBit;
  int32_t fieldBusBit;
};
static_assert(sizeof(EtherCatRemapEntry) == 12);

// From Paths().FileSistemaTxt, or the file named (Windows form).
void LoadEtherCatRemap();
void LoadEtherCatRemap(std::string_view sistemaPath);
void FreeEtherCatRemap();

// The exchange area's halves are used only while their access counts grant them. No area
// mapped: nothing comes in and the outputs go out as zeros. A half the driver holds: nothing
// is copied that tick (the outputs keep their last values, no tick of zeros).
// size: the bytes of the EtherCAT input image (an image smaller than the pieces reach is not
// read; the external module's images are 8192 bytes).
void RemapEtherCatInputs(const uint8_t* etherCatInputs,
                         int32_t size = static_cast<int32_t>(kEtherCatServerImageBytes));
void RemapEtherCatOutputs(uint8_t* etherCatOutputs, int32_t size);

// The two raw tables, inputs then outputs, as request 0x224CCC carries them.
const uint8_t* EtherCatRemapTables();

// Entries kept per direction (0 inputs, 1 outputs), for the start-up's log and the tests.
uint32_t EtherCatRemapEntryCount(int direction);
