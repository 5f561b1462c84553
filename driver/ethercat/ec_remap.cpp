/*
 * Loads the two remap tables from one request and applies them to the process images around the
 * tick. Loading clears the old pieces and builds both directions, or leaves both empty if any
 * triple is refused; the copy calls then use whatever pieces are loaded.
 */
#include "driver/ethercat/ec_remap.h"

#include <cstring>

namespace {

bool LoadDirection(BitRemap& remap, const uint8_t* table) {
  for (uint32_t i = 0; i < kRemapTriples; ++i) {
    uint32_t triple[3];
    std::memcpy(triple, table + i * sizeof triple, sizeof triple);
    if (triple[0] == 0) break;
    // Triples added before a refused one stay in remap; the caller clears them.
    if (remap.Add(triple[0], triple[1], triple[2]) != RemapAdd::Added) return false;
  }
  return true;
}

}  // namespace

bool EcatLoadRemapTables(EcatRemapTables& tables, const uint8_t* request) {
  EcatFreeRemapPieces(tables);
  std::memcpy(tables.raw, request, kRemapRequestBytes);
  // Each half is 12288 bytes, which is 1024 triples of 12 bytes.
  const uint32_t half = kRemapRequestBytes / 2;
  if (LoadDirection(tables.inputs, tables.raw) &&
      LoadDirection(tables.outputs, tables.raw + half)) {
    return true;
  }
  EcatFreeRemapPieces(tables);
  return false;
}

void EcatRemapInputs(const EcatRemapTables& tables, const uint8_t* busInputs, uint32_t busSize,
                     uint8_t* coreInputs) {
  // Without a bus image the core's inputs keep their last values.
  if (busInputs == nullptr) return;
  tables.inputs.BusToLocal(busInputs, busSize, coreInputs);
}

void EcatRemapOutputs(const EcatRemapTables& tables, const uint8_t* coreOutputs,
                      uint8_t* busOutputs, uint32_t busSize) {
  if (busOutputs == nullptr) return;
  tables.outputs.LocalToBus(coreOutputs, busOutputs, busSize);
}

void EcatFreeRemapPieces(EcatRemapTables& tables) {
  tables.inputs.Clear();
  tables.outputs.Clear();
}
