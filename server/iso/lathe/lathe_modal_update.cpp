/*
 * Applies a lathe block's modal G codes to its head's area, in a fixed sequence that decides which
 * code wins when a block carries several. The local helpers handle plane, keyed lists,
 * compensation, units and profile cycle, and the shared preparation steps do the rest. Groups are
 * recorded in gGroups and the latest code in lastGCode, so a later helper overwrites an earlier
 * one's lastGCode. The profile work goes through the hooks, after the other modal steps.
 */
#include "server/iso/lathe/lathe_modal_update.h"

#include <algorithm>
#include <cmath>

#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block_preparation_steps.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/lathe/lathe_keyed_texts.h"
#include "server/iso/lathe/lathe_modal_hooks.h"
#include "server/iso/lathe/lathe_reader_state.h"
#include "server/records/command_record.h"

namespace {

using namespace iso_preparation;

void Plane(const IsoBlockTornio& b, HeadArea& a) {
  // Also keeps the table index within 0 to 2: G18 gives row 1, so the first three slots become 3,
  // 1, 2 and the others map to their own number.
  if (b.gPlane < 17 || b.gPlane > 19) return;
  static constexpr int16_t kMaps[3][3] = {{1, 2, 3}, {3, 1, 2}, {2, 3, 1}};
  for (int i = 0; i < 3; ++i) a.axisIndexMap[i] = kMaps[b.gPlane - 17][i];
  for (int i = 3; i < kHeadAreaAxes; ++i) a.axisIndexMap[i] = static_cast<int16_t>(i + 1);
  a.gGroups[kGGroupPlane] = b.gPlane;
  a.lastGCode = b.gPlane;
}

// G6 NC<n> replays keyed list n; G49 NC<n> drops it and ends recording and replay.
void KeyedLists(const IsoBlockTornio& b, HeadArea& a, int16_t head) {
  if (b.g6 == 6 && b.ncNumber >= 1) {
    a.keyedReplay = 1;
    // The key must be set before FirstKeyedText, which finds its list through it.
    a.keyedTextKey = b.ncNumber;
    FirstKeyedText(head);
  }
  if (b.g49Motion == 49 && b.ncNumber >= 1) {
    // The key is set just long enough for the drop to find the list, then cleared with the replay
    // words. Coming after G6, this also cancels a replay started by the same block.
    a.keyedTextKey = b.ncNumber;
    DropKeyedTextList(head);
    a.keyedRecording = 0;
    a.keyedReplayRun = 0;
    a.keyedReplay = 0;
    a.keyedTextKey = 0;
  }
}

// G40, then G42 and G41. The look-ahead is rebuilt from the reader's position when the
// compensation starts (the reader mirrors its levels), so no file record is touched here.
void Compensation(const IsoBlockTornio& b, HeadArea& a, LatheLookAheadWords& w) {
  // Handled before the side codes, so a block with both G40 and G41 ends with group value 41.
  if (b.g40 != 0) {
    w.request = 0;
    a.gGroups[kGGroupCompensation] = 40;
    a.lastGCode = 40;
  }
  if (b.gCompSide != 41 && b.gCompSide != 42) return;
  HeadPreparationState& s = a.preparation;
  if (ApplySidedRadius(b.gCompSide, s, w)) {
    s.compensationReRead = 0;
    s.compensationStartPending = 1;
  }
  a.gGroups[kGGroupCompensation] = b.gCompSide;
  a.lastGCode = b.gCompSide;
}

void Units(const IsoBlockTornio& b, HeadArea& a) {
  if (b.g70 == 70 || b.g70 == 71) {
    a.inchMode = b.g70 == 70 ? int16_t{1} : int16_t{0};
    a.gGroups[kGGroupUnits] = b.g70;
    a.lastGCode = b.g70;
  }
  if (b.g78 == 78 || b.g78 == 79) {
    a.gGroups[kGGroup78] = b.g78;
    a.lastGCode = b.g78;
  }
}

void ProfileCycle(IsoBlockTornio& b, HeadArea& a, CommandRecord* command) {
  if (b.g64 == 64) {
    a.gGroups[kGGroupCannedCycle] = 64;
    a.lastGCode = 64;
    // The motion words are cleared before the hook runs, so it receives the block without a motion
    // code.
    b.words.motionFlag = 0;
    b.words.motionCode = 0;
    LatheModal().ReadProfileBlocksTornio(b, command);
  }
  if (b.g80 == 80) {
    a.gGroups[kGGroupCannedCycle] = 80;
    a.lastGCode = 80;
    // With no cycle running, G80 records its group but leaves the block's motion words alone.
    if (a.profileCycleState != 0) {
      b.words.motionFlag = 0;
      b.words.motionCode = 0;
      LatheModal().ComputeProfileCycleTornio(b, command);
    }
  }
}

}  // namespace

int16_t UpdateModalStateTornio(IsoBlockTornio& b, int16_t head, CommandRecord* command) {
  HeadArea* area = GetHeadArea(head);
  LatheLookAheadWords* words = LatheLookAhead(head);
  if (area == nullptr || words == nullptr) return 1;
  HeadArea& a = *area;
  HeadPreparationState& s = a.preparation;
  // Reads the flags at the time of each call: ApplyPreset sees them before ApplyDistanceMode runs,
  // ApplyRotation after it.
  const auto incremental = [&s](int axis) { return s.axisIncremental[axis] != 0; };
  Plane(b, a);
  KeyedLists(b, a, head);
  ApplyPendingRadius(b, a);
  Compensation(b, a, *words);
  if (b.g92 != 0 || b.g52 == 52) ApplyPreset(b, a, incremental);
  Units(b, a);
  ApplyScaleOff(b, a);
  // The result is kept and returned at the end; a 0 here does not stop the remaining steps.
  const int16_t result = ApplyScaleAndArcCentreMode(b, a);
  ApplyDistanceMode(b, a);
  ApplyPolarMode(b, a);
  ApplyWorkOffsetMirrors(b, a);
  ApplyTransformOff(b, a);
  ApplyRotation(b, a, incremental, false);
  ProfileCycle(b, a, command);
  return result;
}
