/*
 * Answers status queries about a CNC or lathe channel: the text and codes of its current block,
 * its line index, and its head positions. The public functions only choose the family, which
 * decides the channel record read and the line reader or motion hook called. All answers start
 * from the record's currentMotionBlock; the text is read again from the program file, and
 * positions are overlaid with values read from the head's axes.
 */
#include "server/iso/heads/head_status.h"

#include <algorithm>

#include "server/config/head_areas.h"
#include "server/devicelink/axis_value_read.h"
#include "server/executive/channel_records.h"
#include "server/executive/motion_signal_rows.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/heads/head_reset.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"

namespace {

// One inch is 25.4 mm, so 25.4 times this factor gives 1.0.
constexpr double kInchPerMm = 0.03937007874015748;

enum class Family { Cnc, Lathe };

IsoChannelRecord* RecordOf(const CommandRecord* channel, Family family) {
  // A null channel gives a null record, so callers need to test only the record.
  if (channel == nullptr) return nullptr;
  return family == Family::Cnc ? channel->cncChannel : channel->latheChannel;
}

// The companion program's context when the command has one, else its main one.
const ExecutionContext* ProgramContextOf(const CommandRecord& channel) {
  if (channel.companionContexts[0] != nullptr) {
    return static_cast<const ExecutionContext*>(channel.companionContexts[0]);
  }
  return channel.programContext;
}

// Returns 0 for a null text pointer or a failed line read, and 1 otherwise. A missing record or a
// program that is not open also answers 1, with empty text. Without a record the three number
// outputs keep the caller's values.
int16_t GetBlockText(const CommandRecord* channel, char* text, int* blockNumber, int* lastM,
                     int* lastG, Family family) {
  if (text == nullptr) return 0;
  text[0] = '\0';
  const IsoChannelRecord* record = RecordOf(channel, family);
  if (record == nullptr) return 1;
  const MotionBlock& block = record->currentMotionBlock;
  if (blockNumber != nullptr) *blockNumber = block.blockNumber;
  if (lastM != nullptr) *lastM = block.lastMCode;
  if (lastG != nullptr) *lastG = block.lastGCode;
  const ExecutionContext* context = ProgramContextOf(*channel);
  if (context == nullptr || context->program == nullptr || context->program->fileDescriptor < 0) {
    return 1;
  }
  const int32_t handle = context->program->fileDescriptor;
  // The line is fetched by the offset stored with the block. No buffer size is passed, so the
  // caller's text must have room for whatever line the reader delivers.
  const int16_t read = family == Family::Cnc
                           ? ReadIsoLineCnc(text, handle, block.lineOffset, nullptr)
                           : ReadIsoLineTornio(text, handle, block.lineOffset, nullptr);
  // Clears anything a failed read may have left in the buffer.
  if (read == 0) text[0] = '\0';
  return read == 0 ? int16_t{0} : int16_t{1};
}

// Answers 1 in every case, so the result does not tell a missing record from line index 0.
int16_t GetBlockNumber(const CommandRecord* channel, double* lineIndex, Family family) {
  if (lineIndex == nullptr) return 1;
  const IsoChannelRecord* record = RecordOf(channel, family);
  *lineIndex = record != nullptr ? static_cast<double>(record->currentMotionBlock.lineIndex) : 0.0;
  return 1;
}

// The slot of a head's mapped axis on a node: the slot the map names, when the node has it.
bool MappedPosition(const ChannelHeadRecord& node, const HeadArea& a, int mapped, double& value) {
  // The map counts slots from 1: an entry of 3 names slot 2, while 0 becomes -1 and is refused as
  // unmapped.
  const int slot = a.axisIndexMap[mapped] - 1;
  if (slot < 0 || slot >= kHeadNodeSlots || node.slots[slot].present == 0) return false;
  int16_t status = 0;
  value = 0.0;  // a refused read answers 0
  ReadHeadSlotPosition(node, slot, kAxisReadId, value, status);
  return true;
}

// Returns 1 when out holds positions and 0 when it must not be used. On 0, out may be untouched or
// may already hold the block's elements, so callers have to go by the result.
int16_t GetHeadPositions(CommandRecord* channel, double (&out)[kHeadStatusElements],
                         Family family) {
  IsoChannelRecord* record = RecordOf(channel, family);
  if (record == nullptr || record->directEvent8 != 0 || record->restartSwitch != 0) return 0;
  const HeadArea* a = GetHeadArea(record->headNumber);
  MotionRingHooks& rings = MotionRingNeighbours();
  for (ChannelHeadRecord* node = record->headList; node != nullptr; node = node->next) {
    CommandRecord* process = node->headCommand;
    if (process != nullptr) {
      // Queued motion is handed on before the block is copied. The hook is tested first because it
      // may not be set.
      if (family == Family::Cnc && process->queuedMotion != 0 && rings.SendMotionBlocksCnc) {
        rings.SendMotionBlocksCnc(process);
      } else if (family == Family::Lathe && process->latheQueuedMotion != 0 &&
                 rings.SendMotionBlocksTornio) {
        rings.SendMotionBlocksTornio(process);
      }
    }
    const MotionBlock& block = record->currentMotionBlock;
    std::copy(std::begin(block.elements), std::end(block.elements), out);
    if (block.motionCode == kMotionCodeNoPosition || block.motionCode == kMotionCodeMarker) {
      return 0;
    }
    // Without a head area there is no axis map, and the block's own end values stand.
    if (a == nullptr) continue;
    for (int mapped = 0; mapped < 3; ++mapped) {
      double value = 0.0;
      // An axis that is unmapped or not present on the node keeps the end value copied from the
      // block.
      if (MappedPosition(*node, *a, mapped, value)) out[kElementEnd1 + mapped] = value;
    }
  }
  if (a != nullptr && a->inchMode != 0) {
    // Converting after the loop scales each end value once, whether it came from the block or from
    // an axis read.
    for (int i = kElementEnd1; i <= kElementEnd3; ++i) out[i] *= kInchPerMm;
  }
  // Written last, since the element copy in the loop would overwrite both.
  out[kElementOne] = 3.0;
  out[kElementType] = 2.0;
  return 1;
}

}  // namespace

int16_t GetBlockTextCnc(const CommandRecord* channel, char* text, int* blockNumber, int* lastM,
                        int* lastG) {
  return GetBlockText(channel, text, blockNumber, lastM, lastG, Family::Cnc);
}
int16_t GetBlockTextTornio(const CommandRecord* channel, char* text, int* blockNumber, int* lastM,
                           int* lastG) {
  return GetBlockText(channel, text, blockNumber, lastM, lastG, Family::Lathe);
}
int16_t GetBlockNumberCnc(const CommandRecord* channel, double* lineIndex) {
  return GetBlockNumber(channel, lineIndex, Family::Cnc);
}
int16_t GetBlockNumberTornio(const CommandRecord* channel, double* lineIndex) {
  return GetBlockNumber(channel, lineIndex, Family::Lathe);
}
int16_t GetHeadPositionsCnc(CommandRecord* channel, double (&out)[kHeadStatusElements]) {
  return GetHeadPositions(channel, out, Family::Cnc);
}
int16_t GetHeadPositionsTornio(CommandRecord* channel, double (&out)[kHeadStatusElements]) {
  return GetHeadPositions(channel, out, Family::Lathe);
}
