/*
 * Turns the library's drilling records into ISO blocks, one per call. A call goes through its
 * stages in a fixed order: the opening block once, the hole measurement until its finished flag is
 * set, the queue of pending blocks, then the next record. The channel's DrillChannelPart keeps the
 * progress of the first three stages, while the HeadArea keeps the current and preselected tool
 * and the counters that the tool-life functions read. Without a channel part the first three
 * stages are skipped and records are converted directly.
 */
#include "server/iso/drill/drill_library_mode.h"

#include <cmath>
#include <cstring>
#include <string>

#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/drill/drill_hole_measurement.h"
#include "server/iso/drill/drill_instruction.h"
#include "server/records/command_record.h"
#include "server/records/message_ids.h"

namespace {

constexpr int16_t kProgramEndCode = 30;
constexpr int16_t kToolChangeCode = 6;

// Zeroing is enough as a reset because a word or an axis counts as absent while its flag is 0.
void Clear(IsoBlockForatrice& block) { std::memset(&block, 0, sizeof block); }

void SetXY(IsoBlockForatrice& block, double x, double y) {
  block.hasGeometry = 1;
  block.axisFlag[0] = 1;
  block.axisValue[0] = x;
  block.axisFlag[1] = 1;
  block.axisValue[1] = y;
}

// The hole type travels as K and the diameter as Q; RunAbortProgramForatrice later copies these
// two words into L11 and L12 of the measuring program.
void MeasurementBlock(IsoBlockForatrice& block, double x, double y, double type, double diameter) {
  block.hasWords = 1;
  block.words.mA1Flag = 1;
  block.words.mA1 = kHoleMeasurementCode;
  SetXY(block, x, y);
  block.words.kFlag = 1;
  block.words.kValue = type;
  block.words.qFlag = 1;
  block.words.qValue = diameter;
  block.rapidFlag = 0;
}

// Expects a cleared block, since it adds M30 to whatever is there. The marker waits in the pending
// queue, so a later call hands it out after M30. With a null command the block is M30 alone.
void EndBlock(CommandRecord* command, IsoBlockForatrice& block) {
  block.hasWords = 1;
  block.words.mB1Flag = 1;
  block.words.mB1 = kProgramEndCode;
  block.rapidFlag = 0;
  if (command == nullptr) return;
  IsoBlockForatrice marker{};
  marker.hasWords = kDrillEndMarker;
  (void)QueuePendingDrillBlock(command, marker);
}

bool Finite(const DrillInstruction& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.value);
}

// A record that cannot be drilled is outside input gone wrong: the program ends here with
// its number, and nothing of it moves.
void RefuseRecord(CommandRecord* command, const DrillInstruction& record,
                  IsoBlockForatrice& block) {
  ReportIsoErrorForatrice(command, MessageId::IsoLineParseError,
                          std::to_string(record.instructionNumber).c_str());
  // EndBlock does not clear, so anything already written to the block has to go first, or it would
  // travel with M30.
  Clear(block);
  EndBlock(command, block);
}

// The row of the head's tool number n (row i holds tool i + 1); null without one.
const ToolRow* ToolRowOfNumber(const HeadArea& a, int32_t n) {
  // Tool 3 gives row 2; 0, a negative number or one above either limit gives null.
  if (n < 1 || n > a.toolCount || n > kHeadToolRowCount) return nullptr;
  return &a.tools[n - 1];
}

// A worn hole tool: the allowance of its last change less the holes since reaches MaxLife.
bool CurrentToolWorn(const HeadArea& a) {
  const ToolRow* row = ToolRowOfNumber(a, a.drillCurrentTool);
  return row != nullptr && row->MaxLife != 0.0 &&
         a.drillToolAllowance - a.drillHolesSinceChange >= row->MaxLife;
}

// A tool counts its life in holes: MaxLife set and Spec 0.
bool CountsHoles(const HeadArea& a) {
  const ToolRow* row = ToolRowOfNumber(a, a.drillCurrentTool);
  return row != nullptr && row->MaxLife != 0.0 && row->Spec == 0;
}

