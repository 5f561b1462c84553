#pragma once
// The kernel master's remap tables (request 0x224CCC): two tables of 1024 triples {bits, bus
// bit, core bit}, inputs then outputs, each ended by a bit count of 0. Inputs go from the
// EtherCAT input image into the core's field-bus input image before the tick, outputs from the
// core's field-bus output image into the EtherCAT output image after it.
//
// A table that needs more than 1024 pieces a direction, or a bit past the core's 2048-byte
// images or the largest EtherCAT image, is refused whole: the load answers false and both
// directions stay empty. The EtherCAT images exist only once the configuration arrives (after
// the tables), so each copy also checks the image it is given: one smaller than the pieces
// need is left alone (inputs) or sent as zeros (outputs).
#include <cstdint>

#include "platform/win32/bit_remap.h"

inline constexpr uint32_t kRemapRequestBytes = 24576;
inline constexpr uint32_t kRemapTriples = 1024;
// The largest EtherCAT image the configuration may give (the configuration reader holds it).
inline constexpr uint32_t kEcatImageLimit = kKernelRemapBusBytes;
inline constexpr uint32_t kCoreFieldBusBytes = kKernelRemapCoreBytes;

struct EcatRemapTables {
  BitRemap inputs{kEcatImageLimit, kCoreFieldBusBytes};
  BitRemap outputs{kEcatImageLimit, kCoreFieldBusBytes};
  uint8_t raw[kRemapRequestBytes] = {};
};

// Replaces the tables by the request's (a reload drops the earlier pieces first).
bool EcatLoadRemapTables(EcatRemapTables& tables, const uint8_t* request);
void EcatRemapInputs(const EcatRemapTables& tables, const uint8_t* busInputs, uint32_t busSize,
                     uint8_t* coreInputs);
void EcatRemapOutputs(const EcatRemapTables& tables, const uint8_t* coreOutputs,
                      uint8_t* busOutputs, uint32_t busSize);
void EcatFreeRemapPieces(EcatRemapTables& tables);
