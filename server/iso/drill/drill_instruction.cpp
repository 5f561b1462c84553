/*
 * Reaches drilling instructions and file information through two reader functions set at run time,
 * and lays an instruction out as element values. Until a reader is set, its read returns false and
 * leaves the outputs untouched.
 */
#include "server/iso/drill/drill_instruction.h"

namespace {

DrillInstructionReader g_reader = nullptr;
DrillFileInformationReader g_informationReader = nullptr;

}  // namespace

// The array needs at least 23 entries. Entries 7 to 10 are not written and keep what the caller
// put there.
void FillDrillElements(const DrillInstruction& r, double* e) {
  e[0] = r.instructionNumber;
  e[1] = r.identifier;
  e[2] = r.x;
  e[3] = r.y;
  e[4] = r.element4;
  e[5] = r.element5;
  e[6] = r.value;
  e[11] = r.toolNumber;
  e[12] = r.code;
  e[13] = e[14] = e[15] = 0.0;
  e[16] = r.element16;
  e[17] = e[18] = 0.0;
  e[19] = r.holeType;
  e[20] = r.element20;
  e[21] = r.element21;
  e[22] = r.element22;
}

void SetDrillInstructionReader(DrillInstructionReader reader) { g_reader = reader; }

bool ReadDrillInstruction(DrillInstructionList list, int file, DrillInstruction* out, int* result) {
  return g_reader != nullptr && g_reader(list, file, out, result);
}

void SetDrillFileInformationReader(DrillFileInformationReader reader) {
  g_informationReader = reader;
}

bool ReadDrillFileInformation(int file, int32_t* first) {
  return g_informationReader != nullptr && g_informationReader(file, first);
}