IsoBlockForatrice Preselection(const HeadArea& a) {
  IsoBlockForatrice block{};
  block.hasWords = 1;
  block.words.tFlag = 1;
  // A current tool found worn takes the place of the preselected one in the T word.
  const int32_t tool = CurrentToolWorn(a) ? a.drillCurrentTool : a.drillPreselectedTool;
  block.words.tNumber = static_cast<int16_t>(tool);
  return block;
}

// Step 2: the next hole to measure; false when the measurement has ended.
bool NextMeasurement(CommandRecord* command, DrillChannelPart& part, HeadArea& area,
                     IsoBlockForatrice& block) {
  // Once the finished flag is set, later calls fall straight through to the pending blocks and the
  // drilling records.
  if (part.measurementFinished != 0) return false;
  if (part.measuredHoles == 0) ReadHoleMeasurementForatrice(command);
  const int index = part.measuredHoles;
  if (part.holeSource != 0) {
    // The entry is picked by measuredHoles, while nextHole counts the blocks handed out against
    // the length of the list. This function advances nextHole alone.
    if (part.nextHole < part.listedHoles && index >= 0 && index < kDrillHoleEntries) {
      const DrillHoleEntry& hole = part.holes[index];
      MeasurementBlock(block, hole.theoreticalX, hole.theoreticalY, hole.type, hole.diameter);
      ++part.nextHole;
      return true;
    }
    part.measurementFinished = 1;
    FitHolePlacement(area.headNumber, command);
    return false;
  }
  DrillInstruction record{};
  int result = 0;
  if (!ReadDrillInstruction(DrillInstructionList::Measurement, area.drillInstructionFile, &record,
                            &result)) {
    // Without a bound reader the measurement ends with no placement fit, unlike the two regular
    // ends.
    part.measurementFinished = 1;
    return false;
  }
  // A full hole table ends the measurement just as the end of the list does, and the holes
  // gathered so far go to the fit.
  if (result == kDrillListEnd || index < 0 || index >= kDrillHoleEntries) {
    part.measurementFinished = 1;
    FitHolePlacement(area.headNumber, command);
    return false;
  }
  if (!Finite(record)) {
    // The flag is set before the refusal so that the next call does not ask for another hole but
    // reaches the queued end marker. True is returned because the block now holds M30.
    part.measurementFinished = 1;
    RefuseRecord(command, record, block);
    return true;
  }
  MeasurementBlock(block, record.x, record.y, record.holeType, record.value);
  // The library's hole is kept in the same table a settings list uses, so later steps find both
  // sources in one place.
  DrillHoleEntry& hole = part.holes[index];
  hole.theoreticalX = record.x;
  hole.theoreticalY = record.y;
  hole.diameter = record.value;
  hole.type = record.holeType;
  area.drillLastIdentifier = record.identifier;
  return true;
}

// First in, first out: with three blocks waiting, slot 0 is handed out, slots 1 and 2 move down to
// 0 and 1, and slot 2 is cleared.
bool TakePending(DrillChannelPart& part, IsoBlockForatrice& block) {
  if (part.pendingCount <= 0) return false;
  block = part.pending[0];
  for (int i = 1; i < part.pendingCount; ++i) part.pending[i - 1] = part.pending[i];
  --part.pendingCount;
  Clear(part.pending[part.pendingCount]);
  return true;
}

}  // namespace

bool QueuePendingDrillBlock(CommandRecord* command, const IsoBlockForatrice& block) {
  DrillChannelPart* part = DrillPartOf(command);
  if (part == nullptr || part->pendingCount < 0 || part->pendingCount >= kDrillPendingBlocks) {
    return false;
  }
  part->pending[part->pendingCount++] = block;
  return true;
}

// The order of the two calls matters: the queue is first in, first out, so the tool change reaches
// the channel before the preselection.
int16_t QueueToolLifeCommandsForatrice(CommandRecord* command, int16_t head) {
  const HeadArea* area = GetHeadArea(head);
  if (area == nullptr || DrillPartOf(command) == nullptr || !CountsHoles(*area)) return 0;
  IsoBlockForatrice change{};
  change.hasWords = 1;
  change.words.mB1Flag = 1;
  change.words.mB1 = kToolChangeCode;
  change.words.tFlag = 1;
  change.words.tNumber = static_cast<int16_t>(area->drillCurrentTool);
  (void)QueuePendingDrillBlock(command, change);
  (void)QueuePendingDrillBlock(command, Preselection(*area));
  return 0;
}

int16_t QueueToolLifeBlockForatrice(CommandRecord* command, int16_t head) {
  const HeadArea* area = GetHeadArea(head);
  if (area == nullptr || DrillPartOf(command) == nullptr || !CountsHoles(*area)) return 0;
  (void)QueuePendingDrillBlock(command, Preselection(*area));
  return 0;
}

int16_t SynthesizeDrillBlock(char* line, IsoBlockForatrice& block, int16_t /*parseMode*/,
                             int16_t head, CommandRecord* command) {
  HeadArea* area = GetHeadArea(head);
  if (area == nullptr) return 0;
  DrillChannelPart* part = DrillPartOf(command);
  if (part != nullptr) {
    // Made once per channel part; the flag is what lets the next call move on to the measurement.
    if (part->openingMade == 0) {
      Clear(block);
      block.hasWords = 1;
      block.words.oFlag = 1;
      block.words.oNumber = 1;
      part->openingMade = 1;
      return 1;
    }
    Clear(block);
    if (NextMeasurement(command, *part, *area, block)) return 1;
    Clear(block);
    if (TakePending(*part, block)) return 1;
  }
  if (line != nullptr) line[0] = '\0';
  Clear(block);
  DrillInstruction record{};
  // Starting from the end value means that a reader which leaves the result untouched ends the
  // program instead of passing on an empty record.
  int result = kDrillListEnd;
  if (!ReadDrillInstruction(DrillInstructionList::Drilling, area->drillInstructionFile, &record,
                            &result) ||
      result == kDrillListEnd) {
    EndBlock(part != nullptr ? command : nullptr, block);
    return 1;
  }
  if (!Finite(record)) {
    RefuseRecord(part != nullptr ? command : nullptr, record, block);
    return 1;
  }
  // Filled before the code is looked at, so a code without a case below still carries its element
  // block.
  FillDrillElements(record, block.libraryElements);
  block.lineNumber = record.instructionNumber;
  area->drillLastIdentifier = record.identifier;
  switch (record.code) {
    case kDrillToolPreselection:
      block.hasWords = 1;
      block.words.tFlag = 1;
      block.words.tNumber = static_cast<int16_t>(record.toolNumber);
      // The record's tool is remembered even when the worn current tool replaces it in the T word,
      // so a later Preselection can still return to it.
      area->drillPreselectedTool = record.toolNumber;
      if (CurrentToolWorn(*area))
        block.words.tNumber = static_cast<int16_t>(area->drillCurrentTool);
      break;
    case kDrillToolChange:
      block.hasWords = 1;
      block.words.mB1Flag = 1;
      block.words.mB1 = kToolChangeCode;
      block.words.tFlag = 1;
      block.words.tNumber = static_cast<int16_t>(record.toolNumber);
      block.rapidFlag = 0;
      // The new tool's life data is taken over together with the zeroed hole count; keeping the
      // old count would charge the new tool with its predecessor's holes.
      area->drillCurrentTool = record.toolNumber;
      area->drillToolValue = record.value;
      area->drillToolAllowance = record.allowance;
      area->drillHolesSinceChange = 0;
      area->drillSecondHoleCounter = 0;
      break;
    case kDrillElementKind:
      block.hasWords = 1;
      SetXY(block, record.x, record.y);
      block.rapidFlag = 1;
      break;
    default:
      break;
  }
  return 1;
}
